/*
 * Checks the text helpers that build a component's Python driver and read its result, then runs
 * migrated components and apps as real Python processes. A global environment first builds one uv
 * environment, and its paths in g_root, g_app and g_env are shared by the tests that start Python.
 * Each fixture test gets a database and project id of its own. component() stores a source file
 * with its rows, run() or smoke() executes it, and outputs() reads back what was stored. A
 * component has to be stored before the run, since a path without an artifact is skipped.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "classic_migration/preview.hpp"
#include "classic_migration/smoke_test.hpp"
#include "common/app_data.hpp"
#include "common/logging.hpp"
#include "db/paths.hpp"
#include "json/json.hpp"
#include "metadata/init.hpp"
#include "migrations/startup.hpp"
#include "previews/start_preview/preview_log.hpp"
#include "support/assert_ok.hpp"
#include "support/db.hpp"
#include "support/eventually.hpp"
#include "support/private_tmpdir.hpp"
#include "support/python_env.hpp"
#include "support/temp_dir.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace kestrin::classic_migration {
namespace {

namespace fs = std::filesystem;
using test::write_text;

TEST(ComponentDriverText, ModuleNamesAndResultMarkers) {
  // Trailing .py suffixes go, even a doubled one, and only forward slashes become dots:
  // "pages/overview.py.py" gives "pages.overview", while the backslash in "a\b.py" stays.
  for (auto [path, module] :
       std::vector<std::pair<std::string, std::string>>{{"charts/sales.py", "charts.sales"},
                                                        {"pages/overview.py.py", "pages.overview"},
                                                        {"filters", "filters"},
                                                        {"a\\b.py", "a\\b"}}) {
    EXPECT_EQ(module_name_for_path(path), module) << path;
  }
  struct Case {
    std::string out;
    std::optional<std::string> result;
  };
  // The end marker counts only after the start marker. In the third case the early end marker is
  // passed over and the later one closes the result "x"; in the second no end follows the start,
  // so there is no result. Whitespace around the result is trimmed.
  for (const Case& c :
       std::vector<Case>{{"noise\n__RESULT_START__\n {\"a\": 1} \n__RESULT_END__\n", "{\"a\": 1}"},
                         {"__RESULT_END__\n__RESULT_START__\nx\n", std::nullopt},
                         {"__RESULT_END__\n__RESULT_START__\nx\n__RESULT_END__", "x"},
                         {"__RESULT_START__ only", std::nullopt},
                         {"", std::nullopt}}) {
    EXPECT_EQ(extract_driver_result(c.out), c.result) << c.out;
  }
  // Only a JSON object whose type is "error" counts as an error. An array that holds the word, or
  // text that does not parse, is still a success.
  for (auto [text, status] : std::vector<std::pair<std::string, std::string>>{
           {R"({"type": "error", "value": "tb"})", "error"},
           {R"({"type": "dataframe"})", "success"},
           {R"(["error"])", "success"},
           {"not json {", "success"}}) {
    EXPECT_EQ(driver_result_status(text), status) << text;
  }
}

TEST(ComponentDriverText, NamesFromTheClassicProjectStayInsideStringLiterals) {
  // The module name closes its string and call, starts a new line and comments out the rest; the
  // filter name ends in a backslash, a quote and a newline. Pasted in raw, either would change the
  // script's structure.
  const std::string script =
      build_component_driver("x\")\nimport os #", std::string("f\\\"\n"), ComponentKind::Chart);
  EXPECT_EQ(script.find("x\")\nimport os"), std::string::npos);
  // Quotes and backslashes get a backslash and a newline becomes \x0a, so each name stays one
  // literal on one line: f, backslash, quote, newline turns into f\\\"\x0a.
  EXPECT_NE(script.find(R"(_get_defaults("x\")\x0aimport os #"))"), std::string::npos);
  EXPECT_NE(script.find(R"(    kwargs.update(_get_defaults("f\\\"\x0a")))"), std::string::npos);
  // Without a filter, kwargs starts empty and an empty line stands where the filter's defaults
  // would be merged; the component's own defaults follow.
  const std::string plain = build_component_driver("charts.a", std::nullopt, ComponentKind::Chart);
  EXPECT_NE(plain.find("    kwargs = {}\n\n    kwargs.update(_get_defaults(\"charts.a\"))"),
            std::string::npos);
  // The two adjacent literals join into one placeholder name, which must not be left in the
  // finished script.
  EXPECT_EQ(plain.find("__"
                       "MODULE__"),
            std::string::npos);
}

// One environment per process with pandas from the package index, under an application data
// folder of its own.
fs::path g_root, g_app, g_env;

// The process-wide folders the environment tests of this executable reset after each test.
void use_preview_environment() {
  // Reads g_root and g_app, so both must be set before the call; with an empty g_root the sidecar
  // would become the relative path "sidecar".
  set_app_data_path(g_app.string());
  utils::set_global_resources_path(test::test_resources().string());
  utils::set_global_python_binary_path(test::runtime_interpreter().string());
  utils::set_global_sidecar_path((g_root / "sidecar").string());
}

// Runs once, before the first test, because building the environment with pandas is too slow to
// repeat. The tests only read g_env, so they can share it.
class PreviewEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    log::set_stderr_enabled(false);
    // mkdtemp replaces the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/kestrin-classic-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    g_root = tmpl;
    // The space in the name ends up in each path below g_app, so the runs also cover paths that
    // need quoting.
    g_app = g_root / "app data";
    fs::create_directories(g_app);
    use_preview_environment();
    ASSERT_TRUE(metadata::initialize_metadata(g_app).has_value());
    const fs::path sidecar = g_root / "sidecar";
    fs::create_directories(sidecar);
    // uv is linked into the folder that use_preview_environment() set as the sidecar path.
    // create_symlink throws if the link exists already, which a fresh g_root rules out.
    fs::create_symlink(KESTRIN_UV_PROGRAM, sidecar / "uv");
    fs::create_directories(test::shared_uv_cache());
    fs::create_directory_symlink(test::shared_uv_cache(), g_app / "uv-cache");
    use_preview_environment();
    g_env = g_root / "env";
    // dump() supplies the quotes and escapes around the resources path, which makes it a valid
    // TOML string even with special characters in it.
    write_text(g_env / "pyproject.toml",
               "[project]\nname = \"env\"\nversion = \"0.1.0\"\nrequires-python = \">=3.11\"\n"
               "dependencies = [\"pandas\", \"tavelle\"]\n\n[tool.uv]\nfind-links = [" +
                   nlohmann::json((test::test_resources() / "resources").string()).dump() + "]\n");
    platform::ChildRegistry children;
    uv_commands::UvContext ctx{children, {}, {}};
    // Order matters: venv creates the environment, then sync installs the listed dependencies into
    // it. Both work in g_env and need the pyproject.toml written above.
    for (const char* sub : {"venv", "sync"}) {
      auto r = uv_commands::run_uv_command_with_ssl_fallback(
          ctx, sub, {"--directory", g_env.string()}, "env");
      // r is empty when the command could not be run at all, and then the message comes from the
      // error; otherwise uv's own stderr is shown.
      ASSERT_TRUE(r.has_value() && r->succeeded()) << (r ? r->err.bytes : r.error().message);
    }
  }
  void TearDown() override {
    // The process-wide path is cleared first, so that it does not name a folder that is being
    // deleted.
    set_app_data_path("");
    std::error_code ec;
    // remove_all deletes the uv-cache link and does not follow it, so the shared cache survives.
    // With ec passed, a failed removal does not throw.
    fs::remove_all(g_root, ec);
  }
};

// The initializer registers the environment before main runs. GoogleTest owns the object and
// deletes it, so it must not be deleted through this pointer.
const auto* const g_environment = ::testing::AddGlobalTestEnvironment(new PreviewEnvironment);

// Gives each test a migrated database with one project and one session, plus the services the
// previews need. The app data folder is shared between tests; only the project id keeps their
// files apart.
class ComponentPreviewTest : public ::testing::Test {
 protected:
  void SetUp() override {
    use_preview_environment();
    const fs::path db_file = dir_ / "databases" / "vexora_studio.db";
    // The migrations create the tables, so they come before the pool and the inserts below.
    ASSERT_OK(db::run_global_migrations(db_file));
    auto pool = db::DbPool::build(db::db_uri(db_file), db::PoolSettings::global());
    ASSERT_OK(pool);
    // Credentials and both callbacks are null, so previews and smoke tests have to work without
    // them. Tests change the limits in settings before they start a run.
    services_.emplace(classic_migration::MigrationServices{
        .global_pool = std::move(*pool),
        .project_pools = db::ProjectPoolRegistry(),
        .app_data_path = g_app,
        .children = std::make_shared<platform::ChildRegistry>(),
        .python_runs = std::make_shared<CountingGate>(2),
        .credentials = nullptr,
        .delete_research_project = nullptr,
        .insert_deployment = nullptr,
        .settings = {}});
    // The counter is shared by both fixtures: the first test gets project r-1 and session s-r-1,
    // the next r-2 and s-r-2.
    project_ = "r-" + std::to_string(++counter_);
    exec(
        "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES "
        "(?, 'P', '2026-01-01 00:00:00', '2026-01-01 00:00:00')",
        {project_});
    // The session row names the project, so the project is inserted first.
    exec(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES (?, 'q', 'done', '2026-01-01 00:00:00', '2026-01-01 00:00:00', ?)",
        {session(), project_});
    // The drivers' temporary folder is the test's own, to see that each driver file is gone.
    private_tmp_.emplace(dir_ / "tmp");
  }
  void TearDown() override { private_tmp_.reset(); }

  std::string session() const { return "s-" + project_; }
  // Counts leftover drivers by their name prefix. directory_iterator throws if the folder is
  // missing, so 0 means that the folder was there and held none.
  int driver_files() const {
    int n = 0;
    for (const auto& e : fs::directory_iterator(dir_ / "tmp")) {
      n += e.path().filename().string().starts_with("migrate_classic_component_driver_") ? 1 : 0;
    }
    return n;
  }
  fs::path artifacts() const { return g_app / "projects" / project_ / "artifacts"; }

  // Writes through a connection of its own, not through the pool. A failed assertion here leaves
  // only this helper; the calling test goes on.
  void exec(const std::string& sql, const std::vector<db::Value>& binds) {
    auto conn = test::open_db(dir_ / "databases" / "vexora_studio.db");
    ASSERT_OK(conn.execute(sql, binds)) << sql;
  }
  // Returns each row as text, with SQL NULL as nullopt so that it stays distinct from an empty
  // string. A statement that fails to prepare or bind gives no rows, so callers that index [0][0]
  // rely on the row being there.
  std::vector<std::vector<std::optional<std::string>>> rows(const std::string& sql,
                                                            const std::vector<db::Value>& binds) {
    std::vector<std::vector<std::optional<std::string>>> out;
    auto conn = test::open_db(dir_ / "databases" / "vexora_studio.db");
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st || !st->bind_all(binds)) return out;
    while (st->step().value_or(false)) {
      std::vector<std::optional<std::string>> row;
      for (int i = 0; i < st->column_count(); ++i) {
        row.push_back(st->is_null(i) ? std::nullopt : std::optional(st->get_text(i)));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // A migrated component: its file under artifacts and its artifact with one version.
  void component(const std::string& path, const std::string& code) {
    write_text(artifacts() / path, code);
    // Ids are derived from the path: "charts/ok.py" gives artifact a-charts/ok.py, version
    // v-charts/ok.py and event e-charts/ok.py. outputs() finds the version by the same rule.
    // Repeats across tests do no harm, as each test has its own database.
    const std::string id = "a-" + path;
    exec(
        "INSERT INTO project_artifacts (id, project_id, path, created_at) VALUES "
        "(?, ?, ?, '2026-01-01 00:00:00')",
        {id, project_, path});
    exec(
        "INSERT INTO project_artifact_versions (id, artifact_id, session_id, code, created_at) "
        "VALUES (?, ?, ?, ?, '2026-01-01 00:00:00')",
        {"v-" + path, id, session(), code});
    // The event is what gives the version its number, 1, within the artifact.
    exec(
        "INSERT INTO artifact_version_events (id, artifact_id, version_number, version_id, "
        "session_id, change_type, created_at) VALUES (?, ?, 1, ?, ?, 'agent_generated', "
        "'2026-01-01 00:00:00')",
        {"e-" + path, id, "v-" + path, session()});
  }

  // status and parsed snapshot of the outputs of the component's version.
  std::vector<std::pair<std::string, nlohmann::json>> outputs(const std::string& path) {
    std::vector<std::pair<std::string, nlohmann::json>> out;
    for (auto& r : rows("SELECT status, output_snapshot FROM project_artifact_outputs WHERE "
                        "artifact_version_id = ? ORDER BY created_at",
                        {"v-" + path})) {
      // A NULL snapshot becomes JSON null, and malformed text becomes a discarded value instead of
      // an exception, so the test's own checks report it.
      out.emplace_back(r[0].value_or(""),
                       nlohmann::json::parse(r[1].value_or("null"), nullptr, false));
    }
    return out;
  }

  // Returns once the listed components are done, so tests can read outputs and logs straight after
  // it. Without a filter path only the component's own defaults apply.
  void run(std::vector<std::string> paths, ComponentKind kind,
           std::optional<std::string> filter = std::nullopt) {
    ComponentPreviewRun r;
    r.env_dir = g_env.string();
    r.project_id = project_;
    r.session_id = session();
    r.component_paths = std::move(paths);
    r.filter_path = std::move(filter);
    r.kind = kind;
    run_classic_component_previews(*services_, r);
  }

  // Declared first and so destroyed last: the pool in services_ and the temporary folder in
  // private_tmp_ both use paths inside it.
  test::TempDir dir_{"classic-preview"};
  std::optional<MigrationServices> services_;
  std::string project_;
  std::optional<test::PrivateTmpdir> private_tmp_;
  static inline int counter_ = 0;
};

// Defines component() with its defaults but no update function. Tests append one; used alone, it
// is the case where nothing can be run.
constexpr std::string_view kChartHead = R"(def component():
    return {"test_inputs": {"n": {"default": 5}, "label": {"default": "own"}}}
)";

TEST_F(ComponentPreviewTest, ChartsRunWithTheirDefaultsAndStoreTheResultAsTheVersionsOutput) {
  // Shares the key n with the charts on purpose. The filter gives n 1 and region EU, the chart
  // gives n 5 and label own, so the merged arguments are n 5, label own, region EU.
  component("filters.py", R"(def component():
    return {"test_inputs": {"n": {"default": 1}, "region": {"default": "EU"}}}
)");
  // The filter's defaults come first and the component's own win.
  component("charts/args.py", std::string(kChartHead) + R"(
def update(n, label, region):
    return ({"n": n, "label": label, "region": region}, "ignored")
)");
  // Without update or _update_logic, the first candidate by name that the module defines.
  component("charts/picked.py", std::string(kChartHead) + R"(
from os.path import join as update_imported
def update_b(**kw):
    return "b"
def update_a(**kw):
    return "a"
)");
  component("charts/none.py", std::string(kChartHead));
  component("charts/broken.py", std::string(kChartHead) + R"(
def update(**kw):
    raise ValueError("boom in update")
)");
  // Has to exist before run(), since it is what the log checks below read.
  log::CaptureSink logs;
  run({"charts/args.py", "charts/picked.py", "charts/none.py", "charts/broken.py",
       "charts/missing.py"},
      ComponentKind::Chart, "filters.py");

  // update returned a pair, and only its first element is stored: the type is "dict", with each
  // entry's value under "data".
  auto args = outputs("charts/args.py");
  ASSERT_EQ(args.size(), 1u);
  EXPECT_EQ(args[0].first, "success");
  EXPECT_EQ(args[0].second["type"], "dict") << args[0].second.dump();
  for (auto [key, value] : std::vector<std::pair<std::string, nlohmann::json>>{
           {"n", 5}, {"label", "own"}, {"region", "EU"}}) {
    EXPECT_EQ(args[0].second["data"][key]["value"], value) << key;
  }
  // update_b is defined first, but update_a comes first by name, so the stored value is "a".
  auto picked = outputs("charts/picked.py");
  ASSERT_EQ(picked.size(), 1u);
  EXPECT_EQ(picked[0].second["value"], "a");
  auto none = outputs("charts/none.py");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].first, "error");
  EXPECT_EQ(none[0].second["type"], "error");
  EXPECT_NE(
      none[0].second["value"].get<std::string>().find("no update function found in charts.none"),
      std::string::npos);
  // An exception inside update is a result too: it is stored with status "error", and the
  // traceback reaches the log.
  auto broken = outputs("charts/broken.py");
  ASSERT_EQ(broken.size(), 1u);
  EXPECT_EQ(broken[0].first, "error");
  EXPECT_TRUE(
      logs.contains("  charts/broken.py: error (still recording it as this artifact's "
                    "output)"));
  EXPECT_TRUE(logs.contains("ValueError: boom in update"));
  EXPECT_TRUE(logs.contains("  charts/missing.py: no migrated artifact found -- skipping"));
  EXPECT_TRUE(logs.contains("  charts/args.py: success"));
  EXPECT_TRUE(logs.contains("\nExecuting chart previews:"));
  // A chart result without a table or figure adds no thumbnails; every driver file is gone.
  EXPECT_EQ(rows("SELECT thumbnails_json FROM research_sessions WHERE id = ?", {session()})[0][0],
            std::nullopt);
  EXPECT_EQ(driver_files(), 0);
}

TEST_F(ComponentPreviewTest, DataTablesBecomeFramesAndJoinTheSessionsThumbnails) {
  const std::string head = "def component():\n    return {\"test_inputs\": {}}\n";
  // A pair is read as column names and rows: here one column "a" and two rows.
  component("tables/pair.py",
            head + "def update():\n    return ([\"a\"], [{\"a\": 1}, {\"a\": 2}])\n");
  // A list with a single element is unwrapped to its rows, and _update_logic serves as the entry
  // point in place of update.
  component("tables/single.py", head + "def _update_logic():\n    return [[{\"b\": 3}]]\n");
  run({"tables/pair.py", "tables/single.py"}, ComponentKind::DataTable);
  for (auto [path, column, count] : std::vector<std::tuple<std::string, std::string, size_t>>{
           {"tables/pair.py", "a", 2}, {"tables/single.py", "b", 1}}) {
    auto out = outputs(path);
    ASSERT_EQ(out.size(), 1u) << path;
    EXPECT_EQ(out[0].first, "success");
    EXPECT_EQ(out[0].second["type"], "dataframe") << out[0].second.dump();
    EXPECT_NE(out[0].second.dump().find("\"" + column + "\""), std::string::npos);
  }
  // Each table adds one thumbnail to the session, hence 2. A NULL column is read as an empty list,
  // so the size check fails instead of the parse throwing.
  auto thumbs = nlohmann::json::parse(
      rows("SELECT thumbnails_json FROM research_sessions WHERE id = ?", {session()})[0][0]
          .value_or("[]"));
  EXPECT_EQ(thumbs.size(), 2u) << thumbs.dump();
}

TEST_F(ComponentPreviewTest, ADriverPastItsTimeLimitIsGivenUpAndTheNextComponentRuns) {
  // slow.py sleeps for 60 seconds and is cut off after 2. The same limit holds for fast.py, whose
  // interpreter start and run must fit into it.
  services_->settings.component_timeout = std::chrono::seconds(2);
  const std::string head = "def component():\n    return {\"test_inputs\": {}}\n";
  component("charts/slow.py", head + "import time\ndef update():\n    time.sleep(60)\n");
  component("charts/fast.py", head + "def update():\n    return 1\n");
  log::CaptureSink logs;
  run({"charts/slow.py", "charts/fast.py"}, ComponentKind::Chart);
  EXPECT_TRUE(logs.contains("  charts/slow.py: failed to run driver script: timed out after 2s"));
  // A timeout stores no output, unlike an exception in update, which is stored as an error.
  EXPECT_TRUE(outputs("charts/slow.py").empty());
  ASSERT_EQ(outputs("charts/fast.py").size(), 1u);
  EXPECT_EQ(driver_files(), 0);
}

TEST_F(ComponentPreviewTest, AHostileFilterNameRunsNoCodeOfItsOwn) {
  // Would be created by the open() call in the filter's name if that name reached the script as
  // code.
  const fs::path marker = dir_ / "pwned";
  component("charts/ok.py",
            "def component():\n    return {\"test_inputs\": {}}\n"
            "def update():\n    return 1\n");
  // The filter comes from the classic database unchecked: a quote, a newline and code.
  run({"charts/ok.py"}, ComponentKind::Chart,
      std::string("f\")\nopen(r'" + marker.string() + "', 'w')\n#.py"));
  EXPECT_FALSE(fs::exists(marker));
  auto out = outputs("charts/ok.py");
  ASSERT_EQ(out.size(), 1u);
  // The whole name, newline included, is taken as a module name. No such module exists, so the
  // import fails and that failure is stored as the output.
  EXPECT_EQ(out[0].first, "error");
  EXPECT_NE(out[0].second["value"].get<std::string>().find("ModuleNotFoundError"),
            std::string::npos);
}

// The migrated app: a server of the standard library that answers `STATUS` on every path after
// printing a line to each stream, and leaves its environment in env.json of its folder.
constexpr std::string_view kPreviewApp = R"py(import http.server, json, os, sys
json.dump(dict(os.environ), open("env.json", "w"))
print("hello from the app")
print("warming up", file=sys.stderr)
if os.environ.get("EXIT_AT_ONCE") or open(__file__).read().count("EXIT" + "_NOW"):
    sys.exit(3)
status = 404 if "NOT" + "_FOUND" in open(__file__).read() else 200
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        body = b"<html><body style='background:#3366cc'>app</body></html>"
        self.send_response(status)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.HTTPServer(("127.0.0.1", int(os.environ["PORT"])), Handler).serve_forever()
)py";

// Steers the app through its own source: smoke() appends a comment, and the app reads its file and
// looks for EXIT_NOW or NOT_FOUND. The app spells both words in two halves, so its own code does
// not match; with an empty marker it answers 200.
class SmokeTest : public ComponentPreviewTest {
 protected:
  void smoke(const std::string& marker_comment, const std::string& app = "app.py") {
    component(app, std::string(kPreviewApp) + marker_comment);
    SmokeTestRun r{project_, session(), app, g_env};
    run_smoke_test(*services_, r);
  }
  std::string log_text() {
    return test::read_text(previews::start_preview::preview_log_path(g_app, project_));
  }
};

TEST_F(SmokeTest, AServingAppIsPhotographedAttachedAndStopped) {
  // Set in the test process itself, so a child that inherited the full environment would write it
  // to env.json, which is checked at the end.
  setenv("KESTRIN_TEST_SECRET", "not for children", 1);
  log::CaptureSink logs;
  smoke("");
  unsetenv("KESTRIN_TEST_SECRET");
  EXPECT_TRUE(logs.contains("  App became ready and is serving HTTP"));
  // The app serves forever by itself, so a count of zero shows that the smoke test stopped it.
  EXPECT_EQ(services_->children->live_count(), 0u);
  auto out = outputs("app.py");
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].first, "success");
  EXPECT_EQ(out[0].second["filename"], "app.py");
  EXPECT_EQ(out[0].second["type"], "image") << out[0].second.dump().substr(0, 300);
  EXPECT_TRUE(out[0].second.value("value", "").starts_with("data:image/png;base64,"));
  EXPECT_EQ(rows("SELECT content_type FROM project_artifact_outputs WHERE artifact_version_id = ?",
                 {"v-app.py"})[0][0],
            "result_flarn_app");
  EXPECT_NE(rows("SELECT thumbnails_json FROM research_sessions WHERE id = ?", {session()})[0][0]
                .value_or("")
                .find("screenshot"),
            std::string::npos);
  // The app's output reached the log and the preview log, stamped line by line.
  EXPECT_TRUE(logs.contains("    [stdout] hello from the app"));
  EXPECT_TRUE(logs.contains("    [stderr] warming up"));
  const std::string text = log_text();
  // The "] " before the text is the end of the stamp, so a match also shows that the line was
  // stamped.
  EXPECT_NE(text.find("] Smoke test started for project " + project_ + " (migrate_classic)\n"),
            std::string::npos);
  EXPECT_NE(text.find("] [stdout] hello from the app\n"), std::string::npos);
  EXPECT_NE(text.find("] App became ready; capturing screenshot"), std::string::npos);
  // The app saw its port and folder, and nothing of the backend's own settings.
  auto env = nlohmann::json::parse(test::read_text(g_app / "projects" / project_ / "env.json"));
  // Unbuffered output lets the app's lines arrive while it is still serving. The relative env.json
  // landing in the project folder shows that the app was started there.
  EXPECT_EQ(env["PYTHONUNBUFFERED"], "1");
  EXPECT_EQ(env["PYTHONPATH"], (g_app / "projects" / project_).string());
  EXPECT_TRUE(env.contains("PORT"));
  EXPECT_FALSE(env.contains("KESTRIN_TEST_SECRET"));
}

TEST_F(SmokeTest, AnAppThatEndsOrNeverServesIsStoppedWithoutAnAttachment) {
  // With pauses of 200 ms, 300 tries allow about a minute and 3 tries about 0.6 seconds of
  // waiting.
  services_->settings.smoke_try_pause = std::chrono::milliseconds(200);
  struct Case {
    const char* app;
    const char* marker;
    // The app that ends gets tries enough for a slow start on a busy machine: its end stops the
    // waiting at once. The one that never serves uses them all.
    int tries;
    // warning is looked for in the captured log, log_line in the project's preview log file.
    const char* warning;
    const char* log_line;
  };
  // The first app exits with code 3 before it opens its port. The second serves, but answers 404,
  // which does not count as ready.
  for (const Case& c :
       {Case{"exits.py", "# EXIT_NOW\n", 300,
             "  Exited early with exit code: 3 -- likely a startup error",
             "] Exited early with exit code: 3\n"},
        Case{"not_found.py", "# NOT_FOUND\n", 3, "  App did not start serving HTTP within 3s",
             "] App did not become ready in time; skipping screenshot.\n"}}) {
    SCOPED_TRACE(c.marker);
    services_->settings.smoke_ready_tries = c.tries;
    log::CaptureSink logs;
    smoke(c.marker, c.app);
    EXPECT_TRUE(logs.contains(c.warning));
    EXPECT_NE(log_text().find(c.log_line), std::string::npos) << log_text();
    EXPECT_TRUE(outputs(c.app).empty());
    EXPECT_EQ(services_->children->live_count(), 0u);
  }
}

TEST_F(SmokeTest, NoInterpreterSkipsTheTest) {
  log::CaptureSink logs;
  component("app.py", std::string(kPreviewApp));
  // The app is stored as usual and only the environment folder is missing, so the skip can have no
  // other cause.
  run_smoke_test(*services_, SmokeTestRun{project_, session(), "app.py", dir_ / "no-env"});
  EXPECT_TRUE(logs.contains("\nSkipping smoke test: no venv python found at " +
                            (dir_ / "no-env" / ".venv" / "bin" / "python").string()));
  // Writing env.json is the first thing the app does, so its absence shows that the app was not
  // started.
  EXPECT_FALSE(fs::exists(g_app / "projects" / project_ / "env.json"));
}

}  // namespace
}  // namespace kestrin::classic_migration
