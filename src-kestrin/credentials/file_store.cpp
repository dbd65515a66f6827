#include "credentials/file_store.hpp"

#include <fmt/format.h>

#include "common/utf8.hpp"
#include "platform/file.hpp"

namespace kestrin::credentials {
namespace {

bool keeps_byte(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

}  // namespace

std::filesystem::path credential_store_dir(const std::filesystem::path& keyring_path) {
  std::filesystem::path parent = keyring_path.parent_path();
  if (keyring_path.has_root_path() && keyring_path == keyring_path.root_path()) parent = ".";
  return parent / "credentials";
}

std::string escape_file_name(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (keeps_byte(c)) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

CredentialFileStore::CredentialFileStore(const std::filesystem::path& keyring_path)
    : dir_(credential_store_dir(keyring_path)) {}

std::filesystem::path CredentialFileStore::entry_path(std::string_view service,
                                                      std::string_view account) const {
  return dir_ / escape_file_name(service) / escape_file_name(account);
}

std::optional<std::string> CredentialFileStore::read(std::string_view service,
                                                     std::string_view account) const {
  // A file that cannot be read, or whose content is not UTF-8 text, reads as absent, quietly: the
  // record above it is then absent too, which its caller reports.
  auto fd = platform::open_file(entry_path(service, account), {});
  if (!fd) return std::nullopt;
  auto text = platform::read_all(*fd);
  if (!text || !utf8::is_valid(*text)) return std::nullopt;
  return std::move(*text);
}

std::expected<void, CredentialError> CredentialFileStore::write(std::string_view service,
                                                                std::string_view account,
                                                                std::string_view text) const {
  std::filesystem::path path = entry_path(service, account);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) {
    return std::unexpected(
        CredentialError::keyring(fmt::format("Credential path has no parent: {}", path.string())));
  }
  if (auto made = platform::create_private_dirs(folder); !made) {
    return std::unexpected(CredentialError::keyring(fmt::format(
        "Failed to create credential directory {}: {}", folder.string(), made.error().message())));
  }
  if (auto written = platform::write_file_atomic(path, text, 0600); !written) {
    return std::unexpected(CredentialError::keyring(fmt::format(
        "Failed to write credential file {}: {}", path.string(), written.error().message())));
  }
  return {};
}

std::expected<void, std::string> CredentialFileStore::remove(std::string_view service,
                                                             std::string_view account) const {
  std::filesystem::path path = entry_path(service, account);
  std::error_code ec;
  std::filesystem::remove(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(
        fmt::format("Failed to delete credential file {}: {}", path.string(), ec.message()));
  }
  return {};
}

}  // namespace kestrin::credentials
