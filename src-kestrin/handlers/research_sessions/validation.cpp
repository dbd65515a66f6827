#include "handlers/research_sessions/validation.hpp"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "common/utf8.hpp"

namespace kestrin::handlers::research_sessions::validation {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool is_ascii_letter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Drops the text up to and including the next separator (or all of it).
void skip_component(std::string_view& p) {
  size_t i = 0;
  while (i < p.size() && !is_separator(p[i])) ++i;
  p.remove_prefix(i < p.size() ? i + 1 : i);
}

// The prefix of a Windows path, which names no file: "C:", "\\server\share", "\\?\C:",
// "\\?\UNC\server\share", "\\?\name", "\\.\device".
std::string_view without_prefix(std::string_view p) {
  if (p.size() >= 2 && is_separator(p[0]) && is_separator(p[1])) {
    p.remove_prefix(2);
    if (p.size() >= 2 && (p[0] == '?' || p[0] == '.') && is_separator(p[1])) {
      const bool verbatim = p[0] == '?';
      p.remove_prefix(2);
      if (!verbatim) {
        skip_component(p);
      } else if (p.size() >= 4 && p.substr(0, 3) == "UNC" && is_separator(p[3])) {
        p.remove_prefix(4);
        skip_component(p);
        skip_component(p);
      } else if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') {
        p.remove_prefix(2);
      } else {
        skip_component(p);
      }
    } else {
      skip_component(p);
      skip_component(p);
    }
  } else if (p.size() >= 2 && is_ascii_letter(p[0]) && p[1] == ':') {
    p.remove_prefix(2);
  }
  return p;
}

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::decode(text, i);
    if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) return true;
    i += d.length;
  }
  return false;
}

// Whether the character shows the user something else than it is, or nothing: a hidden format
// character, a blank letter, or a mark, joiner or variation selector with no shown character
// before it to carry it (at the start of the name, or after another such character).
bool is_hidden(char32_t c, bool after_shown_character) {
  return utf8::is_hidden_format_character(c) || utf8::is_blank_letter(c) ||
         (utf8::needs_base_character(c) && !after_shown_character);
}

// The name with each hidden character written as "<U+XXXX>", and the first of them; none when
// the name holds none.
std::optional<std::pair<std::string, char32_t>> with_hidden_shown(std::string_view name) {
  std::string shown;
  std::optional<char32_t> first;
  bool after_shown = false;
  for (size_t i = 0; i < name.size();) {
    utf8::Decoded d = utf8::decode(name, i);
    if (is_hidden(d.code_point, after_shown)) {
      if (!first) first = d.code_point;
      shown += fmt::format("<U+{:04X}>", static_cast<uint32_t>(d.code_point));
      after_shown = false;
    } else {
      shown.append(name.substr(i, d.length));
      after_shown = true;
    }
    i += d.length;
  }
  if (!first) return std::nullopt;
  return std::pair{std::move(shown), *first};
}

}  // namespace

std::optional<std::string> last_path_component(std::string_view name) {
  const std::string text = utf8::repair(name);
  std::string_view rest = without_prefix(text);
  std::string_view last;
  bool any = false;
  while (!rest.empty()) {
    size_t i = 0;
    while (i < rest.size() && !is_separator(rest[i])) ++i;
    std::string_view part = rest.substr(0, i);
    rest.remove_prefix(i < rest.size() ? i + 1 : i);
    if (part.empty() || part == ".") continue;
    last = part;
    any = true;
  }
  if (!any || last == ".." || has_control_character(last)) return std::nullopt;
  return std::string(last);
}

std::expected<std::string, std::string> validate_upload_entry(
    const std::optional<std::string>& file_name, uint64_t size, size_t longest_name) {
  const std::string repaired = utf8::repair(file_name.value_or(""));
  auto name = last_path_component(utf8::trim(repaired));
  if (!name || name->empty()) return std::unexpected(std::string("No file selected"));
  // Refused before anything is stored: the file could never be written under this name.
  if (name->size() > longest_name) {
    return std::unexpected(fmt::format(
        "File name {} is too long: {} bytes, where a file name holds at most {}; rename the file "
        "and upload it again",
        *name, name->size(), longest_name));
  }
  // Such a name shows the user, and the agent, another name than the one stored: "report",
  // U+202E, "vsc.exe" reads as "reportexe.csv".
  if (auto hidden = with_hidden_shown(*name)) {
    return std::unexpected(fmt::format(
        "File name {} holds the invisible or direction character U+{:04X}; rename the file and "
        "upload it again",
        hidden->first, static_cast<uint32_t>(hidden->second)));
  }
  if (size > kUploadLimitBytes) {
    return std::unexpected(fmt::format("File {} exceeds {}MB limit", *name, kUploadLimitMb));
  }
  return std::move(*name);
}

std::expected<uploads::StagedFile, ApiError> validate_upload(
    http_server::multipart::MultipartReader& reader, uint64_t limit,
    uploads::UploadStaging& staging) {
  auto file = staging.new_file();
  if (!file) {
    return std::unexpected(
        ApiError::internal(fmt::format("Failed to store upload: {}", file.error())));
  }
  while (true) {
    auto chunk = reader.read_chunk();
    if (!chunk) {
      file->discard();
      return std::unexpected(
          ApiError::bad_input(fmt::format("Malformed request body: {}", chunk.error())));
    }
    if (chunk->empty()) break;
    if (file->size() + chunk->size() > limit) {
      file->discard();
      return std::unexpected(
          ApiError::bad_input(fmt::format("File exceeds {}MB limit", kUploadLimitMb)));
    }
    if (auto w = file->write(*chunk); !w) {
      file->discard();
      return std::unexpected(
          ApiError::internal(fmt::format("Failed to store upload: {}", w.error())));
    }
  }
  file->close();
  return std::move(*file);
}

}  // namespace kestrin::handlers::research_sessions::validation
