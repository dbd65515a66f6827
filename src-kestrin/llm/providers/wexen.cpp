/*
 * Turns one LlmRequest into an HTTP post and the streamed answer into an LlmResult. wexen_call
 * wraps wexen_chat_stream, which picks the address, builds the body once and then makes at most
 * two attempts, reading the token and building the headers anew for each. The head callback
 * decides where the body bytes go: a 2xx status creates the ReplyReader, any other leaves them to
 * the error text. The flag `retried` is shared by all retry causes, so a network failure followed
 * by a 429 is final. Statuses that end the call are sorted by classify_final, where the order of
 * the tests decides the kind.
 */
#include "llm/providers/wexen.hpp"

#include <fmt/format.h>

#include <exception>

#include "common/logging.hpp"
#include "common/redact.hpp"
#include "common/stop.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "db/settings.hpp"
#include "json/json.hpp"
#include "llm/access_token.hpp"
#include "llm/context_length.hpp"
#include "llm/providers/reply_stream.hpp"
#include "llm/providers/wexen_messages.hpp"

namespace kestrin::llm::providers::wexen {
namespace {

constexpr std::string_view kPanicPrefix = "blocking task panicked: ";
// Bytes tolerated after the end marker, 65536 in one attempt; the count starts again with the next
// post.
constexpr size_t kDrainAfterDone = 64 * 1024;

// An exception_ptr cannot be inspected directly, so it is rethrown and caught by type. Something
// thrown that is not a std::exception has no what() and gets the fixed text.
std::string exception_text(std::exception_ptr e) {
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return ex.what();
  } catch (...) {
    return "unknown failure";
  }
}

struct Endpoint {
  std::string url;
  std::string_view source;
};

// Failing to get a connection ends the call with an Api error of status 0, whereas a failed row
// query or an empty address only leaves `custom` unset. A thrown exception becomes a Network error
// with the prefix above.
std::expected<Endpoint, LlmError> resolve_endpoint(const WexenSettings& settings,
                                                   const LlmRequest& request) {
  std::optional<std::string> custom;
  try {
    // The connection is local to this try block, so it is destroyed before the long streaming post
    // begins.
    auto conn = request.db.get();
    if (!conn) return std::unexpected(LlmError::api(0, conn.error().message));
    // Any read failure falls back to the hosted service.
    auto row = db::query_settings_row(conn->get());
    if (row && *row && (*row)->custom_ai_provider_url && !(*row)->custom_ai_provider_url->empty()) {
      custom = (*row)->custom_ai_provider_url;
    }
  } catch (...) {
    return std::unexpected(LlmError::network(
        fmt::format("{}{}", kPanicPrefix, exception_text(std::current_exception()))));
  }
  if (custom) return Endpoint{request_address(*custom), endpoint_source::kFlarnEnterprise};
  return Endpoint{request_address(settings.hosted_base_url), endpoint_source::kVexoraCloud};
}

// An unset value and one that is not valid UTF-8 both give the default, so no ill-formed text
// enters the JSON body from here.
std::string lower_build_environment(std::optional<std::string_view> v) {
  if (!v || !utf8::is_valid(*v)) return "development";
  return lower_for_match(*v);
}

// The error body as text: by the declared charset when it is a single-byte Latin one,
// otherwise UTF-8 with invalid bytes replaced.
std::string decode_body(const std::string& bytes, const std::string& content_type) {
  std::string ct = lower_for_match(content_type);
  size_t at = ct.find("charset=");
  if (at != std::string::npos) {
    // 8 is the length of "charset=". For `text/html; charset="ISO-8859-1"; x=1` the lowered rest
    // is `"iso-8859-1"; x=1`: the opening quote goes, and the cut at the next quote, semicolon or
    // space leaves `iso-8859-1`. When none of these follows, the whole rest is kept.
    std::string cs = ct.substr(at + 8);
    if (!cs.empty() && cs.front() == '"') cs.erase(0, 1);
    cs = cs.substr(0, cs.find_first_of("\"; "));
    if (cs == "iso-8859-1" || cs == "latin1" || cs == "latin-1" || cs == "windows-1252") {
      // The loop reads unsigned char so that byte 0xE9 stays 233 where plain char is signed; it
      // comes out as the two UTF-8 bytes C3 A9.
      std::string out;
      // Each byte of a Latin charset is the code point of the same number.
      for (unsigned char c : bytes) utf8::append(out, c);
      return out;
    }
  }
  return utf8::repair(bytes);
}

// The body is lowered before the search, so a phrase added here must be written in lower case to
// match at all.
bool contains_credit_phrase(std::string_view body) {
  std::string lower = lower_for_match(body);
  return lower.find("insufficient_credits") != std::string::npos ||
         lower.find("insufficientcreditserror") != std::string::npos ||
         lower.find("does not have sufficient credits") != std::string::npos;
}

// The first matching test wins. A 401 is an authentication failure whatever its body says; a
// context-length body outranks the status, so a 500 carrying one is not an Api error. The credit
// phrases are looked for last and so count only outside 401, 429 and 5xx: a 402 with such a phrase
// is InsufficientCredits, a 503 with the same body stays Api.
LlmError classify_final(uint16_t status, std::string body) {
  if (status == 401) {
    return LlmError::authentication(fmt::format("WEXEN authentication failed (401): {}", body));
  }
  if (is_context_length_error(body)) return LlmError::context_window_exceeded(std::move(body));
  if (status == 429) {
    return LlmError::rate_limit(
        fmt::format("WEXEN rate limit persisted after retry ({}): {}", status, body));
  }
  if (status >= 500 && status <= 599) return LlmError::api(status, std::move(body));
  if (contains_credit_phrase(body)) return LlmError::insufficient_credits(std::move(body));
  return LlmError::api(status, std::move(body));
}

// Gives the reply as text for the span: tool calls are put one to a line, with no line break after
// the last.
std::string response_text(const LlmResponse& r) {
  if (const auto* t = std::get_if<TextResponse>(&r)) return t->text;
  std::string out;
  for (const ToolCall& c : std::get<ToolCallsResponse>(r).tool_calls) {
    if (!out.empty()) out += '\n';
    out += tool_call_text(c);
  }
  return out;
}

}  // namespace

