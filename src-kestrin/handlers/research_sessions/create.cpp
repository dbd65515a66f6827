#include "handlers/research_sessions/create.hpp"

#include <fmt/format.h>

#include "agent/run/session_name/session_name.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "db/research_projects.hpp"
#include "db/research_sessions.hpp"
#include "db/users.hpp"
#include "handlers/research_sessions/form.hpp"
#include "handlers/research_sessions/responses.hpp"
#include "handlers/research_sessions/utils.hpp"
#include "handlers/research_sessions/validation.hpp"
#include "handlers/runtime.hpp"
#include "json/json.hpp"
#include "metadata/store.hpp"
#include "platform/file_stream.hpp"

namespace kestrin::handlers::research_sessions::create {
namespace {

constexpr std::string_view kCreateTarget = "kestrin::handlers::research_sessions::create";

std::string debug_form(const std::optional<std::string>& id) {
  return id ? fmt::format("Some(\"{}\")", *id) : std::string("None");
}

// The mark a create leaves in its staging folder before its commit: the session, its project and
// which staging file goes into the uploads folder under which name. The files are moved into
// place only after the commit, so nothing of a create cut before it lies outside its staging
// folder (no project folder that the salvage of a damaged library would take for a project whose
// row it lost); the next start places the files of a create cut after it.
std::string mark_text(const std::string& session_id, const std::string& project_id,
                      const std::vector<uploads::UploadedFile>& files) {
  nlohmann::json listed = nlohmann::json::array();
  for (const uploads::UploadedFile& f : files) {
    listed.push_back({{"name", f.name}, {"part", f.staged.filename().string()}});
  }
  return json::dump_sorted(
      {{"files", std::move(listed)}, {"project_id", project_id}, {"session_id", session_id}});
}

// The mark of a create, or of a message when it names the message's step.
struct CreateMark {
  std::string session_id;
  std::optional<std::string> project_id;
  std::vector<uploads::UploadedFile> files;  // `staged` in the mark's folder
  std::optional<std::string> step_id;
};

std::optional<CreateMark> read_mark(std::string_view text, const std::filesystem::path& dir) {
  auto doc = json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto segment = [&](std::string_view key) -> std::optional<std::string> {
    auto it = doc->find(key);
    if (it == doc->end() || !it->is_string()) return std::nullopt;
    std::string value = it->get<std::string>();
    if (!is_single_path_segment(value)) return std::nullopt;
    return value;
  };
  auto session = segment("session_id");
  auto project = segment("project_id");
  std::optional<std::string> step;
  if (auto it = doc->find(utils::kMarkStepKey); it != doc->end()) {
    if (!it->is_string()) return std::nullopt;
    step = it->get<std::string>();
  }
  auto files = doc->find("files");
  // A create always names its project; a message of a session without one names none.
  if (!session || (!project && (!step || doc->contains("project_id"))) || files == doc->end() ||
      !files->is_array()) {
    return std::nullopt;
  }
  CreateMark mark{std::move(*session), std::move(project), {}, std::move(step)};
  for (const auto& f : *files) {
    if (!f.is_object() || !f.contains("name") || !f["name"].is_string() || !f.contains("part") ||
        !f["part"].is_string()) {
      return std::nullopt;
    }
    const std::string part = f["part"].get<std::string>();
    if (!is_single_path_segment(part) || part == uploads::kStagingMarkName ||
        part.ends_with(utils::kKeptSuffix)) {
      return std::nullopt;
    }
    mark.files.push_back(uploads::UploadedFile{f["name"].get<std::string>(), dir / part, 0});
  }
  return mark;
}

// The folders of the project's uploads folder that are missing now, innermost first.
std::vector<std::filesystem::path> missing_folders(const std::string& session_id,
                                                   const std::optional<std::string>& project_id) {
  std::vector<std::filesystem::path> missing;
  auto folder = utils::uploads_folder(session_id, project_id);
  if (!folder) return missing;
  const std::filesystem::path app_data = app_data_path();
  for (std::filesystem::path p = *folder; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(app_data / p, ec))) break;
    missing.push_back(app_data / p);
  }
  return missing;
}

