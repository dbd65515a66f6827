#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "common/logging.hpp"
#include "credentials/scope.hpp"
#include "db/registry.hpp"
#include "fixture.hpp"
#include "handlers/research_projects/delete.hpp"
#include "metadata/store.hpp"
#include "support/eventually.hpp"
#include "support/lock_holder.hpp"
#include "support/text_files.hpp"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;

class DeleteTest : public ProjectsTest {
 protected:
  void write_file(const fs::path& path, std::string_view text = "data") {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
  }
  void add_environment(const std::string& id) {
    metadata::EnvDetails details;
    details.path = (app_data() / "projects" / id / "venv").string();
    details.env_type = metadata::EnvType::ResearchProject;
    ASSERT_EQ(metadata::try_add_environment_to_metadata(id, details),
              metadata::WriteOutcome::Written);
  }
  bool has_environment(const std::string& id) {
    return metadata::read_env_metadata().environments.contains(id);
  }

  // A project with two sessions with steps, three artifacts with versions, outputs and events,
  // snapshot members, a deployment, a compaction summary and its folders.
  void build_project(const std::string& p) {
    add_project(p, "Project " + p);
    for (int s = 1; s <= 2; ++s) {
      std::string sid = p + "-s" + std::to_string(s);
      add_session(sid, p);
      for (int k = 1; k <= 3; ++k) add_step(sid + "-step" + std::to_string(k), sid, k);
      write_file(app_data() / "sessions" / sid / "scratch.txt");
    }
    for (int a = 1; a <= 3; ++a) {
      std::string aid = p + "-a" + std::to_string(a);
      add_artifact(aid, p, "file" + std::to_string(a) + ".py");
      for (int v = 1; v <= 2; ++v) {
        std::string vid = aid + "-v" + std::to_string(v);
        add_version(vid, aid, p + "-s1");
        add_output(vid + "-out", vid);
        add_event(vid + "-ev", aid, v, vid, p + "-s1", p + "-s1-step1");
      }
    }
    add_member(p + "-m1", p + "-a1-v2", p + "-a2", p + "-a2-v1");
    add_deployment(p + "-d1", p + "-a1");
    exec(
        "INSERT INTO session_compaction_summaries (id, session_id, summary, "
        "compacted_up_to_sequence) VALUES (?, ?, 'sum', 2)",
        {p + "-c1", p + "-s1"});
    write_file(app_data() / "projects" / p / "uploads" / "data.csv");
    write_file(app_data() / "projects" / p / "artifacts" / "file1.py");
    write_file(app_data() / "preview_logs" / p / "preview.log");
    add_environment(p);
  }

  int64_t rows_of(const std::string& p) {
    std::vector<db::Value> like{p + "-%"};
    return count("SELECT COUNT(*) FROM research_projects WHERE id = ?", {p}) +
           count("SELECT COUNT(*) FROM research_sessions WHERE id LIKE ?", like) +
           count("SELECT COUNT(*) FROM research_steps WHERE id LIKE ?", like) +
           count("SELECT COUNT(*) FROM project_artifacts WHERE id LIKE ?", like) +
           count("SELECT COUNT(*) FROM project_artifact_versions WHERE id LIKE ?", like) +
           count("SELECT COUNT(*) FROM project_artifact_outputs WHERE id LIKE ?", like) +
           count("SELECT COUNT(*) FROM artifact_version_events WHERE id LIKE ?", like) +
           count("SELECT COUNT(*) FROM artifact_version_snapshot_members WHERE id LIKE ?", like) +
           count("SELECT COUNT(*) FROM artifact_deployment WHERE id LIKE ?", like);
  }
};

