/*
 * Builds a temporary folder in which one version of a project's artifacts can run.
 * materialize_version_snapshot loads the file rows, creates the folder, writes the rows below
 * artifacts, has the utilities written, links uploads and data, and lastly places the project's
 * other data files, which give way to names already there. VersionSnapshotDir owns the folder, so
 * an error on the way deletes what was built. Links, file copies and free-space queries go through
 * a SnapshotFileOps, the caller's or a shared default.
 */
#include "artifacts/snapshot_materializer.hpp"

#include <fmt/format.h>

#include <unordered_set>

#include "artifacts/tree_copy.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/text.hpp"
#include "db/artifacts.hpp"
#include "platform/file.hpp"

namespace kestrin::artifacts::snapshot_materializer {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSnapshotMaterializerTarget =
    "kestrin::artifacts::snapshot_materializer";

SnapshotFileOps& default_ops() {
  static SnapshotFileOps* ops = new SnapshotFileOps();
  return *ops;
}

SnapshotFileOps& ops_or_default(SnapshotFileOps* ops) { return ops ? *ops : default_ops(); }

SnapshotError io_error(const std::error_code& ec) {
  return SnapshotError{SnapshotError::Kind::Io, ec.message()};
}

bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  // symlink_status looks at the link itself, so a link whose target is gone still counts as
  // present.
  return fs::exists(fs::symlink_status(p, ec));
}

bool is_skipped_name(const fs::path& name) {
  const std::string n = name.string();
  return n == ".venv" || n == "__pycache__" || n == ".git" || n == ".DS_Store";
}

// The extension is the text after the last dot of the name; a leading dot does not count.
bool is_python_file(const fs::path& name) {
  const std::string n = name.string();
  const size_t dot = n.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  // Case does not matter: "plot.PY" is Python, while "plot.pyc" is data.
  return ascii_iequals(std::string_view(n).substr(dot + 1), "py");
}

// A member below the snapshot folder, whose folders are made and passed without following a
// link; a link of the member's name is replaced, never written through.
std::error_code write_member(const fs::path& snapshot, const fs::path& relative,
                             std::string_view code) {
  if (auto made = platform::create_directories_beneath(snapshot, relative.parent_path()); !made) {
    return made.error();
  }
  if (auto w =
          platform::write_file_atomic_beneath(snapshot, relative, code, 0644, platform::Flush::No);
      !w) {
    return w.error();
  }
  return {};
}

// The project's folder `name` below the data folder.
fs::path project_relative(std::string_view project_id, std::string_view name = {}) {
  // The / of fs::path drops its left side when the right one is absolute, so project_id has to be
  // a single path segment; link_project_folder and materialize_version_snapshot test that before a
  // path is built from it.
  fs::path relative = fs::path("projects") / std::string(project_id);
  if (!name.empty()) relative /= std::string(name);
  return relative;
}

// A folder of the project that is not reached without a link below the data folder: the
// snapshot would link to, copy or run over what lies outside.
SnapshotError linked_folder_error(const fs::path& relative, const std::error_code& ec) {
  return SnapshotError{SnapshotError::Kind::Io,
                       fmt::format("{}: {}", relative.string(), ec.message())};
}

LinkMode next_mode(LinkMode m) {
  return m == LinkMode::Symlink ? LinkMode::HardLink : LinkMode::Copy;
}

