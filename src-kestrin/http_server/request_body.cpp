/*
 * Keeps a request's bytes in memory_ until the size limit or the shared budget refuses more, then
 * moves them to a spool file and writes the rest there. Bytes arrive through append(), after an
 * optional expect(); spill() makes the switch, which lasts until release() resets the body.
 * Whether file_ is set decides which storage view() reads. Budget bytes counted in reserved_ go
 * back in spill() or in release().
 */
#include "http_server/request_body.hpp"

#include <utility>

#include "common/uuid.hpp"
#include "platform/process_info.hpp"

namespace kestrin::http_server {

// Testing n > limit_ first keeps limit_ - n from wrapping, and the subtraction avoids an
// overflowing used + n. With a limit of 100 and 70 used, n = 40 is refused since 70 > 60. A failed
// exchange reloads used, so a retry tests the current count.
bool BodyMemoryBudget::take(uint64_t n) {
  uint64_t used = used_.load(std::memory_order_relaxed);
  while (true) {
    if (n > limit_ || used > limit_ - n) return false;
    if (used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed)) return true;
  }
}

void BodyMemoryBudget::give_back(uint64_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

RequestBody::RequestBody(std::string bytes) : memory_(std::move(bytes)), size_(memory_.size()) {}

RequestBody& RequestBody::operator=(std::string bytes) {
  release();
  memory_ = std::move(bytes);
  size_ = memory_.size();
  return *this;
}

RequestBody::~RequestBody() { release(); }

// A moved-from optional still holds a value, so file_ is exchanged for nullopt; otherwise the
// destructor of o would delete the file this body now owns.
RequestBody::RequestBody(RequestBody&& o) noexcept
    : memory_(std::move(o.memory_)),
      size_(std::exchange(o.size_, 0)),
      budget_(std::move(o.budget_)),
      reserved_(std::exchange(o.reserved_, 0)),
      fd_(std::move(o.fd_)),
      file_(std::exchange(o.file_, std::nullopt)),
      mapping_(std::exchange(o.mapping_, std::nullopt)) {
  o.memory_.clear();
}

RequestBody& RequestBody::operator=(RequestBody&& o) noexcept {
  if (this != &o) {
    release();
    memory_ = std::move(o.memory_);
    o.memory_.clear();
    size_ = std::exchange(o.size_, 0);
    budget_ = std::move(o.budget_);
    reserved_ = std::exchange(o.reserved_, 0);
    fd_ = std::move(o.fd_);
    file_ = std::exchange(o.file_, std::nullopt);
    mapping_ = std::exchange(o.mapping_, std::nullopt);
  }
  return *this;
}

// The mapping and descriptor go before the file is removed, since some systems refuse to delete a
// file in use.
void RequestBody::release() {
  mapping_.reset();
  fd_.reset();
  if (file_) {
    std::error_code ec;
    std::filesystem::remove(*file_, ec);
    file_.reset();
  }
  memory_ = std::string();
  if (budget_ && reserved_ > 0) budget_->give_back(reserved_);
  budget_.reset();
  reserved_ = 0;
  size_ = 0;
}

std::expected<std::string_view, std::error_code> RequestBody::view() const {
  if (!file_) return std::string_view(memory_);
  // The mapping is made once and kept; append() does not renew it, so view() belongs after the
  // last append().
  if (!mapping_) {
    auto mapped = platform::map_for_reading(fd_);
    if (!mapped) return std::unexpected(mapped.error());
    mapping_ = std::move(*mapped);
  }
  return mapping_->bytes();
}

std::expected<std::filesystem::path, std::error_code> spool_folder(const SpoolSettings& settings) {
  if (!settings.dir.empty()) return settings.dir;
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(ec);
  return dir;
}

std::error_code RequestBody::spill(const SpoolSettings& settings) {
  auto dir = spool_folder(settings);
  if (!dir) return dir.error();
  std::filesystem::path path =
      *dir / (std::string(kSpoolFilePrefix) + std::to_string(platform::current_pid()) + "-" +
              new_uuid_v4());
  // New (never an existing file or link) and private: the folder may be one others can list.
  auto fd = platform::open_file(path, {.access = platform::Access::ReadWrite,
                                       .creation = platform::Creation::CreateNew,
                                       .mode = 0600,
                                       .exact_mode = true});
  if (!fd) return fd.error();
  // Recorded before the write, so that release() removes the file even when writing fails.
  file_ = std::move(path);
  fd_ = std::move(*fd);
  if (!memory_.empty()) {
    if (auto w = platform::write_all(fd_, memory_); !w) return w.error();
  }
  memory_ = std::string();
  if (budget_ && reserved_ > 0) budget_->give_back(reserved_);
  reserved_ = 0;
  return {};
}

std::error_code RequestBody::expect(uint64_t length, const SpoolSettings& settings) {
  if (file_ || length == 0) return {};
  if (length > settings.memory_limit) return spill(settings);
  // This only reserves room; the budget is charged in append(), by the bytes that arrive.
  memory_.reserve(static_cast<size_t>(length));
  return {};
}

std::error_code RequestBody::append(std::string_view bytes, const SpoolSettings& settings) {
  if (bytes.empty()) return {};
  if (!file_) {
    const uint64_t total = size_ + bytes.size();
    bool fits = total <= settings.memory_limit;
    if (fits && settings.budget) {
      // The first budget is kept, so that bytes return to the one they were taken from.
      if (!budget_) budget_ = settings.budget;
      fits = budget_->take(bytes.size());
      if (fits) reserved_ += bytes.size();
    }
    if (fits) {
      memory_.append(bytes);
      size_ = total;
      return {};
    }
    if (auto ec = spill(settings)) return ec;
  }
  // With a limit of 10, 8 bytes held and 5 arriving, spill() has written the 8 and this adds the
  // 5.
  if (auto w = platform::write_all(fd_, bytes); !w) return w.error();
  size_ += bytes.size();
  return {};
}

size_t remove_stale_spool_files(const std::filesystem::path& dir, bool held) {
  // "<prefix><pid>-<id>"; a name without a process id is from a writer that no longer runs.
  if (held) return platform::remove_entries_named(dir, kSpoolFilePrefix, platform::EntryKind::File);
  return platform::remove_left_by_ended_processes(dir, kSpoolFilePrefix, platform::EntryKind::File);
}

}  // namespace kestrin::http_server
