#include "common/uuid.hpp"

#include <openssl/sha.h>

#include <array>
#include <cassert>
#include <cstdint>

#include "platform/random.hpp"

namespace kestrin {
namespace {

std::string hyphenated(const std::array<uint8_t, 16>& b) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 0xF]);
  }
  return out;
}

uint8_t nibble_value(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<uint8_t>(c - 'a' + 10);
  return static_cast<uint8_t>(c - 'A' + 10);
}

}  // namespace

std::string new_uuid_v4() {
  std::array<uint8_t, 16> b{};
  // From the kernel's generator: ids name rows, folders and spool files that other processes see.
  platform::fill_random(b);
  b[6] = (b[6] & 0x0F) | 0x40;
  b[8] = (b[8] & 0x3F) | 0x80;
  return hyphenated(b);
}

std::string uuid_v5(std::string_view namespace_id, std::string_view name) {
  assert(is_uuid_text(namespace_id));
  std::string input;
  input.reserve(16 + name.size());
  for (size_t i = 0; i < namespace_id.size(); ++i) {
    if (namespace_id[i] == '-') continue;
    input.push_back(
        static_cast<char>(nibble_value(namespace_id[i]) << 4 | nibble_value(namespace_id[i + 1])));
    ++i;
  }
  input.append(name);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(input.data()), input.size(), digest);
  std::array<uint8_t, 16> b{};
  for (size_t i = 0; i < b.size(); ++i) b[i] = digest[i];
  b[6] = (b[6] & 0x0F) | 0x50;
  b[8] = (b[8] & 0x3F) | 0x80;
  return hyphenated(b);
}

bool is_uuid_text(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
      return false;
    }
  }
  return true;
}

}  // namespace kestrin
