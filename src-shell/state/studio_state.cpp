/*
 * Turns the start-up record into JSON text and back, and reads and rewrites its file. Reading goes
 * from the file's bytes through a UTF-8 check to a field-by-field parse; writing goes from a
 * record through the serializer to an atomic replacement. The writers hold the shared lock around
 * store(): write_studio_state() first reads the old record and changes one field of it, while
 * write_completed_studio_state() builds a new record without reading.
 */
#include "state/studio_state.hpp"

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "credentials/credentials.hpp"
#include "json/json.hpp"
#include "platform/file.hpp"
#include "state/state_files.hpp"

namespace vexora_studio {
namespace {

// The caller already holds the writer lock, as replace_file() requires. Taking it here as well
// would deadlock, since std::mutex is not recursive.
std::expected<void, std::string> store(const std::filesystem::path& app_data_dir,
                                       const StudioState& state) {
  std::string text = serialize_studio_state(state);
  if (auto written = state_files::replace_file(app_data_dir / kStudioStateFileName, text);
      !written) {
    return std::unexpected(
        fmt::format("Failed to write studio state file: {}", written.error().message()));
  }
  return {};
}

}  // namespace

std::expected<StudioState, std::string> parse_studio_state(std::string_view text) {
  kestrin::json::ReadOptions options;
  options.repair_invalid_utf8 = false;
  auto doc = kestrin::json::parse_strict_ordered(text, options);
  if (!doc) return std::unexpected(doc.error().display());
  if (!doc->is_object()) return std::unexpected("invalid type: expected an object");
  StudioState out;
  // Gives null for an absent field, which keeps absence apart from a JSON null. The pointer refers
  // into `doc`, so values are copied out of it before returning.
  auto field = [&](const char* name) -> const nlohmann::ordered_json* {
    auto it = doc->find(name);
    return it == doc->end() ? nullptr : &*it;
  };
  auto invalid = [](std::string_view name, std::string_view expected) {
    return std::unexpected(fmt::format("invalid type for field `{}`: expected {}", name, expected));
  };
  // The required fields are checked in a fixed order and the first failure is returned: the text
  // `{}` reports only the missing `version`.
  const auto* version = field("version");
  if (!version) return std::unexpected("missing field `version`");
  if (!version->is_string()) return invalid("version", "a string");
  out.version = version->get<std::string>();
  const auto* completed = field("setup_completed");
  if (!completed) return std::unexpected("missing field `setup_completed`");
  if (!completed->is_boolean()) return invalid("setup_completed", "a boolean");
  out.setup_completed = completed->get<bool>();
  const auto* last = field("last_startup");
  if (!last) return std::unexpected("missing field `last_startup`");
  if (!last->is_string()) return invalid("last_startup", "a string");
  out.last_startup = last->get<std::string>();
  // The one optional field: absent and null both leave nullopt, while a value such as 0 or "false"
  // is refused.
  if (const auto* pending = field("pending_update"); pending && !pending->is_null()) {
    if (!pending->is_boolean()) return invalid("pending_update", "a boolean or null");
    out.pending_update = pending->get<bool>();
  }
  return out;
}

std::string serialize_studio_state(const StudioState& state) {
  nlohmann::ordered_json j;
  j["version"] = state.version;
  j["setup_completed"] = state.setup_completed;
  j["last_startup"] = state.last_startup;
  // A record read without this field gets an explicit false here, so after a write and a read it
  // no longer compares equal to the original.
  j["pending_update"] = state.pending_update.value_or(false);
  return kestrin::json::dump_ordered_pretty(j, 2);
}

std::expected<StudioState, StudioReadError> load_studio_state(
    const std::filesystem::path& app_data_dir) {
  namespace platform = kestrin::platform;
  auto fd = platform::open_file(app_data_dir / kStudioStateFileName, {});
  if (!fd) return std::unexpected(StudioReadError{});
  auto text = platform::read_all(*fd);
  // A missing file, a failed read and invalid UTF-8 all end as Unreadable without detail; only
  // text that fails to parse is reported as Invalid.
  if (!text || !kestrin::utf8::is_valid(*text)) return std::unexpected(StudioReadError{});
  auto state = parse_studio_state(*text);
  if (!state) {
    return std::unexpected(StudioReadError{StudioReadFailure::Invalid, std::move(state.error())});
  }
  return std::move(*state);
}

std::optional<StudioState> read_studio_state(const std::filesystem::path& app_data_dir) {
  auto state = load_studio_state(app_data_dir);
  if (!state) return std::nullopt;
  return std::move(*state);
}

std::string studio_timestamp(std::chrono::system_clock::time_point time) {
  return kestrin::credentials::format_rfc3339(time);
}

std::expected<void, std::string> write_studio_state(const std::filesystem::path& app_data_dir,
                                                    bool pending_update, std::string_view version) {
  {
    // The read and the write under one lock: a deferral and the end of a start-up never lose
    // each other's change.
    std::lock_guard lock(state_files::writer_lock());
    // A missing or invalid record is replaced by a new one with setup not completed, which
    // detect_start_kind() takes for a fresh install if the version is still the same.
    StudioState state = read_studio_state(app_data_dir)
                            .value_or(StudioState{
                                std::string(version), false,
                                studio_timestamp(std::chrono::system_clock::now()), std::nullopt});
    // Only this field of a loaded record changes. Its version stays too, so the `version` argument
    // matters only when a new record is made.
    state.pending_update = pending_update;
    if (auto stored = store(app_data_dir, state); !stored) return stored;
  }
  kestrin::log::debug("vexora_studio_lib::preflight_checks",
                      "Set pending_update={} in studio state", pending_update);
  return {};
}

std::expected<void, std::string> write_completed_studio_state(
    const std::filesystem::path& app_data_dir, bool pending_update, std::string_view version) {
  // A local flag that no other thread can reach lets the plain value go through the overload
  // below.
  const std::atomic<bool> flag{pending_update};
  return write_completed_studio_state(app_data_dir, flag, version);
}

std::expected<void, std::string> write_completed_studio_state(
    const std::filesystem::path& app_data_dir, const std::atomic<bool>& pending_flag,
    std::string_view version) {
  bool pending_update = false;
  {
    std::lock_guard lock(state_files::writer_lock());
    // Loaded under the lock and not before it: a deferral that sets the flag and writes the file
    // while this call waits for the lock is picked up here, not overwritten with an older false.
    pending_update = pending_flag.load();
    StudioState state{std::string(version), true,
                      studio_timestamp(std::chrono::system_clock::now()), pending_update};
    if (auto stored = store(app_data_dir, state); !stored) return stored;
  }
  kestrin::log::debug("vexora_studio_lib::preflight_checks",
                      "Wrote studio state: version={}, setup_completed={}, pending_update={}",
                      version, true, pending_update);
  return {};
}

}  // namespace vexora_studio
