/*
 * Checks how a project's classic migration status is worked out from two sources, the marker file
 * under uploads/<project>/migrated and the entry kept in memory, and how the shared state keeps
 * deletion apart from a migration. The status tests write real marker files to a temporary folder
 * and compare the serialised answer, so omitted fields count too. The state test plants entries
 * under the lock, then takes projects through begin_classic_delete and finish_classic_delete,
 * whose flag decides whether the entry is dropped.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "classic_migration/utils.hpp"
#include "handlers/classic_migration_state.hpp"
#include "handlers/classic_migration_status.hpp"
#include "json/json.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::handlers::classic_migration_state {
namespace {

namespace fs = std::filesystem;
using Entry = ClassicMigrationEntry;
using Kind = ClassicMigrationEntry::Kind;
using DeleteStart = ClassicMigrationState::DeleteStart;

TEST(ClassicMigrationStatusOf, TheCompletedMarkerWinsThenTheEntryThenARecordedFailure) {
  test::TempDir dir("state");
  const fs::path app = dir.path();
  // The folders are made on each call because the loop below removes "uploads" before every case.
  // The temporary stream closes at the end of its statement, so the text is on disk before the
  // status is read.
  auto marker = [&](const std::string& text) {
    fs::create_directories(app / "uploads" / "p");
    std::ofstream(app / "uploads" / "p" / "migrated") << text;
  };
  const std::string completed = R"({"research_project_id":"r-9","completed":true})";
  const std::string failed = R"({"research_project_id":"","completed":false,"failure":"boom"})";
  struct Case {
    std::optional<std::string> marker;
    std::optional<Entry> entry;
    std::string expected;
  };
  // A marker that is not JSON, or that lacks "completed": true and a failure text, counts as no
  // marker. A recorded failure shows only without an entry: with a Running entry the same marker
  // gives "running".
  const Case cases[] = {
      {std::nullopt, std::nullopt, R"({"status":"not_started"})"},
      {completed, std::nullopt, R"({"status":"migrated","research_project_id":"r-9"})"},
      {completed, Entry{Kind::Failed, "", "x"},
       R"({"status":"migrated","research_project_id":"r-9"})"},
      {failed, std::nullopt, R"({"status":"failed","error":"boom"})"},
      {failed, Entry{Kind::Running, "", ""}, R"({"status":"running"})"},
      {failed, Entry{Kind::Queued, "", ""}, R"({"status":"queued"})"},
      {std::nullopt, Entry{Kind::Migrated, "r-1", ""},
       R"({"status":"migrated","research_project_id":"r-1"})"},
      {std::nullopt, Entry{Kind::Failed, "", "it broke"},
       R"({"status":"failed","error":"it broke"})"},
      {"not json", std::nullopt, R"({"status":"not_started"})"},
      {R"({"research_project_id":"r"})", Entry{Kind::Failed, "", "e"},
       R"({"status":"failed","error":"e"})"},
      {R"({"research_project_id":"r","completed":false})", std::nullopt,
       R"({"status":"not_started"})"},
  };
  for (const auto& c : cases) {
    // Without this, a marker from the case before would decide the cases that have none.
    fs::remove_all(app / "uploads");
    if (c.marker) marker(*c.marker);
    auto status = classic_migration_status_of(app, "p", c.entry);
    EXPECT_EQ(json::dump_ordered(write_classic_migration_status(status)), c.expected)
        << c.marker.value_or("(no marker)");
  }
}

// Without the check on the id, ".." would turn uploads/../migrated into data/migrated, whose
// completed marker would give Migrated.
TEST(ClassicMigrationStatusOf, AnIdThatIsNotOneSegmentReadsNoFile) {
  test::TempDir dir("state");
  // Completed markers where "..", "a/b" and "C:" would lead.
  fs::create_directories(dir / "data" / "uploads");
  fs::create_directories(dir / "data" / "uploads" / "a");
  for (const auto& p : {dir / "data" / "migrated", dir / "data" / "uploads" / "a" / "migrated"}) {
    std::ofstream(p) << R"({"research_project_id":"r","completed":true})";
  }
  for (const char* id : {"..", "a/..", "a\\..", "C:", ""}) {
    auto status = classic_migration_status_of(dir / "data", id, std::nullopt);
    EXPECT_EQ(status.kind, ClassicMigrationStatus::Kind::NotStarted) << id;
  }
}

TEST(ClassicMigrationState, DeletionIsRefusedWhileQueuedOrRunningAndWhileAnotherRuns) {
  ClassicMigrationState state;
  state.locked([](ClassicMigrationMembers& m) {
    m.statuses["q"] = Entry{Kind::Queued, "", ""};
    m.statuses["r"] = Entry{Kind::Running, "", ""};
    m.statuses["done"] = Entry{Kind::Migrated, "r-1", ""};
    m.statuses["bad"] = Entry{Kind::Failed, "", "e"};
  });
  EXPECT_EQ(state.begin_classic_delete("q"), DeleteStart::BeingMigrated);
  EXPECT_EQ(state.begin_classic_delete("r"), DeleteStart::BeingMigrated);
  // A refusal must leave no claim behind, or a later attempt would be told that a deletion is
  // already running.
  EXPECT_TRUE(state.locked([](ClassicMigrationMembers& m) { return m.deleting_projects.empty(); }));

  EXPECT_EQ(state.begin_classic_delete("done"), DeleteStart::Proceed);
  // The claim lasts from begin to finish, so a second begin in between is turned away.
  EXPECT_EQ(state.begin_classic_delete("done"), DeleteStart::AlreadyDeleting);
  state.finish_classic_delete("done", true);
  EXPECT_EQ(state.entry("done"), std::nullopt);
  EXPECT_EQ(state.begin_classic_delete("done"), DeleteStart::Proceed);

  // A failed deletion keeps what is known of the project.
  EXPECT_EQ(state.begin_classic_delete("bad"), DeleteStart::Proceed);
  state.finish_classic_delete("bad", false);
  EXPECT_EQ(state.entry("bad"), (Entry{Kind::Failed, "", "e"}));
  // Proceed here shows that the failed deletion gave its claim back, although the entry stayed.
  EXPECT_EQ(state.begin_classic_delete("bad"), DeleteStart::Proceed);
}

}  // namespace
}  // namespace kestrin::handlers::classic_migration_state