// Gives the project's data files entries under the snapshot's artifacts folder. A file that cannot
// be placed is logged and passed over, and a lack of disk space ends the loop with success, so a
// finished snapshot can lack data files; a refused artifacts folder is the one error returned.
std::expected<void, SnapshotError> place_artifact_data(std::string_view project_id,
                                                       const fs::path& snapshot,
                                                       SnapshotFileOps& ops) {
  const fs::path app_data = app_data_path();
  const fs::path source_folder = app_data / project_relative(project_id, "artifacts");
  auto files = collect_artifact_data_files(app_data, project_relative(project_id));
  if (!files)
    return std::unexpected(
        linked_folder_error(project_relative(project_id, "artifacts"), files.error()));
  // Shared by all files: once a mode fails, the remaining files start from its successor instead
  // of failing the same way again. A symlink or hard link shares its content with the project's
  // file; Copy gives the snapshot its own.
  LinkMode mode = LinkMode::Symlink;
  bool space_checked = false;
  auto room = [&] {
    space_checked = true;
    return has_room_for_artifact_data(source_folder, snapshot, project_id, &ops);
  };
  for (const fs::path& relative : *files) {
    const fs::path source = source_folder / relative;
    const fs::path destination = snapshot / "artifacts" / relative;
    // Without this test an existing name would make the default link and copy calls fail in turn,
    // and that would also move the mode to Copy for all later files.
    if (exists_no_follow(destination)) continue;  // members and the utilities package win
    if (auto mk = platform::create_directories_beneath(
            snapshot, fs::path("artifacts") / relative.parent_path());
        !mk) {
      log::warn(kSnapshotMaterializerTarget, "[snapshot_materializer] failed to create {}: {}",
                destination.parent_path().string(), mk.error().message());
      continue;
    }
    // Reached when the file that brought the mode to Copy could not itself be copied, so space is
    // still unmeasured.
    if (mode == LinkMode::Copy && !space_checked && !room()) return {};
    bool placed = false;
    while (true) {
      std::error_code ec;
      switch (mode) {
        case LinkMode::Symlink:
          ec = ops.symlink_file(source, destination);
          break;
        case LinkMode::HardLink:
          ec = ops.hard_link(source, destination);
          break;
        case LinkMode::Copy:
          ec = ops.copy_file(source, destination);
          break;
      }
      if (!ec) {
        placed = true;
        break;
      }
      if (mode == LinkMode::Copy) {
        log::warn(kSnapshotMaterializerTarget,
                  "[snapshot_materializer] failed to link {} for {}: {}", relative.string(),
                  project_id, ec.message());
        break;
      }
      log::info(kSnapshotMaterializerTarget,
                "[snapshot_materializer] {} failed ({}); falling back to {}", link_mode_name(mode),
                ec.message(), link_mode_name(next_mode(mode)));
      mode = next_mode(mode);
    }
    // The file on which the mode fell to Copy was copied in the loop above, before space was
    // measured. The check runs now, once, and decides whether the remaining files follow.
    if (placed && mode == LinkMode::Copy && !space_checked && !room()) return {};
  }
  return {};
}

}  // namespace

VersionSnapshotDir& VersionSnapshotDir::operator=(VersionSnapshotDir&& o) noexcept {
  if (this != &o) {
    remove();
    path_ = std::move(o.path_);
    // A moved-from path has no guaranteed value; left set, it would make o delete the folder that
    // now belongs to this object.
    o.path_.clear();
  }
  return *this;
}

VersionSnapshotDir::~VersionSnapshotDir() { remove(); }

// Deletes the owned folder and forgets it, so a second call does nothing. A failure is ignored, as
// the destructor and the noexcept assignment have no way to report it, and the path is cleared
// even then.
void VersionSnapshotDir::remove() {
  if (path_.empty()) return;
  // remove_all removes a link itself, never what it points at.
  std::error_code ec;
  fs::remove_all(path_, ec);
  path_.clear();
}

std::string SnapshotError::display() const {
  return kind == Kind::Io ? fmt::format("I/O error: {}", text)
                          : fmt::format("database error: {}", text);
}

std::string_view link_mode_name(LinkMode mode) {
  switch (mode) {
    case LinkMode::Symlink:
      return "Symlink";
    case LinkMode::HardLink:
      return "HardLink";
    case LinkMode::Copy:
      return "Copy";
  }
  return "Copy";
}

std::error_code SnapshotFileOps::symlink_file(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_symlink(target, link, ec);
  return ec;
}

std::error_code SnapshotFileOps::hard_link(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_hard_link(target, link, ec);
  return ec;
}

std::error_code SnapshotFileOps::copy_file(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::copy_file(from, to, fs::copy_options::none, ec);
  return ec;
}

std::error_code SnapshotFileOps::symlink_directory(const fs::path& target, const fs::path& link) {
  std::error_code ec;
  fs::create_directory_symlink(target, link, ec);
  return ec;
}

std::expected<uint64_t, std::error_code> SnapshotFileOps::free_space(const fs::path& path) {
  return platform::free_space(path);
}

