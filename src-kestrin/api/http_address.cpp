#include "api/http_address.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <charconv>
#include <optional>
#include <span>
#include <sstream>
#include <utility>

#include "common/text.hpp"
#include "platform/file.hpp"
#include "platform/process_info.hpp"
#include "platform/random.hpp"

namespace kestrin::api {
namespace {

constexpr size_t kMaxFileBytes = 4096;

// The writer the "pid PID START" line names.
struct Writer {
  uint32_t pid = 0;
  std::optional<uint64_t> start_time;  // none from a system that could not say
};

std::optional<Writer> writer_of(const std::string& text) {
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string label, pid, start;
    fields >> label >> pid >> start;
    if (label != "pid") continue;
    auto id = parse_decimal<uint32_t>(pid);
    if (!id) return std::nullopt;
    Writer w{*id, std::nullopt};
    if (!start.empty()) {
      w.start_time = parse_decimal<uint64_t>(start);
      if (!w.start_time) return std::nullopt;
    }
    return w;
  }
  return std::nullopt;
}

bool still_runs(const Writer& w) {
  if (!w.start_time) return platform::process_exists(w.pid);
  auto st = platform::read_process_stat(w.pid);
  return st && st->start_time == *w.start_time && st->state != 'Z' && st->state != 'X';
}

}  // namespace

HttpAddressKey HttpAddressKey::generate() {
  HttpAddressKey key;
  platform::fill_random(key.bytes_);
  return key;
}

std::string HttpAddressKey::hex() const { return to_hex(bytes_); }

std::string HttpAddressKey::prove(std::string_view challenge) const {
  std::array<uint8_t, EVP_MAX_MD_SIZE> mac{};
  unsigned int size = 0;
  ::HMAC(EVP_sha256(), bytes_.data(), static_cast<int>(bytes_.size()),
         reinterpret_cast<const unsigned char*>(challenge.data()), challenge.size(), mac.data(),
         &size);
  return to_hex(std::span<const uint8_t>(mac.data(), size));
}

std::expected<HttpAddressFile, std::string> HttpAddressFile::write(
    const std::filesystem::path& app_data, std::string_view address, const HttpAddressKey& key) {
  auto path = app_data / kHttpAddressFileName;
  const uint32_t pid = platform::current_pid();
  std::string writer = fmt::format("pid {}", pid);
  if (auto st = platform::read_process_stat(pid)) writer += fmt::format(" {}", st->start_time);
  std::string text = fmt::format("http://{}\n{}\nkey {}\n", address, writer, key.hex());
  if (auto r = platform::write_file_atomic(path, text, 0600); !r) {
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), r.error().message()));
  }
  return HttpAddressFile(std::move(path), std::move(text));
}

bool HttpAddressFile::remove_stale(const std::filesystem::path& app_data) {
  const auto path = app_data / kHttpAddressFileName;
  auto fd = platform::open_file(path, {.follow_symlinks = false});
  if (!fd) return false;
  auto text = platform::read_up_to(*fd, kMaxFileBytes);
  if (!text) return false;
  if (auto writer = writer_of(*text); writer && still_runs(*writer)) return false;
  return platform::remove_file_if_holding(path, *text);
}

HttpAddressFile::HttpAddressFile(HttpAddressFile&& other) noexcept
    : path_(std::move(other.path_)), text_(std::exchange(other.text_, {})) {}

HttpAddressFile::~HttpAddressFile() {
  if (!text_.empty()) platform::remove_file_if_holding(path_, text_);
}

}  // namespace kestrin::api
