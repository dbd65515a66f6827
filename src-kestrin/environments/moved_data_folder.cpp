#include "environments/moved_data_folder.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "common/logging.hpp"
#include "environments/create_env.hpp"
#include "environments/interrupted_sync.hpp"
#include "metadata/store.hpp"
#include "platform/file.hpp"

namespace kestrin::environments {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kMovedDataFolderTarget = "kestrin::environments::moved_data_folder";
constexpr size_t kScriptHead = 4096;

// `path` as "<data folder>/<kind folder>/<name>": the data folder and the part below it; none for
// a path of another form.
std::optional<std::pair<fs::path, fs::path>> split_env_path(const std::string& text) {
  fs::path path = fs::path(text).lexically_normal();
  if (path.filename().empty()) path = path.parent_path();
  if (!path.is_absolute()) return std::nullopt;
  const fs::path kind = path.parent_path().filename();
  for (EnvType k :
       {EnvType::Project, EnvType::DataView, EnvType::ResearchSession, EnvType::ResearchProject}) {
    if (kind == env_folder_name(k)) {
      return std::pair{path.parent_path().parent_path(), kind / path.filename()};
    }
  }
  return std::nullopt;
}

// Tells an environment's path in the registry that names a folder of `app_data` as it is written
// there ("<data folder>/<kind folder>/<name>", nothing to normalise): for such a path,
// split_env_path gives this data folder and the part returned.
class OwnEnvPaths {
 public:
  explicit OwnEnvPaths(const fs::path& app_data) {
    std::string base = app_data.lexically_normal().string();
    while (base.size() > 1 && base.back() == '/') base.pop_back();
    if (fs::path(base).is_absolute() && base != "/") prefix_ = base + "/";
  }

  // The part below the data folder ("<kind folder>/<name>"); none for any other path.
  std::optional<std::string_view> below(std::string_view path) const {
    if (prefix_.empty() || !path.starts_with(prefix_)) return std::nullopt;
    const std::string_view rest = path.substr(prefix_.size());
    const size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view kind = rest.substr(0, slash);
    const std::string_view name = rest.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos) {
      return std::nullopt;
    }
    for (EnvType k : {EnvType::Project, EnvType::DataView, EnvType::ResearchSession,
                      EnvType::ResearchProject}) {
      if (kind == env_folder_name(k)) return rest;
    }
    return std::nullopt;
  }

 private:
  std::string prefix_;
};

// Whether `other` is another folder than `app_data`, not this one reached by another path.
bool another_folder(const fs::path& other, const fs::path& app_data) {
  if (other.lexically_normal() == app_data.lexically_normal()) return false;
  std::error_code ec;
  return !fs::equivalent(other, app_data, ec);
}

std::string joined(const std::set<fs::path>& paths) {
  std::vector<std::string> texts;
  for (const auto& p : paths) texts.push_back(p.string());
  return fmt::format("{}", fmt::join(texts, ", "));
}

bool names_any(std::string_view text, const std::set<fs::path>& roots) {
  for (const auto& root : roots) {
    if (text.find((root / "").string()) != std::string_view::npos) return true;
  }
  return false;
}

std::string file_head(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::string head(kScriptHead, '\0');
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

// Whether the ".venv" of `folder` names a folder below one of `roots`: its configuration (the
// interpreter's home), an interpreter link or a script's first line.
bool venv_names_another_folder(const fs::path& folder, const std::set<fs::path>& roots) {
  const fs::path venv = folder / ".venv";
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(venv, ec))) return false;
  if (names_any(file_head(venv / "pyvenv.cfg"), roots)) return true;
  for (auto it = fs::directory_iterator(venv / "bin", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    std::error_code entry_ec;
    const auto status = it->symlink_status(entry_ec);
    if (fs::is_symlink(status)) {
      if (names_any((fs::read_symlink(it->path(), entry_ec).string() + "/"), roots)) return true;
    } else if (fs::is_regular_file(status) && names_any(file_head(it->path()), roots)) {
      return true;
    }
  }
  return false;
}

// Leaves the mark of a cut creation, then removes the ".venv": whichever comes to the folder next
// makes it again from nothing, also after a kill between the two.
bool remake_environment(const fs::path& folder) {
  if (auto w = platform::write_file_atomic(folder / kPendingUvStepMark, "create\n", 0644); !w) {
    log::warn(kMovedDataFolderTarget, "Could not mark {} to be made again: {}", folder.string(),
              w.error().message());
    return false;
  }
  std::error_code ec;
  fs::remove_all(folder / ".venv", ec);
  if (ec) {
    log::warn(kMovedDataFolderTarget, "Could not remove {}: {}", (folder / ".venv").string(),
              ec.message());
  }
  return true;
}

// Replaces the link `link` with one to `target`, never leaving the entry without a link.
bool repoint(const fs::path& link, const fs::path& target) {
  const fs::path temporary = link.parent_path() / (link.filename().string() + ".kestrin-link");
  std::error_code ec;
  fs::remove(temporary, ec);
  fs::create_directory_symlink(target, temporary, ec);
  if (!ec) fs::rename(temporary, link, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return false;
  }
  return true;
}

// Removes the entry that `link` stands for: the link and the files beside it that hold the
// entry's record ("<link>.rev", "<link>.http", ...).
void drop_entry(const fs::path& link) {
  const std::string prefix = link.filename().string() + ".";
  std::error_code ec;
  fs::remove(link, ec);
  for (auto it = fs::directory_iterator(link.parent_path(), ec);
       !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().filename().string().starts_with(prefix)) {
      std::error_code remove_ec;
      fs::remove(it->path(), remove_ec);
    }
  }
}

