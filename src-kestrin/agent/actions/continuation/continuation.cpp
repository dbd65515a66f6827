/*
 * Sets one flag on a span after checking that the span exists, is enabled and declares the field.
 */
#include "agent/actions/continuation/continuation.hpp"

#include <algorithm>

namespace kestrin::agent::actions::continuation {

void record_continuation_rejected(telemetry::ScopedSpan* current_span,
                                  std::span<const std::string_view> declared_fields) {
  if (current_span == nullptr || !current_span->enabled()) return;
  // A field missing from the declared list is skipped silently.
  if (std::find(declared_fields.begin(), declared_fields.end(), kContinuationRejectedField) ==
      declared_fields.end()) {
    return;
  }
  current_span->set(kContinuationRejectedField, telemetry::Value(true));
}

}  // namespace kestrin::agent::actions::continuation
