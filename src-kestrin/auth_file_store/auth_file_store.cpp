/*
 * Keeps tokens as string members of one JSON object in a file. Nothing is held in memory between
 * calls: a read loads the file, and a store or delete loads it, changes one key and writes the
 * whole object back under lock_. load reports why it returned an empty map, which lets change
 * refuse to overwrite a file it could not understand.
 */
#include "auth_file_store/auth_file_store.hpp"

#include <fmt/format.h>

#include <ctime>
#include <mutex>

#include "common/utf8.hpp"
#include "json/json.hpp"
#include "platform/file.hpp"

namespace kestrin::auth_file_store {
namespace {

// Formats whole seconds in UTC, for example 1970-01-01T00:00:00Z for the epoch. gmtime_r fills the
// local tm, so concurrent calls share no buffer.
std::string utc_seconds(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

struct TokenFileStore::Lock {
  std::mutex mu;
};

std::string label_of(std::string_view key) {
  std::string out(key);
  for (char& c : out) {
    if (c == '_') c = ' ';
  }
  return out;
}

// An empty clock falls back to the system clock, so clock_ can always be called.
TokenFileStore::TokenFileStore(std::filesystem::path file, Clock clock)
    : file_(std::move(file)),
      clock_(clock ? std::move(clock) : Clock(&std::chrono::system_clock::now)),
      lock_(std::make_unique<Lock>()) {}

TokenFileStore::~TokenFileStore() = default;

KeyringMap TokenFileStore::load(LoadFault& fault) const {
  fault = LoadFault::None;
  auto fd = platform::open_file(file_, {});
  auto text =
      fd ? platform::read_all(*fd) : platform::FileResult<std::string>(std::unexpected(fd.error()));
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      fault = LoadFault::Missing;
    } else {
      fault = LoadFault::Unreadable;
    }
    return {};
  }
  // Nothing is logged here: the token routes report what fails, and a store or delete says
  // why it leaves such a file alone.
  auto bad = [&] {
    fault = LoadFault::Unreadable;
    return KeyringMap{};
  };
  if (!utf8::is_valid(*text)) return bad();
  auto doc = json::parse_strict(*text);
  if (!doc || !doc->is_object()) return bad();
  KeyringMap out;
  for (auto it = doc->begin(); it != doc->end(); ++it) {
    // One value that is not a string rejects the whole file, and the entries gathered so far are
    // dropped.
    if (!it->is_string()) return bad();
    out.emplace(it.key(), it->get<std::string>());
  }
  return out;
}

KeyringMap TokenFileStore::load_keyring_file() const {
  LoadFault fault;
  return load(fault);
}

std::expected<void, std::string> TokenFileStore::save_keyring_file(const KeyringMap& map) const {
  nlohmann::json doc = nlohmann::json::object();
  for (const auto& [k, v] : map) {
    if (!utf8::is_valid(k) || !utf8::is_valid(v)) {
      return std::unexpected(
          std::string("Failed to serialize keyring: a key or value is not UTF-8 text"));
    }
    doc[k] = v;
  }
  // Set after the loop because load returns an earlier updated_at as an ordinary entry, and the
  // new time must replace it.
  doc["updated_at"] = utc_seconds(clock_());
  const std::string text = json::dump_sorted(doc);

  if (auto w = platform::write_file_atomic(file_, text, 0600); !w) {
    return std::unexpected(fmt::format("Failed to write keyring file: {}", w.error().message()));
  }
  return {};
}

std::expected<std::string, std::string> TokenFileStore::get_token(std::string_view key) const {
  LoadFault fault;
  // Takes no lock and does not look at fault, so a missing or unreadable file gives the same
  // answer as an absent key.
  KeyringMap map = load(fault);
  auto it = map.find(std::string(key));
  if (it == map.end()) return std::unexpected(fmt::format("No {} found", label_of(key)));
  return it->second;
}

std::expected<std::string, std::string> TokenFileStore::change(std::string_view key,
                                                               const std::string* token) const {
  // Held from load to save; otherwise two concurrent changes could start from the same map and the
  // later save would drop the other's key.
  std::lock_guard guard(lock_->mu);
  LoadFault fault;
  KeyringMap map = load(fault);
  // A missing file passes this test, so the first store starts from an empty map and creates the
  // file.
  if (fault == LoadFault::Unreadable) {
    return std::unexpected(fmt::format(
        "Keyring file {} exists but cannot be read as an object of strings; it is left unchanged",
        file_.string()));
  }
  if (token != nullptr) {
    map[std::string(key)] = *token;
  } else {
    map.erase(std::string(key));
  }
  if (auto saved = save_keyring_file(map); !saved) return std::unexpected(saved.error());
  return fmt::format("{} {} successfully", label_of(key), token != nullptr ? "stored" : "deleted");
}

std::expected<std::string, std::string> TokenFileStore::store_token(std::string_view key,
                                                                    std::string_view token) const {
  // change tells a store from a delete by the pointer, so an empty token is stored as an empty
  // string and not erased.
  std::string copy(token);
  return change(key, &copy);
}

std::expected<std::string, std::string> TokenFileStore::delete_token(std::string_view key) const {
  return change(key, nullptr);
}

}  // namespace kestrin::auth_file_store