// Makes the links of the cache in `app_data` name its own archives; the data folders their links
// named instead go into `roots`.
void take_in_cache(const fs::path& app_data, MovedDataFolder& out, std::set<fs::path>& roots) {
  const fs::path cache = app_data / "uv-cache";
  std::error_code ec;
  // A cache that is a link is shared with others, whose links are theirs to keep.
  if (!fs::is_directory(fs::symlink_status(cache, ec))) return;
  const fs::path archives = cache / "archive-v0";
  std::set<fs::path> cache_roots;
  std::vector<std::pair<fs::path, fs::path>> foreign;  // link, archive of the same id here
  std::vector<fs::path> dangling;
  for (auto it = fs::recursive_directory_iterator(cache, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path() == archives) {
      it.disable_recursion_pending();
      continue;
    }
    std::error_code entry_ec;
    if (!it->is_symlink(entry_ec)) continue;
    const fs::path target = fs::read_symlink(it->path(), entry_ec);
    if (entry_ec || !target.is_absolute() || target.parent_path().filename() != "archive-v0") {
      continue;
    }
    const fs::path own = archives / target.filename();
    if (target.parent_path() != archives) {
      const fs::path other_cache = target.parent_path().parent_path();
      std::error_code same_ec;
      if (fs::equivalent(other_cache, cache, same_ec)) continue;
      cache_roots.insert(other_cache);
      foreign.emplace_back(it->path(), own);
    } else if (!fs::exists(fs::symlink_status(own, entry_ec))) {
      dangling.push_back(it->path());
    }
  }
  if (foreign.empty() && dangling.empty()) return;
  for (const auto& [link, own] : foreign) {
    std::error_code exists_ec;
    if (fs::is_directory(own, exists_ec) && repoint(link, own)) {
      ++out.links_repointed;
    } else {
      dangling.push_back(link);
    }
  }
  for (const auto& link : dangling) drop_entry(link);
  out.entries_dropped = dangling.size();
  for (const auto& other : cache_roots) roots.insert(other.parent_path());
  log::warn(kMovedDataFolderTarget,
            "uv's cache at {} named the archives of {}: {} of its entries now name its own, and "
            "{} whose archive it lacks were removed, to be unpacked again when they are needed",
            cache.string(),
            cache_roots.empty() ? std::string("none but its own") : joined(cache_roots),
            out.links_repointed, out.entries_dropped);
}

}  // namespace

MovedDataFolder take_in_moved_data_folder(const fs::path& app_data) {
  MovedDataFolder out;
  std::set<fs::path> roots;
  take_in_cache(app_data, out, roots);

  auto data = metadata::capture_fault([] { return metadata::read_env_metadata_shared(); });
  if (!data) {
    log::warn(kMovedDataFolderTarget, "The registry cannot be read to take it in: {}",
              data.error().what());
    return out;
  }
  struct Renamed {
    std::string id, from;
    fs::path own;
  };
  std::vector<Renamed> renamed;
  std::set<fs::path> folders;  // this folder's environments
  // An entry that names this folder's environment as written matters only once another folder
  // is found, so its folder is looked up then: a start of a folder that never moved looks up
  // none of its thousands.
  const OwnEnvPaths own_paths(app_data);
  std::vector<std::string_view> here;
  for (const auto& [id, details] : (*data)->environments) {
    if (auto below = own_paths.below(details.path)) {
      here.push_back(*below);
      continue;
    }
    auto split = split_env_path(details.path);
    if (!split) continue;
    const fs::path own = app_data / split->second;
    std::error_code ec;
    if (!fs::is_directory(fs::symlink_status(own, ec))) continue;
    folders.insert(own);
    if (!another_folder(split->first, app_data)) continue;
    roots.insert(split->first);
    renamed.push_back({id, details.path, own});
  }
  std::erase_if(roots, [&](const fs::path& root) { return !another_folder(root, app_data); });
  if (roots.empty()) return out;
  for (std::string_view below : here) {
    const fs::path own = app_data / below;
    std::error_code ec;
    if (fs::is_directory(fs::symlink_status(own, ec))) folders.insert(own);
  }
  // The renames below change the registry: it is no longer held here.
  here.clear();
  data->reset();

  // Before the registry names them: a start cut between the two finds the marks.
  for (const auto& folder : folders) {
    if (venv_names_another_folder(folder, roots) && remake_environment(folder)) {
      ++out.envs_to_remake;
      log::warn(kMovedDataFolderTarget,
                "The environment at {} was made in another data folder ({}); it is made again "
                "from nothing before code runs in it",
                folder.string(), joined(roots));
    }
  }
  for (const auto& r : renamed) {
    auto written = metadata::capture_fault([&] {
      return metadata::try_update_environment(r.id, [&](EnvDetails& d) {
        if (d.path != r.from) return false;
        d.path = r.own.string();
        return true;
      });
    });
    if (!written || *written != metadata::WriteOutcome::Written) {
      log::warn(kMovedDataFolderTarget, "The registry's entry {} could not be changed: {}", r.id,
                written ? std::string(metadata::kLockTimeoutMessage) : written.error().what());
      continue;
    }
    ++out.entries_renamed;
    log::warn(kMovedDataFolderTarget,
              "The registry's environment {} named {}, in another data folder; it now names {}",
              r.id, r.from, r.own.string());
  }
  return out;
}

}  // namespace kestrin::environments
