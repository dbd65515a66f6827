/*
 * Runs artifact promotion against a real database and a temporary project tree, where one call
 * leaves an artifact, a version event, an output row and a code file behind. The Promotion fixture
 * holds the pool, builds default arguments and reads output columns back. ThumbnailMerge works one
 * level lower, on the thumbnail list kept in the session row, and StepPromotion one level higher,
 * on the entry that parses a step's JSON, merges thumbnails and then promotes. Log lines are part
 * of what is checked, so a capture sink has to exist before the call it watches.
 */
#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "agent/code_steps/artifact_promotion/artifact_promotion.hpp"
#include "common/logging.hpp"
#include "db/artifact_outputs.hpp"
#include "fixture.hpp"

namespace kestrin::agent::code_steps::artifact_promotion {
namespace {

using test::ArtifactsFixture;

constexpr std::string_view kFigureOutput =
    R"({"type":"list","items":[{"type":"figure","thumbnail":"D","thumbnail_light":"L"}]})";

class Promotion : public ArtifactsFixture {
 protected:
  // The pool is optional because it can only be built here, after the base set-up has run;
  // constructing it with the fixture would be too early.
  void SetUp() override {
    ArtifactsFixture::SetUp();
    pool_.emplace(pool());
  }
  // Defaults describe a successful run in session s1 of project p1. The step, the existing version
  // and the output snapshot are not set here, so a test switches on just the part it examines.
  PromoteArtifactArgs args(std::string_view filename, std::string_view code = "print(1)") {
    PromoteArtifactArgs a;
    a.app_data_path = app_;
    a.session_id = "s1";
    a.project_id = "p1";
    a.step_type = "execute_python";
    a.filename = filename;
    a.code = code;
    a.status = "success";
    return a;
  }
  // The column name is joined into the SQL because a placeholder can stand for a value but not for
  // a name; the id is bound. A NULL column comes back as the text "<NULL>".
  std::string output_column(const std::string& id, const std::string& column) {
    return text("SELECT " + column + " FROM project_artifact_outputs WHERE id = ?", {id});
  }
  std::optional<db::DbPool> pool_;
};

TEST_F(Promotion, NewArtifactWithVersionOutputAndFile) {
  auto a = args("lib/deep/helpers.py");
  a.step_type = "writeup";
  a.status = "error";
  // The keys are out of order and a line break sits between tokens, so the stored text shows that
  // the snapshot is parsed and written again: keys sorted, spacing gone. The break needs its own
  // ordinary literal, since \n inside a raw string would stay a backslash and an n.
  a.output_snapshot = R"({"value": 1, "type": "x", "items": [)"
                      "\n"
                      R"({"type":"image","value":"data:,I"}]})";
  auto id = promote_to_project_artifact(*pool_, a);
  ASSERT_TRUE(id);
  // The folders of the name are created with the file.
  EXPECT_EQ(read_file(artifacts_dir() / "lib/deep/helpers.py"), "print(1)");
  EXPECT_EQ(count("project_artifacts", "path = 'lib/deep/helpers.py'"), 1);
  EXPECT_EQ(count("artifact_version_events", "version_number = 1"), 1);
  EXPECT_EQ(count("artifact_version_snapshot_members"), 1);
  EXPECT_EQ(output_column(*id, "content_type"), "result_writeup");
  EXPECT_EQ(output_column(*id, "status"), "error");
  EXPECT_EQ(output_column(*id, "output_snapshot"),
            R"({"items":[{"type":"image","value":"data:,I"}],"type":"x","value":1})");
  // Only a "list" is searched; this object is of type "x".
  EXPECT_EQ(output_column(*id, "thumbnails_json"), "<NULL>");
  EXPECT_EQ(output_column(*id, "summary"), "<NULL>");

  // Again: the same artifact, version 2, a second output row.
  a.output_snapshot = std::nullopt;
  a.code = "print(2)";
  auto second = promote_to_project_artifact(*pool_, a);
  ASSERT_TRUE(second);
  EXPECT_EQ(count("project_artifacts"), 1);
  EXPECT_EQ(count("artifact_version_events", "version_number = 2"), 1);
  // Outputs are appended, one row per promotion; the first row is not overwritten by the second
  // run.
  EXPECT_EQ(count("project_artifact_outputs"), 2);
  // A missing snapshot has to become NULL in the new row, not a copy of what the earlier run
  // stored.
  EXPECT_EQ(output_column(*second, "output_snapshot"), "<NULL>");
  EXPECT_EQ(output_column(*second, "thumbnails_json"), "<NULL>");
  EXPECT_EQ(read_file(artifacts_dir() / "lib/deep/helpers.py"), "print(2)");
}

// The match is exact and case-sensitive, with result_execute_python as the fallback: "writeup"
// gives result_writeup, while "Writeup" and the empty string fall through.
TEST_F(Promotion, ContentTypeFollowsTheStepType) {
  const std::pair<const char*, const char*> cases[] = {
      {"writeup", "result_writeup"},        {"flarn_app", "result_flarn_app"},
      {"Writeup", "result_execute_python"}, {"execute_python", "result_execute_python"},
      {"", "result_execute_python"},
  };
  for (const auto& [step, type] : cases) EXPECT_EQ(content_type_for_step(step), type) << step;
}

TEST_F(Promotion, ReusedVersionGetsTheStepAndTheOutput) {
  auto first = promote_to_project_artifact(*pool_, args("r.py"));
  ASSERT_TRUE(first);
  const std::string version = output_column(*first, "artifact_version_id");
  add_step("st1", 1);
  auto a = args("r.py");
  // With an existing version set, the output is attached to that version and no new one is
  // written, so the version count is still 1 after three promotions.
  a.existing_version_id = version;
  auto reused = promote_to_project_artifact(*pool_, a);  // no step: no event touched
  ASSERT_TRUE(reused);
  // No WHERE is needed: this test creates a single version event, and reusing the version adds
  // none.
  EXPECT_EQ(text("SELECT step_id FROM artifact_version_events"), "<NULL>");
  a.step_id = "st1";
  auto with_step = promote_to_project_artifact(*pool_, a);
  ASSERT_TRUE(with_step);
  EXPECT_EQ(text("SELECT step_id FROM artifact_version_events"), "st1");
  EXPECT_EQ(count("project_artifact_versions"), 1);
  EXPECT_EQ(output_column(*with_step, "artifact_version_id"), version);
  // Every event has its step: nothing changes, no warning.
  log::CaptureSink sink;
  EXPECT_TRUE(promote_to_project_artifact(*pool_, a));
  EXPECT_EQ(sink.count("Failed to backfill"), 0u);
}

TEST_F(Promotion, NamesAreCheckedBeforeAnything) {
  // One name for each way out of the folder: empty, absolute, drive with and without a slash, a
  // parent step written with either separator, and a leading "./".
  for (const char* bad : {"", "/abs.py", "C:\\x.py", "C:x.py", "..\\x.py", "a/../b.py", "./x.py"}) {
    // A fresh sink for each name, so that the count of 1 belongs to this name alone.
    log::CaptureSink sink;
    EXPECT_FALSE(promote_to_project_artifact(*pool_, args(bad))) << bad;
    EXPECT_EQ(sink.count("[artifact_promotion] Rejecting unsafe filename"), 1u) << bad;
  }
  // No row and no projects folder after seven refusals: the name is checked before the database or
  // the disk is touched.
  EXPECT_EQ(count("project_artifacts"), 0);
  EXPECT_FALSE(std::filesystem::exists(app_ / "projects"));

  // "\" separates folders: the stored name keeps the text, the file lies in the folder.
  ASSERT_TRUE(promote_to_project_artifact(*pool_, args("lib\\util.py")));
  EXPECT_EQ(read_file(artifacts_dir() / "lib" / "util.py"), "print(1)");
  EXPECT_EQ(count("project_artifacts", "path = 'lib\\util.py'"), 1);
  // A "." between two folders is dropped when the file is placed, unlike the leading "./" refused
  // above.
  ASSERT_TRUE(promote_to_project_artifact(*pool_, args("a/./b.py")));
  EXPECT_EQ(read_file(artifacts_dir() / "a" / "b.py"), "print(1)");
}

TEST_F(Promotion, FileFailureKeepsTheRows) {
  // A non-empty folder occupies the file's name, so the code file cannot be written there.
  std::filesystem::create_directories(artifacts_dir() / "busy.py" / "x");
  log::CaptureSink sink;
  auto id = promote_to_project_artifact(*pool_, args("busy.py"));
  // The returned id stands for the database rows, not for the file: a failed write is logged and
  // the promotion still counts.
  ASSERT_TRUE(id);
  EXPECT_EQ(
      sink.count("[artifact_promotion] Failed to copy code file busy.py to project artifacts"), 1u);
  EXPECT_EQ(count("project_artifact_outputs", "id = ?", {*id}), 1);
}

TEST_F(Promotion, ConcurrentPromotionsOfANewPathKeepBothRuns) {
  // Each round needs a new name, because the race is over creating the artifact row and that
  // happens once per path. Repeating it gives the threads more chances to collide.
  for (int round = 0; round < 6; ++round) {
    const std::string name = "new" + std::to_string(round) + ".py";
    std::latch start(2);
    std::optional<std::string> ids[2];
    std::thread t[2];
    for (int i = 0; i < 2; ++i) {
      // The index is captured by value since the loop goes on changing it. Each thread writes its
      // own slot of ids, and the slots are read after both joins, so no lock is needed.
      t[i] = std::thread([&, i] {
        start.arrive_and_wait();
        ids[i] = promote_to_project_artifact(*pool_, args(name));
      });
    }
    t[0].join();
    t[1].join();
    EXPECT_TRUE(ids[0] && ids[1]) << name;
    // The thread that loses the race must append to the winner's artifact: one artifact row, two
    // version events.
    EXPECT_EQ(count("project_artifacts", "path = ?", {name}), 1);
    EXPECT_EQ(count("artifact_version_events e JOIN project_artifacts a ON a.id = e.artifact_id",
                    "a.path = ?", {name}),
              2);
  }
}

class ThumbnailMerge : public Promotion {
 protected:
  static db::ThumbnailItem shot(const std::string& image) { return db::ScreenshotThumbnail{image}; }
  std::string stored(const std::string& session = "s1") {
    return text("SELECT thumbnails_json FROM research_sessions WHERE id = ?", {session});
  }
  // Writes the column directly, past the merge, so that a test can plant NULL or broken JSON as
  // the earlier state.
  void store(const std::optional<std::string>& json) {
    exec("UPDATE research_sessions SET thumbnails_json = ? WHERE id = 's1'",
         {json ? db::Value(*json) : db::Value(db::Null{})});
  }
  // Expected values go through the same serializer as the stored ones, so the comparison is of
  // exact text.
  static std::string shots(std::initializer_list<const char*> images) {
    std::vector<db::ThumbnailItem> items;
    for (const char* i : images) items.push_back(shot(i));
    return db::serialize_thumbnails_json(items).value();
  }
};

TEST_F(ThumbnailMerge, KeepsTheNewestFour) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    std::vector<const char*> added;
    std::string after;
  };
  // The new items go after the stored ones and the list is cut from the front to four. With six
  // stored and one added there are seven, so 1, 2 and 3 go and 4 to 7 stay. A column that is not a
  // JSON array counts as empty, while an unknown entry inside an array is dropped alone.
  const Case cases[] = {
      {"null", std::nullopt, {"a", "b"}, shots({"a", "b"})},
      {"append and cut", shots({"a", "b", "c"}), {"d", "e"}, shots({"b", "c", "d", "e"})},
      {"five new", std::nullopt, {"a", "b", "c", "d", "e"}, shots({"b", "c", "d", "e"})},
      {"six stored", shots({"1", "2", "3", "4", "5", "6"}), {"7"}, shots({"4", "5", "6", "7"})},
      {"not json", std::string("{oops"), {"a"}, shots({"a"})},
      {"object", std::string(R"({"type":"screenshot","image":"x"})"), {"a"}, shots({"a"})},
      {"unknown kind dropped",
       std::string(R"([{"type":"chart"},{"type":"screenshot","image":"k"}])"),
       {"a"},
       shots({"k", "a"})},
      {"no deduplication", shots({"a"}), {"a"}, shots({"a", "a"})},
  };
  for (const auto& c : cases) {
    // All cases share the row of session s1, so each one has to set its own starting state.
    store(c.before);
    std::vector<db::ThumbnailItem> items;
    for (const char* i : c.added) items.push_back(shot(i));
    update_session_thumbnails("s1", items, conn_);
    EXPECT_EQ(stored(), c.after) << c.name;
  }

