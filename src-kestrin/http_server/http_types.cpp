/*
 * Implements header and parameter lookup, the builders of common responses, query parsing and the
 * handover of answers given later. For the last, Response::later ties a response and a LaterAnswer
 * to one mutex-guarded state. The sender and the server may reach that state in either order: the
 * first leaves its response or its function there, and the second makes the delivery.
 */
#include "http_server/http_types.hpp"

#include <algorithm>
#include <mutex>
#include <nlohmann/json.hpp>

#include "common/text.hpp"
#include "json/json.hpp"

namespace kestrin::http_server {

void Headers::add(std::string name, std::string value) {
  entries_.push_back({std::move(name), std::move(value)});
}

void Headers::set(std::string name, std::string value) {
  // Removal comes first because add() moves `name` away; the new value therefore goes to the end
  // of the list, not to the old one's place.
  remove(name);
  add(std::move(name), std::move(value));
}

void Headers::remove(std::string_view name) {
  std::erase_if(entries_, [&](const Entry& e) { return ascii_iequals(e.name, name); });
}

std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const Entry& e : entries_) {
    // The view points into the stored entry, so it must not be used after the headers change.
    if (ascii_iequals(e.name, name)) return std::string_view(e.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const Entry& e : entries_) {
    if (ascii_iequals(e.name, name)) out.emplace_back(e.value);
  }
  return out;
}

std::string_view Request::param(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    if (k == name) return v;
  }
  return {};
}

std::optional<std::string> Request::query_value(std::string_view name) const {
  std::optional<std::string> out;
  for (const auto& [k, v] : query) {
    // Later pairs overwrite earlier ones: "x=1&x=2" gives "2", while "x=" gives an empty string
    // rather than none.
    if (k == name) out = v;
  }
  return out;
}

namespace detail {

struct LaterState {
  std::mutex mu;
  bool sent = false;                      // guarded by mu
  std::optional<Response> early;          // sent before the server was ready; guarded by mu
  std::function<void(Response)> deliver;  // guarded by mu
};

void on_later_answer(const std::shared_ptr<LaterState>& state,
                     std::function<void(Response)> deliver) {
  std::optional<Response> early;
  {
    std::lock_guard lock(state->mu);
    if (!state->early) {
      // Nothing has been sent yet, so the function waits here for send() to pick it up.
      state->deliver = std::move(deliver);
      return;
    }
    early = std::move(state->early);
    state->early.reset();
  }
  // Called after the lock is released, so a slow `deliver` holds up no other user of the state.
  deliver(std::move(*early));
}

}  // namespace detail

LaterAnswer& LaterAnswer::operator=(LaterAnswer&& other) noexcept {
  if (this != &other) {
    // Takes over the old state, and its destructor answers 500 for it if it was still unsent;
    // plain overwriting would leave that client waiting.
    LaterAnswer dropped(std::move(*this));
    state_ = std::move(other.state_);
  }
  return *this;
}

LaterAnswer::~LaterAnswer() {
  // Also runs after a normal send(), where the `sent` flag makes it do nothing; a moved-from
  // answer has no state.
  if (state_) send(Response::error(500, "Internal server error"));
}

void LaterAnswer::send(Response response) {
  if (!state_) return;
  std::function<void(Response)> deliver;
  {
    std::lock_guard lock(state_->mu);
    if (state_->sent) return;
    // Set under the lock before delivery, so of two threads sending at once only one gets through.
    state_->sent = true;
    if (!state_->deliver) {
      state_->early = std::move(response);
      return;
    }
    deliver = std::move(state_->deliver);
  }
  deliver(std::move(response));
}

Response Response::later(LaterAnswer& answer) {
  // Replaces the state directly, without the 500 that move assignment gives an unsent answer,
  // hence the rule that `answer` be empty.
  answer.state_ = std::make_shared<detail::LaterState>();
  Response r;
  r.later_state = answer.state_;
  return r;
}

Response Response::in_pieces(int status, std::shared_ptr<BodyPieces> body) {
  Response r;
  r.status = status;
  r.pieces = std::move(body);
  return r;
}

Response Response::json(int status, const nlohmann::ordered_json& value) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "application/json");
  r.body = kestrin::json::dump_ordered(value);
  return r;
}

Response Response::error(int status, std::string_view message) {
  nlohmann::ordered_json body;
  body["error"] = std::string(message);
  return json(status, body);
}

Response Response::empty(int status) {
  Response r;
  r.status = status;
  return r;
}

Response Response::text(int status, std::string body) {
  Response r;
  r.status = status;
  r.headers.add("content-type", "text/plain; charset=utf-8");
  r.body = std::move(body);
  return r;
}

std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view piece = raw.substr(0, amp);
    // Without the npos case, amp + 1 would wrap to 0 and the loop would never end.
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    if (piece.empty()) continue;
    size_t eq = piece.find('=');
    if (eq == std::string_view::npos) {
      out.emplace_back(percent_decode(piece, true), std::string());
    } else {
      // Splitting comes before decoding, so an encoded '&' or '=' stays in its value; only the
      // first '=' divides, and "b=x=y" gives b the value "x=y".
      out.emplace_back(percent_decode(piece.substr(0, eq), true),
                       percent_decode(piece.substr(eq + 1), true));
    }
  }
  return out;
}

}  // namespace kestrin::http_server