TEST_F(DeleteTest, RemovesEverythingTheProjectOwnsAndNothingElse) {
  build_project("P");
  build_project("Q");
  const int64_t q_rows = rows_of("Q");
  // Rows of the neighbour that name P's session, step, artifact and version.
  add_version("Q-a1-v3", "Q-a1", "P-s2");
  add_event("Q-a1-v3-ev", "Q-a1", 3, "Q-a1-v3", "P-s2", "P-s2-step1");
  add_member("Q-m2", "Q-a1-v1", "P-a3", "P-a3-v1");
  add_member("Q-m3", "Q-a2-v1", "Q-a3", "P-a3-v2");
  const auto& store = *backend_->runtime().credentials;
  // A record long enough to be stored in chunks, and one per session.
  ASSERT_OK(store.set_credential(credentials::kProjectService,
                                 credentials::project_credential_scope("P"),
                                 {{"API_KEY", std::string(3000, 'k')}}));
  for (const char* owner : {"P-s1", "P-s2", "Q-s1"}) {
    ASSERT_OK(store.set_credential(credentials::kSessionService,
                                   credentials::session_credential_scope(owner), {{"TOKEN", "t"}}));
  }
  ASSERT_OK(store.set_credential(credentials::kProjectService,
                                 credentials::project_credential_scope("Q"), {{"API_KEY", "q"}}));
  const std::string p_key = credentials::project_credential_scope("P");
  ASSERT_TRUE(store.entries().read(credentials::kProjectService, p_key + "__CHUNK_1"));
  ASSERT_OK(db::get_project_pool(state().project_pools, "P"));
  const size_t pools = state().project_pools.size();
  log::CaptureSink logs;

  auto r = call("DELETE", "/api/research-projects/P");
  EXPECT_EQ(r.status, 204);
  EXPECT_EQ(r.body, "");

  EXPECT_EQ(rows_of("P"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_version_snapshot_members WHERE id IN "
                  "('Q-m2', 'Q-m3')"),
            0);
  EXPECT_FALSE(fs::exists(app_data() / "projects" / "P"));
  EXPECT_FALSE(fs::exists(app_data() / "preview_logs" / "P"));
  EXPECT_FALSE(fs::exists(app_data() / "sessions" / "P-s1"));
  EXPECT_FALSE(fs::exists(app_data() / "sessions" / "P-s2"));
  EXPECT_FALSE(has_environment("P"));
  EXPECT_EQ(state().project_pools.size(), pools - 1);
  // Compaction summaries carry no foreign key and stay.
  EXPECT_EQ(count("SELECT COUNT(*) FROM session_compaction_summaries WHERE session_id = 'P-s1'"),
            1);
  // The credential records of the project (with its chunks) and of its sessions.
  EXPECT_FALSE(store.entries().read(credentials::kProjectService, p_key));
  EXPECT_FALSE(store.entries().read(credentials::kProjectService, p_key + "__CHUNK_1"));
  for (const char* owner : {"P-s1", "P-s2"}) {
    EXPECT_TRUE(store
                    .list_credential_names(credentials::kSessionService,
                                           credentials::session_credential_scope(owner))
                    .empty())
        << owner;
  }
  EXPECT_FALSE(logs.contains("Failed", "kestrin::handlers::research_projects::delete"));

  // The neighbour keeps every row; those that named P's session or step lose only that value.
  EXPECT_EQ(rows_of("Q"), q_rows + 2);
  EXPECT_EQ(text("SELECT session_id FROM project_artifact_versions WHERE id = 'Q-a1-v3'"),
            "<NULL>");
  EXPECT_EQ(text("SELECT COALESCE(session_id, 'null') || '/' || COALESCE(step_id, 'null') FROM "
                 "artifact_version_events WHERE id = 'Q-a1-v3-ev'"),
            "null/null");
  EXPECT_TRUE(fs::exists(app_data() / "projects" / "Q" / "uploads" / "data.csv"));
  EXPECT_TRUE(fs::exists(app_data() / "preview_logs" / "Q"));
  EXPECT_TRUE(fs::exists(app_data() / "sessions" / "Q-s1"));
  EXPECT_TRUE(has_environment("Q"));
  EXPECT_EQ(store.list_credential_names(credentials::kProjectService,
                                        credentials::project_credential_scope("Q")),
            std::vector<std::string>{"API_KEY"});
  EXPECT_EQ(store.list_credential_names(credentials::kSessionService,
                                        credentials::session_credential_scope("Q-s1")),
            std::vector<std::string>{"TOKEN"});

  // Once more: nothing is left to remove.
  r = call("DELETE", "/api/research-projects/P");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Project not found"})");
}

