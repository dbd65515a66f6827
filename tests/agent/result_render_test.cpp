// How earlier code runs read in the conversation.
#include "agent/code_steps/result_render/result_render.hpp"

#include <gtest/gtest.h>

namespace kestrin::agent::code_steps::result_render {
namespace {

// Stands in for the real summarizer. The S(...) wrapper shows in the expected text both that it
// was called and exactly which raw text it was given.
std::string summarize(std::string_view raw) { return "S(" + std::string(raw) + ")"; }

TEST(RenderStepResult, HeadersBodiesFindingsAndReviews) {
  using research::ChartReview;
  using research::NoteItem;
  struct Case {
    const char* name;
    std::string status;
    std::optional<std::string> title;
    std::string filename;
    std::optional<nlohmann::json> output;
    std::optional<std::string> summary;
    // Milliseconds, shown as seconds with two decimals: 1530 gives "1.53s". Zero is a real value
    // and prints "0.00s", while an absent value leaves the part out. The version follows the same
    // rule, so 0 prints "version 0".
    std::optional<int64_t> elapsed;
    std::vector<NoteItem> notes;
    std::optional<ChartReview> review;
    std::optional<int32_t> version;
    std::string expected;
  };
  // Shared by an error case and a success case, to show that the review is printed only for the
  // success.
  const ChartReview issue{true, "Overlap", "Rotate"};
  // On success a non-empty summary is the body. Otherwise the output goes to the summarizer, a
  // string as it is and an array as JSON, so [1, 2] gives S([1,2]), while a bare true gives
  // nothing. On error the output is shown unsummarized, and a number with no summary ends in the
  // plain word "Error". Findings follow only on success, and notes of another kind or with empty
  // text are skipped. The header keeps its newline even when no body follows.
  const Case cases[] = {
      {"full header",
       "success",
       "Load sales",
       "load_sales.py",
       nlohmann::json("x"),
       "sum",
       1530,
       {},
       std::nullopt,
       2,
       "[Load sales (load_sales.py), version 2, 1.53s]\nsum"},
      {"error header",
       "error",
       "Load sales",
       "load_sales.py",
       nlohmann::json("Traceback"),
       std::nullopt,
       1530,
       {{"finding", "not shown"}},
       issue,
       2,
       "[Load sales (load_sales.py), version 2 ERROR, 1.53s]\nTraceback"},
      {"bare",
       "success",
       std::nullopt,
       "",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       std::nullopt,
       "[Result]\n"},
      {"empty title stays",
       "success",
       "",
       "",
       std::nullopt,
       std::nullopt,
       0,
       {},
       std::nullopt,
       0,
       "[, version 0, 0.00s]\n"},
      {"only error selects the error form",
       "Error",
       std::nullopt,
       "",
       nlohmann::json("out"),
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       std::nullopt,
       "[Result]\nS(out)"},
      {"error object whole",
       "error",
       std::nullopt,
       "",
       nlohmann::json{{"a", 1}},
       "s",
       std::nullopt,
       {},
       std::nullopt,
       std::nullopt,
       "[Result ERROR]\n{\"a\":1}"},
      {"error falls back to the summary, then Error",
       "error",
       std::nullopt,
       "",
       nlohmann::json(5),
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       std::nullopt,
       "[Result ERROR]\nError"},
      {"empty summary summarises the output",
       "success",
       std::nullopt,
       "",
       nlohmann::json::array({1, 2}),
       "",
       std::nullopt,
       {},
       std::nullopt,
       std::nullopt,
       "[Result]\nS([1,2])"},
      {"scalars give no body",
       "success",
       std::nullopt,
       "",
       nlohmann::json(true),
       std::nullopt,
       std::nullopt,
       {},
       std::nullopt,
       std::nullopt,
       "[Result]\n"},
      {"findings and review",
       "success",
       std::nullopt,
       "",
       std::nullopt,
       "sum",
       std::nullopt,
       {{"finding", "A"}, {"methodology", "M"}, {"finding", ""}, {"finding", "B"}},
       issue,
       std::nullopt,
       "[Result]\nsum\nFinding: A\nFinding: B\n\nCHART LEGIBILITY ISSUE: Overlap\nYou MUST fix "
       "this before moving on: Rotate"},
      {"review without issues",
       "success",
       std::nullopt,
       "",
       std::nullopt,
       "sum",
       std::nullopt,
       {},
       ChartReview{false, "x", "y"},
       std::nullopt,
       "[Result]\nsum"},
      {"review without fix",
       "success",
       std::nullopt,
       "",
       std::nullopt,
       "sum",
       std::nullopt,
       {},
       ChartReview{true, "x", std::nullopt},
       std::nullopt,
       "[Result]\nsum\n\nCHART LEGIBILITY ISSUE: x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The values are matched by position, so their order must follow the fields of
    // StepResultFields. Several are pointers into the current case, which stays alive in the array
    // for the whole call.
    StepResultFields f{c.status,  &c.title, c.filename, &c.output, &c.summary,
                       c.elapsed, &c.notes, &c.review,  c.version};
    EXPECT_EQ(render_step_result(f, &summarize), c.expected);
  }
}

}  // namespace
}  // namespace kestrin::agent::code_steps::result_render
