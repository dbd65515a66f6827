/*
 * Publishes an artifact's output to a hosting platform, either for the first time or again under
 * its recorded app. deploy_artifact inserts a reservation row, publishes, then turns the
 * reservation into the final record; a unique violation on that insert is what stops a second
 * request for the same artifact. redeploy_artifact needs a finished record, backs off while a
 * reservation may still be live, and deletes the record when the platform reports the app as
 * forbidden or gone. Both drop their database connection before publishing and take a new one
 * afterwards.
 */
#include "handlers/artifact_deployments/deploy_routes.hpp"

#include <fmt/format.h>

#include <optional>
#include <utility>
#include <variant>

#include "common/logging.hpp"
#include "common/unicode_case.hpp"
#include "common/utf8.hpp"
#include "db/query.hpp"
#include "db/settings.hpp"
#include "deploy/publish_fx.hpp"
#include "handlers/artifact_answers.hpp"
#include "handlers/artifact_deployments/output.hpp"
#include "handlers/artifact_deployments/publish.hpp"
#include "handlers/artifact_deployments/records.hpp"
#include "handlers/artifact_deployments/replies.hpp"
#include "handlers/runtime.hpp"

namespace kestrin::handlers::artifact_deployments {
namespace {

using artifact_answers::db_error_response;
using artifact_answers::statement_error_response;
using deploy::CloudClientError;
using deploy::DeployError;
using deploy::PublishOutcome;
using http_server::Response;

// What a publish step ends with when it does not publish: a deployment error, or a reply of its
// own (a client that cannot be built answers for itself).
using PublishFailure = std::variant<DeployError, Response>;
using PublishResult = std::expected<PublishOutcome, PublishFailure>;

// Widens the error type, so platform errors and the ready-made reply of a client that could not be
// built travel in one result type.
PublishResult lift(std::expected<PublishOutcome, DeployError> result) {
  if (!result) return std::unexpected(PublishFailure(std::move(result.error())));
  return std::move(*result);
}

// The variant has just two alternatives, so when it holds no DeployError the Response is there to
// be moved out.
Response failure_reply(PublishFailure failure) {
  if (auto* error = std::get_if<DeployError>(&failure)) {
    return deployment_error_response(std::move(*error));
  }
  return std::move(std::get<Response>(failure));
}

std::string already_being_deployed(std::string_view artifact_id) {
  return fmt::format("Artifact {} is already being deployed by another request. Try again shortly.",
                     artifact_id);
}

std::string no_existing_deployment(std::string_view artifact_id) {
  return fmt::format("No existing deployment found for artifact {}. Use POST to deploy first.",
                     artifact_id);
}

// The settings name a self-hosted platform: a settings row whose fx_client_url is not empty.
db::SqlResult<bool> fx_platform_configured(db::Connection& conn) {
  auto row = db::query_settings_row(conn);
  if (!row) return std::unexpected(row.error());
  // No row, a null address and an empty one all mean the hosted cloud. The empty case is a normal
  // one: save_addresses stores an address that was never given as empty text.
  return *row && (*row)->fx_client_url && !(*row)->fx_client_url->empty();
}

// The HTTP status that says the target no longer has the app (forbidden or gone), or none.
std::optional<uint16_t> stale_app_status(const DeployError& error) {
  if (const auto* cloud = error.cloud_error()) {
    switch (cloud->kind) {
      case CloudClientError::Kind::Forbidden:
        return 403;
      case CloudClientError::Kind::NotFound:
        return 404;
      case CloudClientError::Kind::Client:
        // This kind carries the raw status, so only these two codes count as stale; a 429, for
        // example, gives none and the record is kept.
        if (cloud->status == 403 || cloud->status == 404) return cloud->status;
        return std::nullopt;
      // Other kinds do not show that the app is gone, and a status returned here would make
      // redeploy_artifact delete the record.
      default:
        return std::nullopt;
    }
  }
  // This error names the missing app by kind, so the matching status is supplied here.
  if (const auto* fx = error.fx_error();
      fx && fx->kind == fx_client::FxClientError::Kind::AppNotFound) {
    return 404;
  }
  return std::nullopt;
}

// The first publication to the target the settings chose.
PublishResult publish_first(const ServerState& state, const DeployableOutput& output,
                            const std::string& artifact_id, const std::string& app_name, bool to_fx,
                            bool is_view_private, const CallerIdentity& caller) {
  const deploy::PackageSource source = package_source(output);
  // is_view_private and the caller's identity matter only for the hosted cloud; this branch does
  // not pass them on.
  if (to_fx) {
    return lift(deploy::publish_to_fx(state.global_pool, fx_services(), package_services(state),
                                      output.project_id, artifact_id, app_name, source));
  }
  auto client = hosted_client();
  if (!client) return std::unexpected(std::move(client.error()));
  HostedCaller hosted;
  // Empty identity values are left unset instead of being passed on as empty text.
  if (!caller.user_id.empty()) hosted.user_id = caller.user_id;
  if (!caller.auth_method.empty()) hosted.auth_method = caller.auth_method;
  return lift(publish_to_cloud(state, *client, output.project_id, app_name, source, is_view_private,
                               hosted));
}

// The re-publication of the recorded app on the platform the record names.
PublishResult publish_again(const ServerState& state, const DeployableOutput& output,
                            const ArtifactDeployment& record) {
  const deploy::PackageSource source = package_source(output);
  // The record decides, not the current settings: changing fx_client_url after the first
  // publication does not move an app to the other platform.
  if (record.platform == deploy::kPlatformFlarnEnterprise) {
    return lift(redeploy_to_fx(state, output.project_id, record.app_id, source));
  }
  auto client = hosted_client();
  if (!client) return std::unexpected(std::move(client.error()));
  return lift(redeploy_to_cloud(state, *client, output.project_id, record.app_id, source));
}

}  // namespace

// Takes the last path segment, drops its extension and capitalises the words:
// "apps/sales_report-v2.py" becomes "sales_report-v2", then "sales report v2", then "Sales Report
// V2". An empty result means no usable name, and deploy_artifact then falls back to a fixed title.
std::string derive_app_name(std::string_view artifact_path) {
  std::string_view name = artifact_path;
  if (auto slash = name.find_last_of('/'); slash != std::string_view::npos) {
    name = name.substr(slash + 1);
  }
  if (name.empty() || name == "." || name == "..") return {};
  // Only the last extension goes, so "a.tar.gz" keeps "a.tar"; a leading dot is not an extension,
  // so ".env" stays whole.
  if (auto dot = name.rfind('.'); dot != std::string_view::npos && dot != 0) {
    name = name.substr(0, dot);
  }
  // Has to come before the loop, which decodes the first character of each word and cuts the text
  // there.
  if (!utf8::is_valid(name)) return {};
  std::string spaced(name);
  for (char& c : spaced) {
    if (c == '_' || c == '-') c = ' ';
  }
  std::string out;
  size_t at = 0;
  while (at < spaced.size()) {
    // Without another space the word runs to the end, and `at` then passes the size and ends the
    // loop. Neighbouring separators give empty words, which are skipped: "a__b" becomes "A B".
    size_t end = spaced.find(' ', at);
    if (end == std::string::npos) end = spaced.size();
    std::string_view word = std::string_view(spaced).substr(at, end - at);
    at = end + 1;
    if (word.empty()) continue;
    // Length in bytes, not characters: "é" takes two, and cutting after one would split it. The
    // rest of the word keeps its case, so "myAPI" becomes "MyAPI".
    const size_t first = utf8::decode(word).length;
    if (!out.empty()) out += ' ';
    out += to_upper_full(word.substr(0, first));
    out += word.substr(first);
  }
  return out;
}

std::chrono::seconds reservation_grace() {
  auto rt = runtime();
  return rt ? rt->deploy_reservation_grace : kDefaultReservationGrace;
}

// A row with a real app id is finished and never in flight. For a pending one the limit is
// exclusive: with a grace of 60 seconds, a row 59 seconds old still counts and one of exactly 60
// does not.
bool reservation_may_be_in_flight(const ArtifactDeployment& row) {
  if (!is_pending_app_id(row.app_id)) return false;
  return db::Timestamp::now().to_sys() - row.created_at.to_sys() < reservation_grace();
}

Response deploy_artifact(http_server::Request& request, const ServerStatePtr& state) {
  auto body = read_publish_request(request);
  if (!body) return std::move(body.error());
  const std::string artifact_id(request.param("artifact_id"));

  // Declared outside the block because they are needed after the publish, while the connection
  // taken inside goes out of scope first and is not held during a slow upload.
  std::optional<ReservationGuard> reservation;
  DeployableOutput output;
  bool to_fx = false;
  {
    auto conn = state->global_pool.get();
    if (!conn) return db_error_response(conn.error());
    const ArtifactDeployment row = new_reservation(artifact_id);
    // The insert itself is the lock. Looking for a row first would let two requests both find none
    // and both publish.
    if (auto inserted = insert_artifact_deployment(conn->get(), row); !inserted) {
      if (!db::is_unique_violation(inserted.error())) {
        return statement_error_response(inserted.error());
      }
      // The violation only says that a row exists; its app id tells a finished deployment from a
      // reservation. If this read fails, or the row has gone meanwhile, the answer is the one that
      // asks for another try.
      auto existing = select_artifact_deployment_app_id(conn->get(), artifact_id);
      if (existing && *existing && !is_pending_app_id(**existing)) {
        return json_error_response(
            409, fmt::format("Artifact {} is already deployed as app '{}'. Use PUT to re-deploy.",
                             artifact_id, **existing));
      }
      return json_error_response(409, already_being_deployed(artifact_id));
    }
    // Created only after the insert succeeded, so a request that lost the race cannot release the
    // winner's reservation.
    reservation.emplace(state->global_pool, artifact_id, row.app_id);

    auto selected = select_deployable_output(conn->get(), artifact_id, body->version_number);
    if (!selected) {
      // Given back before answering, as in the failure branches below, so the corrected request is
      // not met by a 409.
      reservation->release(conn->get());
      return std::move(selected.error());
    }
    output = std::move(*selected);
    if (auto refused =
            require_output_snapshot(output.content_type, output.output_snapshot, artifact_id)) {
      reservation->release(conn->get());
      return std::move(*refused);
    }
    auto configured = fx_platform_configured(conn->get());
    if (!configured) {
      reservation->release(conn->get());
      return statement_error_response(configured.error());
    }
    // The target is settled before the publish; a settings change during the upload does not
    // affect this request.
    to_fx = *configured;
  }

  std::string app_name = derive_app_name(output.path);
  if (app_name.empty()) {
    app_name = output.content_type == kContentFlarnApp ? "Untitled App" : "Untitled Analysis";
  }
  auto published = publish_first(*state, output, artifact_id, app_name, to_fx,
                                 body->is_view_private.value_or(false), caller_identity(request));

  // With no finished record, this log line is what ties the external app to its artifact, hence
  // the app id, platform and cause.
  auto orphaned = [&](const PublishOutcome& outcome, const std::string& cause) {
    log::error(kLogTarget,
               "Orphaned external deployment: artifact {} was published as app '{}' on platform "
               "'{}' but finalizing the local ArtifactDeployment record failed. The external app "
               "must be cleaned up manually, and a retry will create a duplicate app. Error: {}",
               artifact_id, outcome.app_id, outcome.platform, cause);
  };
  auto conn = state->global_pool.get();
  if (!conn) {
    // After a successful publish the app exists and nothing can record it now.
    if (published) orphaned(*published, conn.error().display());
    return db_error_response(conn.error());
  }
  if (!published) {
    // Nothing was published, so the reservation is given back and POST can be tried again.
    reservation->release(conn->get());
    return failure_reply(std::move(published.error()));
  }
  const PublishOutcome& outcome = *published;
  // The result has to be above 0: an update that matches no row raises no SQL error, yet records
  // nothing.
  auto finalized = finalize_artifact_deployment(
      conn->get(), artifact_id, reservation->reservation_app_id(), outcome.app_id, outcome.platform,
      outcome.host, outcome.slug, output.version_number);
  if (!finalized || *finalized == 0) {
    // A reservation that vanished meanwhile was released by someone else: the app exists but
    // nothing records it, which the user must hear about as much as a failed write.
    const std::string cause = finalized ? fmt::format(
                                              "the deployment reservation of artifact {} "
                                              "no longer exists",
                                              artifact_id)
                                        : finalized.error().display();
    orphaned(outcome, cause);
    reservation->release(conn->get());
    return db_error_response(db::DbError::connection(cause));
  }
  // Only after the row became the final record; until then the guard still answers for the
  // reservation.
  reservation->disarm();
  const std::string_view target =
      outcome.platform == deploy::kPlatformFlarnEnterprise ? "Flarn Enterprise" : "Vexora Cloud";
  return write_deploy_response(
      201, DeployResponse::success(
               fmt::format("Deployment of {} to {} initiated", app_name, target), outcome));
}

Response redeploy_artifact(http_server::Request& request, const ServerStatePtr& state) {
  auto body = read_publish_request(request);
  if (!body) return std::move(body.error());
  const std::string artifact_id(request.param("artifact_id"));

  ArtifactDeployment record;
  DeployableOutput output;
  {
    auto conn = state->global_pool.get();
    if (!conn) return db_error_response(conn.error());
    auto loaded = load_artifact_deployment(conn->get(), artifact_id);
    if (!loaded) return statement_error_response(loaded.error());
    if (!*loaded) return json_error_response(404, no_existing_deployment(artifact_id));
    record = std::move(**loaded);
    if (is_pending_app_id(record.app_id)) {
      // A first publication may still be under way; releasing its reservation would leave its
      // app without a record. Only one old enough to be abandoned is cleared.
      if (reservation_may_be_in_flight(record)) {
        return json_error_response(409, already_being_deployed(artifact_id));
      }
      // The leftover row would make the advised POST fail with a 409, so it is cleared before the
      // answer sends the user there.
      release_reservation(conn->get(), artifact_id, record.app_id);
      return json_error_response(404, no_existing_deployment(artifact_id));
    }
    auto selected = select_deployable_output(conn->get(), artifact_id, body->version_number);
    // This route makes no reservation, so its early returns have nothing to undo and leave the
    // record as it was.
    if (!selected) return std::move(selected.error());
    output = std::move(*selected);
    if (auto refused =
            require_output_snapshot(output.content_type, output.output_snapshot, artifact_id)) {
      return std::move(*refused);
    }
  }

  auto published = publish_again(*state, output, record);
  if (!published) {
    auto* error = std::get_if<DeployError>(&published.error());
    // A client that could not be built says nothing about the app, so its reply goes out and the
    // record stays.
    if (error == nullptr) return std::move(std::get<Response>(published.error()));
    auto status = stale_app_status(*error);
    // Without proof that the app is gone the record is kept, so PUT can be repeated.
    if (!status) return deployment_error_response(std::move(*error));
    log::info(kLogTarget,
              "[Artifact Deploy] App {} no longer accessible ({}) -- removing stale deployment for "
              "artifact {}",
              record.app_id, *status, artifact_id);
    auto conn = state->global_pool.get();
    if (!conn) return db_error_response(conn.error());
    // Deletes by the app id that was refused, not by artifact, so a record written meanwhile for a
    // different app is not the one addressed. With the stale row gone, a new POST can reserve the
    // artifact again.
    auto deleted = delete_artifact_deployment_by_app_id(conn->get(), record.app_id);
    if (!deleted) return statement_error_response(deleted.error());
    // The user still gets the platform's error; the removal of the record shows only in the log.
    return deployment_error_response(std::move(*error));
  }

  auto conn = state->global_pool.get();
  if (!conn) return db_error_response(conn.error());
  // Written only after the publish succeeded, so a failed attempt leaves the recorded version
  // number unchanged.
  if (auto touched = touch_artifact_deployment(conn->get(), record.app_id, output.version_number);
      !touched) {
    return statement_error_response(touched.error());
  }
  return write_deploy_response(
      200, DeployResponse::success(fmt::format("App {} updated successfully", record.app_id),
                                   *published));
}

}  // namespace kestrin::handlers::artifact_deployments
