/*
 * Feeds JSON text to the strict, fast, in-place and position-recording readers and compares
 * values, key order and error positions with literals or with the nlohmann library. Many checks
 * send a reader's result through a writer, so that one string comparison covers values and key
 * order together. The strict readers refuse repeated keys unless a callback allows them, limit
 * nesting and by default repair ill-formed UTF-8. The fast ones let the later member win and
 * refuse ill-formed UTF-8. The tests share no state and can run in any order.
 */
#include "json/json.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "json/fast_view.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::json {
namespace {

TEST(ParseStrict, AcceptsOneValueWithSurroundingWhitespace) {
  auto v = parse_strict(" \t\r\n{\"b\": [1, 2.5, true, null], \"a\": \"x\"} \n");
  ASSERT_OK(v);
  // The text declares b before a: the plain reader with dump_sorted gives a first, while the
  // ordered pair below keeps the declared order.
  EXPECT_EQ(dump_sorted(*v), R"({"a":"x","b":[1,2.5,true,null]})");
  auto o = parse_strict_ordered(R"({"b":1,"a":2})");
  ASSERT_TRUE(o);
  EXPECT_EQ(dump_ordered(*o), R"({"b":1,"a":2})");
}

TEST(ParseStrict, ErrorsCarryLineAndColumn) {
  struct Case {
    std::string text;
    std::string message_part;
    size_t line, column;
  };
  // Lines count from 1, and so do columns, except that an empty input is at column 0 because
  // nothing was read. A fault is placed at the character where it shows: in the first row the
  // repeated key is known at its closing quote, column 10. In the row with \xFF\xFE, each
  // ill-formed byte becomes one replacement character, so the first key equals the second one,
  // whose closing quote is at column 12.
  const Case cases[] = {
      {R"({"a":1,"a":2})", "duplicate key \"a\"", 1, 10},
      {"{\n  \"a\": 1,\n  \"b\": {\"c\": 1, \"c\": 2}}", "duplicate key \"c\"", 3, 19},
      {R"({"a":1}x)", "trailing characters", 1, 8},
      {"[1]\n\n  [2]", "trailing characters", 3, 3},
      // The library's lexer would take a NUL byte for the end of the input.
      {std::string("[1] \0[2]", 8), "trailing characters", 1, 5},
      {"", "unexpected end of input", 1, 0},
      {"{\"a\":\n  tru}", "invalid literal", 2, 6},
      {R"({"a":[1,]})", "unexpected ']'", 1, 9},
      // Columns count characters: the two-byte letter counts once.
      {"{\"\xC3\xA9\":1,\"\xC3\xA9\":2}", "duplicate key", 1, 10},
      // Ill-formed UTF-8 counts as one replacement character, before the fault or after it.
      {"{\"\xFF\xFE\":1,\"\xEF\xBF\xBD\xEF\xBF\xBD\":2}", "duplicate key", 1, 12},
      {"[1,,\"\xFF\"]", "unexpected ','", 1, 4},
      {"[\"\xC3\", 1,]", "unexpected ']'", 1, 9},
  };
  for (const auto& c : cases) {
    auto v = parse_strict(c.text);
    ASSERT_FALSE(v) << c.text;
    EXPECT_NE(v.error().message.find(c.message_part), std::string::npos)
        << c.text << " -> " << v.error().message;
    EXPECT_EQ(v.error().line, c.line) << c.text << " -> " << v.error().display();
    EXPECT_EQ(v.error().column, c.column) << c.text << " -> " << v.error().display();
    EXPECT_EQ(parse_strict_ordered(c.text).error().display(), v.error().display());
  }
  EXPECT_EQ((JsonError{"boom", 3, 7}.display()), "boom at line 3 column 7");
}

TEST(ParseStrict, DepthLimit) {
  auto nested = [](size_t n) { return std::string(n, '[') + std::string(n, ']'); };
  // The limit itself is refused: by default 127 levels pass and 128 do not, and with max_depth 3
  // two nested objects pass while an array inside them is a third level.
  EXPECT_TRUE(parse_strict(nested(127)));
  auto deep = parse_strict(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().column, 128u);
  EXPECT_FALSE(parse_strict(R"({"a":{"b":[1]}})", {.max_depth = 3}));
  EXPECT_TRUE(parse_strict(R"({"a":{"b":1}})", {.max_depth = 3}));
  // Far beyond any limit: refused, not a stack overflow.
  EXPECT_FALSE(parse_strict(std::string(100000, '[')));
}

TEST(ParseStrict, DuplicatePolicyCanLetTheLaterMemberWin) {
  ReadOptions options;
  // The callback gets the JSON pointer of the object holding the key, and the key. This one allows
  // repeats of members directly in /m and of the key "free" anywhere.
  options.allow_duplicate_key = [](std::string_view parent, std::string_view key) {
    return parent == "/m" || key == "free";
  };
  auto v = parse_strict_ordered(R"({"m":{"x":1,"y":2,"x":{"z":3}},"free":1,"free":2})", options);
  ASSERT_OK(v);
  EXPECT_EQ(dump_ordered(*v), R"({"m":{"x":{"z":3},"y":2},"free":2})");
  // Here the repeat is in /m/x, not /m, so the permission for the parent does not reach down to
  // it.
  auto refused = parse_strict_ordered(R"({"m":{"x":{"k":1,"k":2}}})", options);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message, "duplicate key \"k\"");
}

