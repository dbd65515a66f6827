// Deployments to the self-hosted platform end to end: the real server, a real app package of a
// real project (its environment locked by the real uv), and the platform's stand-in with git's
// own http-backend. A first deployment creates the app and pushes the package, the record and the
// address follow; a re-deployment pushes to the recorded app; the platform's failures answer with
// their texts and leave no record.
#include "artifacts/version_writer.hpp"
#include "db/settings.hpp"
#include "fakes/fx_platform.hpp"
#include "fixture.hpp"
#include "handlers/runtime.hpp"
#include "metadata/store.hpp"
#include "support/python_env.hpp"
#include "utils/global_state.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace kestrin::test {
namespace {

using fakes::FakeFxPlatform;
using Doc = FakeFxPlatform::Doc;

class FxDeployTest : public DeploymentsTest {
 protected:
  void configure(api::KestrinConfig& config) override {
    std::filesystem::create_directories(dir_.path() / "sidecar");
    std::filesystem::create_symlink(KESTRIN_UV_PROGRAM, dir_.path() / "sidecar" / "uv");
    config.sidecar_path = dir_.path() / "sidecar";
    config.resources_path = test_resources();
    config.fx_platform.base_url = platform_.base_url();
    config.fx_platform.allow_loopback_http = true;
    std::filesystem::create_directories(config.app_data_path);
    std::filesystem::create_directory_symlink(shared_uv_cache(), config.app_data_path / "uv-cache");
  }
  void SetUp() override {
    DeploymentsTest::SetUp();
    if (HasFatalFailure()) return;
    ASSERT_TRUE(handlers::runtime()->tokens->store_access_token("fx-token").has_value());
    exec("DELETE FROM settings");
    db::SettingsRow settings;
    settings.id = "s";
    settings.fx_client_url = "https://fx.example.com/";
    ASSERT_OK(db::execute_settings_insert(conn_, settings));
    add_project("p1");
    exec(
        "INSERT INTO research_sessions (id, prompt, status, created_at, updated_at, project_id) "
        "VALUES ('s1', 'q', 'done', '2026-01-01 00:00:00', '2026-01-01 00:00:00', 'p1')");
    // The project's environment, empty and locked with the shipped runtime's interpreter.
    utils::set_global_python_binary_path(runtime_interpreter().string());
    const auto env = dir_.path() / "envs" / "p1";
    write_text(env / "pyproject.toml",
               "[project]\nname = \"env\"\nversion = \"0.1.0\"\nrequires-python = \">=3.11\"\n"
               "dependencies = []\n");
    uv_commands::UvContext uv{*handlers::runtime()->children, {}, {}};
    auto locked = uv_commands::run_uv_command_with_ssl_fallback(
        uv, "lock", {"--directory", env.string()}, "env");
    ASSERT_TRUE(locked.has_value()) << locked.error().message;
    ASSERT_TRUE(locked->succeeded()) << locked->err.bytes;
    metadata::EnvDetails details;
    details.path = env.string();
    details.env_type = metadata::EnvType::ResearchProject;
    details.services = std::vector<metadata::Service>{metadata::Service{}};
    metadata::add_environment_to_metadata("p1", details);
    // The app: an entry that imports one helper, and a module it never imports.
    write("helpers/__init__.py", "");
    write("helpers/data.py", "ROWS = [1, 2]\n");
    write("unused.py", "X = 1\n");
    const std::string version =
        write("sales_overview.py", "from artifacts.helpers import data\napp = object()\n");
    artifact_id_ = artifact_of(version);
    add_output("o1", version, "success", "result_flarn_app", std::nullopt, "2026-01-02 00:00:00");
  }

  std::string write(const std::string& path, const std::string& code) {
    auto r = artifacts::version_writer::create_or_append_artifact_version(conn_, "p1", path, code,
                                                                          "s1", "agent_generated");
    EXPECT_TRUE(r.has_value());
    return r ? r->version.id : "";
  }
  std::string artifact_of(const std::string& version) {
    auto st = conn_.prepare("SELECT artifact_id FROM project_artifact_versions WHERE id = ?");
    EXPECT_TRUE(st && st->bind_all({version}) && st->step().value_or(false));
    return st->get_text(0);
  }
  std::string deployments() {
    return "/api/research-projects/artifacts/" + artifact_id_ + "/deployments";
  }
  // The files on the branch main of the app's repository.
  std::set<std::string> pushed_files(const std::string& slug) {
    const auto clone = dir_.path() / ("clone-" + std::to_string(++clones_));
    platform::ProcessSpec spec;
    spec.argv = {"git",         "clone", "-q", "-b", "main", platform_.repository(slug).string(),
                 clone.string()};
    auto r = platform::run_process(spec, *handlers::runtime()->children);
    EXPECT_TRUE(r.has_value() && r->succeeded());
    std::set<std::string> out;
    for (auto it = std::filesystem::recursive_directory_iterator(clone);
         it != std::filesystem::recursive_directory_iterator(); ++it) {
      const std::string rel = std::filesystem::relative(it->path(), clone).generic_string();
      if (!it->is_directory() && !rel.starts_with(".git/")) out.insert(rel);
    }
    return out;
  }

  FakeFxPlatform platform_{dir_.path() / "platform", "fx-token", "ada"};
  std::string artifact_id_;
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

}  // namespace
}  // namespace kestrin::test