// A session's agent task would otherwise write into the folders the deletion removes.
TEST_F(DeleteTest, StopsTheAgentTasksOfTheRemovedSessions) {
  build_project("P");
  add_project("Q", "Neighbour");
  add_session("Q-s1", "Q");
  auto& tasks = *backend_->runtime().session_tasks;
  // The neighbour's task runs on until the backend stops, after this body has returned: the
  // count it bumps then must still exist.
  auto stopped = std::make_shared<std::atomic<int>>(0);
  auto body = [stopped](std::stop_token st, uint64_t) {
    while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++*stopped;
  };
  tasks.start("P-s1", body);
  tasks.start("Q-s1", body);

  EXPECT_EQ(call("DELETE", "/api/research-projects/P").status, 204);
  EXPECT_EQ(stopped->load(), 1);
  EXPECT_FALSE(tasks.lookup("P-s1"));
  EXPECT_TRUE(tasks.lookup("Q-s1"));
}

// Without a row the folders and the credential record still go, so an earlier deletion that
// stopped part-way can be finished; the metadata file's entries stay, since the file also holds
// environments that no project owns.
TEST_F(DeleteTest, AnIdWithoutARowHasItsFoldersRemovedAndNoMetadataEntry) {
  write_file(app_data() / "projects" / "ghost" / "uploads" / "x.csv");
  write_file(app_data() / "preview_logs" / "ghost" / "log.txt");
  add_environment("ghost");
  add_environment("agentic-session-shared");
  const auto& store = *backend_->runtime().credentials;
  ASSERT_OK(store.set_credential(credentials::kProjectService,
                                 credentials::project_credential_scope("ghost"), {{"K", "v"}}));
  add_project("plain", "No artifacts, no sessions");
  log::CaptureSink logs;

  auto r = call("DELETE", "/api/research-projects/ghost");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Project not found"})");
  EXPECT_FALSE(fs::exists(app_data() / "projects" / "ghost"));
  EXPECT_FALSE(fs::exists(app_data() / "preview_logs" / "ghost"));
  EXPECT_TRUE(has_environment("ghost"));
  EXPECT_EQ(call("DELETE", "/api/research-projects/agentic-session-shared").status, 404);
  EXPECT_TRUE(has_environment("agentic-session-shared"));
  EXPECT_TRUE(store
                  .list_credential_names(credentials::kProjectService,
                                         credentials::project_credential_scope("ghost"))
                  .empty());

  // A project without artifacts, sessions or folders goes without a word about folders.
  EXPECT_EQ(call("DELETE", "/api/research-projects/plain").status, 204);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 0);
  EXPECT_FALSE(logs.contains("Failed to remove"));
}

// Deletions of one project at once walk its folder together: each answers 204 or 404, one of
// them 204, and nothing of the folder stays.
TEST_F(DeleteTest, ConcurrentDeletionsOfOneProjectAnswerNoFailureAndLeaveNoFolder) {
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    const std::string p = "race" + std::to_string(round);
    add_project(p, "Project " + p);
    const fs::path folder = app_data() / "projects" / p;
    for (int d = 0; d < 20; ++d) {
      for (int f = 0; f < 100; ++f) {
        write_file(folder / "uploads" / std::to_string(d) / (std::to_string(f) + ".csv"));
      }
    }
    std::vector<int> statuses(4);
    {
      std::vector<std::jthread> deleters;
      for (int& status : statuses) {
        deleters.emplace_back(
            [&, p] { status = call("DELETE", "/api/research-projects/" + p).status; });
      }
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 204), 1)
        << ::testing::PrintToString(statuses);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404), 3);
    EXPECT_FALSE(fs::exists(fs::symlink_status(folder)));
  }
}

