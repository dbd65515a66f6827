#include "llm/providers/reply_stream.hpp"

#include <algorithm>
#include <cstring>

#include "common/logging.hpp"
#include "json/json.hpp"

namespace kestrin::llm::providers::wexen {
namespace {

constexpr std::string_view kReplyStreamTarget = "kestrin::llm::providers::wexen";
// A count from a usage object: only a non-negative integer counts, reduced to its low 32 bits.
uint32_t count_of(const nlohmann::json& v) {
  if (v.is_number_unsigned()) return static_cast<uint32_t>(v.get<uint64_t>());
  if (v.is_number_integer() && v.get<int64_t>() >= 0)
    return static_cast<uint32_t>(v.get<int64_t>());
  return 0;
}

uint32_t usage_count(const nlohmann::json& usage, const char* key, const char* fallback) {
  auto it = usage.find(key);
  if (it != usage.end()) return count_of(*it);
  it = usage.find(fallback);
  return it != usage.end() ? count_of(*it) : 0;
}

// Pieces are often a byte or a few: those are looked at without a library call.
bool holds_cr(std::string_view s) {
  if (s.size() >= 32) return std::memchr(s.data(), '\r', s.size()) != nullptr;
  for (char c : s) {
    if (c == '\r') return true;
  }
  return false;
}

}  // namespace

void SseTextDecoder::append(std::string_view bytes, std::string& out) {
  const std::size_t from = out.size();
  utf8_.append(bytes, out);
  if (out.size() == from) return;
  const bool lf_after_cr = last_cr_ && out[from] == '\n';
  if (!lf_after_cr && !holds_cr(std::string_view(out).substr(from))) {
    last_cr_ = false;
    return;
  }
  // Rewritten in place: the text only gets shorter.
  std::size_t w = from;
  for (std::size_t r = from; r < out.size(); ++r) {
    const char c = out[r];
    if (c == '\r') {
      out[w++] = '\n';
      last_cr_ = true;
    } else if (c == '\n' && last_cr_) {
      last_cr_ = false;
    } else {
      out[w++] = c;
      last_cr_ = false;
    }
  }
  out.resize(w);
}

ReplyReader::ReplyReader(const ReplySender* stream_tx) : stream_tx_(stream_tx) {
  if (stream_tx_ != nullptr) stream_tx_->send(std::nullopt);
}

bool ReplyReader::push(std::string_view bytes) {
  if (done_) return true;
  decoder_.append(bytes, buffer_);
  size_t pos = 0;
  size_t from = scan_from_ > 0 ? scan_from_ - 1 : 0;
  while (true) {
    size_t end = buffer_.find("\n\n", from);
    if (end == std::string::npos) break;
    handle_event(std::string_view(buffer_).substr(pos, end - pos));
    pos = end + 2;
    from = pos;
    if (done_) {
      buffer_.clear();
      scan_from_ = 0;
      return true;
    }
  }
  if (pos > 0) buffer_.erase(0, pos);
  scan_from_ = buffer_.size();
  return false;
}

void ReplyReader::handle_event(std::string_view event) {
  while (!event.empty() && !done_) {
    size_t nl = event.find('\n');
    std::string_view line = event.substr(0, nl);
    event = nl == std::string_view::npos ? std::string_view() : event.substr(nl + 1);
    handle_data_line(line);
  }
}

void ReplyReader::handle_data_line(std::string_view line) {
  if (line.size() < 6 || line.substr(0, 6) != "data: ") return;
  std::string_view data = utf8::trim(line.substr(6));
  if (data == "[DONE]") {
    done_ = true;
    return;
  }
  // Chunks are small and many, so the fast reader goes first; only a chunk it cannot read goes
  // through the strict reader, whose error text (with line and column) is the one logged.
  if (auto fast = json::parse_fast(data)) {
    apply_chunk(*fast);
    return;
  }
  auto chunk = json::parse_strict(data);
  if (!chunk) {
    log::warn(kReplyStreamTarget, "LLM SSE: failed to parse chunk: {} — data: {}",
              chunk.error().display(), utf8::cut_bytes(data, 200));
    return;
  }
  apply_chunk(*chunk);
}

void ReplyReader::apply_chunk(const nlohmann::json& chunk) {
  if (!chunk.is_object()) return;
  if (auto u = chunk.find("usage"); u != chunk.end() && u->is_object()) {
    LlmUsage got{usage_count(*u, "input_tokens", "prompt_tokens"),
                 usage_count(*u, "output_tokens", "completion_tokens")};
    if (got.input_tokens != 0 || got.output_tokens != 0) usage_ = got;
  }
  auto choices = chunk.find("choices");
  if (choices == chunk.end() || !choices->is_array() || choices->empty()) return;
  const nlohmann::json& first = (*choices)[0];
  if (!first.is_object()) return;
  if (auto fr = first.find("finish_reason"); fr != first.end() && fr->is_string()) {
    const auto& s = fr->get_ref<const std::string&>();
    if (s == "length" || s == "max_tokens") was_truncated_ = true;
  }
  auto delta = first.find("delta");
  if (delta == first.end() || !delta->is_object()) return;
  if (auto c = delta->find("content"); c != delta->end() && c->is_string()) {
    const auto& text = c->get_ref<const std::string&>();
    if (stream_tx_ != nullptr) stream_tx_->send(text);
    text_ += text;
  }
  auto calls = delta->find("tool_calls");
  if (calls == delta->end() || !calls->is_array()) return;
  for (const nlohmann::json& el : *calls) {
    uint32_t index = 0;
    if (el.is_object()) {
      if (auto ix = el.find("index"); ix != el.end()) index = count_of(*ix);
    }
    PartialToolCall& p = partials_[index];
    if (!el.is_object()) continue;
    if (auto id = el.find("id"); id != el.end() && id->is_string()) {
      const auto& s = id->get_ref<const std::string&>();
      if (!s.empty()) p.id = s;
    }
    auto fn = el.find("function");
    if (fn == el.end() || !fn->is_object()) continue;
    if (auto name = fn->find("name"); name != fn->end() && name->is_string()) {
      const auto& s = name->get_ref<const std::string&>();
      if (!s.empty()) p.name = s;
    }
    if (auto args = fn->find("arguments"); args != fn->end() && args->is_string()) {
      p.arguments += args->get_ref<const std::string&>();
    }
  }
}

LlmResult ReplyReader::finish() {
  LlmUsage usage = usage_.value_or(LlmUsage{});
  if (!partials_.empty()) {
    auto parsed = parse_tool_call_arguments(std::move(partials_));
    partials_.clear();
    if (!parsed) return std::unexpected(parsed.error());
    std::sort(parsed->begin(), parsed->end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    ToolCallsResponse r;
    r.tool_calls.reserve(parsed->size());
    for (auto& [index, call] : *parsed) r.tool_calls.push_back(std::move(call));
    r.usage = usage;
    r.was_truncated = was_truncated_;
    return r;
  }
  return TextResponse{std::move(text_), usage, was_truncated_};
}

}  // namespace kestrin::llm::providers::wexen
