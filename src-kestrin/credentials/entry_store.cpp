#include "credentials/entry_store.hpp"

#include <fmt/format.h>

#include "common/logging.hpp"
#include "common/utf8.hpp"

namespace kestrin::credentials {
namespace {

constexpr std::string_view kEntryStoreTarget = "kestrin::credentials";

}  // namespace

std::optional<std::filesystem::path> keyring_path_from_env_value(const char* value) {
  if (value == nullptr) return std::nullopt;
  std::string_view v(value);
  if (v.empty() || !utf8::is_valid(v)) return std::nullopt;
  return std::filesystem::path(std::string(v));
}

EntryStore::EntryStore(std::shared_ptr<const platform::SecretStore> os_store)
    : os_(std::move(os_store)) {}

EntryStore::EntryStore(const std::filesystem::path& keyring_path) : files_(keyring_path) {}

std::optional<std::string> EntryStore::read(std::string_view service,
                                            std::string_view account) const {
  if (files_) return files_->read(service, account);
  if (auto opened = os_->open(service, account); !opened) {
    log::warn(kEntryStoreTarget, "[credentials] Failed to create keyring entry for {}/{}: {}",
              service, account, opened.error());
    return std::nullopt;
  }
  auto text = os_->get(service, account);
  if (text) return std::move(*text);
  if (!text.error().no_entry()) {
    log::warn(kEntryStoreTarget, "[credentials] Keyring read error for {}/{}: {}", service, account,
              text.error().display());
  }
  return std::nullopt;
}

std::expected<void, CredentialError> EntryStore::write(std::string_view service,
                                                       std::string_view account,
                                                       std::string_view text) const {
  if (files_) return files_->write(service, account, text);
  if (auto opened = os_->open(service, account); !opened) {
    return std::unexpected(CredentialError::keyring(fmt::format(
        "Failed to create keyring entry for {}/{}: {}", service, account, opened.error())));
  }
  if (auto set = os_->set(service, account, text); !set) {
    std::string message = fmt::format("{}/{}: {}", service, account, set.error().display());
    return std::unexpected(set.error().unavailable()
                               ? CredentialError::unavailable(std::move(message))
                               : CredentialError::keyring(std::move(message)));
  }
  return {};
}

std::expected<void, CredentialError> EntryStore::reachable() const {
  if (files_) return {};
  if (auto r = os_->reachable(); !r) {
    return std::unexpected(r.error().unavailable() ? CredentialError::unavailable(r.error().message)
                                                   : CredentialError::keyring(r.error().message));
  }
  return {};
}

void EntryStore::remove(std::string_view service, std::string_view account) const {
  if (files_) {
    if (auto r = files_->remove(service, account); !r) {
      log::warn(kEntryStoreTarget, "[credentials] {}", r.error());
    }
    return;
  }
  if (auto opened = os_->open(service, account); !opened) {
    log::warn(kEntryStoreTarget,
              "[credentials] Failed to create keyring entry for deletion {}/{}: {}", service,
              account, opened.error());
    return;
  }
  if (auto r = os_->remove(service, account); !r && !r.error().no_entry()) {
    log::warn(kEntryStoreTarget, "[credentials] Failed to delete keyring entry {}/{}: {}", service,
              account, r.error().display());
  }
}

}  // namespace kestrin::credentials
