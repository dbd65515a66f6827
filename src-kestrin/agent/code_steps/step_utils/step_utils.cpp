/*
 * Produces the texts of the Python utilities package and writes them into a run folder.
 * credential_module escapes the id with python_string_body and puts it into the embedded source;
 * write_utils_package then writes that text beside the other modules, with paths given relative to
 * the run folder's parent. Failures are logged and do not stop the remaining writes, apart from
 * the utils files when their folder could not be made.
 */
#include "agent/code_steps/step_utils/step_utils.hpp"

#include <fmt/format.h>

#include <system_error>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "platform/file.hpp"

namespace kestrin::agent::code_steps::step_utils {

namespace {

constexpr std::string_view kStepUtilsTarget = "kestrin::agent::step_utils";
constexpr std::string_view kPreviewTarget = "kestrin::flarn_app_preview";
constexpr std::string_view kPlaceholder = "<entity_id>";
constexpr uint32_t kFileMode = 0644;

// Writes `relative` below `base` without following a link on the way.
std::error_code write_whole(const std::filesystem::path& base,
                            const std::filesystem::path& relative, std::string_view text) {
  auto written =
      platform::write_file_atomic_beneath(base, relative, text, kFileMode, platform::Flush::No);
  // An empty error code means success, which lets callers test the result directly in an `if`.
  return written ? std::error_code() : written.error();
}

}  // namespace

std::string python_string_body(std::string_view entity_id) {
  std::string out;
  std::size_t i = 0;
  while (i < entity_id.size()) {
    utf8::Decoded d = utf8::decode(entity_id, i);
    if (!d.ok()) {
      // Only the one offending byte is consumed, so decoding resumes at the next byte: FF followed
      // by "a" becomes \xff and then a.
      out += fmt::format("\\x{:02x}", static_cast<unsigned char>(entity_id[i]));
      i += 1;
      continue;
    }
    const char32_t c = d.code_point;
    if (c == '\\' || c == '"') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      // A line feed becomes \x0a here, so no raw line break reaches the one-line literal.
      out += fmt::format("\\x{:02x}", static_cast<uint32_t>(c));
    } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029) {
      // Four hex digits are enough, as the largest code point in this branch is U+2029.
      out += fmt::format("\\u{:04x}", static_cast<uint32_t>(c));
    } else {
      out.append(entity_id.substr(i, d.length));
    }
    i += d.length;
  }
  return out;
}

std::string credential_module(std::string_view entity_id) {
  std::string text(get_credential_util_source());
  const std::string body = python_string_body(entity_id);
  // The search resumes behind the inserted body. An id that itself contains the placeholder would
  // otherwise be found again and again, and the loop would not end.
  for (std::size_t at = text.find(kPlaceholder); at != std::string::npos;
       at = text.find(kPlaceholder, at + body.size())) {
    text.replace(at, kPlaceholder.size(), body);
  }
  return with_crlf(text);
}

void write_utils_package(const std::filesystem::path& run_folder, std::string_view entity_id) {
  // Only the run folder's parent is trusted: a link as the run folder, its utils or its artifacts
  // folder is refused, so the package is never written outside it.
  std::filesystem::path folder = run_folder.lexically_normal();
  // A path such as "runs/p1/" has an empty last component; its parent path "runs/p1" has the real
  // folder name, which the two lines below rely on.
  if (folder.filename().empty()) folder = folder.parent_path();
  const std::filesystem::path base = folder.parent_path();
  const std::filesystem::path utils = folder.filename() / "utils";
  if (auto made = platform::create_directories_beneath(base, utils); !made) {
    log::warn(kStepUtilsTarget, "[write_utils_package] Failed to create utils dir: {}",
              made.error().message());
  } else {
    const std::pair<std::string_view, std::string> files[] = {
        {"__init__.py", std::string()},
        {"display_util.py", with_crlf(display_util_source())},
        {"get_credential_util.py", credential_module(entity_id)},
        {"studio_data_util.py", with_crlf(studio_data_util_source())},
    };
    for (const auto& [name, text] : files) {
      if (auto err = write_whole(base, utils / name, text)) {
        log::warn(kStepUtilsTarget, "[write_utils_package] Failed to write utils/{}: {}", name,
                  err.message());
      }
    }
  }
  // A link named "artifacts" is no real folder and gets no marker.
  const std::filesystem::path artifacts = folder.filename() / "artifacts";
  // This step does not depend on the one above and runs even when the utils folder could not be
  // created.
  if (platform::is_directory_beneath(base, artifacts)) {
    if (auto err = write_whole(base, artifacts / "__init__.py", "")) {
      log::warn(kPreviewTarget, "[write_app_utils] Failed to write artifacts/__init__.py: {}",
                err.message());
    }
  }
}

}  // namespace kestrin::agent::code_steps::step_utils