// An id that could never name a project or session is the caller's error on every route that
// takes one, and nothing is touched.
TEST_F(DeleteTest, IdsThatAreNotOnePathSegmentAreRefusedAndTouchNothing) {
  build_project("P");
  write_file(app_data() / "projects" / "keep.txt");
  const int64_t rows = rows_of("P");
  struct Case {
    const char* path;  // as sent
    const char* id;    // as decoded
  };
  const Case refused[] = {{"%2E%2E", ".."},      {"%2E", "."}, {"a%2Fb", "a/b"},
                          {"a%5Cb", "a\\b"},     {"C:", "C:"}, {"C:x", "C:x"},
                          {"%2E%2E%2FP", "../P"}};
  for (const auto& c : refused) {
    SCOPED_TRACE(c.path);
    const std::string path = c.path;
    const auto said = [&](std::string_view field) {
      return nlohmann::json({{"error", fmt::format("invalid {} {}: must be a single path segment",
                                                   field, c.id)}})
          .dump();
    };
    for (const auto& [method, target, field] :
         {std::tuple{"DELETE", "/api/research-projects/" + path, "project_id"},
          std::tuple{"GET", "/api/research-projects/" + path + "/dependencies", "project_id"},
          std::tuple{"GET", "/api/research-sessions/" + path + "/phase", "session_id"}}) {
      auto r = call(method, target);
      EXPECT_EQ(r.status, 400) << target;
      EXPECT_EQ(r.body, said(field)) << target;
    }
  }
  EXPECT_EQ(rows_of("P"), rows);
  EXPECT_TRUE(fs::exists(app_data() / "projects" / "P" / "uploads" / "data.csv"));
  EXPECT_TRUE(fs::exists(app_data() / "projects" / "keep.txt"));
  EXPECT_TRUE(has_environment("P"));

  // Plain names with dots, blanks and colons elsewhere are ids like any other.
  for (std::string ok : {"...", "my%20project", "ab:c", "1:x"}) {
    SCOPED_TRACE(ok);
    EXPECT_EQ(call("DELETE", "/api/research-projects/" + ok).status, 404);
    auto phase = call("GET", "/api/research-sessions/" + ok + "/phase");
    EXPECT_EQ(phase.status, 200);
    EXPECT_EQ(phase.body, R"({"phase":null})");
  }
}

// The removal of a project's rows is all or nothing: when the last statement fails, the
// sessions and snapshot members removed before it are back, and nothing outside the database
// is touched.
TEST_F(DeleteTest, AFailedStatementRollsEverythingBack) {
  build_project("P");
  const int64_t rows = rows_of("P");
  exec(
      "CREATE TRIGGER refuse_project_delete BEFORE DELETE ON research_projects "
      "BEGIN SELECT RAISE(ABORT, 'project rows are locked'); END");

  auto r = call("DELETE", "/api/research-projects/P");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"project rows are locked"})");
  EXPECT_EQ(rows_of("P"), rows);
  EXPECT_TRUE(fs::exists(app_data() / "projects" / "P" / "uploads" / "data.csv"));
  EXPECT_TRUE(fs::exists(app_data() / "preview_logs" / "P"));
  EXPECT_TRUE(fs::exists(app_data() / "sessions" / "P-s1"));
  EXPECT_TRUE(has_environment("P"));
  // Nothing was deleted, so nothing is left for the next start to finish.
  EXPECT_FALSE(fs::exists(app_data() / handlers::research_projects::kDeletionMarksFolder / "P"));
}

class CutDeleteTest : public DeleteTest {
 protected:
  // A deletion waits for another process's hold of the metadata file as long as the test holds
  // it, so the moment of the cut is the test's.
  void configure(api::KestrinConfig& config) override {
    config.metadata_lock = {std::chrono::milliseconds(1), std::chrono::milliseconds(20),
                            std::chrono::minutes(10)};
  }
  // The data folder as a kill at this moment leaves it: every file as it stands (the database's
  // shared-memory index, which the next opener rebuilds, aside).
  void copy_data_folder(const fs::path& to) {
    for (const auto& e : fs::recursive_directory_iterator(app_data())) {
      const fs::path target = to / fs::relative(e.path(), app_data());
      if (e.is_directory()) {
        fs::create_directories(target);
      } else if (e.path().extension() != ".db-shm") {
        fs::create_directories(target.parent_path());
        fs::copy_file(e.path(), target);
      }
    }
  }
};

