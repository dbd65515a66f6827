// The seeding of the example analyses at a first start: for each document a research project, a
// finished session marked as an example with its steps, the session's files in the project's
// artifacts folder, the project folder's environment entry and the artifact rows of those files.
// A flag in the settings row records one full pass, so later starts skip it and examples the user
// deleted never come back. Seeding never stops the start: every failure is logged (target
// kestrin::sample_data) and the start goes on.
//
// Promises:
// - One document's rows are written in one transaction, so a document that fails leaves no half
//   session; its files and environment entry follow the commit.
// - A failed document does not stop the others, and the flag is set after the pass whatever the
//   documents' outcomes. Nothing here resets the flag.
// - Files are written atomically below the application data folder, only under names that are
//   one plain file name, through no link.
//
// Thread-safety: runs on the start-up path before any request is served; it holds one pooled
// connection for the whole run.
#pragma once

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "db/pool.hpp"
#include "platform/file_lock.hpp"
#include "sample_data/sample_documents.hpp"

namespace kestrin::sample_data {

struct SeedServices {
  // Empty: rows only; no files and no environment entries.
  std::filesystem::path app_data;
  platform::LockSchedule metadata_lock;
};

// Seeds the documents in order unless the settings row says it was done, then sets the flag.
void seed_sample_sessions(const db::DbPool& pool, std::span<const SampleDocument> documents,
                          const SeedServices& services);

// Seeds one document on the connection; the error text says what failed.
std::expected<void, std::string> seed_sample_file(db::Connection& conn, std::string_view file_name,
                                                  std::string_view text,
                                                  const SeedServices& services);

// Sets the flag of every settings row, inserting a settings row with it when there is none.
std::expected<void, std::string> mark_seeded(db::Connection& conn);

}  // namespace kestrin::sample_data
