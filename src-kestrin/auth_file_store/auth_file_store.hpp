// The token file store: the two sign-in tokens kept in one JSON file (an object of string
// members: "access_token", "refresh_token", "updated_at" and any others, which are kept) instead
// of the operating system's store, for end-to-end runs that select it with E2E_KEYRING_PATH.
// The file is written compactly, created readable and writable by the current user only (0600),
// and replaced through a temporary file in the same folder and a rename, so a reader sees the old
// content or the new one; the folder is never created. A missing file reads as empty. A file
// that exists but cannot be read, or is not a UTF-8 JSON object of strings, also reads as empty,
// and is never overwritten: a store or delete then fails and leaves it as it is. Writers of one
// TokenFileStore are serialised. Safe from any thread; calls block on disk.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace kestrin::auth_file_store {

using Clock = std::function<std::chrono::system_clock::time_point()>;
using KeyringMap = std::map<std::string, std::string>;

// "access_token" -> "access token"
std::string label_of(std::string_view key);

class TokenFileStore {
 public:
  explicit TokenFileStore(std::filesystem::path file, Clock clock = nullptr);
  ~TokenFileStore();

  const std::filesystem::path& file() const { return file_; }

  // The token stored under `key`, or "No {label} found".
  std::expected<std::string, std::string> get_token(std::string_view key) const;
  // "{label} stored successfully", or the save failure.
  std::expected<std::string, std::string> store_token(std::string_view key,
                                                      std::string_view token) const;
  // "{label} deleted successfully" (also when the key was absent), or the save failure.
  std::expected<std::string, std::string> delete_token(std::string_view key) const;

  // The file's map; empty when it is missing or unreadable.
  KeyringMap load_keyring_file() const;
  // Writes `map` with "updated_at" set to now ("%Y-%m-%dT%H:%M:%SZ").
  std::expected<void, std::string> save_keyring_file(const KeyringMap& map) const;

 private:
  enum class LoadFault { None, Missing, Unreadable };
  KeyringMap load(LoadFault& fault) const;
  std::expected<std::string, std::string> change(std::string_view key,
                                                 const std::string* token) const;

  std::filesystem::path file_;
  Clock clock_;
  struct Lock;
  std::unique_ptr<Lock> lock_;
};

}  // namespace kestrin::auth_file_store
