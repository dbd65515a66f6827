// The three example analyses as the program carries them: each document reads strictly, follows
// its table (names, prompt, steps by kind, files, thumbnails), and every step reads as a stored
// step does, through the step list's reader and the conversation the model is given. Result steps
// agree with their outputs and with the files the session holds.
#include "sample_data/sample_documents.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/actions/parsing/parsing.hpp"
#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"
#include "agent/code_steps/result_summary/result_summary.hpp"
#include "agent/run/messages/messages.hpp"
#include "common/text.hpp"
#include "db/artifact_outputs.hpp"
#include "db/paths.hpp"
#include "db/pool.hpp"
#include "handlers/research_sessions/types.hpp"
#include "json/json.hpp"
#include "migrations/startup.hpp"
#include "research/step_content.hpp"
#include "support/assert_ok.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::sample_data {
namespace {

using nlohmann::json;
namespace kj = kestrin::json;
namespace types = handlers::research_sessions::types;

// What one document must hold. It is written by hand and not derived from the documents, so a
// changed document fails the tests until its entry is changed too.
struct Expected {
  std::string_view file_name;
  std::string_view name;
  std::string_view prompt;
  // The length of this string is also the number of steps the document must have.
  std::string_view step_types;     // h(uman), a(ssistant), r(esult), s(ystem), one per step
  std::vector<std::string> files;  // in name order
  std::vector<std::string> runs;   // the file of each result step, in step order
  std::vector<std::string> thumbnails;
};

// The entries stand in the order of sample_documents(), because the tests use one index for both;
// a document added or moved there needs the same change here. The table is built at the first
// call, so it is ready for the generator of the test names as well, which runs before the tests.
const std::vector<Expected>& expected_documents() {
  static const std::vector<Expected> table = {
      {"carshare_demand_peak_hours.json",
       "Sample Analysis: Carshare Demand and Peak Hours by Area",
       "[Sample dataset: vx.data.carshare] Show where carshare demand is highest and how peak "
       "hours vary across different areas of the city.",
       "haharararas",
       {"carshare_analysis.py", "inspect_data.py", "peak_patterns.py"},
       {"inspect_data.py", "carshare_analysis.py", "peak_patterns.py"},
       {"figure", "figure", "figure", "figure"}},
      {"iris_classification.json",
       "Sample Analysis: Iris Species Classification by Dimensions",
       "[Sample dataset: vx.data.iris] Visualize what distinguishes the three Iris species by "
       "petal and sepal dimensions.",
       "haharararas",
       {"load_iris.py", "species_stats.py", "species_visualizations.py"},
       {"load_iris.py", "species_visualizations.py", "species_stats.py"},
       {"figure", "figure", "figure", "table"}},
      {"price_trends_performance.json",
       "Sample Analysis: Stock Price Trends and Performance Analysis",
       "[Sample dataset: vx.data.stocks] Plot stock price trends for all tickers over the past "
       "year and highlight the best and worst performers.",
       "harararashararas",
       {"load_stocks.py", "performance_metrics.py", "stock_trends_chart.py",
        "volatility_analysis.py", "volatility_charts.py"},
       {"load_stocks.py", "performance_metrics.py", "stock_trends_chart.py",
        "volatility_analysis.py", "volatility_charts.py"},
       {"figure", "table", "figure", "figure"}},
  };
  return table;
}

// Letters other than h, a and r all give "system". The views point to literals and stay valid
// after the call.
std::string_view step_type_of(char kind) {
  switch (kind) {
    case 'h':
      return "human";
    case 'a':
      return "assistant";
    case 'r':
      return "result";
    default:
      return "system";
  }
}

// The content type a step of each kind carries in these documents.
std::string_view content_type_of(std::string_view step_type) {
  // Result steps alone have a content type that differs from their step type. For the others the
  // caller's own view is returned, so the text behind it must outlive the result.
  if (step_type == "result") return "result_execute_python";
  return step_type;
}

json parse_document(const SampleDocument& doc) {
  auto parsed = kj::parse_strict(doc.text);
  // The message is evaluated only when the check fails, so error() is not called on a document
  // that was read.
  EXPECT_TRUE(parsed.has_value()) << doc.file_name << ": " << parsed.error().display();
  return parsed ? *parsed : json::object();
}

// The document's steps as the seeding stores them: compact content, keys in ascending order.
std::vector<db::ResearchStepRow> stored_rows(const json& doc) {
  std::vector<db::ResearchStepRow> rows;
  // The document is const, and operator[] on a const value cannot add a missing key, so the keys
  // read here must be present.
  for (const json& step : doc["steps"]) {
    db::ResearchStepRow row;
    // The size before the push is the index of the row, which gives step-0, step-1 and so on,
    // unique within the document.
    row.id = "step-" + std::to_string(rows.size());
    // The same id is given to build_messages in the last test, so the rows and the call name one
    // session.
    row.session_id = "session";
    row.sequence_number = step["sequence_number"].get<int32_t>();
    row.step_type = step["step_type"].get<std::string>();
    row.content_json = kj::dump_sorted(step["content"]);
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string file_content(const json& doc, const std::string& name) {
  for (const json& f : doc["files"]) {
    if (f["filename"] == name) return f["content"].get<std::string>();
  }
  // ASSERT macros work only in functions that return void, so the failure is recorded here and an
  // empty text returned to let the caller go on.
  ADD_FAILURE() << "no file " << name;
  return {};
}

// The parameter is the index of one document, so every TEST_P below runs once per document, with
// the document and its table entry picked by the same number.
class SampleDocumentsTest : public ::testing::TestWithParam<size_t> {
 protected:
  const SampleDocument& doc() const { return sample_documents()[GetParam()]; }
  const Expected& want() const { return expected_documents()[GetParam()]; }
};

TEST(SampleDocumentsEmbedding, TheBuildCarriesTheThreeDocumentsAsCommitted) {
  // Stops the test on a wrong count, since the loop reads three entries from both lists.
  ASSERT_EQ(sample_documents().size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    const SampleDocument& doc = sample_documents()[i];
    EXPECT_EQ(doc.file_name, expected_documents()[i].file_name);
    // Binary mode keeps the line ends as they are on disk, so the comparison is byte for byte. A
    // file that cannot be opened gives an empty text, which does not match a document with
    // content.
    std::ifstream in(std::string(KESTRIN_SOURCE_DIR) + "/resources/sample_sessions/" +
                         std::string(doc.file_name),
                     std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(doc.text, text.str()) << doc.file_name;
    // Kept small: the program carries all three.
    EXPECT_LT(doc.text.size(), 800'000u) << doc.file_name;
  }
}

TEST_P(SampleDocumentsTest, FollowsItsTable) {
  const json d = parse_document(doc());
  const json& session = d["session"];
  EXPECT_EQ(session["name"], want().name);
  EXPECT_EQ(session["prompt"], want().prompt);
  EXPECT_EQ(session["status"], "done");

  const json& steps = d["steps"];
  // The loop reads step_types by the index of the step, so a different length must stop the test
  // here.
  ASSERT_EQ(steps.size(), want().step_types.size());
  std::vector<std::string> runs;
  for (size_t i = 0; i < steps.size(); ++i) {
    const json& step = steps[i];
    // Sequence numbers start at 0 and have no gaps.
    EXPECT_EQ(step["sequence_number"], i);
    EXPECT_EQ(step["step_type"], step_type_of(want().step_types[i])) << "step " << i;
    EXPECT_EQ(step["content"]["content_type"], content_type_of(step_type_of(want().step_types[i])))
        << "step " << i;
    if (step["step_type"] == "result") runs.push_back(step["content"]["filename"]);
    if (step["step_type"] == "system") {
      EXPECT_EQ(step["content"]["event"], "done");
      EXPECT_EQ(step["content"]["title"], "Analysis complete");
      // A closing step follows the reply that ended the analysis. Looking back one step stays in
      // range because every entry's step_types starts with h.
      EXPECT_EQ(steps[i - 1]["step_type"], "assistant");
    }
  }
  EXPECT_EQ(runs, want().runs);
  EXPECT_EQ(steps[0]["content"]["text"], want().prompt);
  EXPECT_FALSE(steps[0]["content"]["hidden"].get<bool>());
  // Eleven steps is the layout "haharararas", where the second h, at index 2, is hidden. The other
  // layout, "harararashararas", has sixteen steps: its first analysis closes at index 8 and the
  // user's visible follow-up is at index 9.
  if (steps.size() == 11) {
    // The plan's reply is followed by the nudge the user never sees.
    EXPECT_EQ(steps[2]["content"]["text"], "continue");
    EXPECT_TRUE(steps[2]["content"]["hidden"].get<bool>());
  } else {
    EXPECT_EQ(steps[9]["content"]["text"], "Compare volatility across the stocks");
    EXPECT_FALSE(steps[9]["content"]["hidden"].get<bool>());
  }

  std::vector<std::string> files;
  for (const json& f : d["files"]) files.push_back(f["filename"]);
  // The table lists the files by name, so their order in the document does not matter. The runs
  // and the thumbnails are compared unsorted, because there the order counts.
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, want().files);

  std::vector<std::string> thumbnails;
  for (const json& t : session["thumbnails"]) thumbnails.push_back(t["type"]);
  EXPECT_EQ(thumbnails, want().thumbnails);
}

TEST_P(SampleDocumentsTest, EveryStepReadsAsAStoredStep) {
  const json d = parse_document(doc());
  for (db::ResearchStepRow& row : stored_rows(d)) {
    SCOPED_TRACE(row.sequence_number);
    auto content = research::deserialize_step_content(row.content_json);
    ASSERT_TRUE(content.has_value()) << content.error().display();
    EXPECT_EQ(content->content_type(), content_type_of(row.step_type));

    // The step list reads it to the same record, in both of its ways of writing a step.
    const types::StepResponse step = types::step_to_response(row);
    EXPECT_EQ(types::step_type_text(step.step_type), row.step_type);
    EXPECT_EQ(step.content, *content);
    std::string listed;
    types::append_step_json(listed, row);
    auto back = kj::parse_strict(listed);
    ASSERT_TRUE(back.has_value()) << back.error().display();
    // Both texts are parsed and dumped again with sorted keys, so the comparison is about values
    // and not about key order or spacing.
    EXPECT_EQ(kj::dump_sorted((*back)["content"]),
              kj::dump_sorted(json::parse(research::serialize_step_content(*content))));
  }
}

TEST_P(SampleDocumentsTest, RepliesHoldTheBlocksTheirTextsParseTo) {
  const json d = parse_document(doc());
  const json& steps = d["steps"];
  for (size_t i = 0; i < steps.size(); ++i) {
    const json& c = steps[i]["content"];
    if (c["content_type"] != "assistant") continue;
    SCOPED_TRACE(i);
    const auto blocks = agent::actions::parsing::parse_blocks(c["text"].get<std::string>());
    // The stored blocks are derived from the reply's text. Whoever edits a reply in a document
    // must renew its parsed blocks as well, or this fails.
    EXPECT_EQ(c["parsed"], research::serialize_parsed_block(std::span(blocks)));
    EXPECT_FALSE(c["premature_done"].get<bool>());
    ASSERT_FALSE(blocks.empty());
    const research::ParsedBlock& last = blocks.back();
    if (steps[i + 1]["step_type"] == "system") {
      EXPECT_EQ(last.kind(), research::BlockKind::Done);
    } else if (steps[i + 1]["step_type"] == "result") {
      // The reply's code is what its result ran, and the file the session keeps.
      ASSERT_EQ(last.kind(), research::BlockKind::ExecutePython);
      // The kind was asserted just above, so the block is read as the type it holds.
      const auto& code = last.as<research::BlockKind::ExecutePython>();
      const json& result = steps[i + 1]["content"];
      EXPECT_EQ(code.filename, result["filename"].get<std::string>());
      EXPECT_EQ(code.title, result["title"].get<std::string>());
      EXPECT_EQ(code.code, result["code"].get<std::string>());
    } else {
      // This is the plan at index 1 of the eleven-step documents, the one reply in the table that
      // a human step follows directly.
      EXPECT_EQ(last.kind(), research::BlockKind::Todos);
    }
  }
}

TEST_P(SampleDocumentsTest, ResultsAgreeWithTheirOutputsAndFiles) {
  const json d = parse_document(doc());
  // Filled in step order over all runs, so the newest thumbnails are at the end. A run adds as
  // many as its output holds, which may be none.
  std::vector<db::ThumbnailItem> thumbnails;
  for (const json& step : d["steps"]) {
    const json& c = step["content"];
    if (c["content_type"] != "result_execute_python") continue;
    SCOPED_TRACE(c["filename"].get<std::string>());
    EXPECT_EQ(c["status"], "success");
    EXPECT_EQ(c["exit_code"], 0);
    EXPECT_EQ(c["version"], 1);
    // The code of a run is kept twice, in its step and in the session's file, and the two must be
    // changed together.
    EXPECT_EQ(c["code"], file_content(d, c["filename"]));
    EXPECT_FALSE(c["notes"].empty());

    // The output is stored as a run's output row keeps it, and the summary is the one the
    // summariser gives for it, followed by the chart review's description for a chart.
    ASSERT_TRUE(c["output"].is_string());
    // The output is JSON text inside a JSON string, so it goes to the functions below as text and
    // is not taken apart here.
    const std::string output = c["output"];
    // Building the stored row from the output must give the output back unchanged.
    EXPECT_EQ(db::build_thumbnails_json(output).output_snapshot, output);
    const std::string summary = agent::code_steps::result_summary::summarize_result(output);
    const std::string stored = c["summary"];
    const auto items = db::extract_output_thumbnails(output);
    // One figure among the thumbnails makes this a chart run; a run with tables alone has no
    // review.
    const bool chart = std::any_of(items.begin(), items.end(), [](const auto& t) {
      return std::holds_alternative<db::FigureThumbnail>(t);
    });
    if (chart) {
      // The stored summary must begin with what the summariser gives today, so a change to its
      // wording means that the documents have to be renewed too.
      EXPECT_TRUE(stored.starts_with(summary + "\n\nChart Review: ")) << stored;
      EXPECT_EQ(c["chart_review"]["has_issues"], false);
    } else {
      EXPECT_EQ(stored, summary);
      EXPECT_TRUE(c["chart_review"].is_null());
    }
    thumbnails.insert(thumbnails.end(), items.begin(), items.end());
  }

  // The session shows the newest thumbnails of its runs, each figure a real picture in both
  // themes.
  const size_t keep = agent::code_steps::artifact_promotion::kSessionThumbnailLimit;
  // With fewer thumbnails than the limit, end() - keep would point before the start of the vector.
  ASSERT_GE(thumbnails.size(), keep);
  std::vector<db::ThumbnailItem> newest(thumbnails.end() - keep, thumbnails.end());
  const json& session_thumbnails = d["session"]["thumbnails"];
  EXPECT_EQ(db::parse_optional_thumbnails_json(kj::dump_sorted(session_thumbnails)), newest);
  for (const auto& item : newest) {
    const auto* figure = std::get_if<db::FigureThumbnail>(&item);
    // Only figures carry pictures; a table among the newest thumbnails has nothing to decode.
    if (figure == nullptr) continue;
    // The loop below dereferences the light picture, so its absence must stop the test first.
    ASSERT_TRUE(figure->light.has_value());
    for (const std::string& image : {figure->dark, *figure->light}) {
      auto png = base64_decode_strict(image);
      ASSERT_TRUE(png.has_value()) << png.error();
      // These eight bytes are the signature that opens a PNG file.
      EXPECT_TRUE(png->starts_with("\x89PNG\r\n\x1a\n"));
      // A blank picture packs into well under this; axes, marks and text do not.
      EXPECT_GT(png->size(), 4000u);
    }
  }
}

TEST_P(SampleDocumentsTest, TheModelIsGivenEveryReplyAndResult) {
  // Declared before the pool and the connection, so it is destroyed after them and the folder
  // outlives their use of the database.
  kestrin::test::TempDir dir("sample-data");
  const auto file = dir.path() / "vexora_studio.db";
  // The migrations run before the pool is built, so its connections find the tables in place. The
  // test inserts no rows for the session: the steps are handed over directly.
  ASSERT_OK(db::run_global_migrations(file));
  auto pool = db::DbPool::build(db::db_uri(file), db::PoolSettings{});
  ASSERT_TRUE(pool.has_value());
  auto conn = pool->get();
  ASSERT_TRUE(conn.has_value());

  const json d = parse_document(doc());
  auto messages = agent::run::messages::build_messages(conn->get(), "session", std::nullopt,
                                                       stored_rows(d), dir.path().string());
  ASSERT_TRUE(messages.has_value()) << messages.error().display();
  // The user texts are joined into one string, since it does not matter which message carries a
  // summary. Replies stay apart, because each is matched from its beginning.
  std::string user_text;
  std::vector<std::string> replies;
  for (const auto& m : *messages) {
    if (const auto* a = std::get_if<llm::AssistantMessage>(&m)) replies.push_back(a->text);
    const auto* u = std::get_if<llm::UserMessage>(&m);
    if (u == nullptr) continue;
    if (const auto* text = std::get_if<std::string>(&u->content)) {
      user_text += *text;
    } else {
      // Content that is no plain string is a list of parts, of which only the text parts are
      // collected.
      for (const auto& part : std::get<std::vector<llm::ContentPart>>(u->content)) {
        if (const auto* t = std::get_if<llm::TextPart>(&part)) user_text += t->text;
      }
    }
  }
  for (const json& step : d["steps"]) {
    const json& c = step["content"];
    if (c["content_type"] == "assistant") {
      // A finished analysis that the user followed up on is given without its done block.
      std::string text = c["text"];
      // Without a done block find gives npos and substr keeps the whole text.
      text = text.substr(0, text.find("<done>"));
      while (!text.empty() && text.back() == '\n') text.pop_back();
      // A match at the beginning is enough, so a reply that still has its done block passes too.
      EXPECT_TRUE(std::any_of(replies.begin(), replies.end(), [&](const std::string& r) {
        return r.starts_with(text);
      })) << step["sequence_number"];
    }
    if (c["content_type"] != "result_execute_python") continue;
    // The summary has to appear whole and unchanged, with the chart review that a chart run has at
    // its end.
    EXPECT_NE(user_text.find(c["summary"].get<std::string>()), std::string::npos) << c["filename"];
    for (const json& note : c["notes"]) {
      // Notes of other types are not looked for; a finding must appear behind its label.
      if (note["type"] != "finding") continue;
      EXPECT_NE(user_text.find("Finding: " + note["text"].get<std::string>()), std::string::npos)
          << note;
    }
  }
}

// The values are indices into the documents and the table, so a fourth document needs a value here
// as well as an entry there.
INSTANTIATE_TEST_SUITE_P(Documents, SampleDocumentsTest, ::testing::Values(0u, 1u, 2u),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           std::string name(expected_documents()[info.param].file_name);
                           // Keeps the file name up to the first underscore, so
                           // "iris_classification.json" gives "iris". The dot of the full name is
                           // not allowed in a test name, and the first words must differ between
                           // the documents.
                           return name.substr(0, name.find('_'));
                         });

}  // namespace
}  // namespace kestrin::sample_data
