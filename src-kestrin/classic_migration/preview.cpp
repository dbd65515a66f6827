/*
 * Runs each component of one kind in turn and stores what it printed as output of its artifact.
 * For one path, a driver script is built, written to a temporary file and run in the project
 * folder; the result is then cut from its stdout and classified as success or error. Only after
 * that are the artifact row and its newest version looked up and handed to the promotion step,
 * with successful results going on to the session's thumbnails. A failed step returns from that
 * component alone, so the loop moves on to the next path; a stop request ends the loop itself.
 */
#include "classic_migration/preview.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <span>

#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"
#include "agent/code_steps/step_utils/step_utils.hpp"
#include "artifacts/artifact_run/artifact_run.hpp"
#include "classic_migration/log_targets.hpp"
#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "db/artifact_outputs.hpp"
#include "json/json.hpp"
#include "platform/file.hpp"
#include "uv_commands/python_runner.hpp"

namespace kestrin::classic_migration {
namespace {

namespace fs = std::filesystem;
namespace promotion = agent::code_steps::artifact_promotion;

// The limits apply per component. Output without markers is logged with up to 20 stderr lines; an
// error result gets up to 20 lines of its own detail and, when stderr is not blank, up to 10 lines
// of that.
constexpr size_t kMarkerlessStderrLines = 20;
constexpr size_t kErrorDetailLines = 20;
constexpr size_t kErrorStderrLines = 10;

// The callback cannot end the walk, so lines past the limit are still visited and counted, just
// not logged: with limit 10 and 25 lines, the first 10 appear.
void warn_lines(std::string_view text, size_t limit) {
  size_t n = 0;
  utf8::for_each_line(text, [&](std::string_view line) {
    if (n++ < limit) log::warn(kPreviewLogTarget, "    {}", line);
  });
}

// Timeouts are worded here, in whole seconds where that loses nothing: 120000 ms reads "120s",
// while 1500 ms stays "1500ms". Other kinds use the error's own text.
std::string run_error_text(const uv_commands::PythonRunError& e) {
  if (e.kind == uv_commands::PythonRunError::Kind::TimedOut) {
    if (e.timeout.count() % 1000 == 0) {
      return fmt::format("timed out after {}", std::chrono::seconds(e.timeout.count() / 1000));
    }
    return fmt::format("timed out after {}", e.timeout);
  }
  return e.display();
}

void run_component(const MigrationServices& services, const ComponentPreviewRun& run,
                   const fs::path& project_dir, const std::optional<std::string>& filter_module,
                   const std::string& path, std::stop_token stop) {
  const std::string script =
      build_component_driver(module_name_for_path(path), filter_module, run.kind);
  // The error_code overloads keep a filesystem failure from throwing out of the preview. The fresh
  // UUID in the name keeps drivers of parallel runs apart.
  std::error_code ec;
  const fs::path driver = fs::temp_directory_path(ec) /
                          fmt::format("migrate_classic_component_driver_{}.py", new_uuid_v4());
  if (auto w = platform::write_file_atomic(driver, script, 0600, platform::Flush::No); !w) {
    log::warn(kPreviewLogTarget, "  {}: failed to write driver script: {}", path,
              w.error().message());
    return;
  }
  uv_commands::PythonRun py;
  py.env_dir = run.env_dir;
  py.script_path = driver;
  py.working_dir = project_dir;
  py.timeout = services.settings.component_timeout;
  auto ran = uv_commands::run_python(py, *services.children, *services.python_runs, stop);
  // Removed before the outcome is checked, so a failed or timed-out run leaves no driver behind
  // either. The error code is ignored, because a leftover file does not affect the result.
  fs::remove(driver, ec);
  if (!ran) {
    log::warn(kPreviewLogTarget, "  {}: failed to run driver script: {}", path,
              run_error_text(ran.error()));
    return;
  }

  // The markers decide, not the exit code: a driver that printed a complete result is recorded
  // even if it then exited with a nonzero code.
  auto result = extract_driver_result(ran->stdout_text);
  if (!result) {
    log::warn(kPreviewLogTarget, "  {}: no result markers in output (exit {}). stderr:", path,
              ran->exit_code);
    warn_lines(ran->stderr_text, kMarkerlessStderrLines);
    return;
  }
  const std::string_view status = driver_result_status(*result);
  // There is no return in this branch. The error is logged and then stored like any other result,
  // so the artifact shows why its component failed.
  if (status == "error") {
    log::warn(kPreviewLogTarget, "  {}: error (still recording it as this artifact's output)",
              path);
    auto parsed = json::parse_fast(*result);
    // Points into `parsed`, which must stay alive while it is used. It is null when the result is
    // no object or has no "value"; a value that is not a string also falls to the placeholder line
    // below.
    const nlohmann::json* value =
        parsed && parsed->is_object() && parsed->contains("value") ? &(*parsed)["value"] : nullptr;
    if (value != nullptr && value->is_string()) {
      warn_lines(value->get_ref<const std::string&>(), kErrorDetailLines);
    } else {
      warn_lines("(no error detail captured)", kErrorDetailLines);
    }
    if (!utf8::trim(ran->stderr_text).empty()) {
      log::warn(kPreviewLogTarget, "    --- stderr ---");
      warn_lines(ran->stderr_text, kErrorStderrLines);
    }
  }

  // Declared outside the block so that the row outlives the connection, which is released at the
  // closing brace. Promotion is given the pool itself, so no connection is held here while it
  // works.
  std::optional<db::ProjectArtifactVersionRow> version;
  {
    auto conn = services.global_pool.get();
    if (!conn) {
      log::warn(kPreviewLogTarget, "  {}: failed to connect to global db: {}", path,
                conn.error().display());
      return;
    }
    auto artifact = db::query_artifact_by_project_and_path(conn->get(), run.project_id, path);
    if (!artifact) {
      log::warn(kPreviewLogTarget, "  {}: no migrated artifact found -- skipping", path);
      return;
    }
    auto latest = latest_artifact_version(conn->get(), artifact->id);
    // Two layers are tested: the outer one is a failed query, the inner one an artifact without
    // versions. Both end with the same warning.
    if (!latest || !*latest) {
      log::warn(kPreviewLogTarget, "  {}: no artifact version found -- skipping", path);
      return;
    }
    version = std::move(**latest);
  }

  promotion::PromoteArtifactArgs args;
  args.app_data_path = services.app_data_path;
  args.session_id = run.session_id;
  args.project_id = run.project_id;
  args.step_type = "result";
  args.filename = path;
  // A version whose code is null is promoted with empty text.
  const std::string code = version->code.value_or("");
  args.code = code;
  args.status = status;
  args.output_snapshot = *result;
  args.existing_version_id = version->id;
  if (!promotion::promote_to_project_artifact(services.global_pool, args)) {
    log::warn(kPreviewLogTarget, "  {}: ran ({}) but failed to store output", path, status);
    return;
  }
  log::info(kPreviewLogTarget, "  {}: {}", path, status);
  if (status == "success")
    refresh_session_thumbnails(services.global_pool, run.session_id, *result);
}

}  // namespace

// The generated Python prefers a function named `update`, then `_update_logic`, then the
// alphabetically first candidate: with update_axis and update_bar it picks update_axis. Candidates
// must have been defined in the namespace's own module, so an imported update_ helper is not
// picked. If nothing matches, `fn` stays None.
std::string build_update_fn_lookup(std::string_view namespace_expr) {
  const std::array<std::string, 10> lines = {
      fmt::format("\n    _ns = {}", namespace_expr),
      "    _candidates = sorted(",
      "        n for n, v in _ns.items()",
      "        if callable(v)",
      "        and (n.startswith(\"update_\") or \"_update\" in n)",
      "        and getattr(v, \"__module__\", None) == _ns.get(\"__name__\")",
      "    )",
      "    fn = _ns.get(\"update\") or _ns.get(\"_update_logic\")",
      "    if fn is None and _candidates:",
      "        fn = _ns[_candidates[0]]",
  };
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string module_name_for_path(std::string_view artifact_path) {
  while (artifact_path.ends_with(".py")) artifact_path.remove_suffix(3);
  std::string out(artifact_path);
  std::replace(out.begin(), out.end(), '/', '.');
  return out;
}

// The module name goes in last, so placeholder-like text inside it is not expanded by an earlier
// replacement. The utilities source is prepended after all replacements and therefore stays
// untouched. Without a filter module its placeholder becomes empty text, and the component runs
// without filter defaults.
std::string build_component_driver(std::string_view module_name,
                                   const std::optional<std::string>& filter_module,
                                   ComponentKind kind) {
  namespace step_utils = agent::code_steps::step_utils;
  std::string text(component_driver_template());
  replace_all(text, "__FILTER_DEFAULTS_LINE__",
              filter_module ? fmt::format("    kwargs.update(_get_defaults(\"{}\"))",
                                          step_utils::python_string_body(*filter_module))
                            : std::string());
  replace_all(text, "__UPDATE_FN_LOOKUP__", build_update_fn_lookup("vars(mod)"));
  // The kinds read a returned tuple differently: from a pair, a chart takes the first item and a
  // data table the second, which it turns into a DataFrame.
  replace_all(text, "__RESULT_UNWRAP__",
              kind == ComponentKind::Chart ? join_lines(CHART_RESULT_UNWRAP)
                                           : join_lines(DATA_TABLE_RESULT_UNWRAP));
  replace_all(text, "__MODULE__", step_utils::python_string_body(module_name));
  std::string script(step_utils::display_util_source());
  script += '\n';
  script += text;
  return script;
}

std::optional<std::string> extract_driver_result(std::string_view stdout_text) {
  const std::string_view start = artifacts::artifact_run::kResultStart;
  const std::string_view end = artifacts::artifact_run::kResultEnd;
  size_t s = stdout_text.find(start);
  if (s == std::string_view::npos) return std::nullopt;
  s += start.size();
  // Searching from behind the start marker skips an end marker printed earlier. Nothing between
  // the two gives an empty string, which is still a result, unlike a missing marker.
  size_t e = stdout_text.find(end, s);
  if (e == std::string_view::npos) return std::nullopt;
  return std::string(utf8::trim(stdout_text.substr(s, e - s)));
}

// Both returns are string literals, so the view stays valid after `result` and the parsed JSON are
// gone.
std::string_view driver_result_status(std::string_view result) {
  auto parsed = json::parse_fast(result);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("type");
    if (it != parsed->end() && it->is_string() && it->get_ref<const std::string&>() == "error") {
      return "error";
    }
  }
  return "success";
}

// A failed prepare or fetch comes back as an error, while an artifact without versions is a
// success holding an empty optional; callers have to test both.
db::SqlResult<std::optional<db::ProjectArtifactVersionRow>> latest_artifact_version(
    db::Connection& conn, std::string_view artifact_id) {
  db::Query q{
      "SELECT id, artifact_id, session_id, code, created_at, change_type FROM "
      "project_artifact_versions WHERE artifact_id = ? ORDER BY created_at DESC LIMIT ?",
      {std::string(artifact_id), int64_t{1}}};
  auto st = db::prepare(conn, q);
  if (!st) return std::unexpected(st.error());
  return db::fetch_optional<db::ProjectArtifactVersionRow>(*st, db::read_artifact_version_row);
}

void refresh_session_thumbnails(const db::DbPool& pool, std::string_view session_id,
                                std::string_view result_json) {
  // Extracted before a connection is taken, so a result without thumbnails never touches the pool.
  auto items = db::extract_output_thumbnails(result_json);
  if (items.empty()) return;
  auto conn = pool.get();
  if (!conn) {
    log::warn(kPreviewLogTarget,
              "  failed to connect to global db for session thumbnail update: {}",
              conn.error().display());
    return;
  }
  promotion::update_session_thumbnails(session_id, items, conn->get());
}

// The filter module is worked out once and shared by all components of the run. The stop is
// checked before each component and also passed to the running driver; outputs stored before a
// stop remain.
void run_classic_component_previews(const MigrationServices& services,
                                    const ComponentPreviewRun& run, std::stop_token stop) {
  const fs::path project_dir = services.app_data_path / "projects" / run.project_id;
  std::optional<std::string> filter_module;
  if (run.filter_path) filter_module = module_name_for_path(*run.filter_path);
  log::info(kPreviewLogTarget,
            "\nExecuting {} previews:", run.kind == ComponentKind::Chart ? "chart" : "data table");
  for (const std::string& path : run.component_paths) {
    if (stop.stop_requested()) return;
    run_component(services, run, project_dir, filter_module, path, stop);
  }
}

}  // namespace kestrin::classic_migration
