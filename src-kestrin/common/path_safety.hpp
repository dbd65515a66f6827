// The one place that decides whether a name or relative path from outside (request fields, LLM
// replies, archive entries, database rows) may be used on disk. Everywhere both '/' and '\'
// separate, drive prefixes ("C:") and UNC/absolute forms are refused, ".." never climbs, and the
// result stays inside its base. Names that must also hold on a Windows file system get that
// platform's name rules on top (safe_relative_segments); names that only ever live on this
// machine's disk get only the containment rules (contained_relative_segments).
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin {

enum class PathSafetyError {
  Empty,
  Absolute,
  DrivePrefix,
  ParentTraversal,
  InvalidCharacter,
  NotOneSegment,
  ReservedName,
};

std::string_view display(PathSafetyError e);

// An id that becomes a folder name: not empty, not "." or "..", no separator of either kind,
// no drive prefix (a letter and a colon at its start), no NUL or other control character. A
// colon elsewhere, spaces and trailing dots are allowed.
bool is_single_path_segment(std::string_view id);

// "invalid {field} {id}: must be a single path segment": the answer to an id from outside that
// is_single_path_segment refuses.
std::string not_one_segment_message(std::string_view field, std::string_view id);

// Splits `relative` on both separators into its segments, refusing absolute forms, drive
// prefixes, "..", control characters, the characters : < > " | ? *, segments ending in a dot or
// space and reserved device names (CON, NUL, COM1, ... with any extension); "." and empty
// segments are dropped.
std::expected<std::vector<std::string>, PathSafetyError> safe_relative_segments(
    std::string_view relative);

// A relative path of plain names that may be joined below a base folder: accepted by
// safe_relative_segments and not starting with a "." component ("./x.py" is refused, "a/./b.py"
// and "lib//a.py" are not). The empty path is refused: it names no file.
bool is_safe_relative_path(std::string_view relative);

// The segments of `relative` refusing only what could lead out of the base folder or name no
// plain file here: absolute and drive forms, "..", control characters, the empty path. Names
// that only Windows refuses ("nul.txt", "q?.csv", "x<y>.csv", "trail.") pass: for files that
// stay on this machine under the names they arrived with, such as uploads. Names that must also
// survive a Windows file system (artifacts, which are deployed) use safe_relative_segments.
std::expected<std::vector<std::string>, PathSafetyError> contained_relative_segments(
    std::string_view relative);

// As is_safe_relative_path, by the rules of contained_relative_segments.
bool is_contained_relative_path(std::string_view relative);

// base / relative, checked as above; the result is lexically inside `base`. Links are not
// followed: a caller that writes below a folder it does not own resolves them itself.
std::expected<std::filesystem::path, PathSafetyError> resolve_inside(
    const std::filesystem::path& base, std::string_view relative);

// Whether `path` is `base` or lies below it, compared component by component: /data-old does not
// lie inside /data. Both are taken as they are; callers that must not be led out by links or
// ".." resolve both first.
bool lies_within(const std::filesystem::path& path, const std::filesystem::path& base);

}  // namespace kestrin
