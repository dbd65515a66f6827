// Promotion of a research step's code file into its project: the file becomes, or gets a new
// version of, a project artifact; the run gets an output row with its snapshot and thumbnails;
// the code is written into the project's artifacts folder. Also the session thumbnail merge (the
// newest four thumbnails of a session) and promote_step_artifacts, which does both for one step
// whose content arrives as JSON. None of these fail towards their caller: every problem is a
// warning (target kestrin::agent::code_steps::artifact_promotion) and the result is simply absent.
//
// Calls block the calling thread. Thread-safety: any thread; the pool is shared, a connection
// passed in is the caller's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/artifact_outputs.hpp"
#include "db/artifacts.hpp"
#include "db/pool.hpp"

namespace kestrin::agent::code_steps::artifact_promotion {

// The inputs of one promotion, borrowed for the call.
struct PromoteArtifactArgs {
  std::filesystem::path app_data_path;
  std::string_view session_id;
  std::string_view project_id;  // used as one folder name
  std::optional<std::string_view> step_id;
  std::string_view step_type;  // "writeup", "flarn_app", or anything else for a Python run
  std::string_view filename;   // relative to the project's artifacts folder
  std::string_view code;
  std::string_view status;  // the output's status
  std::optional<std::string_view> output_snapshot;
  // A version already written for this code: no new version is made.
  std::optional<std::string_view> existing_version_id;
};

// The id of the new output row, or none when the promotion stopped (logged).
std::optional<std::string> promote_to_project_artifact(const db::DbPool& pool,
                                                       const PromoteArtifactArgs& args);

// "result_writeup", "result_flarn_app" or "result_execute_python".
std::string_view content_type_for_step(std::string_view step_type);

// A new version with its event ("agent_generated", the step id when given) and its snapshot
// members, in one transaction.
db::SqlResult<void> persist_version_and_event(db::Connection& conn,
                                              const db::ProjectArtifactVersionRow& version,
                                              std::string_view artifact_id,
                                              std::string_view session_id,
                                              std::optional<std::string_view> step_id,
                                              std::string_view code);

inline constexpr std::size_t kSessionThumbnailLimit = 4;

// Appends `new_items` to the session's stored thumbnails and keeps the newest four, read and
// written in one write transaction so that merges of one session never lose each other's items.
void update_session_thumbnails(std::string_view session_id,
                               const std::vector<db::ThumbnailItem>& new_items,
                               db::Connection& conn);

// One step handed over whole (its content as JSON): merges a successful run's thumbnails into
// the session, then promotes the step's file when the session has a project. The id of the new
// output row, or none.
std::optional<std::string> promote_step_artifacts(
    std::string_view session_id, std::string_view step_id, std::string_view content_json,
    std::string_view step_type, std::optional<std::string_view> existing_version_id,
    const db::DbPool& pool);

// The statement that writes what is given of an output's summary and notes: both, the summary
// only, or the notes only; none when neither is given. A column not given keeps its value.
std::optional<db::Query> update_output_notes_sql(std::string_view output_id,
                                                 const std::optional<std::string>& summary,
                                                 const std::optional<std::string>& notes_json);

// Runs update_output_notes_sql in the span "update_artifact_output_notes"; the number of changed
// rows (0 when neither is given or no output has the id) or the database's error.
db::SqlResult<int64_t> update_artifact_output_notes(db::Connection& conn,
                                                    std::string_view output_id,
                                                    const std::optional<std::string>& summary,
                                                    const std::optional<std::string>& notes_json);

}  // namespace kestrin::agent::code_steps::artifact_promotion
