// A running session's thinking text reaches every /ws client live, in order, ending with the
// done message; a client that stops reading is dropped once a write to it overruns its time
// limit, and the session does not wait for it.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "backend_fixture.hpp"
#include "credentials/scope.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "fakes/fake_gateway.hpp"
#include "json/json.hpp"
#include "preview_ws/preview_ws.hpp"
#include "support/ws_client.hpp"

namespace kestrin::api {
namespace {

using fakes::GatewayReply;
namespace sse = fakes::sse;

// A client that completes the opening handshake and then never reads, with a tiny receive
// buffer so that the server's writes to it stall soon.
class StalledClient {
 public:
  explicit StalledClient(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const std::string hs =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    connected_ = connected_ && ::send(fd_, hs.data(), hs.size(), 0) == ssize_t(hs.size());
  }
  ~StalledClient() { ::close(fd_); }
  bool connected() const { return connected_; }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

class AgentWsTest : public BackendTest {
 protected:
  void SetUp() override { start_with_python(false); }

  void start_with_python(bool python) {
    config_.hosted_service_base_url = gateway_.base_url() + "/hosted";
    config_.agent_python = python;
    config_.server.websocket.send_timeout = std::chrono::milliseconds(1500);
    // Only the time limit may drop the stalled client here, not the size of its queue.
    config_.server.websocket.max_queued_bytes = size_t(1) << 30;
    start();
    backend_->runtime().access_tokens->set_source(
        []() -> std::expected<llm::TokenResponse, llm::AuthError> {
          return llm::TokenResponse{"success", std::nullopt, Secret(std::string("tok"))};
        });
  }

  std::string create_session() {
    const std::string id = "00000000-0000-4000-8000-000000000001";
    auto conn = backend_->state()->global_pool.get();
    EXPECT_TRUE(conn.has_value());
    EXPECT_TRUE(conn->get()
                    .execute("INSERT INTO research_sessions (id, prompt, status, created_at, "
                             "updated_at) VALUES (?, 'Look', 'running', '2025-06-01 10:00:00', "
                             "'2025-06-01 10:00:00')",
                             {id})
                    .has_value());
    nlohmann::json human = {
        {"content_type", "human"}, {"text", "Look"},
        {"hidden", false},         {"uploaded_files", nlohmann::json::array()},
        {"source", "typed"},       {"skill_expansions", nlohmann::json::array()}};
    EXPECT_TRUE(db::append_research_step(conn->get(), id, "human", json::dump_sorted(human)));
    return id;
  }

  std::string session_status(const std::string& id) {
    auto conn = backend_->state()->global_pool.get();
    return db::load_session_by_id(conn->get(), id)->status;
  }

