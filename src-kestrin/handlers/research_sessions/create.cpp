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
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"
#include "platform/file_stream.hpp"

namespace kestrin::handlers::research_sessions::create {
namespace {

constexpr std::string_view kCreateTarget = "kestrin::handlers::research_sessions::create";

std::string debug_form(const std::optional<std::string>& id) {
  return id ? fmt::format("Some(\"{}\")", *id) : std::string("None");
}

// Registers the project's environment (and makes its folder) when the metadata file has none of
// that name: whether this call added the entry, or the answer's text when it could not.
std::expected<bool, std::string> register_environment(const std::string& project_id,
                                                      const platform::LockSchedule& wait) {
  auto added = utils::register_project_environment(project_id, wait);
  if (added) return *added;
  log::warn(kCreateTarget, "[create_session] Failed to register environment {}: {}", project_id,
            added.error());
  return std::unexpected(
      fmt::format("Failed to register environment {}: {}", project_id, added.error()));
}

// What a create stored below the application data folder: the files it moved into the uploads
// folder, and the folders on their way that were not there before it.
struct Stored {
  std::vector<std::filesystem::path> moved;
  std::vector<std::filesystem::path> made;  // innermost first
};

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

// Removes the files a create moved into the uploads folder, which no step names any more, and
// the folders it made for them (when nothing else came into them since).
void remove_moved(const Stored& stored) {
  const std::filesystem::path app_data = app_data_path();
  for (const auto& path : stored.moved) (void)platform::remove_beneath(app_data, path);
  for (const auto& folder : stored.made) {
    std::error_code ec;
    std::filesystem::remove(folder, ec);
  }
}

// Takes back what a create that fails after its commit wrote: the session (with its steps), the
// files it stored, the project made for it, and that project's environment entry when this
// request added it.
void take_back(db::Connection& conn, const std::string& session_id,
               const std::optional<std::string>& created_project, bool entry_added,
               const Stored& stored) {
  remove_moved(stored);
  if (created_project) {
    if (auto removed = db::remove_research_project_rows(conn, *created_project); !removed) {
      log::warn(kCreateTarget,
                "[create_session] Failed to remove project {} of a failed create: {}",
                *created_project, removed.error().display());
    }
    if (entry_added) {
      (void)metadata::capture_fault(
          [&] { return metadata::try_remove_environment_from_metadata(*created_project); });
    }
    // The project's folder was made for it by this request; a link there is removed as a link.
    std::error_code ec;
    std::filesystem::remove_all(
        std::filesystem::path(app_data_path()) / "projects" / *created_project, ec);
    return;
  }
  if (auto removed = db::remove_session_with_steps(conn, session_id); !removed) {
    log::warn(kCreateTarget, "[create_session] Failed to remove session {} of a failed create: {}",
              session_id, removed.error().display());
  }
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
  Stored stored;
  {
    auto failed = [&](const db::SqlError& e) {
      log::warn(kCreateTarget, "[create_session] Failed to create session (project_id={}): {}",
                debug_form(project_id), e.display());
      return Response::error(500, e.display());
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
      db::NewResearchProject project{new_uuid_v4(), project_name_for(prompt),
                                     team_id,       project_time,
                                     project_time,  std::nullopt};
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
    stored.made = missing_folders(session_id, project_id);
    auto step = utils::save_uploaded_files(conn->get(), session_id, prompt, "typed", form->files,
                                           project_id, &stored.moved);
    if (!step) {
      log::warn(kCreateTarget, "[create_session] Failed to write human step: {}",
                step.error().display());
      remove_moved(stored);
      return Response::error(500, step.error().display());
    }
    if (auto r = tx->commit(); !r) {
      remove_moved(stored);
      return failed(r.error());
    }
  }

  // A project without its environment entry cannot run code: a registration that fails fails
  // the create. A create cut before it is mended by the session's next message, which registers
  // the entry the same way.
  auto registered = register_environment(*project_id, rt->metadata_lock);
  if (!registered) {
    take_back(conn->get(), session_id, created_project, false, stored);
    return Response::error(500, registered.error());
  }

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

}  // namespace kestrin::handlers::research_sessions::create
