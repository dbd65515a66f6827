/*
 * Runs agent-written code as a project artifact and records the outcome as a result step of the
 * session. execute_code_block settles the path, refuses one in use, writes a version and calls
 * run_script; run_written_artifact starts from an existing version and picks the app runner or
 * run_script. run_script stores the step first, then adds the chart review to it and starts the
 * notes, both of which need its id. Errors before the step is stored are returned; later ones are
 * logged or dropped. Connections are taken for short blocks, so none is held here during a run or
 * an LLM call.
 */
#include "agent/code_steps/code_execution/code_execution.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "agent/actions/execute_flarn_app/execute_flarn_app.hpp"
#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"
#include "agent/code_steps/note_generation/service.hpp"
#include "agent/code_steps/step_content/step_content.hpp"
#include "artifacts/artifact_files.hpp"
#include "artifacts/version_writer.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "db/artifact_outputs.hpp"
#include "json/json.hpp"
#include "telemetry/telemetry.hpp"

namespace kestrin::agent::code_steps::code_execution {

namespace {

constexpr std::string_view kCodeExecutionTarget = "kestrin::agent::code_execution";
using artifacts::artifact_run::ArtifactRunError;
using nlohmann::json;

CodeStepError error_of(std::string message) { return CodeStepError{std::move(message)}; }

// Whole milliseconds, rounded down, and never below 0. The steady clock keeps changes of the
// system time out of the result.
int64_t elapsed_ms_since(std::chrono::steady_clock::time_point start) {
  auto d = std::chrono::steady_clock::now() - start;
  if (d <= std::chrono::steady_clock::duration::zero()) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Keys are written in sorted order, so the stored text does not depend on the order in which the
// callers fill the object. A database error becomes a CodeStepError carrying its display text.
CodeStepResult<db::ResearchStepRow> append_result_step(db::Connection& conn,
                                                       std::string_view session_id,
                                                       const json& content,
                                                       const db::AppendStepSettings& settings) {
  auto row = db::append_research_step(conn, session_id, "result",
                                      kestrin::json::dump_sorted(content), settings);
  if (!row) return std::unexpected(error_of(row.error().display()));
  return std::move(*row);
}

// Takes a figure's own thumbnail, or the first one found among a list's items. Items that are not
// figures, or are figures without a thumbnail, are passed over: a table, a bare figure and a
// figure with "abc" give "abc". Lists inside lists are not searched.
std::optional<std::string> thumbnail_of(const json& value) {
  if (!value.is_object()) return std::nullopt;
  auto type = value.find("type");
  if (type == value.end() || !type->is_string()) return std::nullopt;
  if (*type == "figure") {
    auto t = value.find("thumbnail");
    if (t != value.end() && t->is_string()) return t->get<std::string>();
    return std::nullopt;
  }
  if (*type == "list") {
    auto items = value.find("items");
    if (items == value.end() || !items->is_array()) return std::nullopt;
    for (const auto& item : *items) {
      if (!item.is_object()) continue;
      auto it = item.find("type");
      auto t = item.find("thumbnail");
      if (it != item.end() && it->is_string() && *it == "figure" && t != item.end() &&
          t->is_string()) {
        return t->get<std::string>();
      }
    }
  }
  return std::nullopt;
}

// Starts the notes of a run in the background group. The task stops with the group (backend
// shutdown) and with the session's task.
void start_notes(const CodeExecutionServices& services, const db::DbPool& pool,
                 note_generation::service::NotesInput input, std::stop_token session_stop) {
  if (!services.background) {
    log::warn(kCodeExecutionTarget, "[code_execution] notes skipped for output {}: no task group",
              input.output_id);
    return;
  }
  std::string name = fmt::format("notes {}", input.output_id);
  // The task can outlive this call, so it captures the client pointer, the pool and the stop token
  // by copy and takes the input by move; a reference to services would dangle.
  auto started = services.background->spawn(
      std::move(name), [llm = services.llm, pool, input = std::move(input),
                        session_stop](std::stop_token group_stop) {
        // Joins two stop tokens into the one that generate_notes accepts. A stop_callback built on
        // an already stopped token runs at once, so a stop from before the task began is seen too.
        // The source is declared first so that it outlives both callbacks.
        std::stop_source own;
        std::stop_callback on_group(group_stop, [&own] { own.request_stop(); });
        std::stop_callback on_session(session_stop, [&own] { own.request_stop(); });
        (void)note_generation::service::generate_notes(llm, pool, input, own.get_token());
      });
  if (!started) {
    log::warn(kCodeExecutionTarget, "[code_execution] notes not started: {}",
              started.error().display());
  }
}

// Windows opens a file named after a device ("aux.py", "con/x.py") as that device, so such a
// name or folder gets a trailing "_" and stays a file of its own on every platform.
std::string off_device_name(std::string name) {
  auto segments = safe_relative_segments(name);
  // Other path errors leave the name as it is; only a reserved name is altered, so "aux" becomes
  // "aux_".
  if (!segments && segments.error() == PathSafetyError::ReservedName) name += '_';
  return name;
}

}  // namespace

// The picture from the run wins, and the snapshot is parsed only without one. A snapshot that is
// not JSON, such as plain output text, gives no image.
std::optional<std::string> pick_chart_image(const std::optional<std::string>& picture,
                                            const std::optional<std::string>& output_snapshot) {
  if (picture) return picture;
  if (!output_snapshot) return std::nullopt;
  auto value = kestrin::json::parse_fast(*output_snapshot);
  if (!value) return std::nullopt;
  return thumbnail_of(*value);
}

std::string artifact_exists_message(std::string_view path) {
  return fmt::format(
      "An artifact already exists at '{}'. To change it, use <edit_file>, <overwrite_file>, or "
      "<rerun_file> on '{}' instead of creating a new file. To create a separate artifact, choose "
      "a different filename.",
      path, path);
}

// Returns an error only while no result step is stored; once the step exists, every exit is a
// success. execute_code_block relies on this, since it adds an error step of its own on failure
// and would otherwise record one run twice.
CodeStepResult<void> run_script(const CodeExecutionServices& services, const db::DbPool& pool,
                                const ScriptRun& run, std::stop_token st) {
  // The project id becomes a folder name just below, so it is checked before any path is built
  // from it. Only the success of the call is used.
  if (auto ok = artifacts::artifact_files::project_dir_for_id(run.project_id); !ok) {
    return std::unexpected(error_of(ok.error()));
  }
  const std::filesystem::path project_dir =
      std::filesystem::path(run.app_data_path) / "projects" / run.project_id;
  services.phase(run.session_id, "running_code");
  const auto start = std::chrono::steady_clock::now();
  telemetry::ScopedSpan span("agent.run_script", std::string(kCodeExecutionTarget));
  span.set("step_type", run.step_type);
  span.set("filename", run.filename);

  std::string status;
  std::optional<std::string> snapshot;
  std::optional<std::string> summary;
  std::optional<std::string> output_id;
  std::optional<std::string> picture;
  int32_t exit_code = 0;
  bool stopped = false;
  // What ran: the artifact's current version when the run wrote its file.
  std::string code = run.code;
  // Starts as the caller's number and is replaced when the executor reports another, just as the
  // code is, so the step describes what really ran.
  std::optional<int32_t> version_number = run.version_number;

  artifacts::artifact_run::ArtifactRunRequest request;
  request.project_id = run.project_id;
  request.artifact_id = run.artifact_id;
  request.version_id = run.version_id;
  request.code = run.code;
  request.relative_path = run.filename;
  request.package_root = project_dir / "artifacts";
  request.run_folder = project_dir;
  auto outcome = services.executor->execute_artifact(pool, request, st);
  if (outcome) {
    status = outcome->output.status;
    snapshot = outcome->output.output_snapshot;
    summary = outcome->output.summary;
    output_id = outcome->output.id;
    picture = outcome->thumbnail;
    exit_code = outcome->exit_code;
    stopped = outcome->stopped;
    code = std::move(outcome->code);
    if (outcome->version_number) version_number = outcome->version_number;
  } else if (outcome.error().kind == ArtifactRunError::Kind::EnvironmentNotFound ||
             outcome.error().kind == ArtifactRunError::Kind::SharedEnvironmentNotReady) {
    std::string message = outcome.error().display();
    log::warn(kCodeExecutionTarget, "execute_code_block: {}", message);
    status = "error";
    snapshot = message;
    exit_code = 1;
  } else {
    // This exit skips the span fields set below, so it fills in its own.
    span.set("latency_ms", elapsed_ms_since(start));
    span.set("status", "error");
    return std::unexpected(error_of(outcome.error().display()));
  }

  // Measured once, before any database work, so the span and the step carry the same figure.
  const int64_t elapsed_ms = elapsed_ms_since(start);
  span.set("latency_ms", elapsed_ms);
  span.set("status", status);
  span.set("exit_code", exit_code);
  services.phase(run.session_id, "interpreting_results");

  json content = json::object();
  content["content_type"] = run.step_type == "writeup" ? "result_writeup" : "result_execute_python";
  content["status"] = status;
  content["title"] = run.title;
  content["code"] = code;
  content["filename"] = run.filename;
  // A missing snapshot is stored as null, while a missing summary becomes empty text.
  content["output"] = snapshot ? json(*snapshot) : json(nullptr);
  content["summary"] = summary.value_or("");
  content["elapsed_ms"] = elapsed_ms;
  content["exit_code"] = exit_code;
  // Notes and chart_review start empty because the step is stored before either exists; the review
  // is written into it further down.
  content["notes"] = json::array();
  content["chart_review"] = nullptr;
  content["version"] = version_number ? json(*version_number) : json(nullptr);

  std::string step_id;
  {
    // The inner scope gives this connection back before the thumbnail merge asks the pool for
    // another.
    auto conn = pool.get();
    if (!conn) return std::unexpected(error_of(conn.error().display()));
    auto step = append_result_step(conn->get(), run.session_id, content, services.step_writes);
    if (!step) return std::unexpected(step.error());
    step_id = step->id;
    // The version was written before this step existed, so its event can receive the step id only
    // now. A failure is just a warning, because the step is already stored and returning an error
    // would lead to a second one.
    auto backfilled =
        db::backfill_version_event_step_id(conn->get(), run.artifact_id, run.version_id, step_id);
    if (!backfilled) {
      log::warn(kCodeExecutionTarget,
                "[code_execution] Failed to backfill step_id for version {}: {}", run.version_id,
                backfilled.error().display());
    }
  }

  // Thumbnails of failed runs are left out of the session. Without a connection the merge is
  // skipped and the run goes on.
  if (status == "success" && snapshot) {
    auto items = db::extract_output_thumbnails(*snapshot);
    if (!items.empty()) {
      if (auto conn = pool.get()) {
        artifact_promotion::update_session_thumbnails(run.session_id, items, conn->get());
      }
    }
  }
  // A stopped run has its step; nothing more is done for it.
  if (stopped || st.stop_requested()) return {};
  // Past this line the status is "success", which only the branch with an outcome can produce.
  // That branch also sets output_id, and the unchecked dereference of output_id below depends on
  // it.
  if (run.step_type == "writeup" || status != "success") return {};

  std::optional<std::string> chart = pick_chart_image(picture, snapshot);
  std::string new_summary = summary.value_or("");
  if (chart) {
    // The review sees the code that ran and the run's own summary. The image is passed as a copy
    // because the notes need it again.
    chart_review::review::ChartReviewResult review =
        chart_review::review::build_chart_review_prompt(services.llm, pool, chart, code,
                                                        new_summary, run.team_id, st);
    // A stopped review returns the default result, which looks like a pass. Leaving here keeps it
    // out of the step, whose chart_review stays null.
    if (st.stop_requested()) return {};
    // The finding is appended to the summary, which feeds both the step and the notes. With the
    // summary "done", the issue "no traces" and the fix "plot y", it ends in "CHART ISSUE: no
    // traces" and "Suggested fix: plot y". A default review has no description and leaves the
    // summary unchanged.
    if (review.has_issues) {
      new_summary =
          fmt::format("{}\n\nCHART ISSUE: {}\nSuggested fix: {}", new_summary,
                      review.issue_summary.value_or(""), review.fix_suggestion.value_or(""));
    } else if (!review.description.empty()) {
      new_summary = fmt::format("{}\n\nChart Review: {}", new_summary, review.description);
    }
    // Taken only after the LLM call, so that a slow review does not tie up a connection. If none
    // is available the step keeps its first content, and the notes are still started.
    auto conn = pool.get();
    if (!conn) {
      log::warn(kCodeExecutionTarget, "[code_execution] chart review DB write skipped: {}",
                conn.error().display());
    } else {
      (void)step_content::set_step_content_key(conn->get(), step_id, "chart_review",
                                               chart_review::review::review_result_to_json(review));
      (void)step_content::set_step_content_key(conn->get(), step_id, "summary", new_summary);
    }
  }

  note_generation::service::NotesInput notes;
  notes.step_id = step_id;
  notes.output_id = *output_id;
  // This is the last use of the code, so it can be moved; the review above still needed it.
  notes.code = std::move(code);
  notes.summary = new_summary;
  notes.image_base64 = chart;
  notes.team_id = run.team_id;
  notes.user_context = run.user_context;
  start_notes(services, pool, std::move(notes), st);
  return {};
}

// Reduces any requested name to "name.py" or "folder/name.py". "artifacts/My Plot.py" gives
// "my_plot.py", "src/a-b.py" gives "src/a_b.py", and the deeper "x/y/Z.py" keeps only its last
// part, "z.py".
std::string step_module_name(std::string_view filename) {
  std::string_view text = filename;
  // 10 is the length of "artifacts/". The prefix is removed once, because paths are already
  // relative to that folder.
  if (text.starts_with("artifacts/")) text.remove_prefix(10);
  std::optional<std::string> folder;
  std::string name;
  const std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) {
    name = std::string(text);
  } else {
    std::string_view before = text.substr(0, slash);
    // A folder is kept only when there is exactly one slash and the part before it is non-empty
    // ASCII letters, digits or underscores. It keeps its case: "Charts/A.py" becomes
    // "Charts/a.py".
    const bool one_slash = text.find('/', slash + 1) == std::string_view::npos;
    const bool plain = !before.empty() && std::all_of(before.begin(), before.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    });
    if (one_slash && plain) {
      folder = std::string(before);
      name = std::string(text.substr(slash + 1));
    } else {
      // The final component of the text read as a path; trailing separators and "." name none.
      std::string_view p = text;
      // Each pass strips one trailing "/" or "/.", so "a/b/./" shrinks to "a/b/." and then to
      // "a/b", whose last part is "b".
      while (true) {
        if (p.ends_with('/')) {
          p.remove_suffix(1);
        } else if (p.ends_with("/.")) {
          p.remove_suffix(2);
        } else {
          break;
        }
      }
      const std::size_t cut = p.rfind('/');
      std::string_view last = cut == std::string_view::npos ? p : p.substr(cut + 1);
      // Neither of these names a file, so they fall through to "code", as does a last part that is
      // not valid UTF-8.
      if (last == "." || last == "..") last = {};
      name = last.empty() || !utf8::is_valid(last) ? "code" : std::string(last);
    }
  }
  std::string_view trimmed = utf8::trim(name);
  // The suffix comes off before the mapping, which would turn its dot into an underscore, and is
  // put back at the end. The match is case-sensitive: "a.PY" ends up as "a_py.py".
  if (trimmed.ends_with(".py")) trimmed.remove_suffix(3);
  std::string mapped;
  // Tracks whether the previous byte was already replaced, so that a run of other bytes gives a
  // single underscore. An underscore counts as such a byte too, and so does each byte of a
  // non-ASCII letter: "café 1" becomes "caf_1".
  bool in_run = false;
  for (char c : trimmed) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep) {
      mapped += c;
      in_run = false;
    } else if (!in_run) {
      mapped += '_';
      in_run = true;
    }
  }
  std::size_t b = mapped.find_first_not_of('_');
  std::size_t e = mapped.find_last_not_of('_');
  mapped = b == std::string::npos ? std::string() : mapped.substr(b, e - b + 1);
  for (char& c : mapped) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  if (mapped.empty()) mapped = "code";
  // Has to follow the stripping of underscores, which would otherwise remove the one added here:
  // "AUX.py" is lowered to "aux" and becomes "aux_.py".
  mapped = off_device_name(std::move(mapped));
  return folder ? fmt::format("{}/{}.py", off_device_name(std::move(*folder)), mapped)
                : fmt::format("{}.py", mapped);
}

