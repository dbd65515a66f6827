/*
 * Checks how versions of a project's files are recorded in the database and mirrored to disk,
 * including what remains when either side fails. Writes go through the public functions, and the
 * tests then compare the returned result, the rows read back with SQL and the file below the
 * artifacts folder. Failures are produced on demand by a TEMP trigger that calls a C++ function
 * sharing a countdown with the test, or by a second connection that holds the write lock. The
 * threaded tests give each thread its own connection and start them together on a latch.
 */
#include "artifacts/version_writer.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <latch>
#include <thread>

#include "artifacts/artifact_files.hpp"
#include "common/logging.hpp"
#include "db/query.hpp"
#include "fixture.hpp"

namespace kestrin::artifacts::version_writer {
namespace {

using test::ArtifactsFixture;

// A scalar SQL function of the test connection that answers "yes" (or fails with `message`) for
// its first `times` calls: the trigger that calls it makes a statement fail on demand.
struct Forced {
  int times = 0;
  std::string message;  // empty: return 1 instead of failing
  int calls = 0;
};

// Registers state as the user data of a zero-argument SQL function, without a destructor. SQLite
// keeps the raw pointer, so the Forced object must stay alive until the last statement that can
// call the function; the tests drop the trigger before it goes out of scope. Installing the same
// name again replaces the earlier function, which lets a loop pass a new Forced each round.
void install(db::Connection& conn, const char* name, Forced* state) {
  int rc = sqlite3_create_function_v2(
      conn.raw(), name, 0, SQLITE_UTF8, state,
      [](sqlite3_context* ctx, int, sqlite3_value**) {
        auto* s = static_cast<Forced*>(sqlite3_user_data(ctx));
        ++s->calls;
        // Decided before the countdown, so times = 2 gives hit, hit, miss.
        bool hit = s->times > 0;
        if (hit) --s->times;
        if (hit && !s->message.empty()) {
          sqlite3_result_error(ctx, s->message.c_str(), -1);
          // Must follow sqlite3_result_error, which resets the code to SQLITE_ERROR. With
          // SQLITE_BUSY the failure carries the same code as a real lock.
          sqlite3_result_error_code(ctx, SQLITE_BUSY);
          return;
        }
        sqlite3_result_int(ctx, hit ? 1 : 0);
      },
      nullptr, nullptr, nullptr);
  ASSERT_EQ(rc, SQLITE_OK);
}

class VersionWriter : public ArtifactsFixture {
 protected:
  // Writes with a fixed session and change type. A failure is recorded but does not stop the test:
  // the caller gets an empty CreatedVersion, and the error result is not dereferenced.
  CreatedVersion create(const std::string& path, const std::string& code,
                        const std::string& project = "p1") {
    auto r = create_or_append_artifact_version(conn_, project, path, code, "s1", "agent_generated");
    EXPECT_OK(r);
    return r ? *r : CreatedVersion{};
  }
  std::string file(const std::string& path) { return read_file(artifacts_dir() / path); }
  // Event numbers in ascending order (ORDER BY 1 means the selected column), so an exact
  // comparison exposes gaps and duplicates, and back() is the highest.
  std::vector<int64_t> numbers(const std::string& artifact_id) {
    auto st = conn_.prepare(
        "SELECT version_number FROM artifact_version_events WHERE artifact_id = ? ORDER BY 1");
    EXPECT_OK(st);
    EXPECT_OK(st->bind_all({artifact_id}));
    std::vector<int64_t> out;
    while (st->step().value_or(false)) out.push_back(st->get_int64(0));
    return out;
  }
  WriterSettings quick() {
    WriterSettings s;
    s.lock_retry_pause = std::chrono::milliseconds(1);
    return s;
  }
};

TEST_F(VersionWriter, NewPathThenAppendsNumberVersionsAndWriteTheFile) {
  auto first = create("pkg/new.py", "print(1)");
  EXPECT_EQ(first.version_number, 1);
  EXPECT_EQ(first.version.session_id, "s1");
  EXPECT_EQ(file("pkg/new.py"), "print(1)");
  EXPECT_NE(text("SELECT updated_at FROM research_projects WHERE id = 'p1'"),
            "2026-01-01 00:00:00");
  // The version is its own member when it imports nothing of the project.
  EXPECT_EQ(text("SELECT member_version_id FROM artifact_version_snapshot_members "
                 "WHERE parent_version_id = ?",
                 {first.version.id}),
            first.version.id);

  auto second = create("pkg/new.py", "print(2)");
  EXPECT_EQ(second.artifact.id, first.artifact.id);
  EXPECT_EQ(second.version_number, 2);
  EXPECT_EQ(file("pkg/new.py"), "print(2)");
  EXPECT_EQ(count("project_artifacts"), 1);

  // A revert adds an event that points at content row 1; the next change is number 4.
  exec(
      "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
      "change_type, created_at) VALUES ('rev', ?, 3, ?, 'revert', '2026-01-02 00:00:00')",
      {first.artifact.id, first.version.id});
  // Numbering follows the events and not the content rows: two content rows exist here, but the
  // events reach 3, so this write gets 4.
  auto w = write_artifact_version(conn_, "p1", first.artifact.id, "print(4)", std::nullopt,
                                  "agent_generated");
  ASSERT_OK(w);
  EXPECT_EQ(w->version_number, 4);
  EXPECT_EQ(numbers(first.artifact.id), (std::vector<int64_t>{1, 2, 3, 4}));
  // Without a session both rows keep NULL.
  EXPECT_EQ(text("SELECT session_id FROM project_artifact_versions WHERE id = ?", {w->version.id}),
            "<NULL>");
  EXPECT_EQ(
      text("SELECT session_id FROM artifact_version_events WHERE version_id = ?", {w->version.id}),
      "<NULL>");

  // An archived artifact takes versions by id; a new live one starts at 1 on the same path.
  exec("UPDATE project_artifacts SET archived_at = '2026-01-03 00:00:00'");
  EXPECT_EQ(write_artifact_version(conn_, "p1", first.artifact.id, "x", "s1", "agent_generated")
                ->version_number,
            5);
  auto again = create("pkg/new.py", "print('again')");
  EXPECT_NE(again.artifact.id, first.artifact.id);
  EXPECT_EQ(again.version_number, 1);
}

TEST_F(VersionWriter, RefusalsWriteNothing) {
  add_project("p2");
  auto other = create("x.py", "x", "p2");
  auto before = count("project_artifact_versions");
  // The artifact exists, but under p2; asked for through p1 it gets the same answer as an unknown
  // id.
  auto r = write_artifact_version(conn_, "p1", other.artifact.id, "y", "s1", "agent_generated");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "artifact not found");

