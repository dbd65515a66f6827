// The first publication of an artifact to the self-hosted platform, end to end: a real package of
// a real project, the platform's stand-in with git's own http-backend, and the exchange in order.
#include <gtest/gtest.h>

#include "artifacts/version_writer.hpp"
#include "credentials/scope.hpp"
#include "db/settings.hpp"
#include "deploy/publish_fx.hpp"
#include "fakes/fx_platform.hpp"
#include "package_fixture.hpp"
#include "support/db.hpp"

namespace kestrin::deploy {
namespace {

namespace fs = std::filesystem;
using fakes::FakeFxPlatform;
using Doc = FakeFxPlatform::Doc;

// The slug is the slugified title plus the first eight letters and digits of this id in lower
// case: "Sales Overview" and 3F2A9C1E give sales-overview-3f2a9c1e. A change to this id or to the
// title in publish() needs the matching change in kSlug.
constexpr const char* kArtifactId = "3F2A9C1E-5B6D-4A7E-8F90-0123456789AB";
constexpr const char* kSlug = "sales-overview-3f2a9c1e";

class FxPublish : public test::PackageTest {
 protected:
  // The base class comes first because it makes root_ and the temporary folder, and the database
  // is opened before set_address, which writes through conn_.
  void SetUp() override {
    PackageTest::SetUp();
    open_project_database();
    set_address("https://fx.example.com/");
    platform_.emplace(root_ / "platform", "tok-1", "ada");
    fx_.tokens = std::make_shared<auth::TokenStore>(root_ / "keyring.json");
    ASSERT_OK(fx_.tokens->store_access_token("tok-1"));
    fx_.children = std::make_shared<platform::ChildRegistry>();
    // Both stores are opened on the same keyring file. The test keeps its own pointer to the
    // credential store, so what it sets there is what a publish reads.
    credentials_ = std::make_shared<credentials::CredentialStore>(
        credentials::EntryStore(root_ / "keyring.json"));
    fx_.credentials = credentials_;
    fx_.platform.base_url = platform_->base_url();
  }
  void TearDown() override {
    platform_.reset();
    conn_ = db::Connection();
    pool_.reset();
    PackageTest::TearDown();
  }

  // Deleting first keeps the table at exactly one row however often a test changes the address.
  // With nullopt the row stays and only its address is NULL.
  void set_address(std::optional<std::string> url) {
    ASSERT_OK(conn_.execute("DELETE FROM settings"));
    db::SettingsRow row;
    row.id = "s";
    row.fx_client_url = std::move(url);
    ASSERT_OK(db::execute_settings_insert(conn_, row));
  }

  // An app project: its environment, locked, and an entry that imports a helper.
  PackageSource app_source() {
    const fs::path env = make_project_env("p1");
    auto locked = uv_commands::run_uv_command_with_ssl_fallback(
        ctx(), "lock", {"--directory", env.string()}, "env");
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value.
    EXPECT_TRUE(locked.has_value() && locked->succeeded());
    write("helpers/__init__.py", "");
    write("helpers/data.py", "ROWS = [1, 2]\n");
    version_ = write("main.py", "from artifacts.helpers import data\napp = object()\n");
    return PackageSource{"main.py", std::nullopt, version_};
  }
  // Gives the id of the new version, which a PackageSource needs, or an empty string after a
  // recorded failure. The session s1 it names comes from open_project_database().
  std::string write(const std::string& path, const std::string& code) {
    auto r = artifacts::version_writer::create_or_append_artifact_version(conn_, "p1", path, code,
                                                                          "s1", "agent_generated");
    EXPECT_OK(r);
    return r ? r->version.id : "";
  }

  // The id and title are fixed, so each call aims at kSlug. Once one call has created the app,
  // another publication in the same test needs a different artifact id.
  std::expected<PublishOutcome, DeployError> publish(const PackageSource& source) {
    return publish_to_fx(*pool_, fx_, services(*pool_), "p1", kArtifactId, "Sales Overview",
                         source);
  }

  // The files on the branch main of the app's repository.
  std::set<std::string> pushed_files(const std::string& slug) {
    // The folder name is fixed and git refuses to clone into a folder that isn't empty, so a test
    // can call this once. With "-b main" the clone also fails if the push went to another branch.
    const fs::path clone = root_ / "clone";
    platform::ProcessSpec spec;
    spec.argv = {"git",         "clone", "-q", "-b", "main", platform_->repository(slug).string(),
                 clone.string()};
    auto r = platform::run_process(spec, children_);
    EXPECT_TRUE(r.has_value() && r->succeeded());
    std::set<std::string> out;
    for (const std::string& f : test::files_below(clone)) {
      if (!f.starts_with(".git/")) out.insert(f);
    }
    return out;
  }

