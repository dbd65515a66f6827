// The reply-text channel: unbounded, many senders and one receiver, carrying optional texts (a
// text per piece of reply text, an empty item as the start marker of each answered attempt).
// Sending never waits; a send after the receiver has gone is dropped. The receiver sees the
// channel closed once every sender is gone and the queue is drained.
#pragma once

#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>

namespace kestrin::llm {

using ReplyItem = std::optional<std::string>;

namespace detail {
struct ChannelState;
}

class ReplySender {
 public:
  ReplySender() = default;
  ReplySender(const ReplySender& o);
  ReplySender(ReplySender&& o) noexcept : state_(std::move(o.state_)) {}
  ReplySender& operator=(ReplySender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~ReplySender();

  void send(ReplyItem item) const;
  // Gives up this sending end at once (as destruction would).
  void reset();

 private:
  friend std::pair<ReplySender, class ReplyReceiver> reply_channel();
  explicit ReplySender(std::shared_ptr<detail::ChannelState> s);
  std::shared_ptr<detail::ChannelState> state_;
};

class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = default;
  ~ReplyReceiver();

  // The next item; none when the channel is closed and drained, or when `st` is stopped.
  std::optional<ReplyItem> recv(std::stop_token st = {});
  // The next item if one is queued now.
  std::optional<ReplyItem> try_recv();
  bool closed() const;

 private:
  friend std::pair<ReplySender, ReplyReceiver> reply_channel();
  explicit ReplyReceiver(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::ChannelState> state_;
};

std::pair<ReplySender, ReplyReceiver> reply_channel();

}  // namespace kestrin::llm
