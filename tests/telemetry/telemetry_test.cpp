#include "telemetry/telemetry.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "common/logging.hpp"
#include "fakes/fake_collector.hpp"
#include "telemetry/otlp_http.hpp"

namespace kestrin::telemetry {
namespace {

using kestrin::fakes::FakeCollector;

constexpr std::string_view kToken =
    "fedcba9876543210fedcba9876543210fedcba9876543210fedcba9876543210";

// Generous: force_flush returns as soon as the queue is sent; only a hung export waits this long.
constexpr std::chrono::seconds kFlushLimit{60};

// Export is set up once per process, so every test shares one collector.
FakeCollector& collector() {
  static FakeCollector* c = [] {
    auto* fc = new FakeCollector();
    ExportSettings s;
    s.collector_base_url = fc->base_url();
    s.collector_token = Secret(std::string(kToken));
    s.service_version = "1.2.3";
    s.device_id = "device-7";
    s.resource_attributes = "service.namespace=other,team=blue";
    s.default_service_name = "someone-else";
    s.schedule_delay = std::chrono::milliseconds(50);
    s.span_attribute_count_limit = 16;
    s.span_event_count_limit = 2;
    EXPECT_TRUE(init_telemetry(s));
    return fc;
  }();
  return *c;
}

std::map<std::string, otlp::AnyValue> attrs(
    const google::protobuf::RepeatedPtrField<otlp::KeyValue>& list) {
  std::map<std::string, otlp::AnyValue> out;
  for (const auto& kv : list) out[kv.key()] = kv.value();
  return out;
}

// Every span exported so far, by name.
std::map<std::string, otlp::Span> exported_spans() {
  std::map<std::string, otlp::Span> out;
  for (const auto& req : collector().trace_exports()) {
    for (const auto& rs : req.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& sp : ss.spans()) out[sp.name()] = sp;
      }
    }
  }
  return out;
}

TEST(TraceExport, SpanReachesTheCollectorWithItsFieldsAndResource) {
  collector();
  {
    ScopedSpan span("llm.call", "kestrin::llm");
    ASSERT_TRUE(span.enabled());
    span.set("prompt_source", "agent_engine_loop");
    span.set("latency_ms", 42);
    span.set("cost", 0.5);
    span.set("truncated", true);
    span.set("latency_ms", 43);  // a later value replaces the earlier one
    span.set("otel.status_code", "ERROR");
    span.add_event("retry", {{"attempt", int64_t{2}}}, Level::Warn);
  }
  ASSERT_TRUE(force_flush(kFlushLimit));
  auto requests = collector().requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/traces");
  EXPECT_EQ(requests[0].header("authorization"), "Bearer " + std::string(kToken));
  EXPECT_EQ(requests[0].header("content-type"), "application/x-protobuf");

  auto exports = collector().trace_exports();
  ASSERT_FALSE(exports.empty());
  const auto& rs = exports[0].resource_spans(0);
  auto res = attrs(rs.resource().attributes());
  EXPECT_EQ(res["service.name"].string_value(), "vexora-studio");
  EXPECT_EQ(res["service.version"].string_value(), "1.2.3");
  EXPECT_TRUE(res.contains("session_id"));
  EXPECT_EQ(res["session_id"].string_value(), "");
  EXPECT_EQ(res["device_id"].string_value(), "device-7");
  EXPECT_EQ(res["service.namespace"].string_value(), "kestrin");
  EXPECT_EQ(res["team"].string_value(), "blue");
  EXPECT_EQ(rs.scope_spans(0).scope().name(), "kestrin");

  auto spans = exported_spans();
  ASSERT_TRUE(spans.contains("llm.call"));
  const otlp::Span& sp = spans["llm.call"];
  EXPECT_EQ(sp.trace_id().size(), 16u);
  EXPECT_EQ(sp.span_id().size(), 8u);
  EXPECT_LE(sp.start_time_unix_nano(), sp.end_time_unix_nano());
  EXPECT_EQ(sp.status().code(), otlp::Status::STATUS_CODE_ERROR);
  auto a = attrs(sp.attributes());
  EXPECT_FALSE(a.contains("otel.status_code"));
  EXPECT_EQ(a["prompt_source"].string_value(), "agent_engine_loop");
  EXPECT_EQ(a["latency_ms"].int_value(), 43);
  EXPECT_DOUBLE_EQ(a["cost"].double_value(), 0.5);
  EXPECT_TRUE(a["truncated"].bool_value());
  EXPECT_EQ(a["target"].string_value(), "kestrin::llm");
  EXPECT_TRUE(a["code.file.path"].string_value().ends_with("telemetry_test.cpp"));
  EXPECT_GT(a["code.line.number"].int_value(), 0);
  EXPECT_TRUE(a.contains("thread.id") && a.contains("thread.name") && a.contains("busy_ns"));
  ASSERT_EQ(sp.events_size(), 1);
  auto ev = attrs(sp.events(0).attributes());
  EXPECT_EQ(sp.events(0).name(), "retry");
  EXPECT_EQ(ev["attempt"].int_value(), 2);
  EXPECT_EQ(ev["level"].string_value(), "WARN");
  EXPECT_EQ(ev["target"].string_value(), "kestrin::llm");
}

