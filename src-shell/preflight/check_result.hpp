// The outcome of one start-up system check: what the runner logs, shows and lists as a failure.
#pragma once

#include <string>

namespace vexora_studio::preflight_checks {

enum class CheckStatus { Passed, Failed };

struct PreflightCheckResult {
  std::string id;
  CheckStatus status = CheckStatus::Passed;
  // One line that states the outcome.
  std::string message;
  bool operator==(const PreflightCheckResult&) const = default;
};

inline constexpr const char* kChecksTarget = "vexora_studio_lib::preflight_checks";

}  // namespace vexora_studio::preflight_checks
