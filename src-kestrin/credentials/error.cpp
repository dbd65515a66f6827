#include "credentials/error.hpp"

namespace kestrin::credentials {

std::string CredentialError::display() const {
  switch (kind) {
    case Kind::Keyring:
    case Kind::Unavailable:
      return "Keyring error: " + message;
    case Kind::Serialize:
      return "Serialize error: " + message;
  }
  return message;
}

}  // namespace kestrin::credentials
