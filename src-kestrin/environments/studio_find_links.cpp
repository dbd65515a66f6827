/*
 * Repairs the find-links list of a pyproject.toml in two layers. repair_find_links works on a
 * parsed document in memory and reports what it dropped and added; point_at_studio_wheels puts the
 * file work around it: read, parse, repair, serialize, mark, write. The document is edited only
 * after its whole list has been checked, and the file is touched only once the new text exists in
 * full, so a fault found earlier leaves both as they were.
 */
#include "environments/studio_find_links.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <optional>
#include <system_error>

#include "common/logging.hpp"
#include "environments/env_files.hpp"
#include "environments/pyproject.hpp"
#include "environments/templates.hpp"
#include "utils/global_state.hpp"

namespace kestrin::environments {
namespace {

constexpr std::string_view kStudioFindLinksTarget = "kestrin::environments::studio_find_links";

// A plain substring test, so a file URL counts as a URL too and is not looked up on disk.
bool is_url(std::string_view link) { return link.find("://") != std::string_view::npos; }

// Whether a local entry has the form the templates give the studio's folder:
// "<resources>/resources".
bool shaped_like_studio_folder(const std::filesystem::path& local) {
  // Judged on the text alone, since the folder in question is usually gone: "/opt/a/resources/"
  // has an empty filename after normalising, its parent path "/opt/a/resources" ends in
  // "resources" and matches.
  std::filesystem::path p = local.lexically_normal();
  if (p.filename().empty()) p = p.parent_path();  // a trailing separator
  return p.filename() == "resources";
}

}  // namespace

// The pointer refers into `doc` and is good only while that table stays in place. A key of another
// kind is refused, not replaced, so no value of the user's is lost.
std::expected<toml::table*, std::string> tool_uv_table(toml::table& doc) {
  auto level = [](toml::table& parent, std::string_view key,
                  std::string_view refusal) -> std::expected<toml::table*, std::string> {
    if (!parent.contains(key)) parent.insert(key, toml::table{});
    toml::table* t = parent[key].as_table();
    if (t == nullptr) return std::unexpected(std::string(refusal));
    return t;
  };
  auto tool = level(doc, "tool", "[tool] is not a table");
  if (!tool) return tool;
  return level(**tool, "uv", "[tool.uv] is not a table");
}

std::expected<FindLinksRepair, std::string> repair_find_links(toml::table& doc,
                                                              const std::filesystem::path& base,
                                                              FindLinksRepairMode mode) {
  // Empty when the path is not valid UTF-8. With no folder to put in, no entry is taken out
  // either.
  const std::string studio = find_links_folder(utils::global_resources_path());
  if (studio.empty()) return FindLinksRepair{};
  // Read before anything is made, so that a file left alone gains no empty tables.
  const toml::node* listed = nullptr;
  if (const toml::table* tool = doc["tool"].as_table()) {
    if (const toml::table* uv = (*tool)["uv"].as_table()) listed = uv->get("find-links");
  }
  // Without a list there is nothing to drop, and this mode adds only in exchange for a drop.
  // Migration goes on with an empty `kept` and adds the studio's folder.
  if (listed == nullptr && mode == FindLinksRepairMode::Environment) return FindLinksRepair{};

  FindLinksRepair repair;
  std::vector<std::string> kept;
  if (listed != nullptr) {
    const toml::array* links = listed->as_array();
    if (links == nullptr) return std::unexpected("[tool.uv.find-links] is not an array");
    for (const toml::node& n : *links) {
      const auto* link = n.as_string();
      if (link == nullptr) return std::unexpected("[tool.uv.find-links] holds a non-string item");
      const std::string& text = link->get();
      std::error_code ec;
      const std::filesystem::path local =
          std::filesystem::path(text).is_absolute() ? std::filesystem::path(text) : base / text;
      // The disk is asked last, and only about local entries the mode lets go. With base
      // "/envs/a", the entry "../old/resources" is looked for at "/envs/a/../old/resources".
      const bool droppable =
          mode == FindLinksRepairMode::Migration || shaped_like_studio_folder(local);
      if (!is_url(text) && droppable && !std::filesystem::exists(local, ec)) {
        repair.dropped.push_back(text);
        continue;
      }
      kept.push_back(text);
    }
  }
  // In Environment mode ["/old/resources", "/my/wheels"] with the first one gone becomes
  // ["/my/wheels", studio]; had both existed, the list would stay without the studio's folder. The
  // comparison is by exact text and keeps the folder from being listed twice.
  const bool wanted = mode == FindLinksRepairMode::Migration || !repair.dropped.empty();
  if (wanted && std::ranges::find(kept, studio) == kept.end()) {
    kept.push_back(studio);
    repair.added_studio = true;
  }
  if (!repair.changed()) return repair;
  auto uv = tool_uv_table(doc);
  if (!uv) return std::unexpected(uv.error());
  // `kept` holds copies of the strings, because the assignment below destroys the array that
  // `links` points into.
  toml::array array;
  for (const auto& l : kept) array.push_back(l);
  (*uv)->insert_or_assign("find-links", std::move(array));
  return repair;
}

std::expected<bool, std::string> point_at_studio_wheels(const std::filesystem::path& folder) {
  const std::filesystem::path file = folder / "pyproject.toml";
  std::error_code ec;
  // The link itself is examined, not its target, so a dangling link goes on to the read instead of
  // passing for a folder without the file.
  if (!std::filesystem::exists(std::filesystem::symlink_status(file, ec))) return false;
  auto text = read_env_file(file);
  if (!text)
    return std::unexpected(fmt::format("failed to read {}: {}", file.string(), text.error()));
  auto doc = parse_toml_document(*text);
  if (!doc) {
    return std::unexpected(
        fmt::format("failed to parse {} as TOML: {}", file.string(), doc.error()));
  }
  auto repair = repair_find_links(*doc, folder, FindLinksRepairMode::Environment);
  if (!repair) return std::unexpected(fmt::format("{}: {}", file.string(), repair.error()));
  // Must come before serializing, which would lose comments and layout even when no value differs.
  if (!repair->changed()) return false;
  // Rendered before the mark is left, so a document that cannot be serialized owes no sync.
  auto rendered = serialize_toml_document(*doc);
  if (!rendered) {
    return std::unexpected(
        fmt::format("failed to serialize {}: {}", file.string(), rendered.error()));
  }
  // The sync that follows the edit is owed from before the file changes, whenever a kill comes.
  if (auto marked = leave_env_sync_mark(folder); !marked) {
    return std::unexpected(fmt::format("failed to mark {} as awaiting a sync: {}", folder.string(),
                                       marked.error().message()));
  }
  if (auto w = write_env_file(file, *rendered); !w) {
    return std::unexpected(
        fmt::format("failed to write {}: {}", file.string(), w.error().message()));
  }
  // In this mode a change implies at least one dropped entry, so the joined list is not empty.
  log::info(kStudioFindLinksTarget,
            "Dropped the find-links {} of {}, which name nothing on this machine; the studio's "
            "wheel folder there is {}",
            fmt::join(repair->dropped, ", "), file.string(),
            find_links_folder(utils::global_resources_path()));
  return true;
}

}  // namespace kestrin::environments
