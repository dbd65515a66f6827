// sample_sessions_finish OUT.json: reads a draft sample document on standard input and writes it
// to OUT.json as the backend would have stored the session: each assistant step with the action
// blocks the reply parser finds in its text, each result step with its output in the stored form
// and the summary the result summariser gives (followed by the chart review's description when
// the draft has one, as a reviewed chart's summary is), and the session with the newest four
// thumbnails of its results. Used by make_sample_sessions.py; see there.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <vector>

#include "agent/actions/parsing/parsing.hpp"
#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"
#include "agent/code_steps/result_summary/result_summary.hpp"
#include "db/artifact_outputs.hpp"
#include "json/json.hpp"
#include "research/parsed_block.hpp"
#include "research/step_records.hpp"

namespace {

using nlohmann::json;
namespace kj = kestrin::json;
namespace research = kestrin::research;

int fail(const std::string& text) {
  std::fprintf(stderr, "sample_sessions_finish: %s\n", text.c_str());
  return 1;
}

void finish_assistant(json& content) {
  const auto blocks = kestrin::agent::actions::parsing::parse_blocks(
      content.at("text").get_ref<const std::string&>());
  content["parsed"] = research::serialize_parsed_block(std::span(blocks));
  content["premature_done"] = research::is_premature_done(blocks);
}

// The result's thumbnails, for the session.
std::vector<kestrin::db::ThumbnailItem> finish_result(json& content) {
  const std::string raw = content.at("output").get<std::string>();
  kestrin::db::BuiltThumbnails built = kestrin::db::build_thumbnails_json(raw);
  if (!built.output_snapshot) throw std::runtime_error("a result's output is not JSON");
  std::string summary = kestrin::agent::code_steps::result_summary::summarize_result(raw);
  if (auto review = content.find("review"); review != content.end()) {
    summary += "\n\nChart Review: " + review->get<std::string>();
    content["chart_review"] = research::to_json_value<json>(research::ChartReview{});
    content.erase(review);
  }
  content["output"] = *built.output_snapshot;
  content["summary"] = summary;
  if (content.at("status") != "success") return {};
  return kestrin::db::extract_output_thumbnails(*built.output_snapshot);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) return fail("usage: sample_sessions_finish OUT.json < draft.json");
  const std::string input{std::istreambuf_iterator<char>(std::cin), {}};
  auto doc = kj::parse_strict(input);
  if (!doc) return fail("the draft is not JSON: " + doc.error().display());
  try {
    std::vector<kestrin::db::ThumbnailItem> thumbnails;
    for (json& step : doc->at("steps")) {
      json& content = step.at("content");
      const std::string type = content.at("content_type").get<std::string>();
      if (type == "assistant") finish_assistant(content);
      if (type == "result_execute_python") {
        auto items = finish_result(content);
        thumbnails.insert(thumbnails.end(), items.begin(), items.end());
      }
    }
    // The session keeps the newest thumbnails, as the merge after each run does.
    constexpr size_t kKept = kestrin::agent::code_steps::artifact_promotion::kSessionThumbnailLimit;
    const size_t skip = thumbnails.size() > kKept ? thumbnails.size() - kKept : 0;
    json kept = json::array();
    for (size_t i = skip; i < thumbnails.size(); ++i) {
      kept.push_back(json(kestrin::db::serialize_thumbnail_item(thumbnails[i])));
    }
    (*doc)["session"]["thumbnails"] = std::move(kept);
  } catch (const std::exception& e) {
    return fail(std::string("the draft does not have the expected form: ") + e.what());
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << kj::dump_ordered_pretty(nlohmann::ordered_json(*doc), 1) << "\n";
  out.close();
  if (!out) return fail(std::string("cannot write ") + argv[1]);
  return 0;
}