// Only a not-found error means the path is free. Any other database error is passed on, so that a
// failed lookup is not mistaken for a free path.
db::SqlResult<bool> live_artifact_exists(db::Connection& conn, std::string_view project_id,
                                         std::string_view path) {
  auto found = db::find_active_artifact_by_path(conn, project_id, path);
  if (found) return true;
  if (db::is_not_found(found.error())) return false;
  return std::unexpected(found.error());
}

// Stores a step with empty code, a null elapsed time and exit_code -1, a value set here rather
// than taken from a process.
CodeStepResult<void> insert_error_result_step(db::Connection& conn, std::string_view session_id,
                                              std::string_view filename, std::string_view title,
                                              std::string_view output,
                                              const db::AppendStepSettings& settings) {
  json content = {{"content_type", "result_execute_python"},
                  {"status", "error"},
                  {"title", title},
                  {"code", ""},
                  {"filename", filename},
                  {"output", output},
                  {"summary", ""},
                  {"elapsed_ms", nullptr},
                  {"exit_code", -1},
                  {"notes", json::array()},
                  {"chart_review", nullptr}};
  auto row = append_result_step(conn, session_id, content, settings);
  if (!row) return std::unexpected(row.error());
  return {};
}

// Returns an error only when the fallback step could not be stored either. Any other failure
// becomes a result step and counts as handled, so the session can go on.
CodeStepResult<void> execute_code_block(const CodeExecutionServices& services,
                                        const db::DbPool& pool, const CodeBlock& block,
                                        std::stop_token st) {
  services.phase(block.session_id, "writing_code");
  // Wrapped in a lambda so that each early return, from the id check to run_script, reaches the
  // single fallback below.
  auto attempt = [&]() -> CodeStepResult<void> {
    if (auto ok = artifacts::artifact_files::project_dir_for_id(block.project_id); !ok) {
      return std::unexpected(error_of(ok.error()));
    }
    // The path is settled once, so the existence check, the new version and the run all use the
    // same one.
    const std::string path = step_module_name(block.filename);
    // Declared outside the scope because the run needs it after the connection has been given
    // back.
    artifacts::version_writer::CreatedVersion created;
    {
      auto conn = pool.get();
      if (!conn) return std::unexpected(error_of(conn.error().display()));
      auto exists = live_artifact_exists(conn->get(), block.project_id, path);
      if (!exists) return std::unexpected(error_of(exists.error().display()));
      // A path in use is answered with an error step telling the agent what to do instead. No
      // version is written, and storing that step counts as success, so the fallback does not run.
      if (*exists) {
        return insert_error_result_step(conn->get(), block.session_id, path, block.title,
                                        artifact_exists_message(path), services.step_writes);
      }
      auto written = artifacts::version_writer::create_or_append_artifact_version(
          conn->get(), block.project_id, path, block.code, block.session_id, "agent_generated");
      if (!written) return std::unexpected(error_of(written.error().display()));
      created = std::move(*written);
    }
    // Filled by position: the order must follow ScriptRun's members, and a swap of neighbouring
    // texts would go unnoticed by the compiler.
    ScriptRun run{created.version.id,  created.version_number,
                  block.session_id,    block.project_id,
                  block.step_type,     block.title,
                  block.code,          path,
                  created.artifact.id, block.app_data_path,
                  block.team_id,       block.user_context};
    return run_script(services, pool, run, st);
  };
  auto done = attempt();
  if (done) return {};

  log::warn(kCodeExecutionTarget,
            "[code_execution] execute_code_block failed for session {}, recording as a normal "
            "error result instead of crashing the session: {}",
            block.session_id, done.error().display());
  // Keeps the block's code and its requested filename; the settled path is local to the lambda.
  // The version is null even when one was written before the failure.
  json content = {
      {"content_type", block.step_type == "writeup" ? "result_writeup" : "result_execute_python"},
      {"status", "error"},
      {"title", block.title},
      {"code", block.code},
      {"filename", block.filename},
      {"output", fmt::format("Execution failed: {}", done.error().display())},
      {"summary", ""},
      {"elapsed_ms", nullptr},
      {"exit_code", -1},
      {"notes", json::array()},
      {"chart_review", nullptr},
      {"version", nullptr}};
  // Starts as success and changes only when the step cannot be stored.
  CodeStepResult<void> stored;
  if (auto conn = pool.get()) {
    auto row = append_result_step(conn->get(), block.session_id, content, services.step_writes);
    if (!row) stored = std::unexpected(row.error());
  } else {
    stored = std::unexpected(error_of(conn.error().display()));
  }
  // Clears the phase whether or not the step was stored, so the session does not go on showing
  // work that has ended.
  services.phase(block.session_id, std::nullopt);
  return stored;
}

