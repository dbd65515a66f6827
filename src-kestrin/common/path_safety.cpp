/*
 * Checks relative paths purely as text, without touching the file system, and splits them into
 * segments. contained_relative_segments() does the splitting and keeps the result below its base;
 * safe_relative_segments() builds on it and also refuses names that Windows treats specially.
 * resolve_inside() joins the stricter result to a base, and the two yes-or-no checks wrap one
 * level each.
 */
#include "common/path_safety.hpp"

#include <fmt/format.h>

#include <vector>

#include "common/text.hpp"

namespace kestrin {
namespace {

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

// Matches "C:x" as well as "C:/x": without a separator the path is relative to the drive's current
// folder, not to the base.
bool has_drive_prefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

// Names that Windows opens as a device instead of a file in any folder, whatever the extension
// ("nul.txt", "COM1 .log").
bool is_reserved_device_name(std::string_view seg) {
  std::string_view stem = seg.substr(0, seg.find('.'));
  while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
  auto is = [&](std::string_view name) { return ascii_iequals(stem, name); };
  if (is("CON") || is("PRN") || is("AUX") || is("NUL") || is("CONIN$") || is("CONOUT$")) {
    return true;
  }
  // "COM" and "LPT" are device names only with a digit after them, so the bare three letters pass,
  // as does "COM10" further down.
  if (stem.size() < 4) return false;
  std::string_view head = stem.substr(0, 3);
  if (!ascii_iequals(head, "COM") && !ascii_iequals(head, "LPT")) return false;
  std::string_view tail = stem.substr(3);
  if (tail.size() == 1) return tail[0] >= '0' && tail[0] <= '9';
  // Each superscript digit takes two bytes in UTF-8, so the one-byte test above cannot match it.
  return tail == "\xC2\xB9" || tail == "\xC2\xB2" || tail == "\xC2\xB3";  // superscript 1, 2, 3
}

}  // namespace

std::string_view display(PathSafetyError e) {
  switch (e) {
    case PathSafetyError::Empty:
      return "path is empty";
    case PathSafetyError::Absolute:
      return "path must be relative";
    case PathSafetyError::DrivePrefix:
      return "path must not name a drive";
    case PathSafetyError::ParentTraversal:
      return "path must not contain '..'";
    case PathSafetyError::InvalidCharacter:
      return "path contains an invalid character";
    case PathSafetyError::NotOneSegment:
      return "name must be a single path segment";
    case PathSafetyError::ReservedName:
      return "path uses a reserved device name";
  }
  return "invalid path";
}

bool is_single_path_segment(std::string_view id) {
  // Appended to a folder, "." would name the folder itself and ".." its parent, not an entry in
  // it.
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    return false;
  }
  // Only a leading "X:" is a drive component; a colon elsewhere leaves one plain name ("ab:c").
  if (has_drive_prefix(id)) return false;
  return !has_control(id);
}

std::string not_one_segment_message(std::string_view field, std::string_view id) {
  return fmt::format("invalid {} {}: must be a single path segment", field, id);
}

std::expected<std::vector<std::string>, PathSafetyError> contained_relative_segments(
    std::string_view relative) {
  // Has to come first, since front() below needs at least one character.
  if (relative.empty()) return std::unexpected(PathSafetyError::Empty);
  if (has_control(relative)) return std::unexpected(PathSafetyError::InvalidCharacter);
  if (relative.front() == '/' || relative.front() == '\\') {
    return std::unexpected(PathSafetyError::Absolute);
  }
  if (has_drive_prefix(relative)) return std::unexpected(PathSafetyError::DrivePrefix);
  std::vector<std::string> parts;
  size_t start = 0;
  // Both separators split on every platform, and empty or "." segments are dropped: "a//./b\c"
  // gives a, b, c. After a trailing separator start equals the size, where substr still works and
  // yields an empty segment.
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view seg = relative.substr(start, end - start);
    // Refused even where it would cancel out, as in "a/../b".
    if (seg == "..") return std::unexpected(PathSafetyError::ParentTraversal);
    if (!seg.empty() && seg != ".") parts.emplace_back(seg);
    start = end + 1;
  }
  // Input made only of dots and separators, such as "./.", names nothing and counts as empty.
  if (parts.empty()) return std::unexpected(PathSafetyError::Empty);
  return parts;
}

std::expected<std::vector<std::string>, PathSafetyError> safe_relative_segments(
    std::string_view relative) {
  auto parts = contained_relative_segments(relative);
  if (!parts) return parts;
  // The split never yields an empty segment, so back() below is valid.
  for (const std::string& seg : *parts) {
    // On Windows a colon names an alternate data stream and the others are refused in names.
    if (seg.find_first_of(":<>\"|?*") != std::string::npos) {
      return std::unexpected(PathSafetyError::InvalidCharacter);
    }
    // Windows stores a name without its trailing dots and spaces, so "a." would reach the file "a"
    // and ". ." or "... " would not stay the name they look like.
    if (seg.back() == '.' || seg.back() == ' ') {
      return std::unexpected(PathSafetyError::InvalidCharacter);
    }
    if (is_reserved_device_name(seg)) return std::unexpected(PathSafetyError::ReservedName);
  }
  return parts;
}

bool is_safe_relative_path(std::string_view relative) {
  // Asks for more than the split does: "./a" is refused here although it would split into "a",
  // while "a/./b" passes. A name like ".git" is unaffected, because the whole first segment is
  // compared.
  if (relative.substr(0, relative.find_first_of("/\\")) == ".") return false;
  return safe_relative_segments(relative).has_value();
}

bool is_contained_relative_path(std::string_view relative) {
  if (relative.substr(0, relative.find_first_of("/\\")) == ".") return false;
  return contained_relative_segments(relative).has_value();
}

std::expected<std::filesystem::path, PathSafetyError> resolve_inside(
    const std::filesystem::path& base, std::string_view relative) {
  auto parts = safe_relative_segments(relative);
  if (!parts) return std::unexpected(parts.error());
  std::filesystem::path out = base;
  // Appending an absolute path or one with a drive would replace what out holds; the checks above
  // leave only plain names, so each step goes one level deeper.
  for (const auto& p : *parts) out /= p;
  return out;
}

// Compares whole components, so "/data/ab" is not within "/data/a" as a string prefix test would
// say. A path lies within itself, and an empty base holds everything. Neither argument is
// normalised here, so callers pass both in the same form.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& base) {
  auto p = path.begin();
  for (const auto& b : base) {
    // "/data/" iterates as "/", "data" and an empty component, which would fail to match the "x"
    // of "/data/x".
    if (b.empty()) continue;  // a trailing separator
    if (p == path.end() || *p != b) return false;
    ++p;
  }
  return true;
}

}  // namespace kestrin
