// POST /api/research-sessions through the real server: the rows, files, metadata entry, first
// step, agent loop and naming it leaves behind, and everything a refused request does not.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "handlers/research_sessions/uploads.hpp"
#include "platform/process.hpp"
#include "platform/process_info.hpp"
#include "db/users.hpp"
#include "metadata/store.hpp"
#include "sessions_fixture.hpp"
#include "support/db.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

using nlohmann::json;

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class CreateTest : public SessionsTest {
 protected:
  // The user ext-1 signed in with WORKOS, who selected the team t1.
  void add_user_with_team() {
    const db::Timestamp now = db::Timestamp::now();
    ASSERT_OK(db::insert_user(db_, "u1", "ext-1", "WORKOS", now));
    ASSERT_OK(db_.exec("INSERT INTO team (id, external_id, name) VALUES ('t1', 'ext-t1', 'Team')"));
    ASSERT_OK(db::update_selected_team(db_, "u1", std::string("t1"), now));
  }
  kestrin::test::HttpReply create(const std::vector<FormPart>& parts,
                                  kestrin::test::HeaderList headers = {}) {
    return post_form("/api/research-sessions", multipart_body(parts), std::move(headers));
  }
  std::optional<metadata::EnvType> env_type(const std::string& name) {
    return metadata::get_env_type(name);
  }
};