  fakes::FakeGateway gateway_;
};

TEST_F(AgentWsTest, ThinkingDeltasReachEveryClientInOrderAndAStalledClientIsDropped) {
  auto reader = kestrin::test::WsClient::connect(port());
  ASSERT_TRUE(reader);
  StalledClient stalled(port());
  ASSERT_TRUE(stalled.connected());
  ASSERT_TRUE(wait_for_connections(2));

  // A thinking text of 40 pieces of 64 KiB: every delta carries the whole text so far, which
  // soon fills what the stalled client's connection can take.
  std::vector<std::string> pieces = {sse::text("<thinking>")};
  for (int i = 0; i < 40; ++i) pieces.push_back(sse::text(std::string(65536, char('a' + i % 26))));
  pieces.push_back(sse::text("</thinking>\nThe file is large."));
  pieces.emplace_back(sse::kDone);
  GatewayReply r = GatewayReply::stream(pieces);
  r.piece_delay = std::chrono::milliseconds(5);
  gateway_.push(r);

  auto id = create_session();
  backend_->runtime().agent->start_session_task(id, backend_->state()->global_pool);

  size_t last_size = 0;
  bool done = false;
  int messages = 0;
  while (!done) {
    auto text = reader->read_text(std::chrono::seconds(60));
    ASSERT_TRUE(text) << "no done message after " << messages << " messages";
    auto m = nlohmann::json::parse(*text);
    EXPECT_EQ(m["event"], "thinking/delta");
    EXPECT_EQ(m["session_id"], id);
    const std::string& t = m["text"].get_ref<const std::string&>();
    EXPECT_GE(t.size(), last_size);  // the whole text so far, growing
    last_size = t.size();
    done = m["done"].get<bool>();
    ++messages;
  }
  EXPECT_EQ(last_size, 40u * 65536u);
  // The session ends as the agent decides, whatever the stalled client does.
  ASSERT_TRUE(backend_->runtime().session_tasks->wait_for_idle(std::chrono::seconds(120)));
  EXPECT_EQ(session_status(id), "done");
  // The stalled client's write overran its limit and the client left the list.
  EXPECT_TRUE(wait_for_connections(1));
}

// Every thinking message carries the whole text so far; a long block streamed in small pieces
// reaches a reader as a few messages, one per send interval at most, the last with the whole text.
class AgentWsIntervalTest : public AgentWsTest {
 protected:
  static constexpr std::chrono::milliseconds kInterval{200};
  void SetUp() override {
    config_.agent.thinking_interval = kInterval;
    start_with_python(false);
  }
};

TEST_F(AgentWsIntervalTest, ALongThinkingStreamArrivesAsFewMessagesWithTheWholeText) {
  auto reader = kestrin::test::WsClient::connect(port());
  ASSERT_TRUE(reader);
  ASSERT_TRUE(wait_for_connections(1));

  std::string whole;
  std::vector<std::string> pieces = {sse::text("<thinking>")};
  for (int i = 0; i < 400; ++i) {
    std::string piece = fmt::format("step {:03} of the reasoning; ", i);
    whole += piece;
    pieces.push_back(sse::text(piece));
  }
  pieces.push_back(sse::text("</thinking>\nDone."));
  pieces.emplace_back(sse::kDone);
  GatewayReply r = GatewayReply::stream(pieces);
  r.piece_delay = std::chrono::milliseconds(2);
  gateway_.push(r);

  auto id = create_session();
  const auto started = std::chrono::steady_clock::now();
  backend_->runtime().agent->start_session_task(id, backend_->state()->global_pool);
  std::string last;
  bool done = false;
  int messages = 0;
  while (!done) {
    auto text = reader->read_text(std::chrono::seconds(60));
    ASSERT_TRUE(text) << "no done message after " << messages << " messages";
    auto m = nlohmann::json::parse(*text);
    ASSERT_EQ(m["event"], "thinking/delta");
    last = m["text"].get<std::string>();
    done = m["done"].get<bool>();
    ++messages;
  }
  const auto elapsed = std::chrono::steady_clock::now() - started;
  EXPECT_EQ(last, whole);
  // One message when the stream starts, then at most one per interval.
  EXPECT_LE(messages, 1 + elapsed / kInterval)
      << "over " << elapsed / std::chrono::milliseconds(1) << " ms";
  EXPECT_LT(messages, 40);
  ASSERT_TRUE(backend_->runtime().session_tasks->wait_for_idle(std::chrono::seconds(120)));
  EXPECT_EQ(session_status(id), "done");
}

// With its Python executors connected, a session whose shared environment cannot be made (no uv
// where the backend looks for it) ends before its first step with the environment's reason.
class AgentPythonTest : public AgentWsTest {
 protected:
  void SetUp() override {
    config_.sidecar_path = dir_.path() / "no-uv-here";
    start_with_python(true);
  }
};

TEST_F(AgentPythonTest, TheSharedEnvironmentIsPreparedBeforeTheFirstStep) {
  auto id = create_session();
  backend_->runtime().agent->start_session_task(id, backend_->state()->global_pool);
  ASSERT_TRUE(backend_->runtime().session_tasks->wait_for_idle(std::chrono::seconds(120)));
  EXPECT_EQ(gateway_.request_count(), 0u);
  EXPECT_EQ(session_status(id), "error");
  auto conn = backend_->state()->global_pool.get();
  auto steps = db::load_session_steps(conn->get(), id);
  ASSERT_TRUE(steps.has_value());
  ASSERT_EQ(steps->size(), 2u);
  auto step = nlohmann::json::parse(steps->back().content_json);
  EXPECT_EQ(step["event"], "error");
  EXPECT_TRUE(step["message"].get<std::string>().starts_with("Failed to start session: "))
      << step["message"];
}

// The names of a project's stored credentials reach the model in the workspace context; their
// values never do.
class AgentCredentialsTest : public AgentWsTest {
 protected:
  void SetUp() override {
    config_.keyring_path = dir_.path() / "keyring";
    start_with_python(false);
  }
};

TEST_F(AgentCredentialsTest, TheWorkspaceContextNamesTheProjectsCredentials) {
  const std::string project = "11111111-0000-4000-8000-000000000001";
  auto id = create_session();
  {
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn->get()
                    .execute("INSERT INTO research_projects (id, name, created_at, updated_at) "
                             "VALUES (?, 'P', '2025-06-01 10:00:00', '2025-06-01 10:00:00')",
                             {project})
                    .has_value());
    ASSERT_TRUE(
        conn->get()
            .execute("UPDATE research_sessions SET project_id = ? WHERE id = ?", {project, id})
            .has_value());
  }
  ASSERT_TRUE(backend_->runtime().credentials->set_credential(
      credentials::kProjectService, credentials::project_credential_scope(project),
      {{"FRED_API_KEY", "s3cret-value"}, {"DB_PASSWORD", "hunter2-value"}}));
  gateway_.push(GatewayReply::stream({sse::text("Nothing to run."), std::string(sse::kDone)}));
  backend_->runtime().agent->start_session_task(id, backend_->state()->global_pool);
  ASSERT_TRUE(backend_->runtime().session_tasks->wait_for_idle(std::chrono::seconds(120)));
  ASSERT_EQ(gateway_.request_count(), 1u);
  const std::string body = gateway_.requests()[0].body;
  EXPECT_NE(body.find("Available project credentials: DB_PASSWORD, FRED_API_KEY"),
            std::string::npos);
  EXPECT_EQ(body.find("s3cret-value"), std::string::npos);
  EXPECT_EQ(body.find("hunter2-value"), std::string::npos);
  EXPECT_EQ(session_status(id), "done");
}

}  // namespace
}  // namespace kestrin::api
