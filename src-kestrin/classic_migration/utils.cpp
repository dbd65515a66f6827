/*
 * Lists a classic project's files, chooses artifact paths for those whose names cannot be stored,
 * reads files as text, and keeps the marker that records a migration's state.
 * collect_migration_files yields a sorted list, which artifact_renames and runtime_only_files take
 * as input; the order of that list decides which file gets which number when renamed paths
 * collide. The renames can be stored in the marker, which is written as a whole and read back with
 * checks on its form. The marker's name is shared with the collection, which leaves the marker and
 * its temporary files out.
 */
#include "classic_migration/utils.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

#include "classic_migration/log_targets.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"
#include "platform/file.hpp"

namespace kestrin::classic_migration {
namespace {

constexpr std::string_view kMarkerName = "migrated";
// Files this user alone may read, as everything in the application data folder.
constexpr uint32_t kMarkerMode = 0600;

// The marker is replaced through a temporary file beside it (".migrated.tmp-<random>"); one that a
// crash left behind is the migration's own and never one of the project's files.
bool is_marker_temporary(std::string_view name) {
  // The tests run in this order because each makes the next substr valid: after the dot and the
  // eight letters of the marker name match, the name has at least nine characters, so cutting at
  // nine cannot throw.
  return name.starts_with(".") && name.substr(1).starts_with(kMarkerName) &&
         name.substr(1 + kMarkerName.size()).starts_with(".tmp-");
}

bool is_passed_over_name(std::string_view name) {
  return name == "__pycache__" || name == "_validation" || name == ".venv";
}

// Cannot fail, as each Latin-1 byte is the code point of the same number. A byte from 0x80 up
// takes two bytes in UTF-8 (0xE9 becomes 0xC3 0xA9), so twice the input size is enough room.
std::string latin1_to_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) utf8::append(out, static_cast<char32_t>(b));
  return out;
}

// Relative on purpose: the functions that work beneath a root take the application data folder
// separately.
std::filesystem::path uploads_relative(std::string_view classic_project_id) {
  return std::filesystem::path("uploads") / std::string(classic_project_id);
}

// One name of a path as the artifact store takes it (see artifact_renames).
std::string storable_name(std::string name) {
  // Working byte by byte is fine for UTF-8, because the bytes of a multi-byte character are all
  // 0x80 or above and match none of these. "a:b.csv" becomes "a_b.csv".
  for (char& c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F || std::string_view(":<>\"|?*").find(c) != std::string_view::npos) {
      c = '_';
    }
  }
  // Walks back from the end and stops at the first other character, so "v1.2. " becomes "v1.2__"
  // and the inner dot stays. A name of dots alone, such as "..", turns into underscores.
  for (auto it = name.rbegin(); it != name.rend() && (*it == '.' || *it == ' '); ++it) *it = '_';
  // Asks the path check itself about device names, so no second list has to be kept in step with
  // it. This comes after the replacements, so it judges the name as it will be stored.
  auto refused = safe_relative_segments(name);
  if (!refused && refused.error() == PathSafetyError::ReservedName) {
    // The underscore goes before the first dot, or at the end when there is none: "nul.tar.gz"
    // becomes "nul_.tar.gz" and "con" becomes "con_".
    name.insert(std::min(name.find('.'), name.size()), "_");
  }
  return name;
}

// `path` with "_<n>" before the extension of its last name.
std::string numbered(std::string_view path, int n) {
  const size_t slash = path.rfind('/');
  const size_t name_at = slash == std::string_view::npos ? 0 : slash + 1;
  // Takes the first dot of the last name, so "data/a.tar.gz" with 2 gives "data/a_2.tar.gz"; dots
  // in folder names are not looked at.
  size_t dot = path.find('.', name_at);
  if (dot == name_at) dot = path.find('.', name_at + 1);  // ".env" has no extension to keep
  if (dot == std::string_view::npos) dot = path.size();
  return fmt::format("{}_{}{}", path.substr(0, dot), n, path.substr(dot));
}

}  // namespace

