// Deployments to the self-hosted platform end to end: the real server, a real app package of a
// real project (its environment locked by the real uv), and the platform's stand-in with git's
// own http-backend. A first deployment creates the app and pushes the package, the record and the
// address follow; a re-deployment pushes to the recorded app; the platform's failures answer with
// their texts and leave no record.
#include "db/settings.hpp"
#include "fakes/fx_platform.hpp"
#include "fixture.hpp"
#include "handlers/runtime.hpp"
#include "support/python_env.hpp"
#include "support/served_package.hpp"

namespace kestrin::test {
namespace {

using fakes::FakeFxPlatform;
using Doc = FakeFxPlatform::Doc;

class FxDeployTest : public AppProjectDeploymentsTest {
 protected:
  void configure(api::KestrinConfig& config) override {
    AppProjectDeploymentsTest::configure(config);
    config.fx_platform.base_url = platform_.base_url();
  }
  void SetUp() override {
    DeploymentsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(sign_in_to_the_fx_platform());
    set_up_app_project();
  }

  // A new clone of the branch main of the app's repository, as the platform checks it out.
  std::filesystem::path clone_pushed(const std::string& slug) {
    const auto clone = dir_.path() / ("clone-" + std::to_string(++clones_));
    platform::ProcessSpec spec;
    spec.argv = {"git",         "clone", "-q", "-b", "main", platform_.repository(slug).string(),
                 clone.string()};
    auto r = platform::run_process(spec, *handlers::runtime()->children);
    EXPECT_TRUE(r.has_value() && r->succeeded());
    return clone;
  }

  // The files on the branch main of the app's repository.
  std::set<std::string> pushed_files(const std::string& slug) {
    const auto clone = clone_pushed(slug);
    std::set<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(clone);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string rel = std::filesystem::relative(it->path(), clone).generic_string();
      if (!it->is_directory() && !rel.starts_with(".git/")) out.insert(rel);
    }
    return out;
  }

  FakeFxPlatform platform_{dir_.path() / "platform", "fx-token", "ada"};
  int clones_ = 0;
};

TEST_F(FxDeployTest, AnAppIsCreatedPushedRecordedAddressedAndPushedAgain) {
  auto reply = call("POST", deployments(), "{}");
  ASSERT_EQ(reply.status, 201) << reply.body;
  auto body = nlohmann::json::parse(reply.body);
  const std::string slug = body["app_id"];
  EXPECT_EQ(body["message"], "Deployment of Sales Overview to Flarn Enterprise initiated");
  EXPECT_EQ(body["platform"], "flarn_enterprise");
  EXPECT_EQ(body["host"], "fx.example.com");
  EXPECT_EQ(body["slug"], slug);
  EXPECT_EQ(body["app_url"], "https://fx.example.com/" + slug);
  EXPECT_EQ(platform_.documents(),
            (std::vector<Doc>{Doc::Lookup, Doc::Create, Doc::Lookup, Doc::Update, Doc::Me}));
  const auto files = pushed_files(slug);
  EXPECT_TRUE(files.contains("app.py"));
  EXPECT_TRUE(files.contains("artifacts/helpers/data.py"));
  EXPECT_TRUE(files.contains("Procfile"));
  EXPECT_TRUE(files.contains("requirements.txt"));
  EXPECT_FALSE(files.contains("artifacts/unused.py"));
  EXPECT_TRUE(
      record(artifact_id_).starts_with(slug + "|flarn_enterprise|fx.example.com|" + slug + "|1|"));

  auto url = call("GET", "/api/research-projects/artifacts/" + artifact_id_ + "/deployment/url");
  EXPECT_EQ(url.status, 200);
  EXPECT_EQ(url.body, R"({"app_url":"https://fx.example.com/)" + slug +
                          R"(","is_view_private":null,"reconciled":false})");

  platform_.set_status(
      slug, nlohmann::json::parse(R"([{"status":"FAILED","created_at":"2026-01-01T10:00:00Z"}])"),
      nlohmann::json::parse(
          R"([{"status":"RUNNING","created_at":"2026-01-01T09:00:00Z","workspace":false}])"));
  auto status =
      call("GET", "/api/research-projects/artifacts/" + artifact_id_ + "/deployment/status");
  EXPECT_EQ(status.status, 200);
  EXPECT_EQ(status.body, R"({"status":"RUNNING_WITH_FAILED_BUILD","reconciled":false})");

