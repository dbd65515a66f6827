/*
 * Builds the Python files that a preview needs in the project's folder, and writes or removes them
 * there. The fixed texts are turned to CR LF once and then reused, while the shim is filled from a
 * template for each session folder and app file. Support files are best effort, with failures only
 * logged, whereas write_app_shim returns its error. Check and build share shim_module_name, so the
 * name that was checked is the one the shim imports.
 */
#include "previews/texts.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/text.hpp"
#include "platform/file_stream.hpp"
#include "previews/folder_files.hpp"

namespace kestrin::previews {

namespace texts {
std::string_view logger_source();
std::string_view preview_utils_source();
std::string_view app_shim_template_source();
std::string_view shim_inline_styles_source();
std::string_view shim_external_stylesheets_source();
}  // namespace texts

namespace {

constexpr std::string_view kStartTarget = "kestrin::handlers::start_preview";
constexpr std::string_view kStopTarget = "kestrin::handlers::stop_preview";

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains `from` is not
  // expanded again and the loop ends. `from` must not be empty, since an empty one matches
  // everywhere.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// A single-quoted Python literal of `text`. Control characters are escaped too, so that no
// folder name can end the line and add code to the shim.
std::string python_single_quoted(std::string_view text) {
  // The result includes its quotes: it's becomes 'it\'s', and a line feed becomes the four
  // characters \x0a. Bytes from 0x80 up pass unchanged, so UTF-8 names stay readable.
  std::string out = "'";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\'') {
      out += "\\'";
    } else if (byte < 0x20 || byte == 0x7F) {
      out += fmt::format("\\x{:02x}", byte);
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

bool is_identifier(std::string_view part) {
  if (part.empty()) return false;
  for (std::size_t i = 0; i < part.size(); ++i) {
    const auto c = static_cast<unsigned char>(part[i]);
    // Each byte of a non-ASCII character counts as a letter, since Python allows such letters in
    // names; which characters they form is not examined.
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80;
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return true;
}

// Whether `module` is a dotted path of identifiers, as `from {module} import app` needs.
bool is_importable(std::string_view module) {
  std::size_t start = 0;
  while (true) {
    std::size_t dot = module.find('.', start);
    // Without a further dot, `dot` is npos and the length is huge, but substr stops at the end of
    // the text. An empty part fails, so "a..b", ".a" and "a." are all refused.
    if (!is_identifier(module.substr(start, dot - start))) return false;
    if (dot == std::string_view::npos) return true;
    start = dot + 1;
  }
}

}  // namespace

const std::string& preview_utils_text() {
  // Converted on the first call and kept, so later calls return the same string without copying
  // it.
  static const std::string text = with_crlf(texts::preview_utils_source());
  return text;
}

const std::string& logger_text() {
  static const std::string text = with_crlf(texts::logger_source());
  return text;
}

// Turns a relative file name into a dotted module name: "pages/home.py" gives "pages.home". It
// does not validate; check_app_filename does that on the result.
std::string shim_module_name(std::string_view filename) {
  std::string name(filename);
  while (name.ends_with(".py")) name.resize(name.size() - 3);
  for (char& c : name) {
    if (c == '/') c = '.';
  }
  return name;
}

std::string build_app_shim(std::string_view session_dir, std::string_view filename) {
  std::string text = with_crlf(texts::app_shim_template_source());
  // The quoting function adds the quotes itself, so the template must hold this placeholder bare.
  replace_all(text, "{session_dir_repr}", python_single_quoted(session_dir));
  replace_all(text, "{module_name}", shim_module_name(filename));
  // The template is already in CR LF form, so the inserted style texts are converted too;
  // otherwise the shim would mix line ends.
  replace_all(text, "{inline_index_css}", with_crlf(texts::shim_inline_styles_source()));
  replace_all(text, "{external_stylesheets_css}",
              with_crlf(texts::shim_external_stylesheets_source()));
  return text;
}

std::vector<SupportFile> injected_preview_files() {
  return {{std::string(kPreviewUtilsFile), preview_utils_text()},
          {std::string(kLoggerFile), logger_text()}};
}

void write_injected_preview_files(const std::filesystem::path& folder) {
  write_injected_preview_files(folder, injected_preview_files());
}

void write_injected_preview_files(const std::filesystem::path& folder,
                                  const std::vector<SupportFile>& files) {
  const folder_files::Beneath at = folder_files::split(folder);
  for (const auto& [name, text] : files) {
    // Three outcomes: an error is logged and the file overwritten, an empty optional leads to a
    // plain write, and equal text skips the write so that an unchanged file is not touched.
    auto existing = folder_files::read_text(at, name);
    if (!existing) {
      log::warn(kStartTarget, "Failed to read existing {}, will overwrite: {}", name,
                existing.error().message());
    } else if (*existing && **existing == text) {
      log::debug(kStartTarget, "Skipping write of {} (content unchanged)", name);
      continue;
    }
    // A failure is logged and the loop goes on, so one file that cannot be written does not keep
    // the others back.
    if (auto err = folder_files::write(at, name, text)) {
      log::warn(kStartTarget, "Failed to write {}: {}", name, err.message());
    } else {
      log::debug(kStartTarget, "Wrote {} to {}", name, (folder / name).string());
    }
  }
}

// Removes preview_utils.py only; the logger file written beside it stays.
void delete_preview_utils(const std::filesystem::path& folder) {
  const folder_files::Beneath at = folder_files::split(folder);
  const std::filesystem::path path = folder / kPreviewUtilsFile;
  auto removed = platform::remove_beneath(at.base, at.folder / kPreviewUtilsFile);
  if (removed) {
    // Finding nothing to delete is normal, for instance on a second stop, so it is logged at debug
    // level and not as a warning.
    log::debug(kStopTarget, "Deleted preview_utils.py from {}", folder.string());
  } else if (removed.error() == std::errc::no_such_file_or_directory) {
    log::debug(kStopTarget, "preview_utils.py not found at {}, nothing to delete", path.string());
  } else {
    log::warn(kStopTarget, "Failed to delete preview_utils.py at {}: {}", path.string(),
              removed.error().message());
  }
}

std::expected<void, std::string> check_app_filename(std::string_view filename) {
  // The backslash is refused on its own because shim_module_name turns only "/" into a dot.
  // "pages/home.py" passes, while "my-app.py" fails as "my-app" is no identifier.
  if (!is_safe_relative_path(filename) || filename.find('\\') != std::string_view::npos ||
      !is_importable(shim_module_name(filename))) {
    return std::unexpected(fmt::format("App file name is not an importable module: {}", filename));
  }
  return {};
}

std::expected<void, std::string> write_app_shim(const std::filesystem::path& project_dir,
                                                std::string_view session_dir,
                                                std::string_view filename) {
  // Checked before anything is written, because the module name goes into the shim unquoted as
  // Python code.
  if (auto checked = check_app_filename(filename); !checked) return checked;
  const folder_files::Beneath at = folder_files::split(project_dir);
  if (auto err = folder_files::write(at, kShimFile, build_app_shim(session_dir, filename))) {
    return std::unexpected(fmt::format("Failed to write shim: {}", err.message()));
  }
  return {};
}

}  // namespace kestrin::previews
