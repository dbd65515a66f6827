// GET and PATCH /api/settings and the provider tool-call test, through the real server.
#include <gtest/gtest.h>

#include <latch>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "fakes/fake_gateway.hpp"
#include "routes_fixture.hpp"

namespace kestrin::account::test {
namespace {

// Drives the settings endpoints over HTTP and then reads the settings table with SQL, so the reply
// and the stored row are checked separately. The settings tests compare most reply bodies as exact
// text, which pins key order as well as values. The tool-call tests store a fake gateway's address
// through PATCH, script that gateway's answers, and check the reply as well as the request the
// gateway recorded. One of them blanks the address again, and the request then lands on the
// fixture's hosted-service fake.
constexpr std::string_view kDefaults =
    R"({"fx_client_url":"","custom_ai_provider_url":"","privacy_mode_enabled":null,"user_context":null})";

// Every stored column of every row, in rowid order.
constexpr std::string_view kStored =
    "SELECT id, coalesce(fx_client_url, 'NULL'), coalesce(custom_ai_provider_url, 'NULL'), "
    "coalesce(privacy_mode_enabled, 'NULL'), coalesce(user_context, 'NULL'), "
    "sample_session_seeded FROM settings ORDER BY rowid";

using SettingsRoutes = AccountRoutes;

// Reads twice on purpose: the first request finds no row and inserts one, and the second must
// return the same body from that row without inserting again.
TEST_F(SettingsRoutes, ReadingAnEmptyTableCreatesTheRowOnce) {
  log::CaptureSink logs;
  for (int i = 0; i < 2; ++i) {
    HttpReply r = get("/api/settings");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.body, kDefaults);
  }
  Rows stored = rows(std::string(kStored));
  // Stops here on a wrong count, since the lines below index stored[0].
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_TRUE(is_uuid_text(stored[0][0]));
  // The id differs on each run, so it is compared with itself after the UUID check. The NULLs show
  // that the defaults are not written to the table: a NULL URL column is turned into "" only in
  // the reply.
  EXPECT_EQ(stored[0],
            (std::vector<std::string>{stored[0][0], "NULL", "NULL", "NULL", "NULL", "0"}));
  EXPECT_EQ(logs.count("Inserted default settings row with id=" + stored[0][0]), 1u);
}

TEST_F(SettingsRoutes, ConcurrentFirstReadsLeaveOneRow) {
  for (int round = 0; round < 5; ++round) {
    // Empties the table so that every round repeats the race to create the row.
    exec("DELETE FROM settings");
    constexpr int kCallers = 8;
    // Holds each thread until all eight have arrived, so the requests start close together instead
    // of one after another.
    std::latch go(kCallers);
    // Sized before the threads start. Each thread writes only its own element, so no lock is
    // needed.
    std::vector<int> statuses(kCallers);
    std::vector<std::thread> callers;
    for (int i = 0; i < kCallers; ++i) {
      // Takes i by value because the loop changes it while threads run. The references stay valid
      // because the threads are joined within the same round.
      callers.emplace_back([&, i] {
        go.arrive_and_wait();
        // Odd callers read and even callers patch, four of each, so both kinds of request can meet
        // the empty table.
        statuses[i] = (i % 2 ? get("/api/settings")
                             : send("PATCH", "/api/settings", R"({"fx_client_url":"fx"})"))
                          .status;
      });
    }
    // The joins must come before the checks: they make the threads' writes to statuses visible
    // here and ensure that no request is still running when the rows are counted.
    for (auto& t : callers) t.join();
    EXPECT_EQ(statuses, std::vector<int>(kCallers, 200));
    EXPECT_EQ(rows("SELECT count(*) FROM settings"), (Rows{{"1"}})) << "round " << round;
  }
}

// The steps run in order on one row, so each expected reply holds everything stored up to then.
// Reordering them would change the expected replies.
TEST_F(SettingsRoutes, PatchMergesAndNeverClearsAStoredValue) {
  struct Step {
    std::string body, reply;
  };
  // An absent or null field leaves the stored value alone, while false and "" are real values and
  // replace it. Step four sends four nulls and gets step three's reply again; step five turns the
  // context's enabled from true to false. Unknown keys such as other and x are dropped, and the
  // context comes back with enabled first, whatever order was sent.
  const Step steps[] = {
      {"{}", std::string(kDefaults)},
      {R"({"fx_client_url":"http://fx.local/","privacy_mode_enabled":false,"other":[1]})",
       R"({"fx_client_url":"http://fx.local/","custom_ai_provider_url":"","privacy_mode_enabled":false,"user_context":null})"},
      {R"({"custom_ai_provider_url":"","user_context":{"global_context":"é \"q\"","enabled":true,"x":1}})",
       R"({"fx_client_url":"http://fx.local/","custom_ai_provider_url":"","privacy_mode_enabled":false,"user_context":{"enabled":true,"global_context":"é \"q\""}})"},
      {R"({"fx_client_url":null,"custom_ai_provider_url":null,"privacy_mode_enabled":null,"user_context":null})",
       R"({"fx_client_url":"http://fx.local/","custom_ai_provider_url":"","privacy_mode_enabled":false,"user_context":{"enabled":true,"global_context":"é \"q\""}})"},
      {R"({"privacy_mode_enabled":true,"user_context":{"enabled":false,"global_context":""}})",
       R"({"fx_client_url":"http://fx.local/","custom_ai_provider_url":"","privacy_mode_enabled":true,"user_context":{"enabled":false,"global_context":""}})"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.body);
    HttpReply r = send("PATCH", "/api/settings", s.body);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body, s.reply);
    // A separate read shows that the PATCH reply reflects what was stored and is not just an echo
    // of the merge.
    EXPECT_EQ(get("/api/settings").body, s.reply);
  }
  Rows stored = rows(std::string(kStored));
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0][1], "http://fx.local/");
  // The reply shows "" for both an empty and a NULL column, so only the table can tell that step
  // three stored an empty string.
  EXPECT_EQ(stored[0][2], "");
  EXPECT_EQ(stored[0][3], "1");
  // The context is stored as compact JSON text holding just the two known keys.
  EXPECT_EQ(stored[0][4], R"({"enabled":false,"global_context":""})");
  EXPECT_EQ(stored[0][5], "0");
}

