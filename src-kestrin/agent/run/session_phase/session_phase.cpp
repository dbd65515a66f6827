/*
 * Keeps one phase text per session in a map guarded by a mutex. Having no phase means having no
 * entry, so clearing erases the entry and size() counts just the sessions with a phase. Each
 * registry method holds the lock for its whole body, and a lookup returns a copy that stays valid
 * after the lock is gone.
 */
#include "agent/run/session_phase/session_phase.hpp"

namespace kestrin::agent::run::session_phase {

bool is_known_phase(std::string_view text) {
  return text == phase::kWritingCode || text == phase::kRunningCode ||
         text == phase::kInterpretingResults || text == phase::kCompacting ||
         text == phase::kUpdatingDependencies;
}

void SessionPhaseRegistry::set_session_phase(std::string_view session_id,
                                             std::optional<std::string_view> phase) {
  std::lock_guard lock(mu_);
  if (!phase) {
    if (auto it = phases_.find(session_id); it != phases_.end()) phases_.erase(it);
    return;
  }
  // The transparent hash lets find take the view directly; a key string is built only for a new
  // session.
  if (auto it = phases_.find(session_id); it != phases_.end()) {
    it->second.assign(*phase);
  } else {
    phases_.emplace(std::string(session_id), std::string(*phase));
  }
}

std::optional<std::string> SessionPhaseRegistry::lookup_session_phase(
    std::string_view session_id) const {
  std::lock_guard lock(mu_);
  auto it = phases_.find(session_id);
  if (it == phases_.end()) return std::nullopt;
  return it->second;
}

bool SessionPhaseRegistry::replace_session_phase_if(std::string_view session_id,
                                                    std::string_view expected,
                                                    std::optional<std::string_view> phase) {
  std::lock_guard lock(mu_);
  auto it = phases_.find(session_id);
  // A missing entry never matches, not even an empty expected text. Test and change share one
  // lock, so no other writer comes between them.
  if (it == phases_.end() || it->second != expected) return false;
  if (phase) {
    it->second.assign(*phase);
  } else {
    phases_.erase(it);
  }
  return true;
}

size_t SessionPhaseRegistry::size() const {
  std::lock_guard lock(mu_);
  return phases_.size();
}

}  // namespace kestrin::agent::run::session_phase
