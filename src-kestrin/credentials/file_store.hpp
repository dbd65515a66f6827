// The credential file store: entries of the credential store kept as files, for end-to-end runs
// that select it with E2E_KEYRING_PATH. Entries live under the folder "credentials" beside the
// keyring file, one folder per escaped service and one file per escaped account; a file holds
// exactly the entry's text. Folders are created 0700 and files 0600, whatever the umask. Every
// write replaces the file atomically (platform::write_file_atomic: a temporary file of a random
// name in the same folder, then a rename), so a reader sees the old text or the new one, never a
// partial file, and no two writers share a temporary file. Folders are never removed. Safe from
// any thread; calls block on disk.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "credentials/error.hpp"

namespace kestrin::credentials {

// The parent folder of `keyring_path` joined with "credentials"; a bare file name gives the
// relative folder "credentials", a path without a parent "./credentials".
std::filesystem::path credential_store_dir(const std::filesystem::path& keyring_path);

// ASCII letters, digits, "-" and "_" stay; every other byte becomes "%" and two upper-case hex
// digits. The result never contains a full stop or a separator.
std::string escape_file_name(std::string_view text);

class CredentialFileStore {
 public:
  explicit CredentialFileStore(const std::filesystem::path& keyring_path);

  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path entry_path(std::string_view service, std::string_view account) const;

  // The entry's text; none for a missing file (silently) or an unreadable or non-UTF-8 one (with
  // a warning).
  std::optional<std::string> read(std::string_view service, std::string_view account) const;
  // CredentialError::Keyring with the step that failed.
  std::expected<void, CredentialError> write(std::string_view service, std::string_view account,
                                             std::string_view text) const;
  // A missing file is no failure; any other failure is described for the caller to log.
  std::expected<void, std::string> remove(std::string_view service, std::string_view account) const;

 private:
  std::filesystem::path dir_;
};

}  // namespace kestrin::credentials
