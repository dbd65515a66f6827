// The Python utilities package that code run for a project imports: `utils.display_util`
// (serialising display() results, figure thumbnails), `utils.get_credential_util` (the
// project's credentials, read from the variable the run is given) and `utils.studio_data_util`
// (data frames for the embedded viewer). The texts are carried in the program and written with
// CR LF line ends into a run folder (a project folder, a preview folder or a snapshot folder)
// before every run.
//
// write_utils_package never fails its caller: each failure is a warning and the remaining files
// are still written. Files are replaced whole, so a run that imports the package while another
// run rewrites it reads the old text or the new one.
//
// Thread-safety: safe from any thread; concurrent writers of one folder write identical content.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::agent::code_steps::step_utils {

// The embedded texts with LF line ends, as they are kept in the repository.
std::string_view display_util_source();
std::string_view get_credential_util_source();
std::string_view studio_data_util_source();

// `entity_id` as the body of a double-quoted Python string literal: backslash and double quote
// escaped, control characters and non-UTF-8 bytes as \x or \u escapes, so that no id can end the
// literal or add code.
std::string python_string_body(std::string_view entity_id);

// The credential module with its namespace set to `entity_id` (CR LF line ends).
std::string credential_module(std::string_view entity_id);

// Writes utils/__init__.py (empty), utils/display_util.py, utils/get_credential_util.py and
// utils/studio_data_util.py into `run_folder`, and an empty artifacts/__init__.py when the folder
// "artifacts" already exists there. Nothing is written through a link: a link as `run_folder`
// itself, its utils or its artifacts folder is refused like any other failure.
void write_utils_package(const std::filesystem::path& run_folder, std::string_view entity_id);

}  // namespace kestrin::agent::code_steps::step_utils