TEST(TraceExport, OnlyTheBackendsInfoAndAboveIsExported) {
  collector();
  {
    ScopedSpan s("kept.info", "kestrin::api");
    s.add_event("debug.detail", {}, Level::Debug);
    s.add_event("info.detail");
  }
  { ScopedSpan s("kept.error", "kestrin", Level::Error); }
  { ScopedSpan s("dropped.debug", "kestrin::api", Level::Debug); }
  { ScopedSpan s("dropped.shell", "shell::commands"); }
  EXPECT_FALSE(span_enabled("kestrin::api", Level::Trace));
  ASSERT_TRUE(force_flush(kFlushLimit));
  auto spans = exported_spans();
  ASSERT_TRUE(spans.contains("kept.info"));
  ASSERT_EQ(spans["kept.info"].events_size(), 1);
  EXPECT_EQ(spans["kept.info"].events(0).name(), "info.detail");
  EXPECT_TRUE(spans.contains("kept.error"));
  EXPECT_FALSE(spans.contains("dropped.debug"));
  EXPECT_FALSE(spans.contains("dropped.shell"));
}

TEST(TraceExport, ChildSpansShareTheTrace) {
  collector();
  {
    ScopedSpan parent("parent.op", "kestrin::agent");
    ScopedSpan child("child.op", "kestrin::agent", parent.context());
    child.set("otel.status_code", "ok");
  }
  ASSERT_TRUE(force_flush(kFlushLimit));
  auto spans = exported_spans();
  ASSERT_TRUE(spans.contains("parent.op") && spans.contains("child.op"));
  EXPECT_EQ(spans["child.op"].trace_id(), spans["parent.op"].trace_id());
  EXPECT_EQ(spans["child.op"].parent_span_id(), spans["parent.op"].span_id());
  EXPECT_TRUE(spans["parent.op"].parent_span_id().empty());
  EXPECT_EQ(spans["child.op"].status().code(), otlp::Status::STATUS_CODE_OK);
}

TEST(TraceExport, SpansKeepToTheirLimits) {
  collector();
  {
    ScopedSpan s("crowded", "kestrin::agent");
    for (int i = 0; i < 20; ++i) s.set("k" + std::to_string(i), i);
    for (int i = 0; i < 5; ++i) s.add_event("e" + std::to_string(i));
  }
  ASSERT_TRUE(force_flush(kFlushLimit));
  auto spans = exported_spans();
  ASSERT_TRUE(spans.contains("crowded"));
  const otlp::Span& sp = spans["crowded"];
  EXPECT_EQ(sp.attributes_size(), 16);
  EXPECT_EQ(sp.dropped_attributes_count(), 20u + 8u - 16u);  // 8 recorded by the span itself
  ASSERT_EQ(sp.events_size(), 2);
  EXPECT_EQ(sp.events(0).name(), "e0");
  EXPECT_EQ(sp.dropped_events_count(), 3u);
}

