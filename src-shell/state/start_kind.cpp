/*
 * Classifies a start by comparing the stored start-up record with the running version, and names
 * the result for display. A record that cannot be loaded is logged and counts as a fresh install,
 * so the caller gets an answer in that case too.
 */
#include "state/start_kind.hpp"

#include "common/logging.hpp"

namespace vexora_studio {

std::string_view start_kind_name(StartKind kind) {
  switch (kind) {
    case StartKind::FreshInstall:
      return "FreshInstall";
    case StartKind::Upgrade:
      return "Upgrade";
    case StartKind::Subsequent:
      return "Subsequent";
  }
  return "?";
}

StartKindResult detect_start_kind(const std::filesystem::path& app_data_dir,
                                  std::string_view version) {
  constexpr std::string_view kTarget = "vexora_studio_lib::preflight_checks";
  auto loaded = load_studio_state(app_data_dir);
  if (!loaded) {
    if (loaded.error().kind == StudioReadFailure::Unreadable) {
      kestrin::log::info(kTarget, "No .studio file found, fresh install");
    } else {
      kestrin::log::warn(kTarget, "Failed to parse .studio file: {}, treating as fresh install",
                         loaded.error().detail);
    }
    return {};
  }
  StartKindResult out;
  // The version is compared first, so a record of another version means an upgrade even when its
  // setup was never completed.
  if (loaded->version != version) {
    kestrin::log::info(kTarget, "Version changed from {} to {}, upgrade startup", loaded->version,
                       version);
    out.kind = StartKind::Upgrade;
  } else if (loaded->setup_completed) {
    kestrin::log::info(kTarget, "Version unchanged ({}), subsequent startup", version);
    out.kind = StartKind::Subsequent;
  } else {
    kestrin::log::info(kTarget, "Setup not completed, treating as fresh install");
    out.kind = StartKind::FreshInstall;
  }
  // Moved out last, because the comparisons and log lines above still read from `loaded`.
  out.record = std::move(*loaded);
  return out;
}

}  // namespace vexora_studio