  // Stored paths that may not be joined below the artifacts folder.
  int n = 0;
  // Each path is tried twice: as a stored row that is inserted with plain SQL, past the writer's
  // own check, and as a new path given to the create function. The appended 2 keeps the second try
  // from finding the row of the first, while "../x.py2" or "a/CON.py2" stays just as unacceptable.
  for (const char* path : {"../x.py", "\\x.py", "C:\\x.py", "./x.py", "a/CON.py", "a:b.py"}) {
    const std::string id = "bad" + std::to_string(n++);
    exec(
        "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
        "(?, 'p1', ?, '2026-01-01 00:00:00')",
        {id, std::string(path)});
    auto w = write_artifact_version(conn_, "p1", id, "x", "s1", "agent_generated");
    ASSERT_FALSE(w) << path;
    EXPECT_EQ(w.error().display(), "artifact path is unsafe") << path;
    auto c = create_or_append_artifact_version(conn_, "p1", std::string(path) + "2", "x", "s1",
                                               "agent_generated");
    ASSERT_FALSE(c) << path;
    EXPECT_EQ(c.error().kind, VersionWriterError::Kind::UnsafePath) << path;
  }
  EXPECT_EQ(count("project_artifact_versions"), before);
  EXPECT_FALSE(std::filesystem::exists(app_ / "projects" / "x.py"));
  EXPECT_EQ(create("pkg/sub/x.py", "ok").version_number, 1);