  log::CaptureSink sink;
  update_session_thumbnails("nope", {}, conn_);  // nothing to merge: nothing read
  EXPECT_EQ(sink.records().size(), 0u);
  // With an item to merge the session row is read, and a session without a row ends in a logged
  // failure.
  update_session_thumbnails("nope", {shot("a")}, conn_);
  EXPECT_EQ(sink.count("[artifact_promotion] Failed to read existing thumbnails for nope"), 1u);
}

TEST_F(ThumbnailMerge, ConcurrentMergesLoseNothing) {
  for (int round = 0; round < 10; ++round) {
    // Without this reset the images of the previous round, which have the same names, would hide a
    // lost update.
    store(std::nullopt);
    std::latch start(4);
    std::vector<std::thread> threads;
    // Four threads with one image each exactly fill the limit of four, so a missing image means
    // one merge overwrote another, not that the list was cut.
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, i] {
        // Each thread opens its own connection, and does so before the latch, so that the time
        // spent opening does not spread the merges apart.
        db::Connection c = test::open_db(db_file_);
        start.arrive_and_wait();
        update_session_thumbnails("s1", {shot(std::to_string(i))}, c);
      });
    }
    for (auto& t : threads) t.join();
    auto items = db::parse_optional_thumbnails_json(stored());
    // A set, because the order in which the threads get their turn is open.
    std::set<std::string> images;
    for (const auto& it : items) images.insert(std::get<db::ScreenshotThumbnail>(it).image);
    EXPECT_EQ(images, (std::set<std::string>{"0", "1", "2", "3"})) << "round " << round;
  }
}

