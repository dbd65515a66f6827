/*
 * Checks how thumbnails are extracted from an output snapshot, how a stored thumbnail list is read
 * back, and how the build step returns a rewritten snapshot together with the text to store. Many
 * results are compared after serialize_thumbnails_json has written them out, so one string
 * comparison covers kind, order and values. Malformed input is expected to give an empty list or
 * absent values and not an error.
 */
#include <gtest/gtest.h>

#include "db/artifact_outputs.hpp"

namespace kestrin::db {
namespace {

// Makes a dataframe whose rows count up from 0, with extra_data put in front as raw JSON elements:
// frame(2, "null") has the data [null,{"a":0},{"a":1}]. total_rows is 99 whatever the array holds.
std::string frame(int rows, const std::string& extra_data = "") {
  std::string data;
  for (int i = 0; i < rows; ++i)
    data += (i ? "," : "") + std::string("{\"a\":") + std::to_string(i) + "}";
  // The comma is added only if rows follow; with none, it would leave invalid JSON.
  if (!extra_data.empty()) data = extra_data + (rows ? "," + data : "");
  return R"({"type":"dataframe","columns":["a"],"data":[)" + data + R"(],"total_rows":99})";
}

// Extraction, shown through the written form of what it yields.
TEST(ThumbnailExtraction, Cases) {
  struct Case {
    const char* name;
    std::string snapshot;
    std::string thumbnails;  // serialize_thumbnails_json of the items
  };
  // Lists and arrays are searched to any depth shown here, but the value of an unknown type such
  // as "dict" is not. A light thumbnail that is empty or not text becomes null and the figure
  // stays. A data URL is cut at its first comma, so "QUJD,REVG" keeps the second. Columns that are
  // not text are dropped, ["x",3,"y"] leaving x and y; a frame with no text column gives nothing,
  // while one without data gives a table with no rows.
  const Case cases[] = {
      {"not json", "not json", "[]"},
      {"trailing text", R"({"type":"image","value":"x"} extra)", "[]"},
      {"scalar", "42", "[]"},
      {"object without type", R"({"kind":"figure","thumbnail":"T"})", "[]"},
      {"unknown type", R"({"type":"dict","value":{"type":"figure","thumbnail":"T"}})", "[]"},
      {"case matters", R"({"type":"Figure","thumbnail":"T"})", "[]"},
      {"figure with light", R"({"type":"figure","data":[],"thumbnail":"D","thumbnail_light":"L"})",
       R"([{"type":"figure","dark":"D","light":"L"}])"},
      {"figure, empty light", R"({"type":"figure","thumbnail":"D","thumbnail_light":""})",
       R"([{"type":"figure","dark":"D","light":null}])"},
      {"figure, light not text", R"({"type":"figure","thumbnail":"D","thumbnail_light":1})",
       R"([{"type":"figure","dark":"D","light":null}])"},
      {"figure without thumbnail", R"({"type":"figure","data":[]})", "[]"},
      {"data url image", R"({"type":"image","value":"data:image/png;base64,QUJD,REVG"})",
       R"([{"type":"screenshot","image":"QUJD,REVG"}])"},
      {"bare image", R"({"type":"image","value":"QUJD"})",
       R"([{"type":"screenshot","image":"QUJD"}])"},
      {"image value not text", R"({"type":"image","value":5})", "[]"},
      {"nested lists keep document order",
       R"({"type":"list","items":[{"type":"list","items":[{"type":"figure","thumbnail":"F"},)"
       R"({"type":"dataframe","columns":["c"],"data":[{"c":1}]}]}]})",
       R"([{"type":"figure","dark":"F","light":null},{"type":"table","columns":["c"],"data":[{"c":1}]}])"},
      {"top-level array", R"([{"type":"image","value":"A"},{"type":"image","value":"B"}])",
       R"([{"type":"screenshot","image":"A"},{"type":"screenshot","image":"B"}])"},
      {"list without items array", R"({"type":"list","items":{"type":"image","value":"A"}})", "[]"},
      {"frame without text columns", R"({"type":"dataframe","columns":[1,null],"data":[{}]})",
       "[]"},
      {"frame columns not array", R"({"type":"dataframe","columns":"a","data":[]})", "[]"},
      {"frame without data", R"({"type":"dataframe","columns":["x",3,"y"]})",
       R"([{"type":"table","columns":["x","y"],"data":[]}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_thumbnails_json(extract_output_thumbnails(c.snapshot)).value(),
              c.thumbnails)
        << c.name;
  }
}

TEST(ThumbnailExtraction, TableKeepsAtMostTwentyRowsOfTheFirstTwentyElements) {
  auto big = extract_output_thumbnails(frame(50));
  ASSERT_EQ(big.size(), 1u);
  const auto& table = std::get<TableThumbnail>(big[0]);
  ASSERT_EQ(table.data.size(), 20u);
  // Fifty rows are cut to the first twenty, so the last one kept is number 19.
  EXPECT_EQ(table.data[19]["a"], 19);

  // Three non-objects among the first twenty: 17 rows, and nothing from beyond the twentieth.
  auto mixed = extract_output_thumbnails(frame(30, "1,\"x\",null"));
  ASSERT_EQ(mixed.size(), 1u);
  const auto& t2 = std::get<TableThumbnail>(mixed[0]);
  // The limit counts elements looked at, not rows kept: 3 others plus 17 objects make 20, and the
  // last object is number 16. Counting kept rows would give 20 rows ending with 19.
  ASSERT_EQ(t2.data.size(), 17u);
  EXPECT_EQ(t2.data.back()["a"], 16);
}

// The text as a whole must be one JSON array, with blanks allowed around it. Inside the array a
// malformed entry is dropped alone and its neighbours stay.
TEST(ThumbnailReading, KeepsWellFormedItemsOfKnownKinds) {
  struct Case {
    const char* name;
    // nullopt stands for a NULL column, which is a different case from a column holding the text
    // "null".
    std::optional<std::string> text;
    std::string reread;  // the items read, written again
  };
  // Reading is stricter than extraction: a light member of the wrong kind drops the whole figure,
  // where extraction turns it into null, and a single column that is not text drops the table. A
  // missing light is still read as null. In the round trip, b stays before a inside the row, so
  // the order of a row's members survives.
  const Case cases[] = {
      {"null column", std::nullopt, "[]"},
      {"null text", std::string("null"), "[]"},
      {"empty text", std::string(""), "[]"},
      {"array then text", std::string(R"([{"type":"screenshot","image":"I"}] x)"), "[]"},
      {"array in blanks", std::string(" \n[{\"type\":\"screenshot\",\"image\":\"I\"}]\r\t"),
       R"([{"type":"screenshot","image":"I"}])"},
      {"not json", std::string("[{"), "[]"},
      {"single object", std::string(R"({"type":"screenshot","image":"I"})"), "[]"},
      {"lone table without data", std::string(R"([{"type":"table","columns":["a"]}])"), "[]"},
      {"mixed",
       std::string(R"([{"type":"figure","dark":"D"},{"type":"chart"},7,)"
                   R"({"type":"screenshot","image":"I","extra":1}])"),
       R"([{"type":"figure","dark":"D","light":null},{"type":"screenshot","image":"I"}])"},
      {"wrong member kinds",
       std::string(R"([{"type":"figure","dark":1},{"type":"figure","dark":"D","light":2},)"
                   R"({"type":"table","columns":["a",1],"data":[]},)"
                   R"({"type":"table","columns":["a"],"data":[1]},{"type":"screenshot"}])"),
       "[]"},
      {"written form round trip",
       std::string(
           R"([{"type":"table","columns":["a","b"],"data":[{"b":"x","a":null}]},)"
           R"({"type":"figure","dark":"D","light":"L"},{"type":"screenshot","image":"I"}])"),
       R"([{"type":"table","columns":["a","b"],"data":[{"b":"x","a":null}]},)"
       R"({"type":"figure","dark":"D","light":"L"},{"type":"screenshot","image":"I"}])"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serialize_thumbnails_json(parse_optional_thumbnails_json(c.text)).value(), c.reread)
        << c.name;
  }
}

TEST(ThumbnailBuild, RewritesTheSnapshotAndStoresOnlyFoundThumbnails) {
  auto none = build_thumbnails_json(std::nullopt);
  EXPECT_EQ(none.output_snapshot, std::nullopt);
  EXPECT_EQ(none.thumbnails_json, std::nullopt);

  // The second text starts with a complete image object. It still gives nothing, because whatever
  // follows the first value makes the whole text invalid.
  for (const char* bad : {"{not json", R"({"type":"image","value":"A"} [])"}) {
    auto b = build_thumbnails_json(std::string(bad));
    EXPECT_EQ(b.output_snapshot, std::nullopt) << bad;
    EXPECT_EQ(b.thumbnails_json, std::nullopt) << bad;
  }

  auto scalar = build_thumbnails_json(std::string("42"));
  EXPECT_EQ(scalar.output_snapshot, "42");
  // Valid JSON without thumbnails keeps its snapshot, and the list is absent instead of being
  // stored as "[]".
  EXPECT_EQ(scalar.thumbnails_json, std::nullopt);

  auto plain = build_thumbnails_json(std::string("{ \"type\" : \"text\",\n \"value\": \"hi\" }"));
  EXPECT_EQ(plain.output_snapshot, R"({"type":"text","value":"hi"})");
  EXPECT_EQ(plain.thumbnails_json, std::nullopt);

  // The snapshot is parsed and written again, which drops the blanks and sorts the keys on each
  // level: type, thumbnail, layout becomes layout, thumbnail, type, and z, a becomes a, z.
  auto fig = build_thumbnails_json(
      std::string(R"({"type": "figure", "thumbnail": "D", "layout": {"z": 1, "a": 2}})"));
  EXPECT_EQ(fig.output_snapshot, R"({"layout":{"a":2,"z":1},"thumbnail":"D","type":"figure"})");
  EXPECT_EQ(fig.thumbnails_json, R"([{"type":"figure","dark":"D","light":null}])");
}

TEST(ThumbnailBuild, DeepNestingIsTreatedAsInvalidNotACrash) {
  // The brackets match, so this is well-formed JSON and its depth is the sole reason to refuse it.
  // Recursion without a limit could use up the stack here, so each of the three entry points gets
  // this text.
  std::string deep(100'000, '[');
  deep += std::string(100'000, ']');
  EXPECT_TRUE(extract_output_thumbnails(deep).empty());
  EXPECT_EQ(build_thumbnails_json(deep).output_snapshot, std::nullopt);
  EXPECT_TRUE(parse_optional_thumbnails_json(deep).empty());
}

}  // namespace
}  // namespace kestrin::db
