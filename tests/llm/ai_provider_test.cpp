// The two AI-provider routes over a running backend with a real client, on a migrated global
// database, with the fake gateway standing in for the AI proxy.
#include "handlers/ai_provider.hpp"

#include <gtest/gtest.h>

#include <future>
#include <nlohmann/json.hpp>
#include <thread>

#include "api/start.hpp"
#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "fakes/fake_collector.hpp"
#include "gateway_fixture.hpp"
#include "support/http_client.hpp"

namespace kestrin::llm {
namespace {

using fakes::GatewayReply;
using handlers::ai_provider::ConnectivityTestSettings;
using handlers::ai_provider::TestAiProviderRequest;
using handlers::ai_provider::TestAiProviderResponse;
using kestrin::test::HttpReply;
using test::GlobalDbFixture;

// post() sends this as its Origin unless told otherwise, and SetUp puts the same value in
// allowed_origins, so requests pass the origin check by default.
constexpr std::string_view kUi = "http://localhost:1420";

// Prepares the configuration but leaves the backend stopped, so that a test can still change
// config_ before it calls start(). Tests content with the defaults use AiProviderTest below.
class AiProviderRoutes : public ::testing::Test {
 protected:
  void SetUp() override {
    // A backend's start sets up span export, once per process; the span tests of this process
    // need it pointed at their collector, whichever test starts first.
    fakes::exporting_collector();
    // The backend's global database is the fixture's: the same file under the same folder.
    config_.app_data_path = db_.file().parent_path().parent_path();
    // Port 0 lets the system pick a free port, so no fixed port has to be available; post() asks
    // the backend for the real number.
    config_.http_port = 0;
    config_.allowed_origins = {std::string(kUi)};
    // More workers than the two connectivity tests that the cap test leaves hanging: even if each
    // of those held one, two would remain for its further requests.
    config_.server.worker_threads = 4;
    config_.install_kind = api::InstallKind::Repeat;
  }
  // Call this after SetUp has filled config_. A failed ASSERT returns from start() alone; when it
  // is called from a SetUp, as in AiProviderTest, GoogleTest then skips the test body.
  void start() {
    auto started = api::start_kestrin(config_);
    ASSERT_TRUE(started) << started.error().display();
    backend_ = std::move(*started);
    // A first start records in a settings row of its own that it seeded the example sessions;
    // these tests begin with an empty table.
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().execute("DELETE FROM settings"));
    // Needs backend_ to be set, because the token source belongs to the running backend's runtime.
    use_token("secret-token");
  }
  // Ends the backend while the database and the gateway still exist. Resetting an empty pointer
  // does nothing, so a test may drop the backend itself beforehand.
  void TearDown() override { backend_.reset(); }

  // Makes every later token fetch succeed with this text. The lambda keeps its own copy, so it
  // stays valid after this call returns.
  void use_token(std::string token) {
    backend_->runtime().access_tokens->set_source(
        [token]() -> std::expected<TokenResponse, AuthError> {
          return TokenResponse{"success", std::nullopt, Secret(token)};
        });
  }

  // An empty origin leaves the Origin header out, while an empty content type still goes into the
  // list as a header with no value; one of the 415 cases uses the latter.
  HttpReply post(std::string_view path, std::string_view body,
                 std::string_view content_type = "application/json",
                 std::string_view origin = kUi) {
    kestrin::test::HeaderList headers = {{"Content-Type", std::string(content_type)}};
    if (!origin.empty()) headers.emplace_back("Origin", std::string(origin));
    return kestrin::test::request(backend_->http_port(), "POST", path, headers, body);
  }

  // The stored addresses of every settings row, in rowid order.
  std::vector<std::pair<std::string, std::string>> stored() {
    std::vector<std::pair<std::string, std::string>> out;
    auto conn = db_.pool().get();
    // Reads through the fixture's pool and not the backend's, so a row must really have reached
    // the shared database to be seen. coalesce turns a NULL column into the text NULL, which keeps
    // it apart from an empty string.
    auto st = conn->get().prepare(
        "SELECT coalesce(fx_client_url, 'NULL') AS fx, coalesce(custom_ai_provider_url, 'NULL') "
        "AS ai FROM settings ORDER BY rowid");
    while (*st->step()) out.emplace_back(*st->text_col("fx"), *st->text_col("ai"));
    return out;
  }

