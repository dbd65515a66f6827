/*
 * Turns an artifact's output into a package and sends it to a deployment target, either as a new
 * hosted app or as an update of an existing app. Each path builds the package, uploads it, passes
 * on the credentials the package refers to, and ends in a PublishOutcome for the caller to record.
 * The hosted paths share hosted_archive and upload from memory, while the self-hosted path uploads
 * from the folder itself. Services come from the running backend through rt(), and database
 * connections are confined to blocks that close before a target is called.
 */
#include "handlers/artifact_deployments/publish.hpp"

#include <fmt/format.h>

#include <set>

#include "agent/code_steps/step_utils/step_utils.hpp"
#include "common/logging.hpp"
#include "db/users.hpp"
#include "deploy/deployment_utils.hpp"
#include "deploy/publish_fx.hpp"
#include "fx_client/deploy.hpp"
#include "handlers/artifact_deployments/records.hpp"
#include "handlers/artifact_deployments/replies.hpp"
#include "handlers/llm_team_id.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::artifact_deployments {
namespace {

using deploy::DeployError;
using deploy::PublishOutcome;

// Removes the package folder on every way out once it exists.
class PackageFolder {
 public:
  explicit PackageFolder(std::filesystem::path dir) : dir_(std::move(dir)) {}
  // One object owns the folder. A copy's destructor would delete it while the other still uses it;
  // deleting the copies also leaves the class without implicit moves.
  PackageFolder(const PackageFolder&) = delete;
  PackageFolder& operator=(const PackageFolder&) = delete;
  ~PackageFolder() { deploy::cleanup_deployment_package(dir_); }
  const std::filesystem::path& path() const { return dir_; }

 private:
  std::filesystem::path dir_;
};

const Runtime& rt() { return *runtime(); }

// The hosted team of the project: the project's own team, else the caller's selected team; none
// without a mapping to the service's id.
std::expected<std::optional<std::string>, DeployError> hosted_team_id(const ServerState& state,
                                                                      const std::string& project_id,
                                                                      const HostedCaller& caller) {
  // Stays empty until a source yields a team; an app without a team is a valid result, not an
  // error.
  std::optional<std::string> team;
  {
    // The block gives the connection back before resolve_cloud_team_id, which is handed the pool
    // itself; otherwise this request could hold two at once.
    auto conn = state.global_pool.get();
    if (!conn) {
      return std::unexpected(DeployError::package(
          fmt::format("Failed to get DB connection: {}", conn.error().display())));
    }
    auto project = load_research_project_team_id(conn->get(), project_id);
    if (!project) return std::unexpected(DeployError::database(project.error().display()));
    // Two checks: the first for a project that was found, the second for a team set on it. Failing
    // either leads on to the caller's selection.
    if (*project && **project) team = **project;
    // The user is looked up by external id together with the sign-in method, so both must be
    // known; without them the app simply gets no team.
    if (!team && caller.user_id && caller.auth_method) {
      auto user = db::find_user_by_external_id(conn->get(), *caller.user_id, *caller.auth_method);
      if (!user) return std::unexpected(DeployError::database(user.error().display()));
      if (*user) team = (*user)->selected_team_id;
    }
  }
  if (!team) return std::optional<std::string>();
  auto hosted = llm_team_id::resolve_cloud_team_id(*team, state.global_pool);
  // A missing mapping is logged and then returned as none, so the publication goes ahead without a
  // team.
  if (!hosted) {
    log::warn(kArtifactDeployTarget,
              "[Artifact Deploy] No cloud team mapping for team_id={} on project {}", *team,
              project_id);
  }
  return hosted;
}

// The hosted service takes the package as one archive in memory, so the folder goes as soon as
// it is packed, whatever the outcome.
struct HostedArchive {
  std::string zip;
  // Kept beside the archive because the credentials are sent only after the upload, when the
  // folder is already gone.
  std::set<std::string> referenced_credentials;
};

std::expected<HostedArchive, DeployError> hosted_archive(const ServerState& state,
                                                         const std::string& project_id,
                                                         const deploy::PackageSource& source) {
  deploy::PackageServices services = package_services(state);
  // The hosted service's own pages embed its apps.
  services.embedding_origins.push_back(rt().hosted_service_base_url);
  auto package = deploy::build_deployment_package(services, project_id, source, false);
  if (!package) return std::unexpected(std::move(package.error()));
  // Takes ownership before packing, so that a failed zip removes the folder too.
  PackageFolder folder(package->dir);
  auto bytes = deploy::zip_package_dir(folder.path());
  if (!bytes) return std::unexpected(DeployError::package(bytes.error()));
  return HostedArchive{std::move(*bytes), std::move(package->referenced_credentials)};
}

}  // namespace

