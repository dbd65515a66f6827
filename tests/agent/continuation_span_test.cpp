#include "agent/actions/continuation/continuation.hpp"

#include <gtest/gtest.h>

#include <array>
#include <map>

#include "fakes/fake_collector.hpp"

namespace kestrin::agent::actions::continuation {
namespace {

using kestrin::fakes::FakeCollector;

// Export is set up once per process; this is the only test of the executable that needs it.
FakeCollector& collector() {
  static FakeCollector* c = [] {
    auto* fc = new FakeCollector();
    telemetry::ExportSettings s;
    s.collector_base_url = fc->base_url();
    s.collector_token = Secret(std::string("t0ken"));
    s.schedule_delay = std::chrono::milliseconds(20);
    EXPECT_TRUE(telemetry::init_telemetry(s));
    return fc;
  }();
  return *c;
}

// The exported attributes of every span, by span name.
std::map<std::string, std::map<std::string, otlp::AnyValue>> exported() {
  std::map<std::string, std::map<std::string, otlp::AnyValue>> out;
  for (const auto& req : collector().trace_exports()) {
    for (const auto& rs : req.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& sp : ss.spans()) {
          auto& attrs = out[sp.name()];
          for (const auto& kv : sp.attributes()) attrs[kv.key()] = kv.value();
        }
      }
    }
  }
  return out;
}

TEST(ContinuationRejected, MarksOnlyASpanThatDeclaresTheField) {
  collector();
  constexpr std::array<std::string_view, 2> kOtherFields = {"research_session_id", "latency_ms"};
  {
    telemetry::ScopedSpan step("agent.run_next_step", "kestrin::agent");
    ASSERT_TRUE(step.enabled());
    record_continuation_rejected(&step, kRunNextStepSpanFields);
  }
  {
    telemetry::ScopedSpan other("agent.other_step", "kestrin::agent");
    record_continuation_rejected(&other, kOtherFields);
  }
  record_continuation_rejected(nullptr, kRunNextStepSpanFields);  // no span: nothing happens
  ASSERT_TRUE(telemetry::force_flush());

  auto spans = exported();
  ASSERT_TRUE(spans.contains("agent.run_next_step"));
  ASSERT_TRUE(spans.contains("agent.other_step"));
  auto& step = spans["agent.run_next_step"];
  ASSERT_TRUE(step.contains(std::string(kContinuationRejectedField)));
  EXPECT_TRUE(step[std::string(kContinuationRejectedField)].bool_value());
  EXPECT_FALSE(spans["agent.other_step"].contains(std::string(kContinuationRejectedField)));
}

}  // namespace
}  // namespace kestrin::agent::actions::continuation