// The rows of a create taken back: the session with its steps, or the project made for it with
// the session.
void remove_rows(db::Connection& conn, const std::string& session_id,
                 const std::optional<std::string>& created_project) {
  if (created_project) {
    if (auto removed = db::remove_research_project_rows(conn, *created_project); !removed) {
      log::warn(kCreateTarget,
                "[create_session] Failed to remove project {} of a failed create: {}",
                *created_project, removed.error().display());
    }
    return;
  }
  if (auto removed = db::remove_session_with_steps(conn, session_id); !removed) {
    log::warn(kCreateTarget, "[create_session] Failed to remove session {} of a failed create: {}",
              session_id, removed.error().display());
  }
}

// What became of a committed create's files and environment entry.
struct Placement {
  enum class Kind { Placed, SessionGone, Failed };
  Kind kind = Kind::Placed;
  std::optional<Response> answer;  // for Failed
};

// Moves the files of a committed create into the uploads folder and registers the project's
// environment through begin_confirmed_session (the metadata file's lock first,
// then the database's): a deletion of the session or of its project either came first, and then
// nothing is placed (no deleted folder is made again), or waits and finds everything in place to
// remove. A file of the same name already there is kept aside in the staging folder until the
// request ends. What fails is taken back whole: the files return to their staging files, the
// files they replaced to their places, the folders made for them go, and then the rows; a kill
// before the rows are gone leaves the mark to the next start, which places the files again.
Placement place_uploads(db::Connection& conn, const std::string& session_id,
                        const std::string& project_id,
                        const std::optional<std::string>& created_project,
                        const std::vector<uploads::UploadedFile>& files,
                        const platform::LockSchedule& wait) {
  const std::filesystem::path app_data = app_data_path();
  const std::vector<std::filesystem::path> made = missing_folders(session_id, project_id);
  auto tx = utils::begin_confirmed_session(conn, session_id, project_id, wait);
  if (tx && !*tx) return {Placement::Kind::SessionGone, std::nullopt};
  std::optional<http_server::Response> failure;
  if (!tx) failure = std::move(tx.error());
  utils::StoredUploads stored;
  if (!failure && !files.empty()) {
    // The project id is one path segment: the route refused any other.
    const auto folder = utils::uploads_folder(session_id, project_id);
    if (auto moved = utils::store_uploads(app_data, *folder, files, &stored); !moved) {
      failure = Response::error(500, moved.error());
    }
  }
  if (!failure) {
    // Nothing was written in it: the commit only lets the lock go.
    (void)(*tx)->commit();
    return {};
  }
  if (tx) tx->reset();
  utils::return_uploads(app_data, files, stored);
  std::error_code ec;
  // The folder of a project made here is this request's alone; a link there is removed as a
  // link.
  if (created_project) std::filesystem::remove_all(app_data / "projects" / *created_project, ec);
  for (const auto& folder : made) std::filesystem::remove(folder, ec);
  // The rows go under the database's lock alone. Rows that cannot be taken back keep their
  // files: they name them.
  std::optional<db::SqlError> kept;
  if (auto taken_back = db::Transaction::begin(conn); taken_back) {
    remove_rows(conn, session_id, created_project);
    if (auto committed = taken_back->commit(); !committed) kept = committed.error();
  } else {
    kept = taken_back.error();
  }
  if (kept) {
    log::warn(kCreateTarget, "[create_session] Failed to take back session {}: {}", session_id,
              kept->display());
    if (!files.empty()) {
      (void)utils::store_uploads(app_data, *utils::uploads_folder(session_id, project_id), files,
                                 nullptr);
    }
  }
  return {Placement::Kind::Failed, std::move(*failure)};
}

// The answer for a session deleted right after its rows were written: 404. When its project went
// with it, the environment entry registered for the project may have come after the deletion
// removed the entry, so it is removed again.
Response vanished(db::Connection& conn, const std::string& project_id) {
  auto projects = db::count_research_project(conn, project_id);
  if (!projects || *projects != 0) return Response::error(404, "Session not found");
  auto removed = metadata::capture_fault(
      [&] { return metadata::try_remove_environment_from_metadata(project_id); });
  if (!removed || *removed == metadata::WriteOutcome::LockTimedOut) {
    log::warn(kCreateTarget,
              "[create_session] Failed to remove the environment entry of deleted project {}",
              project_id);
  }
  return Response::error(404, "Project not found");
}

