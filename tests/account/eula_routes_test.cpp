// GET /api/eula/status and POST /api/eula/accept through the real server.
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "db/timestamp.hpp"
#include "routes_fixture.hpp"

namespace kestrin::account::test {
namespace {

using EulaRoutes = AccountRoutes;

// The replies are compared as whole texts, so the order of their keys is part of what these tests
// hold fixed.
constexpr std::string_view kNotAccepted = R"({"current_version":"1.0","user_has_accepted":false})";
constexpr std::string_view kAccepted = R"({"current_version":"1.0","user_has_accepted":true})";
constexpr std::string_view kSuccess = R"({"success":true,"version":"1.0"})";

HttpReply status(uint16_t port, const HeaderList& h) {
  return kestrin::test::request(port, "GET", "/api/eula/status", h);
}
HttpReply accept(uint16_t port, const HeaderList& h, std::string_view body = {}) {
  return kestrin::test::request(port, "POST", "/api/eula/accept", h, body);
}

// A missing id, an empty one and one with non-ASCII bytes all count as no id, and naming the
// hosted sign-in method does not make up for it. Asking for the status is still answered with 200,
// while accepting needs a user and gives 401.
TEST_F(EulaRoutes, ACallerWithoutAUserIdHasNotAcceptedAndCannotAccept) {
  for (const HeaderList& h :
       {HeaderList{}, HeaderList{{"X-User-Id", ""}}, HeaderList{{"X-User-Id", "caf\xC3\xA9"}},
        HeaderList{{"X-Auth-Method", "VEXORA_CLOUD"}}}) {
    HttpReply s = status(port(), h);
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body, kNotAccepted);
    HttpReply a = accept(port(), h);
    EXPECT_EQ(a.status, 401);
    EXPECT_EQ(a.body,
              R"({"error":"Authentication required. User ID not found in request headers."})");
  }
  EXPECT_EQ(rows("SELECT count(*) FROM eula_acceptance"), (Rows{{"0"}}));
}

TEST_F(EulaRoutes, AnAcceptanceIsRecordedOncePerUser) {
  // The sink is set up before the requests, so that it is there when the server logs them.
  log::CaptureSink logs;
  // Header names are case-insensitive in HTTP, so the lower-case name here and the mixed-case one
  // below mean the same user. The sign-in method plays no part.
  const HeaderList user = {{"x-user-id", "abc"}, {"X-Auth-Method", "anything"}};
  EXPECT_EQ(status(port(), user).body, kNotAccepted);
  // The body is not JSON and the acceptance still succeeds: who accepts comes from the header, not
  // from the body.
  HttpReply a = accept(port(), user, "not json at all");
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body, kSuccess);
  EXPECT_EQ(status(port(), {{"X-User-Id", "abc"}}).body, kAccepted);
  Rows first = rows("SELECT id, user_id, eula_version, accepted_at FROM eula_acceptance");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(is_uuid_text(first[0][0]));
  EXPECT_EQ(first[0][1], "abc");
  EXPECT_EQ(first[0][2], "1.0");
  EXPECT_TRUE(db::parse_timestamp(first[0][3]));
  // The time is stored without a T, a Z or an offset, in the manner of "2025-01-01 00:00:00".
  EXPECT_EQ(first[0][3].find_first_of("TZ+"), std::string::npos);
  EXPECT_TRUE(logs.contains("User abc accepted EULA version 1.0 at " + first[0][3],
                            "kestrin::handlers::eula"));

  HttpReply again = accept(port(), {{"X-User-Id", "abc"}}, R"({"x":1})");
  EXPECT_EQ(again.status, 200);
  EXPECT_EQ(again.body, kSuccess);
  // Comparing the whole row shows that the repeat changed neither the id nor the time of the first
  // acceptance.
  EXPECT_EQ(rows("SELECT id, user_id, eula_version, accepted_at FROM eula_acceptance"), first);
  EXPECT_TRUE(logs.contains("User abc has already accepted EULA version 1.0"));

  // Ids are compared byte for byte.
  EXPECT_EQ(status(port(), {{"X-User-Id", "ABC"}}).body, kNotAccepted);
}

TEST_F(EulaRoutes, SimultaneousFirstAcceptancesAllSucceedWithOneRow) {
  constexpr int kCallers = 8;
  // Each caller counts the latch down and waits for the others, so the eight requests start as
  // close together as possible and compete for the first insert.
  std::latch go(kCallers);
  std::vector<HttpReply> replies(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      go.arrive_and_wait();
      // The vector has its full size from the start and each thread writes only its own element,
      // so no lock is needed; the replies are read after the joins.
      replies[i] = accept(port(), {{"X-User-Id", "same-user"}});
    });
  }
  for (auto& t : callers) t.join();
  for (const HttpReply& r : replies) {
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, kSuccess);
  }
  EXPECT_EQ(rows("SELECT count(*) FROM eula_acceptance WHERE user_id = 'same-user'"),
            (Rows{{"1"}}));
}

TEST_F(EulaRoutes, OnlyTheCurrentVersionCounts) {
  // The row of an earlier version is written directly, since the route only records the current
  // one.
  exec(
      "INSERT INTO eula_acceptance (id, user_id, eula_version, accepted_at) VALUES "
      "('old', 'u1', '0.9', '2025-01-01 00:00:00')");
  EXPECT_EQ(status(port(), {{"X-User-Id", "u1"}}).body, kNotAccepted);
  ASSERT_EQ(accept(port(), {{"X-User-Id", "u1"}}).status, 200);
  // Accepting adds a row beside the old one instead of replacing it.
  EXPECT_EQ(rows("SELECT eula_version FROM eula_acceptance ORDER BY eula_version"),
            (Rows{{"0.9"}, {"1.0"}}));
}

TEST_F(EulaRoutes, ADatabaseFailureAnswersTheFixedText) {
  // The table goes after the server has started, so its queries fail while everything else keeps
  // working.
  exec("DROP TABLE eula_acceptance");
  log::CaptureSink logs;
  HttpReply s = status(port(), {{"X-User-Id", "u1"}});
  EXPECT_EQ(s.status, 500);
  EXPECT_EQ(s.body, R"({"error":"Internal server error while checking EULA status"})");
  HttpReply a = accept(port(), {{"X-User-Id", "u1"}});
  EXPECT_EQ(a.status, 500);
  EXPECT_EQ(a.body, R"({"error":"Internal server error while accepting EULA"})");
  EXPECT_TRUE(logs.contains("Failed to query EULA acceptance for user u1: no such table"));
  // Accepting looks for an earlier acceptance before it inserts, and that first query is where it
  // fails here.
  EXPECT_TRUE(logs.contains("Failed to query existing EULA acceptance for user u1: "));
}

}  // namespace
}  // namespace kestrin::account::test
