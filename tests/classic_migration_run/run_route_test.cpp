#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/start.hpp"
#include "common/logging.hpp"
#include "credentials/scope.hpp"
#include "support/assert_ok.hpp"
#include "support/classic_auto_migration.hpp"
#include "support/classic_project.hpp"
#include "support/db.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/python_env.hpp"
#include "support/temp_dir.hpp"
#include "utils/global_state.hpp"

namespace kestrin::classic_migration {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;

// The classic app: embedded through the classic host's plug-in, serving one page.
constexpr std::string_view kRouteApp = R"py(import os
import flarn
import flarn_embedded
from flarn import html

app = flarn.Flarn(__name__, plugins=[flarn_embedded.Embeddable()])
app.layout = html.Div("Sales overview")

if __name__ == "__main__":
    app.run(port=int(os.environ.get("PORT", "8050")))
)py";

constexpr std::string_view kChart = R"py(import pandas as pd
from helpers import label


def component():
    return {"test_inputs": {"n": {"default": 3}}}


def update(region, n):
    frame = pd.read_csv("data/sales.csv")
    return ({"label": label(region), "rows": int(len(frame)) + n - 3}, None)
)py";

constexpr std::string_view kTable = R"py(def component():
    return {"test_inputs": {}}


def update_orders(region="all"):
    return (["id"], [{"id": 1, "region": region}, {"id": 2, "region": region}])
)py";

// A table saved by an editor in Latin-1: the "é" is one byte, which the file must keep.
constexpr std::string_view kLatin1Table =
    "# -*- coding: latin-1 -*-\n# caf\xe9 orders\n"
    "def component():\n    return {\"test_inputs\": {}}\n\n\n"
    "def update(region=\"all\"):\n    return ([\"caf\xe9\"], [{\"caf\xe9\": region}])\n";

constexpr std::string_view kFilter = R"py(def component():
    return {"test_inputs": {"region": {"default": "EU"}}}
)py";

class ClassicMigrationRouteTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::set_stderr_enabled(false);
    app_ = dir_ / "app data";
    fs::create_directories(app_);
    sidecar_ = dir_ / "sidecar";
    fs::create_directories(sidecar_);
    fs::create_symlink(KESTRIN_UV_PROGRAM, sidecar_ / "uv");
    fs::create_directories(test::shared_uv_cache());
    fs::create_directory_symlink(test::shared_uv_cache(), app_ / "uv-cache");
    utils::set_global_python_binary_path(test::runtime_interpreter().string());
  }
  void TearDown() override { backend_.reset(); }

  void start() {
    backend_.reset();
    api::KestrinConfig config;
    config.app_data_path = app_;
    config.http_port = 0;
    config.keyring_path = dir_ / "keyring.json";
    config.sample_documents.emplace();
    config.sidecar_path = sidecar_;
    config.resources_path = test::test_resources();
    config.prune_uv_cache = false;
    logs_.clear();
    auto started = api::start_kestrin(config);
    ASSERT_OK(started);
    backend_ = std::move(*started);
    ASSERT_TRUE(test::classic_auto_migration_scanned(logs_));
  }

  test::HttpReply call(std::string_view method, const std::string& target,
                       const std::string& body = {}) {
    return test::request(backend_->http_port(), method, target,
                         {{"Content-Type", "application/json"}}, body);
  }
  json status_of(const std::string& id) {
    auto r = call("GET", "/api/classic-projects/" + id + "/migrate/status");
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body, nullptr, false);
  }
  // Waits until the project's migration has ended, however long the environment takes.
  json finished(const std::string& id) {
    json s;
    EXPECT_TRUE(test::eventually(
        [&] {
          s = status_of(id);
          return s["status"] == "migrated" || s["status"] == "failed";
        },
        std::chrono::minutes(10)));
    return s;
  }

  std::vector<std::vector<std::string>> rows(const std::string& sql,
                                             const std::vector<db::Value>& binds = {}) {
    std::vector<std::vector<std::string>> out;
    auto conn = test::open_db(app_ / "databases" / "vexora_studio.db");
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st.has_value()) << sql;
    if (!st || !st->bind_all(binds)) return out;
    while (st->step().value_or(false)) {
      std::vector<std::string> row;
      for (int i = 0; i < st->column_count(); ++i) {
        row.push_back(st->is_null(i) ? "<null>" : st->get_text(i));
      }
      out.push_back(std::move(row));
    }
    return out;
  }

  // A classic project with an app, a chart, a data table, a filter, a helper module, a package,
  // a data file, its dependency file and one deployment.
  void classic_sales(const std::string& id) {
    test::ClassicProjectFixture c(app_, id);
    c.row("Sales", "Quarterly sales numbers", std::string("team-1"))
        .file("app.py", std::string(kRouteApp))
        .file("charts/sales.py", std::string(kChart))
        .file("tables/orders.py", std::string(kTable))
        .file("filters.py", std::string(kFilter))
        .file("helpers.py", "def label(region):\n    return 'Sales ' + region\n")
        .file("pkg/__init__.py", "")
        .file("data/sales.csv", "month,total\njan,1\nfeb,2\nmar,3\n")
        .file("tables/legacy.py", std::string(kLatin1Table))
        .file("notes: q1?.txt", "kept\n")
        .file("tables/q1:eu.py", std::string(kTable))
        // The classic project's own find-links name its old installation's folder; the studio's
        // packages are on no index, so only the studio's own folder lets them install.
        .file("pyproject.toml",
              "[project]\nname = \"sales\"\nversion = \"0.1.0\"\nrequires-python = \">=3.11\"\n"
              "dependencies = [\"pandas\", \"tavelle\"]\n\n[tool.uv]\nfind-links = "
              "[\"/opt/classic-studio/resources\"]\n")
        .component("c-app", "APP", "app.py")
        .component("c-chart", "CHART", "charts/sales.py")
        .component("c-table", "DATA_TABLE", "tables/orders.py")
        .component("c-legacy", "DATA_TABLE", "tables/legacy.py")
        .component("c-filter", "FILTER", "filters.py")
        .component("c-q1", "DATA_TABLE", "tables/q1:eu.py")
        .version("c-chart", 1, "Sales chart", "  Plot the monthly sales  ")
        .deployment("d-1", "app-sales", "flarn_enterprise", std::string("sales"));
  }

  log::CaptureSink logs_;
  test::TempDir dir_{"classic-route"};
  fs::path app_, sidecar_;
  std::unique_ptr<api::Backend> backend_;
};

