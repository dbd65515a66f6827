// SessionPhaseRegistry: what each research session's agent is doing right now, as a short text
// ("writing_code", "running_code", "interpreting_results", "compacting", "updating_dependencies",
// or any text a caller of the environment-manager methods stores). A session without an entry
// has no phase. The agent writes it while it works; the sessions API reads it.
//
// The backend owns the one registry of the process; tests build their own.
// Thread-safety: safe from any thread; no lock is held beyond one map operation.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kestrin::agent::run::session_phase {

namespace phase {
inline constexpr std::string_view kWritingCode = "writing_code";
inline constexpr std::string_view kRunningCode = "running_code";
inline constexpr std::string_view kInterpretingResults = "interpreting_results";
inline constexpr std::string_view kCompacting = "compacting";
inline constexpr std::string_view kUpdatingDependencies = "updating_dependencies";
}  // namespace phase

// True for the five phases the agent itself writes.
bool is_known_phase(std::string_view text);

class SessionPhaseRegistry {
 public:
  SessionPhaseRegistry() = default;
  SessionPhaseRegistry(const SessionPhaseRegistry&) = delete;
  SessionPhaseRegistry& operator=(const SessionPhaseRegistry&) = delete;

  // Stores the phase; none removes the session's entry.
  void set_session_phase(std::string_view session_id, std::optional<std::string_view> phase);
  std::optional<std::string> lookup_session_phase(std::string_view session_id) const;
  // Sets `phase` (none: removes the entry) only while the session's phase is still `expected`;
  // true when it did. Lets a writer put back what it replaced without overwriting a phase that
  // someone else has set since.
  bool replace_session_phase_if(std::string_view session_id, std::string_view expected,
                                std::optional<std::string_view> phase);
  size_t size() const;

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::string, Hash, std::equal_to<>> phases_;  // guarded by mu_
};

}  // namespace kestrin::agent::run::session_phase
