#include "artifacts/snapshot_members.hpp"

#include <gtest/gtest.h>

#include <map>

#include "artifacts/version_writer.hpp"
#include "db/artifacts.hpp"
#include "fixture.hpp"

namespace kestrin::artifacts::snapshot_members {
namespace {

using test::ArtifactsFixture;
using version_writer::create_or_append_artifact_version;

class SnapshotMembers : public ArtifactsFixture {
 protected:
  version_writer::CreatedVersion write(const std::string& path, const std::string& code) {
    auto r = create_or_append_artifact_version(conn_, "p1", path, code, "s1", "agent_generated");
    EXPECT_OK(r);
    return *r;
  }
  // member path -> member version id
  std::map<std::string, std::string> members(const std::string& version_id) {
    auto st = conn_.prepare(
        "SELECT a.path, m.member_version_id FROM artifact_version_snapshot_members m "
        "JOIN project_artifacts a ON a.id = m.member_artifact_id WHERE m.parent_version_id = ?");
    EXPECT_OK(st);
    EXPECT_OK(st->bind_all({version_id}));
    std::map<std::string, std::string> out;
    while (st->step().value_or(false)) out[st->get_text(0)] = st->get_text(1);
    return out;
  }
};

TEST_F(SnapshotMembers, ImportsReachedTransitivelyAtTheirCurrentVersions) {
  auto util = write("util.py", "X = 1");
  auto helpers = write("helpers.py", "import util");
  auto main = write("main.py", "import helpers");
  EXPECT_EQ(members(main.version.id),
            (std::map<std::string, std::string>{{"main.py", main.version.id},
                                                {"helpers.py", helpers.version.id},
                                                {"util.py", util.version.id}}));
  // Later versions of the members leave a written set alone.
  auto util2 = write("util.py", "X = 2");
  EXPECT_EQ(members(main.version.id)["util.py"], util.version.id);

  // helpers reverted to its first content row (a later one exists): that row is the member.
  auto helpers2 = write("helpers.py", "import util  # v2");
  exec(
      "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
      "change_type, created_at) VALUES ('rev', ?, 3, ?, 'revert', '2026-01-02 00:00:00')",
      {helpers.artifact.id, helpers.version.id});
  auto main2 = write("main.py", "import helpers\nimport os\nimport gone");
  auto m2 = members(main2.version.id);
  EXPECT_EQ(m2["helpers.py"], helpers.version.id);
  EXPECT_NE(m2["helpers.py"], helpers2.version.id);
  EXPECT_EQ(m2["util.py"], util2.version.id);
  EXPECT_EQ(m2.size(), 3u);
}

TEST_F(SnapshotMembers, WhatIsLeftOut) {
  auto util = write("util.py", "X = 1");
  auto helpers = write("helpers.py", "import util");
  // The current version of helpers has no code: it is a member, its imports are not followed.
  exec("UPDATE project_artifact_versions SET code = NULL WHERE id = ?", {helpers.version.id});
  write("old.py", "x");
  exec("UPDATE project_artifacts SET archived_at = '2026-01-02 00:00:00' WHERE path = 'old.py'");
  // An artifact without any event is skipped even when imported.
  exec(
      "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
      "('bare', 'p1', 'bare.py', '2026-01-01 00:00:00')");
  auto main = write("main.py", "import helpers, old, bare, pandas");
  EXPECT_EQ(members(main.version.id),
            (std::map<std::string, std::string>{{"main.py", main.version.id},
                                                {"helpers.py", helpers.version.id}}));
  (void)util;

  // Once written, a second call adds nothing and succeeds.
  ASSERT_OK(
      write_version_snapshot_members(conn_, main.artifact.id, main.version.id, "import util"));
  EXPECT_EQ(members(main.version.id).size(), 2u);
}

TEST_F(SnapshotMembers, ReadFailureEndsTheCallWithoutRows) {
  auto util = write("util.py", "X = 1");
  auto main = write("main.py", "x");
  db::ProjectArtifactVersionRow v =
      db::new_artifact_version_row(main.artifact.id, "s1", "import util");
  ASSERT_OK(db::insert_artifact_version_row(conn_, v));
  (void)util;
  // The current version of the other artifacts can no longer be read.
  exec("ALTER TABLE artifact_version_events RENAME TO artifact_version_events_moved");
  auto r = write_version_snapshot_members(conn_, main.artifact.id, v.id, "import util");
  EXPECT_FALSE(r);
  exec("ALTER TABLE artifact_version_events_moved RENAME TO artifact_version_events");
  EXPECT_EQ(count("artifact_version_snapshot_members", "parent_version_id = ?", {v.id}), 0);
}

}  // namespace
}  // namespace kestrin::artifacts::snapshot_members