std::map<std::string, std::string> artifact_renames(const std::vector<MigrationFile>& files) {
  std::map<std::string, std::string> renames;
  std::set<std::string> taken;
  // A full pass of its own: the paths that stay as they are must be known before a new one is
  // chosen, or a rename could take the path of a file later in the list.
  for (const auto& f : files) {
    if (safe_relative_segments(f.relative_path)) taken.insert(f.relative_path);
  }
  for (const auto& f : files) {
    if (safe_relative_segments(f.relative_path)) continue;
    // The names of a file found in the folder: each one a real name there ("a:b.csv" included,
    // which only looks like a drive), so only its characters change.
    std::string path;
    size_t start = 0;
    // The bound includes the size itself, and `start` moves past it after the last part, which
    // ends the loop. Empty parts and "." are dropped, so "a//b?c" becomes "a/b_c".
    while (start <= f.relative_path.size()) {
      size_t end = f.relative_path.find('/', start);
      if (end == std::string::npos) end = f.relative_path.size();
      const std::string part = f.relative_path.substr(start, end - start);
      if (!part.empty() && part != ".") {
        if (!path.empty()) path += '/';
        path += storable_name(part);
      }
      start = end + 1;
    }
    if (path.empty()) continue;
    std::string chosen = path;
    // Numbers are put on the original `path`, not on the last attempt: with "a_b.csv" and
    // "a_b_2.csv" taken, "a:b.csv" becomes "a_b_3.csv", not "a_b_2_3.csv".
    for (int n = 2; taken.contains(chosen); ++n) chosen = numbered(path, n);
    // New paths count as taken too: "a*b" and "a?b" both map to "a_b", so the second one in the
    // list gets "a_b_2".
    taken.insert(chosen);
    renames.emplace(f.relative_path, std::move(chosen));
  }
  return renames;
}

// Compares the whole path, so "uv.lock" at the root matches while "sub/uv.lock" does not.
bool is_runtime_only(std::string_view relative_path) {
  return std::ranges::find(RUNTIME_ONLY_FILES, relative_path) != RUNTIME_ONLY_FILES.end();
}

// Walks the tree with a stack of its own instead of recursion, so deep nesting does not use up the
// call stack. The visiting order has no effect on the result, which is sorted at the end.
std::vector<MigrationFile> collect_migration_files(const std::filesystem::path& root) {
  std::vector<MigrationFile> files;
  // Folders by their path relative to the root (the root itself is the empty path): as on disk,
  // and as text with invalid sequences replaced.
  struct Folder {
    // Used to open the folder: a name with invalid sequences no longer matches the disk once it is
    // repaired, so `text` serves for the reported paths alone.
    std::filesystem::path on_disk;
    std::string text;
  };
  std::vector<Folder> stack{Folder{}};
  while (!stack.empty()) {
    Folder current = std::move(stack.back());
    stack.pop_back();
    const std::string& folder = current.text;
    std::filesystem::path folder_abs = folder.empty() ? root : root / current.on_disk;
    auto entries = platform::list_directory_beneath(root, current.on_disk);
    if (!entries) {
      log::warn(kUtilsLogTarget, "    warning: skipping unreadable directory {}: {}",
                folder_abs.string(), entries.error().message());
      continue;
    }
    for (const auto& entry : *entries) {
      std::string name = utf8::repair(entry.name);
      if (is_passed_over_name(name)) continue;
      std::string relative = folder.empty() ? name : folder + "/" + name;
      // Applies at the root and not to folders: a folder called "migrated" is walked, and a file
      // of that name deeper down is collected as the project's own.
      if (folder.empty() && (name == kMarkerName || is_marker_temporary(name)) &&
          entry.type != platform::EntryType::Directory) {
        continue;
      }
      switch (entry.type) {
        case platform::EntryType::Directory:
          stack.push_back(Folder{current.on_disk / entry.name, relative});
          break;
        case platform::EntryType::File: {
          std::string rel = relative;
          // Where a backslash is legal in a file name, "a\b.csv" is listed as "a/b.csv". The
          // relative path may therefore not lead to the file on disk; `absolute_path` keeps the
          // real name.
          std::ranges::replace(rel, '\\', '/');
          files.push_back({std::move(rel), folder_abs / entry.name});
          break;
        }
        // Not following links keeps the walk inside the root and free of cycles.
        case platform::EntryType::Symlink:
        case platform::EntryType::Other:
          break;
      }
    }
  }
  // Repaired names and replaced backslashes can give two files the same relative path; the
  // absolute path then settles their order, so repeated runs see the same list.
  std::ranges::sort(files, [](const MigrationFile& a, const MigrationFile& b) {
    if (a.relative_path != b.relative_path) return a.relative_path < b.relative_path;
    return a.absolute_path.native() < b.absolute_path.native();
  });
  return files;
}

std::vector<std::string> runtime_only_files(const std::vector<MigrationFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) {
    if (is_runtime_only(f.relative_path)) out.push_back(f.relative_path);
  }
  return out;
}

