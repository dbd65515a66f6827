#include "gateway_fixture.hpp"

#include <fmt/format.h>

#include <random>

#include "db/paths.hpp"
#include "migrations/startup.hpp"

namespace kestrin::llm::testing {

TempDir::TempDir() {
  std::random_device rd;
  path_ = std::filesystem::temp_directory_path() /
          fmt::format("kestrin-llm-{:016x}", (static_cast<uint64_t>(rd()) << 32) | rd());
  std::filesystem::create_directories(path_);
}

TempDir::~TempDir() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

GlobalDbFixture::GlobalDbFixture() : file_(dir_.path() / "databases" / "vexora_studio.db") {
  auto migrated = db::run_global_migrations(file_);
  EXPECT_TRUE(migrated.has_value()) << (migrated ? "" : migrated.error().display());
  db::PoolSettings ps;
  ps.connection_timeout = std::chrono::milliseconds(2000);
  auto pool = db::DbPool::build(db::db_uri(file_), ps);
  EXPECT_TRUE(pool.has_value());
  pool_.emplace(std::move(*pool));
}

void GlobalDbFixture::exec(const std::string& sql) {
  auto conn = pool_->get();
  ASSERT_TRUE(conn.has_value()) << conn.error().display();
  auto r = conn->get().exec(sql);
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

void GlobalDbFixture::set_custom_ai_provider_url(std::optional<std::string> url) {
  auto conn = pool_->get();
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->get().exec("DELETE FROM settings"));
  auto r = conn->get().execute(
      "INSERT INTO settings (id, custom_ai_provider_url, sample_session_seeded) VALUES (?, ?, 0)",
      {std::string("row-1"), url ? db::Value(*url) : db::Value(db::Null{})});
  ASSERT_TRUE(r.has_value()) << r.error().message;
}

GatewayTest::GatewayTest() {
  settings_.hosted_base_url = gateway_.base_url() + "/hosted";
  settings_.rate_limit_wait = std::chrono::milliseconds(150);
  set_access_token_source([this]() -> std::expected<TokenResponse, AuthError> {
    ++token_reads_;
    return TokenResponse{"success", std::nullopt, Secret(token_)};
  });
}

GatewayTest::~GatewayTest() { set_access_token_source({}); }

LlmRequest GatewayTest::request() const {
  LlmRequest r;
  r.model = LlmModel::Sonnet;
  r.messages = {SystemMessage{"be brief", std::nullopt}, UserMessage{std::string("hi")}};
  r.max_tokens = 16384;
  r.prompt_source = "agent_engine_loop";
  r.conversation_id = "conv-1";
  r.team_id = "team-ext";
  r.db = const_cast<GatewayTest*>(this)->db_.pool();
  return r;
}

LlmResult GatewayTest::call(const LlmRequest& req, std::optional<ReplySender> tx, LlmCallSpan* span,
                            std::stop_token st) {
  return providers::wexen::wexen_call(http_, settings_, req, std::move(tx), span, st);
}

}  // namespace kestrin::llm::testing
