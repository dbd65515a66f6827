// The thinking messages a /ws client receives while a session's reply streams a 1 MB thinking
// block from the fake gateway, in 1,024 pieces of 1 KiB about 1 ms apart, through a started
// backend. Target: at most one message every 50 ms per session (the argument is the backend's
// send interval in ms; 0 shows the cost of sending one message per piece). Counters: "messages",
// "min_gap_ms" (the shortest time between two messages as the client saw them), "received_MiB"
// (the text the client had to read) and "last_ok" (1 when the last message carries the whole
// text).
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/start.hpp"
#include "common/logging.hpp"
#include "db/research_steps.hpp"
#include "fakes/fake_gateway.hpp"
#include "handlers/runtime.hpp"
#include "json/json.hpp"
#include "preview_ws/preview_ws.hpp"
#include "support/ws_client.hpp"

namespace {

using namespace kestrin;
using Clock = std::chrono::steady_clock;

constexpr int kPieces = 1024;
constexpr size_t kPieceSize = 1024;

void insert_session(const api::Backend& backend, const std::string& id) {
  auto conn = backend.state()->global_pool.get();
  if (!conn) std::abort();
  if (!conn->get().execute("INSERT INTO research_sessions (id, prompt, status, created_at, "
                           "updated_at) VALUES (?, 'Look', 'running', '2025-06-01 10:00:00', "
                           "'2025-06-01 10:00:00')",
                           {id})) {
    std::abort();
  }
  nlohmann::json human = {{"content_type", "human"}, {"text", "Look"},
                          {"hidden", false},         {"uploaded_files", nlohmann::json::array()},
                          {"source", "typed"},       {"skill_expansions", nlohmann::json::array()}};
  if (!db::append_research_step(conn->get(), id, "human", json::dump_sorted(human))) std::abort();
}

void BM_ThinkingMessagesPerSession(benchmark::State& state) {
  log::set_min_level(log::Level::Error);
  std::string templ = (std::filesystem::temp_directory_path() / "kestrin-bench-XXXXXX").string();
  if (mkdtemp(templ.data()) == nullptr) std::abort();
  const std::filesystem::path dir = templ;
  fakes::FakeGateway gateway;
  api::KestrinConfig config;
  config.app_data_path = dir / "app";
  config.http_port = 0;
  config.keyring_path = dir / "keyring.json";
  config.agent_python = false;
  config.hosted_service_base_url = gateway.base_url() + "/hosted";
  config.agent.thinking_interval = std::chrono::milliseconds(state.range(0));
  config.server.websocket.max_queued_bytes = size_t(1) << 31;
  auto started = api::start_kestrin(config);
  if (!started) std::abort();
  std::unique_ptr<api::Backend> backend = std::move(*started);
  backend->runtime().access_tokens->set_source(
      []() -> std::expected<llm::TokenResponse, llm::AuthError> {
        return llm::TokenResponse{"success", std::nullopt, Secret(std::string("tok"))};
      });

  std::string whole;
  std::vector<std::string> pieces = {fakes::sse::text("<thinking>")};
  for (int i = 0; i < kPieces; ++i) {
    std::string piece(kPieceSize, char('a' + i % 26));
    whole += piece;
    pieces.push_back(fakes::sse::text(piece));
  }
  pieces.push_back(fakes::sse::text("</thinking>\nDone."));
  pieces.emplace_back(fakes::sse::kDone);

  int run = 0;
  for (auto _ : state) {
    auto reader = test::WsClient::connect(backend->http_port());
    if (!reader) std::abort();
    while (preview_ws::preview_connection_count() != 1) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fakes::GatewayReply reply = fakes::GatewayReply::stream(pieces);
    reply.piece_delay = std::chrono::milliseconds(1);
    gateway.push(reply);
    const std::string id = "00000000-0000-4000-8000-00000000000" + std::to_string(++run);
    insert_session(*backend, id);
    backend->runtime().agent->start_session_task(id, backend->state()->global_pool);

    int messages = 0;
    double received = 0;
    double min_gap_ms = 1e9;
    bool done = false;
    std::string last;
    Clock::time_point previous{};
    while (!done) {
      auto text = reader->read_text(std::chrono::seconds(120));
      if (!text) std::abort();
      const auto now = Clock::now();
      if (messages > 0) {
        min_gap_ms =
            std::min(min_gap_ms, std::chrono::duration<double, std::milli>(now - previous).count());
      }
      previous = now;
      ++messages;
      auto m = nlohmann::json::parse(*text);
      last = m["text"].get<std::string>();
      received += static_cast<double>(last.size());
      done = m["done"].get<bool>();
    }
    backend->runtime().session_tasks->wait_for_idle(std::chrono::seconds(120));
    state.counters["messages"] = messages;
    state.counters["min_gap_ms"] = min_gap_ms;
    state.counters["received_MiB"] = received / (1 << 20);
    state.counters["last_ok"] = last == whole ? 1 : 0;
    if (last != whole) {
      state.SkipWithError("the last message does not carry the whole text");
      break;
    }
  }
  backend.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}
BENCHMARK(BM_ThinkingMessagesPerSession)
    ->Arg(50)
    ->Arg(0)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
