/*
 * Entries live in a map keyed by service and account. Each store operation takes the lock and asks
 * check() first, which counts the call and picks the fault, if one applies, before the entries are
 * touched; a set() or remove() that fails by a fault therefore changes nothing. put() and value()
 * reach the entries without check(), so a test can prepare and inspect them without using up
 * faults or changing the counts.
 */
#include "fakes/fake_secret_store.hpp"

namespace kestrin::fakes {

platform::EntryError FakeSecretStore::error_of(const Fault& fault) {
  return fault.unavailable ? platform::EntryError::unavailable(fault.message)
                           : platform::EntryError::failure(fault.message);
}

// Rules are tried in the order injected, and the first that fires wins. A rule still skipping uses
// up one skip and lets later rules look at the same call. With skip 1 and times 2 the first
// matching call passes, the second and third fail, and from the fourth on times is 0 and the rule
// is inert; a negative times never runs down.
std::optional<FakeSecretStore::Fault> FakeSecretStore::check(Op op,
                                                             std::string_view account) const {
  ++calls_[op];
  for (Fault& f : faults_) {
    if (f.op != op || (!f.account.empty() && f.account != account)) continue;
    if (f.skip > 0) {
      --f.skip;
      continue;
    }
    if (f.times == 0) continue;
    if (f.times > 0) --f.times;
    return f;
  }
  return std::nullopt;
}

std::expected<void, std::string> FakeSecretStore::open(std::string_view,
                                                       std::string_view account) const {
  std::lock_guard lock(mu_);
  // The bare message goes out here, so a fault's unavailable flag makes no difference to open().
  if (auto fault = check(Op::Open, account)) return std::unexpected(fault->message);
  return {};
}

std::expected<std::string, platform::EntryError> FakeSecretStore::get(
    std::string_view service, std::string_view account) const {
  std::lock_guard lock(mu_);
  if (auto fault = check(Op::Get, account)) {
    return std::unexpected(error_of(*fault));
  }
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::unexpected(platform::EntryError::missing());
  return it->second;
}

std::expected<void, platform::EntryError> FakeSecretStore::set(std::string_view service,
                                                               std::string_view account,
                                                               std::string_view secret) const {
  std::lock_guard lock(mu_);
  if (auto fault = check(Op::Set, account)) {
    return std::unexpected(error_of(*fault));
  }
  entries_[{std::string(service), std::string(account)}] = std::string(secret);
  return {};
}

std::expected<void, platform::EntryError> FakeSecretStore::remove(std::string_view service,
                                                                  std::string_view account) const {
  std::lock_guard lock(mu_);
  if (auto fault = check(Op::Remove, account)) {
    return std::unexpected(error_of(*fault));
  }
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::unexpected(platform::EntryError::missing());
  entries_.erase(it);
  return {};
}

void FakeSecretStore::inject(Fault fault) {
  std::lock_guard lock(mu_);
  faults_.push_back(std::move(fault));
}

void FakeSecretStore::clear_faults() {
  std::lock_guard lock(mu_);
  faults_.clear();
}

void FakeSecretStore::put(std::string_view service, std::string_view account, std::string text) {
  std::lock_guard lock(mu_);
  entries_[{std::string(service), std::string(account)}] = std::move(text);
}

std::optional<std::string> FakeSecretStore::value(std::string_view service,
                                                  std::string_view account) const {
  std::lock_guard lock(mu_);
  auto it = entries_.find({std::string(service), std::string(account)});
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeSecretStore::accounts(std::string_view service) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  // The map sorts by service, then by account, which gives the accounts of one service their
  // order.
  for (const auto& [key, text] : entries_) {
    if (key.first == service) out.push_back(key.second);
  }
  return out;
}

int FakeSecretStore::calls(Op op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  // An operation not called since the last reset has no entry.
  return it == calls_.end() ? 0 : it->second;
}

void FakeSecretStore::reset_counts() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace kestrin::fakes
