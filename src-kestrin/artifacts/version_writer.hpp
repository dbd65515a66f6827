// The artifact version writer: where a change of an artifact's code becomes a version. One
// version is, in the database, a content row, the numbered event that points at it and its
// snapshot members, committed in one transaction; and, on disk, the artifact's file under the
// project's artifacts folder. Version numbers live only on the events (1, 2, 3, ... per
// artifact); the unique (artifact, number) constraint decides between writers that pick the same
// number, and the unique index of live paths between writers that create the same artifact.
//
// Retries of write_artifact_version: one repeat of the whole transaction after a version-number
// collision, and up to kLockRetries repeats after "database is locked", each after a pause.
// The file is written after the commit under a per-file lock with the code of the artifact's
// current version, so overlapping writers leave the highest version's code in the file.
//
// Calls block the calling thread: database work on the connection handed in (held for the whole
// call, pauses and file write included), then the file. Thread-safety: any thread, one
// connection per call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "db/artifacts.hpp"
#include "db/sqlite.hpp"

namespace kestrin::artifacts::version_writer {

struct VersionWriterError {
  enum class Kind { ArtifactNotFound, UnsafePath, Db, Io };
  Kind kind = Kind::Db;
  db::SqlError db;      // Db: the database error, whole
  std::string io_text;  // Io: the system's text

  static VersionWriterError artifact_not_found() { return {Kind::ArtifactNotFound, {}, {}}; }
  static VersionWriterError unsafe_path() { return {Kind::UnsafePath, {}, {}}; }
  static VersionWriterError database(db::SqlError e) { return {Kind::Db, std::move(e), {}}; }
  static VersionWriterError io(std::string text) { return {Kind::Io, {}, std::move(text)}; }

  // "artifact not found", "artifact path is unsafe", "database error: {}", "I/O error: {}".
  std::string display() const;
};

inline constexpr int kLockRetries = 5;

struct WriterSettings {
  // Pause before a transaction is tried again after "database is locked".
  std::chrono::milliseconds lock_retry_pause{50};
  // A stop during a pause ends the call with the last database error.
  std::stop_token stop;
};

struct WrittenVersion {
  db::ProjectArtifactVersionRow version;  // carries the call's change type
  int32_t version_number = 0;
};

struct CreatedVersion {
  db::ProjectArtifactRow artifact;
  db::ProjectArtifactVersionRow version;
  int32_t version_number = 0;
};

// A new version of an existing artifact of the project (archived ones included). The event is
// stored without a step id; the promotion of step files fills it in later.
std::expected<WrittenVersion, VersionWriterError> write_artifact_version(
    db::Connection& conn, std::string_view project_id, std::string_view artifact_id,
    std::string_view code, const std::optional<std::string>& session_id,
    std::string_view change_type, const WriterSettings& settings = {});

// Numbers and stores one event (the artifact's highest number plus one, or 1), reading the number
// again once after a collision. Opens no transaction: inside the caller's it is part of it.
db::SqlResult<db::ArtifactVersionEventRow> record_artifact_event(
    db::Connection& conn, std::string_view artifact_id, std::string_view version_id,
    const std::optional<std::string>& session_id, const std::optional<std::string>& step_id,
    std::string_view change_type);

// Writes `code` into the artifact's file and marks the project as changed. For callers that
// write a file themselves (the revert of an artifact, which then records its event). A location
// that is not usable on disk fails with UnsafePath; a write failure with Io; a failed project
// touch is only logged.
std::expected<void, VersionWriterError> append_artifact_version(db::Connection& conn,
                                                                std::string_view project_id,
                                                                std::string_view artifact_path,
                                                                std::string_view code);

// Makes an existing content row of the artifact current again: one new event of change type
// "revert" (no session, no step) that points at `version_id`, then the artifact's file written
// with the current version's code (`code` when that cannot be read) and the project touched. The
// event comes first, so that overlapping writers of the artifact leave its file holding the
// highest-numbered version's code. UnsafePath before anything is stored; Db when the event
// cannot be stored (nothing written); Io when the event is stored but the file is not.
std::expected<db::ArtifactVersionEventRow, VersionWriterError> record_revert(
    db::Connection& conn, std::string_view project_id, std::string_view artifact_id,
    std::string_view artifact_path, std::string_view version_id, std::string_view code);

// A new artifact with its version 1, from a row built with db::new_project_artifact_row. A live
// artifact at the same path fails with Db carrying the unique-constraint violation, and nothing
// is stored; there is no retry.
std::expected<CreatedVersion, VersionWriterError> create_first_artifact_version(
    db::Connection& conn, std::string_view project_id, const db::ProjectArtifactRow& row,
    std::string_view code, const std::optional<std::string>& session_id,
    std::string_view change_type);

// Appends a version to the live artifact at `path`, or creates the artifact with version 1. A
// writer that loses the race to create the artifact appends to the winner's instead.
std::expected<CreatedVersion, VersionWriterError> create_or_append_artifact_version(
    db::Connection& conn, std::string_view project_id, std::string_view path, std::string_view code,
    const std::optional<std::string>& session_id, std::string_view change_type,
    const WriterSettings& settings = {});

// The live artifact at `path` of the project, or the not-found error.
db::SqlResult<db::ProjectArtifactRow> find_project_artifact_by_path(db::Connection& conn,
                                                                    std::string_view project_id,
                                                                    std::string_view path);

}  // namespace kestrin::artifacts::version_writer
