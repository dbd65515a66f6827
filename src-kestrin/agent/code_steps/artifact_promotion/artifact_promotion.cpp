/*
 * Records what a finished step produced as a project artifact: the artifact row, a version of its
 * code, an output row and the current file on disk. promote_step_artifacts reads the step's JSON,
 * merges its thumbnails into the session, then hands the rest to promote_to_project_artifact,
 * which wraps promote in a telemetry span. The rows are made in the order artifact, version,
 * output, since each needs the id of the one before. Failures on this path are logged and come
 * back as an empty result, not as an error. Notes are added to an output separately, by its id.
 */
#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"

#include <fmt/format.h>

#include "artifacts/artifact_files.hpp"
#include "artifacts/snapshot_members.hpp"
#include "artifacts/version_writer.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/text.hpp"
#include "db/query.hpp"
#include "db/research_sessions.hpp"
#include "json/json.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::agent::code_steps::artifact_promotion {
namespace {

constexpr std::string_view kArtifactPromotionTarget = "kestrin::agent::artifact_promotion";

// Copies the view into an owned string; an empty string stays a value and does not turn into
// "none".
std::optional<std::string> opt_string(std::optional<std::string_view> v) {
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

// The live artifact at the file name, created when there is none. A promotion that loses the
// race to create it takes the winner's row, so that neither step's run is lost.
std::optional<db::ProjectArtifactRow> live_artifact(db::Connection& conn,
                                                    const PromoteArtifactArgs& args) {
  auto found = db::find_active_artifact_by_path(conn, args.project_id, args.filename);
  if (found) return std::move(*found);
  auto row = db::new_project_artifact_row(args.project_id, args.filename);
  auto inserted = db::insert_project_artifact(conn, row);
  if (inserted) return row;
  // Only a unique violation means that another step created the row in the meantime. Any other
  // insert error, or a second lookup that finds nothing, goes on to the warning, which reports the
  // insert's error.
  if (db::is_unique_violation(inserted.error())) {
    auto winner = db::find_active_artifact_by_path(conn, args.project_id, args.filename);
    if (winner) return std::move(*winner);
  }
  log::warn(kArtifactPromotionTarget, "[artifact_promotion] Failed to create project_artifact: {}",
            inserted.error().display());
  return std::nullopt;
}

std::optional<std::string> promote(const db::DbPool& pool, const PromoteArtifactArgs& args) {
  // Both names are checked before the database is touched, so a rejected promotion leaves no row
  // behind. They matter because the file write at the end takes them, together with the app data
  // path, to place the file. The filename may contain folders, whereas the project id has to be a
  // single segment.
  if (!is_safe_relative_path(args.filename)) {
    log::warn(kArtifactPromotionTarget,
              "[artifact_promotion] Rejecting unsafe filename {} \u2014 must be a relative path "
              "with no '..' components",
              debug_quoted(args.filename));
    return std::nullopt;
  }
  if (!is_single_path_segment(args.project_id)) {
    log::warn(kArtifactPromotionTarget, "[artifact_promotion] Rejecting unsafe project_id {}",
              debug_quoted(args.project_id));
    return std::nullopt;
  }
  auto conn = pool.get();
  if (!conn) {
    log::warn(kArtifactPromotionTarget, "[artifact_promotion] DB connection failed: {}",
              conn.error().display());
    return std::nullopt;
  }
  db::Connection& c = conn->get();

  auto artifact = live_artifact(c, args);
  if (!artifact) return std::nullopt;

  std::string version_id;
  // A reused version gets no new version row, event or snapshot members; only the step id is
  // filled in on its event. If that fails, the promotion still goes on, because the output below
  // is tied to the version id and not to the step.
  if (args.existing_version_id) {
    version_id = std::string(*args.existing_version_id);
    if (args.step_id) {
      if (auto b = db::backfill_version_event_step_id(c, artifact->id, version_id, *args.step_id);
          !b) {
        log::warn(kArtifactPromotionTarget,
                  "[artifact_promotion] Failed to backfill step_id for reused version {}: {}",
                  version_id, b.error().display());
      }
    }
  } else {
    auto version = db::new_artifact_version_row(artifact->id, std::string(args.session_id),
                                                std::string(args.code));
    // Here a failure ends the promotion, since the output row would otherwise name a version that
    // was not stored.
    if (auto p = persist_version_and_event(c, version, artifact->id, args.session_id, args.step_id,
                                           args.code);
        !p) {
      log::warn(kArtifactPromotionTarget,
                "[artifact_promotion] Failed to persist artifact version and event: {}",
                p.error().display());
      return std::nullopt;
    }
    version_id = version.id;
  }

  // The output row takes the snapshot that build_thumbnails_json hands back, not the argument
  // itself, so the snapshot and the thumbnails stored together come from the same call.
  db::BuiltThumbnails built = db::build_thumbnails_json(opt_string(args.output_snapshot));
  auto output = db::new_artifact_output(version_id, std::move(built.output_snapshot),
                                        std::move(built.thumbnails_json), args.status,
                                        std::string(content_type_for_step(args.step_type)));
  if (auto n = db::insert_artifact_output(c, output); !n) {
    log::warn(kArtifactPromotionTarget,
              "[artifact_promotion] Failed to create project_artifact_output: {}",
              n.error().display());
    return std::nullopt;
  }

  // The folders of the name are created too; the file gets the artifact's current code.
  if (auto w = artifacts::artifact_files::write_current_artifact_file(
          c, args.app_data_path, args.project_id, artifact->id, args.filename, args.code);
      !w) {
    log::warn(kArtifactPromotionTarget,
              "[artifact_promotion] Failed to copy code file {} to project artifacts: {}",
              args.filename, w.error().message);
  }
  // A failed file write is only logged: the output row is already stored by then, so the caller
  // still gets its id.
  return output.id;
}

}  // namespace

// Only two step types have a content type of their own; every other value, an unknown one
// included, counts as a Python execution.
std::string_view content_type_for_step(std::string_view step_type) {
  if (step_type == "writeup") return "result_writeup";
  if (step_type == "flarn_app") return "result_flarn_app";
  return "result_execute_python";
}

// Stores the version row, its event and its snapshot members in one transaction. The row goes in
// first because the other two refer to its id. Each error returns before the commit, so the caller
// must not use the version id unless this succeeds.
db::SqlResult<void> persist_version_and_event(db::Connection& conn,
                                              const db::ProjectArtifactVersionRow& version,
                                              std::string_view artifact_id,
                                              std::string_view session_id,
                                              std::optional<std::string_view> step_id,
                                              std::string_view code) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(tx.error());
  if (auto n = db::insert_artifact_version_row(conn, version); !n) {
    return std::unexpected(n.error());
  }
  auto event = artifacts::version_writer::record_artifact_event(
      conn, artifact_id, version.id, std::string(session_id), opt_string(step_id),
      "agent_generated");
  if (!event) return std::unexpected(event.error());
  if (auto m = artifacts::snapshot_members::write_version_snapshot_members(conn, artifact_id,
                                                                           version.id, code);
      !m) {
    return std::unexpected(m.error());
  }
  return tx->commit();
}