TEST_F(ClassicMigrationRouteTest, AClassicProjectMigratedThroughTheRouteBecomesAResearchProject) {
  start();
  classic_sales("c-sales");
  ASSERT_OK(backend_->runtime().credentials->set_credential(
      credentials::kProjectService, credentials::project_credential_scope("c-sales"),
      {{"API_KEY", "k-123"}}));

  auto queued =
      call("POST", "/api/classic-projects/migrate", R"({"project_ids": ["c-sales", "c-sales"]})");
  ASSERT_EQ(queued.status, 200) << queued.body;
  EXPECT_EQ(json::parse(queued.body),
            json::parse(R"({"results": [{"project_id": "c-sales", "status": "queued"},
                         {"project_id": "c-sales", "status": "already_queued"}]})"));
  const fs::path marker = app_ / "uploads" / "c-sales" / "migrated";

  // The backend stops while uv builds the environment: the attempt stays unfinished, with no
  // failure recorded, so that the next start takes it up again.
  ASSERT_TRUE(test::eventually(
      [&] { return logs_.contains("Provisioning a dedicated venv for the new project"); },
      std::chrono::minutes(2)));
  backend_.reset();
  const json cut = json::parse(read_text(marker));
  EXPECT_EQ(cut["completed"], false) << cut.dump();
  EXPECT_FALSE(cut.contains("failure")) << cut.dump();
  const std::string stopped = cut["research_project_id"];
  ASSERT_FALSE(stopped.empty());

  start();
  json done = finished("c-sales");
  ASSERT_EQ(done["status"], "migrated") << done.dump();
  const std::string rid = done["research_project_id"];
  EXPECT_NE(rid, stopped);
  EXPECT_TRUE(rows("SELECT id FROM research_projects WHERE id = ?", {stopped}).empty());
  // Each progress line once.
  for (const char* line : {"Created research project 'Sales'", "Created seed session",
                           "Seeded migration context message into session"}) {
    EXPECT_EQ(logs_.count(line), 1u) << line;
  }

  // The marker names the project, says completed, and says which file got another name.
  EXPECT_EQ(read_text(marker), "{\"research_project_id\":\"" + rid +
                                   "\",\"completed\":true,\"renamed_files\":{\"notes: "
                                   "q1?.txt\":\"notes_ q1_.txt\",\"tables/q1:eu.py\":"
                                   "\"tables/q1_eu.py\"}}");
  EXPECT_EQ(rows("SELECT name, team_id FROM research_projects WHERE id = ?", {rid}),
            (std::vector<std::vector<std::string>>{{"Sales", "team-1"}}));
  auto sessions =
      rows("SELECT id, prompt, status, name FROM research_sessions WHERE project_id = ?", {rid});
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0][1], "Migrated from classic project 'Sales'");
  EXPECT_EQ(sessions[0][2], "done");
  auto steps = rows(
      "SELECT sequence_number, step_type, content_json FROM research_steps WHERE "
      "session_id = ?",
      {sessions[0][0]});
  ASSERT_EQ(steps.size(), 1u);
  const json human = json::parse(steps[0][2]);
  EXPECT_EQ(human["content_type"], "human");
  EXPECT_NE(human["text"].get<std::string>().find("- Sales chart (CHART): Plot the monthly sales"),
            std::string::npos);

  // Every file needed at run time is an artifact with one version; the package marker is a
  // plain file and the dependency file none.
  std::vector<std::string> paths;
  for (auto& r :
       rows("SELECT path FROM project_artifacts WHERE project_id = ? ORDER BY path", {rid})) {
    paths.push_back(r[0]);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"app.py", "charts/sales.py", "data/sales.csv",
                                             "filters.py", "helpers.py", "notes_ q1_.txt",
                                             "tables/legacy.py", "tables/orders.py",
                                             "tables/q1_eu.py"}));
  EXPECT_EQ(
      rows("SELECT COUNT(v.id) FROM project_artifacts a LEFT JOIN project_artifact_versions v "
           "ON v.artifact_id = a.id WHERE a.project_id = ? GROUP BY a.id HAVING COUNT(v.id) "
           "<> 1",
           {rid}),
      (std::vector<std::vector<std::string>>{}));
  const fs::path project = app_ / "projects" / rid;
  EXPECT_TRUE(fs::exists(project / "artifacts" / "pkg" / "__init__.py"));
  EXPECT_EQ(read_text(project / "uploads" / "sales.csv"), "month,total\njan,1\nfeb,2\nmar,3\n");

  // The sources are patched for the research project's layout.
  struct Patch {
    const char* file;
    const char* present;
    const char* absent;
  };
  for (const Patch& p :
       {Patch{"app.py", "app = flarn.Flarn(__name__", "flarn_embedded"},
        Patch{"charts/sales.py", "from artifacts.helpers import label", "\"data/sales.csv\""},
        Patch{"charts/sales.py", "\"uploads/sales.csv\"", "from helpers import"},
        Patch{"charts/sales.py", "from artifacts.filters import component as _filter_component",
              "\n\n\n\n\n"},
        Patch{"tables/orders.py", "def display():", "from artifacts.tables"}}) {
    SCOPED_TRACE(p.file);
    const std::string text = read_text(project / "artifacts" / p.file);
    EXPECT_NE(text.find(p.present), std::string::npos) << text;
    EXPECT_EQ(text.find(p.absent), std::string::npos) << text;
  }
  // The environment is the project's own, with the packages every research project needs,
  // found in the studio's own folder.
  EXPECT_TRUE(fs::exists(project / ".venv"));
  const std::string pyproject = read_text(project / "pyproject.toml");
  EXPECT_NE(pyproject.find("vexora>=6.5.0,<7"), std::string::npos);
  EXPECT_NE(pyproject.find(json((test::test_resources() / "resources").string()).dump()),
            std::string::npos)
      << pyproject;
  EXPECT_EQ(pyproject.find("/opt/classic-studio"), std::string::npos) << pyproject;

  // The components ran for real previews and the app's smoke test left its screenshot.
  auto outputs = [&](const std::string& path) {
    return rows(
        "SELECT o.status, o.output_snapshot FROM project_artifact_outputs o JOIN "
        "project_artifact_versions v ON v.id = o.artifact_version_id JOIN project_artifacts a ON "
        "a.id = v.artifact_id WHERE a.project_id = ? AND a.path = ? AND o.output_snapshot IS NOT "
        "NULL",
        {rid, path});
  };
  auto chart = outputs("charts/sales.py");
  ASSERT_EQ(chart.size(), 1u);
  EXPECT_EQ(chart[0][0], "success") << chart[0][1];
  EXPECT_NE(chart[0][1].find("Sales EU"), std::string::npos) << chart[0][1];
  auto table = outputs("tables/orders.py");
  ASSERT_EQ(table.size(), 1u);
  EXPECT_NE(table[0][1].find("dataframe"), std::string::npos) << table[0][1];
  // A component stored under another name runs from that artifact.
  auto renamed = outputs("tables/q1_eu.py");
  ASSERT_EQ(renamed.size(), 1u);
  EXPECT_EQ(renamed[0][0], "success") << renamed[0][1];
  EXPECT_NE(renamed[0][1].find("dataframe"), std::string::npos) << renamed[0][1];
  auto app = outputs("app.py");
  ASSERT_EQ(app.size(), 1u);
  EXPECT_NE(app[0][1].find("data:image/png;base64,"), std::string::npos);
  // The Latin-1 table ran, and its file still holds the classic bytes after its result was
  // stored.
  auto legacy = outputs("tables/legacy.py");
  ASSERT_EQ(legacy.size(), 1u);
  EXPECT_EQ(legacy[0][0], "success") << legacy[0][1];
  EXPECT_NE(read_text(project / "artifacts" / "tables" / "legacy.py").find("# caf\xe9 orders\n"),
            std::string::npos);

  // The classic deployment became the app artifact's deployment record.
  EXPECT_EQ(rows("SELECT a.path, d.app_id, d.platform, d.slug FROM artifact_deployment d JOIN "
                 "project_artifacts a ON a.id = d.artifact_id WHERE a.project_id = ?",
                 {rid}),
            (std::vector<std::vector<std::string>>{
                {"app.py", "app-sales", "flarn_enterprise", "sales"}}));

  // The credentials moved with it; the classic record stays.
  EXPECT_EQ(
      backend_->runtime().credentials->get_credential(
          credentials::kProjectService, credentials::project_credential_scope(rid), "API_KEY"),
      "k-123");
  EXPECT_EQ(backend_->runtime().credentials->get_credential(
                credentials::kProjectService, credentials::project_credential_scope("c-sales"),
                "API_KEY"),
            "k-123");

  // A second request finds it migrated.
  auto again = call("POST", "/api/classic-projects/migrate", R"({"project_ids": ["c-sales"]})");
  EXPECT_EQ(json::parse(again.body)["results"][0]["status"], "already_migrated");
  auto all = json::parse(call("GET", "/api/classic-projects/migrate/status").body);
  EXPECT_EQ(all["statuses"]["c-sales"]["status"], "migrated");
}

