// The stop of a project's preview process: the preview this backend started for the project is
// ended and waited for, found by the backend's own table of its previews, not by the pid the
// metadata records (which a re-registration of the environment or an unreadable file loses); a
// recorded process that is not ours counts as stopped and is never signalled. Either way the
// record's pid and port are cleared and preview_utils.py is removed from the app's folder.
//
// Thread-safety: safe from any thread; the project's reconciler makes its starts and stops one at
// a time.
#pragma once

#include <expected>
#include <string>

#include "previews/preview_process/preview_process.hpp"

namespace kestrin::previews::stop_preview {

std::expected<void, std::string> stop_preview_internal(preview_process::PreviewProcesses& processes,
                                                       const std::string& project_id);

}  // namespace kestrin::previews::stop_preview
