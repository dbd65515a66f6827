/*
 * Turns one version's code into its stored member set. Two maps keyed by path work together: one
 * holds the source text that the import walk reads, the other the artifact and version ids needed
 * to turn a reached path back into a row. The walk starts at the changed artifact's path, and all
 * rows go to the database in one insert at the end, so an error on the way returns before this
 * function has stored anything.
 */
#include "artifacts/snapshot_members.hpp"

#include <unordered_map>
#include <utility>

#include "artifacts/import_graph.hpp"
#include "db/artifacts.hpp"
#include "db/query.hpp"

namespace kestrin::artifacts::snapshot_members {

db::SqlResult<void> write_version_snapshot_members(db::Connection& conn,
                                                   std::string_view artifact_id,
                                                   std::string_view version_id,
                                                   std::string_view code) {
  auto exists = db::snapshot_members_exist(conn, version_id);
  if (!exists) return std::unexpected(exists.error());
  if (*exists) return {};

  auto artifact = db::find_artifact_by_id(conn, artifact_id);
  if (!artifact) return std::unexpected(artifact.error());
  auto others = db::list_other_live_artifacts(conn, artifact->project_id, artifact->id);
  if (!others) return std::unexpected(others.error());

  import_graph::SourceMap sources;
  // The changed artifact goes in first, with the caller's code instead of a query, so no other row
  // can take its path.
  sources.emplace(artifact->path, std::string(code));
  // path -> (artifact id, current version id)
  std::unordered_map<std::string, std::pair<std::string, std::string>> members;
  for (const auto& other : *others) {
    auto current = db::query_latest_version_id(conn, other.id);
    if (!current) {
      if (db::is_not_found(current.error())) continue;  // no event yet: not part of any snapshot
      return std::unexpected(current.error());
    }
    // A missing version row or a null code leaves the text empty. The artifact still enters both
    // maps, so it can be reached as a member although it has no imports of its own.
    auto other_code = db::query_version_code(conn, *current);
    std::string text;
    if (other_code) {
      text = other_code->value_or(std::string());
    } else if (!db::is_not_found(other_code.error())) {
      return std::unexpected(other_code.error());
    }
    // Two live artifacts never share a path, but a row written by another writer could; the
    // first one read keeps the path.
    if (other.path == artifact->path || sources.contains(other.path)) continue;
    sources.emplace(other.path, std::move(text));
    members.emplace(other.path, std::make_pair(other.id, std::move(*current)));
  }

  const import_graph::LocalImports reached =
      import_graph::collect_local_imports(artifact->path, sources);
  std::vector<db::ArtifactVersionSnapshotMemberRow> rows;
  rows.reserve(reached.size());
  for (const auto& path : reached) {
    // The artifact's own path has no entry in members, so it is matched first and its version
    // points at itself. If the walk returns a.py and b.py for version v5 of a.py, the rows are
    // (v5, a, v5) and (v5, b, v2), where v2 is the latest version of b.
    if (path == artifact->path) {
      rows.push_back(db::new_snapshot_member_row(version_id, artifact->id, version_id));
    } else if (auto it = members.find(path); it != members.end()) {
      rows.push_back(db::new_snapshot_member_row(version_id, it->second.first, it->second.second));
    }
  }
  if (rows.empty()) return {};
  auto inserted = db::insert_snapshot_members(conn, rows);
  if (!inserted) return std::unexpected(inserted.error());
  return {};
}

}  // namespace kestrin::artifacts::snapshot_members
