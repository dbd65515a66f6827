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

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

bool has_control_character(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::decode(text, i);
    if (is_control(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

// The last component by the path rules, control characters and all.
std::optional<std::string_view> last_component(std::string_view text) {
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
  if (!any || last == "..") return std::nullopt;
  return last;
}

// Whether the character at `at`, outside an emoji sequence, shows the user something else than
// it is, or nothing: a hidden format character, a blank letter, a variation selector that styles
// nothing, a joiner that joins nothing, or a mark with no shown character before it to carry it
// (at the start of the name, or after another such character).
bool is_hidden(std::u32string_view name, size_t at, bool after_shown_character) {
  const char32_t c = name[at];
  if (utf8::is_hidden_format_character(c) || utf8::is_blank_letter(c)) return true;
  if (utf8::is_variation_selector(c)) return !utf8::selector_styles(name, at);
  if (c == 0x200C || c == 0x200D) return !utf8::joiner_joins(name, at);
  return utf8::needs_base_character(c) && !after_shown_character;
}

struct Unseen {
  std::string shown;  // the name with each such character written as "<U+XXXX>"
  char32_t first;
};

// The name's control characters, or else its hidden ones; none when it holds neither.
std::optional<Unseen> unseen_characters(std::string_view name) {
  const std::u32string text = utf8::decode_all(name);
  const bool controls = has_control_character(name);
  std::string shown;
  std::optional<char32_t> first;
  bool after_shown = false;
  for (size_t i = 0; i < text.size(); ++i) {
    // An emoji sequence shows as one picture, its selectors, joiners and tags included.
    if (const size_t n = utf8::emoji_length(text, i); n > 0) {
      for (const char32_t e : std::u32string_view(text).substr(i, n)) utf8::append(shown, e);
      i += n - 1;
      after_shown = true;
      continue;
    }
    const char32_t c = text[i];
    const bool hidden = is_hidden(text, i, after_shown);
    if (is_control(c) || hidden) {
      if (!first && (is_control(c) || !controls)) first = c;
      shown += fmt::format("<U+{:04X}>", static_cast<uint32_t>(c));
    } else {
      utf8::append(shown, c);
    }
    after_shown = !hidden && !is_control(c);
  }
  if (!first) return std::nullopt;
  return Unseen{std::move(shown), *first};
}

}  // namespace

std::optional<std::string> last_path_component(std::string_view name) {
  const std::string text = utf8::repair(name);
  auto last = last_component(text);
  if (!last || has_control_character(*last)) return std::nullopt;
  return std::string(*last);
}

std::expected<std::string, std::string> validate_upload_entry(
    const std::optional<std::string>& file_name, uint64_t size, size_t longest_name) {
  // Composed first: two spellings of one name are one file, stored and listed alike.
  const std::string sent = utf8::repair(file_name.value_or(""));
  const std::string text = utf8::to_nfc(sent);
  auto last = last_component(utf8::trim(text));
  if (!last || last->empty()) return std::unexpected(std::string("No file selected"));
  std::string name(*last);
  auto unseen = unseen_characters(name);
  // A control character would reach the agent's prompt and the file system as a line break or
  // worse; the user is told which one, as the name cannot be shown as it is.
  if (unseen && is_control(unseen->first)) {
    return std::unexpected(fmt::format(
        "File name {} holds the control character U+{:04X}; rename the file and upload it again",
        unseen->shown, static_cast<uint32_t>(unseen->first)));
  }
  // Refused before anything is stored: the file could never be written under this name.
  if (name.size() > longest_name) {
    // The user knows the name by the length it was sent with; composing can change that length.
    const auto as_sent = last_component(utf8::trim(sent));
    if (as_sent && as_sent->size() != name.size()) {
      return std::unexpected(fmt::format(
          "File name {} is too long: {} bytes as sent and {} bytes in the composed form (NFC) in "
          "which it is stored, where a file name holds at most {}; rename the file and upload it "
          "again",
          name, as_sent->size(), name.size(), longest_name));
    }
    return std::unexpected(fmt::format(
        "File name {} is too long: {} bytes, where a file name holds at most {}; rename the file "
        "and upload it again",
        name, name.size(), longest_name));
  }
  // Such a name shows the user, and the agent, another name than the one stored: "report",
  // U+202E, "vsc.exe" reads as "reportexe.csv"; "a", U+FE0F, ".csv" as "a.csv".
  if (unseen) {
    return std::unexpected(fmt::format(
        "File name {} holds the invisible or direction character U+{:04X}; rename the file and "
        "upload it again",
        unseen->shown, static_cast<uint32_t>(unseen->first)));
  }
  if (size > kUploadLimitBytes) {
    return std::unexpected(fmt::format("File {} exceeds {}MB limit", name, kUploadLimitMb));
  }
  return name;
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
