/*
 * Runs pattern matching, note extraction, a Python definition scan, slug making and fence
 * stripping on fixed strings and compares the results exactly. The tests share no state and can
 * run in any order. Non-ASCII input is mostly spelled as UTF-8 byte escapes, so the exact bytes
 * under test stay visible.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/code_steps/chart_review/review.hpp"
#include "agent/code_steps/notes/note_patterns.hpp"
#include "agent/context/app_name/slug.hpp"
#include "agent/context/module_scanner/definitions.hpp"
#include "common/regex.hpp"

namespace kestrin::agent {
namespace {

TEST(Patterns, ClassesAreUnicodeInsideAndOutsideBrackets) {
  regex::Pattern p(R"(^[_\s]+\w+\s\d$)");
  // An ideographic space joins the underscore in the bracket class, the accented letters match \w,
  // a no-break space \s and an Arabic-Indic three \d.
  EXPECT_TRUE(regex::first_match<1>(p, "_\xE3\x80\x80\xC3\xA9t\xC3\xA9\xC2\xA0\xD9\xA3"));
  EXPECT_FALSE(regex::first_match<1>(p, "_ x-y 1"));
  regex::Pattern bracket(R"([^\s]+)");
  auto m = regex::first_match<1>(bracket,
                                 "\xE2\x80\x83"
                                 "ab"
                                 "\xE2\x80\x83");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->groups[0], "ab");
}

TEST(NotePatterns, FindingThenMethodology) {
  using Notes = std::vector<research::NoteItem>;
  EXPECT_EQ(code_steps::notes::extract_notes("<notes><finding> NO_FINDING </finding>"
                                             "<methodology>- grouped by day</methodology></notes>"),
            (Notes{{"methodology", "- grouped by day"}}));
  // The finding comes out first even though the methodology stands first in the input.
  EXPECT_EQ(code_steps::notes::extract_notes(
                "<methodology>m</methodology><finding>**42** rows</finding>"),
            (Notes{{"finding", "**42** rows"}, {"methodology", "m"}}));
  EXPECT_EQ(code_steps::notes::extract_notes(
                "<finding>  </finding><methodology>NO_METHODOLOGY</methodology>"),
            Notes{});
}

TEST(ModuleScanner, DefinitionLines) {
  auto defs = context::module_scanner::scan_definitions(
      "import x\nclass Model(Base):\n    async    def fetch(self):\n\tdef _h():\n"
      "define = 1\ndefault_value = 2\ndef données():\n");
  // The lines starting with define and default_value must not count as def. A tab is one column of
  // indent, so _h has indent 1.
  ASSERT_EQ(defs.size(), 4u);
  EXPECT_EQ(defs[0], (context::module_scanner::DefinitionLine{"Model", 1, 0, true, false}));
  EXPECT_EQ(defs[1], (context::module_scanner::DefinitionLine{"fetch", 2, 4, false, true}));
  EXPECT_EQ(defs[2], (context::module_scanner::DefinitionLine{"_h", 3, 1, false, false}));
  EXPECT_EQ(defs[3].name, "données");
}

TEST(AppNameSlug, JoinsWordsWithSingleHyphens) {
  EXPECT_EQ(context::app_name::flarn_enterprise_slug("Sales Dash_board"), "sales-dash-board");
  EXPECT_EQ(context::app_name::flarn_enterprise_slug("a - b"), "a-b");
  EXPECT_EQ(context::app_name::flarn_enterprise_slug("Q3 Report (final)!"), "q3-report-final");
  // The two bytes of the accented letter and the wide space form one run, which gives one hyphen.
  EXPECT_EQ(context::app_name::flarn_enterprise_slug("caf\xC3\xA9\xE3\x80\x80menu"), "caf-menu");
  // Letters outside ASCII whose lower case is ASCII: dotted capital I and the Kelvin sign.
  EXPECT_EQ(context::app_name::flarn_enterprise_slug("\xC4\xB0zmir \xE2\x84\xAAiln"), "izmir-kiln");
}

TEST(ChartReviewAnswer, FenceLinesDroppedOnlyWhenTheAnswerStartsFenced) {
  using code_steps::chart_review::review::strip_answer_fences;
  EXPECT_EQ(strip_answer_fences("  ```json\r\n{\r\n  \"has_issues\": false\r\n}\r\n```\n"),
            "{\n  \"has_issues\": false\n}");
  // Lines whose first non-blank text is three or more backticks go, even with words after them;
  // two backticks, or three later in a line, stay.
  EXPECT_EQ(strip_answer_fences("```\n\t```\n````\n```x y\na\n``\nb ```\n\nc\n```"),
            "a\n``\nb ```\n\nc");
  EXPECT_EQ(strip_answer_fences("```json\n```"), "");
  EXPECT_EQ(strip_answer_fences("{\"a\": 1}\n```\n"), "{\"a\": 1}\n```");
  // A lone carriage return is content, not a line end.
  EXPECT_EQ(strip_answer_fences("```\nx\ry\n```"), "x\ry");
}

}  // namespace
}  // namespace kestrin::agent