// A generated app is identified by its path and version id, while other types hand over their
// stored snapshot. Without a snapshot the source keeps its default fields.
deploy::PackageSource package_source(const DeployableOutput& output) {
  deploy::PackageSource source;
  if (output.content_type == kContentFlarnApp) {
    source.app_filename = output.path;
    source.artifact_version_id = output.artifact_version_id;
  } else if (output.output_snapshot) {
    source.output_json = *output.output_snapshot;
  }
  return source;
}

deploy::PackageServices package_services(const ServerState& state) {
  const auto& previews = rt().preview_state->processes();
  // The values are matched by position, so their order must follow the declaration of
  // PackageServices.
  return deploy::PackageServices{
      state.global_pool,
      *rt().children,
      *rt().python_runs,
      rt().stop,
      deploy::kScanTimeLimit,
      agent::code_steps::step_utils::write_utils_package,
      deploy::studio_origins(previews.allowed_origins())};
}

deploy::FxServices fx_services() {
  return deploy::FxServices{rt().tokens, rt().credentials, rt().children, rt().fx_platform,
                            rt().stop};
}

std::expected<deploy::VexoraCloudClient, http_server::Response> hosted_client() {
  // A local copy for the lambda to capture by value: the client outlives this function and may
  // still need the token source. It is given a callback instead of a fixed token string.
  auto tokens = rt().tokens;
  auto client = deploy::cloud_client_from_keyring(rt().hosted_service_base_url,
                                                  [tokens] { return tokens->get_access_token(); });
  if (!client)
    return std::unexpected(json_error_response(client.error().status, client.error().message));
  return std::move(*client);
}

std::expected<PublishOutcome, DeployError> publish_to_cloud(
    const ServerState& state, const deploy::VexoraCloudClient& client,
    const std::string& project_id, const std::string& app_name, const deploy::PackageSource& source,
    bool is_view_private, const HostedCaller& caller) {
  // Settled before the package is built, so a database failure costs no build and leaves nothing
  // to clean up.
  auto team = hosted_team_id(state, project_id, caller);
  if (!team) return std::unexpected(std::move(team.error()));
  deploy::CloudAppMetadata metadata;
  metadata.name = app_name;
  // The metadata field holds a word, not a flag: true is sent as "private", false as "public".
  metadata.is_view_private = is_view_private ? "private" : "public";
  metadata.team_id = std::move(*team);

  auto package = hosted_archive(state, project_id, source);
  if (!package) return std::unexpected(std::move(package.error()));
  auto reply = deploy::cloud_create_app(client, std::move(package->zip), metadata, rt().stop);
  if (!reply) return std::unexpected(DeployError::cloud(std::move(reply.error())));
  // Without an id there is nothing to record and no app to attach credentials to, so a reply
  // lacking one counts as a failure even though the call succeeded.
  if (!reply->id || reply->id->empty()) return std::unexpected(DeployError::missing_app_id());
  // Runs after the creation because the sync needs the new app's id. Moving the zip out above left
  // this set untouched.
  if (!package->referenced_credentials.empty()) {
    deploy::sync_cloud_credentials(client, *rt().credentials, project_id, *reply->id,
                                   package->referenced_credentials, rt().stop);
  }
  log::info(kArtifactDeployTarget, "[Artifact Deploy] Published '{}' to Vexora Cloud (app_id={})",
            app_name, *reply->id);
  return PublishOutcome{*reply->id, deploy::kPlatformVexoraCloud, reply->app_url, std::nullopt,
                        std::nullopt};
}

