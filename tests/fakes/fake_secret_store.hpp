// A stand-in for the operating system's secret store: entries in memory, every call counted, and
// faults injected by rule (an operation on one account, or on any, fails with a given platform
// message, after letting some calls through and for some number of calls). Safe from any thread.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/secret_store.hpp"

namespace kestrin::fakes {

class FakeSecretStore final : public platform::SecretStore {
 public:
  enum class Op { Open, Get, Set, Remove };

  struct Fault {
    Op op = Op::Set;
    std::string account;  // empty: every account
    std::string message = "the store refused";
    int skip = 0;              // matching calls that pass before the fault starts
    int times = -1;            // how many matching calls fail; -1: all of them
    bool unavailable = false;  // the failure says that no store answers at all
  };

  std::expected<void, std::string> open(std::string_view service,
                                        std::string_view account) const override;
  std::expected<std::string, platform::EntryError> get(std::string_view service,
                                                       std::string_view account) const override;
  std::expected<void, platform::EntryError> set(std::string_view service, std::string_view account,
                                                std::string_view secret) const override;
  std::expected<void, platform::EntryError> remove(std::string_view service,
                                                   std::string_view account) const override;

  void inject(Fault fault);
  void clear_faults();

  void put(std::string_view service, std::string_view account, std::string text);
  std::optional<std::string> value(std::string_view service, std::string_view account) const;
  // Accounts of `service` that hold an entry, in ascending order.
  std::vector<std::string> accounts(std::string_view service) const;
  int calls(Op op) const;
  void reset_counts();

 private:
  // The rule that fails this call, if one does; counts the call.
  std::optional<Fault> check(Op op, std::string_view account) const;
  static platform::EntryError error_of(const Fault& fault);

  mutable std::mutex mu_;
  mutable std::map<std::pair<std::string, std::string>, std::string> entries_;
  mutable std::vector<Fault> faults_;
  mutable std::map<Op, int> calls_;
};

}  // namespace kestrin::fakes
