#include "agent/actions/thinking/stream.hpp"

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/logging.hpp"
#include "json/json.hpp"
#include "preview_ws/preview_ws.hpp"

namespace kestrin::agent::actions::thinking {

namespace {

constexpr std::string_view kStreamTarget = "kestrin::agent::actions::thinking::stream";
constexpr std::string_view kOpen = "<thinking>";
constexpr std::string_view kClose = "</thinking>";

std::size_t saturating_sub(std::size_t a, std::size_t b) { return a > b ? a - b : 0; }

// Length of the longest proper prefix of "</thinking>" that `rest` ends with.
std::size_t held_back(std::string_view rest) {
  for (std::size_t k = std::min(kClose.size(), rest.size()); k >= 1; --k) {
    if (rest.ends_with(kClose.substr(0, k))) return k;
  }
  return 0;
}

}  // namespace

std::optional<StreamingThinking> extract_streaming_thinking(std::string_view text) {
  std::size_t open = text.find(kOpen);
  if (open == std::string_view::npos) return std::nullopt;
  std::string_view rest = text.substr(open + kOpen.size());
  std::size_t close = rest.find(kClose);
  if (close != std::string_view::npos) return StreamingThinking{rest.substr(0, close), true};
  if (rest.empty()) return StreamingThinking{rest, false};
  return StreamingThinking{rest.substr(0, rest.size() - held_back(rest)), false};
}

void ThinkingAccumulator::scan() {
  std::string_view t = text_;
  if (!content_start_) {
    std::size_t at = t.find(kOpen, open_scan_);
    if (at == std::string_view::npos) {
      // A tag cut off at the end may still complete with the next fragment.
      open_scan_ = std::max(open_scan_, saturating_sub(t.size(), kOpen.size() - 1));
      return;
    }
    content_start_ = at + kOpen.size();
    close_scan_ = *content_start_;
  }
  if (!close_pos_) {
    std::size_t from = std::max(close_scan_, *content_start_);
    std::size_t at = t.find(kClose, from);
    if (at == std::string_view::npos) {
      close_scan_ = std::max(from, saturating_sub(t.size(), kClose.size() - 1));
    } else {
      close_pos_ = at;
    }
  }
}

std::optional<StreamingThinking> ThinkingAccumulator::current() const {
  if (!content_start_) return std::nullopt;
  std::string_view t = text_;
  if (close_pos_) {
    return StreamingThinking{t.substr(*content_start_, *close_pos_ - *content_start_), true};
  }
  std::string_view rest = t.substr(*content_start_);
  return StreamingThinking{rest.substr(0, rest.size() - held_back(rest)), false};
}

std::optional<ThinkingAccumulator::Update> ThinkingAccumulator::apply_message(
    ThinkingStreamMessage message) {
  if (std::holds_alternative<Reset>(message)) {
    text_.resize(committed_len_);
    // Forget whatever was found beyond the committed text (or straddles its end); what lies
    // wholly inside it stays found.
    if (content_start_ && *content_start_ > committed_len_) {
      content_start_.reset();
      close_pos_.reset();
    }
    if (close_pos_ && *close_pos_ + kClose.size() > committed_len_) close_pos_.reset();
    open_scan_ = std::min(open_scan_, saturating_sub(committed_len_, kOpen.size() - 1));
    close_scan_ = std::min(close_scan_, saturating_sub(committed_len_, kClose.size() - 1));
    sent_len_ = 0;
    closed_ = false;
    return std::nullopt;
  }
  if (std::holds_alternative<Commit>(message)) {
    committed_len_ = text_.size();
    return std::nullopt;
  }
  if (closed_) return std::nullopt;
  text_ += std::get<Chunk>(message).text;
  scan();
  auto found = current();
  if (!found) return std::nullopt;
  if (!found->done && found->content.size() <= sent_len_) return std::nullopt;
  sent_len_ = found->content.size();
  closed_ = found->done;
  return Update{found->content, found->done};
}

std::string thinking_delta_message(std::string_view session_id, std::string_view text, bool done) {
  return preview_ws::thinking_delta_message(session_id, text, done);
}

void broadcast_thinking_delta(std::string_view session_id, std::string_view text, bool done) {
  preview_ws::broadcast_thinking_delta(session_id, text, done);
}

namespace {

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                               since)
      .count();
}

