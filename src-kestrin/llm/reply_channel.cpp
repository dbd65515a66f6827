#include "llm/reply_channel.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace kestrin::llm {

namespace detail {
struct ChannelState {
  std::mutex mu;
  std::condition_variable_any cv;
  std::deque<ReplyItem> queue;
  size_t senders = 0;
  bool receiver_alive = true;
};
}  // namespace detail

ReplySender::ReplySender(std::shared_ptr<detail::ChannelState> s) : state_(std::move(s)) {
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

ReplySender::ReplySender(const ReplySender& o) : state_(o.state_) {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  ++state_->senders;
}

ReplySender::~ReplySender() { reset(); }

void ReplySender::reset() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    --state_->senders;
  }
  state_->cv.notify_all();
  state_.reset();
}

void ReplySender::send(ReplyItem item) const {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->receiver_alive) return;
    state_->queue.push_back(std::move(item));
  }
  state_->cv.notify_all();
}

ReplyReceiver::~ReplyReceiver() {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  state_->receiver_alive = false;
  state_->queue.clear();
}

std::optional<ReplyItem> ReplyReceiver::recv(std::stop_token st) {
  if (!state_) return std::nullopt;
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, st, [&] { return !state_->queue.empty() || state_->senders == 0; });
  if (state_->queue.empty()) return std::nullopt;
  ReplyItem item = std::move(state_->queue.front());
  state_->queue.pop_front();
  return item;
}

std::optional<ReplyItem> ReplyReceiver::try_recv() {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (state_->queue.empty()) return std::nullopt;
  ReplyItem item = std::move(state_->queue.front());
  state_->queue.pop_front();
  return item;
}

bool ReplyReceiver::closed() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mu);
  return state_->senders == 0 && state_->queue.empty();
}

std::pair<ReplySender, ReplyReceiver> reply_channel() {
  auto s = std::make_shared<detail::ChannelState>();
  return {ReplySender(s), ReplyReceiver(s)};
}

}  // namespace kestrin::llm