class StepPromotion : public Promotion {
 protected:
  std::optional<std::string> promote(const std::string& content, const std::string& session = "s1",
                                     std::optional<std::string_view> existing = std::nullopt) {
    return promote_step_artifacts(session, "st1", content, "execute_python", existing, *pool_);
  }
  // The extra text is spliced in before the closing brace, so it must be empty or begin with a
  // comma.
  std::string content(const std::string& extra) {
    return R"({"code":"x = 1","filename":"step.py")" + extra + "}";
  }
};

TEST_F(StepPromotion, ReadsTheStepContent) {
  add_step("st1", 1);
  {
    log::CaptureSink sink;
    EXPECT_FALSE(promote("not json"));
    EXPECT_EQ(sink.count("[artifact_promotion] Failed to parse content_json for step st1: "), 1u);
  }
  {
    log::CaptureSink sink;
    EXPECT_FALSE(promote("[]"));  // valid JSON, not an object: nothing to promote
    EXPECT_EQ(sink.records().size(), 0u);
    EXPECT_FALSE(promote(R"({"code":5,"filename":"a.py"})"));
    // An empty filename ends the call silently here, whereas the direct promotion logs it as
    // unsafe.
    EXPECT_FALSE(promote(R"({"code":"x","filename":""})"));
    EXPECT_EQ(sink.records().size(), 0u);
  }
  EXPECT_EQ(count("project_artifacts"), 0);

  // No status counts as success: the thumbnails are merged and the step promoted.
  auto id = promote(
      content(R"(,"output":")" + std::string(R"({\"type\":\"image\",\"value\":\"a,S\"})") + "\""));
  ASSERT_TRUE(id);
  // The output is JSON inside a JSON string, hence the escaped quotes. Of the image value "a,S"
  // the part after the comma is kept, which gives "S".
  EXPECT_EQ(text("SELECT thumbnails_json FROM research_sessions WHERE id = 's1'"),
            R"([{"type":"screenshot","image":"S"}])");
  EXPECT_EQ(output_column(*id, "thumbnails_json"), R"([{"type":"screenshot","image":"S"}])");
  EXPECT_EQ(text("SELECT step_id FROM artifact_version_events"), "st1");

  // "Success" is not "success": promoted with that status, no thumbnails merged. The schema
  // refuses the status, so the output row fails; the error status goes through.
  exec("UPDATE research_sessions SET thumbnails_json = NULL");
  const std::string figure = R"(,"output":"{\"type\":\"figure\",\"thumbnail\":\"F\"}")";
  EXPECT_FALSE(promote(content(figure + R"(,"status":"Success")")));
  auto failed = promote(content(figure + R"(,"status":"error")"));
  ASSERT_TRUE(failed);
  EXPECT_EQ(output_column(*failed, "status"), "error");
  // Covers both calls above: neither "Success" nor "error" lets the figure reach the session's
  // thumbnails.
  EXPECT_EQ(text("SELECT thumbnails_json FROM research_sessions WHERE id = 's1'"), "<NULL>");

  // An output that is not a string counts as missing.
  auto no_output = promote(content(R"(,"output":{"type":"figure","thumbnail":"F"})"));
  ASSERT_TRUE(no_output);
  EXPECT_EQ(output_column(*no_output, "output_snapshot"), "<NULL>");
}