TEST_F(CreateTest, CreatesTheProjectTheSessionItsFilesAndItsFirstStep) {
  add_user_with_team();

  auto reply = create(
      {
          {"prompt", std::nullopt, "ignored earlier prompt"},
          {"prompt", std::nullopt, "Chart /verify sales\r\nby region\rplease"},
          {"files", "  reports/2024/data.csv ", "a,b\n1,2\n"},
          {"files", "C:\\data\\data.csv", "a,b\n3,4\n"},
          {"files", "empty.csv", ""},
          {"other", std::nullopt, "ignored"},
      },
      {{"X-User-Id", "ext-1"}, {"X-Auth-Method", "WORKOS"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  json session = json::parse(reply.body);
  const std::string id = session["id"];
  const std::string project = session["project_id"];
  EXPECT_EQ(session["status"], "running");
  EXPECT_EQ(session["name"], nullptr);
  EXPECT_EQ(session["team_id"], "t1");
  EXPECT_EQ(session["is_example"], false);
  EXPECT_EQ(session["prompt"], "Chart /verify sales\nby region\nplease");
  EXPECT_EQ(session["uploaded_filenames"], json({"data.csv", "data.csv"}));

  // The project row with the caller's team (its provisional names: ProjectNamesFollowThePrompt).
  // The statement ends with its block: a live one would hold the test connection's snapshot.
  {
    auto st = db_.prepare("SELECT team_id FROM research_projects WHERE id = ?");
    ASSERT_OK(st);
    ASSERT_OK(st->bind_all({project}));
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->get_text(0), "t1");
  }

  // One file on disk per name (the later one), in the project's uploads folder; no staging left.
  const auto uploads = app_data() / "projects" / project / "uploads";
  EXPECT_EQ(read_file(uploads / "data.csv"), "a,b\n3,4\n");
  for (const std::string& f : app_data_files()) {
    EXPECT_EQ(f.find(".uploads-"), std::string::npos) << f;
  }
  EXPECT_EQ(env_type(project), metadata::EnvType::ResearchSession);

  // The human step: the text as typed, every file name, the skill expanded beside it.
  auto steps = db::load_session_steps(db_, id);
  ASSERT_OK(steps);
  ASSERT_GE(steps->size(), 1u);
  json human = json::parse((*steps)[0].content_json);
  EXPECT_EQ(human["content_type"], "human");
  EXPECT_EQ(human["text"], "Chart /verify sales\nby region\nplease");
  EXPECT_EQ(human["uploaded_files"], json({"data.csv", "data.csv"}));
  EXPECT_EQ(human["source"], "typed");
  EXPECT_EQ(human["hidden"], false);
  ASSERT_EQ(human["skill_expansions"].size(), 1u);
  EXPECT_EQ(human["skill_expansions"][0]["skill_key"], "verify");

  // The loop ran, and the naming task named the session and the project made for it.
  ASSERT_TRUE(agents_idle());
  EXPECT_GE(agent_calls(), 1u);
  ASSERT_TRUE(eventually([&] {
    auto row = session_row(id);
    return row && row->name == "Sales by region";
  }));
  ASSERT_TRUE(eventually([&] {
    auto c = db_.prepare("SELECT name FROM research_projects WHERE id = ?");
    return c && c->bind_all({project}) && c->step().value_or(false) &&
           c->get_text(0) == "Sales by region";
  }));
}

TEST_F(CreateTest, JoinsANamedProjectAndKeepsItsName) {
  add_project("p1", "Mine");
  auto reply = create({{"project_id", std::nullopt, "p1"},
                       {"project_id", std::nullopt, ""},
                       {"prompt", std::nullopt, "   "},
                       {"files", "x.csv", "1"}});
  ASSERT_EQ(reply.status, 201) << reply.body;
  json session = json::parse(reply.body);
  EXPECT_EQ(session["project_id"], "p1");
  EXPECT_EQ(session["prompt"], "   ");
  EXPECT_EQ(session["team_id"], nullptr);
  EXPECT_EQ(read_file(app_data() / "projects" / "p1" / "uploads" / "x.csv"), "1");
  ASSERT_TRUE(agents_idle());
  ASSERT_TRUE(
      eventually([&] { return session_row(session["id"].get<std::string>())->name.has_value(); }));
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects WHERE name = 'Mine'"), 1);
}

// Names that only Windows reserves are plain file names here: they are stored, listed and read
// back as they arrived.
TEST_F(CreateTest, UploadsUnderNamesWindowsReservesCanBeReadBack) {
  add_project("p1", "Mine");
  struct Name {
    std::string name;
    std::string query;  // the name in the content route's query
  };
  const Name names[] = {{"nul.txt", "nul.txt"},   {"con.csv", "con.csv"},
                        {"q?.csv", "q%3F.csv"},   {"x<y>.csv", "x%3Cy%3E.csv"},
                        {"trail.", "trail."},     {"ab:c.csv", "ab%3Ac.csv"},
                        {"COM1 .log", "COM1%20.log"}};
  std::vector<FormPart> parts = {{"project_id", std::nullopt, "p1"}};
  for (const Name& n : names) parts.push_back({"files", n.name, "data of " + n.name});
  auto reply = create(parts);
  ASSERT_EQ(reply.status, 201) << reply.body;
  ASSERT_TRUE(agents_idle());

  auto listed = send("GET", "/api/research-projects/p1/uploads");
  ASSERT_EQ(listed.status, 200) << listed.body;
  std::vector<std::string> listed_names;
  const json uploads = json::parse(listed.body)["uploads"];
  for (const auto& e : uploads) listed_names.push_back(e["name"]);
  std::vector<std::string> expected;
  for (const Name& n : names) expected.push_back(n.name);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed_names, expected);

  for (const Name& n : names) {
    SCOPED_TRACE(n.name);
    auto content = send("GET", "/api/research-projects/p1/uploads/content?path=" + n.query);
    ASSERT_EQ(content.status, 200) << content.body;
    EXPECT_EQ(json::parse(content.body),
              json({{"content", "data of " + n.name}, {"is_binary", false}}));
  }
  // What could leave the uploads folder stays refused.
  for (std::string_view bad : {"../p1/uploads/nul.txt", "%2Fnul.txt", "C:nul.txt", "./nul.txt"}) {
    auto refused =
        send("GET", "/api/research-projects/p1/uploads/content?path=" + std::string(bad));
    EXPECT_EQ(refused.status, 400) << bad;
    EXPECT_EQ(refused.body, R"({"error":"Invalid path"})") << bad;
  }
}

TEST_F(CreateTest, ProjectNamesFollowThePrompt) {
  struct Case {
    std::string prompt, name;
  };
  const std::string fifty(50, 'p');
  const std::string wide = [] {
    std::string s;
    for (int i = 0; i < 50; ++i) s += "\xC3\xA9";
    return s;
  }();
  const Case cases[] = {
      {" \t ", "New Analysis"},
      {fifty, fifty},
      {fifty + "q", fifty + "..."},
      {wide, wide},
      {"ends with a break\n", "ends with a break\n"},
  };
  for (const Case& c : cases) {
    title_ = "";  // no generated name: the project keeps its provisional one
    auto reply = create({{"prompt", std::nullopt, c.prompt}, {"files", "f.csv", "1"}});
    ASSERT_EQ(reply.status, 201) << reply.body;
    const std::string project = json::parse(reply.body)["project_id"];
    auto st = db_.prepare("SELECT name FROM research_projects WHERE id = ?");
    ASSERT_OK(st);
    ASSERT_OK(st->bind_all({project}));
    ASSERT_TRUE(st->step().value_or(false));
    EXPECT_EQ(st->get_text(0), c.name) << c.prompt;
  }
}

// Every refusal answers before anything is written: no row, no file, no metadata entry.
TEST_F(CreateTest, RefusedFormsLeaveNothingBehind) {
  const auto before = app_data_files();
  const std::string ok_part = "--" + std::string(kBoundary) +
                              "\r\nContent-Disposition: form-data; name=\"files\"; "
                              "filename=\"a.csv\"\r\n\r\nsome data";
  struct Case {
    std::string label;
    std::string content_type;
    std::string body;
    int status;
    std::string answer;
  };
  const std::string form = "multipart/form-data; boundary=" + std::string(kBoundary);
  auto body = [](std::vector<FormPart> parts) { return multipart_body(parts); };
  const Case cases[] = {
      {"json body", "application/json", "{}", 415,
       "Expected request with `Content-Type: multipart/form-data`"},
      {"no boundary", "multipart/form-data", body({{"prompt", std::nullopt, "x"}}), 400,
       "Invalid `boundary` in `Content-Type: multipart/form-data`"},
      {"truncated body", form, ok_part, 400,
       R"({"error":"Malformed request body: the body ended before the closing boundary"})"},
      {"a file after a truncated one", form, body({{"files", "a.csv", "1"}}).substr(0, 120), 400,
       R"({"error":"Malformed request body: the body ended before the closing boundary"})"},
      {"nothing", form, body({{"prompt", std::nullopt, " \n "}, {"files", "e.csv", ""}}), 400,
       R"({"error":"prompt or at least one file is required"})"},
      {"nameless file", form, body({{"prompt", std::nullopt, "x"}, {"files", "", "1"}}), 400,
       R"({"error":"No file selected"})"},
      {"dot dot", form, body({{"files", "..", "1"}}), 400, R"({"error":"No file selected"})"},
      {"control character", form, body({{"files", "a\x01.csv", "1"}}), 400,
       R"({"error":"File name a<U+0001>.csv holds the control character U+0001; rename the file )"
       R"(and upload it again"})"},
      {"a good file, then a bad one", form,
       body({{"files", "good.csv", "1"}, {"files", "a/", "1"}, {"files", "/", "2"}}), 400,
       R"({"error":"No file selected"})"},
      {"slash in project", form,
       body({{"prompt", std::nullopt, "x"}, {"project_id", std::nullopt, "../etc"}}), 400,
       R"({"error":"invalid project_id ../etc: must be a single path segment"})"},
      {"backslash in project", form,
       body({{"prompt", std::nullopt, "x"}, {"project_id", std::nullopt, "a\\b"}}), 400,
       R"({"error":"invalid project_id a\\b: must be a single path segment"})"},
      {"dot dot project", form, body({{"files", "f.csv", "1"}, {"project_id", std::nullopt, ".."}}),
       400, R"({"error":"invalid project_id ..: must be a single path segment"})"},
  };
  for (const Case& c : cases) {
    auto reply = kestrin::test::request(port(), "POST", "/api/research-sessions",
                                        {{"Content-Type", c.content_type}}, c.body);
    EXPECT_EQ(reply.status, c.status) << c.label;
    EXPECT_EQ(reply.body, c.answer) << c.label;
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 0);
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 0);
  EXPECT_EQ(app_data_files(), before);
  EXPECT_EQ(agent_calls(), 0u);
}