TEST_F(ClassicMigrationRouteTest, StartMigratesEachUnmarkedClassicProjectOnce) {
  start();
  // A classic project without files fails and is recorded; one without a dependency file
  // migrates without an environment.
  test::ClassicProjectFixture empty(app_, "c-empty");
  empty.row("Empty");
  test::ClassicProjectFixture plain(app_, "c-plain");
  plain.row("Plain").file("notes.py", "x = 1\n");
  backend_.reset();

  start();
  EXPECT_EQ(finished("c-plain")["status"], "migrated");
  EXPECT_EQ(finished("c-empty")["status"], "failed");
  EXPECT_EQ(
      read_text(app_ / "uploads" / "c-empty" / "migrated"),
      R"({"research_project_id":"","completed":false,"failure":"classic project not found"})");
  EXPECT_EQ(rows("SELECT id FROM research_projects").size(), 1u);

  // The next start queues neither the migrated nor the failed project.
  start();
  EXPECT_EQ(status_of("c-plain")["status"], "migrated");
  EXPECT_EQ(status_of("c-empty")["status"], "failed");
  EXPECT_FALSE(backend_->runtime().classic_migrations->entry("c-plain").has_value());
  EXPECT_EQ(rows("SELECT id FROM research_projects").size(), 1u);
}

