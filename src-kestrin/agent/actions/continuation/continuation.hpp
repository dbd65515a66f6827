// Marks the agent step's span when a continuation of a cut-off reply was given up and the partial
// reply kept instead, so the trace shows which steps ran on a truncated reply.
#pragma once

#include <array>
#include <span>
#include <string_view>

#include "telemetry/telemetry.hpp"

namespace kestrin::agent::actions::continuation {

inline constexpr std::string_view kContinuationRejectedField = "agent.continuation_rejected";

// The fields the agent step's span "agent.run_next_step" declares.
inline constexpr std::array<std::string_view, 5> kRunNextStepSpanFields = {
    "research_session_id", kContinuationRejectedField, "latency_ms", "error", "otel.status_code"};

// Records true in the span's "agent.continuation_rejected" field; no effect without a span, on a
// disabled span, or on one whose declared fields do not include it.
void record_continuation_rejected(telemetry::ScopedSpan* current_span,
                                  std::span<const std::string_view> declared_fields);

}  // namespace kestrin::agent::actions::continuation