// Names the session, then passes the name on to the project made for it.
void name_session(const std::shared_ptr<agent::run::session_agent::SessionAgent>& agent,
                  const db::DbPool& pool, const std::string& session_id, const std::string& prompt,
                  const std::vector<std::string>& files, const std::string& team_id,
                  const std::optional<std::string>& created_project, std::stop_token st) {
  agent::run::session_name::generate_session_name(agent->services(), pool, session_id, prompt,
                                                  files, team_id, st);
  if (!created_project || st.stop_requested()) return;
  auto conn = pool.get();
  if (!conn) {
    log::warn(kCreateTarget,
              "[create_session] Failed to get DB connection to rename auto-created project {} "
              "for session {}: {}",
              *created_project, session_id, conn.error().display());
    return;
  }
  auto name = db::load_session_name(conn->get(), session_id);
  if (!name) {
    log::warn(kCreateTarget,
              "[create_session] Failed to read generated name back for session {}: {}", session_id,
              name.error().display());
    return;
  }
  if (!*name) {
    log::warn(kCreateTarget,
              "[create_session] Session {} has no generated name; skipping rename of project {}",
              session_id, *created_project);
    return;
  }
  auto renamed =
      db::rename_research_project(conn->get(), *created_project, **name, db::Timestamp::now());
  if (renamed) {
    log::info(kCreateTarget, "[create_session] Renamed auto-created project {} to '{}'",
              *created_project, **name);
  } else {
    log::warn(kCreateTarget,
              "[create_session] Failed to rename auto-created project {} to '{}': {}",
              *created_project, **name, renamed.error().display());
  }
}

// What a write that was not committed left in the uploads folder, taken back by its mark: each
// file a staging file replaced comes back from beside it, and a file moved in without replacing
// one goes, as no row names it. A create moves its files only after its commit, so nothing of its
// own is there to go.
void put_back(const std::filesystem::path& app_data, const CreateMark& mark) {
  const auto folder = utils::uploads_folder(mark.session_id, mark.project_id);
  if (!folder) return;
  auto there = [](const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(p, ec));
  };
  // The last first: of several files of one name, the first moved the earlier one aside.
  for (auto it = mark.files.rbegin(); it != mark.files.rend(); ++it) {
    auto name = validation::last_path_component(it->name);
    if (!name || name->empty()) continue;
    const std::filesystem::path target = *folder / *name;
    const std::filesystem::path kept = utils::kept_path(it->staged);
    if (there(kept)) {
      if (auto back = platform::rename_beneath(kept, app_data, target); !back) {
        log::warn(kCreateTarget, "[create_session] Failed to put {} back: {}", target.string(),
                  back.error().message());
      }
    } else if (mark.step_id && !there(it->staged)) {
      (void)platform::remove_beneath(app_data, target);
    }
  }
}

}  // namespace

db::SqlResult<std::optional<std::string>> load_selected_team_id(db::Connection& conn,
                                                                std::string_view external_id,
                                                                std::string_view auth_method) {
  auto user = db::find_user_by_external_id(conn, external_id, auth_method);
  if (!user) return std::unexpected(user.error());
  if (!*user) return std::optional<std::string>();
  return (*user)->selected_team_id;
}

std::string project_name_for(std::string_view prompt) {
  if (utf8::trim(prompt).empty()) return "New Analysis";
  if (utf8::count(prompt) <= 50) return std::string(prompt);
  return std::string(utf8::truncate(prompt, 50)) + "...";
}

