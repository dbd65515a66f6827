// The reply-text channel: unbounded, many senders and one receiver (common/channel.hpp), carrying
// optional texts (a text per piece of reply text, an empty item as the start marker of each
// answered attempt). Sending never waits; a send after the receiver has gone is dropped.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/channel.hpp"

namespace kestrin::llm {

using ReplyItem = std::optional<std::string>;
using ReplySender = Sender<ReplyItem>;
using ReplyReceiver = Receiver<ReplyItem>;

inline std::pair<ReplySender, ReplyReceiver> reply_channel() { return make_channel<ReplyItem>(); }

}  // namespace kestrin::llm