// Runs promote inside a span that records the inputs and the resulting output id, or "None". The
// reason for an empty result is found in the log, not in the span.
std::optional<std::string> promote_to_project_artifact(const db::DbPool& pool,
                                                       const PromoteArtifactArgs& args) {
  telemetry::ScopedSpan span("promote_to_project_artifact", std::string(kArtifactPromotionTarget));
  span.set("app_data_path", args.app_data_path.string());
  if (args.existing_version_id)
    span.set("existing_version_id", std::string(*args.existing_version_id));
  if (args.step_id) span.set("step_id", std::string(*args.step_id));
  auto result = promote(pool, args);
  span.add_event("return", {{"return", result ? *result : std::string("None")}});
  return result;
}

// Appends the new items to the session's stored list and keeps the newest ones up to the limit. An
// empty list returns before a transaction is opened, so steps without images don't take the write
// lock. On an error the function returns without committing.
void update_session_thumbnails(std::string_view session_id,
                               const std::vector<db::ThumbnailItem>& new_items,
                               db::Connection& conn) {
  if (new_items.empty()) return;
  telemetry::ScopedSpan span("update_session_thumbnails", std::string(kArtifactPromotionTarget));
  span.set("session_id", std::string(session_id));
  span.set("new_previews_count", new_items.size());

  // BEGIN IMMEDIATE: the read and the write hold the write lock together, so a merge running on
  // another connection waits instead of overwriting this one's items.
  auto tx = db::Transaction::begin(conn);
  if (!tx) {
    log::warn(kArtifactPromotionTarget,
              "[artifact_promotion] Failed to read existing thumbnails for {}: {}", session_id,
              tx.error().display());
    return;
  }
  auto stored = db::load_session_thumbnails_json(conn, session_id);
  if (!stored) {
    log::warn(kArtifactPromotionTarget,
              "[artifact_promotion] Failed to read existing thumbnails for {}: {}", session_id,
              stored.error().display());
    return;
  }
  std::vector<db::ThumbnailItem> items = db::parse_optional_thumbnails_json(*stored);
  items.insert(items.end(), new_items.begin(), new_items.end());
  // Items are stored oldest first, so the surplus is cut from the front. Were the limit 10, 8
  // stored and 5 new items would make 13, and the first 3 would go. If the new items alone exceed
  // the limit, only their last ones remain.
  if (items.size() > kSessionThumbnailLimit) {
    items.erase(items.begin(),
                items.begin() + static_cast<std::ptrdiff_t>(items.size() - kSessionThumbnailLimit));
  }
  auto text = db::serialize_thumbnails_json(items);
  if (!text) {
    log::warn(kArtifactPromotionTarget,
              "[artifact_promotion] Failed to serialize thumbnails for session {}: {}", session_id,
              text.error());
    return;
  }
  if (!db::update_session_thumbnails_json(conn, session_id, *text)) return;
  (void)tx->commit();
}

