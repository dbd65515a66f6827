// CredentialStore: the named secrets of one owner (a session, project, user or data view) kept as
// one record per (service, account) pair in the entries of an EntryStore. A record is compact
// JSON ("key", "created_at", "updated_at", "value" = the JSON text of the name-to-secret map,
// "properties" = the sorted names), stored Base64-encoded; an encoded record longer than 1250
// characters is spread over the entries "<account>__CHUNK_<i>" (i from 1) with a small marker
// record {"__chunked":true,"chunk_count":n} under the account itself.
//
// Promises:
// - Reading never fails: a missing or unreadable record counts as absent (with a warning when it
//   is unreadable). Writing returns CredentialError.
// - A write never loses the record it replaces: the new entries are written first (chunks, then
//   the marker or the single entry) and only then are the surplus chunks of the old record
//   deleted; a write that fails part-way puts back any chunk it had overwritten, so readers see
//   the old record or the new one.
// - Within the process, every operation on one (service, account) pair holds that pair's lock,
//   so concurrent read-modify-writes (adding or removing secrets) keep every change and readers
//   never see a record half rewritten.
// - Secret values never reach a log line.
// Safe from any thread; every call blocks on the store.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "credentials/entry_store.hpp"
#include "credentials/error.hpp"

namespace kestrin::credentials {

inline constexpr size_t kMaxEntryChars = 1250;

struct CredentialRecord {
  std::string key;
  std::string created_at;
  std::string updated_at;
  std::string value;  // the JSON text of the name-to-secret object
  std::vector<std::string> properties;
};

// The record's stored JSON: compact, members in the order above. Refuses text that is not UTF-8.
std::expected<std::string, CredentialError> serialize_record(const CredentialRecord& record);

// UTC with the offset "+00:00" and no fraction or 3, 6 or 9 digits of it, as the value needs.
std::string format_rfc3339(std::chrono::system_clock::time_point t);

// A stored text Base64-decoded strictly and checked to be UTF-8; none (with a warning) otherwise.
std::optional<std::string> decode_credential_payload(std::string_view stored);

using Clock = std::function<std::chrono::system_clock::time_point()>;

class CredentialStore {
 public:
  explicit CredentialStore(EntryStore entries, Clock clock = nullptr);
  ~CredentialStore();
  CredentialStore(const CredentialStore&) = delete;
  CredentialStore& operator=(const CredentialStore&) = delete;

  const EntryStore& entries() const { return entries_; }

  // The record's names in ascending byte order; empty when there is no usable record.
  std::vector<std::string> list_credential_names(std::string_view service,
                                                 std::string_view account) const;
  std::optional<std::string> get_credential(std::string_view service, std::string_view account,
                                            std::string_view name) const;
  // Merges `credentials` into the record, creating it when absent.
  std::expected<void, CredentialError> set_credential(
      std::string_view service, std::string_view account,
      const std::map<std::string, std::string>& credentials) const;
  // True when the name was there and is gone; the record is deleted with its last name.
  std::expected<bool, CredentialError> remove_credential(std::string_view service,
                                                         std::string_view account,
                                                         std::string_view name) const;
  // Removes the record's entry and its chunk entries; failures are only logged.
  void delete_credential_entry(std::string_view service, std::string_view account) const;
  // At most one pair: the account key and the record's "value" text, for a child process's
  // environment.
  std::map<std::string, std::string> load_credentials(std::string_view service,
                                                      std::string_view account) const;

  // The decoded, parsed record (chunks reassembled), or none.
  std::optional<nlohmann::json> read_credential_record(std::string_view service,
                                                       std::string_view account) const;
  std::expected<void, CredentialError> store_credential_record(
      std::string_view service, std::string_view account, const CredentialRecord& record) const;

 private:
  class KeyLocks;
  std::optional<nlohmann::json> read_record_locked(std::string_view service,
                                                   std::string_view account) const;
  std::expected<void, CredentialError> store_record_locked(std::string_view service,
                                                           std::string_view account,
                                                           const CredentialRecord& record) const;
  void delete_entry_locked(std::string_view service, std::string_view account) const;
  uint64_t stored_chunk_count(std::string_view service, std::string_view account) const;
  void delete_chunks(std::string_view service, std::string_view account, uint64_t first,
                     uint64_t last) const;
  std::string now_text() const;

  EntryStore entries_;
  Clock clock_;
  std::unique_ptr<KeyLocks> locks_;
};

}  // namespace kestrin::credentials
