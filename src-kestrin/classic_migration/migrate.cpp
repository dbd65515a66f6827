/*
 * Moves one classic project into a new research project, from reading its data to marking it as
 * done. migrate_classic first reads and plans, which is where a dry run ends, and then writes:
 * marker, project row, seed session, artifacts, environment, previews, context message, deployment
 * and credentials. The steps share one MigrationRun, which carries the plan, the new ids and the
 * counters of what went wrong. Many failures are only logged and counted; a non-zero count at the
 * end withholds the completed marker. The marker on disk links attempts: an unfinished one leads
 * the next attempt to the project left behind.
 */
#include "classic_migration/migrate.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <unordered_set>
#include <vector>

#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"
#include "artifacts/snapshot_members.hpp"
#include "classic_migration/context.hpp"
#include "classic_migration/environment.hpp"
#include "classic_migration/log_targets.hpp"
#include "classic_migration/patch.hpp"
#include "classic_migration/preview.hpp"
#include "classic_migration/seed.hpp"
#include "classic_migration/smoke_test.hpp"
#include "classic_migration/utils.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/task.hpp"
#include "credentials/scope.hpp"
#include "db/artifacts.hpp"
#include "db/classic_project_db.hpp"
#include "db/classic_projects.hpp"
#include "platform/file.hpp"

namespace kestrin::classic_migration {
namespace {

namespace fs = std::filesystem;
namespace promotion = agent::code_steps::artifact_promotion;

using Error = MigrateClassicError;

// Only Other carries text of its own; display() derives the wording of the other kinds from the
// kind, so their message stays empty.
Error other(std::string message) { return Error{Error::Kind::Other, std::move(message)}; }
Error not_found() { return Error{Error::Kind::NotFound, {}}; }
Error stopped() { return Error{Error::Kind::Stopped, {}}; }

// The working record of one run.
struct MigrationRun {
  db::ClassicProject classic;
  fs::path uploads_dir;
  // All files collected from the uploads folder, including those that will not become artifacts;
  // the copying loop sorts them out.
  std::vector<MigrationFile> files;
  // The part of `files` that stays behind. It serves the log and the forecast count; the copying
  // loop asks is_runtime_only again for itself.
  std::vector<std::string> runtime_only;
  // Files whose names the artifact store refuses, and the names their artifacts get.
  std::map<std::string, std::string> renamed;
  std::vector<db::DeploymentRow> deployments;
  std::string context_message;
  std::optional<std::string> app_entry;
  // The vectors keep row order for the previews, and the sets below hold the same paths for the
  // patch step. Both use classic paths, so they go through stored() before anything is run from an
  // artifact.
  std::vector<std::string> chart_paths, table_paths;
  std::unordered_set<std::string> chart_set, table_set;
  std::optional<std::string> filter_path;
  // Derived from the stored name, not the classic one: an unrenamed pages/filters.py gives
  // pages.filters, and a renamed filter gives the module of its new name.
  std::optional<std::string> filter_module;
  db::NewResearchProject project;
  // Owner of the versions this run writes. user_work_in_orphan relies on that to tell the
  // migration's versions from the user's.
  std::string seed_session_id;
  fs::path project_dir, artifacts_dir;
  // Files not needed at runtime and files merged into the app count as neither migrated nor
  // skipped. `failed_carryovers` collects data copies, byte restorations, the deployment and the
  // credentials. A skipped file or a failed carry-over keeps the migration from being marked
  // complete.
  uint64_t migrated_files = 0, skipped_files = 0, failed_carryovers = 0;
  // Set from the app entry's patch alone, and used only to decide whether a hint is logged before
  // the smoke test.
  bool embedding_stripped = false;
  // Empty until provisioning succeeds. Without it the smoke test, the previews and the final byte
  // restoration are passed over, but the migration can still complete.
  std::optional<fs::path> venv_path;
  // Artifact files written from a Latin-1 reading and then given the original's exact bytes:
  // the classic file and the artifact file. Storing a preview's result writes the file again from
  // the version's text, so their bytes are restored once more after the previews.
  std::vector<std::pair<fs::path, fs::path>> exact_copies;

