// Packages that run where they go. A project environment made as the studio makes one (the
// studio's own distributions from its find-links folder, pandas from the package index) gives an
// app package of a generated app and a code-result package of a stored output that the studio's
// serialiser wrote (stats cards, a table, a figure, a text). Each is packed as it travels, unpacked
// into a fresh folder, installed there with uv from its own requirements alone (its wheels folder
// and the package index, through the shared cache, never the studio's find-links), started with
// its Procfile's server, and asked for its page, also from the page that embeds it and from
// another site's page, which only the embedding one may ask with the viewer's credentials.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "artifacts/version_writer.hpp"
#include "deploy/deployment_utils.hpp"
#include "deploy/package.hpp"
#include "deploy/package_builder.hpp"
#include "package_fixture.hpp"
#include "support/db.hpp"
#include "support/served_package.hpp"

namespace kestrin::deploy {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// What the studio's serialiser stores for a display() of stats cards, a table, a figure and a
// text; its thumbnails (which need a browser) are left out.
constexpr std::string_view kStoredOutputScript = R"(import importlib.util
import sys

spec = importlib.util.spec_from_file_location("display_util", sys.argv[1])
du = importlib.util.module_from_spec(spec)
spec.loader.exec_module(du)
du._ensure_pictrel_started = lambda: None
du._generate_thumbnail = lambda *args, **kwargs: None

import pandas as pd
import vexora.express as vx

df = pd.DataFrame({"city": ["Oslo", "Rome", "Bern"], "sales": [9, 2, 1]})
result = [
    {"_display_type": "stats", "stats": [("Rows", f"{len(df):,}"), ("Best city", "Oslo")]},
    {"title": "Sales by city", "df": df},
    {"title": "Sales chart", "fig": vx.bar(df, x="city", y="sales", title="Sales by city")},
    "Oslo sells most.",
]
print(du._dumps(du._serialize_result(result)))
)";

constexpr std::string_view kDashboardApp = R"(import flarn
from flarn import dcc, html
import pandas as pd
import vexora.express as vx

from artifacts import sales_data

app = flarn.Flarn(__name__)
app.layout = html.Div(
    [
        html.H1("Sales dashboard"),
        dcc.Graph(figure=vx.bar(sales_data.totals(), x="city", y="sales")),
    ]
)
)";

constexpr std::string_view kSalesData = R"(import pandas as pd


def totals():
    df = pd.read_csv("uploads/sales.csv")
    return df.groupby("city", as_index=False)["sales"].sum()
)";

// The page that embeds the deployed apps here, as the platform's own address would.
const std::string kStudioPage = "https://studio.example";

class DeployedPackage : public test::PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    open_project_database();
    env_ = root_ / "envs" / "p1";
    write_text(env_ / "pyproject.toml",
               "[project]\nname = \"env\"\nversion = \"0.1.0\"\nrequires-python = \">=3.11\"\n"
               "dependencies = [\"flarn\", \"flarn-embedded\", \"vexora\", \"pandas\"]\n\n"
               "[tool.uv]\nfind-links = [\"" +
                   (test::test_resources() / "resources").string() + "\"]\n");
    for (const char* sub : {"venv", "sync"}) {
      auto made = uv_commands::run_uv_command_with_ssl_fallback(
          ctx(), sub, {"--directory", env_.string()}, "env");
      ASSERT_TRUE(made.has_value()) << made.error().message;
      ASSERT_TRUE(made->succeeded()) << made->err.bytes;
    }
    register_env("p1", metadata::EnvType::ResearchProject, env_, "");
  }
  void TearDown() override {
    conn_ = db::Connection();
    pool_.reset();
    PackageTest::TearDown();
  }

  std::string write_version(const std::string& path, std::string_view code) {
    auto r = artifacts::version_writer::create_or_append_artifact_version(
        conn_, "p1", path, std::string(code), "s1", "agent_generated");
    EXPECT_OK(r);
    return r ? r->version.id : "";
  }

  platform::ProcessResult run(std::vector<std::string> argv, const fs::path& dir) {
    return test::run_in(std::move(argv), dir, children_);
  }

  // The package as the hosted service receives it, unpacked into a fresh folder.
  fs::path unpack(const fs::path& package, const std::string& name) {
    auto zip = zip_package_dir(package);
    EXPECT_OK(zip);
    const fs::path dest = root_ / "deployed" / name;
    test::unzip_into(zip ? *zip : "", dest, children_);
    return dest;
  }

  // The app's layout as the page loads it, and its answers to other sites' pages.
  nlohmann::json serve_and_fetch(const fs::path& dir) {
    test::ServedPackage app(dir, children_);
    EXPECT_TRUE(app.serving()) << app.failure();
    if (!app.serving()) return {};
    test::expect_credentials_only_for(app, {kStudioPage});
    const test::HttpReply layout = app.ask("GET", "/_flarn-layout");
    EXPECT_EQ(layout.status, 200) << layout.body;
    auto parsed = nlohmann::json::parse(layout.body, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << layout.body;
    return parsed;
  }

  // The studio wheels the unpacked package carries.
  static std::set<std::string> carried_wheels(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir / "wheels")) {
      const std::string name = e.path().filename().string();
      names.insert(name.substr(0, name.find('-')));
    }
    return names;
  }

  fs::path env_;
};

