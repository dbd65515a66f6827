/*
 * Handles two requests: one merges the given addresses into the settings row, the other posts a
 * single chat request to a proxy and turns whatever happens into a success flag, a message and a
 * duration. A save reads, merges, writes and commits in one transaction before it answers. A test
 * first needs a free slot in ConnectivityTests; test_connectivity then checks the token, posts,
 * and sorts the result in a fixed order: no response head, refused sign-in, other non-2xx status,
 * unreadable body, empty text, success. Failed tests are still answered with HTTP 200, so callers
 * must read the success flag.
 */
#include "handlers/ai_provider.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "common/uuid.hpp"
#include "db/error.hpp"
#include "db/settings.hpp"
#include "handlers/runtime.hpp"
#include "http_client/http_client.hpp"
#include "json/json.hpp"
#include "json/record_reader.hpp"
#include "llm/access_token.hpp"
#include "llm/records.hpp"

namespace kestrin::handlers::ai_provider {
namespace {

using http_server::Request;
using http_server::Response;

constexpr std::string_view kAiProviderTarget = "kestrin::handlers::ai_provider";
// The reply is not compared with this wording: any text that is not blank counts as success.
constexpr std::string_view kPrompt =
    "Are you there? Please respond with just 'Yes, I'm here and ready to help!'";

std::string db_text(const db::SqlError& e) { return e.message; }

// The outcome answer, with its members in their fixed order.
Response answer(const TestAiProviderResponse& r) {
  // ordered_json keeps insertion order; plain nlohmann::json would sort the keys and put "message"
  // first.
  nlohmann::ordered_json body;
  body["success"] = r.success;
  body["message"] = r.message;
  body["response_time_ms"] = r.response_time_ms;
  return Response::json(200, body);
}

// `ms` is 0 for a test that ended before its request was sent; later failures pass the measured
// time.
TestAiProviderResponse fail(std::string message, uint64_t ms) {
  return {false, std::move(message), ms};
}

// The text of "choices"[0]."message"."content" of a reply, or a description of why the reply
// does not have the reply form. Missing or null members give the empty text.
std::expected<std::string, std::string> first_content(std::string_view body) {
  // One text serves for each wrong shape, so the message built from it does not tell which member
  // was at fault.
  constexpr std::string_view kDecode = "error decoding response body";
  auto doc = json::parse_strict(body);
  if (!doc || !doc->is_object()) return std::unexpected(std::string(kDecode));
  auto choices = doc->find("choices");
  // A reply without choices is not a decoding error: the empty text leads test_connectivity to
  // report empty content instead of a parse failure.
  if (choices == doc->end() || choices->is_null()) return std::string();
  if (!choices->is_array()) return std::unexpected(std::string(kDecode));
  std::string content;
  // The shape of each choice is checked although only the first one's text is used: a good
  // choices[0] followed by a choices[1] whose content is the number 7 is still refused.
  for (size_t i = 0; i < choices->size(); ++i) {
    const auto& choice = (*choices)[i];
    // Skipping does not shift the index, so [null, {"message":{"content":"hi"}}] gives the empty
    // text, not "hi".
    if (choice.is_null()) continue;
    if (!choice.is_object()) return std::unexpected(std::string(kDecode));
    auto msg = choice.find("message");
    if (msg == choice.end() || msg->is_null()) continue;
    if (!msg->is_object()) return std::unexpected(std::string(kDecode));
    auto c = msg->find("content");
    if (c == msg->end() || c->is_null()) continue;
    if (!c->is_string()) return std::unexpected(std::string(kDecode));
    if (i == 0) content = c->get<std::string>();
  }
  return content;
}

}  // namespace

Response save_addresses(const db::DbPool& pool, const SaveAiProviderRequest& body) {
  auto conn = pool.get();
  if (!conn) {
    std::string text = conn.error().display();
    log::error(kAiProviderTarget, "Failed to get DB connection for ai-provider save: {}", text);
    return Response::error(500, fmt::format("Database connection error: {}", text));
  }
  auto failed = [](const db::SqlError& e) {
    return Response::error(500, fmt::format("Failed to save settings: {}", db_text(e)));
  };
  auto tx = db::Transaction::begin(conn->get());
  if (!tx) return failed(tx.error());

  // Read inside the same transaction as the write, because a field the request leaves out is
  // written back from this row; a read outside it could bring back an address another save had
  // just replaced.
  auto row = db::query_settings_row(tx->connection());
  if (!row) {
    log::error(kAiProviderTarget, "Failed to query settings row for ai-provider save: {}",
               db_text(row.error()));
    return failed(row.error());
  }
  // A given value wins even when it is empty, which is how an address is cleared; otherwise the
  // stored value is kept, and without one the result is empty. With A and B stored, a request
  // giving only fx_client_url = C yields C and B. The member pointer lets one lambda serve both
  // columns.
  auto pick = [&](const std::optional<std::string>& given,
                  std::optional<std::string> db::SettingsRow::*column) {
    if (given) return *given;
    // `*row` asks whether a settings row exists at all; only then may `**row` be read.
    if (*row && ((**row).*column)) return *((**row).*column);
    return std::string();
  };
  std::string fx = pick(body.fx_client_url, &db::SettingsRow::fx_client_url);
  std::string ai = pick(body.custom_ai_provider_url, &db::SettingsRow::custom_ai_provider_url);

  if (*row) {
    if (auto r = db::update_settings_addresses(tx->connection(), (*row)->id, fx, ai); !r) {
      log::error(kAiProviderTarget, "Failed to update AI provider settings: {}",
                 db_text(r.error()));
      return failed(r.error());
    }
    log::info(kAiProviderTarget,
              "AI provider settings updated: fx_client_url={}, custom_ai_provider_url={}",
              redact_url(fx), redact_url(ai));
  } else {
    // First save: the row gets a new id, and the members not set here keep the defaults of
    // SettingsRow.
    db::SettingsRow created;
    created.id = new_uuid_v4();
    created.fx_client_url = fx;
    created.custom_ai_provider_url = ai;
    if (auto r = db::execute_settings_insert(tx->connection(), created); !r) {
      log::error(kAiProviderTarget, "Failed to insert AI provider settings: {}",
                 db_text(r.error()));
      return failed(r.error());
    }
    log::info(kAiProviderTarget,
              "AI provider settings inserted: fx_client_url={}, custom_ai_provider_url={}",
              redact_url(fx), redact_url(ai));
  }
  // The success body is built only past this point, so it never reports addresses whose commit
  // failed.
  if (auto c = tx->commit(); !c) return failed(c.error());

  nlohmann::ordered_json out;
  out["success"] = true;
  out["fx_client_url"] = fx;
  out["custom_ai_provider_url"] = ai;
  return Response::json(200, out);
}

// Blocks the calling thread until the exchange ends and sets no limit on parallel calls itself;
// the route goes through ConnectivityTests::run for that.
TestAiProviderResponse test_connectivity(const TestAiProviderRequest& body,
                                         const ConnectivityTestSettings& settings,
                                         std::stop_token st) {
  // Cuts all trailing slashes so that the fixed path joins with exactly one: "proxy/base//"
  // becomes "proxy/base/api/ai/chat/completions".
  std::string_view base = body.ai_provider_url;
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  log::info(kAiProviderTarget, "Testing AI provider connectivity: {}", redact_url(base));

  auto token_reply = llm::get_access_token();
  if (!token_reply) {
    std::string text = token_reply.error().display();
    log::warn(kAiProviderTarget, "Failed to get access token from keyring: {}", text);
    // The case is told by the words "not found" in the error's display text; rewording that error
    // would send it to the general message below.
    if (text.find("not found") != std::string::npos) {
      return fail(
          "No access token found. Please complete the login step before testing the AI "
          "proxy.",
          0);
    }
    return fail(fmt::format("Failed to read access token: {}", text), 0);
  }
  if (token_reply->status != "success") {
    log::warn(kAiProviderTarget, "Keyring get_access_token status: {}", token_reply->status);
    return fail(fmt::format("Could not retrieve access token: {}",
                            token_reply->message.value_or("unknown error")),
                0);
  }
  if (!token_reply->token || token_reply->token->empty()) {
    log::warn(kAiProviderTarget, "Keyring returned success but token was empty");
    return fail("No access token found in keyring. Please log in again.", 0);
  }
  // Goes into the two request headers below and nowhere else in this function.
  const std::string& token = token_reply->token->expose();

  // A client of its own, so nothing is shared with the gateway calls.
  http_client::HttpClient client(http_client::HttpClientSettings{std::nullopt, settings.timeout});
  const std::string url = fmt::format("{}/api/ai/chat/completions", base);

  nlohmann::ordered_json request;
  request["model"] = "";
  nlohmann::ordered_json message;
  message["role"] = "user";
  message["content"] = kPrompt;
  request["messages"] = nlohmann::ordered_json::array({message});
  request["max_tokens"] = 50;
  // first_content parses the body as one JSON document, so the reply must not be streamed.
  request["stream"] = false;
  request["origin_source"] = "ai_studio_client";
  // The token travels twice: as it is in Authorization, and base64-encoded in the cookie.
  http_client::HttpHeaders headers = {
      {"Content-Type", "application/json"},
      {"User-Agent", "VexoraStudio"},
      {"Authorization", fmt::format("Bearer {}", token)},
      {"Cookie", fmt::format("kcToken={};", base64_encode(token))},
  };

  const auto start = std::chrono::steady_clock::now();
  std::optional<uint64_t> elapsed_ms;
  // The first call wins. It runs when the head arrives and again after post returns, so a head at
  // 120 ms with a body ending at 900 ms reports 120. The steady clock keeps changes of the system
  // time out of the result.
  auto stamp = [&] {
    if (elapsed_ms) return;
    auto d = std::chrono::steady_clock::now() - start;
    elapsed_ms = static_cast<uint64_t>(
        std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(d).count()));
  };
  uint16_t status = 0;
  http_client::HttpResponseHead answered;
  std::string answer_body;
  bool too_large = false;
  auto sent = client.post(
      url, headers, json::dump_ordered(request), st,
      [&](const http_client::HttpResponseHead& head) {
        stamp();
        // The body callback and the checks after the post rely on this value; it stays 0 when no
        // head arrives.
        status = head.status;
        answered = head;
      },
      [&](std::string_view bytes) {
        // An authentication refusal is answered without its body.
        if (status == 401 || status == 403) return false;
        // Checked before appending, so the buffer never grows past the limit: at the default of
        // 1048576, holding 1048000 bytes and receiving 1000 more stops the read, while an answer
        // of exactly 1048576 bytes passes.
        if (answer_body.size() + bytes.size() > settings.max_answer_bytes) {
          too_large = true;
          return false;
        }
        answer_body.append(bytes);
        return true;
      });
  // Sets the time when no head came, which also makes the dereference below valid.
  stamp();
  const uint64_t ms = *elapsed_ms;

