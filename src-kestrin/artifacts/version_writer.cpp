/*
 * Stores changes of an artifact's code as versions and brings the artifact's file up to date. The
 * paths that store something check the location first, then commit, and write the file last, so an
 * I/O error from them means that the database already holds the change. store_version is the
 * shared core: existing artifacts reach it through a retry loop, new ones from inside an outer
 * transaction that also holds the artifact row. The create-or-append entry chooses between the two
 * by looking up the path, and goes back to appending when its creation collides.
 */
#include "artifacts/version_writer.hpp"

#include <fmt/format.h>

#include "artifacts/artifact_files.hpp"
#include "artifacts/snapshot_members.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/stop.hpp"
#include "db/query.hpp"

namespace kestrin::artifacts::version_writer {
namespace {

constexpr std::string_view kVersionWriterTarget = "kestrin::artifacts::version_writer";

// Unique violations are ruled out first, so that a collision is never counted against the lock
// retries. The rest depends on the wording of SQLite's message for a busy database.
bool is_locked(const db::SqlError& e) {
  return !db::is_unique_violation(e) && e.message.find("database is locked") != std::string::npos;
}

// One transaction: the content row, its event and its snapshot members.
db::SqlResult<WrittenVersion> store_version(db::Connection& conn, std::string_view artifact_id,
                                            std::string_view code,
                                            const std::optional<std::string>& session_id,
                                            std::string_view change_type) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  WrittenVersion out;
  // The content row comes first because both the event and the member rows refer to its id.
  out.version = db::new_artifact_version_row(artifact_id, session_id, std::string(code));
  out.version.change_type = std::string(change_type);
  if (auto n = db::insert_artifact_version_row(conn, out.version); !n) {
    return std::unexpected(n.error());
  }
  auto event = record_artifact_event(conn, artifact_id, out.version.id, session_id, std::nullopt,
                                     change_type);
  if (!event) return std::unexpected(event.error());
  out.version_number = event->version_number;
  // The member set is computed inside the same transaction. An error here returns before the
  // commit, so the content row and event above are not kept without it.
  if (auto m =
          snapshot_members::write_version_snapshot_members(conn, artifact_id, out.version.id, code);
      !m) {
    return std::unexpected(m.error());
  }
  if (auto c = tx->commit(); !c) return std::unexpected(c.error());
  return out;
}

// Called once the code is in its file, so a failure here is logged and does not turn a finished
// write into an error.
void touch_project(db::Connection& conn, std::string_view project_id) {
  if (auto t = db::touch_project_updated_at(conn, project_id); !t) {
    log::warn(kVersionWriterTarget,
              "[append_artifact_version] failed to touch project updated_at for {}: {}", project_id,
              t.error().display());
  }
}

// After a commit: the file gets the artifact's current code, then the project is touched.
std::expected<void, VersionWriterError> write_file_after_commit(db::Connection& conn,
                                                                std::string_view project_id,
                                                                std::string_view artifact_id,
                                                                std::string_view artifact_path,
                                                                std::string_view code) {
  // The connection and artifact id go along so that the current version can be looked up. If
  // versions 4 and 5 are both committed before the writer of 4 gets here, that writer puts the
  // code of 5 into the file, not its own.
  auto w = artifact_files::write_current_artifact_file(conn, app_data_path(), project_id,
                                                       artifact_id, artifact_path, code);
  if (!w) return std::unexpected(VersionWriterError::io(w.error().message));
  touch_project(conn, project_id);
  return {};
}

}  // namespace

std::string VersionWriterError::display() const {
  switch (kind) {
    case Kind::ArtifactNotFound:
      return "artifact not found";
    case Kind::UnsafePath:
      return "artifact path is unsafe";
    case Kind::Db:
      return fmt::format("database error: {}", db.display());
    case Kind::Io:
      return fmt::format("I/O error: {}", io_text);
  }
  // Each case above returns, so this is reached only by a kind outside the enum.
  return "artifact version error";
}