  // A project id that is not one folder name never becomes a folder.
  auto slash = create_first_artifact_version(
      conn_, "p1/", db::new_project_artifact_row("p1", "y.py"), "y", "s1", "agent_generated");
  // The row itself names p1 and a plain path, so the refusal comes from the project argument with
  // its trailing slash.
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().kind, VersionWriterError::Kind::UnsafePath);
  EXPECT_EQ(count("project_artifacts", "path = 'y.py'"), 0);
}

TEST_F(VersionWriter, ProjectIdsAsFolderNames) {
  EXPECT_TRUE(artifact_files::project_dir_for_id("p1").has_value());
  for (const char* id : {"p1/", "a/b", "a\\b", "..", ".", "", "C:", "c:x"}) {
    auto r = artifact_files::project_dir_for_id(id);
    ASSERT_FALSE(r) << id;
    EXPECT_EQ(r.error(), std::string("Invalid project_id: ") + id);
  }
}

TEST_F(VersionWriter, NumberCollisionsAreRetriedThenFinal) {
  auto base = create("a.py", "v1");
  struct Case {
    int collisions;
    bool ok;
    size_t record_logs;
    size_t writer_logs;
  };
  // One collision: the event is numbered again. Two: the whole transaction runs again. Four:
  // both allowances are spent.
  for (Case c : {Case{1, true, 1, 0}, Case{2, true, 1, 1}, Case{4, false, 2, 1}}) {
    SCOPED_TRACE(c.collisions);
    // With 2, the first insert and its renumbered repeat both collide, the transaction starts over
    // and the third insert succeeds: one inner and one outer log line. With 4, the second
    // transaction also loses both inserts: two inner lines, one outer, then the error.
    Forced forced{c.collisions, "", 0};
    install(conn_, "collide", &forced);
    // On a hit the trigger puts a row with the same artifact and number in first, so the real
    // insert breaks the UNIQUE constraint. SQLite then undoes the whole statement, the trigger's
    // row included, and the number is free again for the next try.
    exec(
        "CREATE TEMP TRIGGER collide BEFORE INSERT ON artifact_version_events WHEN collide() "
        "BEGIN INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
        "change_type, created_at) VALUES ('taken-' || NEW.id, NEW.artifact_id, "
        "NEW.version_number, NEW.version_id, 'other', NEW.created_at); END");
    log::CaptureSink sink;
    const auto versions = count("project_artifact_versions");
    auto w = write_artifact_version(conn_, "p1", base.artifact.id, "next", "s1", "agent_generated");
    // Dropped before the checks and before forced dies at the end of the round; the next round
    // also creates a trigger of this name.
    exec("DROP TRIGGER collide");
    EXPECT_EQ(sink.count("[record_artifact_event] version collision for artifact"), c.record_logs);
    EXPECT_EQ(sink.count("[append_artifact_version] version collision for artifact"),
              c.writer_logs);
    EXPECT_EQ(w.has_value(), c.ok);
    // No row of a failed attempt remains, the forced ones included.
    EXPECT_EQ(count("artifact_version_events", "change_type = 'other'"), 0);
    EXPECT_EQ(count("project_artifact_versions"), versions + (c.ok ? 1 : 0));
    if (!c.ok) {
      EXPECT_TRUE(w.error().display().starts_with("database error: UNIQUE constraint failed"))
          << w.error().display();
    }
  }
  // Version 1 is the base, 2 and 3 come from the first two rounds. The failed last round added
  // none.
  EXPECT_EQ(numbers(base.artifact.id), (std::vector<int64_t>{1, 2, 3}));
}

