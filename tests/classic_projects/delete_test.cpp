/*
 * Sends DELETE requests for classic projects to a running backend and checks what is left in the
 * database, credential store, file system, environment metadata, connection pools and migration
 * registry. The fixture builds a project with something in each of those places and offers
 * counters that are read before and after the call. Refusals are provoked by editing the shared
 * registry directly or by holding a database lock from the test's own connection, so no real
 * migration has to run.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "credentials/scope.hpp"
#include "db/registry.hpp"
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"
#include "projects/fixture.hpp"
#include "support/classic_project.hpp"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;
using handlers::classic_migration_state::ClassicMigrationEntry;
using EntryKind = ClassicMigrationEntry::Kind;

class ClassicDeleteTest : public ProjectsTest {
 protected:
  ClassicProjectFixture classic(const std::string& id) { return {app_data(), id}; }
  handlers::classic_migration_state::ClassicMigrationState& registry() {
    return *handlers::runtime()->classic_migrations;
  }
  const credentials::CredentialStore& store() { return *handlers::runtime()->credentials; }

  // A classic project with everything a deletion removes.
  void full_project(const std::string& id) {
    // Ids are all derived from the project id: for c1 the views are c1-dv1 and c1-dv2 and their
    // conversations conv-c1-dv1 and conv-c1-dv2. The patterns in rows_of depend on this naming.
    auto p = classic(id);
    p.row("Sales").data_view(id + "-dv1", "Orders", "spec").data_view(id + "-dv2", "Stock", "");
    p.component("k1", "APP", "app.py").file("app.py", "print(1)").file("data/x.csv", "a,b");
    for (const std::string& view : {id + "-dv1", id + "-dv2"}) {
      const std::string conv = "conv-" + view;
      exec(
          "INSERT INTO conversations (id, created_at, updated_at) VALUES (?, '2024-01-01', "
          "'2024-01-01')",
          {conv});
      // The message is inserted before the summary and the artifact because both refer to it by
      // id.
      exec(
          "INSERT INTO conversation_messages (id, conversation_id, role, content, created_at) "
          "VALUES (?, ?, 'user', 'hi', '2024-01-01')",
          {conv + "-m", conv});
      exec(
          "INSERT INTO conversation_summaries (id, conversation_id, message_id, summary_text, "
          "created_at, updated_at) VALUES (?, ?, ?, 's', '2024-01-01', '2024-01-01')",
          {conv + "-s", conv, conv + "-m"});
      exec(
          "INSERT INTO conversation_artifacts (id, conversation_id, message_id, code, name, spec, "
          "created_at) VALUES (?, ?, ?, 'c', 'n', 's', '2024-01-01')",
          {conv + "-a", conv, conv + "-m"});
      // The data view service is used under two kinds of scope, one per view here and one for the
      // whole project further down, so a deletion has to clear both.
      ASSERT_OK(store().set_credential(credentials::kDataViewService,
                                       credentials::dataview_credential_scope(view),
                                       {{"DB_PASSWORD", "pw"}}));
    }
    for (const char* folder : {"app_generation_logs", "preview_logs"}) {
      fs::create_directories(app_data() / folder / id);
      std::ofstream(app_data() / folder / id / "log.txt") << "x";
    }
    ASSERT_OK(store().set_credential(credentials::kProjectService,
                                     credentials::project_credential_scope(id),
                                     {{"API_KEY", "k"}}));
    ASSERT_OK(store().set_credential(credentials::kDataViewService,
                                     credentials::project_credential_scope(id), {{"TOKEN", "t"}}));
    // The project's own environment, registered like any other.
    fs::create_directories(app_data() / "environments" / id / ".venv");
    metadata::EnvDetails env;
    env.path = (app_data() / "environments" / id).string();
    metadata::add_environment_to_metadata(id, env);
    // Its pool is open, as after a listing.
    ASSERT_OK(db::get_project_pool(state().project_pools, id));
  }

  // Adds up seven tables. A full project gives 13: one project row, plus two rows, one per view,
  // in each of the other six tables. The dash before the wildcard keeps c1 from also matching an
  // id such as c10. An underscore or percent sign in the id would act as a wildcard in LIKE, so
  // test ids should avoid them.
  int64_t rows_of(const std::string& id) {
    return count(
        "SELECT (SELECT COUNT(*) FROM project WHERE id = ?1) + "
        "(SELECT COUNT(*) FROM project_data_views WHERE project_id = ?1) + "
        "(SELECT COUNT(*) FROM dataviews WHERE id LIKE ?1 || '-%') + "
        "(SELECT COUNT(*) FROM conversations WHERE id LIKE 'conv-' || ?1 || '-%') + "
        "(SELECT COUNT(*) FROM conversation_messages WHERE id LIKE 'conv-' || ?1 || "
        "'-%') + (SELECT COUNT(*) FROM conversation_summaries WHERE id LIKE 'conv-' || "
        "?1 || '-%') + (SELECT COUNT(*) FROM conversation_artifacts WHERE id LIKE "
        "'conv-' || ?1 || '-%')",
        {id});
  }
  // False requires all three lists to be empty, which is what a finished deletion must show. True
  // only says that at least one of them still holds a name.
  bool credentials_left(const std::string& id) {
    return !store()
                .list_credential_names(credentials::kProjectService,
                                       credentials::project_credential_scope(id))
                .empty() ||
           !store()
                .list_credential_names(credentials::kDataViewService,
                                       credentials::project_credential_scope(id))
                .empty() ||
           !store()
                .list_credential_names(credentials::kDataViewService,
                                       credentials::dataview_credential_scope(id + "-dv1"))
                .empty();
  }
};

TEST_F(ClassicDeleteTest, DeletionLeavesNothingOfTheProjectAndTouchesNoOther) {
  full_project("c1");
  full_project("c2");
  ASSERT_EQ(rows_of("c1"), 13);
  // Taken after both projects have opened their pools, so the later comparison shows that one was
  // closed and the other kept.
  size_t pools_before = state().project_pools.size();

  auto r = call("DELETE", "/api/projects/c1");
  EXPECT_EQ(r.status, 204) << r.body;
  EXPECT_EQ(r.body, "");
  EXPECT_EQ(rows_of("c1"), 0);
  EXPECT_FALSE(credentials_left("c1"));
  for (const fs::path& p :
       {app_data() / "uploads" / "c1", app_data() / "databases" / "projects" / "c1",
        app_data() / "app_generation_logs" / "c1", app_data() / "preview_logs" / "c1",
        app_data() / "environments" / "c1"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_FALSE(metadata::read_env_metadata().environments.contains("c1"));
  EXPECT_EQ(state().project_pools.size(), pools_before - 1);

  // The other project keeps everything.
  EXPECT_EQ(rows_of("c2"), 13);
  EXPECT_TRUE(credentials_left("c2"));
  EXPECT_TRUE(fs::exists(app_data() / "uploads" / "c2" / "app.py"));
  EXPECT_TRUE(fs::exists(app_data() / "environments" / "c2"));
  EXPECT_TRUE(metadata::read_env_metadata().environments.contains("c2"));

  // With the row gone, a repeated deletion is answered as an unknown project, not as a second
  // success.
  EXPECT_EQ(call("DELETE", "/api/projects/c1").status, 404);
}

TEST_F(ClassicDeleteTest, AnIdThatIsNotOneSegmentTouchesNothing) {
  fs::create_directories(app_data() / "uploads" / "keep");
  // Decoded, the first two are ".." and "a\b". Joined to the uploads folder, ".." would name the
  // app data folder and "." the uploads folder itself, so a recursive removal would take "keep"
  // with it.
  for (const char* id : {"%2E%2E", "a%5Cb", "C:", "."}) {
    auto r = call("DELETE", std::string("/api/projects/") + id);
    EXPECT_EQ(r.status, 400) << id;
    EXPECT_EQ(r.body, R"({"error":"Invalid project id"})");
  }
  EXPECT_TRUE(fs::exists(app_data() / "uploads" / "keep"));
  // A refused id must not leave a deletion claim behind in the registry.
  EXPECT_TRUE(registry().locked([](auto& m) { return m.deleting_projects.empty(); }));
}

TEST_F(ClassicDeleteTest, TheRegistryRefusesWhileMigratingOrDeletingAndForgetsAfterwards) {
  classic("c1").row("One");
  // Writes the Running entry by hand, so the refusal is tested without a worker and cannot race
  // with a migration finishing.
  registry().locked([](auto& m) {
    m.statuses["c1"] = ClassicMigrationEntry{EntryKind::Running, "", ""};
  });
  auto r = call("DELETE", "/api/projects/c1");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"Project is being migrated; try again once it finishes"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM project WHERE id = 'c1'"), 1);

  registry().locked([](auto& m) {
    m.statuses["c1"] = ClassicMigrationEntry{EntryKind::Failed, "", "boom"};
  });
  // The Failed entry does not block a deletion, so the claim succeeds. The test then holds it as a
  // first deletion in progress would, and the request that follows is the second one.
  ASSERT_EQ(registry().begin_classic_delete("c1"),
            handlers::classic_migration_state::ClassicMigrationState::DeleteStart::Proceed);
  r = call("DELETE", "/api/projects/c1");
  EXPECT_EQ(r.status, 409);
  EXPECT_EQ(r.body, R"({"error":"Project is already being deleted"})");
  // Gives the claim back for a deletion that did not succeed. Without this call the next request
  // would get 409 again.
  registry().finish_classic_delete("c1", false);

  EXPECT_EQ(call("DELETE", "/api/projects/c1").status, 204);
  EXPECT_EQ(registry().entry("c1"), std::nullopt);
  EXPECT_TRUE(registry().locked([](auto& m) { return m.deleting_projects.empty(); }));
}

TEST_F(ClassicDeleteTest, WithoutAProjectRowTheLinksGoAndTheFilesStay) {
  auto p = classic("ghost");
  exec("PRAGMA foreign_keys = OFF");
  p.file("app.py", "x");
  exec(
      "INSERT INTO dataviews (id, \"key\", conversation_id, name, created_at, updated_at, spec, "
      "code, working_code) VALUES ('ghost-dv', 'k', 'conv-ghost-dv', 'n', '2024-01-01', "
      "'2024-01-01', '', '', '')");
  exec(
      "INSERT INTO project_data_views (id, project_id, data_view_id, created_at) VALUES "
      "('l1', 'ghost', 'ghost-dv', '2024-01-01')");
  auto r = call("DELETE", "/api/projects/ghost");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, R"({"error":"Project not found"})");
  // The link and the data view made this count 2 before the call. Both are removed even though the
  // answer is 404, while the uploaded file stays.
  EXPECT_EQ(rows_of("ghost"), 0);
  EXPECT_TRUE(fs::exists(app_data() / "uploads" / "ghost" / "app.py"));
}

TEST_F(ClassicDeleteTest, ALockedDatabaseAnswers500AndTheRetrySucceeds) {
  classic("c1").row("One");
  // Takes SQLite's write lock at once, without waiting for a first write, so the backend can still
  // read but not write until the rollback.
  exec("BEGIN IMMEDIATE");
  // The backend's connections wait 5 s for the lock before they give up.
  auto r = call("DELETE", "/api/projects/c1");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, R"({"error":"database is locked"})");
  exec("ROLLBACK");
  // A 204 here shows two things about the failed attempt: the project row survived it, since
  // otherwise this would be 404, and the deletion claim was released, since otherwise it would be
  // 409.
  EXPECT_EQ(call("DELETE", "/api/projects/c1").status, 204);
}

}  // namespace
}  // namespace kestrin::test
