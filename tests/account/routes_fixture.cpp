/*
 * Starts the real backend on a temp folder for each test and gives the tests requests, a
 * replaceable token and SQL access to the same database. SetUp fills in the configuration, lets
 * configure() change it, starts the server and only then installs the token source, which needs
 * the running backend.
 */
#include "routes_fixture.hpp"

#include "support/assert_ok.hpp"
#include "support/db.hpp"

namespace kestrin::account::test {

HeaderList hosted(std::string user_id) {
  return {{"X-User-Id", std::move(user_id)}, {"X-Auth-Method", "VEXORA_CLOUD"}};
}

void AccountRoutes::SetUp() {
  config_.app_data_path = dir_.path() / "app";
  // Port 0 lets the system pick a free port; port() asks the backend which one it got.
  config_.http_port = 0;
  config_.hosted_service_base_url = service_.base_url();
  config_.cloud_teams.timeout = std::chrono::seconds(10);
  config_.llm.wexen.rate_limit_wait = std::chrono::milliseconds(20);
  config_.server.worker_threads = 8;
  // Called after the defaults and before the start, so that a derived fixture's settings win and
  // take effect.
  configure();
  auto started = api::start_kestrin(config_);
  ASSERT_OK(started);
  backend_ = std::move(*started);
  // A first start records in a settings row of its own that it seeded the example sessions; the
  // settings tests begin with an empty table.
  {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_OK(conn);
    ASSERT_OK(conn->get().execute("DELETE FROM settings"));
  }
  use_token("s3cr3t-1");
}

void AccountRoutes::use_token(std::string token) {
  // The source holds its own copy of the token and counts each read, which lets a test prove that
  // the token was not even asked for.
  backend_->runtime().access_tokens->set_source(
      [this, token]() -> std::expected<llm::TokenResponse, llm::AuthError> {
        ++token_reads_;
        return llm::TokenResponse{"success", std::nullopt, Secret(token)};
      });
}

HttpReply AccountRoutes::get(std::string_view path, const HeaderList& headers) {
  return kestrin::test::request(port(), "GET", path, headers);
}

HttpReply AccountRoutes::send(std::string_view method, std::string_view path, std::string_view body,
                              HeaderList headers) {
  bool typed = false;
  for (const auto& [name, value] : headers) {
    // The comparison is exact, so a content type under a differently cased name would be sent
    // beside the default one.
    if (name == "Content-Type") typed = true;
  }
  if (!typed) headers.emplace_back("Content-Type", "application/json");
  return kestrin::test::request(port(), method, path, headers, body);
}

Rows AccountRoutes::rows(const std::string& sql) {
  // A short-lived connection per call sees what the backend has committed to the file.
  db::Connection conn =
      kestrin::test::open_db(config_.app_data_path / "databases" / "vexora_studio.db");
  return read_rows(conn, sql);
}

void AccountRoutes::exec(const std::string& sql) {
  db::Connection conn =
      kestrin::test::open_db(config_.app_data_path / "databases" / "vexora_studio.db");
  ASSERT_OK(conn.exec(sql)) << sql;
}

}  // namespace kestrin::account::test
