/*
 * Builds and inserts the rows that a migrated project starts from. The calls form a chain: the
 * session needs the id of the project row, and the context message needs the id that
 * create_seed_session returns. Each insert takes its own connection from the pool, and nothing
 * here undoes an earlier row when a later one fails, so that is left to the caller. Database
 * errors are turned into plain texts that name the failed step.
 */
#include "classic_migration/seed.hpp"

#include "common/uuid.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "research/step_content.hpp"

namespace kestrin::classic_migration {

std::string global_db_connect_error(const db::DbError& e) {
  return "failed to connect to global db: " + e.display();
}

std::string research_project_insert_error(const db::SqlError& e) {
  return "failed to create research_projects row: " + e.display();
}

std::string seed_session_insert_error(const db::SqlError& e) {
  return "failed to create seed research_sessions row: " + e.display();
}

std::string context_message_insert_error(const db::SqlError& e) {
  return "failed to seed migration context message: " + e.display();
}

// Touches no database, so it cannot fail with a database error, and the caller can use the row's
// values before inserting it.
db::NewResearchProject new_migrated_research_project(const db::ClassicProject& classic) {
  return db::new_research_project_row(classic.name, classic.team_id);
}

std::expected<void, std::string> insert_migrated_research_project(
    const db::DbPool& global_pool, const db::NewResearchProject& project) {
  auto conn = global_pool.get();
  if (!conn) return std::unexpected(global_db_connect_error(conn.error()));
  if (auto inserted = db::execute_research_project_insert(conn->get(), project); !inserted) {
    return std::unexpected(research_project_insert_error(inserted.error()));
  }
  return {};
}

// Returns the very row that was inserted, so the caller has its values without reading it back. On
// failure only the error text comes back and the built row is dropped.
std::expected<db::NewResearchProject, std::string> create_migrated_research_project(
    const db::DbPool& global_pool, const db::ClassicProject& classic) {
  db::NewResearchProject project = new_migrated_research_project(classic);
  if (auto inserted = insert_migrated_research_project(global_pool, project); !inserted) {
    return std::unexpected(inserted.error());
  }
  return project;
}

// The id is generated here, not by the database, and is returned only once the insert has
// succeeded.
std::expected<std::string, std::string> create_seed_session(const db::DbPool& global_pool,
                                                            const db::ClassicProject& classic,
                                                            std::string_view research_project_id) {
  db::NewResearchSession session;
  session.id = new_uuid_v4();
  session.created_at = db::Timestamp::now();
  // Copied rather than read from the clock again, so a new session has exactly equal creation and
  // update times.
  session.updated_at = session.created_at;
  auto conn = global_pool.get();
  if (!conn) return std::unexpected(global_db_connect_error(conn.error()));
  session.prompt = "Migrated from classic project '" + classic.name + "'";
  session.status = "done";
  session.name = "Migrated: " + classic.name;
  session.team_id = classic.team_id;
  session.is_example = false;
  session.project_id = std::string(research_project_id);
  if (auto inserted = db::insert_research_session(conn->get(), session); !inserted) {
    return std::unexpected(seed_session_insert_error(inserted.error()));
  }
  return session.id;
}

// The sequence number is fixed at 0 and not derived from steps already stored, so call this once
// per seed session; a second call would write another step numbered 0.
std::expected<void, std::string> seed_migration_context_message(const db::DbPool& global_pool,
                                                                std::string_view seed_session_id,
                                                                std::string_view message) {
  auto conn = global_pool.get();
  if (!conn) return std::unexpected(global_db_connect_error(conn.error()));
  research::HumanStepContent human;
  human.text = std::string(message);
  human.hidden = false;
  human.source = "typed";
  db::NewResearchStep step;
  step.id = new_uuid_v4();
  step.session_id = std::string(seed_session_id);
  step.sequence_number = 0;
  step.step_type = "human";
  // `human` is moved into the content here, so its fields must be set before this line and not
  // read after it.
  step.content_json = research::stored_step_content_text(research::StepContent{std::move(human)});
  step.created_at = db::Timestamp::now();
  if (auto inserted = db::execute_step_insert(conn->get(), step); !inserted) {
    return std::unexpected(context_message_insert_error(inserted.error()));
  }
  return {};
}

}  // namespace kestrin::classic_migration
