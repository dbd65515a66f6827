// SecretStore: the operating system's store of secrets, as the credential and sign-in token
// stores use it. An entry is addressed by a (service, account) pair and holds one text. Four
// operations: open (check that the pair can address an entry), get, set and delete. "No entry"
// is an outcome of its own, distinct from a failure of the store, and so is "no store": nothing
// answers for the store at all (on Linux: no session bus, or no Secret Service on it), which the
// user mends by starting one rather than by retrying. Nothing is retried or cached: every call
// goes to the store. Implementations are safe from any thread; their calls block.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kestrin::platform {

struct EntryError {
  enum class Kind { NoEntry, Unavailable, Failure };
  Kind kind = Kind::Failure;
  std::string message;  // the platform's own words; fixed text for NoEntry

  bool no_entry() const { return kind == Kind::NoEntry; }
  bool unavailable() const { return kind == Kind::Unavailable; }
  static EntryError missing();
  static EntryError unavailable(std::string message);
  static EntryError failure(std::string message);
  // The message; "No entry is stored for this service and account" for NoEntry.
  std::string display() const;
};

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // Whether the pair can address an entry at all (for example: texts the store cannot carry).
  virtual std::expected<void, std::string> open(std::string_view service,
                                                std::string_view account) const = 0;
  virtual std::expected<std::string, EntryError> get(std::string_view service,
                                                     std::string_view account) const = 0;
  // Creates the entry or replaces its text.
  virtual std::expected<void, EntryError> set(std::string_view service, std::string_view account,
                                              std::string_view secret) const = 0;
  virtual std::expected<void, EntryError> remove(std::string_view service,
                                                 std::string_view account) const = 0;
  // Whether the store answers at all; an Unavailable error when it does not. Stores that are
  // always there answer success.
  virtual std::expected<void, EntryError> reachable() const { return {}; }
};

// What the user reads when the operating system's store is missing (an Unavailable error): which
// store is missing and how to start one. One sentence; it carries no detail of the failure,
// which belongs in the log.
std::string_view missing_secret_store_advice();

}  // namespace kestrin::platform
