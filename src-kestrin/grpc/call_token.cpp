/*
 * Makes the token from random bytes, checks it against a call's header, and keeps its file:
 * write_to publishes the value and remove_from takes it away by comparing that same value.
 */
#include "grpc/call_token.hpp"

#include <array>
#include <cstdint>

#include "common/text.hpp"
#include "platform/file.hpp"
#include "platform/random.hpp"

namespace kestrin::grpc {

CallToken CallToken::generate() {
  std::array<uint8_t, 32> bytes{};
  platform::fill_random(bytes);
  return CallToken(to_hex(bytes));
}

bool CallToken::accepts(std::string_view header) const {
  constexpr std::string_view kScheme = "Bearer ";
  // The exact length is settled first, 7 + 64 = 71 characters for a generated token, which keeps
  // given[i] in range below.
  if (header.size() != kScheme.size() + value_.size() || !header.starts_with(kScheme)) {
    return false;
  }
  std::string_view given = header.substr(kScheme.size());
  unsigned char diff = 0;
  for (size_t i = 0; i < value_.size(); ++i) {
    // Differences accumulate without an early exit.
    diff |= static_cast<unsigned char>(given[i] ^ value_[i]);
  }
  return diff == 0;
}

std::expected<void, std::string> CallToken::write_to(const std::filesystem::path& app_data) const {
  auto path = app_data / kCallTokenFileName;
  if (auto r = platform::write_file_atomic(path, value_, 0600); !r) {
    return std::unexpected("cannot write " + path.string() + ": " + r.error().message());
  }
  return {};
}

void CallToken::remove_from(const std::filesystem::path& app_data) const {
  platform::remove_file_if_holding(app_data / kCallTokenFileName, value_);
}

}  // namespace kestrin::grpc
