// A first start on an empty data folder, from the call that starts the backend to the first
// answer of /health: with the example documents the program carries, with no documents (the
// start without seeding), with one document of about 1 MB, and with three documents of the
// sizes of full example analyses (about 1.85, 1.07 and 0.88 MB). Each iteration starts on a
// fresh folder; stopping the backend and removing the folder are not timed.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <boost/asio.hpp>
#include <boost/beast.hpp>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/start.hpp"
#include "common/logging.hpp"
#include "sample_data/sample_documents.hpp"

namespace {

using namespace kestrin;
namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using ojson = nlohmann::ordered_json;

unsigned health(uint16_t port) {
  net::io_context ioc;
  net::ip::tcp::socket socket(ioc);
  socket.connect({net::ip::make_address("127.0.0.1"), port});
  http::request<http::empty_body> req{http::verb::get, "/health", 11};
  req.set(http::field::host, "127.0.0.1");
  http::write(socket, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(socket, buffer, res);
  return res.result_int();
}

// An example of 11 steps with three files whose run outputs carry chart images of base64-like
// text, `bytes` long in all.
std::string example_document(size_t bytes, int n) {
  const std::vector<std::string> files = {"inspect_data.py", "analysis.py", "peak_patterns.py"};
  // Two images per run output and two for the session: the document is about `bytes` long.
  const size_t image = bytes / (files.size() * 2 + 2);
  std::string base64;
  base64.reserve(image);
  for (size_t i = 0; i < image; ++i) base64.push_back("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdef+/"[i % 34]);
  ojson steps = ojson::array();
  int seq = 0;
  auto step = [&](const char* type, ojson content) {
    steps.push_back({{"sequence_number", seq++}, {"step_type", type}, {"content", content}});
  };
  step("human", {{"content_type", "human"}, {"text", "Show where demand is highest."}});
  step("assistant", {{"content_type", "assistant"}, {"text", "1. Inspect\n2. Analyse\n3. Peaks"}});
  step("human", {{"content_type", "human"}, {"text", "continue"}, {"hidden", true}});
  ojson entries = ojson::array();
  for (const auto& f : files) {
    step("assistant", {{"content_type", "assistant"}, {"text", "Running " + f}});
    ojson output = {
        {"type", "list"},
        {"items", ojson::array({ojson{
                      {"type", "figure"}, {"thumbnail", base64}, {"thumbnail_light", base64}}})}};
    step("result", {{"content_type", "result_execute_python"},
                    {"status", "success"},
                    {"filename", f},
                    {"code", "import pandas as pd\nprint(1)\n"},
                    {"output", output.dump()},
                    {"summary", "A summary"}});
    entries.push_back({{"filename", f}, {"content", "import pandas as pd\nprint(1)\n"}});
  }
  step("assistant", {{"content_type", "assistant"}, {"text", "Done."}});
  step("system", {{"content_type", "system"}, {"event", "done"}, {"title", "Analysis complete"}});
  ojson doc = {{"session",
                {{"name", "Sample Analysis " + std::to_string(n)},
                 {"prompt", "Show where demand is highest."},
                 {"status", "done"},
                 {"thumbnails",
                  ojson::array({ojson{{"type", "figure"}, {"dark", base64}, {"light", base64}}})}}},
               {"steps", steps},
               {"files", entries}};
  return doc.dump();
}

void first_start(benchmark::State& st, std::optional<std::vector<std::string>> texts) {
  log::set_min_level(log::Level::Error);
  std::vector<std::string> names;
  std::optional<std::vector<sample_data::SampleDocument>> docs;
  if (texts) {
    docs.emplace();
    for (size_t i = 0; i < texts->size(); ++i) names.push_back("doc" + std::to_string(i) + ".json");
    for (size_t i = 0; i < texts->size(); ++i) docs->push_back({names[i], (*texts)[i]});
  }
  size_t bytes = 0;
  for (const auto& d :
       docs ? *docs
            : std::vector<sample_data::SampleDocument>(sample_data::sample_documents().begin(),
                                                       sample_data::sample_documents().end())) {
    bytes += d.text.size();
  }
  for (auto _ : st) {
    std::string templ = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    api::KestrinConfig config;
    config.app_data_path = std::filesystem::path(templ) / "app";
    config.http_port = 0;
    config.keyring_path = std::filesystem::path(templ) / "keyring.json";
    config.agent_python = false;
    config.sample_documents = docs;
    const auto begin = std::chrono::steady_clock::now();
    auto started = api::start_kestrin(config);
    if (!started || health((*started)->http_port()) != 200) std::abort();
    const auto end = std::chrono::steady_clock::now();
    st.SetIterationTime(std::chrono::duration<double>(end - begin).count());
    started->reset();
    std::error_code ec;
    std::filesystem::remove_all(templ, ec);
  }
  st.counters["document_bytes"] = static_cast<double>(bytes);
}

void BM_FirstStartToHealth_Embedded(benchmark::State& st) { first_start(st, std::nullopt); }
void BM_FirstStartToHealth_NoDocuments(benchmark::State& st) {
  first_start(st, std::vector<std::string>{});
}
void BM_FirstStartToHealth_OneMegabyte(benchmark::State& st) {
  first_start(st, std::vector<std::string>{example_document(1'000'000, 1)});
}
void BM_FirstStartToHealth_FullSizeThree(benchmark::State& st) {
  first_start(
      st, std::vector<std::string>{example_document(1'850'000, 1), example_document(1'070'000, 2),
                                   example_document(880'000, 3)});
}

BENCHMARK(BM_FirstStartToHealth_Embedded)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstStartToHealth_NoDocuments)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstStartToHealth_OneMegabyte)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstStartToHealth_FullSizeThree)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
