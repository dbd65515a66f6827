// The live thinking stream: while a reply streams in, the text of its first <thinking> block is
// pushed to the user interface as "thinking/delta" messages. The accumulator works incrementally,
// so the total work over a reply is linear in its length whatever the fragment sizes, and the task
// coalesces fragments (those queued, and those that come within one send interval) so a slow
// interface only delays the display, never the LLM call.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "common/channel.hpp"

namespace kestrin::agent::actions::thinking {

struct Reset {
  bool operator==(const Reset&) const = default;
};
struct Chunk {
  std::string text;
  bool operator==(const Chunk&) const = default;
};
struct Commit {
  bool operator==(const Commit&) const = default;
};
// Reset: a new attempt begins, drop its text so far. Chunk: a reply fragment. Commit: keep the
// text so far as the prefix of a continuation.
using ThinkingStreamMessage = std::variant<Reset, Chunk, Commit>;

// The stream's channel: unbounded, many senders, one receiver (common/channel.hpp). Sending never
// waits; a send after the receiver has gone is dropped. The receiver sees the end once every
// sender is gone and the queue is drained.
using ThinkingSender = Sender<ThinkingStreamMessage>;
using ThinkingReceiver = Receiver<ThinkingStreamMessage>;

inline std::pair<ThinkingSender, ThinkingReceiver> thinking_channel() {
  return make_channel<ThinkingStreamMessage>();
}

struct StreamingThinking {
  std::string_view content;  // a slice of the searched text
  bool done = false;
  bool operator==(const StreamingThinking&) const = default;
};

// The content of the first thinking block of a reply that may still be growing: up to the closing
// tag when it is there (done), otherwise all of it but a trailing partial closing tag. Untrimmed.
std::optional<StreamingThinking> extract_streaming_thinking(std::string_view text);

// The reply text as the stream knows it, with the scan positions that make each fragment cost
// only its own length.
class ThinkingAccumulator {
 public:
  struct Update {
    std::string_view text;  // valid until the next message is applied
    bool done = false;
  };

  // Applies one message; yields the thinking text to show when it grew, or when the block just
  // closed.
  std::optional<Update> apply_message(ThinkingStreamMessage message);

  // The thinking text as the whole reply so far shows it (same as extract_streaming_thinking of
  // the joined text).
  std::optional<StreamingThinking> current() const;

  // The joined reply text so far (committed text, then the response in progress).
  std::string_view buffer() const { return text_; }
  std::size_t sent_len() const { return sent_len_; }
  bool closed() const { return closed_; }

 private:
  void scan();

  std::string text_;  // committed text followed by the response in progress
  std::size_t committed_len_ = 0;
  std::size_t sent_len_ = 0;
  bool closed_ = false;
  // No "<thinking>" starts before open_scan_; likewise for "</thinking>" and close_scan_.
  std::size_t open_scan_ = 0;
  std::optional<std::size_t> content_start_;
  std::size_t close_scan_ = 0;
  std::optional<std::size_t> close_pos_;
};

// The message the user interface receives: {"done","event":"thinking/delta","session_id","text"}.
std::string thinking_delta_message(std::string_view session_id, std::string_view text, bool done);

// Where the stream's messages go; by default to every open preview socket.
using ThinkingBroadcast =
    std::function<void(std::string_view session_id, std::string_view text, bool done)>;
void broadcast_thinking_delta(std::string_view session_id, std::string_view text, bool done);

// Each message carries the whole text so far, so a long block sent once per fragment would cost
// a reader the square of its length; messages go out at most once per interval instead, the
// newest text each time, and the last one always.
inline constexpr std::chrono::milliseconds kDefaultThinkingInterval{50};

// The task body: runs until every sender is gone. The LLM call of a step runs it as a task
// (common/task.hpp) of the step and joins it once the call has released its sender.
void run_thinking_stream(std::string session_id, ThinkingReceiver receiver,
                         ThinkingBroadcast broadcast = broadcast_thinking_delta,
                         std::chrono::milliseconds interval = kDefaultThinkingInterval);

}  // namespace kestrin::agent::actions::thinking
