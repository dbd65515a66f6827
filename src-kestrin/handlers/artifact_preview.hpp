// Previews of single stored artifact versions, beside the project's own preview. Each runs under
// the preview key "preview-" + the stored version's id: the project is rebuilt as of that version
// in a snapshot folder of its own, the folder is registered as an environment borrowing the
// project's Python environment, and the preview state registry starts the app from it. The
// process-wide ArtifactPreviews lists the running ones with their snapshot folders (an entry owns
// its folder: dropping it deletes the folder) and hands out one lock per preview key, held for a
// whole start or stop, so that a start and a stop of one version run one after the other.
//
// Routes: POST /api/research-projects/{project_id}/artifacts/{artifact_id}/versions/{version}/
// preview starts (or reuses) a version's preview and answers {"port","error","preview_log"};
// DELETE /api/research-sessions/{session_id}/artifact-previews and DELETE
// /api/research-projects/{project_id}/artifact-previews stop the selected previews and answer
// {"status": "stopped"}.
//
// Lock order: a preview key's lock, then the preview state registry's locks, then the registry
// of entries; the registry's lock is never held across a wait.
//
// Thread-safety: ArtifactPreviews is safe from any thread; the backend owns the one instance.
#pragma once

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "artifacts/snapshot_materializer.hpp"
#include "handlers/request.hpp"
#include "handlers/server_state.hpp"
#include "platform/file_lock.hpp"
#include "previews/preview_state/preview_state.hpp"

namespace kestrin::handlers::artifact_preview {

inline constexpr std::string_view kPreviewKeyPrefix = "preview-";

// The waits of a version preview's stop (its start waits as every app preview run does); tests
// shorten them.
struct ArtifactPreviewSettings {
  // Between reads of the state while a preview stops, and the most counted time of that wait.
  std::chrono::milliseconds stop_poll{200};
  std::chrono::milliseconds stop_limit{10'000};
};

struct ArtifactPreviewEntry {
  std::string project_id;
  std::optional<std::string> session_id;
  std::chrono::steady_clock::time_point started_at;
  artifacts::snapshot_materializer::VersionSnapshotDir snapshot_dir;
};

class ArtifactPreviews {
 public:
  explicit ArtifactPreviews(ArtifactPreviewSettings settings = {}) : settings_(settings) {}
  ArtifactPreviews(const ArtifactPreviews&) = delete;
  ArtifactPreviews& operator=(const ArtifactPreviews&) = delete;

  const ArtifactPreviewSettings& settings() const { return settings_; }

  // The lock of one preview key, made on first use and kept for the life of the process.
  std::shared_ptr<std::mutex> environment_lock(const std::string& name);

  // Lists the preview; an entry of that name is replaced, and its folder deleted, at once.
  void insert(const std::string& name, ArtifactPreviewEntry entry);
  // Marks a listed preview as started now; false when it is not listed.
  bool touch(const std::string& name);
  // The names of the listed previews `select` picks.
  std::vector<std::string> select(
      const std::function<bool(const ArtifactPreviewEntry&)>& select) const;
  // Drops the preview's entry, deleting its folder; a name not listed is fine.
  void remove(const std::string& name);
  // Drops every entry with its folder and then each one's environment record, for the backend's
  // stop once the previews have ended: nothing is left that names a deleted folder.
  void clear(const platform::LockSchedule& metadata_lock);

 private:
  const ArtifactPreviewSettings settings_;
  std::mutex locks_mu_;
  std::map<std::string, std::shared_ptr<std::mutex>> locks_;  // guarded by locks_mu_
  mutable std::mutex entries_mu_;
  std::map<std::string, ArtifactPreviewEntry> entries_;  // guarded by entries_mu_
};

struct StartArtifactVersionPreviewRequestDto {
  static constexpr std::string_view body_name = "struct StartArtifactVersionPreviewRequestDto";
  static constexpr std::array<std::string_view, 2> positional_fields{"filename", "session_id"};
  static constexpr std::size_t positional_minimum = 1;
  std::string filename;
  std::optional<std::string> session_id;
  void read(RecordFields& f);
};

// Stops one version preview and clears its environment record, entry and snapshot folder;
// waits at most the stop limit (counted in pauses) and ends early when `st` is stopped.
void stop_artifact_preview(ArtifactPreviews& previews,
                           previews::preview_state::PreviewStateRegistry& registry,
                           const std::string& name, std::stop_token st);

Response start_artifact_version_preview(Request& request, const ServerStatePtr& state);
Response stop_session_artifact_previews(Request& request, const ServerStatePtr& state);
Response stop_project_artifact_previews(Request& request, const ServerStatePtr& state);

}  // namespace kestrin::handlers::artifact_preview
