// PreviewStateRegistry: the process-wide state of the app previews, kept per project: what each
// preview process is doing and what it should be doing, and the reconciler tasks that close the
// gap. So far it owns only the reconcilers' task group, so that the backend's stop ends them;
// the entries arrive with the preview routes. Until then no preview runs, so stopping a
// project's preview finds nothing to stop.
//
// The backend owns the one registry of the process. Thread-safety: safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "common/task.hpp"

namespace kestrin::handlers::preview_state {

class PreviewStateRegistry {
 public:
  PreviewStateRegistry() = default;
  PreviewStateRegistry(const PreviewStateRegistry&) = delete;
  PreviewStateRegistry& operator=(const PreviewStateRegistry&) = delete;

  // Where the reconcilers run.
  TaskGroup& reconcilers() { return reconcilers_; }

  // Stops the project's running preview and waits for it to end; nothing runs yet.
  void stop_project_preview(std::string_view project_id) { (void)project_id; }

  // Stops every reconciler and waits at most `limit`; the names of those still running.
  std::vector<std::string> stop(std::chrono::steady_clock::duration limit) {
    return reconcilers_.stop_and_wait(limit);
  }

 private:
  TaskGroup reconcilers_{"preview reconciler"};
};

}  // namespace kestrin::handlers::preview_state
