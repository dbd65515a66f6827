// What the token and credential routes answer when no credential store answers at all (no Secret
// Service on the session bus, no bus): 503 with a sentence that names the missing store and how
// to start one, after the routes' own prefixes. The store's own failure text goes to the log
// only; it carries the bus's words, which tell the user nothing they can act on.
#pragma once

#include <string>

#include "platform/secret_store.hpp"

namespace kestrin::handlers {

inline constexpr int kStoreUnavailableStatus = 503;

// "Keyring error: " and the advice, where the store's failure would stand in the error texts.
inline std::string store_unavailable_text() {
  return "Keyring error: " + std::string(platform::missing_secret_store_advice());
}

}  // namespace kestrin::handlers