TEST_F(CreateTest, AFileOverThePerFileLimitIsRefused) {
  const auto before = app_data_files();
  const std::string big(209'715'201, 'x');
  auto reply = create({{"prompt", std::nullopt, "x"}, {"files", "big.csv", big}});
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.body, R"({"error":"File exceeds 200MB limit"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 0);
  EXPECT_EQ(app_data_files(), before);
}

TEST_F(CreateTest, AFailedSessionInsertRollsTheProjectBackAndWritesNothing) {
  ASSERT_OK(
      db_.exec("CREATE TRIGGER refuse_sessions BEFORE INSERT ON research_sessions "
               "BEGIN SELECT RAISE(ABORT, 'sessions are refused'); END"));
  const auto before = app_data_files();
  log::CaptureSink logs;
  auto reply = create({{"prompt", std::nullopt, "x"}, {"files", "f.csv", "1"}});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"sessions are refused"})");
  EXPECT_TRUE(logs.contains("[create_session] Failed to create session (project_id=Some(\""));
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects"), 0);
  EXPECT_EQ(app_data_files(), before);
  EXPECT_EQ(metadata::read_env_metadata().environments.size(), 0u);

  // A project id that names no project is refused, and nothing remains.
  ASSERT_OK(db_.exec("DROP TRIGGER refuse_sessions"));
  auto unknown = create({{"prompt", std::nullopt, "x"},
                         {"project_id", std::nullopt, "nope"},
                         {"files", "f.csv", "1"}});
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.body, R"({"error":"Project not found"})");
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_sessions"), 0);
  EXPECT_EQ(app_data_files(), before);
}

