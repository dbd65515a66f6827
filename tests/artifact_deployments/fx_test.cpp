// Deployments to the self-hosted platform end to end: the real server, a real app package of a
// real project (its environment locked by the real uv), and the platform's stand-in with git's
// own http-backend. A first deployment creates the app and pushes the package, the record and the
// address follow; a re-deployment pushes to the recorded app; the platform's failures answer with
// their texts and leave no record.
#include "db/settings.hpp"
#include "fakes/fx_platform.hpp"
#include "fixture.hpp"
#include "handlers/runtime.hpp"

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
    ASSERT_TRUE(handlers::runtime()->tokens->store_access_token("fx-token").has_value());
    exec("DELETE FROM settings");
    db::SettingsRow settings;
    settings.id = "s";
    settings.fx_client_url = "https://fx.example.com/";
    ASSERT_OK(db::execute_settings_insert(conn_, settings));
    set_up_app_project();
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

}  // namespace
}  // namespace kestrin::test
