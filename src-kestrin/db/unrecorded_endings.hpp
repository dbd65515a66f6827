// The endings of agent runs that the database did not take: when the storage refuses the step
// that says how a run ended (a full disk, a failed write), the run's writer keeps the ending here,
// in memory and, where the disk still takes a small file, in
// <app data>/databases/unrecorded-endings/<session id>.json, so that the reason reaches the user
// once the database takes writes again: the next read of that session or a new message to it
// writes it, and so do the backend's stop and the next start (before the sessions left running
// are marked interrupted). A session keeps every ending refused before one of them could be
// written (a later run's too), in the order the runs ended, and they are written in that order:
// each as its step at the end of the session's steps, then the session's status of the last, in
// one transaction; a session deleted in the meantime drops them. A step takes the id its ending
// was kept with, so that a kill after the write and before the file's removal never writes it
// twice; and until they are written, reads of the session take their status from the last.
//
// Thread-safety: safe from any thread; each writer uses its own connection.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "db/sqlite.hpp"

namespace kestrin::db {

struct UnrecordedEnding {
  // Empty when only the status is still to be written.
  std::string step_type;
  std::string content_json;
  std::string status;
  // The id its step takes; keep_unrecorded_ending gives one to an ending that has none.
  std::string step_id;
};

// Keeps the ending after those kept earlier for the session.
void keep_unrecorded_ending(std::string_view session_id, UnrecordedEnding ending);

// Writes the session's kept endings, when there are any; they stay kept while the write fails.
// True when none is kept for the session any more.
bool write_unrecorded_ending(Connection& conn, std::string_view session_id);

// The status of the session's last kept ending, while one is kept.
std::optional<std::string> kept_status(std::string_view session_id);
// The statuses of every session's last kept ending, by session id.
std::map<std::string, std::string, std::less<>> kept_statuses();

// Takes in the files an earlier process left (removing the temporary files of writes that a kill
// cut short) and writes every kept ending; those that the database still refuses are tried as
// files again.
void write_unrecorded_endings(Connection& conn);

}  // namespace kestrin::db
