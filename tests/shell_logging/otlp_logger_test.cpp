/*
 * Runs the OTLP log exporter against a fake collector in the test process and checks the requests
 * that arrive. A test adjusts the common settings, starts a logger, emits a record and flushes it,
 * then reads what the collector has kept. The flush must come before the reads, because a batch
 * would otherwise wait for its five-second schedule. Settings that cannot work are refused at the
 * start, with an error instead of a logger.
 */
#include "logging/otlp_logger.hpp"

#include <gtest/gtest.h>

#include <map>

#include "fakes/fake_collector.hpp"

namespace vexora_studio {
namespace {

using kestrin::fakes::FakeCollector;
using kestrin::telemetry::ExportSettings;

// The smallest settings that start a logger: an address and a token. Tests change a copy of them
// for their own case.
ExportSettings collector_settings(const FakeCollector& c) {
  ExportSettings s;
  s.collector_base_url = c.base_url();
  s.collector_token = kestrin::Secret(std::string("collector-token"));
  return s;
}

TelemetryLogRecord record(std::string body) {
  TelemetryLogRecord r;
  r.timestamp = std::chrono::system_clock::now();
  // 9 is the number OpenTelemetry gives to INFO. The attributes below hold one text, one integer
  // and one boolean, so each kind is checked after the trip.
  r.severity_number = 9;
  r.severity_text = "INFO";
  r.body = std::move(body);
  r.attributes = {{"dataset", std::string("vexora-studio")},
                  {"message_sequence", int64_t{7}},
                  {"is_startup_step", true}};
  return r;
}

// Makes the checks independent of attribute order; of two equal keys the later one wins. Looking
// up a missing key with [] yields an empty value instead of failing, so presence is tested with
// contains.
std::map<std::string, kestrin::otlp::AnyValue> by_key(
    const google::protobuf::RepeatedPtrField<kestrin::otlp::KeyValue>& list) {
  std::map<std::string, kestrin::otlp::AnyValue> out;
  for (const auto& kv : list) out[kv.key()] = kv.value();
  return out;
}

TEST(OtlpLogger, RecordsReachTheCollectorWithScopeResourceAndBearer) {
  FakeCollector collector;
  auto settings = collector_settings(collector);
  settings.resource_attributes = "deployment.environment=test";
  auto logger = OtlpLogger::start(settings);
  ASSERT_TRUE(logger) << logger.error();
  (*logger)->emit(record("Backend ready"));
  (*logger)->force_flush();

  auto exports = collector.log_exports();
  ASSERT_EQ(exports.size(), 1u);
  ASSERT_EQ(collector.requests().front().target, "/v1/logs");
  EXPECT_EQ(collector.requests().front().header("authorization"), "Bearer collector-token");
  const auto& rl = exports[0].resource_logs(0);
  auto resource = by_key(rl.resource().attributes());
  // No service name is set in this test, so the fallback name is sent; the next test sets a
  // default and gets that one.
  EXPECT_EQ(resource["service.name"].string_value(), "unknown_service");
  EXPECT_EQ(resource["deployment.environment"].string_value(), "test");
  EXPECT_TRUE(resource.contains("telemetry.sdk.name"));
  EXPECT_FALSE(resource.contains("service.version"));  // records carry the program's own ids
  ASSERT_EQ(rl.scope_logs_size(), 1);
  EXPECT_EQ(rl.scope_logs(0).scope().name(), "vexora-studio");
  EXPECT_EQ(rl.scope_logs(0).scope().version(), "");
  const auto& lr = rl.scope_logs(0).log_records(0);
  EXPECT_EQ(lr.body().string_value(), "Backend ready");
  EXPECT_EQ(lr.severity_number(), 9);
  EXPECT_EQ(lr.severity_text(), "INFO");
  EXPECT_GT(lr.time_unix_nano(), 0u);
  auto attrs = by_key(lr.attributes());
  EXPECT_EQ(attrs["dataset"].string_value(), "vexora-studio");
  EXPECT_EQ(attrs["message_sequence"].int_value(), 7);
  EXPECT_TRUE(attrs["is_startup_step"].bool_value());
}

TEST(OtlpLogger, TheLogsVariablesRedirectAndAddHeadersButKeepTheBearer) {
  FakeCollector collector;
  auto settings = collector_settings(collector);
  // The logs endpoint must win over this address, or the record would not reach the collector. It
  // is used as given, without the /v1/logs that is added to a base address.
  settings.collector_base_url = "http://127.0.0.1:9";  // never reached
  settings.logs_endpoint = collector.base_url() + "/custom/logs";
  // Header values are percent-encoded here, with %20 for a space. The x-tenant header is added,
  // but the authorization entry must not displace the collector token.
  settings.logs_headers = "x-tenant=studio,authorization=Bearer%20other";
  settings.default_service_name = "studio-under-test";
  auto logger = OtlpLogger::start(settings);
  ASSERT_TRUE(logger) << logger.error();
  (*logger)->emit(record("one"));
  (*logger)->force_flush();
  ASSERT_EQ(collector.requests().size(), 1u);
  const auto req = collector.requests().front();
  EXPECT_EQ(req.target, "/custom/logs");
  EXPECT_EQ(req.header("x-tenant"), "studio");
  // header_all compares the whole list, so a second authorization header beside the right one
  // would fail too.
  EXPECT_EQ(req.header_all("authorization"), std::vector<std::string>{"Bearer collector-token"});
  kestrin::otlp::ExportLogsServiceRequest msg;
  ASSERT_TRUE(msg.ParseFromString(req.body));
  EXPECT_EQ(by_key(msg.resource_logs(0).resource().attributes())["service.name"].string_value(),
            "studio-under-test");
}

TEST(OtlpLogger, BatchValuesAreFixedAndBadSettingsAreRefused) {
  FakeCollector collector;
  // Builds the export settings without starting a logger, so the limits can be read directly. A
  // full queue of 10000 records makes 20 batches of 500.
  auto made = kestrin::telemetry::log_export_settings(collector_settings(collector), "s");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->limits.max_queue_size, 10000u);
  EXPECT_EQ(made->limits.max_export_batch_size, 500u);
  EXPECT_EQ(made->limits.schedule_delay, std::chrono::milliseconds(5000));
  EXPECT_EQ(made->endpoint.timeout, std::chrono::milliseconds(10000));

  ExportSettings missing_token = collector_settings(collector);
  // Only the token differs from settings that work, so the refusal is due to it and not to the
  // address.
  missing_token.collector_token = kestrin::Secret(std::string());
  EXPECT_FALSE(OtlpLogger::start(missing_token));
  ExportSettings bad = collector_settings(collector);
  bad.collector_base_url = "collector.example";
  auto refused = OtlpLogger::start(bad);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid collector address");
}

}  // namespace
}  // namespace vexora_studio