TEST_F(SettingsRoutes, ABodyThatDoesNotFitIsRefusedAndChangesNothing) {
  const std::string k422 = "Failed to deserialize the JSON body into the target type: ";
  struct Bad {
    std::string body;
    int status;
    std::string text;  // the start of the plain-text refusal
    std::string content_type = "application/json";
  };
  // The status tells how far the body got: 415 for the wrong content type even though the JSON is
  // valid, 400 for text that does not parse, including an empty body, and 422 for JSON of the
  // wrong shape. Nothing is coerced, so neither 1 nor "true" passes as a boolean, and a repeated
  // key is an error instead of the last one winning.
  const Bad cases[] = {
      {R"({"fx_client_url":"a"})", 415, "Expected request with `Content-Type: application/json`",
       "text/plain"},
      {R"({"fx_client_url":)", 400, "Failed to parse the request body as JSON: "},
      {"", 400, "Failed to parse the request body as JSON: "},
      {R"({"fx_client_url":5})", 422, k422 + "field `fx_client_url`"},
      {R"({"custom_ai_provider_url":["x"]})", 422, k422 + "field `custom_ai_provider_url`"},
      {R"({"privacy_mode_enabled":"true"})", 422, k422 + "field `privacy_mode_enabled`"},
      {R"({"privacy_mode_enabled":1})", 422, k422 + "field `privacy_mode_enabled`"},
      {R"({"user_context":"text"})", 422, k422 + "field `user_context`"},
      {R"({"user_context":{"enabled":true}})", 422,
       k422 + "field `user_context`: missing field `global_context`"},
      {R"({"user_context":{"enabled":1,"global_context":""}})", 422, k422 + "field `user_context`"},
      {R"({"fx_client_url":"a","fx_client_url":"b"})", 422,
       k422 + "duplicate field `fx_client_url`"},
      {R"(["x"])", 422, k422 + "expected an object"},
  };
  // Kept as a lambda because the same cases run twice, first with no row and then with one.
  auto check_all = [&] {
    for (const Bad& b : cases) {
      SCOPED_TRACE(b.body);
      HttpReply r = send("PATCH", "/api/settings", b.body, {{"Content-Type", b.content_type}});
      EXPECT_EQ(r.status, b.status);
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
      // Compares only the start, as parser details may follow it; the full body is printed on
      // failure.
      EXPECT_TRUE(r.body.starts_with(b.text)) << r.body;
    }
  };
  check_all();
  EXPECT_EQ(rows("SELECT count(*) FROM settings"), (Rows{{"0"}}));  // not even created
  // Gives the second pass a value to lose. The duplicate-key case, for example, must leave "kept"
  // in place and store neither "a" nor "b".
  ASSERT_EQ(send("PATCH", "/api/settings", R"({"fx_client_url":"kept"})").status, 200);
  Rows before = rows(std::string(kStored));
  check_all();
  EXPECT_EQ(rows(std::string(kStored)), before);
}