std::expected<SourceText, std::error_code> read_source_text(const std::filesystem::path& path) {
  platform::OpenOptions options;
  options.follow_symlinks = false;
  auto fd = platform::open_file(path, options);
  if (!fd) return std::unexpected(fd.error());
  auto bytes = platform::read_all(*fd);
  if (!bytes) return std::unexpected(bytes.error());
  if (utf8::is_valid(*bytes)) return SourceText{std::move(*bytes), true};
  log::warn(kUtilsLogTarget,
            "    note: {} is not valid UTF-8 -- decoding as Latin-1 for the DB record; the file on "
            "disk will still be an exact byte-for-byte copy of the original",
            path.string());
  // The false flag tells the caller that this text is a conversion and its bytes differ from those
  // on disk.
  return SourceText{latin1_to_utf8(*bytes), false};
}

std::expected<db::PooledConnection, std::string> connect_classic_db(
    const db::ProjectPoolRegistry& pools, std::string_view classic_project_id) {
  auto conn = db::get_project_pool(pools, classic_project_id);
  if (!conn) {
    return std::unexpected("failed to connect to classic project db: " + conn.error().display());
  }
  return std::move(*conn);
}

std::filesystem::path migration_marker_path(const std::filesystem::path& app_data,
                                            std::string_view classic_project_id) {
  return app_data / uploads_relative(classic_project_id) / kMarkerName;
}

std::string serialize_migration_marker(const MigrationMarker& marker) {
  // The ordered type keeps members as they are inserted, so the order of these statements is the
  // order in the file.
  nlohmann::ordered_json j;
  j["research_project_id"] = marker.research_project_id;
  j["completed"] = marker.completed;
  if (marker.failure) j["failure"] = *marker.failure;
  if (!marker.renamed_files.empty()) {
    nlohmann::ordered_json renamed = nlohmann::ordered_json::object();
    for (const auto& [from, to] : marker.renamed_files) renamed[from] = to;
    j["renamed_files"] = std::move(renamed);
  }
  return json::dump_ordered(j);
}

std::optional<MigrationMarker> read_migration_marker(const std::filesystem::path& app_data,
                                                     std::string_view classic_project_id) {
  // Checked before a path is built from the id, as an id such as "../x" would name a place outside
  // the uploads folder.
  if (!is_single_path_segment(classic_project_id)) return std::nullopt;
  auto fd = platform::open_beneath(app_data, uploads_relative(classic_project_id) / kMarkerName,
                                   platform::OpenOptions{});
  if (!fd) return std::nullopt;
  auto text = platform::read_all(*fd);
  if (!text) return std::nullopt;
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto id = doc->find("research_project_id");
  auto completed = doc->find("completed");
  if (id == doc->end() || !id->is_string() || completed == doc->end() || !completed->is_boolean()) {
    return std::nullopt;
  }
  MigrationMarker marker{id->get<std::string>(), completed->get<bool>(), std::nullopt, {}};
  if (auto failure = doc->find("failure"); failure != doc->end() && !failure->is_null()) {
    // Refuses the whole marker, unlike a malformed "renamed_files": dropping the member would make
    // a failed migration look like one without a failure.
    if (!failure->is_string()) return std::nullopt;
    marker.failure = failure->get<std::string>();
  }
  // Only informative: a member of another form is passed over.
  if (auto renamed = doc->find("renamed_files"); renamed != doc->end() && renamed->is_object()) {
    for (const auto& item : renamed->items()) {
      if (item.value().is_string()) {
        marker.renamed_files.emplace(item.key(), item.value().get<std::string>());
      }
    }
  }
  return marker;
}

std::expected<void, std::error_code> store_migration_marker(const std::filesystem::path& app_data,
                                                            std::string_view classic_project_id,
                                                            const MigrationMarker& marker) {
  if (!is_single_path_segment(classic_project_id)) {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  auto folder = uploads_relative(classic_project_id);
  // The folder has to exist before the write, which puts its temporary file beside the marker.
  if (auto made = platform::create_directories_beneath(app_data, folder, 0700); !made) {
    return std::unexpected(made.error());
  }
  // The atomic replacement means a reader finds either the old marker or the new one in full, so a
  // crash cannot leave a half-written state for the next run.
  auto written = platform::write_file_atomic_beneath(
      app_data, folder / kMarkerName, serialize_migration_marker(marker), kMarkerMode);
  if (!written) return std::unexpected(written.error());
  return {};
}

// Replaces the marker as a whole, so a failure text or renames stored earlier are gone unless the
// renames are passed in again.
std::expected<void, std::error_code> write_migration_marker(
    const std::filesystem::path& app_data, std::string_view classic_project_id,
    std::string_view research_project_id, bool completed,
    const std::map<std::string, std::string>& renamed_files) {
  return store_migration_marker(
      app_data, classic_project_id,
      MigrationMarker{std::string(research_project_id), completed, std::nullopt, renamed_files});
}

}  // namespace kestrin::classic_migration