TEST_F(ClassicMigrationRouteTest, AnUnfinishedAttemptsOwnProjectGoesAndAForeignOneStays) {
  start();
  test::ClassicProjectFixture c(app_, "c-retry");
  c.row("Retry").file("notes.py", "x = 1\n");
  const fs::path marker = app_ / "uploads" / "c-retry" / "migrated";
  // The status says migrated once the marker does, a moment before the worker lets go of the
  // project; a request in between would find it still running.
  const std::string succeeded = "[classic_migration] migration succeeded for project c-retry";
  auto released = [&](size_t runs) {
    EXPECT_TRUE(test::eventually([&] { return logs_.count(succeeded) >= runs; }));
  };
  auto migrate = [&] {
    const size_t runs = logs_.count(succeeded);
    auto r = call("POST", "/api/classic-projects/migrate", R"({"project_ids": ["c-retry"]})");
    EXPECT_EQ(json::parse(r.body)["results"][0]["status"], "queued") << r.body;
    json done = finished("c-retry");
    EXPECT_EQ(done["status"], "migrated") << done.dump();
    released(runs + 1);
    return done["research_project_id"].get<std::string>();
  };
  // An attempt that stopped after creating its project leaves an unfinished marker naming it.
  auto leave_unfinished = [&](const std::string& rid) {
    test::write_text(marker, "{\"research_project_id\":\"" + rid + "\",\"completed\":false}");
    backend_.reset();
    start();
  };
  const std::string first = migrate();
  leave_unfinished(first);
  // The restart's automatic migration retries it; the retry deletes the attempt's project.
  json retried = finished("c-retry");
  ASSERT_EQ(retried["status"], "migrated") << retried.dump();
  released(1);
  const std::string second = retried["research_project_id"];
  EXPECT_NE(second, first);
  EXPECT_TRUE(rows("SELECT id FROM research_projects WHERE id = ?", {first}).empty());
  EXPECT_FALSE(fs::exists(app_ / "projects" / first));

  // Without a restart: an unfinished marker and a new request.
  auto retry_of = [&](const std::string& rid) {
    test::write_text(marker, "{\"research_project_id\":\"" + rid + "\",\"completed\":false}");
    return migrate();
  };
  auto exec = [&](const std::string& sql, const std::vector<db::Value>& binds) {
    auto conn = test::open_db(app_ / "databases" / "vexora_studio.db");
    ASSERT_OK(conn.execute(sql, binds)) << sql;
  };
  auto seed_of = [&](const std::string& rid) {
    auto s = rows("SELECT id FROM research_sessions WHERE project_id = ?", {rid});
    return s.empty() ? std::string() : s[0][0];
  };
  // What the user may have done in the attempt's project; each keeps the project.
  struct Work {
    const char* name;
    std::function<void(const std::string& rid)> add;
  };
  const std::vector<Work> work = {
      {"a session of the user's own",
       [&](const std::string& rid) {
         exec(
             "INSERT INTO research_sessions (id, prompt, status, project_id, created_at, "
             "updated_at) VALUES (?, 'My own analysis', 'done', ?, '2024-01-01 00:00:00', "
             "'2024-01-01 00:00:00')",
             {"s-user-" + rid, rid});
       }},
      {"a message added to the seed session",
       [&](const std::string& rid) {
         exec(
             "INSERT INTO research_steps (id, session_id, sequence_number, step_type, "
             "content_json, created_at) VALUES (?, ?, 1, 'human', "
             "'{\"content_type\":\"human\",\"text\":\"and by region?\"}', "
             "'2024-01-01 00:00:00')",
             {"st-user-" + rid, seed_of(rid)});
       }},
      {"an edit of a migrated file",
       [&](const std::string& rid) {
         exec(
             "INSERT INTO project_artifact_versions (id, artifact_id, session_id, code, "
             "created_at) SELECT 'v-user-' || id, id, NULL, 'x = 2\n', '2030-01-01 00:00:00' "
             "FROM project_artifacts WHERE project_id = ?",
             {rid});
       }},
  };
  std::string current = second;
  for (const Work& w : work) {
    SCOPED_TRACE(w.name);
    w.add(current);
    const size_t before = rows("SELECT id FROM research_projects").size();
    const std::string next = retry_of(current);
    EXPECT_NE(next, current);
    EXPECT_EQ(rows("SELECT id FROM research_projects WHERE id = ?", {current}).size(), 1u);
    EXPECT_TRUE(fs::exists(app_ / "projects" / current / "artifacts" / "notes.py"));
    EXPECT_TRUE(logs_.contains("'" + current + "' is kept, since "));
    EXPECT_EQ(rows("SELECT id FROM research_projects").size(), before + 1);
    current = next;
  }
  EXPECT_EQ(
      rows("SELECT prompt FROM research_sessions WHERE project_id = ? ORDER BY prompt", {second}),
      (std::vector<std::vector<std::string>>{{"Migrated from classic project 'Retry'"},
                                             {"My own analysis"}}));

  // An attempt cut short before its seed session, or before its project row, leaves nothing of
  // the user's: it goes.
  const std::string crashed = "11111111-1111-4111-8111-111111111111";
  exec(
      "INSERT INTO research_projects (id, name, created_at, updated_at) VALUES (?, 'Retry', "
      "'2024-01-01 00:00:00', '2024-01-01 00:00:00')",
      {crashed});
  const std::string after_empty = retry_of(crashed);
  EXPECT_TRUE(rows("SELECT id FROM research_projects WHERE id = ?", {crashed}).empty());
  const std::string after_unwritten = retry_of("00000000-0000-4000-8000-000000000000");
  EXPECT_NE(after_unwritten, after_empty);
}