TEST_F(SettingsRoutes, OnlyTheFirstRowCountsAndAnUnreadableContextShowsAsNull) {
  log::CaptureSink logs;
  struct Case {
    std::string stored;  // SQL literal
    std::string shown;
    bool logged;
  };
  // The first five texts are refused: JSON null, empty text, a missing global_context, a repeated
  // key, and text after the object. The last is accepted despite outer spaces, an unknown key and
  // reversed field order.
  const Case cases[] = {
      {"'null'", "null", true},
      {"''", "null", true},
      {"'{\"enabled\":true}'", "null", true},
      {"'{\"enabled\":true,\"global_context\":\"g\",\"global_context\":\"h\"}'", "null", true},
      {"'{\"enabled\":true,\"global_context\":\"g\"} x'", "null", true},
      {"' {\"more\":[1],\"global_context\":\"g\",\"enabled\":true} '",
       R"({"enabled":true,"global_context":"g"})", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    // Drops the previous case's lines; otherwise an old parse failure would satisfy, or spoil, the
    // log check below.
    logs.clear();
    exec("DELETE FROM settings");
    // The stored text is spliced in as SQL, so each case carries its own quotes. The row named
    // first is inserted first and so gets the lower rowid.
    exec(
        "INSERT INTO settings (id, fx_client_url, user_context, sample_session_seeded) VALUES "
        "('first', 'one', " +
        c.stored + ", 1), ('second', 'two', NULL, 0)");
    HttpReply r = get("/api/settings");
    ASSERT_EQ(r.status, 200);
    // Parsing and dumping again sorts the keys, so this compares content and not the reply's key
    // order.
    EXPECT_EQ(nlohmann::json::parse(r.body)["user_context"].dump(), c.shown);
    EXPECT_EQ(logs.contains("Failed to parse user_context JSON: ", "kestrin::handlers::settings"),
              c.logged);
  }
  // Works on the two rows left by the last case. Only the first may change, and its seeded flag
  // must stay 1.
  ASSERT_EQ(send("PATCH", "/api/settings", R"({"fx_client_url":"changed"})").status, 200);
  EXPECT_EQ(rows("SELECT id, fx_client_url, sample_session_seeded FROM settings ORDER BY rowid"),
            (Rows{{"first", "changed", "1"}, {"second", "two", "0"}}));
}

// The tool-call test against the fake gateway, reached as the custom AI provider.
class ToolCallTest : public AccountRoutes {
 protected:
  // The base setup comes first because the PATCH needs what it prepares. The gateway is a member,
  // so it already exists and can give its address.
  void SetUp() override {
    AccountRoutes::SetUp();
    ASSERT_EQ(send("PATCH", "/api/settings",
                   nlohmann::json{{"custom_ai_provider_url", gateway_.base_url()}}.dump())
                  .status,
              200);
  }
  // Posts to the test endpoint, checks what all outcomes share, and returns the parsed reply. It
  // uses EXPECT because googletest's ASSERT macros cannot be used in a function that returns a
  // value.
  nlohmann::json test_tool_calls(std::string_view body = {}) {
    HttpReply r = kestrin::test::request(port(), "POST", "/api/settings/test-tool-calls",
                                         {{"Content-Type", "application/json"}}, body);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-type"), "application/json");
    // ordered_json keeps the keys as they arrived; plain json would sort them and hide a change in
    // order.
    auto j = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto& [k, v] : j.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"success", "message", "llm_response", "tool_calls"}));
    return nlohmann::json::parse(r.body);
  }
  // googletest builds a new fixture for each test, so the recorded requests start from none.
  fakes::FakeGateway gateway_;
};

using fakes::GatewayReply;
namespace sse = fakes::sse;