  // A re-deployment pushes to the recorded app without looking it up or creating it.
  const size_t before = platform_.documents().size();
  reply = call("PUT", deployments(), "{}");
  ASSERT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(nlohmann::json::parse(reply.body)["message"], "App " + slug + " updated successfully");
  auto docs = platform_.documents();
  EXPECT_EQ(std::vector<Doc>(docs.begin() + static_cast<long>(before), docs.end()),
            std::vector<Doc>{Doc::Me});
  EXPECT_EQ(pushed_files(slug), files);
}

TEST_F(FxDeployTest, ThePlatformsFailuresAnswerWithTheirTextsAndLeaveNoRecord) {
  fakes::FakeReply errors;
  errors.content_type = "application/json";
  errors.pieces = {R"({"data":null,"errors":[{"message":"slug taken"}]})"};
  platform_.script(Doc::Lookup, errors);
  auto reply = call("POST", deployments(), "{}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"Flarn Enterprise error: GraphQL error: slug taken"})");
  EXPECT_EQ(record(artifact_id_), "");

  // A token the platform refuses.
  ASSERT_TRUE(handlers::runtime()->tokens->store_access_token("wrong").has_value());
  reply = call("POST", deployments(), "{}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"Flarn Enterprise error: )")) << reply.body;
  EXPECT_EQ(record(artifact_id_), "");

  // The platform unreachable.
  platform_.stop();
  ASSERT_TRUE(handlers::runtime()->tokens->store_access_token("fx-token").has_value());
  reply = call("POST", deployments(), "{}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_TRUE(reply.body.starts_with(R"({"error":"Flarn Enterprise error: HTTP error: )"))
      << reply.body;
  EXPECT_EQ(record(artifact_id_), "");
}

// A platform on the user's own machine, named in the settings as plain http to a loopback
// address, with no install-wide address: both endpoints are reached there, the push too.
class FxOwnMachineTest : public FxDeployTest {
 protected:
  void configure(api::KestrinConfig& config) override {
    FxDeployTest::configure(config);
    config.fx_platform.base_url.clear();
  }
  void SetUp() override {
    FxDeployTest::SetUp();
    if (HasFatalFailure()) return;
    exec("UPDATE settings SET fx_client_url = ?", {platform_.base_url() + "/"});
  }
};

TEST_F(FxOwnMachineTest, APlatformOnTheUsersMachineIsReachedOverPlainHttp) {
  auto reply = call("POST", deployments(), "{}");
  ASSERT_EQ(reply.status, 201) << reply.body;
  const auto body = nlohmann::json::parse(reply.body);
  const std::string slug = body["app_id"];
  const std::string host = platform_.base_url().substr(std::string("http://").size());
  EXPECT_EQ(body["host"], host);
  EXPECT_TRUE(pushed_files(slug).contains("app.py"));
  auto status =
      call("GET", "/api/research-projects/artifacts/" + artifact_id_ + "/deployment/status");
  EXPECT_EQ(status.status, 200) << status.body;
  reply = call("PUT", deployments(), "{}");
  EXPECT_EQ(reply.status, 200) << reply.body;
}

// A project locked against the studio's wheels, which a later build of the studio replaced by
// wheels of new build labels before the deployment (the resources folder is a copy of the test's
// own, so that it can be rebuilt).
class FxRebuiltWheelsTest : public FxDeployTest {
 protected:
  void configure(api::KestrinConfig& config) override {
    FxDeployTest::configure(config);
    std::filesystem::create_directories(resources_ / "resources");
    for (const auto& wheel : std::filesystem::directory_iterator(test_resources() / "resources")) {
      if (wheel.path().extension() != ".whl") continue;
      std::filesystem::copy_file(wheel.path(), resources_ / "resources" / wheel.path().filename());
    }
    config.resources_path = resources_;
  }
  void SetUp() override {
    FxDeployTest::SetUp();
    if (HasFatalFailure()) return;
    const auto env = dir_.path() / "envs" / "p1";
    write_text(env / "pyproject.toml",
               "[project]\nname = \"env\"\nversion = \"0.1.0\"\nrequires-python = \">=3.11\"\n"
               "dependencies = [\"flarn\", \"flarn-embedded\"]\n\n[tool.uv]\nfind-links = [\"" +
                   (resources_ / "resources").string() + "\"]\n");
    uv_commands::UvContext uv{*handlers::runtime()->children, {}, {}};
    auto locked = uv_commands::run_uv_command_with_ssl_fallback(
        uv, "lock", {"--directory", env.string()}, "env");
    ASSERT_TRUE(locked.has_value()) << locked.error().message;
    ASSERT_TRUE(locked->succeeded()) << locked->err.bytes;
    locked_ = read_text(env / "uv.lock");
    const std::string version =
        write("sales_overview.py",
              "import flarn\nfrom flarn import html\n\napp = flarn.Flarn(__name__)\n"
              "app.layout = html.Div([html.H1(\"Sales overview\")])\n");
    add_output("o2", version, "success", "result_flarn_app", std::nullopt, "2026-01-03 00:00:00");
  }

  // Builds every studio wheel again as the build does, with content of its own and so under a
  // new build label; the earlier wheels leave the folder.
  void rebuild_studio_wheels() {
    constexpr std::string_view kRebuild = R"py(import pathlib, shutil, sys, zipfile
sys.path.insert(0, sys.argv[1])
import studio_wheels
folder, work = pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])
work.mkdir()
for wheel in sorted(folder.glob("*.whl")):
    built = work / wheel.name
    shutil.copy(wheel, built)
    with zipfile.ZipFile(built, "a") as zf:
        zf.writestr("rebuilt.txt", "a later build")
    studio_wheels.relabel(built, folder)
)py";
    auto rebuilt =
        run_in({"python3", "-c", std::string(kRebuild), std::string(KESTRIN_SOURCE_DIR) + "/cmake",
                (resources_ / "resources").string(), (dir_.path() / "rebuild").string()},
               dir_.path(), *handlers::runtime()->children);
    ASSERT_TRUE(rebuilt.succeeded()) << rebuilt.err.bytes;
  }

  // The wheel file names below the find-links folder.
  std::set<std::string> studio_wheels() const {
    std::set<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(resources_ / "resources")) {
      out.insert(e.path().filename().string());
    }
    return out;
  }

  std::filesystem::path resources_ = dir_.path() / "studio resources";
  std::string locked_;
};