  // Expects status 200 even for a failed connectivity test: the route reports that failure in the
  // success field, not in the HTTP status.
  TestAiProviderResponse test_reply(const HttpReply& r) {
    EXPECT_EQ(r.status, 200) << r.body;
    // The ordered variant keeps the keys as they stand in the body, so the comparison below also
    // pins the field order; the plain json type would sort them.
    auto j = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "message", "response_time_ms"}));
    return {j["success"].get<bool>(), j["message"].get<std::string>(),
            j["response_time_ms"].get<uint64_t>()};
  }

  HttpReply test_url(std::string url) {
    return post("/api/ai-provider/test", nlohmann::json{{"ai_provider_url", url}}.dump());
  }

  // Members are destroyed in reverse order, so backend_, declared last, goes before the database
  // and the gateway even without TearDown.
  GlobalDbFixture db_;
  fakes::FakeGateway gateway_;
  api::KestrinConfig config_;
  std::unique_ptr<api::Backend> backend_;
};

// The fixture with its backend started as configured.
class AiProviderTest : public AiProviderRoutes {
 protected:
  void SetUp() override {
    // Must come first: start() reads the config_ that this fills in.
    AiProviderRoutes::SetUp();
    start();
  }
};

// Walks one settings row through its life: the first save finds an empty table and inserts, and
// the later ones change that same row.
TEST_F(AiProviderTest, SaveInsertsThenUpdatesOneRow) {
  // The spaces and trailing slashes are deliberate. They come back and are stored unchanged, so
  // saving does not tidy an address; slashes are dropped only when a request is sent.
  HttpReply r =
      post("/api/ai-provider/save", R"({"custom_ai_provider_url":" http://ai.local// "})");
  ASSERT_EQ(r.status, 200) << r.body;
  // The address missing from the request is answered and inserted as an empty string, not as null.
  EXPECT_EQ(
      r.body,
      R"({"success":true,"fx_client_url":"","custom_ai_provider_url":" http://ai.local// "})");
  EXPECT_EQ(stored(),
            (std::vector<std::pair<std::string, std::string>>{{"", " http://ai.local// "}}));
  {
    // Checks the columns the request did not mention: the new row gets a UUID as its id and a
    // seeded flag of 0, while the two optional columns stay NULL.
    auto conn = db_.pool().get();
    auto st = conn->get().prepare(
        "SELECT id, sample_session_seeded, privacy_mode_enabled IS NULL AS p, user_context IS "
        "NULL AS u FROM settings");
    ASSERT_TRUE(*st->step());
    EXPECT_TRUE(is_uuid_text(*st->text_col("id")));
    EXPECT_EQ(*st->int64_col("sample_session_seeded"), 0);
    EXPECT_EQ(*st->int64_col("p"), 1);
    EXPECT_EQ(*st->int64_col("u"), 1);
  }

  struct Step {
    std::string body;
    std::string fx, ai;
  };
  // Each step builds on the row left by the one before. A missing or null address keeps the stored
  // value and only a string replaces it: in the third step null keeps fx.example, while the empty
  // string clears the other address. The second step also shows that a field foreign to this route
  // does not make it fail.
  for (const Step& s : {
           Step{"{}", "", " http://ai.local// "},
           Step{R"({"fx_client_url":"fx.example","privacy_mode_enabled":true})", "fx.example",
                " http://ai.local// "},
           Step{R"({"fx_client_url":null,"custom_ai_provider_url":""})", "fx.example", ""},
       }) {
    r = post("/api/ai-provider/save", s.body);
    ASSERT_EQ(r.status, 200) << s.body;
    // The bodies are compared as text, so the expected one needs the ordered type to write its
    // keys in this order.
    EXPECT_EQ(r.body,
              nlohmann::ordered_json(
                  {{"success", true}, {"fx_client_url", s.fx}, {"custom_ai_provider_url", s.ai}})
                  .dump())
        << s.body;
    // Comparing with a list of one also proves that no second row was inserted.
    EXPECT_EQ(stored(), (std::vector<std::pair<std::string, std::string>>{{s.fx, s.ai}}));
  }
}

TEST_F(AiProviderTest, SaveWritesNullColumnsAsEmptyTextAndOnlyTheFirstRow) {
  // Row a is inserted first and so leads in rowid order. Its NULL address and the filled row b are
  // what the save below must treat differently.
  db_.exec(
      "INSERT INTO settings (id, fx_client_url, custom_ai_provider_url, privacy_mode_enabled) "
      "VALUES ('a', NULL, 'http://old', 1), ('b', 'keep', 'keep', 0)");
  HttpReply r = post("/api/ai-provider/save", "{}");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"success":true,"fx_client_url":"","custom_ai_provider_url":"http://old"})");
  // Even an empty request writes the row back: the NULL of row a has become empty text and its
  // other address is kept. Row b is untouched.
  EXPECT_EQ(stored(), (std::vector<std::pair<std::string, std::string>>{{"", "http://old"},
                                                                        {"keep", "keep"}}));
}