  std::optional<FakeFxPlatform> platform_;
  FxServices fx_;
  std::shared_ptr<credentials::CredentialStore> credentials_;
  std::string version_;
};

TEST_F(FxPublish, CreatesTheAppPushesThePackageAndGivesItsAddress) {
  const PackageSource source = app_source();
  // The sink has to exist before the publication starts, or the messages checked at the end would
  // be missed.
  log::CaptureSink logs;
  auto outcome = publish(source);
  ASSERT_OK(outcome);
  EXPECT_EQ(*outcome, (PublishOutcome{kSlug, "flarn_enterprise",
                                      std::string("https://fx.example.com/") + kSlug,
                                      "fx.example.com", kSlug}));
  // The first lookup asks whether the slug is free, and only then is the app created. The order is
  // compared whole, so an extra or repeated exchange fails the test as well.
  EXPECT_EQ(platform_->documents(),
            (std::vector<Doc>{Doc::Lookup, Doc::Create, Doc::Lookup, Doc::Update, Doc::Me}));
  const auto ex = platform_->exchanges();
  // Index 1 is the Create request in the order checked above. Parsed JSON is compared, so the
  // order of the keys doesn't matter.
  EXPECT_EQ(ex[1].variables, nlohmann::json::parse(std::string(R"({"app":{"slug":")") + kSlug +
                                                   R"(","title":"Sales Overview"}})"));
  EXPECT_EQ(platform_->app(kSlug)->title, "Sales Overview");

  // The repository is cloned anew, so this sees what was really pushed. Only the essential files
  // are looked for; Procfile and requirements.txt show that the self-hosted form of the package
  // was built, and helpers/data.py that the entry's import was followed.
  const std::set<std::string> files = pushed_files(kSlug);
  for (const char* f : {"app.py", "Procfile", "requirements.txt", "artifacts/main.py",
                        "artifacts/helpers/data.py"}) {
    EXPECT_TRUE(files.contains(f)) << f;
  }
  EXPECT_TRUE(temp_entries().empty()) << "the package folder is removed";
  // The commit id differs from run to run, so the expected text stops just before it.
  EXPECT_TRUE(logs.contains("[Artifact Deploy] FX deployment successful. Commit: ",
                            "kestrin::deploy::artifact_deploy"));
  EXPECT_TRUE(
      logs.contains("[Artifact Deploy] Published 'Sales Overview' to Flarn Enterprise "
                    "(slug=sales-overview-3f2a9c1e)",
                    "kestrin::deploy::artifact_deploy"));
}

TEST_F(FxPublish, ATakenSlugIsRefusedAfterTheLookupAlone) {
  platform_->add_app(kSlug, "OLD");
  auto outcome = publish(app_source());
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().display(),
            "Failed to build deployment package: A Flarn Enterprise app with slug "
            "'sales-overview-3f2a9c1e' already exists");
  // A single lookup and nothing after it: the existing app is neither created again nor updated.
  EXPECT_EQ(platform_->documents(), std::vector<Doc>{Doc::Lookup});
}

TEST_F(FxPublish, NoAddressOrNoTokenSendsNothing) {
  set_address(std::nullopt);
  // "v" is the id of no stored version. The refusal is about the address all the same, because
  // that is checked before the source is used.
  auto no_address = publish(PackageSource{"main.py", std::nullopt, "v"});
  ASSERT_FALSE(no_address);
  EXPECT_EQ(no_address.error().display(),
            "Failed to build deployment package: Flarn Enterprise host (fx_client_url) is not "
            "configured");

  // A usable address is put back so that the second attempt gets past the first check and stops at
  // the missing token. It has no scheme, which is accepted.
  set_address("fx.example.com");
  ASSERT_OK(fx_.tokens->delete_access_token());
  auto no_token = publish(PackageSource{"main.py", std::nullopt, "v"});
  ASSERT_FALSE(no_token);
  EXPECT_EQ(no_token.error().kind, DeployError::Kind::Package);
  EXPECT_EQ(no_token.error().display(),
            "Failed to build deployment package: Failed to read access token from keyring: "
            "Keyring error: No access token found");
  // Checked once at the end, so it covers both attempts.
  EXPECT_TRUE(platform_->requests().empty());
}