TEST_F(CreateTest, WithoutAFullIdentityTheSessionHasNoTeam) {
  add_user_with_team();
  for (const kestrin::test::HeaderList& headers :
       {kestrin::test::HeaderList{{"X-User-Id", "ext-1"}},
        kestrin::test::HeaderList{{"X-User-Id", "ext-1"}, {"X-Auth-Method", "OTHER"}},
        kestrin::test::HeaderList{{"X-User-Id", "ext-1\xC3\xA9"}, {"X-Auth-Method", "WORKOS"}}}) {
    auto reply = create({{"prompt", std::nullopt, "x"}}, headers);
    ASSERT_EQ(reply.status, 201) << reply.body;
    EXPECT_EQ(json::parse(reply.body)["team_id"], nullptr);
  }
  EXPECT_EQ(count("SELECT COUNT(*) FROM research_projects WHERE team_id IS NOT NULL"), 0);
}

// Staging folders that a crash left in the application data folder are finished or go at the next
// start.
class StagingSweepTest : public api::BackendTest {
 protected:
  std::filesystem::path app() const { return dir_.path() / "app data"; }
  static void write(const std::filesystem::path& p, std::string_view text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
  }
  // The id of a process that wrote into the folder and ended without cleaning up, as a crash does.
  std::string ended_pid() {
    platform::ProcessSpec crashed;
    crashed.argv = {"sh", "-c", "echo $$"};
    auto ended = platform::run_process(crashed, children_);
    EXPECT_TRUE(ended && ended->succeeded());
    return ended ? std::string(utf8::trim(ended->out.bytes)) : std::string("0");
  }
  platform::ChildRegistry children_;
};

// What creates cut by a kill leave for the next start: their staging folders, each with the mark
// written before the commit. Where the session's row was committed, the files not yet moved go
// into the project's uploads folder and the project's environment is registered; where it was
// not, the folder goes with its files, and no folder of its project is made. Nothing else is
// touched: a project folder that no row names (as a damaged library leaves one) stays.
TEST_F(StagingSweepTest, TheStartFinishesTheCreatesWhoseRowsWereCommittedAndDropsTheOthers) {
  namespace fs = std::filesystem;
  start();
  {
    auto db = kestrin::test::open_db(app() / "databases" / "vexora_studio.db");
    const db::Timestamp now = db::Timestamp::now();
    ASSERT_OK(db::execute_research_project_insert(
        db, {"p1", "Project", std::nullopt, now, now, std::nullopt}));
    db::NewResearchSession s;
    s.id = "s1";
    s.prompt = "Chart";
    s.status = "running";
    s.project_id = "p1";
    s.created_at = s.updated_at = now;
    ASSERT_OK(db::insert_research_session(db, s));
    ASSERT_OK(db::execute_step_insert(
        db, {"s1-0", "s1", 0, "human", R"({"uploaded_files":["a.csv","b.csv"]})", now}));
  }
  backend_.reset();
  const std::string pid = ended_pid();
  const fs::path committed = app() / (".uploads-" + pid + "-c1");
  const fs::path uncommitted = app() / (".uploads-" + pid + "-u1");
  // a.csv was moved before the kill; b.csv was not.
  write(app() / "projects" / "p1" / "uploads" / "a.csv", "a");
  write(committed / "part-1", "b");
  write(committed / "mark",
        R"({"files":[{"name":"a.csv","part":"part-0"},{"name":"b.csv","part":"part-1"}],)"
        R"("project_id":"p1","session_id":"s1"})");
  write(uncommitted / "part-0", "c");
  write(uncommitted / "mark",
        R"({"files":[{"name":"c.csv","part":"part-0"}],"project_id":"p2","session_id":"s2"})");
  write(app() / "projects" / "lost" / "uploads" / "keep.csv", "keep");
  ASSERT_FALSE(metadata::get_env_type("p1"));

  log::CaptureSink logs;
  start();
  EXPECT_FALSE(fs::exists(committed));
  EXPECT_FALSE(fs::exists(uncommitted));
  EXPECT_EQ(read_file(app() / "projects" / "p1" / "uploads" / "a.csv"), "a");
  EXPECT_EQ(read_file(app() / "projects" / "p1" / "uploads" / "b.csv"), "b");
  EXPECT_EQ(metadata::get_env_type("p1"), metadata::EnvType::ResearchSession);
  EXPECT_FALSE(fs::exists(app() / "projects" / "p2"));
  EXPECT_FALSE(metadata::get_env_type("p2"));
  EXPECT_EQ(read_file(app() / "projects" / "lost" / "uploads" / "keep.csv"), "keep");
  EXPECT_TRUE(logs.contains("Finished 1 session create(s) that were cut short"));
  EXPECT_TRUE(logs.contains("Removed 1 upload staging folder(s) left behind in "));
}

