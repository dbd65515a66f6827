// The per-start call token: every call of the gRPC service must carry it as the metadata
// "authorization: Bearer <token>". The loopback port is open to every local process, and the
// service hands out sign-in tokens and credentials, runs Python and deletes folders, so the
// token, readable only by this user, tells the backend's own clients from any other program.
//
// Thread-safety: a CallToken is immutable after construction; accepts() runs from any thread.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::grpc {

// The file below the app data folder that holds the token while the backend runs.
inline constexpr std::string_view kCallTokenFileName = ".grpc-token";

class CallToken {
 public:
  // 32 random bytes from the kernel, as 64 lower-case hex digits.
  static CallToken generate();
  explicit CallToken(std::string value) : value_(std::move(value)) {}

  const std::string& value() const { return value_; }
  // Whether `header` (the value of "authorization") is "Bearer <token>". Compares in time that
  // does not depend on where the first difference lies.
  bool accepts(std::string_view header) const;
  // Writes the token to `<app_data>/.grpc-token` with mode 0600, atomically, so a client never
  // reads half a token nor an older backend's.
  std::expected<void, std::string> write_to(const std::filesystem::path& app_data) const;
  // Removes `<app_data>/.grpc-token` when it still holds this token: a file another backend has
  // written since is left alone.
  void remove_from(const std::filesystem::path& app_data) const;

 private:
  std::string value_;
};

}  // namespace kestrin::grpc
