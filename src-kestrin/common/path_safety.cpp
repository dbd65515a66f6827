#include "common/path_safety.hpp"

#include <vector>

namespace kestrin {
namespace {

bool has_control(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7F) return true;
  }
  return false;
}

bool has_drive_prefix(std::string_view s) {
  return s.size() >= 2 && s[1] == ':' &&
         ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z'));
}

}  // namespace

std::string_view display(PathSafetyError e) {
  switch (e) {
    case PathSafetyError::Empty: return "path is empty";
    case PathSafetyError::Absolute: return "path must be relative";
    case PathSafetyError::DrivePrefix: return "path must not name a drive";
    case PathSafetyError::ParentTraversal: return "path must not contain '..'";
    case PathSafetyError::InvalidCharacter: return "path contains an invalid character";
    case PathSafetyError::NotOneSegment: return "name must be a single path segment";
  }
  return "invalid path";
}

bool is_single_path_segment(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  if (id.find('/') != std::string_view::npos || id.find('\\') != std::string_view::npos) {
    return false;
  }
  if (id.find(':') != std::string_view::npos) return false;  // drive prefixes and NTFS streams
  return !has_control(id);
}

std::expected<std::vector<std::string>, PathSafetyError> safe_relative_segments(
    std::string_view relative) {
  if (relative.empty()) return std::unexpected(PathSafetyError::Empty);
  if (has_control(relative)) return std::unexpected(PathSafetyError::InvalidCharacter);
  if (relative.front() == '/' || relative.front() == '\\') {
    return std::unexpected(PathSafetyError::Absolute);
  }
  if (has_drive_prefix(relative)) return std::unexpected(PathSafetyError::DrivePrefix);
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= relative.size()) {
    size_t end = relative.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = relative.size();
    std::string_view seg = relative.substr(start, end - start);
    if (seg == "..") return std::unexpected(PathSafetyError::ParentTraversal);
    if (seg.find(':') != std::string_view::npos) {
      return std::unexpected(PathSafetyError::InvalidCharacter);
    }
    if (!seg.empty() && seg != ".") parts.emplace_back(seg);
    start = end + 1;
  }
  if (parts.empty()) return std::unexpected(PathSafetyError::Empty);
  return parts;
}

std::expected<std::filesystem::path, PathSafetyError> resolve_inside(
    const std::filesystem::path& base, std::string_view relative) {
  auto parts = safe_relative_segments(relative);
  if (!parts) return std::unexpected(parts.error());
  std::filesystem::path out = base;
  for (const auto& p : *parts) out /= p;
  return out;
}

}  // namespace kestrin
