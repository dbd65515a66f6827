// The record reader: the first failure in field order, what it says and where it points.
#include "json/record_reader.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "support/assert_ok.hpp"

namespace kestrin::json::record_test {

// The enumerators must keep the order of kColors, since convert casts an index into that array
// straight to a Color: "Green" sits at index 1, which is Color::Green.
enum class Color { Red, Green };
constexpr std::array<std::string_view, 2> kColors = {"Red", "Green"};

struct Item {
  std::string name;
  // Stays empty both when the key is absent and when its value is null.
  std::optional<Color> color;
};

struct Box {
  int32_t size = 0;
  bool open = false;
  std::vector<Item> items;
  std::optional<std::string> label;
  nlohmann::json extra;
};

// Found through argument-dependent lookup, as a record module would declare them.
template <class J>
FieldResult convert(const J& v, Color& out, std::string_view key) {
  auto i = read_choice(v, key, kColors);
  if (!i) return i.error();
  out = static_cast<Color>(*i);
  return std::nullopt;
}

template <class J>
FieldResult convert(const J& v, Item& out, std::string_view) {
  // The key goes unused because a failure inside an item names the item's own field. Which item
  // failed shows only in the pointer: a second item without a name gives "missing field `name`" at
  // /items/1.
  return Fields<J>(v, "Item").required("name", out.name).optional("color", out.color).error();
}

// Text that does not parse becomes a RecordError before any field is read, and a partly filled Box
// is never returned.
RecordResult<Box> read_box(std::string_view text) {
  auto doc = parse_strict(text);
  if (!doc) return std::unexpected(RecordError(doc.error().display()));
  Box b;
  // The order of this chain decides which failure is reported, whatever the order in the text:
  // with both open and size null, size is the one named.
  auto e = Fields<nlohmann::json>(*doc, "Box")
               .required("size", b.size)
               .defaulted("open", b.open, false)
               .defaulted("items", b.items, std::vector<Item>{})
               .optional("label", b.label)
               .defaulted("extra", b.extra, nlohmann::json())
               .error();
  if (e) return std::unexpected(*e);
  return b;
}

namespace {

TEST(RecordReader, ReadsFieldsAndSkipsUnknownKeys) {
  auto b = read_box(
      R"({"unknown":[1],"size":3,"items":[{"name":"a","color":"Green"},{"name":"b","color":null}],
          "label":null,"extra":{"k":1.5}})");
  ASSERT_OK(b);
  EXPECT_EQ(b->size, 3);
  EXPECT_FALSE(b->open);
  ASSERT_EQ(b->items.size(), 2u);
  EXPECT_EQ(b->items[0].color, Color::Green);
  EXPECT_EQ(b->items[1].color, std::nullopt);
  EXPECT_EQ(b->label, std::nullopt);
  EXPECT_EQ(b->extra, nlohmann::json::parse(R"({"k":1.5})"));
}

TEST(RecordReader, FirstFailureNamesTheFieldAndPointsAtIt) {
  struct Case {
    std::string text;
    std::string message;
    // Leads to the offending value, or for a missing field to the object that lacks it, so a
    // missing size at the top level gives an empty pointer.
    std::string pointer;
  };
  const Case cases[] = {
      {"[]", "expected Box as an object, found an array", ""},
      {R"({"open":true})", "missing field `size`", ""},
      {R"({"size":1.0})",
       "field `size`: expected a signed 32-bit integer, found the "
       "floating-point number 1.0",
       "/size"},
      {R"({"size":2147483648})",
       "field `size`: integer 2147483648 is out of range for a signed 32-bit integer", "/size"},
      // Fields are read in order: the later failure is not the one reported.
      {R"({"open":null,"size":null})", "field `size`: expected a signed 32-bit integer, found null",
       "/size"},
      {R"({"size":1,"open":null})", "field `open`: expected a boolean, found null", "/open"},
      {R"({"size":1,"items":{}})", "field `items`: expected an array, found an object", "/items"},
      {R"({"size":1,"items":[{"name":"a"},{"color":"Red"}]})", "missing field `name`", "/items/1"},
      {R"({"size":1,"items":[{"name":"a","color":"red"}]})",
       R"(field `color`: unknown variant "red", expected one of "Red", "Green")", "/items/0/color"},
  };
  for (const Case& c : cases) {
    auto b = read_box(c.text);
    // Has to stop the test when a text is wrongly accepted, because calling error() on a result
    // that holds a value is undefined.
    ASSERT_FALSE(b) << c.text;
    EXPECT_EQ(b.error().message, c.message) << c.text;
    EXPECT_EQ(b.error().pointer, c.pointer) << c.text;
  }
}

}  // namespace
}  // namespace kestrin::json::record_test