TEST_F(AiProviderTest, BadInputIsRefusedInPlainTextAndStoresNothing) {
  // Start of every 422 text here: the body was valid JSON but did not fit the request type.
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  struct Bad {
    std::string path, body, content_type;
    int status;
    std::string text;  // the whole refusal, or its start when it ends in ": "
  };
  // The statuses follow the stage that refuses: 415 for the content type, 400 for text that is not
  // acceptable JSON, 422 for JSON of the wrong shape. A key repeated inside the unknown field a is
  // a 400, whereas a repeated known field at the top level is a 422 that names it. Null is fine
  // for a save address but not for ai_provider_url, which is required.
  for (const Bad& b : {
           Bad{"/api/ai-provider/save", R"({"fx_client_url":"x"})", "text/plain", 415,
               "Expected request with `Content-Type: application/json`"},
           Bad{"/api/ai-provider/test", R"({"ai_provider_url":"http://x"})", "", 415,
               "Expected request with `Content-Type: application/json`"},
           Bad{"/api/ai-provider/save", R"({"fx_client_url":)", "application/json", 400,
               "Failed to parse the request body as JSON: "},
           Bad{"/api/ai-provider/save", R"({"a":{"b":1,"b":2}})", "application/json", 400,
               "Failed to parse the request body as JSON: "},
           Bad{"/api/ai-provider/save", R"({"fx_client_url":"a","fx_client_url":"b"})",
               "application/json", 422, k422 + "duplicate field `fx_client_url`"},
           Bad{"/api/ai-provider/save", R"({"fx_client_url":5})", "application/json", 422,
               k422 + "field `fx_client_url`: "},
           Bad{"/api/ai-provider/save", R"(["x"])", "application/json", 422,
               k422 + "expected an object, found an array"},
           Bad{"/api/ai-provider/test", R"({})", "application/json", 422,
               k422 + "missing field `ai_provider_url`"},
           Bad{"/api/ai-provider/test", R"({"ai_provider_url":null})", "application/json", 422,
               k422 + "field `ai_provider_url`: "},
       }) {
    SCOPED_TRACE(b.path + " " + b.body);
    HttpReply r = post(b.path, b.body, b.content_type);
    EXPECT_EQ(r.status, b.status);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    // Such a text is followed by the parser's own detail, which is not pinned here; the others
    // must match to the last character.
    if (b.text.ends_with(": ")) {
      EXPECT_TRUE(r.body.starts_with(b.text)) << r.body;
    } else {
      EXPECT_EQ(r.body, b.text);
    }
  }
  // Checked once after all the cases, so a single refused request that wrote a row or reached the
  // gateway would fail the test.
  EXPECT_TRUE(stored().empty());
  EXPECT_EQ(gateway_.request_count(), 0u);
}