TEST_F(ToolCallTest, AToolCallAnswerIsASuccessReportedAsReceived) {
  // The first call's arguments arrive in two pieces under index 0, the second with a blank id and
  // name. Joined, they form {"message":"Hello from tool test"}. Index 1 is a separate call.
  gateway_.push(GatewayReply::stream(
      {sse::tool_call(0, "call_1", "test_connection_tool", R"({"message":"Hello)"),
       sse::tool_call(0, "", "", R"( from tool test"})"),
       sse::tool_call(1, "call_2", "other_tool", "{}"), sse::finish("tool_calls"),
       std::string(sse::kDone)}));
  nlohmann::json r = test_tool_calls(R"({"ignored":true})");
  // A tool that was never offered, other_tool, is still reported, and the arguments come back as
  // JSON objects, not as strings.
  EXPECT_EQ(r, nlohmann::json::parse(R"({"success":true,"message":"Tool calls are supported.",
      "llm_response":"","tool_calls":[
        {"id":"call_1","name":"test_connection_tool","args":{"message":"Hello from tool test"}},
        {"id":"call_2","name":"other_tool","args":{}}]})"));

  ASSERT_EQ(gateway_.request_count(), 1u);
  auto sent = nlohmann::json::parse(gateway_.requests()[0].body);
  EXPECT_EQ(gateway_.requests()[0].target, "/api/ai/chat/completions");
  EXPECT_EQ(gateway_.requests()[0].header("authorization"), "Bearer s3cr3t-1");
  EXPECT_EQ(sent["model"], "claude-haiku-4-5");
  EXPECT_EQ(sent["max_tokens"], 1024);
  EXPECT_EQ(sent["additional_properties"]["studio_prompt_source"], "settings_test_tool_calls");
  EXPECT_EQ(sent["tools"][0]["function"]["name"], "test_connection_tool");
  // dump() writes the keys in sorted order, so the schema is compared regardless of the order in
  // which it was sent.
  EXPECT_EQ(
      sent["tools"][0]["function"]["parameters"].dump(),
      R"({"properties":{"message":{"description":"A message to echo back","type":"string"}},"required":["message"],"type":"object"})");
  ASSERT_EQ(sent["messages"].size(), 2u);
  EXPECT_EQ(sent["messages"][0]["role"], "system");
  EXPECT_EQ(sent["messages"][1]["role"], "user");
}

TEST_F(ToolCallTest, EveryOtherOutcomeIsA200WithoutSuccess) {
  struct Case {
    std::string name;
    GatewayReply reply;
    std::string message;  // the start of `message`
    std::string llm_response;
  };
  // Only the plain-text case fills llm_response, with the model's own words. The error statuses
  // leave it empty and put their cause in message.
  const Case cases[] = {
      {"plain text",
       GatewayReply::stream(
           {sse::text("I cannot use tools."), sse::finish("stop"), std::string(sse::kDone)}),
       "No tool calls were detected in the response.", "I cannot use tools."},
      {"sign-in refused", GatewayReply::with_status(401, R"({"error":"expired"})"),
       "Authentication error: ", ""},
      {"no credit", GatewayReply::with_status(402, R"({"code":"INSUFFICIENT_CREDITS"})"),
       "Insufficient credits: ", ""},
      {"rate limit", GatewayReply::with_status(429, "slow down"), "Rate limit: ", ""},
      {"server error", GatewayReply::with_status(500, "boom"), "API error 500: ", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    gateway_.set_default_reply(c.reply);  // retries meet the same answer
    nlohmann::json r = test_tool_calls();
    EXPECT_EQ(r["success"], false);
    EXPECT_TRUE(r["message"].get<std::string>().starts_with(c.message)) << r["message"];
    EXPECT_EQ(r["llm_response"], c.llm_response);
    // An empty array is expected, not null, so a client can loop over it without a special case.
    EXPECT_EQ(r["tool_calls"], nlohmann::json::array());
  }
}

// Without a custom provider the call goes to the hosted service: the same address the session
// sync's teams client uses.
TEST_F(ToolCallTest, WithoutACustomProviderTheHostedServiceIsAsked) {
  // The empty string replaces the address stored in SetUp; null would have left it there.
  ASSERT_EQ(send("PATCH", "/api/settings", R"({"custom_ai_provider_url":""})").status, 200);
  service_.set_default_reply(fakes::FakeReply::with_body(401, "expired"));
  nlohmann::json r = test_tool_calls();
  EXPECT_EQ(r["success"], false);
  EXPECT_EQ(gateway_.request_count(), 0u);
  auto sent = service_.requests();
  // The number of requests is left open; only the first is inspected.
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent[0].target, "/api/ai/chat/completions");
  EXPECT_EQ(sent[0].header("authorization"), "Bearer s3cr3t-1");
}

}  // namespace
}  // namespace kestrin::account::test