Response create_session(Request& request, const handlers::ServerStatePtr& state) {
  auto body = form::FormBody::open(request);
  if (!body) return std::move(body.error());
  std::string prompt;
  std::optional<std::string> project_id;
  auto form = form::read_upload_form(*body, app_data_path(), {"prompt", "project_id"},
                                     [&](std::string_view name, std::optional<std::string> value) {
                                       if (name == "prompt") {
                                         prompt = value.value_or("");
                                       } else if (value && !value->empty()) {
                                         project_id = std::move(*value);
                                       }
                                     });
  if (!form) return error_response(form.error());
  if (utf8::trim(prompt).empty() && form->files.empty()) {
    return Response::error(400, "prompt or at least one file is required");
  }
  if (project_id && !is_single_path_segment(*project_id)) {
    return Response::error(400, not_one_segment_message("project_id", *project_id));
  }
  prompt = utils::normalize_line_endings(prompt);

  auto rt = runtime();
  if (!rt) return Response::error(500, "The backend is not running");
  auto pooled = state->global_pool.get();
  if (!pooled) return utils::db_error_response(pooled.error());
  std::optional<db::PooledConnection> conn(std::move(*pooled));

  const CallerIdentity caller = caller_identity(request);
  std::optional<std::string> team_id;
  if (!caller.user_id.empty() && !caller.auth_method.empty()) {
    auto team = load_selected_team_id(conn->get(), caller.user_id, caller.auth_method);
    if (team) team_id = std::move(*team);
  }

  const std::string session_id = new_uuid_v4();
  const db::Timestamp session_time = db::Timestamp::now();
  std::optional<std::string> created_project;
  // Without a project named, the session's own is made with it.
  const std::string new_project_id = project_id ? std::string() : new_uuid_v4();
  if (!form->files.empty()) {
    // Before the transaction: no other writer waits on the database while the mark goes to disk.
    // A mark whose session never committed is dropped by the next start with its files.
    if (auto marked = form->staging->write_mark(
            mark_text(session_id, project_id ? *project_id : new_project_id, form->files));
        !marked) {
      log::warn(kCreateTarget, "[create_session] Failed to store upload: {}", marked.error());
      return Response::error(500, fmt::format("Failed to store upload: {}", marked.error()));
    }
  }
  {
    auto failed = [&](const db::SqlError& e) {
      log::warn(kCreateTarget, "[create_session] Failed to create session (project_id={}): {}",
                debug_form(project_id), e.display());
      return utils::write_failure(e);
    };
    auto tx = db::Transaction::begin(conn->get());
    if (!tx) return failed(tx.error());
    if (project_id) {
      // Asked inside the write transaction, so that a deletion cannot come between the answer
      // and the session row that names the project.
      auto projects = db::count_research_project(conn->get(), *project_id);
      if (!projects) return failed(projects.error());
      if (*projects == 0) return Response::error(404, "Project not found");
    } else {
      const db::Timestamp project_time = db::Timestamp::now();
      db::NewResearchProject project{new_project_id, project_name_for(prompt),
                                     team_id,        project_time,
                                     project_time,   std::nullopt};
      if (auto r = db::execute_research_project_insert(conn->get(), project); !r) {
        return failed(r.error());
      }
      log::info(kCreateTarget, "[create_session] Auto-created research project {}", project.id);
      project_id = project.id;
      created_project = project.id;
    }
    db::NewResearchSession session;
    session.id = session_id;
    session.prompt = prompt;
    session.status = "running";
    session.team_id = team_id;
    session.is_example = false;
    session.project_id = project_id;
    session.created_at = session_time;
    session.updated_at = session_time;
    if (auto r = db::insert_research_session(conn->get(), session); !r) return failed(r.error());
    // The human step goes in the same transaction as the row: a create cut short leaves the
    // whole session or none of it, never a session without its request.
    auto step = utils::insert_human_step(conn->get(), session_id, prompt, "typed", form->files);
    if (!step) {
      log::warn(kCreateTarget, "[create_session] Failed to write human step: {}", step.error());
      return Response::error(500, step.error());
    }
    if (auto r = tx->commit(); !r) return failed(r.error());
  }

  // A project without its environment entry cannot run code: a registration that fails fails
  // the create. A create cut before it is mended at the next start, which registers the entry
  // the same way.
  auto placed = place_uploads(conn->get(), session_id, *project_id, created_project, form->files,
                              rt->registration_wait);
  if (placed.kind == Placement::Kind::SessionGone) return vanished(conn->get(), *project_id);
  if (placed.kind == Placement::Kind::Failed) return std::move(*placed.answer);

  std::optional<std::expected<types::SessionResponse, types::NoProject>> built;
  if (auto row = utils::load_session_row(conn->get(), session_id); row) {
    if (!*row) return vanished(conn->get(), *project_id);
    built = utils::build_session_response(conn->get(), std::move(**row));
  }
  conn.reset();  // back to the pool before the tasks start

  // Nothing starts for a session that a deletion took away since: its answer is the 404.
  if (!utils::start_session_task_confirmed(state->global_pool, session_id)) {
    return Response::error(404, "Session not found");
  }

  std::vector<std::string> names;
  for (const uploads::UploadedFile& f : form->files) names.push_back(f.name);
  auto spawned = rt->tasks->spawn(
      "session name " + session_id,
      [agent = rt->agent, pool = state->global_pool, session_id, prompt, names = std::move(names),
       team = team_id.value_or(""), created_project](std::stop_token st) {
        name_session(agent, pool, session_id, prompt, names, team, created_project, st);
      });
  if (!spawned) {
    log::warn(kCreateTarget, "[create_session] Failed to start naming session {}: {}", session_id,
              spawned.error().display());
  }
  log::info(kCreateTarget, "[create_session] Created session {}", session_id);

  if (!built) return Response::error(500, "Failed to load created session");
  if (!*built) return responses::no_project_response(built->error().session_id);
  Response r = responses::session_response_json(**built);
  r.status = 201;
  return r;
}