// Calls the handler directly, because the running backend has a working pool and this case needs a
// broken one.
TEST_F(AiProviderTest, SaveWithoutADatabaseConnectionAnswers500) {
  db::PoolSettings ps;
  // The handler waits this long for a connection before it gives up, so a short limit keeps the
  // test quick.
  ps.connection_timeout = std::chrono::milliseconds(100);
  // With mode=rw SQLite opens only a file that exists, and here even the folder is missing.
  // Building the pool still succeeds; the failure shows when a connection is asked for.
  auto missing = db::DbPool::build("file:/nonexistent-dir/x/y.db?mode=rw", ps);
  ASSERT_TRUE(missing.has_value());
  http_server::Response r = handlers::ai_provider::save_addresses(*missing, {"a", "b"});
  EXPECT_EQ(r.status, 500);
  EXPECT_TRUE(nlohmann::json::parse(r.body)["error"].get<std::string>().starts_with(
      "Database connection error: Pool error: timed out waiting for connection"))
      << r.body;
}

TEST_F(AiProviderTest, ConnectivityTestSendsTheSmallChatRequest) {
  // The content has white space at both ends, which the message expected below no longer has: the
  // route trims it.
  gateway_.push(GatewayReply::with_status(
      200,
      R"({"id":"x","choices":[{"message":{"content":"\n  Yes, I'm here and ready to help! \n"}}]})"));
  // Has to exist before the request, or the records checked at the end would be missed.
  log::CaptureSink logs;
  // The three slashes must vanish before the path is added, otherwise the target below would begin
  // with several slashes.
  TestAiProviderResponse t = test_reply(test_url(gateway_.base_url() + "///"));
  EXPECT_TRUE(t.success);
  EXPECT_EQ(t.message, "Yes, I'm here and ready to help!");

  auto sent = gateway_.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, "/api/ai/chat/completions");
  // Compared as text, so field order counts as much as the values.
  EXPECT_EQ(sent[0].body,
            R"({"model":"","messages":[{"role":"user","content":"Are you there? Please respond )"
            R"(with just 'Yes, I'm here and ready to help!'"}],"max_tokens":50,"stream":false,)"
            R"("origin_source":"ai_studio_client"})");
  std::vector<std::pair<std::string, std::string>> named;
  // Host and Content-Length depend on the gateway's port and the body size. Everything else is
  // compared in order, so an extra header fails the test too.
  for (const auto& [k, v] : sent[0].headers) {
    if (k != "Host" && k != "Content-Length") named.emplace_back(k, v);
  }
  EXPECT_EQ(named, (std::vector<std::pair<std::string, std::string>>{
                       {"Content-Type", "application/json"},
                       {"User-Agent", "VexoraStudio"},
                       {"Authorization", "Bearer secret-token"},
                       {"Cookie", "kcToken=c2VjcmV0LXRva2Vu;"}}));
  EXPECT_TRUE(logs.contains("Testing AI provider connectivity: " + gateway_.base_url()));
  // Goes through every captured record, so the token may not turn up in any log line of the call,
  // not just in the one checked above.
  for (const auto& rec : logs.records())
    EXPECT_EQ(rec.message.find("secret-token"), std::string::npos);
}

}  // namespace
}  // namespace kestrin::llm

namespace kestrin::handlers::ai_provider {
// GoogleTest finds PrintTo through the namespace of its argument, which is why the test namespace
// is closed and reopened around it. It makes a failed comparison of two responses show their
// fields.
void PrintTo(const TestAiProviderResponse& r, std::ostream* os) {
  *os << "{" << r.success << ", \"" << r.message << "\", " << r.response_time_ms << "}";
}
}  // namespace kestrin::handlers::ai_provider

