/*
 * Builds and runs the SQL for the deployment records and maps result rows to structs. A first
 * deployment goes through new_reservation, insert_artifact_deployment and then either
 * finalize_artifact_deployment or a release. Finalising and releasing one reservation both match
 * on artifact id and reservation app id, so whichever statement runs first wins and the other
 * changes no row. ReservationGuard ties the release to a scope. Statement errors are returned to
 * the caller, except in the release functions, which log them so that cleanup does not replace the
 * request's own result.
 */
#include "handlers/artifact_deployments/records.hpp"

#include <utility>

#include "common/logging.hpp"
#include "common/uuid.hpp"
#include "db/table_names.hpp"

namespace kestrin::handlers::artifact_deployments {
namespace {

using db::Query;
using db::SqlResult;

// Table-qualified name for SELECT lists and WHERE clauses. SQLite's SET clause takes bare column
// names, which is why the UPDATE statements spell theirs out.
std::string col(std::string_view column) {
  return db::qualified(db::tables::kArtifactDeployments, column);
}

// read_row looks columns up by name, so a column it reads has to be listed here as well.
std::string full_row_select() {
  return "SELECT " +
         db::qualified_list(db::tables::kArtifactDeployments,
                            {"id", "artifact_id", "app_id", "platform", "host", "slug",
                             "created_at", "updated_at", "version_number"}) +
         " FROM " + db::quote_ident(db::tables::kArtifactDeployments);
}

// Keeps an absent value apart from an empty string: the first is bound as NULL, the second as
// text.
db::Value opt_text(const std::optional<std::string>& v) {
  return v ? db::Value(*v) : db::Value(db::Null{});
}

// Expects a statement made from full_row_select. Host, slug and version may be NULL; the other
// columns are read as required values.
SqlResult<ArtifactDeployment> read_row(const db::Statement& st) {
  ArtifactDeployment r;
  KESTRIN_DB_READ(r.id, st.text_col("id"));
  KESTRIN_DB_READ(r.artifact_id, st.text_col("artifact_id"));
  KESTRIN_DB_READ(r.app_id, st.text_col("app_id"));
  KESTRIN_DB_READ(r.platform, st.text_col("platform"));
  KESTRIN_DB_READ(r.host, st.opt_text_col("host"));
  KESTRIN_DB_READ(r.slug, st.opt_text_col("slug"));
  KESTRIN_DB_READ(r.created_at, db::timestamp_col(st, "created_at"));
  KESTRIN_DB_READ(r.updated_at, db::timestamp_col(st, "updated_at"));
  // The wide optional read only finds out whether the column is NULL. A present value is read
  // again as 32 bits, and an error from that read fails the whole row instead of storing a cut-off
  // number.
  std::optional<int64_t> version;
  KESTRIN_DB_READ(version, st.opt_int64_col("version_number"));
  if (version) {
    auto v = db::int32_col(st, "version_number");
    if (!v) return std::unexpected(v.error());
    r.version_number = *v;
  }
  return r;
}

void log_release_failure(std::string_view artifact_id, const db::SqlError& e) {
  log::error(kLogTarget,
             "[Artifact Deploy] Failed to clean up pending deployment reservation for artifact {}: "
             "{}",
             artifact_id, e.display());
}

}  // namespace

bool is_pending_app_id(std::string_view app_id) {
  return app_id.starts_with(PENDING_DEPLOY_PREFIX);
}

ArtifactDeployment new_artifact_deployment(std::string artifact_id, std::string app_id,
                                           std::string platform, std::optional<std::string> host,
                                           std::optional<std::string> slug,
                                           std::optional<int32_t> version_number) {
  const db::Timestamp now = db::Timestamp::now();
  return ArtifactDeployment{new_uuid_v4(),
                            std::move(artifact_id),
                            std::move(app_id),
                            std::move(platform),
                            std::move(host),
                            std::move(slug),
                            now,
                            now,
                            version_number};
}

// Host, slug and version stay empty until finalize_artifact_deployment fills them. The fresh UUID
// in the app id keeps reservations of different artifacts from clashing on the app id, and lets a
// later statement tell this reservation from another one made for the same artifact.
ArtifactDeployment new_reservation(std::string artifact_id) {
  return new_artifact_deployment(
      std::move(artifact_id), std::string(PENDING_DEPLOY_PREFIX) + new_uuid_v4(),
      std::string(kPlatformPending), std::nullopt, std::nullopt, std::nullopt);
}

// For a reservation this insert is the step that takes the lock, so the caller must look at the
// error: a unique violation means another row already holds the artifact or the app id.
SqlResult<int64_t> insert_artifact_deployment(db::Connection& conn, const ArtifactDeployment& row) {
  db::InsertValues v;
  v.add("id", row.id)
      .add("artifact_id", row.artifact_id)
      .add("app_id", row.app_id)
      .add("platform", row.platform)
      .add_opt("host", row.host)
      .add_opt("slug", row.slug)
      .add("created_at", db::timestamp_value(row.created_at))
      .add("updated_at", db::timestamp_value(row.updated_at));
  // Without a version the column is left out of the statement and takes its default.
  if (row.version_number) v.add("version_number", static_cast<int64_t>(*row.version_number));
  return db::execute(conn, db::insert_query(db::InsertMode::Plain, db::tables::kArtifactDeployments,
                                            std::move(v)));
}

// Reads just the app id, enough for is_pending_app_id to tell a reservation from a published
// record. An empty optional means the artifact has no row.
SqlResult<std::optional<std::string>> select_artifact_deployment_app_id(
    db::Connection& conn, std::string_view artifact_id) {
  Query q{"SELECT " + col("app_id") + " FROM " + db::quote_ident(db::tables::kArtifactDeployments) +
              " WHERE (" + col("artifact_id") + " = ?) LIMIT 1",
          {std::string(artifact_id)}};
  auto st = db::prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return db::fetch_optional<std::string>(
      *st, [](const db::Statement& s) { return s.text_col("app_id"); });
}

SqlResult<std::optional<ArtifactDeployment>> load_artifact_deployment(
    db::Connection& conn, std::string_view artifact_id) {
  Query q{full_row_select() + " WHERE (" + col("artifact_id") + " = ?) LIMIT ?",
          {std::string(artifact_id), int64_t{1}}};
  auto st = db::prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return db::fetch_optional<ArtifactDeployment>(*st, read_row);
}

// Returns a bare condition, not a statement, for the caller to append after WHERE. Placeholders
// and binds grow in the same loop, so they stay equal in number and order: two ids give "?, ?" and
// two binds.
Query artifact_deployment_by_artifact_sql(const std::vector<std::string>& artifact_ids) {
  // With no ids the condition is false for every row, so the list query stays valid and returns
  // nothing.
  if (artifact_ids.empty()) return Query{"1=0", {}, false};
  Query q{"(" + col("artifact_id") + " IN (", {}, false};
  for (size_t i = 0; i < artifact_ids.size(); ++i) {
    q.sql += i == 0 ? "?" : ", ?";
    q.binds.emplace_back(artifact_ids[i]);
  }
  q.sql += "))";
  return q;
}

SqlResult<std::vector<ArtifactDeployment>> list_artifact_deployments_for_artifacts(
    db::Connection& conn, const std::vector<std::string>& artifact_ids) {
  Query q{full_row_select() + " WHERE ", {}, false};
  db::append(q, artifact_deployment_by_artifact_sql(artifact_ids));
  // The SQL text changes with the number of ids, so each list length would be a separate statement
  // to cache.
  q.cacheable = false;
  auto st = db::prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return db::collect_rows<ArtifactDeployment>(*st, read_row);
}

Query project_artifact_ids_subquery_sql(std::string_view project_id) {
  return Query{"SELECT " + db::qualified(db::tables::kProjectArtifacts, "id") + " FROM " +
                   db::quote_ident(db::tables::kProjectArtifacts) + " WHERE (" +
                   db::qualified(db::tables::kProjectArtifacts, "project_id") + " = ?)",
               {std::string(project_id)}};
}

// Runs the subquery as a statement of its own. An unknown project gives an empty list, not an
// error, so callers that must tell the two apart check the project first.
SqlResult<std::vector<std::string>> load_project_artifact_ids(db::Connection& conn,
                                                              std::string_view project_id) {
  auto st = db::prepare(conn, project_artifact_ids_subquery_sql(project_id));
  if (!st) return std::unexpected(st.error());
  return db::collect_rows<std::string>(*st,
                                       [](const db::Statement& s) { return s.text_col("id"); });
}

// The WHERE clause makes this a compare-and-swap: a count of 1 means the reservation was still
// there and is now the record, 0 means it was gone and nothing was written. Callers have to check
// the count, since 0 is not an error. The row keeps its id and created_at, so the creation time is
// that of the reservation.
SqlResult<int64_t> finalize_artifact_deployment(db::Connection& conn, std::string_view artifact_id,
                                                std::string_view reservation_app_id,
                                                std::string_view app_id, std::string_view platform,
                                                const std::optional<std::string>& host,
                                                const std::optional<std::string>& slug,
                                                int32_t version_number) {
  // Binds follow the placeholders: six values for SET, then the artifact id and the reservation's
  // app id for WHERE.
  Query q{"UPDATE " + db::quote_ident(db::tables::kArtifactDeployments) +
              " SET `app_id` = ?, `platform` = ?, `host` = ?, `slug` = ?, `updated_at` = ?, "
              "`version_number` = ? WHERE (" +
              col("artifact_id") + " = ?) AND (" + col("app_id") + " = ?)",
          {std::string(app_id), std::string(platform), opt_text(host), opt_text(slug),
           db::timestamp_value(db::Timestamp::now()), static_cast<int64_t>(version_number),
           std::string(artifact_id), std::string(reservation_app_id)}};
  return db::execute(conn, q);
}

// For a re-publication, where the app stays the same: app id, platform, host and slug are left as
// they are. A count of 0 means no row has that app id.
SqlResult<int64_t> touch_artifact_deployment(db::Connection& conn, std::string_view app_id,
                                             int32_t version_number) {
  Query q{"UPDATE " + db::quote_ident(db::tables::kArtifactDeployments) +
              " SET `updated_at` = ?, `version_number` = ? " + "WHERE (" + col("app_id") + " = ?)",
          {db::timestamp_value(db::Timestamp::now()), static_cast<int64_t>(version_number),
           std::string(app_id)}};
  return db::execute(conn, q);
}

// Does not look at whether the row is a reservation; a caller that must spare one checks before,
// as remove_stale_artifact_deployment does.
SqlResult<int64_t> delete_artifact_deployment_by_app_id(db::Connection& conn,
                                                        std::string_view app_id) {
  return db::execute(
      conn, Query{"DELETE FROM " + db::quote_ident(db::tables::kArtifactDeployments) + " WHERE (" +
                      col("app_id") + " = ?)",
                  {std::string(app_id)}});
}

// Needs no reservation id, because the pattern accepts whatever UUID follows the marker. It
// therefore also removes a reservation made by another request; a request that gives up its own
// uses release_reservation.
void release_pending_deployment(db::Connection& conn, std::string_view artifact_id) {
  Query q{"DELETE FROM " + db::quote_ident(db::tables::kArtifactDeployments) + " WHERE (" +
              col("artifact_id") + " = ?) AND (" + col("app_id") + " LIKE ?)",
          {std::string(artifact_id), std::string(PENDING_DEPLOY_PREFIX) + "%"}};
  if (auto r = db::execute(conn, q); !r) log_release_failure(artifact_id, r.error());
}

// Finding no row counts as success and logs nothing, so releasing twice or after finalising does
// no harm.
void release_reservation(db::Connection& conn, std::string_view artifact_id,
                         std::string_view reservation_app_id) {
  Query q{"DELETE FROM " + db::quote_ident(db::tables::kArtifactDeployments) + " WHERE (" +
              col("artifact_id") + " = ?) AND (" + col("app_id") + " = ?)",
          {std::string(artifact_id), std::string(reservation_app_id)}};
  if (auto r = db::execute(conn, q); !r) log_release_failure(artifact_id, r.error());
}

// The two levels of optional answer two questions: the outer one is empty when no project has this
// id, the inner one when the project exists but its team is NULL.
SqlResult<std::optional<std::optional<std::string>>> load_research_project_team_id(
    db::Connection& conn, std::string_view project_id) {
  Query q{"SELECT " + db::qualified(db::tables::kResearchProjects, "team_id") + " FROM " +
              db::quote_ident(db::tables::kResearchProjects) + " WHERE (" +
              db::qualified(db::tables::kResearchProjects, "id") + " = ?) LIMIT 1",
          {std::string(project_id)}};
  auto st = db::prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return db::fetch_optional<std::optional<std::string>>(
      *st, [](const db::Statement& s) { return s.opt_text_col("team_id"); });
}

// Armed from the start, so it is meant to be built once the reservation row is in the table. It
// keeps the pool rather than a connection, so the request need not hold one while it publishes.
ReservationGuard::ReservationGuard(db::DbPool pool, std::string artifact_id,
                                   std::string reservation_app_id)
    : pool_(std::move(pool)),
      artifact_id_(std::move(artifact_id)),
      reservation_app_id_(std::move(reservation_app_id)) {}

// Only a failure to get a connection is logged here; a failed delete has already been logged by
// release_reservation.
ReservationGuard::~ReservationGuard() {
  if (!armed_) return;
  if (auto r = release(); !r) {
    log::error(kLogTarget,
               "[Artifact Deploy] Failed to clean up pending deployment reservation for artifact "
               "{}: {}",
               artifact_id_, r.error().display());
  }
}

// Disarms even if the delete failed, because release_reservation reports nothing back. The
// destructor then makes no second attempt.
void ReservationGuard::release(db::Connection& conn) {
  release_reservation(conn, artifact_id_, reservation_app_id_);
  armed_ = false;
}

// On a pool failure it returns before disarming, so the guard stays armed and the destructor tries
// once more.
db::DbResult<void> ReservationGuard::release() {
  auto conn = pool_.get();
  if (!conn) return std::unexpected(conn.error());
  release(conn->get());
  return {};
}

}  // namespace kestrin::handlers::artifact_deployments
