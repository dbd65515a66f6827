#include "handlers/research_sessions/utils.hpp"

#include <system_error>

#include "agent/context/skills/skills.hpp"
#include "agent/run/store/store.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "handlers/research_sessions/stop.hpp"
#include "handlers/research_sessions/validation.hpp"
#include "handlers/runtime.hpp"
#include "platform/file.hpp"
#include "platform/file_stream.hpp"
#include "research/step_content.hpp"

namespace kestrin::handlers::research_sessions::utils {
namespace {

constexpr std::string_view kTarget = "kestrin::handlers::research_sessions::utils";

}  // namespace

db::SqlResult<std::optional<db::ResearchSessionRow>> load_session_row(db::Connection& conn,
                                                                      std::string_view session_id) {
  auto row = db::load_session_by_id(conn, session_id);
  if (row) return std::optional<db::ResearchSessionRow>(std::move(*row));
  if (db::is_not_found(row.error())) return std::optional<db::ResearchSessionRow>();
  return std::unexpected(row.error());
}

db::SqlResult<SessionProject> load_session_project_id(db::Connection& conn,
                                                      std::string_view session_id) {
  auto project = db::load_session_project_id(conn, session_id);
  if (!project) {
    if (db::is_not_found(project.error())) return SessionProject{};
    return std::unexpected(project.error());
  }
  if (!*project) return SessionProject{SessionProject::Kind::NoProject, {}};
  return SessionProject{SessionProject::Kind::Project, std::move(**project)};
}

db::SqlResult<int64_t> count_sessions_with_id(db::Connection& conn, std::string_view session_id) {
  return db::count_session_by_id(conn, session_id);
}

std::shared_ptr<agent::run::session_phase::SessionPhaseRegistry> session_phases() {
  auto rt = runtime();
  return rt ? rt->session_phases : nullptr;
}

std::expected<types::SessionResponse, types::NoProject> build_session_response(
    db::Connection& conn, db::ResearchSessionRow row) {
  std::vector<std::string> names;
  if (row.project_id) {
    auto steps = db::load_session_steps_of_type(conn, row.id, "human");
    if (steps) names = types::collect_uploaded_filenames(*steps);
  }
  return types::session_response_from_row(std::move(row), std::move(names), session_phases().get());
}

http_server::Response db_error_response(const db::DbError& error) {
  return http_server::Response::error(500, error.display());
}

http_server::Response statement_error_response(const db::SqlError& error) {
  return db_error_response(db::DbError::connection(error.message));
}

std::string normalize_line_endings(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::optional<std::filesystem::path> uploads_folder(std::string_view session_id,
                                                    const std::optional<std::string>& project_id) {
  const std::string_view id = project_id ? std::string_view(*project_id) : session_id;
  if (!is_single_path_segment(id)) return std::nullopt;
  return std::filesystem::path(project_id ? "projects" : "sessions") / std::string(id) / "uploads";
}

std::expected<db::ResearchStepRow, agent::run::error::AgentError> save_uploaded_files(
    db::Connection& conn, std::string_view session_id, std::string_view prompt,
    std::string_view source, const std::vector<uploads::UploadedFile>& files,
    const std::optional<std::string>& project_id, std::vector<std::filesystem::path>* moved) {
  if (!files.empty()) {
    const std::filesystem::path app_data = app_data_path();
    const auto folder = uploads_folder(session_id, project_id);
    if (!folder) {
      log::warn(kTarget,
                "[save_uploaded_files] Failed to create uploads dir: invalid id {}: must be a "
                "single path segment",
                project_id.value_or(std::string(session_id)));
    } else if (auto made = platform::create_directories_beneath(app_data, *folder); !made) {
      log::warn(kTarget, "[save_uploaded_files] Failed to create uploads dir: {}",
                made.error().message());
    }
    for (const uploads::UploadedFile& file : files) {
      auto name = validation::last_path_component(file.name);
      if (!name || name->empty()) {
        log::warn(kTarget, "[save_uploaded_files] Skipping upload with unsafe filename: {}",
                  file.name);
        continue;
      }
      if (!folder) {
        log::warn(kTarget, "[save_uploaded_files] Failed to save upload {}: no uploads folder",
                  file.name);
        continue;
      }
      if (auto done = platform::rename_beneath(file.staged, app_data, *folder / *name); !done) {
        log::warn(kTarget, "[save_uploaded_files] Failed to save upload {}: {}", file.name,
                  done.error().message());
      } else if (moved) {
        moved->push_back(app_data / *folder / *name);
      }
    }
  }

  research::HumanStepContent human;
  human.text = normalize_line_endings(prompt);
  human.hidden = false;
  for (const uploads::UploadedFile& file : files) human.uploaded_files.push_back(file.name);
  human.source = std::string(source);
  if (auto expanded = agent::context::skills::expand_inline_skills(human.text, conn)) {
    human.skill_expansions = std::move(*expanded);
  }
  const std::string content = research::stored_step_content_text(research::StepContent{human});
  return agent::run::store::insert_research_step(conn, session_id, "human", content);
}

std::expected<db::ResearchStepRow, SaveMessageError> save_session_message(
    db::Connection& conn, std::string_view session_id, std::string_view prompt,
    std::string_view source, const std::vector<uploads::UploadedFile>& files,
    const std::optional<std::string>& project_id) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected(SaveMessageError{false, tx.error().display()});
  auto sessions = db::count_session_by_id(conn, session_id);
  if (!sessions) return std::unexpected(SaveMessageError{false, sessions.error().display()});
  if (*sessions == 0) return std::unexpected(SaveMessageError{true, {}});

  std::vector<std::filesystem::path> moved;
  auto step = save_uploaded_files(conn, session_id, prompt, source, files, project_id, &moved);
  std::optional<std::string> failure;
  if (!step) {
    failure = step.error().display();
  } else if (auto committed = tx->commit(); !committed) {
    failure = committed.error().display();
  }
  if (!failure) return std::move(*step);
  // Nothing names these files now; a file they replaced is lost either way.
  for (const auto& path : moved) {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
  return std::unexpected(SaveMessageError{false, std::move(*failure)});
}

bool start_session_task_confirmed(const db::DbPool& pool, const std::string& session_id) {
  auto rt = runtime();
  if (!rt) return false;
  rt->agent->start_session_task(session_id, pool);
  std::optional<int64_t> sessions;
  if (auto conn = pool.get()) {
    if (auto n = db::count_session_by_id(conn->get(), session_id)) sessions = *n;
  }
  if (sessions != 0) return true;
  rt->agent->stop_session_task(session_id, stop::kStopTimeoutSeconds);
  rt->session_phases->set_session_phase(session_id, std::nullopt);
  return false;
}

}  // namespace kestrin::handlers::research_sessions::utils