// Makes no existence check and writes no version: the ids must belong to a version the caller has
// already written. Unlike execute_code_block, it returns a failure as an error and records no step
// for it here.
CodeStepResult<void> run_written_artifact(const CodeExecutionServices& services,
                                          const db::DbPool& pool, const WrittenArtifactRun& run,
                                          std::stop_token st) {
  if (run.kind == db::ArtifactKind::App) {
    FlarnAppRun app{run.version_number, run.version_id, run.session_id,    run.project_id,
                    run.title,          run.code,       run.artifact_path, run.artifact_id,
                    run.app_data_path,  run.team_id};
    // The port of a started app is dropped; only a failure is passed on.
    auto port = actions::execute_flarn_app::run_flarn_app_step(services, pool, app, st);
    if (!port) return std::unexpected(port.error());
    return {};
  }
  // Every kind other than an app or a writeup runs as "execute_python". The choice matters in
  // run_script, where "writeup" changes the content type and skips the chart review and the notes.
  ScriptRun script{run.version_id,
                   run.version_number,
                   run.session_id,
                   run.project_id,
                   run.kind == db::ArtifactKind::Writeup ? "writeup" : "execute_python",
                   run.title,
                   run.code,
                   run.artifact_path,
                   run.artifact_id,
                   run.app_data_path,
                   run.team_id,
                   run.user_context};
  return run_script(services, pool, script, st);
}

}  // namespace kestrin::agent::code_steps::code_execution
