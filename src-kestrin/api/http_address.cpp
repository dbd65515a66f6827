#include "api/http_address.hpp"

#include <fmt/format.h>

#include <utility>

#include "platform/file.hpp"

namespace kestrin::api {

std::expected<HttpAddressFile, std::string> HttpAddressFile::write(
    const std::filesystem::path& app_data, std::string_view address) {
  auto path = app_data / kHttpAddressFileName;
  std::string text = fmt::format("http://{}\n", address);
  if (auto r = platform::write_file_atomic(path, text, 0600); !r) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), r.error().message()));
  }
  return HttpAddressFile(std::move(path), std::move(text));
}

HttpAddressFile::HttpAddressFile(HttpAddressFile&& other) noexcept
    : path_(std::move(other.path_)), text_(std::exchange(other.text_, {})) {}

HttpAddressFile::~HttpAddressFile() {
  if (!text_.empty()) platform::remove_file_if_holding(path_, text_);
}

}  // namespace kestrin::api
