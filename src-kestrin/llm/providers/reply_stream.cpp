#include "llm/providers/reply_stream.hpp"

#include <algorithm>

#include "common/logging.hpp"
#include "json/json.hpp"

namespace kestrin::llm::providers::wexen {
namespace {

constexpr std::string_view kTarget = "kestrin::llm::providers::wexen";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Sequence length of a lead byte and the range its second byte must fall in; 0 for a byte that
// cannot start a sequence.
struct Lead {
  size_t len;
  unsigned char lo;
  unsigned char hi;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};
  return {0, 0, 0};
}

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

// At most 200 bytes of `data`, never cutting a character.
std::string_view log_cut(std::string_view data) {
  if (data.size() <= 200) return data;
  size_t end = 200;
  while (end > 0 && (static_cast<unsigned char>(data[end]) & 0xC0) == 0x80) --end;
  return data.substr(0, end);
}

}  // namespace

void SseTextDecoder::emit_ascii(char c, std::string& out) {
  if (c == '\r') {
    out += '\n';
    last_cr_ = true;
    return;
  }
  if (c == '\n' && last_cr_) {
    last_cr_ = false;
    return;
  }
  last_cr_ = false;
  out += c;
}

void SseTextDecoder::emit_sequence(std::string_view seq, std::string& out) {
  last_cr_ = false;
  out.append(seq);
}

void SseTextDecoder::emit_replacement(std::string& out) {
  last_cr_ = false;
  out.append(kReplacement);
}

void SseTextDecoder::continue_pending(unsigned char b, std::string& out) {
  bool ok;
  if (pending_len_ == 1) {
    Lead l = lead_of(static_cast<unsigned char>(pending_[0]));
    ok = b >= l.lo && b <= l.hi;
  } else {
    ok = b >= 0x80 && b <= 0xBF;
  }
  if (!ok) {
    // The unfinished sequence is one ill-formed subsequence; the byte starts afresh.
    pending_len_ = 0;
    emit_replacement(out);
    append(std::string_view(reinterpret_cast<const char*>(&b), 1), out);
    return;
  }
  pending_[pending_len_++] = static_cast<char>(b);
  if (pending_len_ == pending_need_) {
    emit_sequence(std::string_view(pending_, pending_len_), out);
    pending_len_ = 0;
  }
}

void SseTextDecoder::append(std::string_view bytes, std::string& out) {
  size_t i = 0;
  const size_t n = bytes.size();
  while (i < n && pending_len_ > 0) continue_pending(static_cast<unsigned char>(bytes[i++]), out);
  while (i < n) {
    // Plain runs (no CR, ASCII) are copied in one go.
    size_t run = i;
    while (run < n) {
      unsigned char c = static_cast<unsigned char>(bytes[run]);
      if (c >= 0x80 || c == '\r' || (c == '\n' && last_cr_ && run == i)) break;
      ++run;
    }
    if (run > i) {
      out.append(bytes.data() + i, run - i);
      last_cr_ = false;
      i = run;
      continue;
    }
    unsigned char b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      emit_ascii(static_cast<char>(b), out);
      ++i;
      continue;
    }
    Lead l = lead_of(b);
    if (l.len == 0) {
      emit_replacement(out);
      ++i;
      continue;
    }
    size_t k = 1;
    bool bad = false;
    while (k < l.len && i + k < n) {
      unsigned char c = static_cast<unsigned char>(bytes[i + k]);
      bool ok = k == 1 ? (c >= l.lo && c <= l.hi) : (c >= 0x80 && c <= 0xBF);
      if (!ok) {
        bad = true;
        break;
      }
      ++k;
    }
    if (bad) {
      emit_replacement(out);
      i += k;
      continue;
    }
    if (k < l.len) {
      // The rest of the character comes with the next chunk.
      std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(i), bytes.end(), pending_);
      pending_len_ = k;
      pending_need_ = l.len;
      return;
    }
    emit_sequence(bytes.substr(i, l.len), out);
    i += l.len;
  }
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
  std::string_view data = trim_white_space(line.substr(6));
  if (data == "[DONE]") {
    done_ = true;
    return;
  }
  // Chunks are small and many, so the plain reader goes first; only a chunk it cannot read goes
  // through the strict reader, whose error text (with line and column) is the one logged.
  nlohmann::json fast = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
  if (!fast.is_discarded()) {
    apply_chunk(fast);
    return;
  }
  auto chunk = json::parse_strict(data);
  if (!chunk) {
    log::warn(kTarget, "LLM SSE: failed to parse chunk: {} — data: {}", chunk.error().display(),
              log_cut(data));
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
