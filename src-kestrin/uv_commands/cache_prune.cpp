/*
 * Runs uv's cache commands as child processes and either logs their results or hands them back.
 * spawn_uv_cache_prune starts a task around prune_uv_cache, which asks for the size, logs it, then
 * prunes and logs that result; clean_uv_cache_packages runs one command and leaves the result to
 * its caller. Each command goes through run_uv, which puts the uv program in front of the
 * arguments and passes the stop token on.
 */
#include "uv_commands/cache_prune.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "uv_commands/command.hpp"

namespace kestrin::uv_commands {
namespace {

constexpr std::string_view kCachePruneTarget = "kestrin::server";

// An exit code as the log lines show it: Some(2), or None for a child ended by a signal.
std::string shown_code(const platform::ProcessResult& r) {
  return r.exit_code ? fmt::format("Some({})", *r.exit_code) : std::string("None");
}

// Digits only, with an optional leading "+", within 64 bits.
std::optional<uint64_t> byte_count(std::string_view text) {
  // std::from_chars accepts no plus sign itself, so one is removed first: "+42" gives 42, while
  // "++42" is still refused.
  if (text.starts_with('+')) text.remove_prefix(1);
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // An error code covers a missing digit and a number over 64 bits. The end check refuses trailing
  // text: "12 MB" stops at the space.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

std::expected<platform::ProcessResult, platform::ProcessError> run_uv(
    std::vector<std::string> argv, platform::ChildRegistry& children, std::stop_token stop) {
  platform::ProcessSpec spec;
  argv.insert(argv.begin(), uv_executable_path());
  spec.argv = std::move(argv);
  return platform::run_process(spec, children, {}, stop);
}

void log_size(const std::expected<platform::ProcessResult, platform::ProcessError>& run) {
  // Without a result there is no exit code or output to show, only the error of running the
  // process.
  if (!run) {
    log::error(kCachePruneTarget, "Failed to execute UV cache size command: {}",
               run.error().display());
    return;
  }
  if (!run->succeeded()) {
    log::error(kCachePruneTarget, "Failed to get UV cache size (exit code: {})", shown_code(*run));
    if (!run->err.bytes.empty()) {
      log::error(kCachePruneTarget, "UV cache size error: {}", utf8::repair(run->err.bytes));
    }
    return;
  }
  // The trimmed text is held as a view, so the repaired string needs a name that lives as long.
  // Trimming matters because byte_count refuses a trailing newline.
  const std::string out = utf8::repair(run->out.bytes);
  const std::string_view text = utf8::trim(out);
  if (auto bytes = byte_count(text)) {
    // For example, 157286400 bytes are shown as "150.00 MB (157286400 bytes)".
    log::info(kCachePruneTarget, "UV cache size before prune: {:.2f} MB ({} bytes)",
              static_cast<double>(*bytes) / (1024.0 * 1024.0), *bytes);
  } else {
    // Output that is not a plain number is logged as it came, so it is not lost.
    log::info(kCachePruneTarget, "UV cache size before prune: {} bytes", text);
  }
}

void log_prune(const std::expected<platform::ProcessResult, platform::ProcessError>& run) {
  if (!run) {
    log::error(kCachePruneTarget, "Failed to execute UV cache prune: {}", run.error().display());
    return;
  }
  if (!run->succeeded()) {
    log::error(kCachePruneTarget, "UV cache prune failed with exit code: {}", shown_code(*run));
    if (!run->err.bytes.empty()) {
      log::error(kCachePruneTarget, "UV cache prune error: {}", utf8::repair(run->err.bytes));
    }
    return;
  }
  log::info(kCachePruneTarget, "UV cache prune completed successfully");
  if (!run->out.bytes.empty()) {
    log::info(kCachePruneTarget, "UV cache prune output: {}", utf8::repair(run->out.bytes));
  }
}

}  // namespace

void prune_uv_cache(platform::ChildRegistry& children, std::stop_token stop) {
  const std::optional<std::string> cache = uv_cache_dir();
  // Without --cache-dir uv would choose a cache folder itself, so nothing is pruned when the
  // backend's own folder cannot be named.
  if (!cache) {
    log::error(kCachePruneTarget, "UV cache prune skipped: could not get custom cache directory");
    return;
  }
  // A command ended by the backend's stop is no failure of uv's and is not logged as one.
  auto size = run_uv({"cache", "size", "--preview-features", "cache-size", "--cache-dir", *cache},
                     children, stop);
  if (stop.stop_requested()) return;
  // The size is for the log alone: whatever it gives, the prune runs.
  log_size(size);
  auto prune = run_uv({"cache", "prune", "--cache-dir", *cache}, children, stop);
  if (stop.stop_requested()) return;
  log_prune(prune);
}

std::expected<platform::ProcessResult, platform::ProcessError> clean_uv_cache_packages(
    const std::vector<std::string>& names, platform::ChildRegistry& children,
    std::stop_token stop) {
  std::vector<std::string> argv = {"cache", "clean"};
  // Unlike the prune, this goes on without the backend's folder; uv then picks the cache by its
  // own rules.
  if (const std::optional<std::string> cache = uv_cache_dir()) {
    argv.push_back("--cache-dir");
    argv.push_back(*cache);
  }
  // REQUIRES: at least one name. `uv cache clean` without a package name clears the entire cache.
  argv.insert(argv.end(), names.begin(), names.end());
  return run_uv(std::move(argv), children, stop);
}

void spawn_uv_cache_prune(TaskGroup& tasks, platform::ChildRegistry& children) {
  log::info(kCachePruneTarget, "Starting UV cache prune in background...");
  auto spawned = tasks.spawn("uv cache prune", [&children](std::stop_token stop) {
    // Logged here rather than when the group reaps the task, which may be much later.
    try {
      prune_uv_cache(children, stop);
    } catch (...) {
      log::error(kCachePruneTarget, "UV cache prune task panicked: {}",
                 detail::current_exception_text());
    }
  });
  // Reached when the task could not be started at all; the caller is not told other than by this
  // line.
  if (!spawned)
    log::error(kCachePruneTarget, "UV cache prune task panicked: {}", spawned.error().display());
}

}  // namespace kestrin::uv_commands