TEST(TraceExport, SetUpHappensOncePerProcess) {
  collector();
  ExportSettings other;
  other.collector_base_url = "http://127.0.0.1:1";
  other.collector_token = Secret("x");
  EXPECT_FALSE(init_telemetry(other));
  { ScopedSpan s("after.second.init", "kestrin"); }
  ASSERT_TRUE(force_flush(kFlushLimit));
  EXPECT_TRUE(exported_spans().contains("after.second.init"));  // still the first collector
}

TEST(ExportHeaders, KeyValueListsAreDecoded) {
  auto kv = parse_key_value_list("a=1, b = x%20y ,bad,=nokey,c=");
  std::vector<std::pair<std::string, std::string>> want = {{"a", "1"}, {"b", "x y"}, {"c", ""}};
  EXPECT_EQ(kv, want);
}

std::vector<std::string> event_names(const otlp::Span& span) {
  std::vector<std::string> out;
  for (const auto& e : span.events()) out.push_back(e.name());
  return out;
}

TEST(TraceExport, LogRecordsBecomeEventsOfTheSpanCurrentOnTheirThread) {
  collector();
  log::info("kestrin::scope", "before any span");
  {
    ScopedSpan outer("current.outer", "kestrin::scope");
    {
      ScopedSpan inner("current.inner", "kestrin::scope");
      log::info("kestrin::scope", "in inner");
    }
    // Another thread working for the outer span lends it as its current one.
    std::thread worker([&outer] {
      log::info("kestrin::scope", "worker before its scope");
      SpanScope scope(outer);
      log::warn("kestrin::worker", "from the worker");
      ScopedSpan child("current.worker_child", "kestrin::worker");
    });
    worker.join();
    log::info("kestrin::scope", "in outer");
  }
  log::info("kestrin::scope", "after every span");
  ASSERT_TRUE(force_flush(kFlushLimit));

  auto spans = exported_spans();
  const otlp::Span& outer = spans["current.outer"];
  const otlp::Span& inner = spans["current.inner"];
  const otlp::Span& child = spans["current.worker_child"];
  EXPECT_EQ(inner.parent_span_id(), outer.span_id());
  EXPECT_EQ(inner.trace_id(), outer.trace_id());
  EXPECT_EQ(child.parent_span_id(), outer.span_id());
  EXPECT_TRUE(outer.parent_span_id().empty());
  EXPECT_EQ(event_names(inner), (std::vector<std::string>{"in inner"}));
  EXPECT_EQ(event_names(outer), (std::vector<std::string>{"from the worker", "in outer"}));
  auto a = attrs(outer.events(0).attributes());
  EXPECT_EQ(a["level"].string_value(), "WARN");
  EXPECT_EQ(a["target"].string_value(), "kestrin::worker");
  EXPECT_TRUE(event_names(child).empty());
}

TEST(TraceExport, ASpanThatEndsOutOfOrderLeavesTheOthersCurrent) {
  collector();
  auto first = std::make_unique<ScopedSpan>("order.first", "kestrin::order");
  ScopedSpan second("order.second", "kestrin::order");
  first.reset();
  EXPECT_EQ(current_span(), &second);
  log::info("kestrin::order", "after the first ended");
  second.end();
  EXPECT_EQ(current_span(), nullptr);
  ASSERT_TRUE(force_flush(kFlushLimit));
  auto spans = exported_spans();
  EXPECT_TRUE(event_names(spans["order.first"]).empty());
  EXPECT_EQ(event_names(spans["order.second"]),
            (std::vector<std::string>{"after the first ended"}));
}

}  // namespace
}  // namespace kestrin::telemetry
