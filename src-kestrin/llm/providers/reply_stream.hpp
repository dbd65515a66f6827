// The reader of one streamed gateway reply: server-sent events carrying chat-completion chunks,
// turned into the reply text or tool calls with token usage and the truncation flag, while every
// piece of text is forwarded to the reply-text channel as it arrives. Bytes may arrive cut
// anywhere: the result does not depend on where. Work is linear in the bytes received, also
// when they arrive one at a time.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/utf8.hpp"
#include "llm/records.hpp"
#include "llm/reply_channel.hpp"

namespace kestrin::llm::providers::wexen {

// UTF-8 decoding across chunk boundaries: each maximal ill-formed subsequence becomes U+FFFD,
// and CR LF and lone CR become LF (a CR LF pair split between chunks is still one line end).
class SseTextDecoder {
 public:
  void append(std::string_view bytes, std::string& out);

 private:
  utf8::StreamRepairer utf8_;
  bool last_cr_ = false;
};

class ReplyReader {
 public:
  // Sends the start marker when there is a channel. REQUIRES: `stream_tx`, when given, outlives
  // the reader.
  explicit ReplyReader(const ReplySender* stream_tx);

  // The next body bytes; true once the end marker has been seen (read nothing further then).
  bool push(std::string_view bytes);
  bool done() const { return done_; }
  // The reply, or a Parse error when a tool call's arguments are not JSON.
  LlmResult finish();

 private:
  void handle_event(std::string_view event);
  void handle_data_line(std::string_view line);
  void apply_chunk(const nlohmann::json& chunk);

  const ReplySender* stream_tx_;
  SseTextDecoder decoder_;
  std::string buffer_;
  size_t scan_from_ = 0;
  std::string text_;
  std::optional<LlmUsage> usage_;
  bool was_truncated_ = false;
  bool done_ = false;
  std::unordered_map<uint32_t, PartialToolCall> partials_;
};

}  // namespace kestrin::llm::providers::wexen