  // Only a failure before the head is a connection problem. Once a head arrived its status
  // decides, so a 502 whose body broke off is still reported as HTTP 502.
  if (!sent && !sent.error().head_received) {
    const http_client::HttpError& e = sent.error();
    std::string msg;
    if (e.kind == http_client::HttpFailure::Timeout) {
      msg = fmt::format(
          "Connection timed out after {}ms. Check that the AI proxy URL is correct and reachable.",
          ms);
    } else if (e.kind == http_client::HttpFailure::Connect) {
      msg = fmt::format(
          "Could not connect to AI proxy: {}. Verify the URL and that the service is running.",
          e.summary());
    } else {
      msg = fmt::format("Request failed: {}", e.summary());
    }
    msg = http_client::with_proxy_note(std::move(msg), e.proxy_note());
    log::warn(kAiProviderTarget, "AI provider test failed ({}ms): {}", ms, msg);
    return fail(std::move(msg), ms);
  }

  // Must precede the general status check. The body callback may have stopped the transfer for
  // these codes, so `sent` is not consulted here.
  if (status == 401 || status == 403) {
    std::string msg = fmt::format(
        "Authentication failed (HTTP {}). Your session may have expired — please log out and log "
        "in again.",
        status);
    log::warn(kAiProviderTarget, "AI provider test auth error ({}ms): {}", ms, msg);
    return fail(std::move(msg), ms);
  }