// The backend killed in the middle of a deletion, after the rows went and before the folders and
// the metadata entry did: nothing reaches those any more, and the next start finishes the job.
TEST_F(CutDeleteTest, ADeletionCutAfterItsRowsIsFinishedAtTheNextStart) {
  build_project("P");
  build_project("Q");
  // Environments whose folders are there, which the start keeps.
  for (const char* p : {"P", "Q"}) fs::create_directories(app_data() / "projects" / p / "venv");
  const int64_t q_rows = rows_of("Q");
  const fs::path cut = dir_.path() / "cut";
  {
    LockHolder holder(app_data() / ".kestrin-metadata", {});
    HttpReply reply;
    std::thread deleting([&] { reply = call("DELETE", "/api/research-projects/P"); });
    ASSERT_TRUE(eventually([&] { return rows_of("P") == 0; }));
    copy_data_folder(cut);
    EXPECT_EQ(holder.release(), 0);
    deleting.join();
    EXPECT_EQ(reply.status, 204) << reply.body;
  }
  stop_backend();
  fs::remove_all(app_data());
  fs::rename(cut, app_data());
  // As the cut left it.
  ASSERT_TRUE(fs::exists(app_data() / "projects" / "P" / "uploads" / "data.csv"));
  ASSERT_TRUE(fs::exists(app_data() / "sessions" / "P-s1"));
  ASSERT_NE(read_text(app_data() / ".kestrin-metadata").find("\"P\""), std::string::npos);

  log::CaptureSink logs;
  start_backend();
  EXPECT_TRUE(logs.contains("Finished 1 project deletion(s) that were cut short"));
  EXPECT_EQ(rows_of("P"), 0);
  EXPECT_FALSE(fs::exists(app_data() / "projects" / "P"));
  EXPECT_FALSE(fs::exists(app_data() / "preview_logs" / "P"));
  for (const char* s : {"P-s1", "P-s2"}) EXPECT_FALSE(fs::exists(app_data() / "sessions" / s));
  EXPECT_FALSE(has_environment("P"));
  EXPECT_FALSE(fs::exists(app_data() / handlers::research_projects::kDeletionMarksFolder / "P"));
  // The neighbour is untouched.
  EXPECT_EQ(rows_of("Q"), q_rows);
  EXPECT_TRUE(fs::exists(app_data() / "projects" / "Q" / "uploads" / "data.csv"));
  EXPECT_TRUE(fs::exists(app_data() / "sessions" / "Q-s1"));
  EXPECT_TRUE(has_environment("Q"));
}

// A kill before the rows' commit leaves the rows and the mark: the deletion was asked for, and
// the next start carries it out whole. A project folder that no mark names is never touched,
// whether or not the database still has its row.
TEST_F(CutDeleteTest, ADeletionCutBeforeItsCommitIsCarriedOutAndUnmarkedFoldersStay) {
  build_project("P");
  write_file(app_data() / "projects" / "unlisted" / "uploads" / "keep.csv");
  fs::create_directories(app_data() / "projects" / "unlisted" / "venv");
  add_environment("unlisted");
  stop_backend();
  // The mark as the deletion writes it before its commit: the ids of the sessions, one a line.
  write_file(app_data() / handlers::research_projects::kDeletionMarksFolder / "P", "P-s1\nP-s2\n");

  start_backend();
  EXPECT_EQ(rows_of("P"), 0);
  EXPECT_FALSE(fs::exists(app_data() / "projects" / "P"));
  EXPECT_FALSE(fs::exists(app_data() / "sessions" / "P-s1"));
  EXPECT_FALSE(has_environment("P"));
  EXPECT_TRUE(fs::exists(app_data() / "projects" / "unlisted" / "uploads" / "keep.csv"));
  EXPECT_TRUE(has_environment("unlisted"));
}

// More artifacts and versions than a statement may bind values: the statements reach them
// through subqueries, so the deletion goes through.
TEST_F(DeleteTest, RemovesMoreArtifactsThanAStatementCanBind) {
  add_project("big", "Big");
  add_project("other", "Other");
  add_artifact("other-a", "other", "keep.py");
  exec("BEGIN");
  for (int i = 0; i < 17'000; ++i) {
    std::string a = "big-a" + std::to_string(i);
    add_artifact(a, "big", a + ".py");
    add_version(a + "-v", a);
  }
  add_member("big-m", "big-a0-v", "big-a1", "big-a1-v");
  exec("COMMIT");

  auto r = call("DELETE", "/api/research-projects/big");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_artifacts"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM project_artifact_versions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM artifact_version_snapshot_members"), 0);
}

}  // namespace
}  // namespace kestrin::test