TEST_F(DeployedPackage, AppAndCodeResultPackagesInstallAndServeWhereTheyGo) {
  // The stored output of a code step, as the serialiser writes it.
  auto stored =
      run({(env_ / ".venv" / "bin" / "python").string(), "-c", std::string(kStoredOutputScript),
           std::string(KESTRIN_SOURCE_DIR) +
               "/src-kestrin/agent/code_steps/step_utils/python/display_util.py"},
          env_);
  ASSERT_TRUE(stored.succeeded()) << stored.err.bytes;
  const std::string output_json = stored.out.bytes;
  ASSERT_NE(output_json.find(R"("stats": [["Rows", "3"], ["Best city", "Oslo"]])"),
            std::string::npos)
      << output_json;

  write_version("sales_data.py", kSalesData);
  const std::string version = write_version("dashboard.py", kDashboardApp);
  write_text(app_ / "projects" / "p1" / "uploads" / "sales.csv",
             "city,sales\nOslo,4\nRome,2\nOslo,5\nBern,1\n");

  const PackageSource app_source{"dashboard.py", std::nullopt, version};
  PackageServices embedded = services(*pool_);
  embedded.embedding_origins = {kStudioPage};
  auto app = build_deployment_package(embedded, "p1", app_source, true);
  ASSERT_OK(app);
  const PackageSource result_source{std::nullopt, output_json, std::nullopt};
  auto result = build_deployment_package(embedded, "p1", result_source, true);
  ASSERT_OK(result);

  // Every studio distribution the environment's lock holds travels with the app; the requirements
  // name each at the version of its bundled wheel.
  const fs::path app_dir = unpack(app->dir, "app");
  const fs::path result_dir = unpack(result->dir, "result");
  cleanup_deployment_package(app->dir);
  cleanup_deployment_package(result->dir);
  for (const fs::path& dir : {app_dir, result_dir}) {
    const std::set<std::string> wheels = carried_wheels(dir);
    for (const char* dist : {"flarn", "flarn_embedded", "flarn_design_kit", "flarn_ag_grid",
                             "vexora", "pictrel", "tavelle"}) {
      EXPECT_TRUE(wheels.contains(dist)) << dir << ": " << dist;
    }
    const std::string requirements = read_text(dir / "requirements.txt");
    EXPECT_TRUE(requirements.starts_with("--find-links ./wheels\ngunicorn\n\n")) << requirements;
    EXPECT_NE(requirements.find("\nflarn==4.4.0+"), std::string::npos) << requirements;
    EXPECT_NE(requirements.find("\nvexora==6.5.0+"), std::string::npos) << requirements;
  }
  const std::string lock = read_text(app_dir / "uv.lock");
  EXPECT_EQ(lock.find((test::test_resources() / "resources").string()), std::string::npos) << lock;

  const nlohmann::json app_layout = serve_and_fetch(app_dir);
  EXPECT_NE(app_layout.dump().find("Sales dashboard"), std::string::npos) << app_layout.dump();
  EXPECT_NE(app_layout.dump().find("Oslo"), std::string::npos) << app_layout.dump();

  // The wrapper shows every item of the output: the cards with their labels and values, the
  // table's rows, the figure with its title and the text.
  const std::string shown = serve_and_fetch(result_dir).dump();
  for (const char* text : {"Rows", "Best city", "Rome", "Sales by city", "Oslo sells most."}) {
    EXPECT_NE(shown.find(text), std::string::npos) << text << " in " << shown;
  }
}

}  // namespace
}  // namespace kestrin::deploy
