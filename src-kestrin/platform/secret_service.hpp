// The SecretStore of Linux desktops: the Secret Service on the session bus, through libsecret.
// Items carry the attributes "service" and "account" and the label "<account>.<service>", and
// live in the default collection. When no Secret Service answers (no session bus, no keyring
// daemon) every operation fails with an Unavailable error whose message says so and carries the
// bus's own words; nothing ever falls back to files.
// The connection to the service is made on first use, so building one never blocks. Safe from
// any thread; every call blocks on the bus.
#pragma once

#include <memory>

#include "platform/secret_store.hpp"

namespace kestrin::platform {

class SecretServiceStore final : public SecretStore {
 public:
  SecretServiceStore();
  ~SecretServiceStore() override;

  std::expected<void, std::string> open(std::string_view service,
                                        std::string_view account) const override;
  std::expected<std::string, EntryError> get(std::string_view service,
                                             std::string_view account) const override;
  std::expected<void, EntryError> set(std::string_view service, std::string_view account,
                                      std::string_view secret) const override;
  std::expected<void, EntryError> remove(std::string_view service,
                                         std::string_view account) const override;
  std::expected<void, EntryError> reachable() const override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::platform
