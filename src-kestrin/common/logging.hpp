// Logging with module-path targets ("kestrin::db", ...). Records go to standard error and to any
// capture sink a test has installed. Callers never pass secrets; see redact.hpp.
// Thread-safety: safe from any thread, also during static destruction.
#pragma once

#include <fmt/format.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::log {

enum class Level { Trace, Debug, Info, Warn, Error };

std::string_view level_name(Level level);

struct Record {
  Level level;
  std::string target;
  std::string message;
};

// Records at or above the minimum level reach the back end and standard error as one line each,
// their control characters escaped (escape_controls); capture sinks and the observer get the
// message as given.
void write(Level level, std::string_view target, std::string message);

// `text` with its line ends as "\n" and "\r", and the other C0 controls but tab, DEL and the C1
// controls as "\u{N}" (hex); everything else, other UTF-8 included, as it is.
std::string escape_controls(std::string_view text);

// Called with every record written, whatever the minimum level, on the writing thread and
// outside the logger's lock; the trace export installs one to turn records into span events.
// One observer per process; a later call replaces it.
using RecordObserver = void (*)(Level level, std::string_view target, std::string_view message);
void set_record_observer(RecordObserver observer);

// A back end that takes the records over from the built-in standard-error writer (the desktop
// shell's logger, which fans them out to its own places). It gets every record at or above the
// minimum level, on the writing thread and outside the logger's lock, so it may log itself; it
// guards its own recursion. Capture sinks and the observer still see every record.
class Backend {
 public:
  virtual ~Backend() = default;
  virtual void log(Level level, std::string_view target, std::string_view message) = 0;
  virtual void flush() = 0;
};

// Installs `backend` for the rest of the process; false (and nothing changes) when one is
// installed already. The back end must live until it is uninstalled.
bool install_backend(Backend* backend);
// Uninstalls `backend` if it is the installed one and returns once no thread is still inside it,
// so that its owner may destroy it. Never called from inside the back end itself.
void uninstall_backend(Backend* backend);

// Records below this level are dropped (default: Info; the process set-up applies KESTRIN_LOG).
void set_min_level(Level level);
// Whether a record of `level` would go anywhere (the output, a capture sink or the observer): for
// records whose text costs much to make, such as a dump of a large registry.
bool wanted(Level level);
// When false, records go only to capture sinks (tests that log a lot keep their output short).
void set_stderr_enabled(bool enabled);
void flush();

template <class... A>
void trace(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Trace, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
  write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}

// Collects every record written while it lives (all levels, whatever the minimum level).
class CaptureSink {
 public:
  CaptureSink();
  ~CaptureSink();
  CaptureSink(const CaptureSink&) = delete;
  CaptureSink& operator=(const CaptureSink&) = delete;

  std::vector<Record> records() const;
  // True when some record's message contains `needle` (and its target equals `target`, if given).
  bool contains(std::string_view needle, std::string_view target = {}) const;
  size_t count(std::string_view needle) const;
  void clear();

 private:
  friend void write(Level, std::string_view, std::string);
  void push(const Record& r);
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::log
