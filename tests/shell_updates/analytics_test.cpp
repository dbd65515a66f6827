/*
 * Checks the JSON body built for an analytics event and the request that carries it. The body test
 * compares the exact text, and the send test then compares what a fake collector received with the
 * body built from the same event, so it leans on the first. Outcomes of a send are read from the
 * captured log.
 */
#include "analytics/analytics.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "common/logging.hpp"
#include "fakes/fake_update_server.hpp"

namespace vexora_studio::analytics {
namespace {

using kestrin::fakes::FakeAnalyticsCollector;

AnalyticsEvent awkward_event() {
  return AnalyticsEvent{.event_type = "backend:step-complete",
                        .payload = "Failed: \"C:\\Users\\ann\\uv.exe\"\nline two\t\x01",
                        .device_id = "dev-\"1\"",
                        .session_id = "sess\\1",
                        .device_id_failed = false,
                        .app_version = "0.0.97"};
}

TEST(AnalyticsBodyTest, HoldsTheMembersInOrderWithEveryValueEscaped) {
  const std::string body = event_body("k3y", awkward_event());
  // Compared as text because nlohmann::json sorts object members by default, so a parsed
  // comparison could not show their order.
  EXPECT_EQ(body,
            R"({"api_key":"k3y","events":[{"device_id":"dev-\"1\"","event_type":)"
            R"("backend:step-complete","event_properties":{"payload":)"
            R"("Failed: \"C:\\Users\\ann\\uv.exe\"\nline two\t\u0001","session_id":"sess\\1",)"
            R"("device_id_failed":false,"app_version":"0.0.97"}}]})");
  auto parsed = nlohmann::json::parse(body);
  EXPECT_EQ(parsed["events"][0]["event_properties"]["payload"], awkward_event().payload);

  AnalyticsEvent empty{.event_type = "sidecars_missing_detected",
                       .payload = "",
                       .device_id = "unknown",
                       .session_id = "unknown",
                       .device_id_failed = true,
                       .app_version = "0.0.97"};
  // An empty payload must still appear as "", since the comparison fails if a member is left out.
  EXPECT_EQ(nlohmann::json::parse(event_body("k", empty))["events"][0]["event_properties"],
            (nlohmann::json{{"payload", ""},
                            {"session_id", "unknown"},
                            {"device_id_failed", true},
                            {"app_version", "0.0.97"}}));
}

TEST(AnalyticsSendTest, PostsTheBodyAndLogsEachOutcome) {
  struct Case {
    int status;
    std::string answer;
    std::string expect_log;
  };
  // The service's answer is part of the log line only when the status is a failure.
  const Case cases[] = {
      {202, "", "Amplitude event `backend:step-complete` sent successfully"},
      {400, R"({"error":"missing_event"})",
       "Amplitude event `backend:step-complete` failed with status: 400 Bad Request - Response "
       R"(body: {"error":"missing_event"})"},
      {413, "too big",
       "Amplitude event `backend:step-complete` failed with status: 413 Payload Too Large - "
       "Response body: too big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // A new collector for each case keeps its request list down to the one request sent here.
    FakeAnalyticsCollector collector;
    collector.set_status(c.status, c.answer);
    kestrin::log::CaptureSink logs;
    AnalyticsSettings settings{.api_key = "k3y", .endpoint = collector.endpoint()};
    send_amplitude_event(settings, awkward_event(), {});
    auto got = collector.http().requests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].method, "POST");
    EXPECT_EQ(got[0].target, "/2/httpapi");
    EXPECT_EQ(got[0].header("Content-Type"), "application/json");
    EXPECT_EQ(got[0].header("Accept"), "*/*");
    EXPECT_EQ(got[0].body, event_body("k3y", awkward_event()));
    EXPECT_TRUE(logs.contains(c.expect_log, kLogTarget));
  }
}

TEST(AnalyticsSendTest, AnUnreachableServiceIsOneDebugLine) {
  kestrin::log::CaptureSink logs;
  // A loopback address keeps the test off the network; it counts on nothing listening at port 9.
  AnalyticsSettings settings{.api_key = "k3y", .endpoint = "http://127.0.0.1:9/2/httpapi"};
  send_amplitude_event(settings, awkward_event(), {});
  // The text after the colon is left open because it depends on the transport's error; a count of
  // 1 means that the failure is logged just once.
  EXPECT_EQ(logs.count("Error sending Amplitude event `backend:step-complete`: "), 1u);
}

}  // namespace
}  // namespace vexora_studio::analytics