TEST_F(FxRebuiltWheelsTest, TheLockIsBroughtToTheRebuiltWheelsAndTheAppInstallsAndServes) {
  const std::set<std::string> before = studio_wheels();
  rebuild_studio_wheels();
  const std::set<std::string> after = studio_wheels();
  ASSERT_EQ(after.size(), before.size());
  for (const std::string& wheel : before) {
    ASSERT_FALSE(after.contains(wheel)) << wheel;
    if (wheel.starts_with("flarn")) {
      ASSERT_NE(locked_.find(wheel), std::string::npos) << wheel;
    }
  }

  auto reply = call("POST", deployments(), "{}");
  ASSERT_EQ(reply.status, 201) << reply.body;
  const std::string slug = nlohmann::json::parse(reply.body)["app_id"];
  const auto dir = clone_pushed(slug);
  // The package carries the wheels the studio has now, and its lock and requirements name them.
  const std::string lock = read_text(dir / "uv.lock");
  const std::string requirements = read_text(dir / "requirements.txt");
  for (const std::string& wheel : after) {
    if (!wheel.starts_with("flarn")) continue;
    EXPECT_TRUE(std::filesystem::exists(dir / "wheels" / wheel)) << wheel;
    EXPECT_NE(lock.find(wheel), std::string::npos) << wheel;
  }
  for (const std::string& wheel : before) {
    EXPECT_EQ(lock.find(wheel), std::string::npos) << wheel;
  }
  EXPECT_NE(requirements.find("\nflarn==4.4.0+"), std::string::npos) << requirements;

  ServedPackage app(dir, *handlers::runtime()->children);
  ASSERT_TRUE(app.serving()) << app.failure();
  EXPECT_NE(app.ask("GET", "/_flarn-layout").body.find("Sales overview"), std::string::npos);
  // The platform's pages may call the app with the viewer's credentials; no other site's page
  // may, nor a page that a viewer's own machine serves where the studio's backend listens here.
  const std::string port = std::to_string(backend_->http_port());
  expect_credentials_only_for(app, {"https://fx.example.com"},
                              {"http://127.0.0.1:" + port, "http://localhost:" + port});
}

TEST_F(FxRebuiltWheelsTest, AWheelTheStudioNoLongerShipsIsRefusedByName) {
  std::string gone;
  for (const auto& e : std::filesystem::directory_iterator(resources_ / "resources")) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("flarn_ag_grid-")) gone = name;
  }
  ASSERT_FALSE(gone.empty());
  std::filesystem::remove(resources_ / "resources" / gone);

  auto reply = call("POST", deployments(), "{}");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, nlohmann::json({{"error",
                                         "Failed to build deployment package: The "
                                         "project's lock names the studio wheel " +
                                             gone + ", which this studio does not have"}})
                            .dump());
  EXPECT_EQ(record(artifact_id_), "");
}

}  // namespace
}  // namespace kestrin::test
