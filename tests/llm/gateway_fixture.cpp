#include "gateway_fixture.hpp"

#include "db/paths.hpp"
#include "migrations/startup.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::test {

GlobalDbFixture::GlobalDbFixture() : file_(dir_.path() / "databases" / "vexora_studio.db") {
  EXPECT_OK(db::run_global_migrations(file_));
  db::PoolSettings ps;
  ps.connection_timeout = std::chrono::milliseconds(2000);
  auto pool = db::DbPool::build(db::db_uri(file_), ps);
  EXPECT_TRUE(pool.has_value());
  pool_.emplace(std::move(*pool));
}

void GlobalDbFixture::exec(const std::string& sql) {
  auto conn = pool_->get();
  ASSERT_OK(conn);
  ASSERT_OK(conn->get().exec(sql));
}

void GlobalDbFixture::set_custom_ai_provider_url(std::optional<std::string> url) {
  auto conn = pool_->get();
  ASSERT_OK(conn);
  ASSERT_OK(conn->get().exec("DELETE FROM settings"));
  ASSERT_OK(conn->get().execute(
      "INSERT INTO settings (id, custom_ai_provider_url, sample_session_seeded) VALUES (?, ?, 0)",
      {std::string("row-1"), url ? db::Value(*url) : db::Value(db::Null{})}));
}

GatewayTest::GatewayTest() {
  settings_.hosted_base_url = gateway_.base_url() + "/hosted";
  settings_.rate_limit_wait = std::chrono::milliseconds(150);
  tokens_->set_source([this]() -> std::expected<llm::TokenResponse, llm::AuthError> {
    ++token_reads_;
    return llm::TokenResponse{"success", std::nullopt, Secret(token_)};
  });
}

llm::LlmRequest GatewayTest::request() const {
  llm::LlmRequest r(const_cast<GatewayTest*>(this)->db_.pool());
  r.model = llm::LlmModel::Sonnet;
  r.messages = {llm::SystemMessage{"be brief", std::nullopt}, llm::UserMessage{std::string("hi")}};
  r.max_tokens = 16384;
  r.prompt_source = "agent_engine_loop";
  r.conversation_id = "conv-1";
  r.team_id = "team-ext";
  return r;
}

llm::LlmResult GatewayTest::call(const llm::LlmRequest& req, std::optional<llm::ReplySender> tx,
                                 llm::LlmCallSpan* span, std::stop_token st) {
  return llm::providers::wexen::wexen_call(http_, settings_, *tokens_, req, std::move(tx), span,
                                           st);
}

}  // namespace kestrin::test
