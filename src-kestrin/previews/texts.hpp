// The Python files a preview process finds beside its entry script, and the entry script itself.
//
// The support modules "preview_utils.py" (the preview's page frame, hooks, ready notice and
// parent guard) and "logger.py" (JSON log records and data summaries for generated code) are
// fixed texts written into the preview's folder before every start, only when the file there
// differs; "preview_utils.py" goes again at every stop, "logger.py" stays. The shim "app.py"
// imports the user's app from its folder, registers its style sheets so that the embedded page
// sees them, lets the studio's own origins embed it and serves it on HOST and PORT.
//
// Every text is written with CR LF line ends. Nothing is written or removed through a link: the
// target folder's parent is trusted, a link as the folder itself is refused, and a link in place
// of a file is replaced, never followed.
//
// Thread-safety: safe from any thread; concurrent writers of one folder write identical bytes,
// each file replaced whole.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::previews {

inline constexpr std::string_view kPreviewUtilsFile = "preview_utils.py";
inline constexpr std::string_view kLoggerFile = "logger.py";
inline constexpr std::string_view kShimFile = "app.py";

// The support modules as written (CR LF line ends, one at the end).
const std::string& preview_utils_text();
const std::string& logger_text();

// The shim for the app module `filename` ("/" separated, relative to `session_dir`) in the
// folder `session_dir`. The folder becomes a single-quoted Python literal (backslashes doubled,
// quotes and control characters escaped); the module name is `filename` without its trailing
// ".py" endings, "/" read as ".". Pure; cannot fail.
std::string build_app_shim(std::string_view session_dir, std::string_view filename);

// The module name build_app_shim imports for `filename`.
std::string shim_module_name(std::string_view filename);

// A file written beside the app at each start, as carried by the program.
struct SupportFile {
  std::string name;
  std::string text;
};

// "preview_utils.py" then "logger.py", as written.
std::vector<SupportFile> injected_preview_files();

// Writes each file into `folder`, each only when the file there is missing, unreadable, not
// UTF-8 or different. Never fails: a failure is a warning and the next file is still written.
void write_injected_preview_files(const std::filesystem::path& folder,
                                  const std::vector<SupportFile>& files);
// The same with injected_preview_files().
void write_injected_preview_files(const std::filesystem::path& folder);

// Removes "preview_utils.py" from `folder`; a missing file is fine. Never fails (a warning).
void delete_preview_utils(const std::filesystem::path& folder);

// Refuses a `filename` that is not a safe relative path of a Python module whose name parts are
// identifiers, since it becomes a path and code in the shim ("App file name is not an importable
// module: {}").
std::expected<void, std::string> check_app_filename(std::string_view filename);

// Writes the shim as "app.py" into `project_dir`, replacing an earlier one. Refused before
// anything is written: a `filename` that check_app_filename refuses. A failed write: "Failed to
// write shim: {}" with the system's error.
std::expected<void, std::string> write_app_shim(const std::filesystem::path& project_dir,
                                                std::string_view session_dir,
                                                std::string_view filename);

}  // namespace kestrin::previews