std::expected<PublishOutcome, DeployError> redeploy_to_cloud(
    const ServerState& state, const deploy::VexoraCloudClient& client,
    const std::string& project_id, const std::string& app_id, const deploy::PackageSource& source) {
  auto package = hosted_archive(state, project_id, source);
  if (!package) return std::unexpected(std::move(package.error()));
  // Only the app id and the archive are sent; name, privacy and team are not part of an update.
  auto reply = deploy::cloud_publish_app(client, app_id, std::move(package->zip), rt().stop);
  if (!reply) return std::unexpected(DeployError::cloud(std::move(reply.error())));
  if (!package->referenced_credentials.empty()) {
    deploy::sync_cloud_credentials(client, *rt().credentials, project_id, app_id,
                                   package->referenced_credentials, rt().stop);
  }
  log::info(kArtifactDeployTarget, "[Artifact Deploy] Updated Vexora Cloud app {}", app_id);
  // The reply may omit the id, in which case the one that was updated is kept. The last two
  // fields, host and slug, apply to self-hosted apps and stay empty.
  return PublishOutcome{reply->id.value_or(app_id), deploy::kPlatformVexoraCloud, reply->app_url,
                        std::nullopt, std::nullopt};
}

std::expected<PublishOutcome, DeployError> redeploy_to_fx(const ServerState& state,
                                                          const std::string& project_id,
                                                          const std::string& app_id,
                                                          const deploy::PackageSource& source) {
  std::string host;
  deploy::FxServices services = fx_services();
  {
    // One connection serves both the host lookup and the platform address, and the block ends
    // before the client and the package are made, which can take long.
    auto conn = state.global_pool.get();
    if (!conn) {
      return std::unexpected(DeployError::package(
          fmt::format("Failed to get DB connection: {}", conn.error().display())));
    }
    auto resolved = deploy::resolve_fx_host(conn->get());
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    host = std::move(*resolved);
    services = deploy::with_configured_platform_address(std::move(services), conn->get(), host);
  }
  // Created before the package, so that a client that cannot be set up ends the request without a
  // build.
  auto client = deploy::fx_client_from_keyring(services, host);
  if (!client) return std::unexpected(DeployError::package(std::move(client.error())));
  // Built for the resolved host, the same one the client talks to and the outcome names.
  auto package = deploy::build_deployment_package(
      deploy::for_fx_host(package_services(state), host), project_id, source, true);
  if (!package) return std::unexpected(std::move(package.error()));
  PackageFolder folder(package->dir);
  // This call receives the package folder and the app id, and its result is logged as the commit.
  // The folder has to exist until it returns, which is why folder is declared in this scope.
  auto commit = fx_client::fx_check_token(*client, folder.path(), app_id);
  if (!commit) return std::unexpected(DeployError::fx(std::move(commit.error())));
  log::info(kArtifactDeployTarget, "[Artifact Deploy] FX update successful. Commit: {}", *commit);
  // Reached only after a successful update; a failed one returns above and sends no credentials.
  if (!package->referenced_credentials.empty()) {
    deploy::inject_fx_credentials(*client, *rt().credentials, project_id, app_id,
                                  package->referenced_credentials);
  }
  // The app id doubles as the slug: it is escaped as a path segment for the address but recorded
  // unescaped.
  return PublishOutcome{app_id, deploy::kPlatformFlarnEnterprise,
                        fmt::format("https://{}/{}", host, fx_client::slug_path_segment(app_id)),
                        host, app_id};
}

}  // namespace kestrin::handlers::artifact_deployments