  // The flag is tested apart from `sent`, so an answer cut off at the limit counts as unreadable
  // whatever post returned.
  const bool body_ok = sent.has_value() && !too_large;
  if (status < 200 || status > 299) {
    // A partial body is dropped and the text then rests on the head alone. A whole one is repaired
    // first, because nlohmann's dump rejects invalid UTF-8 by default and this text ends up in the
    // JSON answer.
    const std::string text = http_client::error_answer_text(
        answered, body_ok ? utf8::repair(answer_body) : std::string());
    std::string msg =
        fmt::format("AI proxy returned HTTP {}: {}", status, llm::truncate_chars(text, 50'000));
    log::warn(kAiProviderTarget, "AI provider test non-2xx ({}ms): HTTP {}: {}", ms, status,
              llm::truncate_chars(text, 200));
    return fail(std::move(msg), ms);
  }

  std::expected<std::string, std::string> content = std::unexpected(std::string());
  if (!body_ok) {
    http_client::HttpError e;
    // Hitting the limit can leave `sent` without an error, so one of kind Body is made up here;
    // both cases then get their text from summary().
    if (sent) {
      e.kind = http_client::HttpFailure::Body;
      e.head_received = true;
      e.url = redact_url(url);
    } else {
      e = sent.error();
    }
    content = std::unexpected(e.summary());
  } else {
    content = first_content(answer_body);
  }
  if (!content) {
    std::string msg =
        fmt::format("AI proxy responded with HTTP 200 but the response could not be parsed: {}",
                    content.error());
    log::warn(kAiProviderTarget, "AI provider test parse error ({}ms): {}", ms, msg);
    return fail(std::move(msg), ms);
  }
  // Whitespace alone counts as empty. The view points into `content`, which must live until the
  // reply has been copied out.
  std::string_view trimmed = utf8::trim(*content);
  if (trimmed.empty()) {
    log::warn(kAiProviderTarget, "AI provider test empty content ({}ms)", ms);
    return fail("AI proxy responded successfully but returned empty content.", ms);
  }
  std::string reply = llm::truncate_chars(trimmed, 100);
  log::info(kAiProviderTarget, "AI provider test succeeded ({}ms): {}", ms, reply);
  return {true, std::move(reply), ms};
}

TestAiProviderResponse ConnectivityTests::run(const TestAiProviderRequest& body,
                                              std::stop_token stop) {
  // `admitted` has to stay in scope until the test returns, since it stands for this test's slot.
  // With the default limit of 2, a third test at the same time is refused.
  auto admitted = running_.admit(settings_.max_running);
  if (!admitted) {
    log::warn(kAiProviderTarget, "AI provider test refused: {} tests are running",
              settings_.max_running);
    return fail(std::string(kConnectivityTestBusy), 0);
  }
  return test_connectivity(body, settings_, stop);
}

Response save_ai_provider(Request& request, const handlers::ServerStatePtr& state) {
  // A body that does not read as the record is answered here, before the database is touched.
  auto body = json_body<SaveAiProviderRequest>(request);
  if (!body) return std::move(body.error());
  return save_addresses(state->global_pool, *body);
}

Response test_ai_provider(Request& request, const handlers::ServerStatePtr&) {
  auto body = json_body<TestAiProviderRequest>(request);
  if (!body) return std::move(body.error());
  auto rt = runtime();
  if (!rt) return error_response(ApiError::internal("The backend is not running"));
  // The backend's stop token is what lets a shutdown end a test early instead of waiting out the
  // timeout, 30 seconds by default.
  return answer(rt->connectivity_tests->run(*body, rt->stop));
}

}  // namespace kestrin::handlers::ai_provider
