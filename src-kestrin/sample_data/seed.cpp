/*
 * Puts the example documents into the database and the app data folder, guarded by a flag in the
 * settings row. For each document the text is read, ids are made, file names are filtered and the
 * rows are written in one transaction; the files go to disk only after the commit. A document that
 * fails is logged and the next one is tried. The flag is set after the loop either way, so a
 * failed document is not tried again once the flag is stored.
 */
#include "sample_data/seed.hpp"

#include <fmt/format.h>

#include "artifacts/artifact_files.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/uuid.hpp"
#include "db/error.hpp"
#include "db/query.hpp"
#include "db/research_projects.hpp"
#include "db/research_sessions.hpp"
#include "db/research_steps.hpp"
#include "db/settings.hpp"
#include "json/json.hpp"
#include "metadata/store.hpp"
#include "migrations/session_to_project/convert_step.hpp"
#include "platform/file.hpp"
#include "sample_data/sample_file.hpp"

namespace kestrin::sample_data {
namespace {

namespace fs = std::filesystem;
using migrations::session_to_project::MigratedFile;

constexpr std::string_view kSeedTarget = "kestrin::sample_data";

// The document's rows: project, session, steps and artifact rows, all or none.
std::expected<void, std::string> write_rows(db::Connection& conn, const SampleFile& doc,
                                            const db::ResearchProjectRow& project,
                                            const db::ResearchSessionRow& session,
                                            const db::Timestamp& at,
                                            const std::vector<MigratedFile>& files) {
  // A return before commit() leaves tx to be destroyed uncommitted, and the all or none of this
  // function rests on that.
  auto tx = db::Transaction::begin(conn);
  if (!tx) {
    return std::unexpected(
        fmt::format("Failed to begin the sample session's transaction: {}", tx.error().display()));
  }
  // The order follows the references: the session row carries the project's id and each step row
  // the session's. Only an error stops the work; the row count in n is not looked at, so an
  // ignored insert counts as done.
  if (auto n = db::execute(conn, db::insert_or_ignore_research_project_sql(project)); !n) {
    return std::unexpected(fmt::format("Failed to insert sample project: {}", n.error().display()));
  }
  if (auto n = db::execute(conn, db::insert_or_ignore_research_session_sql(session)); !n) {
    return std::unexpected(fmt::format("Failed to insert sample session: {}", n.error().display()));
  }
  for (const SampleStep& step : doc.steps) {
    // All steps of a document get the same time, so only sequence_number tells their order.
    db::NewResearchStep row{new_uuid_v4(),
                            session.id,
                            step.sequence_number,
                            step.step_type,
                            json::dump_sorted(step.content),
                            at};
    if (auto n = db::execute(conn, db::insert_or_ignore_research_step_sql(row)); !n) {
      return std::unexpected(fmt::format("Failed to insert sample step (seq {}): {}",
                                         step.sequence_number, n.error().display()));
    }
  }
  // Still inside the transaction, so a failure here also undoes the project, session and step
  // rows.
  if (auto c =
          migrations::session_to_project::convert_session_step(conn, project.id, session.id, files);
      !c) {
    return std::unexpected(
        fmt::format("Failed to create sample artifacts: {}", c.error().display()));
  }
  if (auto done = tx->commit(); !done) {
    return std::unexpected(
        fmt::format("Failed to commit the sample session: {}", done.error().display()));
  }
  return {};
}

// The document's files in its project's artifacts folder, and the project folder's environment.
void write_files(const SeedServices& services, std::string_view file_name,
                 const std::string& project_id, const std::vector<MigratedFile>& files) {
  const fs::path artifacts = fs::path("projects") / project_id / "artifacts";
  if (auto made = platform::create_directories_beneath(services.app_data, artifacts); !made) {
    log::warn(kSeedTarget, "Failed to create sample artifacts directory: {}",
              made.error().message());
  } else {
    for (const MigratedFile& file : files) {
      // The rows are committed by now, so a failed write is logged and the remaining files are
      // still tried.
      if (auto w = artifacts::artifact_files::write_artifact_file(services.app_data, project_id,
                                                                  file.name, file.content);
          !w) {
        log::warn(kSeedTarget, "Failed to write sample file {}: {}", file.name, w.error().message);
        continue;
      }
      log::info(kSeedTarget, "\u2713 Wrote sample file: {}",
                (services.app_data / artifacts / file.name).string());
    }
  }
  // Runs even when the artifacts folder could not be made. A value in the result is the error
  // text; an empty result means success.
  if (auto failed = metadata::register_research_project_environment(services.app_data, project_id,
                                                                    services.metadata_lock)) {
    log::warn(kSeedTarget, "Failed to register environment {}: {}", project_id, *failed);
  }
  log::info(kSeedTarget, "\u2713 Sample session '{}' registered in metadata (project: {})",
            file_name, project_id);
}

}  // namespace

std::expected<void, std::string> seed_sample_file(db::Connection& conn, std::string_view file_name,
                                                  std::string_view text,
                                                  const SeedServices& services) {
  log::info(kSeedTarget, "Seeding sample session '{}'...", file_name);
  auto doc = read_sample_file(text);
  if (!doc) return std::unexpected(fmt::format("Failed to parse {}: {}", file_name, doc.error()));
  const db::Timestamp at = db::Timestamp::now();

  db::ResearchSessionRow session;
  session.id = new_uuid_v4();
  // The fallback applies to an absent or null name only. In that case the project row gets the
  // fallback while the session's own name stays none.
  const auto project =
      db::new_research_project_row(doc->session.name.value_or("Untitled Project"), std::nullopt);
  session.prompt = doc->session.prompt;
  session.status = doc->session.status;
  session.name = doc->session.name;
  if (!doc->session.thumbnails.empty()) {
    session.thumbnails_json = json::dump_sorted(nlohmann::json(doc->session.thumbnails));
  }
  session.is_example = true;
  session.project_id = project.id;
  session.created_at = at;
  session.updated_at = at;

  // A name that is not one plain file name never reaches the disk, and so is no artifact either.
  std::vector<MigratedFile> files;
  for (SampleFileEntry& entry : doc->files) {
    if (!artifacts::artifact_files::is_writable_location(project.id, entry.filename) ||
        !is_single_path_segment(entry.filename)) {
      log::warn(kSeedTarget, "Failed to write sample file {}: {}", entry.filename,
                "not a plain file name");
      continue;
    }
    // The strings are moved out, so these entries of doc->files must not be read after this.
    // write_rows gets the document too, but takes only the steps from it and the files from this
    // vector.
    files.push_back({std::move(entry.filename), std::move(entry.content)});
  }

  // Rows come first, so a failed transaction leaves no files behind. With an empty app_data path
  // the rows are written alone, without folder or environment.
  if (auto rows = write_rows(conn, *doc, project, session, at, files); !rows) return rows;
  if (!services.app_data.empty()) write_files(services, file_name, project.id, files);
  log::info(kSeedTarget, "\u2713 Sample session '{}' seeded (id={})", file_name, session.id);
  return {};
}

// Tries an update first and goes by the count of changed rows: 1 means the settings row was there
// and the work is done, 0 means there is none yet, so a new row is inserted with the flag already
// set.
std::expected<void, std::string> mark_seeded(db::Connection& conn) {
  auto changed = db::update_sample_session_seeded(conn, true);
  if (!changed) {
    return std::unexpected(
        fmt::format("Failed to update settings row: {}", changed.error().display()));
  }
  if (*changed > 0) return {};
  db::SettingsRow row;
  row.id = new_uuid_v4();
  row.fx_client_url = "";
  row.custom_ai_provider_url = "";
  row.sample_session_seeded = true;
  if (auto n = db::execute_settings_insert(conn, row); !n) {
    return std::unexpected(fmt::format("Failed to insert settings row: {}", n.error().display()));
  }
  return {};
}

void seed_sample_sessions(const db::DbPool& pool, std::span<const SampleDocument> documents,
                          const SeedServices& services) {
  auto failed = [](const std::string& error) {
    log::warn(kSeedTarget, "Sample session seeding failed (non-fatal): {}", error);
  };
  // The failures of the flag's statements are told as the database's connection errors.
  auto statement_failed = [&](const std::string& error) {
    failed(db::DbError::connection(error).display());
  };
  auto conn = pool.get();
  if (!conn) return failed(conn.error().display());
  auto seeded = db::query_sample_session_seeded(conn->get());
  // Three outcomes are told apart: true skips, false or a missing row goes on to seed, and any
  // other error stops the run. Going on without knowing the flag could add the examples twice,
  // because each run gives sessions and steps fresh ids, which insert-or-ignore would not match
  // with the earlier rows.
  if (seeded && *seeded) {
    log::info(kSeedTarget, "Sample sessions already seeded, skipping");
    return;
  }
  if (!seeded && !db::is_not_found(seeded.error())) {
    return statement_failed(
        fmt::format("Failed to query sample_session_seeded: {}", seeded.error().display()));
  }
  for (const SampleDocument& doc : documents) {
    if (auto r = seed_sample_file(conn->get(), doc.file_name, doc.text, services); !r) {
      log::warn(kSeedTarget, "Failed to seed '{}' (non-fatal): {}", doc.file_name, r.error());
    }
  }
  if (auto marked = mark_seeded(conn->get()); !marked) statement_failed(marked.error());
}

}  // namespace kestrin::sample_data
