// Reverting an artifact to an earlier version through the real server: the new timeline entry,
// the file on disk, and the refusals that leave both untouched.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "fixture.hpp"

namespace kestrin::test {
namespace {

// Drives the revert route and then checks its three effects against each other: the reply, the
// timeline rows and the file below the project's artifacts folder. A revert adds a timeline entry
// that points at an existing content row, so numbers grow while the contents stay as they were.
// The refusal tests count rows and look for folders afterwards, and the last test sends requests
// in parallel to check that database and file still agree.
class RevertTest : public ProjectArtifactsTest {
 protected:
  void SetUp() override { start(); }
};

// "YYYY-MM-DDTHH:MM:SSZ"
bool is_answer_time(const std::string& text) {
  // A "d" stands for a digit and the other characters stand for themselves. This checks the form
  // and not the calendar: month 99 would pass.
  const std::string shape = "dddd-dd-ddTdd:dd:ddZ";
  // Equal lengths must be settled first, because the loop indexes both strings with the same i.
  if (text.size() != shape.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    bool ok = shape[i] == 'd' ? (text[i] >= '0' && text[i] <= '9') : text[i] == shape[i];
    if (!ok) return false;
  }
  return true;
}

// The cases build on one another and must stay in this order. A starts with three versions, so the
// reverts become 4, 5, 6 and 7.
TEST_F(RevertTest, EachRevertIsANewEntryPointingAtTheRestoredContent) {
  struct Case {
    std::string version;
    int number;
    std::string content_id;
    std::string code;
    nlohmann::json last_run_status;
  };
  // "latest" is resolved at the time of the request: by then the newest entry is 5, which points
  // at cA2, so entry 6 points at cA2 as well and not at cA3.
  const Case cases[] = {
      {"1", 4, "cA1", "print(1)\n", nullptr},  // never ran
      {"+2", 5, "cA2", "print(2)\n", "success"},
      {"latest", 6, "cA2", "print(2)\n", "success"},  // the newest is now the revert to 2
      {"3", 7, "cA3", "print(3)\n", "success"},
  };
  // Taken before the first revert, to be compared after the last one.
  const int64_t contents = count("project_artifact_versions");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    auto reply = post(kP1 + "/A/revert/" + c.version);
    ASSERT_EQ(reply.status, 201) << reply.body;
    // The ordered variant keeps the keys as they were sent; plain nlohmann::json sorts them, and
    // the comparison of the key order would mean nothing.
    auto item = nlohmann::ordered_json::parse(reply.body);
    std::vector<std::string> keys;
    for (const auto& [k, _] : item.items()) keys.push_back(k);
    EXPECT_EQ(keys,
              (std::vector<std::string>{"id", "artifact_id", "version", "change_type", "session_id",
                                        "step_id", "created_at", "last_run_status"}));
    EXPECT_EQ(item["artifact_id"], "A");
    EXPECT_EQ(item["version"], c.number);
    EXPECT_EQ(item["change_type"], "revert");
    EXPECT_EQ(item["session_id"], nullptr);
    EXPECT_EQ(item["step_id"], nullptr);
    EXPECT_TRUE(is_answer_time(item["created_at"])) << item["created_at"];
    EXPECT_EQ(item["last_run_status"], c.last_run_status);
    // The reply does not name the content row, so it is looked up through the id of the new entry.
    EXPECT_EQ(text("SELECT version_id FROM artifact_version_events WHERE id = ?",
                   {item["id"].get<std::string>()}),
              c.content_id);

    // The restored text is checked on disk and again through the content route, since the two
    // could drift apart.
    EXPECT_EQ(read_file(artifact_file("p1", "analysis.py")), c.code);
    auto content = get(kP1 + "/content?path=analysis.py");
    EXPECT_EQ(nlohmann::json::parse(content.body)["content"], c.code);
    auto list = nlohmann::json::parse(get(kP1 + "/A/versions").body);
    // The list runs from the newest entry down, so the new entry must be its first item, with the
    // same id and run status as in the reply.
    EXPECT_EQ(list[0]["id"], item["id"]);
    EXPECT_EQ(list[0]["last_run_status"], c.last_run_status);
  }
  // No content row is ever copied; the project counts as changed.
  EXPECT_EQ(count("project_artifact_versions"), contents);
  EXPECT_NE(text("SELECT updated_at FROM research_projects WHERE id = 'p1'"),
            "2026-01-01 00:00:00");
  // The latest output follows the restored content.
  auto latest = nlohmann::json::parse(get(kP1 + "/A/latest-output").body);
  // The last case went back to version 3, so the output is again that of cA3's newest run,
  // although that run is older than the revert.
  EXPECT_EQ(latest["summary"], "Six charts");
}

// A NULL code counts as empty text: the revert succeeds and leaves a file of zero bytes, not a
// missing one.
TEST_F(RevertTest, NullCodeRestoresAnEmptyFile) {
  auto reply = post(kP1 + "/F/revert/1");
  ASSERT_EQ(reply.status, 201) << reply.body;
  EXPECT_TRUE(std::filesystem::is_regular_file(artifact_file("p1", "nullcode.py")));
  EXPECT_EQ(read_file(artifact_file("p1", "nullcode.py")), "");
}

TEST_F(RevertTest, RefusalsStoreAndWriteNothing) {
  add_artifact("G", "p1", "../escape.py", "2026-01-01 00:00:00");
  add_content("cG1", "G", nullptr, "import os");
  add_event("eG1", "G", 1, "cG1", nullptr, "2026-01-01 00:00:00");
  add_artifact("H", "p1", "C:\\x.py", "2026-01-01 00:00:00");
  add_content("cH1", "H", nullptr, "import os");
  add_event("eH1", "H", 1, "cH1", nullptr, "2026-01-01 00:00:00");
  add_artifact("I", "p1", "/abs.py", "2026-01-01 00:00:00");
  add_content("cI1", "I", nullptr, "import os");
  add_event("eI1", "I", 1, "cI1", nullptr, "2026-01-01 00:00:00");
  add_artifact("J", "p1", "", "2026-01-01 00:00:00");
  add_content("cJ1", "J", nullptr, "import os");
  add_event("eJ1", "J", 1, "cJ1", nullptr, "2026-01-01 00:00:00");
  // Counted after the rows above are in place, so that a difference can come only from the
  // requests.
  const int64_t events = count("artifact_version_events");

  const std::string not_found = R"({"error":"Version not found"})";
  const std::string bad_path = R"({"error":"Invalid artifact path"})";
  expect_answers("POST", {
                             {kP1 + "/E/revert/1", 404, R"({"error":"Artifact not found"})"},
                             {"/api/research-projects/nope/artifacts/A/revert/1", 404,
                              R"({"error":"Artifact not found"})"},
                             {kP1 + "/A/revert/0", 404, not_found},
                             {kP1 + "/A/revert/abc", 404, not_found},
                             {kP1 + "/A/revert/1.5", 404, not_found},
                             {kP1 + "/A/revert/Latest", 404, not_found},
                             {kP1 + "/A/revert/2147483648", 404, not_found},
                             {kP1 + "/C/revert/latest", 404, not_found},
                             {kP1 + "/G/revert/1", 400, bad_path},
                             {kP1 + "/H/revert/1", 400, bad_path},
                             {kP1 + "/I/revert/1", 400, bad_path},
                             {kP1 + "/J/revert/1", 400, bad_path},
                         });
  EXPECT_EQ(count("artifact_version_events"), events);
  // Not even the parent folder may appear, so the checks have to come before the creation of
  // folders.
  EXPECT_FALSE(std::filesystem::exists(app_ / "projects"));
}

TEST_F(RevertTest, AFileThatCannotBeWrittenIsA500) {
  std::filesystem::create_directories(app_ / "projects" / "p1");
  // A regular file occupies the name of the folder, so the artifact's file cannot be created below
  // it.
  std::ofstream(app_ / "projects" / "p1" / "artifacts") << "not a folder";
  auto reply = post(kP1 + "/A/revert/1");
  EXPECT_EQ(reply.status, 500);
  // The system's own error text follows this prefix and differs between platforms, so the rest is
  // left open.
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"Failed to write artifact file: I/O error: )"))
      << reply.body;
}