// Entry point for a finished step. The session's thumbnails are handled before the checks on
// project, code, filename and app data path, so a step that can't be promoted may still add its
// images to the session. Returns the id of the new output, or nothing.
std::optional<std::string> promote_step_artifacts(
    std::string_view session_id, std::string_view step_id, std::string_view content_json,
    std::string_view step_type, std::optional<std::string_view> existing_version_id,
    const db::DbPool& pool) {
  telemetry::ScopedSpan span("promote_step_artifacts", std::string(kArtifactPromotionTarget));
  span.set("existing_version_id",
           existing_version_id ? std::string(*existing_version_id) : std::string("None"));
  // Every return below goes through finish, so that the span records the result on each path; a
  // new early return has to do the same.
  auto finish = [&](std::optional<std::string> result) {
    span.add_event("return", {{"return", result ? *result : std::string("None")}});
    return result;
  };

  // Step content is the backend's own JSON; a repeated key keeps its later value.
  json::ReadOptions read;
  read.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  auto content = json::parse_strict(content_json, read);
  if (!content) {
    log::warn(kArtifactPromotionTarget,
              "[artifact_promotion] Failed to parse content_json for step {}: {}", step_id,
              content.error().display());
    return finish(std::nullopt);
  }
  // A member that is missing or not a string reads as absent, and so does every member when the
  // JSON is not an object. Code and filename then become empty, which ends the promotion further
  // down.
  auto text_member = [&](const char* key) -> std::optional<std::string> {
    if (!content->is_object()) return std::nullopt;
    auto it = content->find(key);
    if (it == content->end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  const std::string code = text_member("code").value_or("");
  const std::string filename = text_member("filename").value_or("");
  const std::optional<std::string> output = text_member("output");
  const std::string status = text_member("status").value_or("success");
  // A step without a status counts as successful. The flag only decides about the session
  // thumbnails: a failed step is still promoted, with its own status on the output row.
  const bool successful = status == "success";

  std::optional<std::string> project_id;
  {
    // This handle is scoped to the lookup, so it is gone before the thumbnail update and the
    // promotion ask the pool for their own.
    auto conn = pool.get();
    if (!conn) {
      log::warn(kArtifactPromotionTarget,
                "[artifact_promotion] DB connection failed for session lookup: {}",
                conn.error().display());
      return finish(std::nullopt);
    }
    // A failed lookup is treated like a session without a project: the thumbnails are still
    // merged, and the promotion is skipped afterwards.
    if (auto p = db::load_session_project_id(conn->get(), session_id); p) project_id = *p;
  }

  if (successful && output) {
    std::vector<db::ThumbnailItem> items = db::extract_output_thumbnails(*output);
    if (!items.empty()) {
      auto conn = pool.get();
      if (!conn) {
        log::warn(kArtifactPromotionTarget,
                  "[artifact_promotion] DB connection failed for thumbnail update: {}",
                  conn.error().display());
        return finish(std::nullopt);
      }
      update_session_thumbnails(session_id, items, conn->get());
    }
  }

  if (!project_id) {
    log::warn(kArtifactPromotionTarget,
              "[artifact_promotion] Session {} has no associated project; skipping artifact "
              "promotion for step {}",
              session_id, step_id);
    return finish(std::nullopt);
  }
  // Not every step carries a file. Without code or a filename there is nothing to promote, so this
  // ends without a warning.
  if (code.empty() || filename.empty()) return finish(std::nullopt);
  const std::string app_data = app_data_path();
  if (app_data.empty()) {
    log::warn(kArtifactPromotionTarget,
              "[artifact_promotion] APP_DATA_PATH not set; skipping artifact promotion for step {}",
              step_id);
    return finish(std::nullopt);
  }

  PromoteArtifactArgs args;
  args.app_data_path = app_data;
  args.session_id = session_id;
  args.project_id = *project_id;
  args.step_id = step_id;
  args.step_type = step_type;
  args.filename = filename;
  args.code = code;
  args.status = status;
  if (output) args.output_snapshot = *output;
  args.existing_version_id = existing_version_id;
  return finish(promote_to_project_artifact(pool, args));
}

// Builds an update that names only the columns given, so an absent value leaves its column as it
// is, while an empty string overwrites it. The bound values follow the order of the placeholders,
// with the output id last because the WHERE clause ends the statement. With neither value there is
// no query.
std::optional<db::Query> update_output_notes_sql(std::string_view output_id,
                                                 const std::optional<std::string>& summary,
                                                 const std::optional<std::string>& notes_json) {
  constexpr std::string_view kWhere = " WHERE (`project_artifact_outputs`.`id` = ?)";
  if (summary && notes_json) {
    return db::Query{fmt::format("UPDATE `project_artifact_outputs` SET `summary` = ?, "
                                 "`notes_json` = ?{}",
                                 kWhere),
                     {*summary, *notes_json, std::string(output_id)}};
  }
  if (summary) {
    return db::Query{fmt::format("UPDATE `project_artifact_outputs` SET `summary` = ?{}", kWhere),
                     {*summary, std::string(output_id)}};
  }
  if (notes_json) {
    return db::Query{
        fmt::format("UPDATE `project_artifact_outputs` SET `notes_json` = ?{}", kWhere),
        {*notes_json, std::string(output_id)}};
  }
  return std::nullopt;
}

db::SqlResult<int64_t> update_artifact_output_notes(db::Connection& conn,
                                                    std::string_view output_id,
                                                    const std::optional<std::string>& summary,
                                                    const std::optional<std::string>& notes_json) {
  telemetry::ScopedSpan span("update_artifact_output_notes", std::string(kArtifactPromotionTarget));
  span.set("output_id", std::string(output_id));
  span.set("has_summary", summary.has_value());
  span.set("has_notes", notes_json.has_value());
  auto q = update_output_notes_sql(output_id, summary, notes_json);
  // Nothing to change: 0 is reported without running a statement.
  if (!q) return int64_t{0};
  return db::execute(conn, *q);
}

}  // namespace kestrin::agent::code_steps::artifact_promotion