std::string request_address(std::string_view base) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  return fmt::format("{}/api/ai/chat/completions", base);
}

std::string build_request_body(const LlmRequest& request,
                               std::optional<std::string_view> build_environment) {
  nlohmann::json body;
  // nlohmann::json makes an object of a braced list only when every item is a pair starting with a
  // string; one item of another shape would turn the whole list into an array.
  body["additional_properties"] = {
      {"session_id", ""},
      {"studio_build_environment", lower_build_environment(build_environment)},
      {"studio_conversation_id", request.conversation_id},
      {"studio_project_id", request.project_id},
      {"studio_prompt_source", request.prompt_source},
      {"team_id", request.team_id},
  };
  // A limit of zero counts as no limit given, and the key is left out.
  if (request.max_tokens && *request.max_tokens != 0) body["max_tokens"] = *request.max_tokens;
  body["messages"] = build_wexen_messages(request.messages);
  body["model"] = std::string(model_id(request.model));
  body["origin_source"] = "ai_studio_client";
  body["stream"] = true;
  // Both tool keys depend on this test, so a request without tools carries neither `tool_choice`
  // nor an empty `tools` array.
  if (!request.tools.empty()) {
    body["tool_choice"] = "auto";
    nlohmann::json tools = nlohmann::json::array();
    for (const ToolDefinition& t : request.tools) {
      tools.push_back(
          {{"type", "function"},
           {"function",
            {{"name", t.name}, {"description", t.description}, {"parameters", t.parameters}}}});
    }
    body["tools"] = std::move(tools);
  }
  return json::dump_sorted(body);
}