// Reverts racing each other and nothing else: every one gets its own number, and the file ends
// with the content of the highest-numbered entry, whichever request finished last.
TEST_F(RevertTest, ConcurrentRevertsLeaveTheCurrentContentInTheFile) {
  constexpr int kReverts = 8;
  // Sized before the threads start: each thread writes its own element, and the vector must not
  // grow meanwhile.
  std::vector<int> statuses(kReverts);
  std::vector<std::thread> threads;
  for (int i = 0; i < kReverts; ++i) {
    // i % 2 alternates between versions 1 and 2, four reverts each, so that neighbouring requests
    // want different text in the same file.
    threads.emplace_back(
        [&, i] { statuses[i] = post(kP1 + "/A/revert/" + std::to_string(1 + i % 2)).status; });
  }
  for (auto& t : threads) t.join();
  for (int s : statuses) EXPECT_EQ(s, 201);
  // Three seeded versions and eight reverts make 11 distinct numbers; two reverts that shared a
  // number would give fewer.
  EXPECT_EQ(text("SELECT COUNT(DISTINCT version_number) FROM artifact_version_events WHERE "
                 "artifact_id = 'A'"),
            std::to_string(3 + kReverts));
  // Which request gets the highest number varies from run to run, so the expected text is read
  // from the database and not fixed here.
  std::string current = text(
      "SELECT v.code FROM artifact_version_events e JOIN project_artifact_versions v ON v.id = "
      "e.version_id WHERE e.artifact_id = 'A' ORDER BY e.version_number DESC LIMIT 1");
  EXPECT_EQ(read_file(artifact_file("p1", "analysis.py")), current);
}

}  // namespace
}  // namespace kestrin::test
