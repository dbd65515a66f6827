/*
 * Keeps secrets in the desktop's Secret Service through libsecret's blocking calls. Each of get,
 * set and remove first checks the pair with open, then takes the shared connection from
 * Impl::connect, then makes one call with an attribute table built from the pair. GLib objects and
 * errors are held in owning pointers, so the early returns release them. The outcome is sorted
 * into three kinds: no connection, a failed call, and no such entry.
 */
#include "platform/secret_service.hpp"

#include <fmt/format.h>
#include <libsecret/secret.h>

#include <mutex>
#include <string>

namespace kestrin::platform {
namespace {

// With DONT_MATCH_NAME, items are found by their attributes alone, not by the schema name. The
// attribute names here must stay equal to those given in attributes(), and the null entry ends the
// list.
const SecretSchema kSchema = {"com.vexora.studio.Credential",
                              SECRET_SCHEMA_DONT_MATCH_NAME,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

struct ErrorFree {
  void operator()(GError* e) const { g_error_free(e); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorFree>;

struct TableFree {
  void operator()(GHashTable* t) const { g_hash_table_unref(t); }
};
using TablePtr = std::unique_ptr<GHashTable, TableFree>;

struct ValueFree {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using ValuePtr = std::unique_ptr<SecretValue, ValueFree>;

std::string message_of(const GError* e) {
  return e != nullptr && e->message != nullptr ? std::string(e->message) : "unknown failure";
}

// The explicit length makes GLib reject an embedded NUL as well as malformed UTF-8. Without that,
// c_str() in attributes() would cut the text short, and "a\0b" would address the entry of "a".
bool usable_text(std::string_view s) {
  return g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

TablePtr attributes(std::string_view service, std::string_view account) {
  // The views need not end in NUL, which the C call requires, hence the copies; the last nullptr
  // ends its argument list.
  std::string s(service), a(account);
  return TablePtr(
      secret_attributes_build(&kSchema, "service", s.c_str(), "account", a.c_str(), nullptr));
}

}  // namespace

struct SecretServiceStore::Impl {
  std::mutex mu;
  SecretService* service = nullptr;  // guarded by mu; set once, unreferenced at destruction

  ~Impl() {
    if (service != nullptr) g_object_unref(service);
  }

  // The connection to the service, made on first use. A failure is not kept: the daemon may be
  // started later.
  std::expected<SecretService*, EntryError> connect() {
    // The lock is held during the blocking call, so threads that arrive together wait and share
    // one connection. The pointer returned is borrowed: Impl keeps the reference, and callers must
    // not release it.
    std::lock_guard lock(mu);
    if (service != nullptr) return service;
    GError* raw = nullptr;
    SecretService* s = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &raw);
    // Ownership is taken after the call, because only the call fills raw. On success raw is null
    // and the deleter does not run.
    ErrorPtr err(raw);
    if (s == nullptr) {
      return std::unexpected(EntryError::unavailable(
          fmt::format("no Secret Service answers on the session bus: {}", message_of(raw))));
    }
    service = s;
    return service;
  }
};

std::string_view missing_secret_store_advice() {
  return "No credential store is available: no Secret Service answers on the session bus. Start "
         "the program with scripts/run.sh, which starts a session bus with a keyring of its own "
         "when there is none, or start a keyring daemon in this session "
         "(gnome-keyring-daemon --unlock --components=secrets).";
}

SecretServiceStore::SecretServiceStore() : impl_(std::make_unique<Impl>()) {}
// Defaulted here rather than in the header, because destroying impl_ needs the complete Impl.
SecretServiceStore::~SecretServiceStore() = default;

std::expected<void, EntryError> SecretServiceStore::reachable() const {
  auto svc = impl_->connect();
  if (!svc) return std::unexpected(svc.error());
  return {};
}

std::expected<void, std::string> SecretServiceStore::open(std::string_view service,
                                                          std::string_view account) const {
  if (!usable_text(service) || !usable_text(account)) {
    return std::unexpected(
        std::string("the service and account must be UTF-8 text without NUL characters"));
  }
  return {};
}

std::expected<std::string, EntryError> SecretServiceStore::get(std::string_view service,
                                                               std::string_view account) const {
  if (auto o = open(service, account); !o) return std::unexpected(EntryError::failure(o.error()));
  auto svc = impl_->connect();
  if (!svc) return std::unexpected(svc.error());
  GError* raw = nullptr;
  // The temporary attribute table lives until the end of the full expression, so it outlasts the
  // call that reads it.
  ValuePtr value(secret_service_lookup_sync(*svc, &kSchema, attributes(service, account).get(),
                                            nullptr, &raw));
  ErrorPtr err(raw);
  // A null value means "no entry" only when no error was reported, so the error is tested first.
  if (raw != nullptr) return std::unexpected(EntryError::failure(message_of(raw)));
  if (!value) return std::unexpected(EntryError::missing());
  gsize len = 0;
  const gchar* data = secret_value_get(value.get(), &len);
  // The length is passed on so that a NUL inside the secret does not end it; the copy is made
  // before value releases the data.
  return std::string(data, len);
}

std::expected<void, EntryError> SecretServiceStore::set(std::string_view service,
                                                        std::string_view account,
                                                        std::string_view secret) const {
  if (auto o = open(service, account); !o) return std::unexpected(EntryError::failure(o.error()));
  auto svc = impl_->connect();
  if (!svc) return std::unexpected(svc.error());
  // For account "alice" and service "mail" the label is "alice.mail". It is what keyring programs
  // display; lookups go by the attributes.
  std::string label = fmt::format("{}.{}", account, service);
  ValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
  GError* raw = nullptr;
  gboolean ok = secret_service_store_sync(*svc, &kSchema, attributes(service, account).get(),
                                          SECRET_COLLECTION_DEFAULT, label.c_str(), value.get(),
                                          nullptr, &raw);
  ErrorPtr err(raw);
  if (!ok) return std::unexpected(EntryError::failure(message_of(raw)));
  return {};
}

std::expected<void, EntryError> SecretServiceStore::remove(std::string_view service,
                                                           std::string_view account) const {
  if (auto o = open(service, account); !o) return std::unexpected(EntryError::failure(o.error()));
  auto svc = impl_->connect();
  if (!svc) return std::unexpected(svc.error());
  GError* raw = nullptr;
  gboolean removed =
      secret_service_clear_sync(*svc, &kSchema, attributes(service, account).get(), nullptr, &raw);
  ErrorPtr err(raw);
  // The call returns false both when it fails and when nothing matched. Only the error tells these
  // apart, so it must be tested before removed.
  if (raw != nullptr) return std::unexpected(EntryError::failure(message_of(raw)));
  if (!removed) return std::unexpected(EntryError::missing());
  return {};
}

}  // namespace kestrin::platform
