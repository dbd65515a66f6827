// The body of a request as its handler reads it. A small body is held in memory; a large one (or
// any body of a route that streams its body) is written to a spool file while it arrives, so that
// no body is ever held whole in memory by the server. Either way a handler reads it the same way:
// view() gives all of its bytes (a spooled body is mapped from its file, not copied to the heap),
// and file() names the spool file for handlers that want to move or stream it.
//
// Spool files are created readable by this user alone, named with kSpoolFilePrefix and the id of
// the process that wrote them, and removed when their body is destroyed (once the handler has
// returned). Files that a crashed process left behind are removed by remove_stale_spool_files.
//
// Thread-safety: a RequestBody is one thread's at a time; a BodyMemoryBudget is safe from any
// thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/file.hpp"

namespace kestrin::http_server {

inline constexpr std::string_view kSpoolFilePrefix = "kestrin-upload-";

// The bytes of request bodies held in memory at once, across every request of one server.
class BodyMemoryBudget {
 public:
  explicit BodyMemoryBudget(uint64_t limit) : limit_(limit) {}
  // Takes `n` bytes of the budget; false (and nothing taken) when they do not fit.
  bool take(uint64_t n);
  void give_back(uint64_t n);
  uint64_t in_use() const { return used_.load(); }

 private:
  const uint64_t limit_;
  std::atomic<uint64_t> used_{0};
};

// Where a body goes while it arrives.
struct SpoolSettings {
  // A body stays in memory while it is no larger than this; 0: every byte goes to a file.
  uint64_t memory_limit = 1u << 20;
  // The folder of the spool files; empty: the system's temporary folder.
  std::filesystem::path dir;
  // Shared by every body in memory; when it is used up a body goes to a file however small.
  // None: no limit across bodies.
  std::shared_ptr<BodyMemoryBudget> budget;
};

class RequestBody {
 public:
  RequestBody() = default;
  // A body held in memory.
  RequestBody(std::string bytes);  // implicit: a body in memory is just its bytes
  RequestBody& operator=(std::string bytes);
  ~RequestBody();
  RequestBody(RequestBody&& o) noexcept;
  RequestBody& operator=(RequestBody&& o) noexcept;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;

  uint64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  bool in_memory() const { return !file_.has_value(); }

  // All of the body's bytes, valid while the body lives. Fails only when a spooled body cannot
  // be mapped from its file.
  std::expected<std::string_view, std::error_code> view() const;

  // The spool file of a body that went to disk; none for a body in memory. It is removed when the
  // body is destroyed: move or copy it to keep it.
  const std::optional<std::filesystem::path>& file() const { return file_; }

  // --- Filled by the server while the body arrives. ---
  // Announces the body's length when the request declares one: a body that will not fit in
  // memory goes to its file from the first byte.
  std::error_code expect(uint64_t length, const SpoolSettings& settings);
  // Appends bytes: in memory while the body fits the memory limit and the budget, otherwise in a
  // new spool file, which then takes what was held in memory too. The error is that of creating
  // or writing the spool file.
  std::error_code append(std::string_view bytes, const SpoolSettings& settings);

 private:
  std::error_code spill(const SpoolSettings& settings);
  void release();

  std::string memory_;
  uint64_t size_ = 0;
  // Budget bytes this body holds, given back when its memory is dropped.
  std::shared_ptr<BodyMemoryBudget> budget_;
  uint64_t reserved_ = 0;
  platform::UniqueFd fd_;
  std::optional<std::filesystem::path> file_;
  mutable std::optional<platform::ReadMapping> mapping_;
};

// The folder spool files go to: the settings' folder, or the system's temporary folder (an
// error when it cannot be told).
std::expected<std::filesystem::path, std::error_code> spool_folder(const SpoolSettings& settings);

// Removes the spool files in `dir` whose writing process has ended, so those that a crash left
// behind go at the next start; files of processes still running stay. With `held`, `dir` is a
// folder no other running program writes (inside a data folder this process holds) and nothing
// of this process is spooled yet: every spool file there is a crash's, whatever process id it
// names (in a container every start is process 1). Returns how many went.
size_t remove_stale_spool_files(const std::filesystem::path& dir, bool held = false);

}  // namespace kestrin::http_server
