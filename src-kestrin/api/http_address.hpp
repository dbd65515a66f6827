// The address file: while the backend serves, "<app data>/.http-address" says where its HTTP API
// is and how to tell this backend from whatever else may hold that port later. Three lines:
//
//   http://127.0.0.1:PORT
//   pid PID START        the writer: its process id and start time (clock ticks since boot)
//   key HEX              64 hex digits, made at random at each start
//
// The port is the first free one from the default on, so a script of the user's reads the address
// here to reach the program the user started, not whatever else holds the default port. A crash
// leaves the file behind, and another program may take the port afterwards; so before it sends
// anything that matters, the script sends a random challenge to /health in the header
// "Kestrin-Address-Challenge" and checks that the header "Kestrin-Address-Proof" of the answer is
// the HMAC-SHA256 of the challenge under the key. Only the backend that wrote the file knows the
// key (the file is the user's alone, 0600 in a private folder), and the key itself never goes over
// the wire: a stranger on the port learns nothing from the challenge, and an answer seen earlier
// is of no use for a fresh one.
//
// The file goes when the backend stops; one that another backend of the same folder has written
// since is left alone. A start removes a file whose writer no longer runs before it serves.
//
// Thread-safety: an HttpAddressKey is immutable and safe from any thread; an HttpAddressFile is
// used by its owner alone.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::api {

inline constexpr std::string_view kHttpAddressFileName = ".http-address";
inline constexpr std::string_view kHttpAddressChallengeHeader = "Kestrin-Address-Challenge";
inline constexpr std::string_view kHttpAddressProofHeader = "Kestrin-Address-Proof";
// A challenge longer than this is not answered.
inline constexpr size_t kHttpAddressChallengeMaxBytes = 256;

class HttpAddressKey {
 public:
  // From the kernel's random generator.
  static HttpAddressKey generate();
  // The 64 lowercase hex digits written to the file.
  std::string hex() const;
  // The lowercase hex HMAC-SHA256 of `challenge` under the key.
  std::string prove(std::string_view challenge) const;

 private:
  HttpAddressKey() = default;
  std::array<uint8_t, 32> bytes_{};
};

class HttpAddressFile {
 public:
  // Writes `address` (host:port), this process and `key` as the three lines above, atomically
  // and readable by the user alone, so that a reader never sees half a file.
  static std::expected<HttpAddressFile, std::string> write(const std::filesystem::path& app_data,
                                                           std::string_view address,
                                                           const HttpAddressKey& key);
  // Removes the file of `app_data` unless the process it names still runs (same id, same start
  // time): a file whose writer has ended, or that names none, is stale. Whether it was removed.
  static bool remove_stale(const std::filesystem::path& app_data);

  HttpAddressFile(HttpAddressFile&& other) noexcept;
  HttpAddressFile& operator=(HttpAddressFile&&) = delete;
  HttpAddressFile(const HttpAddressFile&) = delete;
  // Removes the file when it is still the one written.
  ~HttpAddressFile();

 private:
  HttpAddressFile(std::filesystem::path path, std::string text)
      : path_(std::move(path)), text_(std::move(text)) {}
  std::filesystem::path path_;
  std::string text_;  // empty once moved from
};

}  // namespace kestrin::api
