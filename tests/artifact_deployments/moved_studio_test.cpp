// A project's own environment after the studio moved: the real server, the real uv with the
// shipped runtime and the studio's wheels (the app framework and its embedding package from the
// studio's folder, the rest from the package index), and the self-hosted platform's stand-in.
// The environment is made as the agent's first install makes one while the studio's folder is
// in one place; between two starts the folder moves and its wheels are rebuilt under new labels;
// then an install, the app's preview and a deployment of the app in that project succeed, and
// what they use is the studio's wheels as they are now.

#include "db/settings.hpp"
#include "environments/project_dependencies.hpp"
#include "fakes/fx_platform.hpp"
#include "fixture.hpp"
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"
#include "support/loopback_port.hpp"
#include "support/python_env.hpp"
#include "utils/global_state.hpp"

namespace kestrin::test {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr std::string_view kMovedStudioDashboard = R"py(import flarn
from flarn import html

app = flarn.Flarn(__name__)
app.layout = html.Div("hello from the dashboard")
)py";

// The wheel files of a folder by distribution ("flarn", "flarn_embedded", ...).
std::map<std::string, std::string> studio_wheel_files(const fs::path& folder) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with(".whl")) out[name.substr(0, name.find('-'))] = name;
  }
  return out;
}

class MovedStudioTest : public AppProjectDeploymentsTest {
 protected:
  void configure(api::KestrinConfig& config) override {
    AppProjectDeploymentsTest::configure(config);
    // The studio's folder of its own, which the test moves.
    fs::create_directories(studio_a() / "resources");
    for (const auto& e : fs::directory_iterator(test_resources() / "resources")) {
      if (e.path().extension() == ".whl") {
        fs::copy_file(e.path(), studio_a() / "resources" / e.path().filename());
      }
    }
    config.resources_path = studio_a();
    config.fx_platform.base_url = platform_.base_url();
    config.previews.first_port = config.previews.last_port = unused_loopback_port();
    config.previews.run_tick = std::chrono::milliseconds(50);
    config.previews.health_pause = std::chrono::milliseconds(100);
    config.previews.health_attempts = 300;
  }
  void SetUp() override {
    utils::set_global_python_binary_path(runtime_interpreter().string());
    DeploymentsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(sign_in_to_the_fx_platform());
    add_project("p1");
    exec(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES ('s1', 'q', 'done', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 'p1')");
    // The shared session environment whose file the project's first install starts from: the
    // app framework and its embedding package from the studio's folder as it is now.
    const fs::path shared = app_data() / "sessions" / "agentic-session-shared";
    write_text(shared / "pyproject.toml",
               "[project]\nname = \"research-mode\"\nversion = \"0.1.0\"\n"
               "requires-python = \">=3.11\"\ndependencies = [\"flarn~=4.4.0\", "
               "\"flarn-embedded==3.0.1\"]\n\n[tool.uv]\nfind-links = [\"" +
                   (studio_a() / "resources").string() + "\"]\n");
    metadata::EnvDetails details;
    details.path = shared.string();
    details.env_type = metadata::EnvType::ResearchSession;
    metadata::add_environment_to_metadata("agentic-session-shared", details);
    const std::string version = write("dashboard.py", std::string(kMovedStudioDashboard));
    artifact_id_ = artifact_of(version);
    add_output("o1", version, "success", "result_flarn_app", std::nullopt, "2026-01-02 00:00:00");
  }
  void TearDown() override {
    DeploymentsTest::TearDown();
    utils::set_global_python_binary_path("");
  }

  fs::path studio_a() const { return dir_.path() / "studio-a"; }
  fs::path studio_b() const { return dir_.path() / "studio-b"; }

  // The agent's install into the project; its result's status and output.
  std::pair<std::string, std::string> install(const std::string& package) {
    environments::DependencyOperation op;
    op.kind = environments::DependencyOperation::Kind::Install;
    op.packages = {package};
    auto result = environments::execute_dependency_operation(
        uv_commands::UvContext{*handlers::runtime()->children, {}, {}}, "p1", op);
    return {result.status, result.output};
  }

  // Moves the studio's folder and rebuilds its wheels there under new labels, as a reinstall of
  // a rebuilt studio elsewhere leaves them.
  void move_and_rebuild_the_studio() {
    fs::rename(studio_a(), studio_b());
    const fs::path built = dir_.path() / "built";
    fs::create_directories(built);
    platform::ProcessSpec relabel;
    relabel.argv = {runtime_interpreter().string(),
                    "-c",
                    "import pathlib, sys\n"
                    "sys.path.insert(0, sys.argv[1])\n"
                    "import studio_wheels\n"
                    "out, built = pathlib.Path(sys.argv[2]), pathlib.Path(sys.argv[3])\n"
                    "for wheel in sorted(out.glob('*.whl')):\n"
                    "    wheel.rename(built / wheel.name)\n"
                    "    studio_wheels.relabel(built / wheel.name, out)\n",
                    (fs::path(KESTRIN_SOURCE_DIR) / "cmake").string(),
                    (studio_b() / "resources").string(),
                    built.string()};
    platform::ChildRegistry children;  // the backend is stopped meanwhile
    auto r = platform::run_process(relabel, children);
    ASSERT_TRUE(r.has_value() && r->succeeded()) << (r ? r->err.bytes : r.error().message);
  }

  // The files on the branch main of the app's repository, by path.
  std::map<std::string, std::string> pushed(const std::string& slug) {
    const auto clone = dir_.path() / "clone";
    platform::ProcessSpec spec;
    spec.argv = {"git",         "clone", "-q", "-b", "main", platform_.repository(slug).string(),
                 clone.string()};
    auto r = platform::run_process(spec, *handlers::runtime()->children);
    EXPECT_TRUE(r.has_value() && r->succeeded());
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(clone);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string rel = fs::relative(it->path(), clone).generic_string();
      if (!it->is_directory() && !rel.starts_with(".git/")) out[rel] = read_text(it->path());
    }
    return out;
  }