// Objects far past the size where finding a key by scanning is cheap: the declared order stays,
// and a repeated key is found wherever it falls.
TEST(ParseStrict, LargeObjectsKeepTheirOrderAndRefuseRepeatedKeys) {
  constexpr int kKeys = 20'000;
  std::string body;
  // Keys run downwards from k19999 to k0 while the values run up from 0, so the declared order
  // differs from the sorted one, and position i holds key 19999 - i with value i.
  for (int i = 0; i < kKeys; ++i)
    body += fmt::format("{}\"k{}\":{}", i ? "," : "", kKeys - 1 - i, i);
  auto ordered = parse_strict_ordered("{" + body + "}");
  ASSERT_OK(ordered);
  ASSERT_EQ(ordered->size(), size_t(kKeys));
  int i = 0;
  for (auto it = ordered->begin(); it != ordered->end(); ++it, ++i) {
    ASSERT_EQ(it.key(), fmt::format("k{}", kKeys - 1 - i));
    ASSERT_EQ(it.value(), i);
  }
  EXPECT_EQ(ordered->at("k0"), kKeys - 1);
  for (int repeated : {kKeys - 1, kKeys - 5, 7, 0}) {
    SCOPED_TRACE(repeated);
    std::string text = fmt::format("{{{},\"k{}\":0}}", body, repeated);
    std::string want = fmt::format("duplicate key \"k{}\"", repeated);
    auto o = parse_strict_ordered(text);
    ASSERT_FALSE(o);
    EXPECT_EQ(o.error().message, want);
    auto sorted = parse_strict(text);
    ASSERT_FALSE(sorted);
    EXPECT_EQ(sorted.error().message, want);
  }
  // A repeat the caller allows replaces the earlier member in its place.
  ReadOptions options;
  options.allow_duplicate_key = [](std::string_view parent, std::string_view key) {
    return parent == "/inner" && key == "k3";
  };
  auto replaced =
      parse_strict_ordered(fmt::format("{{\"inner\":{{{},\"k3\":\"last\"}}}}", body), options);
  ASSERT_OK(replaced);
  const auto& inner = replaced->at("inner");
  EXPECT_EQ(inner.size(), size_t(kKeys));
  EXPECT_EQ(inner.at("k3"), "last");
  // k3 still sits at index 19996, where it was declared, though its new value came last in the
  // text.
  EXPECT_EQ(std::next(inner.begin(), kKeys - 1 - 3).key(), "k3");
}

TEST(ParseFast, SameGrammarAsTheStrictReaderButRepeatedKeysAccepted) {
  const std::string ok[] = {"{}", " [1, {\"a\": null}] \n", "\"x\"", "-0.5e3"};
  for (const std::string& t : ok) {
    auto fast = parse_fast(t);
    ASSERT_TRUE(fast) << t;
    EXPECT_EQ(*fast, *parse_strict(t)) << t;
    auto fast_ordered = parse_fast_ordered(t);
    ASSERT_TRUE(fast_ordered) << t;
    EXPECT_EQ(*fast_ordered, *parse_strict_ordered(t)) << t;
  }
  // The texts holding a NUL byte are built with an explicit length, since a plain literal would
  // end at the NUL. The last entry marks a difference from parse_strict, which by default repairs
  // \xFF where this reader refuses it.
  const std::string refused[] = {"",
                                 "{} x",
                                 "{}{}",
                                 std::string("{}\0", 3),
                                 std::string("{}\0junk", 7),
                                 std::string("[\"a\0\"]", 6),
                                 "{\"a\":1,}",
                                 "\"bad \xFF\""};
  for (const std::string& t : refused) {
    EXPECT_FALSE(parse_fast(t)) << testing::PrintToString(t);
    EXPECT_FALSE(parse_fast_ordered(t)) << testing::PrintToString(t);
  }
  EXPECT_EQ(parse_fast(R"({"k":1,"k":2})"), nlohmann::json::parse(R"({"k":2})"));

  // In declared order, a repeated key keeps its first place and takes the later value, in a small
  // object and in one large enough to be indexed; nesting is not limited.
  for (int keys : {3, 40}) {
    std::string text = "{";
    // Writes the keys downwards, so k2 is the last but one of the distinct keys, at index keys -
    // 2: 1 for three keys and 38 for forty.
    for (int i = keys; i > 0; --i) text += fmt::format("\"k{}\":{},", i, i);
    text += "\"k2\":\"again\"}";
    auto v = parse_fast_ordered(text);
    ASSERT_TRUE(v) << text;
    ASSERT_EQ(v->size(), size_t(keys));
    EXPECT_EQ(v->begin().key(), fmt::format("k{}", keys));
    EXPECT_EQ(std::next(v->begin(), keys - 2).key(), "k2");
    EXPECT_EQ(v->at("k2"), "again");
  }
  const std::string deep = std::string(1000, '[') + std::string(1000, ']');
  EXPECT_TRUE(parse_fast_ordered(deep));
}