  // The artifact path a classic file was stored under: its own, or the storable one it got.
  std::string stored(const std::string& classic_path) const {
    const auto it = renamed.find(classic_path);
    return it == renamed.end() ? classic_path : it->second;
  }
  // Keeps order and length, so the previews run in the order of the classic rows.
  std::vector<std::string> stored(const std::vector<std::string>& classic_paths) const {
    std::vector<std::string> out;
    for (const auto& p : classic_paths) out.push_back(stored(p));
    return out;
  }
};

// One number a query of the orphan check counts.
std::expected<int64_t, std::string> count_rows(db::Connection& conn, std::string sql,
                                               std::vector<db::Value> binds) {
  // Values in `binds` fill the question marks of `sql` in order. A query that yields no row counts
  // as 0, while a failed prepare or step is an error, so that a failed check is never read as
  // "nothing found".
  auto st = db::prepare(conn, db::Query{std::move(sql), std::move(binds)});
  if (!st) return std::unexpected(st.error().display());
  auto more = st->step();
  if (!more) return std::unexpected(more.error().display());
  return *more ? st->get_int64(0) : 0;
}

// Why the research project an unfinished attempt left holds the user's work, or none when
// everything in it is the attempt's own: at most the one seed session of this classic project,
// no step in it but the seeded context message, and no artifact version but the one the attempt
// wrote for each file. A project the marker names is never deleted on the marker's word alone:
// the user may have gone on working in it.
std::expected<std::optional<std::string>, std::string> user_work_in_orphan(
    const db::DbPool& pool, std::string_view research_project_id,
    const db::ClassicProject& classic) {
  // Three outcomes reach the caller: a reason (keep the project), an empty optional (it may be
  // deleted) and an error (the check itself failed, so nothing may be deleted).
  auto conn = pool.get();
  if (!conn) return std::unexpected(global_db_connect_error(conn.error()));
  const std::string project(research_project_id);
  auto st = db::prepare(conn->get(), db::Query{"SELECT id, prompt FROM research_sessions WHERE "
                                               "project_id = ?",
                                               {project}});
  if (!st) return std::unexpected(st.error().display());
  // This text must equal the prompt stored with the seed session, character for character. It is
  // built from the name the classic project has now; on a mismatch the session counts as the
  // user's and the project is kept.
  const std::string seed_prompt = fmt::format("Migrated from classic project '{}'", classic.name);
  std::vector<std::pair<std::string, std::optional<std::string>>> sessions;
  while (true) {
    auto more = st->step();
    if (!more) return std::unexpected(more.error().display());
    if (!*more) break;
    // A NULL prompt stays an empty optional, which never equals the seed prompt, so such a session
    // counts as one the migration did not create.
    sessions.emplace_back(st->get_text(0),
                          st->is_null(1) ? std::nullopt : std::optional(st->get_text(1)));
  }
  if (sessions.size() > 1) {
    return fmt::format("it holds {} sessions, not only the migration's seed session",
                       sessions.size());
  }
  if (sessions.size() == 1 && sessions.front().second != seed_prompt) {
    return std::optional<std::string>("it holds a session the migration did not create");
  }
  // An attempt may have ended before its session was created. The id is then empty, the step query
  // is skipped and the version queries still run.
  const std::string seed = sessions.empty() ? std::string() : sessions.front().first;
  if (!seed.empty()) {
    // Step 0 of type human is the seeded context message. A session with that step and two later
    // ones counts 2 and is kept; one that ended before the message was seeded counts 0.
    auto steps = count_rows(conn->get(),
                            "SELECT COUNT(*) FROM research_steps WHERE session_id = ? AND NOT "
                            "(sequence_number = 0 AND step_type = 'human')",
                            {seed});
    if (!steps) return std::unexpected(steps.error());
    if (*steps > 0) {
      return fmt::format("its seed session holds {} step(s) after the migration's own", *steps);
    }
  }
  // Every version the migration writes belongs to its seed session, one for each artifact.
  auto foreign = count_rows(conn->get(),
                            "SELECT COUNT(*) FROM project_artifact_versions v JOIN "
                            "project_artifacts a ON a.id = v.artifact_id WHERE a.project_id = ? "
                            "AND (v.session_id IS NULL OR v.session_id <> ?)",
                            {project, seed});
  if (!foreign) return std::unexpected(foreign.error());
  // The inner query gives one row for each artifact with several versions, and the outer one
  // counts those rows: artifacts with 1, 3 and 1 versions give 1. This catches versions added
  // within the seed session, which the query above lets through.
  auto later = count_rows(conn->get(),
                          "SELECT COUNT(*) FROM (SELECT v.artifact_id FROM "
                          "project_artifact_versions v JOIN project_artifacts a ON a.id = "
                          "v.artifact_id WHERE a.project_id = ? GROUP BY v.artifact_id HAVING "
                          "COUNT(*) > 1)",
                          {project});
  if (!later) return std::unexpected(later.error());
  if (*foreign > 0 || *later > 0) {
    return std::optional<std::string>("its artifacts hold versions the migration did not write");
  }
  return std::optional<std::string>();
}

std::string join(const std::vector<std::string>& items) {
  return fmt::format("{}", fmt::join(items, ", "));
}

// The copy of a data file that research-project code reads from the flat uploads folder.
void flatten_data_file(const MigrationRun& run, const MigrationFile& file,
                       std::unordered_set<std::string>& flattened, uint64_t& failed) {
  // Keeps only the last part of the path: data/raw/sales.csv becomes sales.csv. A path that ends
  // in a slash has no name and is passed over.
  const std::string& path = file.relative_path;
  const size_t slash = path.rfind('/');
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty()) return;
  // The first file to claim a name keeps it. With data/a/x.csv and data/b/x.csv, the second is not
  // copied and counts as a failure, which keeps the migration from being marked complete. The name
  // is claimed before the copy, so a copy that fails still holds it.
  if (!flattened.insert(name).second) {
    log::warn(kMigrateLogTarget,
              "    failed to copy {} into uploads/: another data file already flattened to "
              "uploads/{} -- the flat uploads/ convention can't represent both; rename one of "
              "them in the classic project and retry",
              path, name);
    ++failed;
    return;
  }
  const fs::path uploads = run.project_dir / "uploads";
  std::error_code ec;
  fs::create_directories(uploads, ec);
  if (ec) {
    log::warn(kMigrateLogTarget, "    warning: failed to create {}: {}", uploads.string(),
              ec.message());
    ++failed;
    return;
  }
  // Copies from the classic file rather than from the artifact, so the data keeps its original
  // bytes whatever its encoding.
  fs::copy_file(file.absolute_path, uploads / name, fs::copy_options::overwrite_existing, ec);
  if (ec) {
    log::warn(kMigrateLogTarget,
              "    warning: failed to copy {} into uploads/ (needed for every agentic preview, "
              "live and temp-materialized): {}",
              path, ec.message());
    ++failed;
    return;
  }
  log::info(kMigrateLogTarget,
            "    copied {} to uploads/{} (matches agentic mode's data-file convention)", path,
            name);
}

void migrate_classic_files(const MigrationServices& services, MigrationRun& run,
                           std::stop_token stop) {
  // The app entry and the sets are classic paths, matched against the classic file names, while
  // the filter module already has its stored name. Both the inputs and the merge plan are made
  // from the whole file list before the loop, because a file to be merged may come before or after
  // the app entry.
  PatchInputs inputs =
      build_patch_inputs(run.files, run.app_entry, run.chart_set, run.table_set, run.filter_module);
  MergePlan merge = plan_theme_layout_merge(run.files, inputs);
  std::unordered_set<std::string> flattened;
  for (const MigrationFile& file : run.files) {
    // A stop takes effect between files and leaves the counters half filled; the caller checks the
    // same token right after this returns and does not use them.
    if (stop.stop_requested()) return;
    const std::string& path = file.relative_path;
    if (is_runtime_only(path)) {
      log::info(kMigrateLogTarget, "  skip {}: not needed at runtime, not migrated as an artifact",
                path);
      continue;
    }
    if (merge.skip_set.contains(path)) {
      log::info(kMigrateLogTarget,
                "  skip {}: merged directly into {}'s artifact, not migrated separately", path,
                run.app_entry.value_or("app.py"));
      continue;
    }

    auto source = read_source_text(file.absolute_path);
    if (!source) {
      log::warn(kMigrateLogTarget, "  skip {}: unreadable ({})", path, source.error().message());
      ++run.skipped_files;
      continue;
    }
    // From here on two names are in play: `path` identifies the classic file for lookups and
    // patching, and `artifact_path` says where the result is stored.
    const auto renamed = run.renamed.find(path);
    const std::string& artifact_path = renamed == run.renamed.end() ? path : renamed->second;
    if (renamed != run.renamed.end()) {
      log::info(kMigrateLogTarget,
                "  {} becomes the artifact {}: its name is not one the artifact store keeps", path,
                artifact_path);
    }
    // Paths come from file names in the classic folder; one that could leave the project's
    // artifacts folder is never written.
    if (!is_contained_relative_path(artifact_path)) {
      log::warn(kMigrateLogTarget, "  skip {}: unsafe path", path);
      ++run.skipped_files;
      continue;
    }
    const fs::path target = run.artifacts_dir / artifact_path;
    std::error_code ec;
    if (artifact_path.find('/') != std::string::npos) {
      fs::create_directories(target.parent_path(), ec);
      if (ec) {
        log::warn(kMigrateLogTarget, "  skip {}: failed to create parent dir ({})", path,
                  ec.message());
        ++run.skipped_files;
        continue;
      }
    }
    // Compared by classic path, since the app entry was read from the classic rows; a renamed app
    // file is still recognised.
    const bool is_app = run.app_entry && path == *run.app_entry;
    // Says whether the text alone can stand for the file. For a source that was not UTF-8 it is
    // false, and the original bytes are copied over the artifact after it has been stored.
    bool exact = source->is_utf8;
    std::string text = std::move(source->text);
    // The merged text takes the place of the app's own source and must set `exact`: otherwise the
    // copy of the original bytes further down would wipe out the merge.
    if (is_app && merge.merged_app_text) {
      text = *merge.merged_app_text;
      exact = true;
    }
    PatchedSource patched = patch_migrated_source(path, std::move(text), inputs);
    if (is_app && patched.embedding_stripped) run.embedding_stripped = true;

    // Package marker files go straight to disk and are never registered, so they get no version
    // and no preview. The artifacts folder is created here because an __init__.py at its top has
    // no parent folder made by the step above, and it may be the first file written.
    if (target.filename() == "__init__.py") {
      fs::create_directories(run.artifacts_dir, ec);
      auto written = platform::write_file_atomic(target, patched.text, 0600, platform::Flush::No);
      if (!written) {
        log::warn(kMigrateLogTarget, "  skip {}: failed to write to disk ({})", path,
                  written.error().message());
        ++run.skipped_files;
        continue;
      }
      ++run.migrated_files;
      log::info(kMigrateLogTarget, "  wrote {}: __init__.py, not registered as an artifact", path);
      continue;
    }

    // The version belongs to the seed session and holds the patched text. The step type sets the
    // app entry apart from the rest, and the file name is the storable one.
    promotion::PromoteArtifactArgs args;
    args.app_data_path = services.app_data_path;
    args.session_id = run.seed_session_id;
    args.project_id = run.project.id;
    args.step_type = is_app ? "flarn_app" : "result";
    args.filename = artifact_path;
    args.code = patched.text;
    args.status = "success";
    if (!promotion::promote_to_project_artifact(services.global_pool, args)) {
      log::warn(kMigrateLogTarget, "  failed to migrate {}", path);
      ++run.skipped_files;
      continue;
    }
    ++run.migrated_files;
    // This has to follow the promotion, which writes the target from text and would undo an
    // earlier copy. A failed copy counts as a failed carry-over and not as a skipped file, because
    // the artifact itself exists.
    if (!exact) {
      fs::copy_file(file.absolute_path, target, fs::copy_options::overwrite_existing, ec);
      if (ec) {
        log::warn(kMigrateLogTarget,
                  "    warning: failed to restore original bytes for {}: {} (file was written as a "
                  "lossy UTF-8 recode instead)",
                  path, ec.message());
        ++run.failed_carryovers;
      } else {
        run.exact_copies.emplace_back(file.absolute_path, target);
      }
    }
    // Reached only by files that were promoted, so a skipped data file gets no flat copy either.
    // The test is on the classic path, whatever name the artifact got.
    if (path.starts_with("data/")) flatten_data_file(run, file, flattened, run.failed_carryovers);
  }
  log::info(kMigrateLogTarget, "\nDone. Migrated {} file(s) into project '{}' ({}); {} skipped.",
            run.migrated_files, run.project.name, run.project.id, run.skipped_files);
}

// Each version's snapshot members could only see the files registered before it; now that all
// exist, they are written again.
void recompute_snapshot_groups(const MigrationServices& services, const MigrationRun& run) {
  // Failures in this step are logged but not counted, so they do not keep the migration from being
  // marked complete.
  auto conn = services.global_pool.get();
  if (!conn) {
    log::warn(kPatchLogTarget, "  failed to connect to global db for snapshot-group fixup: {}",
              conn.error().display());
    return;
  }
  auto rows = db::load_project_version_codes(conn->get(), run.project.id);
  const std::vector<db::ProjectVersionCode> versions =
      rows ? std::move(*rows) : std::vector<db::ProjectVersionCode>{};
  size_t recomputed = 0;
  for (const auto& v : versions) {
    // The old members go first, so that the new group does not mix with them. When they cannot be
    // cleared the version is left with its old group and the loop moves on.
    if (auto d = db::delete_snapshot_members(conn->get(), v.version_id); !d) {
      log::warn(kPatchLogTarget, "  failed to clear stale snapshot group for version {}: {}",
                v.version_id, d.error().display());
      continue;
    }
    // A version without code is treated as empty text, so it is still processed and counted.
    if (auto w = artifacts::snapshot_members::write_version_snapshot_members(
            conn->get(), v.artifact_id, v.version_id, v.code.value_or(""));
        !w) {
      log::warn(kPatchLogTarget, "  failed to recompute snapshot group for version {}: {}",
                v.version_id, w.error().display());
      continue;
    }
    ++recomputed;
  }
  log::info(kPatchLogTarget, "Recomputed snapshot groups for {}/{} migrated file(s).", recomputed,
            versions.size());
}

// Returns an error only when the global database cannot be reached. A missing artifact or a failed
// insert is counted in the run instead, so the credentials still get their turn.
std::expected<void, Error> carry_over_deployment(const MigrationServices& services,
                                                 MigrationRun& run) {
  if (run.deployments.empty()) {
    log::info(kMigrateLogTarget, "No classic deployments found; nothing to carry over.");
    return {};
  }
  auto conn = services.global_pool.get();
  if (!conn) return std::unexpected(other(global_db_connect_error(conn.error())));
  // The deployment hangs on the app's artifact, looked up by its stored name; without an app entry
  // app.py is tried.
  const std::string app_path = run.stored(run.app_entry.value_or("app.py"));
  auto artifact = db::query_artifact_by_project_and_path(conn->get(), run.project.id, app_path);
  if (!artifact) {
    log::warn(kMigrateLogTarget,
              "  {} classic deployment(s) found but no migrated '{}' artifact exists to attach "
              "them to -- skipping deployment carryover.",
              run.deployments.size(), app_path);
    ++run.failed_carryovers;
    return {};
  }
  // The latest: by updated_at, then created_at, then the last in the list.
  const db::DeploymentRow* latest = &run.deployments.front();
  // With (updated, created) pairs (5,1), (5,3), (5,3) the choice moves to the second row and then
  // to the third, since an equal pair also replaces the current one.
  for (const auto& d : run.deployments) {
    if (std::tie(d.updated_at, d.created_at) >= std::tie(latest->updated_at, latest->created_at)) {
      latest = &d;
    }
  }
  if (run.deployments.size() >= 2) {
    log::warn(kMigrateLogTarget,
              "  {} classic deployments found but an artifact can only have one; carrying over "
              "only the latest (app_id '{}').",
              run.deployments.size(), latest->app_id);
  }
  // The version number starts empty and is filled from the artifact's highest event version when
  // that query succeeds; a failed query leaves it empty and does not stop the insert.
  CarriedDeployment row{artifact->id, latest->app_id, latest->platform,
                        latest->host, latest->slug,   std::nullopt};
  if (auto v = db::query_max_event_version(conn->get(), artifact->id); v) row.version_number = *v;
  // The insert is a callback that may be unset. Its absence is turned into an ordinary error, so
  // both cases are logged and counted by the same branch.
  auto written = services.insert_deployment
                     ? services.insert_deployment(conn->get(), row)
                     : std::unexpected(std::string("deployment records are not available"));
  if (!written) {
    log::warn(kMigrateLogTarget, "  failed to carry over deployment for app_id '{}': {}",
              latest->app_id, written.error());
    ++run.failed_carryovers;
    return {};
  }
  log::info(kMigrateLogTarget, "Carried over deployment for app_id '{}'.", latest->app_id);
  return {};
}

void carry_over_credentials(const MigrationServices& services, MigrationRun& run) {
  // Without a credential store that answers nothing can be read: the classic credentials may
  // well exist, so this is no "nothing to carry over" but a carry-over a later attempt must make.
  auto reachable = services.credentials ? services.credentials->entries().reachable()
                                        : std::unexpected(credentials::CredentialError::unavailable(
                                              "no credential store is available"));
  if (!reachable) {
    log::warn(kMigrateLogTarget,
              "  failed to migrate project credentials: {} -- re-add them manually on the new "
              "project if needed.",
              reachable.error().display());
    ++run.failed_carryovers;
    return;
  }
  std::map<std::string, std::string> secrets;
  // Classic and new credentials lie under the same service and differ by the account built from
  // the project id. Values are read from the classic account and written to the new one; nothing
  // here deletes the classic entries.
  const std::string classic_account = credentials::project_credential_scope(run.classic.id);
  for (const auto& name :
       services.credentials->list_credential_names(credentials::kProjectService, classic_account)) {
    if (auto v = services.credentials->get_credential(credentials::kProjectService, classic_account,
                                                      name)) {
      secrets.emplace(name, std::move(*v));
    }
  }
  // An empty result is a normal ending and is not counted, because the store has already been
  // shown to answer.
  if (secrets.empty()) {
    log::info(kMigrateLogTarget, "No classic project credentials found to migrate.");
    return;
  }
  // The secrets are handed over in one call, so a failure counts once however many there are. The
  // log gives their number, not their names or values.
  auto stored = services.credentials->set_credential(
      credentials::kProjectService, credentials::project_credential_scope(run.project.id), secrets);
  if (!stored) {
    log::warn(kMigrateLogTarget,
              "  failed to migrate project credentials: {} -- re-add them manually on the new "
              "project if needed.",
              stored.error().display());
    ++run.failed_carryovers;
    return;
  }
  log::info(kMigrateLogTarget, "Migrated {} project credential(s) to the new project.",
            secrets.size());
}

void provision_environment(const MigrationServices& services, MigrationRun& run,
                           std::stop_token stop) {
  log::info(kMigrateLogTarget,
            "\nProvisioning a dedicated venv for the new project (uv venv + uv sync)...");
  // The task is awaited at once, which is what allows the lambda to capture locals by reference.
  // It ignores its own stop token and hands the run's token to uv, so stopping the migration
  // reaches the child processes.
  auto task = spawn("migrated venv", [&](std::stop_token) {
    return prepare_migrated_environment(uv_commands::UvContext{*services.children, stop, {}},
                                        services.app_data_path, run.classic.id, run.project.id);
  });
  auto ended = task.await();
  // Two layers can fail: the task itself, or the preparation inside it. Both are folded into one
  // error text here.
  std::expected<fs::path, std::string> made =
      ended ? std::move(*ended)
            : std::unexpected("venv provisioning task failed: " + ended.error().message);
  // Not counted as a failed carry-over: a project whose environment could not be made can still be
  // marked as migrated.
  if (!made) {
    log::warn(kMigrateLogTarget,
              "  failed to provision a dedicated venv for the new project: {}\n  the migrated "
              "files and DB records still exist, but the smoke test and chart/data-table "
              "execution below will be skipped since there's no venv to run them in.",
              made.error());
    return;
  }
  log::info(kMigrateLogTarget, "Provisioned dedicated venv at {}", made->string());
  run.venv_path = std::move(*made);
}

// The original bytes of the files the previews may have written again from their text.
void restore_exact_copies(MigrationRun& run) {
  // Works through the copies recorded when the artifacts were stored. One that fails is counted
  // and the rest are still restored.
  for (const auto& [source, target] : run.exact_copies) {
    std::error_code ec;
    fs::copy_file(source, target, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      log::warn(kMigrateLogTarget,
                "    warning: failed to restore original bytes for {} after its preview: {}",
                target.string(), ec.message());
      ++run.failed_carryovers;
    }
  }
}

void run_in_environment(const MigrationServices& services, const MigrationRun& run,
                        std::stop_token stop) {
  if (!run.venv_path) return;
  if (run.app_entry) {
    if (!run.embedding_stripped) {
      log::info(kMigrateLogTarget,
                "Note: {} had no classic-only wiring to remove (already clean or pattern didn't "
                "match -- worth a manual look if the app still won't boot).",
                *run.app_entry);
    }
    // Runs before the previews, with the app's stored name, because the file in the artifacts
    // folder may be called something else than in the classic project.
    run_smoke_test(
        services,
        {run.project.id, run.seed_session_id, run.stored(*run.app_entry), *run.venv_path}, stop);
  }
  // The components run from their artifacts, under the names they were stored as.
  std::optional<std::string> filter;
  if (run.filter_path) filter = run.stored(*run.filter_path);
  // Charts go first, then data tables, with the same filter for both. The pairs hold pointers into
  // `run`, so no path list is copied; a stop between the two kinds leaves out the second.
  for (auto [paths, kind] : {std::pair{&run.chart_paths, ComponentKind::Chart},
                             std::pair{&run.table_paths, ComponentKind::DataTable}}) {
    if (paths->empty() || stop.stop_requested()) continue;
    run_classic_component_previews(services,
                                   {run.venv_path->string(), run.project.id, run.seed_session_id,
                                    run.stored(*paths), filter, kind},
                                   stop);
  }
}

}  // namespace