// Adds up the files below the folder with an explicit stack. Links are skipped, so a cycle of
// links cannot trap the walk. Folders and files that cannot be read add nothing, which makes the
// result an estimate; a missing folder gives 0.
uint64_t folder_size(const fs::path& folder) {
  uint64_t total = 0;
  std::vector<fs::path> stack{folder};
  while (!stack.empty()) {
    fs::path dir = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) continue;
    for (; it != end; it.increment(ec)) {
      if (ec) break;
      std::error_code st_ec;
      const fs::file_status st = it->symlink_status(st_ec);
      if (st_ec || fs::is_symlink(st)) continue;
      if (fs::is_directory(st)) {
        stack.push_back(it->path());
        continue;
      }
      std::error_code sz_ec;
      const uintmax_t size = it->file_size(sz_ec);
      if (!sz_ec) total += size;
    }
  }
  return total;
}

// Returns paths relative to the artifacts folder, in no fixed order. Python files are left out
// because the snapshot's code is written from database rows, so a script on disk does not enter it
// this way.
platform::FileResult<std::vector<fs::path>> collect_artifact_data_files(const fs::path& base,
                                                                        const fs::path& project) {
  const fs::path root = project / "artifacts";
  std::vector<fs::path> out;
  // The empty path stands for the artifacts folder itself, which is how an error there is told
  // from one further down.
  std::vector<fs::path> stack{fs::path()};
  while (!stack.empty()) {
    fs::path relative = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::list_directory_beneath(base, root / relative);
    if (!entries) {
      // The folder itself: missing is no data; anything else (a link) is refused. A folder
      // below it that vanished or was swapped for a link meanwhile is left out.
      if (!relative.empty()) continue;
      if (entries.error() == std::errc::no_such_file_or_directory) return out;
      return std::unexpected(entries.error());
    }
    for (const platform::DirectoryEntry& e : *entries) {
      const fs::path name = e.name;
      if (is_skipped_name(name)) continue;
      if (e.type == platform::EntryType::Directory) {
        stack.push_back(relative / name);
        continue;
      }
      if (e.type != platform::EntryType::File || is_python_file(name)) continue;
      out.push_back(relative / name);
    }
  }
  return out;
}

bool has_room_for_artifact_data(const fs::path& source_folder, const fs::path& destination_folder,
                                std::string_view project_id, SnapshotFileOps* file_ops) {
  // Counts the whole folder, Python files and skipped names included, so it can ask for more than
  // the copies will take.
  const uint64_t needed = folder_size(source_folder);
  auto free = ops_or_default(file_ops).free_space(destination_folder);
  if (!free) {
    log::warn(kSnapshotMaterializerTarget,
              "[snapshot_materializer] failed to check available disk space for {}: {}", project_id,
              free.error().message());
    // An unknown amount counts as enough: the copies are tried and report their own failures.
    return true;
  }
  if (*free >= needed) return true;
  log::warn(kSnapshotMaterializerTarget,
            "[snapshot_materializer] skipping artifact data copy for {}: need ~{} bytes, only {} "
            "available",
            project_id, needed, *free);
  return false;
}

// Makes folder_name under snapshot_root stand for the project's folder, by one link to the whole
// folder or else by a recursive copy. A project_id that is not a single segment, a missing folder
// and a lack of space all return success with nothing placed; a folder that fails to list for
// another reason is an error.
std::expected<void, SnapshotError> link_project_folder(std::string_view project_id,
                                                       std::string_view folder_name,
                                                       const fs::path& snapshot_root,
                                                       SnapshotFileOps* file_ops) {
  SnapshotFileOps& ops = ops_or_default(file_ops);
  if (!is_single_path_segment(project_id)) {
    log::warn(kSnapshotMaterializerTarget,
              "[snapshot_materializer] refusing unsafe project_id for {} symlink: {}", folder_name,
              project_id);
    return {};
  }
  const fs::path app_data = app_data_path();
  const fs::path relative = project_relative(project_id, folder_name);
  // The entries are not used; listing shows that the folder exists and is reached from app_data
  // without following a link.
  if (auto listed = platform::list_directory_beneath(app_data, relative); !listed) {
    if (listed.error() == std::errc::no_such_file_or_directory) return {};
    log::warn(kSnapshotMaterializerTarget,
              "[snapshot_materializer] refusing the {} folder of {}: {}", folder_name, project_id,
              listed.error().message());
    return std::unexpected(linked_folder_error(relative, listed.error()));
  }
  const fs::path source = app_data / relative;
  const fs::path destination = snapshot_root / std::string(folder_name);
  std::error_code ec = ops.symlink_directory(source, destination);
  if (!ec) return {};
  log::warn(kSnapshotMaterializerTarget,
            "[snapshot_materializer] failed to symlink {} dir for {}: {}; falling back to a "
            "recursive copy",
            folder_name, project_id, ec.message());
  const uint64_t needed = folder_size(source);
  // The destination does not exist yet, so space is asked of its parent; a bare name has no parent
  // and is used itself.
  fs::path volume = destination.parent_path();
  if (volume.empty()) volume = destination;
  auto free = ops.free_space(volume);
  if (!free) {
    log::warn(kSnapshotMaterializerTarget,
              "[snapshot_materializer] failed to check available disk space for {}: {}", project_id,
              free.error().message());
  } else if (*free < needed) {
    log::warn(kSnapshotMaterializerTarget,
              "[snapshot_materializer] skipping directory copy for {}: need ~{} bytes, only {} "
              "available",
              project_id, needed, *free);
    return {};
  }
  tree_copy::copy_artifact_tree(source, destination);
  return {};
}