TEST(FastView, ReadsTheDocumentInPlaceWithTheFastReadersRules) {
  const std::string text =
      R"({"k":1,"s":"t\u00e9","k":[true,null,-2,18446744073709551615,0.5,{}],"o":{"a":1}})";
  auto doc = FastDocument::read(text);
  ASSERT_TRUE(doc);
  const FastValue root = doc->root();
  EXPECT_EQ(root.to_json(), *parse_fast(text));
  // Members in the document's order with the repeated key twice; find gives the later one.
  std::vector<std::string_view> keys;
  for (const auto& m : root.members()) keys.push_back(m.key);
  EXPECT_EQ(keys, (std::vector<std::string_view>{"k", "s", "k", "o"}));
  EXPECT_EQ(root.find("s")->as_string(), "t\xC3\xA9");
  EXPECT_FALSE(root.find("missing"));
  EXPECT_FALSE(root.find("s")->find("s"));
  // The later k is the array; the earlier one, with value 1, is still listed by members but not
  // found.
  auto items = root.find("k")->elements();
  ASSERT_EQ(items.size(), 6u);
  using K = FastValue::Kind;
  std::vector<K> kinds;
  for (const auto& v : items) kinds.push_back(v.kind());
  // The kind follows the number's form and range: -2 fits a signed 64-bit integer,
  // 18446744073709551615 only an unsigned one, and 0.5 has a fraction.
  EXPECT_EQ(kinds, (std::vector<K>{K::Bool, K::Null, K::Int64, K::Uint64, K::Double, K::Object}));
  EXPECT_TRUE(items[0].as_bool());
  EXPECT_EQ(items[2].as_int64(), -2);
  EXPECT_EQ(items[3].as_uint64(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(items[2].as_double(), -2.0);
  EXPECT_EQ(items[4].as_double(), 0.5);
  // Another kind's reading gives the empty value.
  EXPECT_EQ(items[4].as_int64(), 0);
  EXPECT_EQ(items[4].as_string(), "");
  EXPECT_TRUE(items[4].elements().empty());
  EXPECT_TRUE(items[4].members().empty());

  // Nesting: "[]" is one level, a scalar none.
  const std::string deep = std::string(128, '[') + std::string(128, ']');
  auto d = FastDocument::read(deep);
  ASSERT_TRUE(d);
  // The bound has to be greater than the depth: 128 levels are below 129 but not below 128. A
  // scalar passes even with 0, and the object in an array in an object further down has three
  // levels, so it is not below 3.
  EXPECT_TRUE(d->root().nesting_below(129));
  EXPECT_FALSE(d->root().nesting_below(128));
  EXPECT_TRUE(FastDocument::read("1")->root().nesting_below(0));
  EXPECT_FALSE(FastDocument::read("{\"a\":[{}]}")->root().nesting_below(3));

  for (const std::string t : {"", "{} x", "\"bad \xFF\"", "[NaN]"}) {
    EXPECT_FALSE(FastDocument::read(t)) << testing::PrintToString(t);
  }
}

TEST(Utf8, InvalidSequencesInTheTextBecomeReplacementCharacters) {
  const std::string fffd = "\xEF\xBF\xBD";
  auto v = parse_strict("{\"k\xFF\":\"v\xC3\"}");
  ASSERT_OK(v);
  EXPECT_EQ(dump_sorted(*v), "{\"k" + fffd + "\":\"v" + fffd + "\"}");
  // This value did not come from the reader, so the bad byte reaches the writer, which has to
  // repair it itself.
  nlohmann::json bad = std::string("x\xFFy");
  EXPECT_EQ(dump_sorted(bad), "\"x" + fffd + "y\"");
  nlohmann::ordered_json bad_ordered = std::string("\xC3");
  EXPECT_EQ(dump_ordered(bad_ordered), "\"" + fffd + "\"");

  // Told to refuse, the reader stops at the first ill-formed byte; well-formed text reads alike.
  ReadOptions refuse;
  refuse.repair_invalid_utf8 = false;
  auto refused = parse_strict("{\"k\":\n\"\xC3\xA9v\xC3\"}", refuse);
  ASSERT_FALSE(refused);
  // Column 4 counts characters on the second line: the quote, the two-byte letter, v, then the
  // lone byte.
  EXPECT_EQ(refused.error().display(), "invalid UTF-8 at line 2 column 4");
  EXPECT_FALSE(parse_strict_ordered("[\"\xFF\"]", refuse));
  EXPECT_EQ(dump_sorted(*parse_strict("[\"\xC3\xA9\"]", refuse)), "[\"\xC3\xA9\"]");
  // A syntax fault before any ill-formed byte keeps its own reason.
  EXPECT_EQ(parse_strict("[1,,\"\xFF\"]", refuse).error().message.find("UTF-8"), std::string::npos);
}

TEST(Dump, CompactEscapingAndPretty) {
  nlohmann::ordered_json o;
  o["z"] = "q\"\\/\b\t\n\f\r\x01\x1f\x7f\xC3\xA9 C:\\x";
  o["a"] = nlohmann::ordered_json::array();
  o["e"] = nlohmann::ordered_json::object();
  o["n"] = 4294967295u;
  EXPECT_EQ(dump_ordered(o),
            "{\"z\":\"q\\\"\\\\/\\b\\t\\n\\f\\r\\u0001\\u001f\x7f\xC3\xA9 C:\\\\x\",\"a\":[],"
            "\"e\":{},\"n\":4294967295}");
  // array() is spelled out because nlohmann turns a brace list made of pairs that start with a
  // string into an object.
  nlohmann::ordered_json p = {{"k", {{"a", 1}, {"b", nlohmann::ordered_json::array({1})}}},
                              {"e", nlohmann::ordered_json::array()}};
  EXPECT_EQ(dump_ordered_pretty(p),
            "{\n  \"k\": {\n    \"a\": 1,\n    \"b\": [\n      1\n    ]\n  },\n  \"e\": []\n}");
}

TEST(Located, EndsOfValuesByPointer) {
  auto doc = parse_strict_located("{\"a\": 12,\n \"b/c\": [true, \"x\"], \"d\": 7}");
  ASSERT_OK(doc);
  // A position names the last character of the value: 12 fills columns 7 and 8, so its end is
  // column 8.
  EXPECT_EQ(doc->end_of("/a"), (Position{1, 8}));
  // The key b/c is written b~1c in a JSON pointer, where ~1 means a slash and ~0 a tilde. The
  // string's end includes its closing quote.
  EXPECT_EQ(doc->end_of("/b~1c/1"), (Position{2, 18}));
  EXPECT_EQ(doc->end_of("/b~1c"), (Position{2, 19}));
  EXPECT_EQ(doc->end_of("/d"), (Position{2, 27}));
  EXPECT_EQ(doc->end_of(""), (Position{2, 28}));
  // An unknown pointer falls back to its nearest recorded ancestor.
  EXPECT_EQ(doc->end_of("/b~1c/9/q"), (Position{2, 19}));
  EXPECT_EQ(pointer_segment("a~/b"), "a~0~1b");

  // Of a repeated key that the caller allows, the later member is the one that stays and is found.
  ReadOptions options;
  options.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto repeated = parse_strict_located("{\"x\": 1, \"x\": [10,\n 2]}", options);
  ASSERT_OK(repeated);
  EXPECT_EQ(repeated->end_of("/x"), (Position{2, 3}));
  EXPECT_EQ(repeated->end_of("/x/1"), (Position{2, 2}));
  EXPECT_EQ(repeated->end_of("/x/0"), (Position{1, 17}));
  EXPECT_EQ(parse_strict_located("7")->end_of("/anything"), (Position{1, 1}));
}

TEST(TypedReaders, KindsAndRanges) {
  auto j = [](const char* text) { return nlohmann::json::parse(text); };
  EXPECT_EQ(as_u32(j("4294967295")).value(), 4294967295u);
  // 4294967296 is one past the largest unsigned 32-bit value. An integer outside the range and a
  // value of the wrong kind get different messages.
  EXPECT_EQ(as_u32(j("4294967296")).error(),
            "integer 4294967296 is out of range for an unsigned 32-bit integer");
  EXPECT_EQ(as_u32(j("-1")).error(), "integer -1 is out of range for an unsigned 32-bit integer");
  // A number written with a fraction or exponent counts as floating-point even when its value is
  // whole; it is not converted. The message shows the parsed value, so 1e3 appears as 1000.0.
  EXPECT_EQ(as_u32(j("1.0")).error(),
            "expected an unsigned 32-bit integer, found the floating-point number 1.0");
  EXPECT_EQ(as_u32(j("1e3")).error(),
            "expected an unsigned 32-bit integer, found the floating-point number 1000.0");
  EXPECT_EQ(as_u32(j("\"5\"")).error(), "expected an unsigned 32-bit integer, found a string");
  EXPECT_EQ(as_u16(j("65535")).value(), 65535);
  EXPECT_EQ(as_u16(j("65536")).error(),
            "integer 65536 is out of range for an unsigned 16-bit integer");
  EXPECT_EQ(as_i32(j("-2147483648")).value(), INT32_MIN);
  EXPECT_EQ(as_i32(j("2147483648")).error(),
            "integer 2147483648 is out of range for a signed 32-bit integer");
  EXPECT_EQ(as_i64(j("-9223372036854775808")).value(), INT64_MIN);
  EXPECT_EQ(as_i64(j("9223372036854775808")).error(),
            "integer 9223372036854775808 is out of range for a signed 64-bit integer");
  EXPECT_EQ(as_u64(j("18446744073709551615")).value(), UINT64_MAX);
  EXPECT_EQ(as_u64(j("null")).error(), "expected an unsigned 64-bit integer, found null");
  // The reverse direction is allowed: an integer is taken as a double.
  EXPECT_EQ(as_f64(j("3")).value(), 3.0);
  EXPECT_EQ(as_f64(j("[]")).error(), "expected a number, found an array");
  EXPECT_EQ(as_bool(j("false")).value(), false);
  EXPECT_EQ(as_bool(j("0")).error(), "expected a boolean, found an integer");
  EXPECT_EQ(as_string(j("\"s\"")).value(), "s");
  EXPECT_EQ(as_string(j("{}")).error(), "expected a string, found an object");
  EXPECT_EQ(as_u32(nlohmann::ordered_json::parse("-3")).error(),
            "integer -3 is out of range for an unsigned 32-bit integer");
}

// The fast reader and the compact writer against the library's own reader and writer: the same
// values, the same bytes.
TEST(FastPaths, AgreeWithTheLibrary) {
  const std::string texts[] = {
      R"({"b":[1,-2,3.5,1e2,1E-2,0.1,-0.0,18446744073709551615,-9223372036854775808],"a":{}})",
      R"(["\u00e9\u0001\ud83d\ude00\"\\\/\b\f\n\r\t", "caf)"
      "\xC3\xA9"
      R"(", "\u007f"])",
      R"([[[[[[[[[[{"deep":[true,false,null]}]]]]]]]]]])",
      R"({"k":1,"k":{"x":2},"z":"last"})",
      R"("just a string")",
      " 42 ",
      R"({"long":")" + std::string(100'000, 'x') + R"("})",
  };
  for (const std::string& t : texts) {
    auto fast = parse_fast(t);
    ASSERT_TRUE(fast) << t.substr(0, 80);
    const nlohmann::json lib = nlohmann::json::parse(t);
    EXPECT_EQ(*fast, lib) << t.substr(0, 80);
    EXPECT_EQ(dump_sorted(lib), lib.dump()) << t.substr(0, 80);
    const auto ordered = nlohmann::ordered_json::parse(t);
    EXPECT_EQ(dump_ordered(ordered), ordered.dump()) << t.substr(0, 80);
  }
  // Values that JSON text cannot give: there is no infinity or NaN in JSON, and the last string is
  // a three-byte character cut short.
  nlohmann::ordered_json odd = {{"inf", std::numeric_limits<double>::infinity()},
                                {"nan", std::nan("")},
                                {"ctl", std::string("\x00\x1f\x7f", 3)},
                                {"bad", std::string("\xE2\x82")}};
  // Compact output without ASCII escaping. The replace handler is needed because the library's
  // default throws on ill-formed UTF-8.
  EXPECT_EQ(dump_ordered(odd),
            odd.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace));
}

}  // namespace
}  // namespace kestrin::json