TEST_F(ClassicMigrationRouteTest, AHostileClassicDatabaseWritesNothingOutsideTheProject) {
  start();
  test::ClassicProjectFixture c(app_, "c-bad");
  const fs::path pwned = dir_ / "pwned";
  c.row("Bad")
      .file("app.py", "print('app')\n")
      .file("charts/c.py", std::string(kTable))
      .component("c-1", "CHART", "charts/c.py")
      // A component outside the classic folder, and a filter whose module name carries code after
      // a quote and after a newline.
      .component("c-2", "CHART", "", "C:\\x\\uploads\\c-bad\\..\\..\\escape.py")
      .component("c-3", "FILTER", "",
                 "uploads/c-bad/f\"); open(r'" + pwned.string() + "', 'w'); (\"\nopen(r'" +
                     pwned.string() + "', 'w')\n");
  fs::create_directories(app_ / "escape-target");
  auto r = call("POST", "/api/classic-projects/migrate", R"({"project_ids": ["c-bad"]})");
  ASSERT_EQ(r.status, 200);
  json done = finished("c-bad");
  EXPECT_FALSE(fs::exists(pwned));
  EXPECT_FALSE(fs::exists(app_ / "escape.py"));
  if (done["status"] == "migrated") {
    const fs::path project = app_ / "projects" / done["research_project_id"].get<std::string>();
    const std::string chart = read_text(project / "artifacts" / "charts" / "c.py");
    EXPECT_EQ(chart.find("open(r'"), std::string::npos) << chart;
  }
}

}  // namespace
}  // namespace kestrin::classic_migration