std::expected<VersionSnapshotDir, SnapshotError> materialize_version_snapshot(
    std::string_view project_id, std::string_view version_id, std::string_view entity_id,
    db::Connection& conn, const MaterializeOptions& options) {
  SnapshotFileOps& ops = ops_or_default(options.file_ops);

  auto files = db::load_snapshot_member_files(conn, project_id, version_id);
  if (!files) {
    return std::unexpected(SnapshotError{SnapshotError::Kind::Database, files.error().display()});
  }
  // A version without member rows is built from its own file. When that is absent too, no artifact
  // file is written, which is not an error.
  if (files->empty()) {
    auto own = db::load_version_own_file(conn, project_id, version_id);
    if (!own) {
      return std::unexpected(SnapshotError{SnapshotError::Kind::Database, own.error().display()});
    }
    if (*own) files->push_back(std::move(**own));
  }

  fs::path parent = options.temp_parent;
  if (parent.empty()) {
    std::error_code ec;
    parent = fs::temp_directory_path(ec);
    if (ec) return std::unexpected(io_error(ec));
  }
  // mkdtemp: ".tmp" and six random letters or digits, made exclusively, then set to 0700.
  auto made = platform::create_private_temp_dir(parent, ".tmp");
  if (!made) return std::unexpected(io_error(made.error()));
  // Takes ownership at once, so an error return below deletes the folder on its way out.
  VersionSnapshotDir snapshot(*made);

  const fs::path artifacts = snapshot.path() / "artifacts";
  {
    std::error_code ec;
    fs::create_directories(artifacts, ec);
    if (ec) return std::unexpected(io_error(ec));  // the snapshot folder goes with `snapshot`
  }
  std::unordered_set<std::string> written;
  for (const auto& row : *files) {
    if (!is_safe_relative_path(row.path)) continue;
    // The first row of a path wins: with "a.py" twice, the second insert reports false and that
    // row's code is dropped.
    if (!written.insert(row.path).second) continue;
    auto file = resolve_inside(artifacts, row.path);
    if (!file) continue;
    if (std::error_code ec =
            write_member(snapshot.path(), file->lexically_relative(snapshot.path()),
                         row.code.value_or(std::string()));
        ec) {
      return std::unexpected(io_error(ec));
    }
  }

  // Runs before the data files are placed, so that a data file of the same name cannot take the
  // place of a utility file.
  if (options.write_utils_package) {
    options.write_utils_package(snapshot.path(), entity_id);
  } else {
    log::warn(kSnapshotMaterializerTarget,
              "[snapshot_materializer] the utilities package is not available; {} has no utils "
              "folder",
              snapshot.path().string());
  }

  // A refused folder fails the whole snapshot, which goes with `snapshot`.
  for (std::string_view folder : {"uploads", "data"}) {
    if (auto linked = link_project_folder(project_id, folder, snapshot.path(), &ops); !linked) {
      return std::unexpected(linked.error());
    }
  }
  // place_artifact_data builds paths from project_id without testing it. With an id that fails
  // here the snapshot holds just its rows and any utilities, as link_project_folder has passed
  // over both folders too.
  if (is_single_path_segment(project_id)) {
    if (auto placed = place_artifact_data(project_id, snapshot.path(), ops); !placed) {
      return std::unexpected(placed.error());
    }
  }
  return snapshot;
}

}  // namespace kestrin::artifacts::snapshot_materializer
