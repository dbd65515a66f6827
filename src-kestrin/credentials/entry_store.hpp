// EntryStore: the three entry operations under the credential records (read, write and delete
// one entry by service and account), carried out either by the operating system's store or, when
// the start selected it through E2E_KEYRING_PATH, by the credential file store. The choice is
// made once, when the EntryStore is built; nothing falls back from one to the other. Immutable
// after build and safe from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/error.hpp"
#include "credentials/file_store.hpp"
#include "platform/secret_store.hpp"

namespace kestrin::credentials {

// The keyring file that E2E_KEYRING_PATH selects: its value when it is set, not empty and UTF-8
// text; otherwise none, and the operating system's store is used.
std::optional<std::filesystem::path> keyring_path_from_env_value(const char* value);

class EntryStore {
 public:
  // Entries in the operating system's store.
  explicit EntryStore(std::shared_ptr<const platform::SecretStore> os_store);
  // Entries in files beside `keyring_path`.
  explicit EntryStore(const std::filesystem::path& keyring_path);

  bool uses_files() const { return files_.has_value(); }

  // None for no entry and for an entry that cannot be read (with a warning).
  std::optional<std::string> read(std::string_view service, std::string_view account) const;
  std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                             std::string_view text) const;
  // Failures are logged; a missing entry is no failure.
  void remove(std::string_view service, std::string_view account) const;
  // Whether the store answers at all: an Unavailable error, carrying the platform's words, when
  // the operating system's store is missing. The file store always answers.
  std::expected<void, CredentialError> reachable() const;

 private:
  std::shared_ptr<const platform::SecretStore> os_;
  std::optional<CredentialFileStore> files_;
};

}  // namespace kestrin::credentials