// The newest text to send. It is kept as a position in the accumulator's text (appending may move
// the buffer, but never changes bytes already there) and copied out only before a Reset could
// drop those bytes, so queued fragments never cost a copy each.
class Pending {
 public:
  explicit Pending(const ThinkingAccumulator& acc) : acc_(acc) {}
  void set(const ThinkingAccumulator::Update& u) {
    offset_ = static_cast<std::size_t>(u.text.data() - acc_.buffer().data());
    len_ = u.text.size();
    owned_.reset();
    done_ = u.done;
    has_ = true;
  }
  void before_reset() {
    if (has_ && !owned_) owned_ = std::string(text());
  }
  bool has() const { return has_; }
  std::string_view text() const {
    if (owned_) return *owned_;
    return acc_.buffer().substr(offset_, len_);
  }
  bool done() const { return done_; }
  void clear() {
    has_ = false;
    owned_.reset();
  }

 private:
  const ThinkingAccumulator& acc_;
  std::size_t offset_ = 0;
  std::size_t len_ = 0;
  std::optional<std::string> owned_;
  bool done_ = false;
  bool has_ = false;
};

}  // namespace

void run_thinking_stream(std::string session_id, ThinkingReceiver receiver,
                         ThinkingBroadcast broadcast, std::chrono::milliseconds interval) {
  using Clock = std::chrono::steady_clock;
  const auto started = Clock::now();
  bool first_fragment_logged = false;
  ThinkingAccumulator acc;
  Pending pending(acc);
  std::optional<Clock::time_point> next_send;  // none until the first message went out

  auto apply = [&](ThinkingStreamMessage m) {
    if (std::holds_alternative<Reset>(m)) pending.before_reset();
    if (auto u = acc.apply_message(std::move(m))) pending.set(*u);
  };
  auto send = [&](std::string_view text, bool done) {
    if (next_send) std::this_thread::sleep_until(*next_send);
    broadcast(session_id, text, done);
    next_send = Clock::now() + interval;
  };
  auto flush = [&] {
    if (pending.done()) {
      log::info(kStreamTarget,
                "[host-agent] [thinking-stream] thinking complete: {}ms, {} chars (session {})",
                elapsed_ms(started), pending.text().size(), session_id);
    }
    send(pending.text(), pending.done());
    pending.clear();
  };

  for (;;) {
    std::optional<ThinkingStreamMessage> message;
    if (pending.has()) {
      // Held back until its interval is over; what comes meanwhile joins it.
      message = receiver.recv_until(*next_send);
      if (!message) {
        if (receiver.closed()) break;
        flush();
        continue;
      }
    } else if (message = receiver.recv(); !message) {
      break;
    }
    if (std::holds_alternative<Chunk>(*message) && !first_fragment_logged) {
      first_fragment_logged = true;
      log::info(kStreamTarget,
                "[host-agent] [thinking-stream] time-to-first-token: {}ms (session {})",
                elapsed_ms(started), session_id);
    }
    apply(std::move(*message));
    while (auto more = receiver.try_recv()) apply(std::move(*more));
    if (pending.has() && (!next_send || Clock::now() >= *next_send)) flush();
  }

  // A block still open at the end is sent once more as done; that message carries the newest
  // text, so a held-back one of the same attempt need not go out before it.
  const bool open_at_end = acc.sent_len() != 0 && !acc.closed();
  if (pending.has() && !open_at_end) flush();
  if (open_at_end) {
    if (auto last = acc.current()) send(last->content, true);
  }
}

}  // namespace kestrin::agent::actions::thinking
