// The address file: while the backend serves, "<app data>/.http-address" holds the address of its
// HTTP API ("http://127.0.0.1:PORT" and a line end). The port is the first free one from the
// default on, so a script of the user's reads it here to reach the program the user started, not
// whatever else holds the default port. The file goes when the backend stops; one that another
// backend of the same folder has written since is left alone. A crash leaves it until the next
// start writes its own.
//
// Thread-safety: an HttpAddressFile is used by its owner alone.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace kestrin::api {

inline constexpr std::string_view kHttpAddressFileName = ".http-address";

class HttpAddressFile {
 public:
  // Writes `address` (host:port) as "http://host:port\n", atomically, so that a reader never
  // sees half an address.
  static std::expected<HttpAddressFile, std::string> write(const std::filesystem::path& app_data,
                                                           std::string_view address);
  HttpAddressFile(HttpAddressFile&& other) noexcept;
  HttpAddressFile& operator=(HttpAddressFile&&) = delete;
  HttpAddressFile(const HttpAddressFile&) = delete;
  // Removes the file when it still holds this address.
  ~HttpAddressFile();

 private:
  HttpAddressFile(std::filesystem::path path, std::string text)
      : path_(std::move(path)), text_(std::move(text)) {}
  std::filesystem::path path_;
  std::string text_;  // empty once moved from
};

}  // namespace kestrin::api