db::SqlResult<db::ArtifactVersionEventRow> record_artifact_event(
    db::Connection& conn, std::string_view artifact_id, std::string_view version_id,
    const std::optional<std::string>& session_id, const std::optional<std::string>& step_id,
    std::string_view change_type) {
  // The highest number is read and the next one inserted in one write transaction (a savepoint
  // inside the caller's), so writers of this process never collide; the retry is for writers
  // that bypass it.
  for (int attempt = 0;; ++attempt) {
    // Each attempt has its own transaction. The retry leaves this scope without a commit, so the
    // next attempt begins afresh and reads the highest number again.
    auto tx = db::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    auto highest = db::query_max_event_version(conn, artifact_id);
    if (!highest) return std::unexpected(highest.error());
    // A highest number of 7 gives 8; an artifact without events gets 1.
    auto row = db::new_version_event_row(artifact_id, highest->has_value() ? **highest + 1 : 1,
                                         version_id, session_id, step_id, change_type);
    auto n = db::insert_version_event(conn, row);
    if (n) {
      if (auto c = tx->commit(); !c) return std::unexpected(c.error());
      return row;
    }
    // A second collision goes back to the caller as a unique violation. Under
    // write_artifact_version that triggers its one repeat of the whole transaction, so a collision
    // that persists costs four event inserts when no lock error comes between.
    if (attempt == 0 && db::is_unique_violation(n.error())) {
      log::warn(kVersionWriterTarget,
                "[record_artifact_event] version collision for artifact {}, retrying", artifact_id);
      continue;
    }
    return std::unexpected(n.error());
  }
}

std::expected<WrittenVersion, VersionWriterError> write_artifact_version(
    db::Connection& conn, std::string_view project_id, std::string_view artifact_id,
    std::string_view code, const std::optional<std::string>& session_id,
    std::string_view change_type, const WriterSettings& settings) {
  auto artifact = db::find_project_artifact_by_id(conn, project_id, artifact_id);
  if (!artifact) {
    if (db::is_not_found(artifact.error()))
      return std::unexpected(VersionWriterError::artifact_not_found());
    return std::unexpected(VersionWriterError::database(artifact.error()));
  }
  // Checked before anything is stored, so a path that cannot be written on disk leaves no version
  // behind.
  if (!artifact_files::is_writable_location(project_id, artifact->path)) {
    return std::unexpected(VersionWriterError::unsafe_path());
  }

  // The two limits are counted apart: one first try, one repeat after a collision and five after
  // locks make at most seven runs of store_version. With the default pause of 50 ms the lock
  // retries add about 250 ms of waiting.
  bool collided = false;
  int lock_retries = 0;
  while (true) {
    auto stored = store_version(conn, artifact_id, code, session_id, change_type);
    if (stored) {
      // The version is committed by now, so a file error is returned and not retried. Running the
      // loop again would store a second version of the same code.
      if (auto w = write_file_after_commit(conn, project_id, artifact_id, artifact->path, code);
          !w) {
        return std::unexpected(w.error());
      }
      return std::move(*stored);
    }
    const db::SqlError& e = stored.error();
    // A second unique violation fails this test and also is_locked, and so ends at the last return
    // of the loop.
    if (db::is_unique_violation(e) && !collided) {
      collided = true;
      log::warn(kVersionWriterTarget,
                "[append_artifact_version] version collision for artifact {}, retrying",
                artifact_id);
      continue;
    }
    if (is_locked(e) && lock_retries < kLockRetries) {
      ++lock_retries;
      log::warn(kVersionWriterTarget,
                "[append_artifact_version] database locked for artifact {}, retrying ({}/{})",
                artifact_id, lock_retries, kLockRetries);
      // The stop token is looked at only during this pause; a transaction or file write under way
      // is not cut short by it.
      if (!sleep_for(settings.stop, settings.lock_retry_pause)) {
        return std::unexpected(VersionWriterError::database(e));
      }
      continue;
    }
    return std::unexpected(VersionWriterError::database(e));
  }
}

std::expected<void, VersionWriterError> append_artifact_version(db::Connection& conn,
                                                                std::string_view project_id,
                                                                std::string_view artifact_path,
                                                                std::string_view code) {
  if (!artifact_files::is_writable_location(project_id, artifact_path)) {
    return std::unexpected(VersionWriterError::unsafe_path());
  }
  // No content row or event is stored here, and the given code goes into the file as it is,
  // without a lookup of the current version. The connection serves only to touch the project.
  if (auto w =
          artifact_files::write_artifact_file(app_data_path(), project_id, artifact_path, code);
      !w) {
    return std::unexpected(VersionWriterError::io(w.error().message));
  }
  touch_project(conn, project_id);
  return {};
}