namespace kestrin::llm {
namespace {

// One gateway reply and the outcome the route must report for it.
struct AnswerCase {
  // Becomes the last part of the test's name, so it must be unique in the list and hold only
  // letters, digits and underscores.
  const char* name;
  GatewayReply reply;
  bool success;
  std::string message;
};

// Adds the parameter to an existing fixture. TestWithParam would not do here, as it brings a
// second ::testing::Test base of its own.
class ConnectivityAnswers : public AiProviderTest,
                            public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ConnectivityAnswers, AreDescribed) {
  gateway_.push(GetParam().reply);
  TestAiProviderResponse t = test_reply(test_url(gateway_.base_url()));
  EXPECT_EQ(t.success, GetParam().success);
  EXPECT_EQ(t.message, GetParam().message);
  // Exactly one request in every case: neither a server error nor a refused token is retried, and
  // a redirect is not followed.
  EXPECT_EQ(gateway_.request_count(), 1u);
}

GatewayReply answer(int status, std::string body) {
  return GatewayReply::with_status(status, std::move(body));
}

// The argument is pasted in as it is, so it must already be JSON: a string has to bring its own
// quotes, while null would go in bare.
std::string choices(std::string_view content_json) {
  return R"({"choices":[{"message":{"content":)" + std::string(content_json) + "}}]}";
}

const std::string kAuth401 =
    "Authentication failed (HTTP 401). Your session may have expired — please log out and log "
    "in again.";
// Expected when a success status comes with a body that is not the chat answer: an empty body,
// HTML, or a string where the list of choices belongs.
const std::string kParse =
    "AI proxy responded with HTTP 200 but the response could not be parsed: error decoding "
    "response body";
// Expected when the answer can be parsed but yields no text: choices missing, null or empty, or a
// first choice whose content is null or blank.
const std::string kEmpty = "AI proxy responded successfully but returned empty content.";

// 401 and 403 get advice to log in again, while other failing statuses are quoted with their body.
// Only the first choice counts, so a later one with text does not rescue a null first. The blank
// case includes a no-break space, so trimming covers more than ASCII white space.
INSTANTIATE_TEST_SUITE_P(
    AiProvider, ConnectivityAnswers,
    ::testing::Values(
        AnswerCase{"unauthorized", answer(401, "expired"), false, kAuth401},
        AnswerCase{"forbidden", answer(403, "no"), false,
                   "Authentication failed (HTTP 403). Your session may have expired — please log "
                   "out and log in again."},
        AnswerCase{"not_found", answer(404, "nope"), false, "AI proxy returned HTTP 404: nope"},
        AnswerCase{"server_error", answer(500, "boom"), false, "AI proxy returned HTTP 500: boom"},
        AnswerCase{"redirect_not_followed",
                   [] {
                     // The status and body alone do not make a redirect, so the Location header is
                     // added by hand. The expected message ends after the colon because the body
                     // is empty.
                     GatewayReply r = answer(302, "");
                     r.headers = {{"Location", "http://127.0.0.1:1/elsewhere"}};
                     return r;
                   }(),
                   false, "AI proxy returned HTTP 302: "},
        AnswerCase{"no_content_204", answer(204, ""), false, kParse},
        AnswerCase{"not_json", answer(200, "<html>"), false, kParse},
        AnswerCase{"wrong_shape", answer(200, R"({"choices":"x"})"), false, kParse},
        AnswerCase{"empty_choices", answer(200, R"({"choices":[]})"), false, kEmpty},
        AnswerCase{"null_choices", answer(200, R"({"choices":null})"), false, kEmpty},
        AnswerCase{"empty_object", answer(200, "{}"), false, kEmpty},
        AnswerCase{"null_content_later_choice_ignored",
                   answer(200, R"({"choices":[{"message":{"content":null}},)"
                               R"({"message":{"content":"late"}}]})"),
                   false, kEmpty},
        AnswerCase{"blank_content", answer(200, choices(R"(" \n\t\u00a0")")), false, kEmpty},
        AnswerCase{"long_content_cut_by_characters",
                   answer(200, choices("\"" + std::string(60, 'a') +
                                       [] {
                                         std::string s;
                                         // Each of these characters takes two bytes in UTF-8, so
                                         // the content has 120 characters but 180 bytes.
                                         for (int i = 0; i < 60; ++i) s += "\xC3\xA9";
                                         return s;
                                       }() +
                                       "\"")),
                   true,
                   std::string(60, 'a') +
                       [] {
                         std::string s;
                         // The limit is 100 characters: 60 letters plus 40 of the two-byte ones,
                         // 140 bytes in all. Counting bytes instead would leave only 20 of them.
                         for (int i = 0; i < 40; ++i) s += "\xC3\xA9";
                         return s;
                       }()}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(AiProviderTest, AddressesThatCannotBeSentAreDescribed) {
  struct Case {
    std::string url;
    std::string message;
  };
  // The first three never become a URL, since the host or the scheme is missing, so their message
  // names none. The ftp address does parse and is quoted, but cannot be sent. The last is well
  // formed and fails only on connecting, which relies on nothing listening on port 1.
  for (const Case& c : {
           Case{"", "Request failed: builder error"},
           Case{"///", "Request failed: builder error"},
           Case{"127.0.0.1:9", "Request failed: builder error"},
           Case{"ftp://127.0.0.1:9/",
                "Request failed: builder error for url "
                "(ftp://127.0.0.1:9/api/ai/chat/completions)"},
           Case{"http://127.0.0.1:1",
                "Could not connect to AI proxy: error sending request for url "
                "(http://127.0.0.1:1/api/ai/chat/completions). Verify the URL and that the "
                "service is running."},
       }) {
    TestAiProviderResponse t = test_reply(test_url(c.url));
    EXPECT_FALSE(t.success);
    EXPECT_EQ(t.message, c.message) << c.url;
  }
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(AiProviderTest, TokenProblemsSendNothing) {
  struct Case {
    AccessTokenSource source;
    std::string message;
  };
  // Of the two keyring errors, only the missing entry is turned into advice to log in; the other
  // keeps its own text. An error status without a message falls back to "unknown error", and a
  // success with an empty token counts as having no token.
  for (const Case& c : {
           Case{[]() -> std::expected<TokenResponse, AuthError> {
                  return std::unexpected(
                      AuthError{AuthError::Kind::KeyringError, "credential entry not found"});
                },
                "No access token found. Please complete the login step before testing the AI "
                "proxy."},
           Case{[]() -> std::expected<TokenResponse, AuthError> {
                  return std::unexpected(AuthError{AuthError::Kind::KeyringError, "locked"});
                },
                "Failed to read access token: Keyring error: locked"},
           Case{[]() -> std::expected<TokenResponse, AuthError> {
                  return TokenResponse{"error", std::string("expired"), std::nullopt};
                },
                "Could not retrieve access token: expired"},
           Case{[]() -> std::expected<TokenResponse, AuthError> {
                  return TokenResponse{"error", std::nullopt, std::nullopt};
                },
                "Could not retrieve access token: unknown error"},
           Case{[]() -> std::expected<TokenResponse, AuthError> {
                  return TokenResponse{"success", std::nullopt, Secret("")};
                },
                "No access token found in keyring. Please log in again."},
       }) {
    // Swaps the source in the running backend, so the next request meets the new problem without a
    // restart.
    backend_->runtime().access_tokens->set_source(c.source);
    TestAiProviderResponse t = test_reply(test_url(gateway_.base_url()));
    // Compares the whole response, so the time must be exactly 0: the route gave up before there
    // was a request to measure.
    EXPECT_EQ(t, (TestAiProviderResponse{false, c.message, 0}));
  }
  EXPECT_EQ(gateway_.request_count(), 0u);
}

TEST_F(AiProviderTest, ConnectivityTestSitsBehindTheOriginCheck) {
  HttpReply r =
      post("/api/ai-provider/test", nlohmann::json{{"ai_provider_url", gateway_.base_url()}}.dump(),
           "application/json", "http://evil.example");
  EXPECT_EQ(r.status, 403);
  // The address is valid and the gateway is up, so a count of zero shows that the request was
  // stopped before the handler could act on it.
  EXPECT_EQ(gateway_.request_count(), 0u);
}

// Uses the base fixture because the cap and the time limit must be in config_ before start() runs.
TEST_F(AiProviderRoutes, ConnectivityTestsAreCappedAndEndWithTheBackend) {
  config_.connectivity_test.max_running = 2;
  config_.connectivity_test.timeout = std::chrono::minutes(10);  // longer than this test waits
  start();
  GatewayReply hang;
  // The gateway takes the request but holds back even the status line, so the caller keeps
  // waiting.
  hang.stall = GatewayReply::Stall::BeforeHead;
  gateway_.push({hang, hang});
  // Two tests wait on a proxy that never answers.
  std::vector<std::future<HttpReply>> waiting;
  for (int i = 0; i < 2; ++i) {
    // The async policy gives each request a thread of its own at once; a deferred one would not
    // run before get() and the wait below would fail.
    waiting.push_back(
        std::async(std::launch::async, [this] { return test_url(gateway_.base_url()); }));
  }
  // Both slots are certain to be taken only once both requests have arrived. Without this wait the
  // third test could get a free slot and hang as well.
  ASSERT_TRUE(gateway_.wait_for_requests(2, std::chrono::seconds(60)));

  // One more is answered at once, without a request; the other routes are still served.
  EXPECT_EQ(test_reply(test_url(gateway_.base_url())),
            (TestAiProviderResponse{false,
                                    std::string(handlers::ai_provider::kConnectivityTestBusy), 0}));
  EXPECT_EQ(gateway_.request_count(), 2u);
  EXPECT_EQ(post("/api/ai-provider/save", "{}").status, 200);

  // The backend's stop cuts the waiting tests off rather than waiting out their time limit.
  auto stopped = std::async(std::launch::async, [this] { backend_->stop(); });
  // The wait is bounded and far shorter than the ten-minute limit, so a stop that merely sat out
  // that limit would be recorded as a failure.
  bool ended = stopped.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
  gateway_.release_stalls();  // a stop that missed the cut-off can end now, so a failure ends
  // The stopping thread uses backend_, so it has to finish before the pointer is reset below.
  stopped.wait();
  EXPECT_TRUE(ended);
  backend_.reset();  // closes the connections of the cut-off tests
  // get() rethrows whatever the request threw. How a cut-off request ends for its client is left
  // open; it only has to end.
  for (auto& w : waiting) {
    try {
      w.get();
    } catch (...) {
    }
  }
}

// Calls the function directly instead of the route, so that each half can pass limits of its own.
TEST_F(AiProviderTest, TimeOutAndOversizedAnswers) {
  GatewayReply hang;
  hang.stall = GatewayReply::Stall::BeforeHead;
  gateway_.push(hang);
  ConnectivityTestSettings quick;
  quick.timeout = std::chrono::milliseconds(300);
  TestAiProviderResponse t =
      handlers::ai_provider::test_connectivity(TestAiProviderRequest{gateway_.base_url()}, quick);
  EXPECT_FALSE(t.success);
  // The elapsed time differs from run to run, so the expected text is built from the response
  // itself; this checks that both report the same number.
  EXPECT_EQ(t.message, fmt::format("Connection timed out after {}ms. Check that the AI proxy URL "
                                   "is correct and reachable.",
                                   t.response_time_ms));
  // Lets the stalled reply finish before the gateway is used again for the second half.
  gateway_.release_stalls();

  // The oversized answer must not race the short time-out above.
  quick.timeout = std::chrono::seconds(10);
  quick.max_answer_bytes = 64;
  // The wrapper adds 40 bytes to the 100 letters, so the 140-byte body is well over the limit of
  // 64.
  gateway_.push(answer(200, choices("\"" + std::string(100, 'a') + "\"")));
  t = handlers::ai_provider::test_connectivity(TestAiProviderRequest{gateway_.base_url()}, quick);
  EXPECT_FALSE(t.success);
  // Going over the limit counts as a failure to read the body and names the URL, unlike kParse,
  // where the body arrived whole but did not fit.
  EXPECT_EQ(t.message,
            "AI proxy responded with HTTP 200 but the response could not be parsed: request or "
            "response body error for url (" +
                gateway_.base_url() + "/api/ai/chat/completions)");
}

}  // namespace
}  // namespace kestrin::llm