TEST_F(VersionWriter, LockedDatabaseIsRetriedFiveTimes) {
  auto base = create("a.py", "v1");
  // One attempt plus five retries makes six tries: five failures still leave a sixth that
  // succeeds, six leave none.
  for (int locked : {5, 6}) {
    SCOPED_TRACE(locked);
    Forced forced{locked, "database is locked", 0};
    install(conn_, "locked", &forced);
    exec(
        "CREATE TEMP TRIGGER locked BEFORE INSERT ON project_artifact_versions "
        "BEGIN SELECT locked(); END");
    log::CaptureSink sink;
    auto w = write_artifact_version(conn_, "p1", base.artifact.id, "code", "s1", "agent_generated",
                                    quick());
    exec("DROP TRIGGER locked");
    for (int i = 1; i <= 5; ++i) {
      EXPECT_EQ(sink.count(fmt::format("database locked for artifact {}, retrying ({}/5)",
                                       base.artifact.id, i)),
                1u);
    }
    EXPECT_EQ(w.has_value(), locked == 5);
    if (!w) {
      EXPECT_EQ(w.error().display(), "database error: database is locked");
    }
  }
  EXPECT_EQ(count("project_artifact_versions"), 2);
}

TEST_F(VersionWriter, RealWriteLockOfAnotherConnection) {
  auto base = create("a.py", "v1");
  db::Connection holder = test::open_db(db_file_);
  ASSERT_OK(holder.exec("BEGIN IMMEDIATE"));
  db::Connection writer = test::open_db(db_file_);
  // Without SQLite's own waiting a locked statement fails immediately, so the retries seen here
  // are those of the writer.
  ASSERT_OK(writer.exec("PRAGMA busy_timeout = 0"));

  auto w = write_artifact_version(writer, "p1", base.artifact.id, "blocked", "s1",
                                  "agent_generated", quick());
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().display(), "database error: database is locked");
  // A first version does not wait and retry.
  log::CaptureSink sink;
  auto first = create_first_artifact_version(
      writer, "p1", db::new_project_artifact_row("p1", "b.py"), "b", "s1", "agent_generated");
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().kind, VersionWriterError::Kind::Db);
  // No line may exist yet for a second reason: the thread below waits for the first retry line and
  // would otherwise release the lock too early.
  EXPECT_EQ(sink.count("retrying"), 0u);

  // Released while the writer pauses between attempts: the write goes through.
  WriterSettings patient;
  // Long compared with the 1 ms polling of the releasing thread, which gives the commit time to
  // happen before the next attempt.
  patient.lock_retry_pause = std::chrono::milliseconds(200);
  std::thread release([&] {
    while (!sink.contains("retrying (1/5)"))
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    (void)holder.exec("COMMIT");
  });
  auto later = write_artifact_version(writer, "p1", base.artifact.id, "after", "s1",
                                      "agent_generated", patient);
  // Joined before the asserts: an early return with a joinable thread would end the process.
  release.join();
  ASSERT_OK(later);
  EXPECT_EQ(later->version_number, 2);
  EXPECT_EQ(file("a.py"), "after");
  EXPECT_EQ(count("project_artifacts", "path = 'b.py'"), 0);
}

TEST_F(VersionWriter, TwoCreatorsOfOnePathShareOneArtifact) {
  for (int round = 0; round < 8; ++round) {
    const std::string path = "race" + std::to_string(round) + ".py";
    std::latch start(2);
    // Prefilled with an error, so a slot that is not assigned counts as a failure. Each thread
    // writes its own slot only, and the slots are read after the join, so no lock is needed.
    std::vector<std::expected<CreatedVersion, VersionWriterError>> results(
        2, std::unexpected(VersionWriterError::unsafe_path()));
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
      threads.emplace_back([&, t] {
        db::Connection c = test::open_db(db_file_);
        start.arrive_and_wait();
        results[t] = create_or_append_artifact_version(c, "p1", path, "code " + std::to_string(t),
                                                       "s1", "agent_generated");
      });
    }
    for (auto& th : threads) th.join();
    ASSERT_OK(results[0]);
    ASSERT_OK(results[1]);
    // The loser of the race must append to the winner's artifact instead of failing or adding a
    // second one.
    EXPECT_EQ(results[0]->artifact.id, results[1]->artifact.id);
    EXPECT_EQ(count("project_artifacts", "path = ?", {path}), 1);
    std::vector<int> got{results[0]->version_number, results[1]->version_number};
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, (std::vector<int>{1, 2}));
    // The file holds the code of version 2.
    const int last = results[0]->version_number == 2 ? 0 : 1;
    EXPECT_EQ(file(path), "code " + std::to_string(last));
  }
}

