/*
 * Gathers a classic project's exportable files in a staging folder, adds the edited pyproject.toml
 * and the wheels, and returns the zipped bytes in memory. The public builder owns the staging
 * folder's lifetime and hands the work to build_in, which runs the steps in order and stops at the
 * first error text. Copies from the project go through one helper that refuses links and existing
 * targets, so each staged path can be written only once.
 */
#include "deploy/classic_project_archive.hpp"

#include <array>
#include <fstream>
#include <system_error>
#include <vector>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "deploy/deployment_utils.hpp"
#include "platform/file.hpp"
#include "zip/zip_writer.hpp"

namespace kestrin::deploy {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClassicProjectArchiveTarget =
    "kestrin::deploy::classic_project_archive";

// Compared whole and case-sensitively with the first path part: "app.py" passes, "my_app.py" and
// "App.py" do not.
constexpr std::array<std::string_view, 10> kKeptTopLevel = {
    "app.py", "data.py", "theme.py", "logger.py",  "Procfile",
    "pages",  "utils",   "assets",   "components", "data"};
// The array size must match the list: a missing entry would be an empty view, which find() locates
// in every path, so no file would be exported.
constexpr std::array<std::string_view, 5> kSkippedParts = {"__pycache__", ".DS_Store", "Thumbs.db",
                                                           ".git", ".venv"};

// Copies the regular file `relative` below `base` (reached without following a link) to `to`.
std::expected<void, std::string> copy_beneath(const fs::path& base, const fs::path& relative,
                                              const fs::path& to) {
  // Every failure names the source path, including one that comes from opening or writing the
  // target.
  auto fail = [&](const std::error_code& ec) {
    return std::unexpected("Failed to copy " + (base / relative).string() + ": " + ec.message());
  };
  platform::OpenOptions read;
  read.follow_symlinks = false;
  auto fd = platform::open_beneath(base, relative, read);
  if (!fd) return fail(fd.error());
  auto bytes = platform::read_all(*fd);
  if (!bytes) return fail(bytes.error());
  platform::OpenOptions write;
  write.access = platform::Access::Write;
  // CreateNew makes an existing target an error instead of overwriting what was staged earlier.
  write.creation = platform::Creation::CreateNew;
  write.follow_symlinks = false;
  write.mode = 0600;
  auto out = platform::open_file(to, write);
  if (!out) return fail(out.error());
  if (auto w = platform::write_all(*out, *bytes); !w) return fail(w.error());
  return {};
}

// Walks the project depth first with an explicit stack of relative folders, starting from the
// empty path, which stands for project_dir itself. Folders are queued without a name test; the
// export rule is applied to each file's full relative path. The first folder that cannot be
// listed, created or copied into ends the walk with an error.
std::expected<void, std::string> stage_project_files(const fs::path& project_dir,
                                                     const fs::path& staging) {
  std::vector<fs::path> stack{fs::path()};
  while (!stack.empty()) {
    fs::path folder = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::list_directory_beneath(project_dir, folder);
    if (!entries) {
      return std::unexpected("Failed to read " + (project_dir / folder).string() + ": " +
                             entries.error().message());
    }
    for (const auto& entry : *entries) {
      fs::path relative = folder / entry.name;
      if (entry.type == platform::EntryType::Directory) {
        stack.push_back(std::move(relative));
        continue;
      }
      // Links, to files or folders, and anything that is not a plain file stay out.
      if (entry.type != platform::EntryType::File) continue;
      if (!utf8::is_valid(entry.name)) continue;
      std::string rel = relative.generic_string();
      // Only the text used for the rule is normalised; the target below still uses the path as
      // listed.
      std::ranges::replace(rel, '\\', '/');
      if (!is_exported_classic_file(rel)) continue;
      fs::path target = staging / relative;
      std::error_code ec;
      // Folders are made only for a file about to be copied, so empty or fully filtered folders do
      // not reach the archive.
      fs::create_directories(target.parent_path(), ec);
      if (ec) {
        return std::unexpected("Failed to create " + target.parent_path().string() + ": " +
                               ec.message());
      }
      if (auto copied = copy_beneath(project_dir, relative, target); !copied) return copied;
    }
  }
  return {};
}

std::expected<std::string, std::string> build_in(const fs::path& project_dir,
                                                 const fs::path& resources_dir,
                                                 const fs::path& staging) {
  if (auto staged = stage_project_files(project_dir, staging); !staged) {
    return std::unexpected(staged.error());
  }
  // pyproject.toml is not among the kept top-level names, so the walk never stages it and the
  // CreateNew copy below finds its target free. A link of that name fails the type test and counts
  // as absent.
  auto top = platform::list_directory_beneath(project_dir, fs::path());
  bool has_pyproject = false;
  if (top) {
    for (const auto& e : *top) {
      if (e.name == "pyproject.toml" && e.type == platform::EntryType::File) has_pyproject = true;
    }
  }
  if (has_pyproject) {
    auto copied = copy_beneath(project_dir, "pyproject.toml", staging / "pyproject.toml");
    if (!copied) {
      return std::unexpected("Failed to copy pyproject.toml: " + copied.error());
    }
    // The edit works on the staged copy, so the user's own pyproject.toml stays as it is.
    if (auto edited = update_pyproject_for_deployment(staging / "pyproject.toml"); !edited) {
      return std::unexpected(edited.error());
    }
  }
  if (auto wheels = copy_proprietary_wheels(staging, resources_dir); !wheels) {
    return std::unexpected(wheels.error());
  }
  return zip::zip_directory(staging);
}

}  // namespace

// A skipped name counts anywhere in the path: "pages/__pycache__/home.pyc" is refused although
// "pages" is kept. For a path without '/', find gives npos and substr yields the whole name, so
// "app.py" is compared as it stands.
bool is_exported_classic_file(std::string_view relative) {
  for (auto part : kSkippedParts) {
    if (relative.find(part) != std::string_view::npos) return false;
  }
  std::string_view first = relative.substr(0, relative.find('/'));
  return std::ranges::find(kKeptTopLevel, first) != kKeptTopLevel.end();
}

std::expected<std::string, std::string> build_classic_project_archive(
    const fs::path& project_dir, const fs::path& resources_dir) {
  log::info(kClassicProjectArchiveTarget, "[Export] Creating ZIP for project: {}",
            project_dir.string());
  std::error_code ec;
  fs::path temp = fs::temp_directory_path(ec);
  // Folds a failed temp path lookup into the same result type, so both failures leave through the
  // one check below.
  auto staging = ec ? platform::FileResult<fs::path>(std::unexpected(ec))
                    : platform::create_private_temp_dir(temp, "deployment_package_");
  if (!staging) return std::unexpected("Failed to create temp dir: " + staging.error().message());
  // The result is held until the staging folder has been cleaned up, so returned errors pass
  // through the cleanup too; the archive is a string and does not depend on the folder.
  auto archive = build_in(project_dir, resources_dir, *staging);
  cleanup_deployment_package(*staging);
  return archive;
}

}  // namespace kestrin::deploy