CutCreates finish_cut_creates(const db::DbPool& pool, const data_folder::FolderLock& held,
                              const platform::LockSchedule& wait) {
  const std::filesystem::path& app_data = held.folder();
  CutCreates out;
  auto drop = [&](const std::filesystem::path& dir) {
    std::error_code ec;
    // remove_all removes links inside the folder as links; it does not follow them.
    if (std::filesystem::remove_all(dir, ec) > 0 && !ec) ++out.removed;
  };
  for (const std::filesystem::path& dir : uploads::staging_folders(app_data)) {
    auto text = uploads::read_staging_mark(app_data, dir);
    if (!text) {
      drop(dir);
      continue;
    }
    auto mark = read_mark(*text, dir);
    if (!mark) {
      log::warn(kCreateTarget, "[create_session] Unreadable mark in {}; its files are dropped",
                dir.string());
      drop(dir);
      continue;
    }
    // A create is committed once its session's row is, a message once its step's row is.
    std::optional<int64_t> committed;
    if (auto conn = pool.get()) {
      if (!mark->step_id) {
        if (auto n = db::count_session_by_id(conn->get(), mark->session_id)) committed = *n;
      } else if (auto st = conn->get().prepare(
                     "SELECT COUNT(*) FROM research_steps WHERE id = ? AND session_id = ?");
                 st && st->bind(1, *mark->step_id) && st->bind(2, mark->session_id)) {
        if (auto row = st->step(); row && *row) committed = st->get_int64(0);
      }
    }
    if (!committed) {
      log::warn(kCreateTarget,
                "[create_session] Could not look up session {} of a cut create; it is looked at "
                "again at the next start",
                mark->session_id);
      continue;
    }
    if (*committed == 0) {
      put_back(app_data, *mark);
      drop(dir);
      continue;
    }
    // Committed: what was not moved yet is moved now. A file moved already, or replaced by a
    // later one of the same name, has no staging file left.
    std::vector<uploads::UploadedFile> left;
    for (auto& f : mark->files) {
      std::error_code ec;
      if (std::filesystem::is_regular_file(std::filesystem::symlink_status(f.staged, ec))) {
        left.push_back(std::move(f));
      }
    }
    std::optional<std::string> failure;
    if (!left.empty()) {
      const auto folder = utils::uploads_folder(mark->session_id, mark->project_id);
      if (auto moved = utils::store_uploads(app_data, *folder, left, nullptr); !moved) {
        failure = std::move(moved.error());
      }
    }
    if (!failure) {
      if (auto registered = mark->project_id
                                ? utils::register_project_environment(*mark->project_id, wait)
                                : std::expected<bool, std::string>(false);
          !registered) {
        failure = std::move(registered.error());
      }
    }
    if (failure) {
      log::warn(kCreateTarget,
                "[create_session] Could not finish the create of session {}: {}; it is tried "
                "again at the next start",
                mark->session_id, *failure);
      continue;
    }
    log::info(kCreateTarget,
              "[create_session] Finished the create of session {} that was cut short",
              mark->session_id);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    ++out.finished;
  }
  return out;
}

}  // namespace kestrin::handlers::research_sessions::create