TEST_F(StepPromotion, SessionsWithoutProjectOnlyMergeThumbnails) {
  const std::string with_figure =
      content(R"(,"output":"{\"type\":\"figure\",\"thumbnail\":\"F\"}")");
  // One session has a row but no project, the other has no row at all; both end with the same
  // message.
  for (const char* session : {"s0", "unknown"}) {
    log::CaptureSink sink;
    EXPECT_FALSE(promote(with_figure, session));
    EXPECT_EQ(sink.count(fmt::format("Session {} has no associated project; skipping artifact "
                                     "promotion for step st1",
                                     session)),
              1u);
  }
  // The figure is stored although the promotion was skipped, so the merge comes before the project
  // is looked up.
  EXPECT_EQ(text("SELECT thumbnails_json FROM research_sessions WHERE id = 's0'"),
            R"([{"type":"figure","dark":"F","light":null}])");
  EXPECT_EQ(count("project_artifacts"), 0);

  // Session s1 does have a project, so the call gets past that check and stops at the empty data
  // path.
  set_app_data_path("");
  add_step("st1", 1);
  log::CaptureSink sink;
  EXPECT_FALSE(promote(content("")));
  EXPECT_EQ(sink.count("[artifact_promotion] APP_DATA_PATH not set; skipping artifact promotion "
                       "for step st1"),
            1u);
}

}  // namespace
}  // namespace kestrin::agent::code_steps::artifact_promotion
