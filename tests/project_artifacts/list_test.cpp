// The artifact list of a research project through the real server.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fixture.hpp"

namespace kestrin::test {
namespace {

class ArtifactListTest : public ProjectArtifactsTest {
 protected:
  void SetUp() override { start(); }

  // The ids of the listed artifacts, in answer order.
  std::vector<std::string> ids(const std::string& query) {
    auto reply = get(kP1 + query);
    EXPECT_EQ(reply.status, 200) << query << ": " << reply.body;
    std::vector<std::string> out;
    auto doc = nlohmann::json::parse(reply.body, nullptr, false);
    if (!doc.is_object()) return {"<unreadable>"};
    for (const auto& item : doc["artifacts"]) out.push_back(item["id"].get<std::string>());
    return out;
  }
};

TEST_F(ArtifactListTest, NewestFirstWithLatestVersionRunAndFourThumbnails) {
  auto reply = get(kP1);
  ASSERT_EQ(reply.status, 200);
  EXPECT_EQ(reply.header("content-type"), "application/json");
  std::string four_figures;
  for (int i = 1; i <= 4; ++i) {
    four_figures += (i > 1 ? "," : "") + std::string(R"({"type":"figure","dark":"d)") +
                    std::to_string(i) + R"(","light":null})";
  }
  EXPECT_EQ(reply.body,
            R"({"artifacts":[)"
            R"({"id":"A","path":"analysis.py","version":3,"session_id":null,)"
            R"("created_at":"2026-03-01T12:34:56Z","archived_at":null,"has_output":true,)"
            R"("last_run_status":"success","thumbnails":[)" +
                four_figures +
                R"(]},)"
                R"({"id":"B","path":"lib/abc.py","version":1,"session_id":"s1",)"
                R"("created_at":"2026-02-01T00:00:00Z","archived_at":"2026-02-15T08:00:00Z",)"
                R"("has_output":false,"last_run_status":null,"thumbnails":[]},)"
                R"({"id":"C","path":"empty.py","version":1,"session_id":null,)"
                R"("created_at":"2026-01-15T00:00:00Z","archived_at":null,"has_output":false,)"
                R"("last_run_status":null,"thumbnails":[]},)"
                R"({"id":"D","path":"old_runs.py","version":2,"session_id":"s2",)"
                R"("created_at":"2026-01-10T00:00:00Z","archived_at":null,"has_output":false,)"
                R"("last_run_status":null,"thumbnails":[]},)"
                R"({"id":"F","path":"nullcode.py","version":1,"session_id":null,)"
                R"("created_at":"2025-12-01T00:00:00Z","archived_at":null,"has_output":false,)"
                R"("last_run_status":null,"thumbnails":[]}]})");
}

TEST_F(ArtifactListTest, SessionAndSearchFilters) {
  struct Case {
    std::string query;
    std::vector<std::string> ids;
  };
  const Case cases[] = {
      // Any content row of the session counts, not only the latest; an artifact that the session
      // wrote twice is listed once.
      {"?session_id=s1", {"A", "B"}},
      {"?session_id=s2", {"A", "D"}},
      {"?session_id=", {}},
      {"?session_id=nobody", {}},
      // The path, without regard to ASCII case; "%" and "_" are wildcards.
      {"?search=ABC", {"B"}},
      {"?search=a_c", {"B"}},
      {"?search=%25", {"A", "B", "C", "D", "F"}},
      {"?search=", {"A", "B", "C", "D", "F"}},
      // The code of an older version, and the thumbnails of an older version's output.
      {"?search=needle", {"D"}},
      {"?search=table", {"D"}},
      {"?search=figure", {"A"}},
      {"?search=zzz", {}},
      // Both filters at once; other keys are ignored.
      {"?session_id=s1&search=abc", {"B"}},
      {"?session_id=s2&search=needle&page=3", {"D"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    EXPECT_EQ(ids(c.query), c.ids);
  }
}

TEST_F(ArtifactListTest, NewestOutputDecidesThumbnailsAndStatus) {
  // A newer run of A's current content without thumbnails: it decides, and has_output stays.
  add_output({"oA3c", "cA3", "error", "2026-03-03 00:00:00"});
  auto doc = nlohmann::json::parse(get(kP1).body);
  const auto& a = doc["artifacts"][0];
  EXPECT_EQ(a["id"], "A");
  EXPECT_EQ(a["has_output"], true);
  EXPECT_EQ(a["last_run_status"], "error");
  EXPECT_EQ(a["thumbnails"], nlohmann::json::array());
}

TEST_F(ArtifactListTest, RefusalsAndEmptyProjects) {
  auto unknown = get("/api/research-projects/nope/artifacts?search=a");
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Project not found"})");

  add_project("p3");
  auto empty = get("/api/research-projects/p3/artifacts");
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"artifacts":[]})");

  auto twice = get(kP1 + "?search=a&search=b");
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.body, "Failed to deserialize query string: duplicate field `search`");
}

// More artifacts, events and outputs than SQLite takes bound parameters in one statement.
TEST_F(ArtifactListTest, ListsBeyondTheBoundParameterLimit) {
  constexpr int kArtifacts = 33'000;
  add_project("big");
  // Artifact a<i> with content c<i>, its event e<i> and its output o<i>, one statement a table.
  const std::string numbers =
      "WITH RECURSIVE n(i) AS (SELECT 0 UNION ALL SELECT i + 1 FROM n "
      "WHERE i + 1 < " +
      std::to_string(kArtifacts) + ") ";
  const std::string at = "'2026-01-01 00:00:00'";
  exec(numbers +
       "INSERT INTO project_artifacts (id, project_id, path, created_at) "
       "SELECT 'a' || i, 'big', 'f' || i || '.py', " +
       at + " FROM n");
  exec(numbers +
       "INSERT INTO project_artifact_versions (id, artifact_id, code, created_at) "
       "SELECT 'c' || i, 'a' || i, 'pass', " +
       at + " FROM n");
  exec(numbers +
       "INSERT INTO artifact_version_events (id, artifact_id, version_number, "
       "version_id, change_type, created_at) "
       "SELECT 'e' || i, 'a' || i, 1, 'c' || i, 'agent_generated', " +
       at + " FROM n");
  exec(numbers +
       "INSERT INTO project_artifact_outputs (id, artifact_version_id, status, "
       "created_at) SELECT 'o' || i, 'c' || i, 'success', " +
       at + " FROM n");
  auto reply = get("/api/research-projects/big/artifacts");
  ASSERT_EQ(reply.status, 200) << reply.body.substr(0, 200);
  auto doc = nlohmann::json::parse(reply.body);
  ASSERT_EQ(doc["artifacts"].size(), size_t{kArtifacts});
  for (const auto& item : doc["artifacts"]) {
    ASSERT_EQ(item["last_run_status"], "success") << item["id"];
  }
}

}  // namespace
}  // namespace kestrin::test