LlmResult wexen_chat_stream(const http_client::HttpClient& http, const WexenSettings& settings,
                            const AccessTokenCache& tokens, const LlmRequest& request,
                            const ReplySender* stream_tx, LlmCallSpan* span, std::stop_token st) {
  auto endpoint = resolve_endpoint(settings, request);
  if (!endpoint) return std::unexpected(endpoint.error());
  if (span != nullptr) {
    span->endpoint_source = std::string(endpoint->source);
    span->endpoint_url = redact_url(endpoint->url);
  }
  const std::string body = build_request_body(request, settings.build_environment);

  bool retried = false;
  while (true) {
    // Tested before each attempt, so a stop noticed after a failed first post sends no second one.
    if (st.stop_requested()) return std::unexpected(LlmError::cancelled());

    // Read inside the loop so that the retry after a 401 asks the cache again. The variable is
    // declared outside the try block because it must still hold the token when the headers are
    // built.
    std::expected<TokenResponse, AuthError> token_reply;
    try {
      token_reply = tokens.get();
    } catch (...) {
      return std::unexpected(LlmError::network(
          fmt::format("{}{}", kPanicPrefix, exception_text(std::current_exception()))));
    }
    if (!token_reply)
      return std::unexpected(LlmError::authentication(token_reply.error().display()));
    if (!token_reply->token || token_reply->token->empty()) {
      return std::unexpected(LlmError::authentication("No access token found"));
    }
    const std::string& token = token_reply->token->expose();

    http_client::HttpHeaders headers = {
        {"Content-Type", "application/json"},
        {"User-Agent", "VexoraStudio"},
        {"Vexora-Studio-Version", "0.0.0"},
        {"Authorization", fmt::format("Bearer {}", token)},
        {"Cookie", fmt::format("kcToken={};", base64_encode(token))},
    };

    // These belong to one attempt: a retry must not continue a half-read reply or append to an
    // earlier error body. Text already forwarded stays with the receiver, and the new reader sends
    // another start marker.
    std::optional<ReplyReader> reader;
    size_t drained = 0;
    http_client::HttpResponseHead head;
    std::string error_body;
    auto sent = http.post(
        endpoint->url, headers, body, st,
        [&](const http_client::HttpResponseHead& h) {
          head = h;
          if (h.status >= 200 && h.status <= 299) reader.emplace(stream_tx);
        },
        [&](std::string_view bytes) {
          if (!reader) {
            error_body.append(bytes);
            return true;
          }
          if (!reader->done()) {
            reader->push(bytes);
            return true;
          }
          // Past the end marker nothing is read into the reply; the little that usually
          // follows (the body's own end) is let through so the connection can be reused.
          drained += bytes.size();
          // Exactly 65536 bytes still pass; one more returns false. If the post then reports a
          // failure, the done() test below still delivers the finished reply.
          return drained <= kDrainAfterDone;
        });

    const bool success_status = head.status >= 200 && head.status <= 299;
    if (!sent) {
      const http_client::HttpError& e = sent.error();
      // Comes before the done() test, so a cancelled post yields Cancelled even when the end
      // marker has been seen.
      if (e.kind == http_client::HttpFailure::Cancelled)
        return std::unexpected(LlmError::cancelled());
      // Past the end marker the reply is whole: a failure while draining what follows is not a
      // broken stream, and retrying would send the text twice.
      if (reader && reader->done()) return reader->finish();
      // Either no head arrived or a 2xx stream broke before its end marker. Both are retried once;
      // an error status with an unreadable body goes on to the status handling below instead.
      if (!e.head_received || success_status) {
        LlmError net = LlmError::network(e.display());
        if (retried) return std::unexpected(net);
        if (e.head_received) {
          log::warn(kWexenTarget, "WEXEN mid-stream network error — retrying: {}", net.display());
        } else {
          log::warn(kWexenTarget, "WEXEN network error — retrying: {}", net.display());
        }
        retried = true;
        continue;
      }
      // An error status whose body could not be read: classified with an empty body.
      error_body.clear();
    } else if (success_status) {
      // The head callback created the reader for this same 2xx range, so it holds a value here;
      // the two range tests must stay alike.
      return reader->finish();
    }

    const uint16_t status = head.status;
    // Only a first failure waits. With `retried` already set, a 429 falls through to
    // classify_final, whose text says that the limit persisted.
    if (status == 429 && !retried) {
      log::warn(kWexenTarget, "WEXEN 429 rate limit — sleeping 2s and retrying");
      retried = true;
      // A false result means the stop came during the wait, which ends the call without the second
      // post.
      if (!sleep_for(st, settings.rate_limit_wait)) return std::unexpected(LlmError::cancelled());
      continue;
    }
    // These statuses retry at once, without the wait. Others, such as 400 or 404, are classified
    // on the first attempt.
    if ((status == 401 || (status >= 500 && status <= 599)) && !retried) {
      log::warn(kWexenTarget, "WEXEN {} — refreshing token and retrying", status);
      retried = true;
      continue;
    }
    // An error page (a proxy's above all) is told by its status and title, and the proxy named.
    std::string text =
        http_client::error_answer_text(head, decode_body(error_body, head.content_type));
    return std::unexpected(classify_final(status, std::move(text)));
  }
}

// Owns the sender for the length of the call and lends wexen_chat_stream a pointer to it. The
// readers holding that pointer are local to that function, so they are gone before the reset.
LlmResult wexen_call(const http_client::HttpClient& http, const WexenSettings& settings,
                     const AccessTokenCache& tokens, const LlmRequest& request,
                     std::optional<ReplySender> stream_tx, LlmCallSpan* span, std::stop_token st) {
  const auto start = std::chrono::steady_clock::now();
  LlmResult result = wexen_chat_stream(http, settings, tokens, request,
                                       stream_tx ? &*stream_tx : nullptr, span, st);
  // The receiving end sees the channel close as soon as the call is over.
  stream_tx.reset();
  if (span != nullptr) {
    if (result) {
      const auto* text = std::get_if<TextResponse>(&*result);
      const auto* calls = std::get_if<ToolCallsResponse>(&*result);
      const LlmUsage& usage = text != nullptr ? text->usage : calls->usage;
      span->input_tokens = usage.input_tokens;
      span->output_tokens = usage.output_tokens;
      std::string shown = response_text(*result);
      // The count is of the whole text while the text itself is cut: a reply of 1500 characters is
      // recorded as "chars: 1500" followed by 997 characters and "...".
      span->response = fmt::format("<--- Response (chars: {}) --->\n{}", utf8::count(shown),
                                   truncate_with_ellipsis(shown, 1000));
      span->response_truncated = text != nullptr ? text->was_truncated : calls->was_truncated;
    }
    auto elapsed = std::chrono::steady_clock::now() - start;
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    // Whole milliseconds, rounded down, recorded for failed calls too; a call shorter than one
    // millisecond gives 0.
    span->latency_ms = ms > 0 ? static_cast<uint64_t>(ms) : 0;
    if (!result) {
      span->otel_status_code = "ERROR";
      span->error = result.error().display();
    }
  }
  return result;
}

}  // namespace kestrin::llm::providers::wexen