  fakes::FakeFxPlatform platform_{dir_.path() / "platform", "fx-token", "ada"};
};

TEST_F(MovedStudioTest, AnInstallAPreviewAndADeploymentUseTheStudioWheelsWhereTheyAreNow) {
  const auto [made, made_output] = install("six");
  ASSERT_EQ(made, "success") << made_output;
  ASSERT_EQ(metadata::read_env_metadata().environments.at("p1").env_type,
            metadata::EnvType::ResearchProject);
  const fs::path env = app_data() / "projects" / "p1";

  backend_.reset();
  ASSERT_NO_FATAL_FAILURE(move_and_rebuild_the_studio());
  config_.resources_path = studio_b();
  ASSERT_NO_FATAL_FAILURE(restart());
  const auto now = studio_wheel_files(studio_b() / "resources");
  ASSERT_EQ(now.count("flarn"), 1u);

  // The install brings the whole environment to the studio's wheels as they are now, and keeps
  // the package installed before.
  const auto [installed, output] = install("idna");
  ASSERT_EQ(installed, "success") << output;
  EXPECT_NE(output.find("six"), std::string::npos) << output;
  const std::string lock = read_text(env / "uv.lock");
  EXPECT_NE(lock.find((studio_b() / "resources" / now.at("flarn")).string()), std::string::npos)
      << lock;
  EXPECT_EQ(lock.find(studio_a().string()), std::string::npos) << lock;
  EXPECT_NE(read_text(env / "pyproject.toml").find((studio_b() / "resources").string()),
            std::string::npos);

  // The app's preview serves its page.
  auto preview =
      call("POST", "/api/research-projects/p1/flarn-app/restart", R"({"filename":"dashboard.py"})");
  ASSERT_EQ(preview.status, 200) << preview.body;
  const json answer = json::parse(preview.body);
  ASSERT_TRUE(answer["port"].is_number()) << preview.body;
  auto page = request(answer["port"].get<uint16_t>(), "GET", "/_flarn-layout");
  EXPECT_EQ(page.status, 200) << page.body;
  EXPECT_NE(page.body.find("hello from the dashboard"), std::string::npos) << page.body;

  // The deployment carries the framework's wheel the studio has now, the one its requirements
  // pin.
  auto deployed = call("POST", deployments(), "{}");
  ASSERT_EQ(deployed.status, 201) << deployed.body;
  const auto files = pushed(json::parse(deployed.body)["app_id"]);
  EXPECT_TRUE(files.contains("wheels/" + now.at("flarn")));
  const std::string flarn_version = now.at("flarn").substr(6, now.at("flarn").find("-py3") - 6);
  ASSERT_TRUE(files.contains("requirements.txt"));
  EXPECT_NE(files.at("requirements.txt").find("flarn==" + flarn_version), std::string::npos)
      << files.at("requirements.txt");
}

}  // namespace
}  // namespace kestrin::test
