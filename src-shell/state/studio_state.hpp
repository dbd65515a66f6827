// The start-up record ".studio" of the application data folder: which version last started
// completely and whether the user deferred an update. Read at every start (start_kind.hpp),
// rewritten whole at the end of a complete start-up and by the deferral of an update.
//
// A file that cannot be read, is not UTF-8 or is not a valid record is no record: never an error
// for a reader. Writers share the state files' writer lock and replace the file whole.
//
// Thread-safety: safe from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vexora_studio {

// The version text this build writes into its records and compares them with.
inline constexpr std::string_view kApplicationVersion = "0.0.97";

inline constexpr std::string_view kStudioStateFileName = ".studio";

struct StudioState {
  std::string version;
  bool setup_completed = false;
  std::string last_startup;  // RFC 3339, UTC with "+00:00"; kept as read, never parsed
  // None when the file had no such field or null there: no deferral recorded.
  std::optional<bool> pending_update;

  bool operator==(const StudioState&) const = default;
};

// The record, or the reason the text is none: a JSON error, "missing field `version`",
// "invalid type for field `setup_completed`: expected a boolean", ...
std::expected<StudioState, std::string> parse_studio_state(std::string_view text);

// The file's text: two-space indentation, one field per line, no line end after the object.
// `pending_update` is always written, as false when none is recorded.
std::string serialize_studio_state(const StudioState& state);

// Why a file gave no record.
enum class StudioReadFailure { Unreadable, Invalid };
struct StudioReadError {
  StudioReadFailure kind = StudioReadFailure::Unreadable;
  std::string detail;  // the parse error, for an invalid record
};

// The record in `app_data_dir`/.studio, or why there is none.
std::expected<StudioState, StudioReadError> load_studio_state(
    const std::filesystem::path& app_data_dir);
std::optional<StudioState> read_studio_state(const std::filesystem::path& app_data_dir);

// `time` as the records write it.
std::string studio_timestamp(std::chrono::system_clock::time_point time);

// Records `pending_update` in the file, keeping the rest of a valid record; without one, a new
// record of `version` with setup_completed false and the current time. The folder is not
// created. Errors: "Failed to serialize studio state: {}", "Failed to write studio state file:
// {}" (not logged here).
std::expected<void, std::string> write_studio_state(const std::filesystem::path& app_data_dir,
                                                    bool pending_update,
                                                    std::string_view version = kApplicationVersion);

// The end of a complete start-up: a whole new record of `version`, setup_completed true, the
// current time and `pending_update`, written without reading the old file. Same errors.
std::expected<void, std::string> write_completed_studio_state(
    const std::filesystem::path& app_data_dir, bool pending_update,
    std::string_view version = kApplicationVersion);
// The same with the process's deferral flag, read under the writers' lock: a deferral recorded
// while the start-up ends is written by whichever of the two writes comes last.
std::expected<void, std::string> write_completed_studio_state(
    const std::filesystem::path& app_data_dir, const std::atomic<bool>& pending_update,
    std::string_view version = kApplicationVersion);

}  // namespace vexora_studio