std::string MigrateClassicError::display() const {
  // The cases cover all kinds and return; the statement after the switch only gives the function a
  // value for a number outside the enumeration.
  switch (kind) {
    case Kind::AlreadyMigrated:
      return "classic project already migrated";
    case Kind::NotFound:
      return "classic project not found";
    case Kind::Stopped:
      return "the migration was stopped before it finished; it runs again at the next start";
    case Kind::Other:
      return message;
  }
  return message;
}

std::expected<MigrationOutcome, MigrateClassicError> migrate_classic(
    const MigrationServices& services, std::string_view classic_project_id, bool dry_run,
    std::stop_token stop) {
  const fs::path& app_data = services.app_data_path;
  // The id names the classic project's folders: anything but one plain segment names none.
  if (!is_single_path_segment(classic_project_id)) return std::unexpected(not_found());
  MigrationRun run;
  // A dry run passes over both marker checks, so it can be repeated on a project that is already
  // migrated and never deletes an earlier attempt.
  if (!dry_run) {
    if (auto marker = read_migration_marker(app_data, classic_project_id);
        marker && marker->completed) {
      return std::unexpected(Error{Error::Kind::AlreadyMigrated, {}});
    }
  }
  {
    // The block gives the connection back to the pool before the next steps, which take
    // connections of their own.
    auto conn = services.global_pool.get();
    if (!conn) return std::unexpected(other(global_db_connect_error(conn.error())));
    auto row = db::load_classic_project(conn->get(), classic_project_id);
    if (!row || !*row) return std::unexpected(not_found());
    run.classic = std::move(**row);
  }
  if (!dry_run) {
    // Comes after the classic row is loaded, because recognising the seed session needs the
    // project's name. A marker without a project id has nothing to look up and is passed over.
    if (auto marker = read_migration_marker(app_data, classic_project_id);
        marker && !marker->completed && !marker->research_project_id.empty()) {
      const std::string& orphan = marker->research_project_id;
      auto work = user_work_in_orphan(services.global_pool, orphan, run.classic);
      // Only a successful check that found a reason takes this branch. A check that failed goes to
      // the other one, where it becomes the deletion's error and nothing is deleted.
      if (work && *work) {
        log::warn(kMigrateLogTarget,
                  "  warning: the incomplete prior migration attempt's agentic project '{}' is "
                  "kept, since {} -- migrating into a new project instead.",
                  orphan, **work);
      } else {
        log::info(kMigrateLogTarget,
                  "Found an incomplete prior migration attempt for this classic project -- "
                  "deleting its orphaned agentic project '{}' before retrying.",
                  orphan);
        auto deleted = !work ? std::unexpected(work.error())
                       : services.delete_research_project
                           ? services.delete_research_project(orphan)
                           : std::unexpected(std::string("project deletion is not available"));
        // Stopping here matters because the marker would otherwise be overwritten below with the
        // new project's id, and the old project could no longer be found through it.
        if (!deleted) {
          return std::unexpected(
              other(fmt::format("failed to clean up incomplete prior migration attempt (research "
                                "project '{}'): {}",
                                orphan, deleted.error())));
        }
      }
    }
  }
  run.uploads_dir = app_data / "uploads" / std::string(classic_project_id);
  std::error_code ec;
  // The status is taken without following links, so an uploads folder that is itself a symbolic
  // link ends the run as not found.
  if (!fs::is_directory(fs::symlink_status(run.uploads_dir, ec))) {
    log::error(kMigrateLogTarget, "No uploads directory found at {}; aborting.",
               run.uploads_dir.string());
    return std::unexpected(not_found());
  }
  run.files = collect_migration_files(run.uploads_dir);
  if (run.files.empty()) {
    log::error(kMigrateLogTarget, "No migratable files found under {}; aborting.",
               run.uploads_dir.string());
    return std::unexpected(not_found());
  }
  run.runtime_only = runtime_only_files(run.files);
  // Settled once, before anything is written, and then used for the artifact paths, the filter's
  // module name, the previews and the marker, so that they agree on the names.
  run.renamed = artifact_renames(run.files);

  log::info(kMigrateLogTarget, "Classic project: {} ({})", run.classic.name, run.classic.id);
  log::info(kMigrateLogTarget, "Team: {}", run.classic.team_id.value_or("(none)"));
  log::info(kMigrateLogTarget, "Found {} file(s) to migrate:", run.files.size());
  for (const auto& f : run.files) log::info(kMigrateLogTarget, "  - {}", f.relative_path);
  if (!run.runtime_only.empty()) {
    log::info(kMigrateLogTarget,
              "\n{} file(s) will NOT become individual artifacts (not needed at runtime -- matches "
              "classic's own production deployment allowlist, which already excludes them): {}",
              run.runtime_only.size(), join(run.runtime_only));
  }

  {
    // The component readers below treat a project database that cannot be opened as one without
    // components. Opening it here first turns that case into an error, in a dry run as well,
    // instead of a migration that has silently lost its app and charts.
    auto conn = connect_classic_db(services.project_pools, classic_project_id);
    if (!conn) return std::unexpected(other(conn.error()));
    auto deployments = db::load_classic_deployments(conn->get());
    if (deployments) run.deployments = std::move(*deployments);
  }
  // Built this early so that a dry run can report its length; it is written to the session only
  // after the previews.
  run.context_message = build_migration_context_message(run.classic, services.global_pool,
                                                        services.project_pools, classic_project_id);

  run.app_entry = find_app_entry_path(services.project_pools, classic_project_id);
  if (run.app_entry) {
    log::info(kMigrateLogTarget,
              "\nApp entrypoint detected: {} (will be patched for agentic mode + smoke tested)",
              *run.app_entry);
  } else {
    log::info(kMigrateLogTarget,
              "\nWARNING: no APP-type component found -- app.py patching, venv borrowing, and the "
              "smoke test will be skipped.");
  }
  run.chart_paths =
      list_component_paths_by_type(services.project_pools, classic_project_id, "CHART");
  run.table_paths =
      list_component_paths_by_type(services.project_pools, classic_project_id, "DATA_TABLE");
  auto filters = list_component_paths_by_type(services.project_pools, classic_project_id, "FILTER");
  // Only the first filter component is used; any further ones are migrated as ordinary files.
  if (!filters.empty()) run.filter_path = filters.front();
  if (run.chart_paths.empty()) {
    log::info(kMigrateLogTarget,
              "No CHART-type components found -- nothing to execute for chart previews.");
  } else {
    log::info(kMigrateLogTarget,
              "Chart component(s) detected ({}) -- will attempt to execute each for a real preview "
              "instead of leaving them as \"No output yet\": {}",
              run.chart_paths.size(), join(run.chart_paths));
  }
  if (!run.table_paths.empty()) {
    log::info(kMigrateLogTarget,
              "Data table component(s) detected ({}) -- will attempt to execute each for a real "
              "preview instead of leaving them as \"No output yet\": {}",
              run.table_paths.size(), join(run.table_paths));
  }
  run.chart_set = component_path_set(run.chart_paths);
  run.table_set = component_path_set(run.table_paths);
  // The display functions import the filter from its artifact, under the name it is stored as.
  if (run.filter_path) run.filter_module = filter_module_name(run.stored(*run.filter_path));

  // A forecast: 12 files of which 3 are not needed at runtime give 9. At most one deployment is
  // announced, since an artifact can hold only one.
  log::info(kMigrateLogTarget,
            "Will create {} artifact(s), a seeded chat message ({} chars), and carry over {} of {} "
            "classic deployment(s) (the latest only).",
            run.files.size() - run.runtime_only.size(), run.context_message.size(),
            run.deployments.empty() ? 0 : 1, run.deployments.size());
  // Up to this point a dry run has only read and logged. It returns a default outcome, with no
  // project behind it.
  if (dry_run) {
    log::info(kMigrateLogTarget, "\nDry run only -- no data was written.");
    return MigrationOutcome{};
  }
  // From here on a stop leaves the in-progress marker as it is: the next start finds the attempt
  // unfinished, removes what it made and migrates again. A step that a stop cut short must never
  // pass for one that ended.
  if (stop.stop_requested()) return std::unexpected(stopped());

  // The marker names the project before its row exists: an attempt that ends anywhere from here
  // on (a crash included) leaves a marker through which the next attempt finds and removes what
  // it made. A marker naming a project that was never written costs the next attempt nothing.
  run.project = new_migrated_research_project(run.classic);
  // The `false` marks the attempt as in progress. If the marker cannot be written the run ends
  // before any row exists, since a project without a marker could not be found again.
  if (auto m =
          write_migration_marker(app_data, classic_project_id, run.project.id, false, run.renamed);
      !m) {
    return std::unexpected(
        other("failed to write in-progress migration marker: " + m.error().message()));
  }
  if (auto inserted = insert_migrated_research_project(services.global_pool, run.project);
      !inserted) {
    return std::unexpected(other(inserted.error()));
  }
  log::info(kMigrateLogTarget, "\nCreated research project '{}' ({})", run.project.name,
            run.project.id);

  // Has to come before the files are migrated, because their versions are stored under this
  // session's id.
  auto session = create_seed_session(services.global_pool, run.classic, run.project.id);
  if (!session) return std::unexpected(other(session.error()));
  run.seed_session_id = std::move(*session);
  log::info(kMigrateLogTarget, "Created seed session {}", run.seed_session_id);

  run.project_dir = app_data / "projects" / run.project.id;
  run.artifacts_dir = run.project_dir / "artifacts";
  migrate_classic_files(services, run, stop);
  // A stopped loop returns normally, so this check is what keeps a half-copied project from going
  // on to the later steps.
  if (stop.stop_requested()) return std::unexpected(stopped());
  // Needs the artifacts of the whole project to be registered, so it follows the loop; it also
  // comes before the previews run code from them.
  recompute_snapshot_groups(services, run);
  provision_environment(services, run, stop);
  if (stop.stop_requested()) return std::unexpected(stopped());
  run_in_environment(services, run, stop);
  if (stop.stop_requested()) return std::unexpected(stopped());
  // Must follow the previews, which may have written the files again. Without an environment no
  // preview ran and the bytes restored during the copy are still in place.
  if (run.venv_path) restore_exact_copies(run);

  // Unlike the previews, a failure here ends the run with an error and leaves the marker in
  // progress.
  if (auto s = seed_migration_context_message(services.global_pool, run.seed_session_id,
                                              run.context_message);
      !s) {
    return std::unexpected(other(s.error()));
  }
  log::info(kMigrateLogTarget, "Seeded migration context message into session {}",
            run.seed_session_id);
  if (auto c = carry_over_deployment(services, run); !c) return std::unexpected(c.error());
  carry_over_credentials(services, run);
  log::info(kMigrateLogTarget,
            "\nNOTE: chart_suggestion and conversations were NOT migrated; classic project data "
            "was not touched or deleted in its own database. A `migrated` marker file is written "
            "under the classic project's uploads/ directory instead.");

  // Last look at the token before success is recorded: the credential and deployment steps do not
  // check it themselves.
  if (stop.stop_requested()) return std::unexpected(stopped());
  // With 9 files migrated, 1 skipped and no failed carry-over, the message says 1/10 and 0. The
  // marker stays in progress, so the next attempt deletes this project, or keeps it and starts
  // another if the user has worked in it.
  if (run.skipped_files > 0 || run.failed_carryovers > 0) {
    return std::unexpected(other(fmt::format(
        "migration created project '{}' but {}/{} file(s) were skipped and {} required carryover "
        "step(s) failed -- not marking as migrated so this can be retried; see warnings above for "
        "details",
        run.project.id, run.skipped_files, run.skipped_files + run.migrated_files,
        run.failed_carryovers)));
  }
  // The `true` is what later calls answer with AlreadyMigrated, so it is written only when all
  // counted steps have succeeded. If this write fails, the project exists in full but the call
  // reports an error, because an attempt that looks unfinished could be removed by the next one.
  if (auto m =
          write_migration_marker(app_data, classic_project_id, run.project.id, true, run.renamed);
      !m) {
    return std::unexpected(other(
        fmt::format("migration succeeded but failed to write the completed migration marker: {} "
                    "-- not reporting success since a retry could otherwise delete this project",
                    m.error().message())));
  }
  return MigrationOutcome{run.project.id, run.migrated_files, run.skipped_files};
}

}  // namespace kestrin::classic_migration
