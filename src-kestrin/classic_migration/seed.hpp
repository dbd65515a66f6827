// The rows a migration writes into the global database for its new research project: the
// project itself (the classic project's name and team), its seed session (a finished session
// that the migrated artifacts, previews and the context message hang off), and the context
// message as the seed session's one human step. Failures come back as the migration's own error
// texts; the classic rows are never touched.
//
// Thread-safety: plain functions; each holds one pooled connection for its one statement.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "db/classic_projects.hpp"
#include "db/error.hpp"
#include "db/pool.hpp"
#include "db/research_projects.hpp"
#include "db/sqlite.hpp"

namespace kestrin::classic_migration {

// "failed to connect to global db: {}"
std::string global_db_connect_error(const db::DbError& e);
// "failed to create research_projects row: {}"
std::string research_project_insert_error(const db::SqlError& e);
// "failed to create seed research_sessions row: {}"
std::string seed_session_insert_error(const db::SqlError& e);
// "failed to seed migration context message: {}"
std::string context_message_insert_error(const db::SqlError& e);

// The row of a new research project with the classic project's name (as stored) and team, not
// yet written: the migration names it in its marker before the row exists.
db::NewResearchProject new_migrated_research_project(const db::ClassicProject& classic);

// Writes the row made by new_migrated_research_project.
std::expected<void, std::string> insert_migrated_research_project(
    const db::DbPool& global_pool, const db::NewResearchProject& project);

// Both of the above.
std::expected<db::NewResearchProject, std::string> create_migrated_research_project(
    const db::DbPool& global_pool, const db::ClassicProject& classic);

// The seed session of `research_project_id`: status "done", prompt "Migrated from classic
// project '{}'", name "Migrated: {}", the classic team; returns its id.
std::expected<std::string, std::string> create_seed_session(const db::DbPool& global_pool,
                                                            const db::ClassicProject& classic,
                                                            std::string_view research_project_id);

// The visible human step number 0 of the seed session, holding `message`.
std::expected<void, std::string> seed_migration_context_message(const db::DbPool& global_pool,
                                                                std::string_view seed_session_id,
                                                                std::string_view message);

}  // namespace kestrin::classic_migration
