/*
 * Pins the exact text that run results are summarised to. summarize_result takes text, reads it as
 * JSON and falls back to the text itself when it is none; summarize_value takes a value already
 * read and serves where a tree is easier to build. The tests go from simple kinds and scalars,
 * through the cuts and their notes, to lists, dicts, stats and dataframes. A dataframe must give
 * the same summary from its text as from its tree.
 */
#include "agent/code_steps/result_summary/result_summary.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "agent/code_steps/result_summary/collections.hpp"
#include "agent/code_steps/result_summary/figures.hpp"

namespace kestrin::agent::code_steps::result_summary {
namespace {

using nlohmann::json;

// The cut notes of errors and texts share this ending. It is spelled out here, so a change of
// wording in the summariser fails the tests.
const std::string kHint = "to see more, compute a narrower slice of this value in a follow-up step";

struct Case {
  // Becomes part of the test's name, so it must be unique in the table and hold only letters,
  // digits and underscores.
  const char* name;
  std::string input;
  std::string expected;
};

class SummaryCases : public ::testing::TestWithParam<Case> {};

TEST_P(SummaryCases, GivesTheExactText) {
  EXPECT_EQ(summarize_result(GetParam().input), GetParam().expected);
}

// Takes a string and not a char because some callers repeat characters of two or three bytes.
std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Text that is no JSON keeps 500 bytes and then gets the dots, while a JSON string is cut to 500
// with the dots counted in, 497 + 3. Nesting is read up to 127 arrays; 128 make the input no JSON,
// and its 256 bytes are echoed whole. Kinds match by exact case, so "Text" takes the form for
// unknown kinds, which gives the type and the number of keys.
INSTANTIATE_TEST_SUITE_P(
    Simple, SummaryCases,
    ::testing::Values(
        Case{"not_json", "hello", "Result: hello"},
        Case{"not_json_long", std::string(501, 'a'), "Result: " + std::string(500, 'a') + "..."},
        // Byte 500 falls inside "é": only 499 bytes are kept.
        Case{"not_json_cut_in_character", std::string(499, 'a') + repeat("é", 60),
             "Result: " + std::string(499, 'a') + "..."},
        Case{"trailing_text", R"({"type":"none"} x)", R"(Result: {"type":"none"} x)"},
        Case{"nan_is_not_json", R"({"type":"primitive","value":NaN})",
             R"(Result: {"type":"primitive","value":NaN})"},
        Case{"too_deep", repeat("[", 128) + repeat("]", 128),
             "Result: " + repeat("[", 128) + repeat("]", 128)},
        Case{"deep_enough", repeat("[", 127) + repeat("]", 127), "Result (unknown): [1 items]"},
        Case{"none", R"({"type":"none","value":5})", "Result: None"},
        Case{"text", R"({"type":"text","value":"hi"})", "Result: hi"},
        Case{"text_missing", R"({"type":"text"})", "Result: "},
        Case{"error_missing", R"({"type":"error"})", "Error: Error"},
        Case{"primitive_float", R"({"type":"primitive","value":2.0})", "Result: 2"},
        Case{"primitive_text", R"({"type":"primitive","value":"x"})", "Result: x"},
        Case{"primitive_missing", R"({"type":"primitive"})", "Result: null"},
        // Not UTF-8: the byte becomes U+FFFD, the value is still read.
        Case{"invalid_utf8_repaired", "{\"type\":\"text\",\"value\":\"a\xff\"}",
             "Result: a\xef\xbf\xbd"},
        Case{"repeated_key_last_wins", R"({"type":"text","value":"a","value":"b"})", "Result: b"},
        Case{"capital_kind", R"({"type":"Text","value":"x"})", "Result (Text): {2 keys}"},
        Case{"array", "[1, 2, 3]", "Result (unknown): [3 items]"},
        Case{"empty_object", "{}", "Result (unknown): {0 keys}"},
        Case{"json_text", R"("abc")", "Result (unknown): abc"},
        Case{"long_json_text", "\"" + std::string(600, 'b') + "\"",
             "Result (unknown): " + std::string(497, 'b') + "..."},
        Case{"custom_kind", R"({"type":"stats2","n":1})", "Result (stats2): {2 keys}"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(DisplayScalar, FloatsAndIntegers) {
  // Floats are rounded to four decimals and lose their trailing zeros, so 0.00001 gives 0, while
  // -0.00001 keeps its sign. 18446744073709551615 is the largest unsigned 64-bit integer and would
  // change its digits if it went through a double. Arrays and objects show only their size.
  struct {
    json value;
    std::string text;
  } cases[] = {
      {2.5, "2.5"},
      {3.0, "3"},
      {1234.56789, "1234.5679"},
      {0.00001, "0"},
      {-0.00001, "-0"},
      {json(-7), "-7"},
      {json(18446744073709551615ull), "18446744073709551615"},
      {1e20, "100000000000000000000"},
      {true, "true"},
      {nullptr, "null"},
      {json::array({1, 2}), "[2 items]"},
      {json::object({{"a", 1}}), "{1 keys}"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_scalar(c.value), c.text) << c.value.dump();
}

// The counts in the notes are bytes. In the last case "aé" and three z's make 6 bytes; keeping 4
// from the end would start at byte 2, inside the é, so the cut moves on to byte 3. The note still
// gives the limit, 4, although 3 bytes are left.
TEST(TruncateForContext, KeepsTheBeginningOrTheEndWithANote) {
  const std::string e = repeat("0123456789", 500);  // 5,000 bytes
  // An error keeps its last 2,000 bytes, from 5,000 - 2,000 = 3,000 on, so the dots stand before
  // the text.
  EXPECT_EQ(summarize_result(json({{"type", "error"}, {"value", e}}).dump()),
            "Error: ..." + e.substr(3000) +
                " [truncated for context: showing 2000 of 5000 chars — " + kHint + "]");
  const std::string t = std::string(9'000, 't');
  // A text keeps its first 500 bytes, so here the dots stand after it.
  EXPECT_EQ(summarize_result(json({{"type", "text"}, {"value", t}}).dump()),
            "Result: " + std::string(500, 't') +
                "... [truncated for context: showing 500 of 9000 chars — " + kHint + "]");
  // Keeping the end starts at the next character boundary.
  EXPECT_EQ(truncate_for_context("aé" + std::string(3, 'z'), 4, true),
            "...zzz [truncated for context: showing 4 of 6 chars — " + kHint + "]");
}

TEST(SummarizeResult, CapsTheWholeSummaryAtACharacterBoundary) {
  // Markdown keeps 50,000 bytes of itself, so the overall cap applies.
  std::string md = std::string(7'939, 'm') + repeat("€", 5'000);
  // The value has 7,939 + 5,000 * 3 = 22,939 bytes, less than markdown's own limit, so the cut
  // seen here comes from the overall cap alone.
  std::string out = summarize_result(json({{"type", "markdown"}, {"value", md}}).dump());
  const std::string note = "\n... [summary truncated — result too large for full display]";
  ASSERT_TRUE(out.ends_with(note));
  // "Markdown: " is 10 bytes and 7,939 'm' follow; byte 7,950 is inside the first "€".
  EXPECT_EQ(out, "Markdown: " + std::string(7'939, 'm') + note);

  // A summary of exactly 8,000 bytes is returned as it is.
  std::string exact = std::string(8'000 - 10, 'x');
  EXPECT_EQ(summarize_result(json({{"type", "markdown"}, {"value", exact}}).dump()),
            "Markdown: " + exact);
}

TEST(CapRunText, CountsCharactersNotBytes) {
  // 200,000 bytes but exactly 100,000 characters: a limit counted in bytes would cut this text.
  const std::string exact = repeat("é", 100'000);
  EXPECT_EQ(cap_run_text(exact), exact);
  // One character more passes the limit. The mark is added after the 100,000 kept characters, so
  // the capped text is longer than the limit.
  EXPECT_EQ(cap_run_text(exact + "x"), exact + "\n…[truncated]");
  EXPECT_EQ(cap_run_text("short"), "short");
}

TEST(Collections, Lists) {
  json items = json::array();
  // A list shows 50 items, [0] to [49], which leaves 60 - 50 = 10 for the note.
  for (int i = 0; i < 60; ++i) items.push_back({{"type", "primitive"}, {"value", i}});
  std::string out = summarize_value({{"type", "list"}, {"items", items}});
  EXPECT_TRUE(out.starts_with("List with 60 items:\n  [0]: 0\n  [1]: 1\n"));
  EXPECT_TRUE(out.ends_with(
      "  [49]: 49\n  ... and 10 more items omitted (truncated for context) — display fewer "
      "items per step to see them."));

  // Each item is summarised by its own kind. A leading "Result: " is dropped, as the dict shows,
  // while "Error: " and "Result (unknown): " stay. The line break inside the stats item is kept
  // without further indentation.
  EXPECT_EQ(summarize_value(json::parse(R"({"type":"list","items":[
      {"type":"error","value":"boom"}, 3, {"type":"dict","data":{"a":1}},
      {"type":"stats","stats":[["n",1]]}]})")),
            "List with 4 items:\n  [0]: Error: boom\n  [1]: Result (unknown): 3\n"
            "  [2]: {\"a\":1}\n  [3]: Stats:\n  n: 1");
  // A list without items counts as an empty one.
  EXPECT_EQ(summarize_value({{"type", "list"}}), "List with 0 items:");
}

// A dict is given as compact JSON while that fits in 500 bytes, and 8 + 492 fits exactly. Past
// that an object falls back to its first ten keys, and any other data to a fixed phrase.
TEST(Collections, Dicts) {
  // The compact text of {"k":"..."} is 8 + n bytes.
  EXPECT_EQ(summarize_value({{"type", "dict"}, {"data", {{"k", std::string(492, 'v')}}}}),
            "Result: {\"k\":\"" + std::string(492, 'v') + "\"}");
  json big = json::object();
  // Twelve values of 50 bytes take the text past 500. The zero padding makes key order the same as
  // number order, so 00 to 09 are listed and 10 and 11 are not, and the quote in each key shows
  // that the list escapes it.
  for (int i = 0; i < 12; ++i) big[fmt::format("key\"{:02}", i)] = std::string(50, 'v');
  EXPECT_EQ(summarize_value({{"type", "dict"}, {"data", big}}),
            "Dict with 12 keys: [\"key\\\"00\", \"key\\\"01\", \"key\\\"02\", \"key\\\"03\", "
            "\"key\\\"04\", \"key\\\"05\", \"key\\\"06\", \"key\\\"07\", \"key\\\"08\", "
            "\"key\\\"09\"]");
  EXPECT_EQ(summarize_value({{"type", "dict"}, {"data", std::string(600, 'x')}}),
            "Dict: [complex data]");
  EXPECT_EQ(summarize_value({{"type", "dict"}}), "Result: null");
  // The dict is printed as JSON, which keeps 2.0, where a primitive of the same value shows 2.
  EXPECT_EQ(summarize_value({{"type", "dict"}, {"data", {{"f", 2.0}}}}), "Result: {\"f\":2.0}");
  // Tab and NUL have short escapes and other control characters are written in hexadecimal without
  // leading zeros. U+0085 takes two bytes but gives one escape. The second text passes its length
  // because it holds a NUL.
  EXPECT_EQ(quoted_list({"a\tb", std::string("n\0l", 3), "\x01", "\xc2\x85"}),
            "[\"a\\tb\", \"n\\0l\", \"\\u{1}\", \"\\u{85}\"]");
}

TEST(Collections, Stats) {
  // An entry with a label alone gets an empty value, and 5, which is no pair, is skipped without a
  // line. The long value is cut to 50 bytes, 47 and the dots.
  json stats = json::array({json::array({"rows", 120}),
                            json::array({"note", std::string(100, 'n')}), json::array({"abc"}), 5});
  EXPECT_EQ(summarize_value({{"type", "stats"}, {"stats", stats}}),
            "Stats:\n  rows: 120\n  note: " + std::string(47, 'n') + "...\n  abc: ");
  json many = json::array();
  for (int i = 0; i < 52; ++i) many.push_back(json::array({i, i}));
  // Of 52 stats the first 50 are shown, so the last line is 49 and two are counted in the note.
  EXPECT_TRUE(summarize_value({{"type", "stats"}, {"stats", many}})
                  .ends_with("  49: 49\n  ... and 2 more stats omitted."));
}

TEST(Collections, DataframeExample) {
  // Both rows are present, so the heading is "All rows". A text column is described by examples, a
  // number column by its smallest and largest value.
  json df = json::parse(R"({"type":"dataframe","columns":["city","pop"],"total_rows":2,
      "data":[{"city":"Oslo","pop":700},{"city":"Rome","pop":900}]})");
  EXPECT_EQ(summarize_value(df),
            "DataFrame with 2 rows, columns: [city, pop]\nAll rows:\n  city: Oslo, pop: 700\n"
            "  city: Rome, pop: 900\nColumn stats:\n  city: 2 unique, e.g. [\"Oslo\", \"Rome\"]\n"
            "  pop: 2 unique, min=700, max=900");
}

TEST(Collections, DataframeLimitsAndColumnStats) {
  json rows = json::array();
  for (int i = 0; i < 50; ++i) rows.push_back({{"n", i}});
  std::string out = summarize_value(
      {{"type", "dataframe"}, {"columns", {"n"}}, {"total_rows", 1000}, {"data", rows}});
  EXPECT_TRUE(out.find("\nFirst 50 rows:\n") != std::string::npos);
  // The omitted count comes from total_rows, 1000 - 50 = 950, and not from the rows carried.
  EXPECT_TRUE(out.find("\nNOTE: Only showing first 50 of 1000 rows (truncated for context). 950 "
                       "rows omitted — filter/aggregate to the rows you need in a follow-up step "
                       "to see them.\n") != std::string::npos);
  // Column stats cover only the rows carried, so the largest value is 49 whatever the total says.
  EXPECT_TRUE(out.ends_with("  n: 50 unique, min=0, max=49"));

  // No rows: only the header and the note, which depends on the total alone.
  EXPECT_EQ(summarize_value({{"type", "dataframe"}, {"columns", {"a"}}, {"total_rows", 70}}),
            "DataFrame with 70 rows, columns: [a]\nNOTE: Only showing first 0 of 70 rows "
            "(truncated for context). 70 rows omitted — filter/aggregate to the rows you need in a "
            "follow-up step to see them.");
  // A total that is no non-negative integer counts as 0.
  EXPECT_TRUE(
      summarize_value(
          json::parse(R"({"type":"dataframe","columns":["a"],"total_rows":-1,"data":[{"a":1}]})"))
          .starts_with("DataFrame with 0 rows, columns: [a]\nFirst 1 rows:\n  a: 1\n"));

  // Cells, mixed columns, nulls and missing keys.
  json mixed = json::parse(R"({"type":"dataframe","columns":["m","h","e","t",7],"total_rows":4,
      "data":[{"m":1,"h":1,"t":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","e":null},
              {"m":2.0,"h":"x","t":[1,2,3,4],"e":null},
              {"m":"x","t":{"a":1,"b":2}}, 5]})");
  // A null cell is printed as null, but a missing key prints nothing, as in the third row, and the
  // row 5 gives no line. The column 7 is no string, so its name is empty and it counts as all
  // null. m takes min and max from its two numbers and ignores "x"; h, with one number and one
  // text, gives examples. Cells are cut to 50 bytes, while the example of t keeps all 59 letters.
  // Examples come in ascending order.
  EXPECT_EQ(summarize_value(mixed),
            "DataFrame with 4 rows, columns: [m, h, e, t, ]\nAll rows:\n"
            "  m: 1, h: 1, e: null, t: " +
                std::string(47, 'x') +
                "...\n"
                "  m: 2, h: x, e: null, t: [4 items]\n"
                "  m: x, t: {2 keys}\n"
                "Column stats:\n"
                "  m: 3 unique, min=1, max=2\n"
                "  h: 2 unique, e.g. [\"1\", \"x\"]\n"
                "  e: all null\n"
                "  t: 3 unique, e.g. [\"[4 items]\", \"" +
                std::string(59, 'x') +
                "\", \"{2 keys}\"]\n"
                "  : all null");
}

// A table's text is summarised without a tree of its cells; the texts are those of the tree.
TEST(Collections, DataframeTextGivesTheTextsOfItsTree) {
  const std::string cases[] = {
      // Mixed cells, nulls, missing keys, a row that is no object, members out of column order.
      R"({"type":"dataframe","columns":["m","h","e","t",7],"total_rows":4,
          "data":[{"m":1,"h":1,"t":"xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx","e":null},
                  {"t":[1,2,3,4],"e":null,"m":2.0,"h":"x"},
                  {"m":"x","t":{"a":1,"b":2,"a":3}}, 5, {"":true}]})",
      // Repeated keys at the top and in rows (the later member wins), a column named twice,
      // integers past the signed range, negative zero and large floats.
      R"({"type":"text","type":"dataframe","columns":["a","b","a"],"total_rows":3,"data":[],
          "data":[{"a":1,"b":-0,"a":18446744073709551615},{"b":-0.0,"a":-9007199254740993},
                  {"a":1e300,"b":"é\"q"}],"total_rows":18446744073709551615})",
      R"({"type":"dataframe","columns":"nope","total_rows":1.0,"data":{"a":1}})",
  };
  for (const std::string& text : cases) {
    // The tree route is the reference: the text is read in full and the value summarised. A new
    // case therefore needs no expected text, but one that the reader refuses stops the test at the
    // assertion.
    auto tree = read_result_json(text);
    ASSERT_TRUE(tree) << text;
    EXPECT_EQ(summarize_result(text), summarize_value(*tree)) << text;
  }
  // A cell nested too deep makes the whole text no JSON, as for any other value.
  const std::string deep = R"({"type":"dataframe","columns":["a"],"total_rows":1,"data":[{"a":)" +
                           std::string(125, '[') + std::string(125, ']') + "}]}";
  // The outer object, the data array and the row object add three levels to the 125 arrays, which
  // makes the 128 that are refused in the simple cases.
  EXPECT_FALSE(read_result_json(deep));
  // Text that is no JSON is cut after 500 bytes, so the input must stay below that for the whole
  // of it to be echoed.
  ASSERT_LT(deep.size(), 500u);
  EXPECT_EQ(summarize_result(deep), "Result: " + deep);
  // Text the fast reader refuses is read strictly, invalid UTF-8 repaired.
  const std::string repaired =
      "{\"type\":\"dataframe\",\"columns\":[\"a\"],\"total_rows\":1,\"data\":[{\"a\":\"x\xFF\"}]}";
  // The byte FF becomes U+FFFD, three bytes in UTF-8, and it must appear in both the cell and the
  // column's example.
  EXPECT_EQ(summarize_result(repaired),
            "DataFrame with 1 rows, columns: [a]\nAll rows:\n  a: x\xEF\xBF\xBD\nColumn stats:\n"
            "  a: 1 unique, e.g. [\"x\xEF\xBF\xBD\"]");
}

TEST(Collections, DataframeWithSixtyColumns) {
  json cols = json::array();
  json row = json::object();
  for (int i = 0; i < 60; ++i) {
    cols.push_back(fmt::format("c{}", i));
    // Name and value carry the same number, so a match such as "c49: 49" shows that the last
    // column kept is the right one.
    row[fmt::format("c{}", i)] = i;
  }
  std::string out = summarize_value(
      {{"type", "dataframe"}, {"columns", cols}, {"total_rows", 1}, {"data", {row}}});
  EXPECT_TRUE(out.starts_with("DataFrame with 1 rows, columns: [c0, c1,"));
  EXPECT_NE(out.find("c49, ... (10 more columns)]\nAll rows:\n  c0: 0,"), std::string::npos);
  EXPECT_NE(out.find("c49: 49, ... (10 more columns)\nColumn stats:"), std::string::npos);
  // The header, the rows and the column stats each stop at 50 columns, so c50 may appear in none
  // of them.
  EXPECT_EQ(out.find("c50"), std::string::npos);
  EXPECT_TRUE(
      out.ends_with("  c49: 1 unique, min=49, max=49\n  NOTE: Only showing first 50 of 60 "
                    "columns (truncated for context). 10 columns omitted."));
}

}  // namespace
}  // namespace kestrin::agent::code_steps::result_summary
