/*
 * Lists, saves and removes named credentials for one owner, on behalf of several route families
 * that differ in their texts, log target and tag. Each operation hands its store work to guarded,
 * which finds the running store, checks that it answers and turns exceptions into a reply. Names
 * are normalized before they reach the store, so saving and removing agree on the same key.
 */
#include "handlers/credential_routes.hpp"

#include <fmt/format.h>

#include <exception>
#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "credentials/credential_name.hpp"
#include "credentials/credentials.hpp"
#include "handlers/runtime.hpp"
#include "handlers/store_unavailable.hpp"

namespace kestrin::handlers::credential_routes {
namespace {

using credentials::CredentialError;

// The pattern is known only at run time, so fmt cannot check it while compiling; a malformed one
// throws fmt::format_error.
std::string fill(std::string_view pattern, std::string_view value) {
  return fmt::format(fmt::runtime(pattern), value);
}

// The reply when no credential store answers: `pattern` (one "{}") around the advice; the store's
// own words go to the log.
Response unavailable(const Family& family, std::string_view pattern, const CredentialError& e) {
  log::error(family.target, "{} no credential store answers: {}", family.tag, e.display());
  return Response::error(kStoreUnavailableStatus, fill(pattern, store_unavailable_text()));
}

// Runs the store work on the running backend's store, once the store answers at all (a record
// read from a missing store would read as absent: an empty list, a name not found); a failure of
// the work itself (an exception, or no backend running) is the failed task's reply.
template <class F>
Response guarded(const Family& family, std::string_view unavailable_pattern, F&& work) {
  try {
    auto rt = runtime();
    // Thrown to reach the handler below, so a missing backend gets the same logged 500 as work
    // that throws.
    if (!rt || !rt->credentials) throw std::runtime_error("no credential store is running");
    if (auto reachable = rt->credentials->entries().reachable(); !reachable) {
      return unavailable(family, unavailable_pattern, reachable.error());
    }
    // Runs before guarded returns, so the callers' lambdas may capture their arguments by
    // reference.
    return work(*rt->credentials);
  } catch (const std::exception& e) {
    log::error(family.target, "{} blocking task failed: {}", family.tag, e.what());
  } catch (...) {
    log::error(family.target, "{} blocking task failed: unknown failure", family.tag);
  }
  return Response::error(500, "Internal error");
}

}  // namespace

// Replies with names alone, not the stored values. The bare "{}" pattern makes the unavailable
// reply consist of the advice by itself.
Response list(const Family& family, const Owner& owner) {
  return guarded(family, "{}", [&](const credentials::CredentialStore& store) {
    // Created as an array so that an owner without credentials gets [] rather than null.
    nlohmann::ordered_json secrets = nlohmann::ordered_json::array();
    for (const std::string& name : store.list_credential_names(owner.service, owner.account)) {
      nlohmann::ordered_json item;
      item["name"] = name;
      secrets.push_back(std::move(item));
    }
    nlohmann::ordered_json body;
    body["secrets"] = std::move(secrets);
    return Response::json(200, body);
  });
}

// The owner is resolved first, so its error reply takes precedence over a bad name, and neither
// case touches the store.
Response create(const Family& family, const CredentialBody& body,
                const std::function<std::expected<Owner, Response>()>& owner_of) {
  auto owner = owner_of();
  if (!owner) return owner.error();
  auto name = credentials::normalize_credential_name(body.name);
  // Quotes the name as it was sent, whereas the 201 reply carries the normalized form that was
  // stored.
  if (!name) return Response::error(422, fill(family.invalid_name, body.name));
  return guarded(family, family.save_failed, [&](const credentials::CredentialStore& store) {
    auto stored = store.set_credential(owner->service, owner->account, {{*name, body.value}});
    // The store can stop answering after guarded's check, so this kind of error gets the same
    // advice as a failed check instead of the store's own words.
    if (!stored && stored.error().kind == CredentialError::Kind::Unavailable) {
      return unavailable(family, family.save_failed, stored.error());
    }
    if (!stored) {
      std::string text = stored.error().display();
      log::error(family.target, "{} upsert failed: {}", family.tag, text);
      return Response::error(500, fill(family.save_failed, text));
    }
    // The family's pattern receives the tag, the normalized name and the owner's log name, in that
    // order; the credential's value stays out of the log.
    log::info(family.target, "{}",
              fmt::format(fmt::runtime(family.saved_log), family.tag, *name, owner->log_name));
    nlohmann::ordered_json reply;
    reply["name"] = *name;
    return Response::json(201, reply);
  });
}

Response remove(const Family& family, const Owner& owner, std::string_view name) {
  auto normal = credentials::normalize_credential_name(name);
  // A name that cannot be normalized cannot have been saved by create, so it is answered as not
  // found, 404, rather than with create's 422.
  if (!normal) return Response::error(404, family.invalid_on_delete);
  return guarded(family, family.delete_failed, [&](const credentials::CredentialStore& store) {
    auto removed = store.remove_credential(owner.service, owner.account, *normal);
    if (!removed && removed.error().kind == CredentialError::Kind::Unavailable) {
      return unavailable(family, family.delete_failed, removed.error());
    }
    if (!removed) {
      std::string text = removed.error().display();
      log::error(family.target, "{} delete failed: {}", family.tag, text);
      return Response::error(500, fill(family.delete_failed, text));
    }
    // The call succeeded but there was nothing to remove, so deleting the same name twice gives
    // 204 and then 404.
    if (!*removed) return Response::error(404, fill(family.not_found, name));
    return Response::empty(204);
  });
}

}  // namespace kestrin::handlers::credential_routes
