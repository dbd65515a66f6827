// The headless front end: the application without a window, driven through JSON lines.
// - Each event it is sent is one line {"event":name,"payload":value} on its output.
// - Each input line {"id":N,"command":"name","args":{...}} is invoked as from the window "main"
//   with a page of the application's own assets, and answered by {"id":N,"result":value} or
//   {"id":N,"error":"text"}; a line {"id":N,"menu":"item id"} is a chosen menu item, answered by
//   {"id":N,"result":null} once handled.
// - A line that is no such request is answered {"id":N or null,"error":"Invalid request: ..."};
//   the lines after it are read as usual.
// - The loop ends at the end of input, when SIGINT or SIGTERM arrives, or when the program asks
//   it to end with an exit code of its own (end).
//
// Thread-safety: lines are written whole, from any thread.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/app.hpp"
#include "platform/file.hpp"

namespace vexora_studio::desktop {

class HeadlessFrontEnd : public FrontEnd {
 public:
  explicit HeadlessFrontEnd(int out_fd);
  void deliver_event(std::string_view name, const nlohmann::json& payload) override;
  void write_line(std::string line);

  // Ends the loop, from any thread, and gives the program the exit code; the first call counts.
  void end(int exit_code);
  // The code asked for by end, none while it has not been called.
  std::optional<int> end_code() const;
  // Readable once end was called; for the loop.
  int end_fd() const { return end_fd_.get(); }

 private:
  std::mutex mu_;  // one line at a time
  int out_fd_;
  mutable std::mutex end_mu_;
  kestrin::platform::UniqueFd end_fd_;
  std::optional<int> end_code_;
};

struct HeadlessLimits {
  size_t max_line = 1024 * 1024;
};

// A descriptor that becomes readable when a stop signal (SIGINT, SIGTERM, SIGHUP) arrives.
// REQUIRES: the signals are blocked in every thread (kestrin::platform::prepare_process_signals,
// before any thread).
std::expected<kestrin::platform::UniqueFd, std::string> open_stop_signal_fd();

// Takes the stop signal waiting on `signal_fd`: its number (0 when it could not be read), or none
// when no signal waits there.
std::optional<int> take_stop_signal(int signal_fd);

// Why the loop ended.
struct HeadlessEnd {
  enum class Cause { InputEnded, InputFailed, Signal, Asked };
  Cause cause = Cause::InputEnded;
  int signal = 0;  // for Signal: the signal's number (0 when it could not be read)
  int error = 0;   // for InputFailed: the errno of the read or poll that failed
};

// The sentence for standard error that says why the program stops; empty for Asked, whose caller
// has said why already.
std::string end_sentence(const HeadlessEnd& end);

// Reads requests from `in_fd` until its end or a signal on `signal_fd` (-1: none).
HeadlessEnd run_headless_loop(AppHandle& app, HeadlessFrontEnd& out, int in_fd, int signal_fd,
                              const HeadlessLimits& limits = {});

}  // namespace vexora_studio::desktop