// The start holds the data folder, so no other program writes staging folders there meanwhile:
// every one it finds is left by a cut create, whatever process its name gives (an ended one, one
// that runs now, or the start's own, as in a container where every start is process 1).
TEST_F(StagingSweepTest, TheStartRemovesEveryStagingFolderWhateverProcessItNames) {
  namespace fs = std::filesystem;
  fs::create_directories(app());
  // A writer that ends without cleaning up, as a crash does.
  platform::ProcessSpec crashed;
  crashed.argv = {"sh", "-c",
                  "mkdir \"$0/.uploads-$$-a1B2c3\" && echo part > \"$0/.uploads-$$-a1B2c3/part-0\" "
                  "&& echo $$",
                  app().string()};
  auto ended = platform::run_process(crashed, children_);
  ASSERT_OK(ended);
  ASSERT_TRUE(ended->succeeded()) << ended->err.bytes;
  const std::string ended_pid(utf8::trim(ended->out.bytes));
  const fs::path left = app() / (".uploads-" + ended_pid + "-a1B2c3");
  ASSERT_TRUE(fs::exists(left / "part-0"));
  // Named before the process id was part of the name.
  write(app() / ".uploads-Qx7LmN" / "part-0", "old");
  // A link of a staging name is no staging folder: neither it nor what it points to goes.
  write(dir_.path() / "elsewhere" / "keep.csv", "keep");
  fs::create_directory_symlink(dir_.path() / "elsewhere",
                               app() / (".uploads-" + ended_pid + "-ln"));
  // Named by a process that runs now, and by this one (the id the start itself has).
  platform::ProcessSpec sleeper;
  sleeper.argv = {"sleep", "30"};
  auto running = platform::spawn_process(sleeper, children_);
  ASSERT_OK(running);
  const fs::path live = app() / fmt::format(".uploads-{}-Zz9Yy8", running->pid());
  write(live / "part-0", "live");
  const fs::path own = app() / fmt::format(".uploads-{}-Ww7Vv6", platform::current_pid());
  write(own / "part-0", "own");
  write(app() / ".uploadsX" / "other", "not ours");

  log::CaptureSink logs;
  start();
  EXPECT_FALSE(fs::exists(left));
  EXPECT_FALSE(fs::exists(app() / ".uploads-Qx7LmN"));
  EXPECT_FALSE(fs::exists(live));
  EXPECT_FALSE(fs::exists(own));
  EXPECT_TRUE(logs.contains("Removed 4 upload staging folder(s) left behind in "));
  EXPECT_TRUE(fs::is_symlink(app() / (".uploads-" + ended_pid + "-ln")));
  EXPECT_TRUE(fs::exists(dir_.path() / "elsewhere" / "keep.csv"));
  EXPECT_TRUE(fs::exists(app() / ".uploadsX" / "other"));
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
