#include "credentials/credentials.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <ctime>
#include <mutex>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "json/json.hpp"

namespace kestrin::credentials {
namespace {

constexpr std::string_view kCredentialsTarget = "kestrin::credentials";
// Beyond this many chunks a marker's count is not trusted blindly: deletion stops at the first
// chunk that is not there, so a damaged count cannot keep a call busy for ever.
constexpr uint64_t kTrustedChunkCount = 4096;

std::string chunk_account(std::string_view account, uint64_t i) {
  return fmt::format("{}__CHUNK_{}", account, i);
}

json::ReadOptions lenient_keys() {
  json::ReadOptions o;
  o.allow_duplicate_key = [](std::string_view, std::string_view) { return true; };
  return o;
}

std::expected<nlohmann::json, json::JsonError> parse_any(std::string_view text) {
  return json::parse_strict(text, lenient_keys());
}

bool is_marker(const nlohmann::json& v) {
  if (!v.is_object()) return false;
  auto it = v.find("__chunked");
  return it != v.end() && it->is_boolean() && it->get<bool>();
}

// The "value" member when the record is an object and the member is a string.
std::optional<std::string> value_text(const nlohmann::json& record) {
  if (!record.is_object()) return std::nullopt;
  auto it = record.find("value");
  if (it == record.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// The text as an object whose members are all strings.
std::optional<std::map<std::string, std::string>> string_map(std::string_view text) {
  auto doc = parse_any(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    if (!it->is_string()) return std::nullopt;
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

std::string created_at_of(const nlohmann::json& record, const std::string& now) {
  if (record.is_object()) {
    auto it = record.find("created_at");
    if (it != record.end() && it->is_string()) return it->get<std::string>();
  }
  return now;
}

CredentialRecord build_record(std::string_view account, std::string created_at,
                              std::string updated_at,
                              const std::map<std::string, std::string>& secrets) {
  CredentialRecord r;
  r.key = std::string(account);
  r.created_at = std::move(created_at);
  r.updated_at = std::move(updated_at);
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [name, secret] : secrets) {
    value[name] = secret;
    r.properties.push_back(name);
  }
  r.value = json::dump_sorted(value);
  return r;
}

// The marker of a chunked record, as stored.
std::string encoded_marker(uint64_t count) {
  nlohmann::ordered_json m;
  m["__chunked"] = true;
  m["chunk_count"] = count;
  return base64_encode(json::dump_ordered(m));
}

}  // namespace

// One mutex per (service, account) pair in use; a pair's slot goes away with its last user.
class CredentialStore::KeyLocks {
 public:
  class Guard {
   public:
    Guard(KeyLocks& owner, std::string key) : owner_(owner), key_(std::move(key)) {
      owner_.acquire(key_);
    }
    ~Guard() { owner_.release(key_); }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;

   private:
    KeyLocks& owner_;
    std::string key_;
  };

  Guard lock(std::string_view service, std::string_view account) {
    std::string key;
    key.reserve(service.size() + account.size() + 1);
    key.append(service);
    key.push_back('\0');
    key.append(account);
    return Guard(*this, std::move(key));
  }

 private:
  struct Slot {
    bool held = false;
    size_t users = 0;
  };

  void acquire(const std::string& key) {
    std::unique_lock lock(mu_);
    Slot& slot = slots_[key];
    ++slot.users;
    cv_.wait(lock, [&] { return !slot.held; });
    slot.held = true;
  }
  void release(const std::string& key) {
    {
      std::lock_guard lock(mu_);
      auto it = slots_.find(key);
      it->second.held = false;
      if (--it->second.users == 0) slots_.erase(it);
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Slot> slots_;  // guarded by mu_
};

std::expected<std::string, CredentialError> serialize_record(const CredentialRecord& record) {
  auto check = [](std::string_view what, std::string_view text) -> std::optional<CredentialError> {
    if (utf8::is_valid(text)) return std::nullopt;
    return CredentialError::serialize(fmt::format("the record's {} is not UTF-8 text", what));
  };
  if (auto e = check("key", record.key)) return std::unexpected(*e);
  if (auto e = check("creation time", record.created_at)) return std::unexpected(*e);
  if (auto e = check("update time", record.updated_at)) return std::unexpected(*e);
  if (auto e = check("value", record.value)) return std::unexpected(*e);
  for (const std::string& p : record.properties) {
    if (auto e = check("secret names", p)) return std::unexpected(*e);
  }
  nlohmann::ordered_json j;
  j["key"] = record.key;
  j["created_at"] = record.created_at;
  j["updated_at"] = record.updated_at;
  j["value"] = record.value;
  j["properties"] = record.properties;
  return json::dump_ordered(j);
}

std::string format_rfc3339(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (frac != 0) {
    if (frac % 1'000'000 == 0) {
      out += fmt::format(".{:03}", frac / 1'000'000);
    } else if (frac % 1'000 == 0) {
      out += fmt::format(".{:06}", frac / 1'000);
    } else {
      out += fmt::format(".{:09}", frac);
    }
  }
  out += "+00:00";
  return out;
}

std::optional<std::string> decode_credential_payload(std::string_view stored) {
  auto bytes = base64_decode_strict(stored);
  if (!bytes) {
    log::warn(kCredentialsTarget, "[credentials] Base64 decode error: {}", bytes.error());
    return std::nullopt;
  }
  if (!utf8::is_valid(*bytes)) {
    log::warn(kCredentialsTarget,
              "[credentials] UTF-8 decode error: the decoded bytes are not UTF-8 text");
    return std::nullopt;
  }
  return std::move(*bytes);
}

CredentialStore::CredentialStore(EntryStore entries, Clock clock)
    : entries_(std::move(entries)),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::system_clock::now)),
      locks_(std::make_unique<KeyLocks>()) {}

CredentialStore::~CredentialStore() = default;

std::string CredentialStore::now_text() const { return format_rfc3339(clock_()); }

std::optional<nlohmann::json> CredentialStore::read_credential_record(
    std::string_view service, std::string_view account) const {
  auto guard = locks_->lock(service, account);
  return read_record_locked(service, account);
}

std::optional<nlohmann::json> CredentialStore::read_record_locked(std::string_view service,
                                                                  std::string_view account) const {
  auto main = entries_.read(service, account);
  if (!main) return std::nullopt;
  auto text = decode_credential_payload(*main);
  if (!text) return std::nullopt;
  auto doc = parse_any(*text);
  if (!doc) {
    log::warn(kCredentialsTarget, "[credentials] JSON parse error for {}: {}", account,
              doc.error().display());
    return std::nullopt;
  }
  if (!is_marker(*doc)) return std::move(*doc);

  auto count_it = doc->find("chunk_count");
  if (count_it == doc->end()) return std::nullopt;
  auto count = json::as_u64(*count_it);
  if (!count) return std::nullopt;
  std::string joined;
  for (uint64_t i = 1; i <= *count; ++i) {
    auto piece = entries_.read(service, chunk_account(account, i));
    if (!piece) {
      log::warn(kCredentialsTarget, "[credentials] Missing chunk {} for key {}", i, account);
      return std::nullopt;
    }
    joined += *piece;
  }
  auto whole = decode_credential_payload(joined);
  if (!whole) return std::nullopt;
  auto record = parse_any(*whole);
  if (!record) {
    log::warn(kCredentialsTarget, "[credentials] JSON parse error for reassembled {}: {}", account,
              record.error().display());
    return std::nullopt;
  }
  return std::move(*record);
}

uint64_t CredentialStore::stored_chunk_count(std::string_view service,
                                             std::string_view account) const {
  auto main = entries_.read(service, account);
  if (!main) return 0;
  auto text = decode_credential_payload(*main);
  if (!text) return 0;
  auto doc = parse_any(*text);
  if (!doc || !is_marker(*doc)) return 0;
  auto it = doc->find("chunk_count");
  if (it == doc->end()) return 0;
  return json::as_u64(*it).value_or(0);
}

void CredentialStore::delete_chunks(std::string_view service, std::string_view account,
                                    uint64_t first, uint64_t last) const {
  for (uint64_t i = first; i <= last && i != 0; ++i) {
    std::string chunk = chunk_account(account, i);
    if (i > kTrustedChunkCount && !entries_.read(service, chunk)) break;
    entries_.remove(service, chunk);
  }
}

void CredentialStore::delete_credential_entry(std::string_view service,
                                              std::string_view account) const {
  auto guard = locks_->lock(service, account);
  delete_entry_locked(service, account);
}

void CredentialStore::delete_entry_locked(std::string_view service,
                                          std::string_view account) const {
  delete_chunks(service, account, 1, stored_chunk_count(service, account));
  entries_.remove(service, account);
}

std::expected<void, CredentialError> CredentialStore::store_credential_record(
    std::string_view service, std::string_view account, const CredentialRecord& record) const {
  auto guard = locks_->lock(service, account);
  return store_record_locked(service, account, record);
}

std::expected<void, CredentialError> CredentialStore::store_record_locked(
    std::string_view service, std::string_view account, const CredentialRecord& record) const {
  auto json_text = serialize_record(record);
  if (!json_text) return std::unexpected(json_text.error());
  const std::string encoded = base64_encode(*json_text);
  const uint64_t old_count = stored_chunk_count(service, account);

  if (encoded.size() <= kMaxEntryChars) {
    if (auto w = entries_.write(service, account, encoded); !w) return w;
    log::debug(kCredentialsTarget, "[credentials] Wrote unchunked credential for {}/{} ({} bytes)",
               service, account, encoded.size());
    delete_chunks(service, account, 1, old_count);
    return {};
  }

  const uint64_t count = (encoded.size() + kMaxEntryChars - 1) / kMaxEntryChars;
  // The old record's chunks that the new ones overwrite, so that a failed write can put them
  // back and leave the old record readable.
  std::vector<std::optional<std::string>> saved;
  for (uint64_t i = 1; i <= std::min(old_count, count); ++i) {
    saved.push_back(entries_.read(service, chunk_account(account, i)));
  }
  auto roll_back = [&](uint64_t written) {
    for (uint64_t i = 1; i <= written; ++i) {
      std::string chunk = chunk_account(account, i);
      if (i <= saved.size() && saved[i - 1]) {
        if (auto r = entries_.write(service, chunk, *saved[i - 1]); !r) {
          log::warn(kCredentialsTarget, "[credentials] Could not restore chunk {} for key {}: {}",
                    i, account, r.error().display());
        }
      } else {
        entries_.remove(service, chunk);
      }
    }
  };
  for (uint64_t i = 1; i <= count; ++i) {
    std::string_view piece =
        std::string_view(encoded).substr((i - 1) * kMaxEntryChars, kMaxEntryChars);
    if (auto w = entries_.write(service, chunk_account(account, i), piece); !w) {
      roll_back(i - 1);
      return w;
    }
  }
  if (auto w = entries_.write(service, account, encoded_marker(count)); !w) {
    roll_back(count);
    return w;
  }
  log::debug(kCredentialsTarget, "[credentials] Wrote chunked credential for {}/{} ({} chunks)",
             service, account, count);
  delete_chunks(service, account, count + 1, old_count);
  return {};
}

std::vector<std::string> CredentialStore::list_credential_names(std::string_view service,
                                                                std::string_view account) const {
  auto record = read_credential_record(service, account);
  if (!record) return {};
  std::string value = value_text(*record).value_or("{}");
  auto doc = parse_any(value);
  if (!doc || !doc->is_object()) return {};
  std::vector<std::string> names;
  for (auto it = doc->begin(); it != doc->end(); ++it) names.push_back(it.key());
  return names;  // the object's keys are already in ascending byte order
}

std::optional<std::string> CredentialStore::get_credential(std::string_view service,
                                                           std::string_view account,
                                                           std::string_view name) const {
  auto record = read_credential_record(service, account);
  if (!record) return std::nullopt;
  auto value = value_text(*record);
  if (!value) return std::nullopt;
  auto map = string_map(*value);
  if (!map) return std::nullopt;
  auto it = map->find(std::string(name));
  if (it == map->end()) return std::nullopt;
  return it->second;
}

std::expected<void, CredentialError> CredentialStore::set_credential(
    std::string_view service, std::string_view account,
    const std::map<std::string, std::string>& credentials) const {
  const std::string now = now_text();
  auto guard = locks_->lock(service, account);
  auto record = read_record_locked(service, account);
  std::string created = now;
  std::map<std::string, std::string> secrets;
  if (record) {
    created = created_at_of(*record, now);
    if (auto value = value_text(*record)) {
      if (auto map = string_map(*value)) secrets = std::move(*map);
    }
  }
  for (const auto& [name, secret] : credentials) {
    if (!utf8::is_valid(name) || !utf8::is_valid(secret)) {
      return std::unexpected(CredentialError::serialize(
          fmt::format("the secret named {} is not UTF-8 text", utf8::repair(name))));
    }
    secrets[name] = secret;
  }
  return store_record_locked(service, account,
                             build_record(account, std::move(created), now, secrets));
}

std::expected<bool, CredentialError> CredentialStore::remove_credential(
    std::string_view service, std::string_view account, std::string_view name) const {
  const std::string now = now_text();
  auto guard = locks_->lock(service, account);
  auto record = read_record_locked(service, account);
  if (!record) return false;
  auto map = string_map(value_text(*record).value_or("{}"));
  if (!map) return false;
  auto it = map->find(std::string(name));
  if (it == map->end()) return false;
  map->erase(it);
  if (map->empty()) {
    delete_entry_locked(service, account);
    return true;
  }
  auto stored = store_record_locked(service, account,
                                    build_record(account, created_at_of(*record, now), now, *map));
  if (!stored) return std::unexpected(stored.error());
  return true;
}

std::map<std::string, std::string> CredentialStore::load_credentials(
    std::string_view service, std::string_view account) const {
  auto record = read_credential_record(service, account);
  if (!record) {
    log::debug(kCredentialsTarget, "[credentials] No credentials stored for {}/{}", service,
               account);
    return {};
  }
  auto value = value_text(*record);
  if (!value) {
    log::warn(kCredentialsTarget,
              "[credentials] Credential record for {}/{} is missing the `value` field", service,
              account);
    return {};
  }
  log::debug(kCredentialsTarget, "[credentials] Loaded credentials for {}/{}", service, account);
  return {{std::string(account), std::move(*value)}};
}

}  // namespace kestrin::credentials
