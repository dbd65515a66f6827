// The deployment records: one `artifact_deployment` row per project artifact, naming the app on
// its platform. The same table is the lock that lets one first deployment of an artifact be in
// flight: the deploy route inserts a reservation row (platform "pending", app id the marker
// "__pending_deploy__:" and a fresh UUID) that the unique index on `artifact_id` makes exclusive,
// turns it into the real record after a successful publish and deletes it after a failed one.
//
// Each statement runs alone in its own implicit transaction on the caller's connection; every
// value is bound. Times are written as UTC text (db/timestamp.hpp).
//
// Thread-safety: plain functions; a connection passed in is the calling thread's. A
// ReservationGuard belongs to the request that made the reservation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/pool.hpp"
#include "db/query.hpp"
#include "db/sqlite.hpp"
#include "db/timestamp.hpp"

namespace kestrin::handlers::artifact_deployments {

inline constexpr std::string_view kLogTarget = "kestrin::handlers::artifact_deployments";

inline constexpr std::string_view PENDING_DEPLOY_PREFIX = "__pending_deploy__:";
inline constexpr std::string_view kPlatformPending = "pending";

struct ArtifactDeployment {
  std::string id;
  std::string artifact_id;
  std::string app_id;
  std::string platform;
  std::optional<std::string> host;
  std::optional<std::string> slug;
  db::Timestamp created_at;
  db::Timestamp updated_at;
  std::optional<int32_t> version_number;

  bool operator==(const ArtifactDeployment&) const = default;
};

// Whether `app_id` begins with the 19 bytes of the marker (case-sensitive).
bool is_pending_app_id(std::string_view app_id);

// A row with a new UUID id and both times the current UTC time, read once.
ArtifactDeployment new_artifact_deployment(std::string artifact_id, std::string app_id,
                                           std::string platform, std::optional<std::string> host,
                                           std::optional<std::string> slug,
                                           std::optional<int32_t> version_number);

// The reservation of `artifact_id`: the marker followed by a UUID drawn apart from the row id.
ArtifactDeployment new_reservation(std::string artifact_id);

// Fails with the unique-constraint violation (db::is_unique_violation) when the artifact or the
// app id already has a row.
db::SqlResult<int64_t> insert_artifact_deployment(db::Connection& conn,
                                                  const ArtifactDeployment& row);
db::SqlResult<std::optional<std::string>> select_artifact_deployment_app_id(
    db::Connection& conn, std::string_view artifact_id);
db::SqlResult<std::optional<ArtifactDeployment>> load_artifact_deployment(
    db::Connection& conn, std::string_view artifact_id);

// "(`artifact_deployment`.`artifact_id` IN (?, ?, ...))" with one bind per id, or "1=0" for none.
db::Query artifact_deployment_by_artifact_sql(const std::vector<std::string>& artifact_ids);
db::SqlResult<std::vector<ArtifactDeployment>> list_artifact_deployments_for_artifacts(
    db::Connection& conn, const std::vector<std::string>& artifact_ids);

// The ids of every artifact of the project, archived ones included, unordered.
db::Query project_artifact_ids_subquery_sql(std::string_view project_id);
db::SqlResult<std::vector<std::string>> load_project_artifact_ids(db::Connection& conn,
                                                                  std::string_view project_id);

// Rewrites the reservation whose app id is `reservation_app_id` into the published record:
// app id, platform, host and slug (NULL when absent), updated_at now, the version. A row that is
// no longer that reservation (released by another request, or already finalised) is left alone
// and the count is 0.
db::SqlResult<int64_t> finalize_artifact_deployment(
    db::Connection& conn, std::string_view artifact_id, std::string_view reservation_app_id,
    std::string_view app_id, std::string_view platform, const std::optional<std::string>& host,
    const std::optional<std::string>& slug, int32_t version_number);

// updated_at now and the version, on the row of `app_id`.
db::SqlResult<int64_t> touch_artifact_deployment(db::Connection& conn, std::string_view app_id,
                                                 int32_t version_number);
db::SqlResult<int64_t> delete_artifact_deployment_by_app_id(db::Connection& conn,
                                                            std::string_view app_id);

// Deletes the artifact's row while its app id has the reservation form; a finalised row stays.
// A failure is logged, never returned.
void release_pending_deployment(db::Connection& conn, std::string_view artifact_id);

// Deletes exactly the reservation `reservation_app_id` of the artifact, so that a request never
// removes a reservation another request has made since. A failure is logged, never returned.
void release_reservation(db::Connection& conn, std::string_view artifact_id,
                         std::string_view reservation_app_id);

// None when the project does not exist; otherwise its team id, itself none when NULL.
db::SqlResult<std::optional<std::optional<std::string>>> load_research_project_team_id(
    db::Connection& conn, std::string_view project_id);

// Holds one request's reservation of an artifact and releases it on every way out of the
// request (error replies, exceptions) unless it was finalised or released explicitly first.
class ReservationGuard {
 public:
  ReservationGuard(db::DbPool pool, std::string artifact_id, std::string reservation_app_id);
  ReservationGuard(const ReservationGuard&) = delete;
  ReservationGuard& operator=(const ReservationGuard&) = delete;
  ~ReservationGuard();

  const std::string& artifact_id() const { return artifact_id_; }
  const std::string& reservation_app_id() const { return reservation_app_id_; }

  // Releases now on `conn`.
  void release(db::Connection& conn);
  // Releases now on a connection of its own pool; the pool's failure is returned and the
  // reservation stays.
  db::DbResult<void> release();
  // The reservation became the record (or is otherwise no longer this guard's to release).
  void disarm() { armed_ = false; }

 private:
  db::DbPool pool_;
  std::string artifact_id_;
  std::string reservation_app_id_;
  bool armed_ = true;
};

}  // namespace kestrin::handlers::artifact_deployments