TEST_F(VersionWriter, FileHoldsTheHighestVersionAfterConcurrentAppends) {
  auto base = create("hot.py", "v1");
  constexpr int kThreads = 4, kEach = 10;
  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      db::Connection c = test::open_db(db_file_);
      start.arrive_and_wait();
      for (int i = 0; i < kEach; ++i) {
        auto w = write_artifact_version(c, "p1", base.artifact.id, fmt::format("t{} i{}", t, i),
                                        "s1", "agent_generated");
        EXPECT_OK(w);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(numbers(base.artifact.id).size(), size_t{1 + kThreads * kEach});
  EXPECT_EQ(numbers(base.artifact.id).back(), 1 + kThreads * kEach);
  // Highest by event number, which need not be the version whose thread finished last. Writing the
  // file without regard to the number could leave an older text in place.
  const std::string highest = text(
      "SELECT v.code FROM artifact_version_events e JOIN project_artifact_versions v "
      "ON v.id = e.version_id WHERE e.artifact_id = ? ORDER BY e.version_number DESC LIMIT 1",
      {base.artifact.id});
  EXPECT_EQ(file("hot.py"), highest);
}

TEST_F(VersionWriter, FileFailuresAfterTheCommitKeepTheVersion) {
  auto base = create("lib/a.py", "v1");
  // A folder where the file should be.
  std::filesystem::remove(artifacts_dir() / "lib/a.py");
  // The inner folder makes the obstacle non-empty, so a plain rename or remove cannot put a file
  // in its place.
  std::filesystem::create_directories(artifacts_dir() / "lib/a.py/inner");
  auto w = write_artifact_version(conn_, "p1", base.artifact.id, "v2", "s1", "agent_generated");
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().kind, VersionWriterError::Kind::Io);
  EXPECT_TRUE(w.error().display().starts_with("I/O error: ")) << w.error().display();
  // The call reported an error, yet version 2 is committed. A caller that repeats the write after
  // an Io error therefore gets another version, as the next write with number 3 shows.
  EXPECT_EQ(numbers(base.artifact.id), (std::vector<int64_t>{1, 2}));
  std::filesystem::remove_all(artifacts_dir() / "lib/a.py");
  auto w3 = write_artifact_version(conn_, "p1", base.artifact.id, "v3", "s1", "agent_generated");
  ASSERT_OK(w3);
  EXPECT_EQ(w3->version_number, 3);
  EXPECT_EQ(file("lib/a.py"), "v3");

  // A link below the artifacts folder is never written through.
  const auto outside = dir_.path() / "outside";
  std::filesystem::create_directories(outside);
  std::filesystem::create_directory_symlink(outside, artifacts_dir() / "linked");
  auto linked =
      create_or_append_artifact_version(conn_, "p1", "linked/x.py", "x", "s1", "agent_generated");
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().kind, VersionWriterError::Kind::Io);
  EXPECT_FALSE(std::filesystem::exists(outside / "x.py"));

  // A project row that is gone: nothing to touch, and the write succeeds.
  exec("PRAGMA foreign_keys = OFF");
  // Foreign keys are off so that the project row can go while its artifact rows stay.
  exec("DELETE FROM research_projects WHERE id = 'p1'");
  EXPECT_OK(write_artifact_version(conn_, "p1", base.artifact.id, "v4", "s1", "agent_generated"));
}

TEST_F(VersionWriter, AppendWritesTheGivenCode) {
  ASSERT_OK(append_artifact_version(conn_, "p1", "deep/er/r.py", "reverted"));
  EXPECT_EQ(file("deep/er/r.py"), "reverted");
  EXPECT_EQ(append_artifact_version(conn_, "p1", "../r.py", "x").error().kind,
            VersionWriterError::Kind::UnsafePath);
  // The project id is checked as well as the path, and both give the same error kind.
  EXPECT_EQ(append_artifact_version(conn_, "..", "r.py", "x").error().kind,
            VersionWriterError::Kind::UnsafePath);
}

}  // namespace
}  // namespace kestrin::artifacts::version_writer
