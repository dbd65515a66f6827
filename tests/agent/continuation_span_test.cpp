/*
 * Checks that record_continuation_rejected sets its attribute only on a span whose list of
 * declared fields names it. The spans take the whole export path: each ends with its scope,
 * force_flush sends them to the fake collector, and exported() reads them back by name.
 */
#include <gtest/gtest.h>

#include <array>
#include <map>

#include "agent/actions/continuation/continuation.hpp"
#include "fakes/fake_collector.hpp"

namespace kestrin::agent::actions::continuation {
namespace {

using kestrin::fakes::FakeCollector;

FakeCollector& collector() { return kestrin::fakes::exporting_collector(); }

// The exported attributes of every span, by span name.
std::map<std::string, std::map<std::string, otlp::AnyValue>> exported() {
  // A later span of the same name replaces an earlier one, so the test gives its two spans
  // different names.
  std::map<std::string, std::map<std::string, otlp::AnyValue>> out;
  for (const auto& req : collector().trace_exports()) {
    for (const auto& rs : req.resource_spans()) {
      for (const auto& ss : rs.scope_spans()) {
        for (const auto& sp : ss.spans()) {
          out[sp.name()] = kestrin::fakes::span_attributes(sp);
        }
      }
    }
  }
  return out;
}

TEST(ContinuationRejected, MarksOnlyASpanThatDeclaresTheField) {
  // Called for its effect, before the first span starts.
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
  // Without this check, operator[] below would create an empty entry for a lost span, and the
  // absence test would pass without proof.
  ASSERT_TRUE(spans.contains("agent.other_step"));
  auto& step = spans["agent.run_next_step"];
  ASSERT_TRUE(step.contains(std::string(kContinuationRejectedField)));
  EXPECT_TRUE(step[std::string(kContinuationRejectedField)].bool_value());
  EXPECT_FALSE(spans["agent.other_step"].contains(std::string(kContinuationRejectedField)));
}

}  // namespace
}  // namespace kestrin::agent::actions::continuation
