/*
 * Drives the access and refresh token routes over HTTP against a running backend, and checks the
 * mapping from errors to statuses directly. The route tests store a token, send something that
 * should or should not change it, and read it back, so the stored value is the evidence. Refusals
 * of the body itself come back as plain text, while errors from the handlers are JSON objects with
 * an "error" field.
 */
#include "handlers/auth_tokens.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "routes_fixture.hpp"

namespace kestrin::handlers {
namespace {

using TokenRoutes = RoutesTest;

// Takes both kinds of token through storing, reading and deleting, while a sink collects the log
// for the check at the end.
TEST_F(TokenRoutes, StoreReadAndDeleteThroughTheFileStore) {
  log::CaptureSink sink;
  // The long run makes the token over 3000 characters, and the distinct tail would show if it were
  // cut. The run also lets a short search find a logged piece of it.
  const std::string token = std::string(3000, 'a') + "-tail";
  // Unknown fields are ignored even when repeated, unlike a repeated "token", which is refused in
  // the next test.
  auto r =
      send("POST", "/auth/access-token", R"({"token":")" + token + R"(","extra":1,"extra":2})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"success","message":"access token stored successfully"})");
  EXPECT_EQ(r.header("content-type"), "application/json");

  r = send("GET", "/auth/access-token");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"success","token":")" + token + "\"}");

  // Deleting twice gives the same answer: removing an absent token counts as success.
  for (int i = 0; i < 2; ++i) {
    r = send("DELETE", "/auth/access-token");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, R"({"status":"success","message":"access token deleted successfully"})");
  }
  r = send("GET", "/auth/access-token");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Keyring error: No access token found"})");

  // The body may also be an array holding the fields by position.
  r = send("POST", "/auth/refresh-token", R"(["refresh-1"])");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"status":"success","message":"refresh token stored successfully"})");
  EXPECT_EQ(parse(send("GET", "/auth/refresh-token"))["token"], "refresh-1");
  EXPECT_EQ(send("DELETE", "/auth/refresh-token").status, 200);
  r = send("GET", "/auth/refresh-token");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"Keyring error: No refresh token found"})");

  // Four letters are enough to catch even a shortened access token in a log line.
  for (const auto& rec : sink.records()) {
    EXPECT_EQ(rec.message.find("aaaa"), std::string::npos) << rec.message;
    EXPECT_EQ(rec.message.find("refresh-1"), std::string::npos) << rec.message;
  }
}

TEST_F(TokenRoutes, RefusedBodiesTouchNothing) {
  // This stored value is the control: each refused body below must leave it in place.
  ASSERT_EQ(send("POST", "/auth/access-token", R"({"token":"kept"})").status, 200);
  struct Case {
    std::string body;
    kestrin::test::HeaderList headers;
    int status;
    std::string starts;
  };
  // Status 422 means valid JSON of the wrong shape, 415 a missing or unsuitable content type, and
  // 400 text that is not JSON. The last case gets 400 and not 415, so a type ending in +json is
  // accepted as JSON.
  const Case cases[] = {
      {R"({"token":5})",
       {{"Content-Type", "application/json"}},
       422,
       "Failed to deserialize the JSON body into the target type: field `token`: expected a "
       "string, found an integer"},
      {R"({"other":"x"})",
       {{"Content-Type", "application/json"}},
       422,
       "Failed to deserialize the JSON body into the target type: missing field `token`"},
      {R"({"token":"a","token":"b"})",
       {{"Content-Type", "application/json"}},
       422,
       "Failed to deserialize the JSON body into the target type: duplicate field `token`"},
      {R"({"token":"x"})", {}, 415, "Expected request with `Content-Type: application/json`"},
      {R"({"token":"x"})", {{"Content-Type", "text/plain"}}, 415, "Expected request with"},
      {"",
       {{"Content-Type", "application/json"}},
       400,
       "Failed to parse the request body as JSON: "},
      {R"({"token":"x"} x)",
       {{"Content-Type", "application/vnd.a+json"}},
       400,
       "Failed to parse the request body as JSON: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Calls request directly so that the headers are exactly those of the case, including none at
    // all.
    auto r = kestrin::test::request(port(), "POST", "/auth/access-token", c.headers, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.starts)) << r.body;
    EXPECT_TRUE(r.header("content-type")->starts_with("text/plain"));
  }
  EXPECT_EQ(parse(send("GET", "/auth/access-token"))["token"], "kept");
}

TEST_F(TokenRoutes, EmptyOrBlankTokensAreRefusedAndTheStoredOnesKept) {
  ASSERT_EQ(send("POST", "/auth/access-token", R"({"token":"kept"})").status, 200);
  ASSERT_EQ(send("POST", "/auth/refresh-token", R"({"token":"kept-refresh"})").status, 200);
  // The doubled backslashes put JSON escapes in the body, so the server decodes them into real
  // characters. The last entry is a no-break space and an ideographic space, so blanks beyond
  // ASCII count too.
  for (const char* blank : {"", " ", "\\t \\r\\n", "\\u00a0\\u3000"}) {
    for (const std::string kind : {"access", "refresh"}) {
      SCOPED_TRACE(kind + " [" + blank + "]");
      // Doubled braces are literal braces to fmt, so a single blank gives {"token":" "}.
      auto r = send("POST", "/auth/" + kind + "-token", fmt::format(R"({{"token":"{}"}})", blank));
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(parse(r)["error"],
                "The " + kind + " token is empty or only blanks; nothing was stored");
    }
  }
  EXPECT_EQ(parse(send("GET", "/auth/access-token"))["token"], "kept");
  EXPECT_EQ(parse(send("GET", "/auth/refresh-token"))["token"], "kept-refresh");
  // Blanks around a real token are the token's own: it is stored as sent.
  ASSERT_EQ(send("POST", "/auth/access-token", R"({"token":" t "})").status, 200);
  EXPECT_EQ(parse(send("GET", "/auth/access-token"))["token"], " t ");
}

TEST_F(TokenRoutes, StayBehindTheOriginCheck) {
  auto r = send("POST", "/auth/access-token", R"({"token":"x"})",
                {{"Origin", "https://elsewhere.example"}});
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(send("GET", "/auth/access-token").status, 500);  // nothing was stored
}

// Calls token_reply without a server, since the status depends only on the error passed in.
TEST(TokenReplies, NotFoundInTheMessageAnswers404) {
  struct Case {
    auth::AuthError error;
    int status;
  };
  // Only a keyring error containing exactly "not found" gives 404. "No access token found" lacks
  // that phrase, "Not Found" differs in case, and the last is a network error, so all three give
  // 500.
  const Case cases[] = {
      {auth::AuthError::keyring("entry not found"), 404},
      {auth::AuthError::keyring("No access token found"), 500},
      {auth::AuthError::keyring("Not Found"), 500},
      {auth::AuthError::network("host not found"), 500},
  };
  for (const Case& c : cases) {
    auto r = auth_tokens::token_reply(std::unexpected(c.error));
    EXPECT_EQ(r.status, c.status) << c.error.message;
    EXPECT_EQ(r.body, nlohmann::json({{"error", c.error.display()}}).dump());
  }
}

}  // namespace
}  // namespace kestrin::handlers