std::expected<db::ArtifactVersionEventRow, VersionWriterError> record_revert(
    db::Connection& conn, std::string_view project_id, std::string_view artifact_id,
    std::string_view artifact_path, std::string_view version_id, std::string_view code) {
  if (!artifact_files::is_writable_location(project_id, artifact_path)) {
    return std::unexpected(VersionWriterError::unsafe_path());
  }
  // No content row is added, only an event. With versions 1 to 3 stored, a revert to the first
  // adds event 4 pointing at the content row of version 1, whose member set stays as it was.
  auto event =
      record_artifact_event(conn, artifact_id, version_id, std::nullopt, std::nullopt, "revert");
  if (!event) return std::unexpected(VersionWriterError::database(event.error()));
  if (auto w = write_file_after_commit(conn, project_id, artifact_id, artifact_path, code); !w) {
    return std::unexpected(w.error());
  }
  return std::move(*event);
}

std::expected<CreatedVersion, VersionWriterError> create_first_artifact_version(
    db::Connection& conn, std::string_view project_id, const db::ProjectArtifactRow& row,
    std::string_view code, const std::optional<std::string>& session_id,
    std::string_view change_type) {
  if (!artifact_files::is_writable_location(project_id, row.path)) {
    return std::unexpected(VersionWriterError::unsafe_path());
  }
  // The lambda ends the outer transaction before the file is written. The transaction inside
  // store_version is a savepoint of this one, so its commit takes lasting effect only with the
  // commit below, and the artifact row and its first version are stored together or not at all.
  auto stored = [&]() -> db::SqlResult<WrittenVersion> {
    auto tx = db::Transaction::begin(conn);
    if (!tx) return std::unexpected(tx.error());
    if (auto n = db::insert_project_artifact(conn, row); !n) return std::unexpected(n.error());
    auto version = store_version(conn, row.id, code, session_id, change_type);
    if (!version) return std::unexpected(version.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return version;
  }();
  if (!stored) return std::unexpected(VersionWriterError::database(stored.error()));
  if (auto w = write_file_after_commit(conn, project_id, row.id, row.path, code); !w) {
    return std::unexpected(w.error());
  }
  return CreatedVersion{row, std::move(stored->version), stored->version_number};
}

std::expected<CreatedVersion, VersionWriterError> create_or_append_artifact_version(
    db::Connection& conn, std::string_view project_id, std::string_view path, std::string_view code,
    const std::optional<std::string>& session_id, std::string_view change_type,
    const WriterSettings& settings) {
  // Used both for an artifact found at once and for the winner of a creation race. The artifact
  // row returned is the one read before the write, so it does not show changes the write makes to
  // it.
  auto append_to = [&](const db::ProjectArtifactRow& artifact)
      -> std::expected<CreatedVersion, VersionWriterError> {
    auto written = write_artifact_version(conn, project_id, artifact.id, code, session_id,
                                          change_type, settings);
    if (!written) return std::unexpected(written.error());
    return CreatedVersion{artifact, std::move(written->version), written->version_number};
  };

  // This lookup and the creation below are not in one transaction, so another writer can create
  // the same path in between; the unique violation handled further down covers that case.
  auto live = db::find_active_artifact_by_path(conn, project_id, path);
  if (live) return append_to(*live);
  if (!db::is_not_found(live.error())) {
    return std::unexpected(VersionWriterError::database(live.error()));
  }

  auto created = create_first_artifact_version(conn, project_id,
                                               db::new_project_artifact_row(project_id, path), code,
                                               session_id, change_type);
  if (created) return created;
  const VersionWriterError& e = created.error();
  // The kind is tested first because the db field holds a database error only for Kind::Db. Other
  // failures, such as a file error after a committed creation, go back unchanged; appending then
  // would store the code twice.
  if (e.kind != VersionWriterError::Kind::Db || !db::is_unique_violation(e.db)) {
    return std::unexpected(e);
  }
  log::warn(kVersionWriterTarget,
            "[create_or_append_artifact_version] lost artifact-creation race for project={} "
            "path={}, appending onto the winner's row instead",
            project_id, path);
  // The path is looked up once more to get the winner's id. If that artifact is no longer live by
  // now, the not-found error is returned as a database error and creation is not tried again.
  auto winner = find_project_artifact_by_path(conn, project_id, path);
  if (!winner) return std::unexpected(VersionWriterError::database(winner.error()));
  return append_to(*winner);
}

db::SqlResult<db::ProjectArtifactRow> find_project_artifact_by_path(db::Connection& conn,
                                                                    std::string_view project_id,
                                                                    std::string_view path) {
  return db::find_active_artifact_by_path(conn, project_id, path);
}

}  // namespace kestrin::artifacts::version_writer