TEST_F(FxPublish, PlatformFailuresComeBackAsItsErrors) {
  // A GraphQL error body with an HTTP error status, and a 401-like answer.
  platform_->script(Doc::Create, fakes::FakeReply::with_body(
                                     500, R"({"errors":[{"message":"quota exceeded"}]})"));
  auto refused = publish(PackageSource{"main.py", std::nullopt, "v"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Flarn Enterprise error: GraphQL error: quota exceeded");

  ASSERT_OK(fx_.tokens->store_access_token("expired"));
  auto unauthorized = publish(PackageSource{"main.py", std::nullopt, "v"});
  ASSERT_FALSE(unauthorized);
  EXPECT_EQ(unauthorized.error().display(), "Flarn Enterprise error: GraphQL error: Unauthorized");

  platform_->stop();
  auto unreachable = publish(PackageSource{"main.py", std::nullopt, "v"});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().kind, DeployError::Kind::Fx);
  // What follows the prefix is the transport's own wording, so it isn't compared.
  EXPECT_TRUE(unreachable.error().display().starts_with("Flarn Enterprise error: HTTP error: "));
}

TEST_F(FxPublish, AFailedUploadLeavesTheAppAndRemovesThePackage) {
  const PackageSource source = app_source();
  // No program lies at this path, so the exchanges up to the creation succeed and the upload fails
  // when git is to be started.
  fx_.platform.git.program = (root_ / "no-git").string();
  auto outcome = publish(source);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error().kind, DeployError::Kind::Fx);
  EXPECT_TRUE(outcome.error().display().starts_with("Flarn Enterprise error: IO error: "));
  // The app isn't rolled back. Its slug is therefore taken from now on, and publishing the same
  // artifact again would meet the refusal for a taken slug.
  EXPECT_TRUE(platform_->app(kSlug).has_value());
  EXPECT_TRUE(temp_entries().empty());
}

TEST_F(FxPublish, ReferencedCredentialsBecomeTheAppsOneVariableAndAFailedInjectionIsOnlyLogged) {
  const fs::path env = make_project_env("p1");
  auto locked = uv_commands::run_uv_command_with_ssl_fallback(ctx(), "lock",
                                                              {"--directory", env.string()}, "env");
  ASSERT_TRUE(locked.has_value() && locked->succeeded());
  version_ = write("main.py",
                   "from utils import get_credential\nURL = get_credential('DB_URL')\napp = 1\n");
  const std::string account = credentials::project_credential_scope("p1");
  // The code asks for DB_URL alone. SPARE is stored beside it to show that an unreferenced key
  // isn't sent.
  ASSERT_OK(credentials_->set_credential(credentials::kProjectService, account,
                                         {{"DB_URL", "postgres://u:pw@db/x"}, {"SPARE", "s"}}));
  log::CaptureSink logs;
  ASSERT_OK(publish(PackageSource{"main.py", std::nullopt, version_}));
  // The last Lookup and Update are the injection, which runs after the publication's own five
  // exchanges. The Update in fourth place belongs to the publication.
  EXPECT_EQ(platform_->documents(),
            (std::vector<Doc>{Doc::Lookup, Doc::Create, Doc::Lookup, Doc::Update, Doc::Me,
                              Doc::Lookup, Doc::Update}));
  const auto vars = platform_->app(kSlug)->environment_variables;
  // All referenced keys travel in one variable: its name is the project's credential account and
  // its value a JSON object from key to value.
  ASSERT_EQ(vars.size(), 1u);
  EXPECT_EQ(vars[0].first, account);
  EXPECT_EQ(vars[0].second, R"({"DB_URL":"postgres://u:pw@db/x"})");
  EXPECT_TRUE(
      logs.contains(std::string("[Artifact Deploy] Injected 1 credential(s) into FX app ") + kSlug,
                    "kestrin::deploy::artifact_deploy"));
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("postgres://u:pw"), std::string::npos) << r.message;
  }

  // The next publish of the same name needs another artifact id; its injection fails.
  platform_->script(
      Doc::Update, fakes::FakeReply::with_body(200, R"({"data":{"updateOneApp":{"app_id":"x"}}})"));
  // The refusal quotes the variable it was sent, as written in the request's JSON.
  platform_->script(
      Doc::Update,
      fakes::FakeReply::with_body(
          200,
          R"({"errors":[{"message":"denied value \"{\\\"DB_URL\\\":\\\"postgres://u:pw@db/x\\\"}\""}]})"));
  // Without this, records of the first publication would still be there for the checks below.
  logs.clear();
  // The two scripted Update answers are used in order: the first lets the publication's own update
  // pass, the second refuses the injection. The id 99999999 gives a free slug.
  auto second = publish_to_fx(*pool_, fx_, services(*pool_), "p1", "99999999", "Sales Overview",
                              PackageSource{"main.py", std::nullopt, version_});
  // The app is already published when the injection runs, so its failure doesn't turn the outcome
  // into an error.
  ASSERT_OK(second);
  // In the decoded message the value still has a backslash before each inner quote, so a search
  // for the plain JSON text wouldn't find it. The redaction has to match the escaped form too, and
  // replaces the whole value.
  EXPECT_TRUE(logs.contains(
      "[Artifact Deploy] Failed to inject credentials into FX app sales-overview-99999999: "
      "GraphQL error: denied value \"[REDACTED]\""));
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("postgres://u:pw"), std::string::npos) << r.message;
  }
}

}  // namespace
}  // namespace kestrin::deploy
