// The request and response that every HTTP handler sees, free of any networking library so that
// handler code compiles quickly. A handler is a plain function of a Request that returns a
// Response; the server runs it on a worker thread, never on a network I/O thread.
// Thread-safety: plain values, used by one thread at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/text.hpp"
#include "http_server/request_body.hpp"

namespace kestrin::http_server {

// Header names compare without regard to letter case; values keep their order and repeats.
class Headers {
 public:
  struct Entry {
    std::string name;
    std::string value;
  };

  void add(std::string name, std::string value);
  // Replaces every value of `name` with one.
  void set(std::string name, std::string value);
  void remove(std::string_view name);
  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  const std::vector<Entry>& entries() const { return entries_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }
  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  void clear() { entries_.clear(); }

 private:
  std::vector<Entry> entries_;
};

// How the server hands the body to the handler. The body limit applies only to the routes that
// read their body (Buffered and Streamed): a route that reads none is never refused for its
// body's size. Either way the handler reads Request::body (request_body.hpp).
enum class BodyMode {
  Buffered,  // in memory when small, spooled to a file past the server's memory limit
  Streamed,  // always written to a spool file as it arrives
  None,      // the handler reads no body: one that is sent is read and dropped as it arrives
};

struct Request {
  std::string method;     // as sent, e.g. "GET"
  std::string target;     // the raw request target, "/a/b?x=1"
  std::string path;       // the raw path before '?', not percent-decoded
  std::string raw_query;  // the raw text after '?', empty when there is none
  unsigned version = 11;  // 10 or 11
  Headers headers;
  // Path parameters of the matched route, percent-decoded, in pattern order.
  std::vector<std::pair<std::string, std::string>> path_params;
  // Query pairs in form decoding ('+' is a blank), in the order sent.
  std::vector<std::pair<std::string, std::string>> query;
  // The body of a route that reads one; its spool file, if any, is removed once the handler has
  // returned.
  RequestBody body;
  // How the matched route reads its body; None leaves `body` empty.
  BodyMode body_mode = BodyMode::Buffered;
  // Requested when the client closes its connection while the handler runs, for routes
  // registered with `watch_disconnect`; never requested otherwise.
  std::stop_token client_gone;

  // The decoded value of a path parameter; empty when the route has none of that name.
  std::string_view param(std::string_view name) const;
  // The last value given for a query name.
  std::optional<std::string> query_value(std::string_view name) const;
};

class WebSocketPeer;
// Receives an accepted WebSocket connection once it has switched protocols.
using WebSocketOpenHandler = std::function<void(std::shared_ptr<WebSocketPeer>)>;

struct Response;
class BodyPieces;
namespace detail {
struct LaterState;
// The server's side of an answer given later: `deliver` gets the response once it is sent (at
// once when it already was).
void on_later_answer(const std::shared_ptr<LaterState>& state,
                     std::function<void(Response)> deliver);
}  // namespace detail

// The answer of a handler that waits for long work (a lock, a child process) without holding a
// worker: the handler returns Response::later(answer), hands `answer` to a task and is done; the
// task sends the response once, from any thread, and the server writes it on the connection's
// own thread. An answer dropped unsent answers 500, so no client waits for good; one sent after
// the server stopped goes nowhere.
class LaterAnswer {
 public:
  LaterAnswer() = default;
  LaterAnswer(LaterAnswer&&) noexcept = default;
  LaterAnswer& operator=(LaterAnswer&& other) noexcept;
  LaterAnswer(const LaterAnswer&) = delete;
  LaterAnswer& operator=(const LaterAnswer&) = delete;
  ~LaterAnswer();

  // The first call answers; later ones are ignored.
  void send(Response response);

 private:
  friend struct Response;
  std::shared_ptr<detail::LaterState> state_;
};

struct Response {
  int status = 200;
  Headers headers;
  std::string body;
  // Set only by the WebSocket handshake: after the 101 answer the server takes the connection
  // over and hands it to this function.
  WebSocketOpenHandler websocket_open;
  // Set only by later(): the real answer comes through the LaterAnswer.
  std::shared_ptr<detail::LaterState> later_state;
  // Set only by in_pieces(): the body, written piece by piece in place of `body`.
  std::shared_ptr<BodyPieces> pieces;

  // `value` written compactly with its members in the order given; content type JSON.
  static Response json(int status, const nlohmann::ordered_json& value);
  // {"error": message}
  static Response error(int status, std::string_view message);
  static Response empty(int status);
  static Response text(int status, std::string body);
  // Stands for the answer `answer` will send; `answer` is bound to it and must be empty.
  static Response later(LaterAnswer& answer);
  // An answer whose body `body` gives in pieces as the client reads them.
  static Response in_pieces(int status, std::shared_ptr<BodyPieces> body);
};

// The body of an answer too large to hold whole while a client reads it slowly: the server asks
// for one piece at a time, on a worker, while the piece before it is written, so that a
// connection holds two pieces rather than the whole answer. Calls come one after another (never
// two at once), from any worker. Over HTTP/1.1 the pieces go out as chunks; an HTTP/1.0 client,
// which cannot read chunks, gets the pieces gathered into one body.
class BodyPieces {
 public:
  virtual ~BodyPieces() = default;
  // Appends the next piece to `out`, about `room` bytes (an item that cannot be split may make it
  // longer); true while more follow, false with the last. A failure on the first call is the
  // answer in place of this one; a later one ends the connection without the end of the body, so
  // the client never takes a cut answer for a whole one.
  virtual std::expected<bool, Response> next(std::string& out, size_t room) = 0;

  // What a body may do ahead of the piece it will be asked for next runs through this, on the
  // server's workers, alongside the writing of the piece before; the server sets it before the
  // first call, and a body without it does all its work in next().
  using RunAhead = std::function<void(std::function<void()>)>;
  void run_ahead_with(RunAhead run) { run_ahead_ = std::move(run); }

 protected:
  RunAhead run_ahead_;
};

using Handler = std::function<Response(Request&)>;

// Where the handler runs. Inline is only for handlers that never block (no database, no disk,
// no network), such as the liveness reply and the WebSocket handshake.
enum class Execution { Worker, Inline };

struct RouteOptions {
  BodyMode body = BodyMode::Buffered;
  Execution execution = Execution::Worker;
  // The server watches the connection while the handler runs and requests
  // Request::client_gone when the client closes it; for long work a gone client no longer wants.
  // Only for Worker execution.
  bool watch_disconnect = false;
};

// Splits "a=1&b=2" into pairs decoded by percent_decode (common/text.hpp); empty pieces are
// skipped, a piece without '=' has an empty value.
std::vector<std::pair<std::string, std::string>> parse_query(std::string_view raw);

}  // namespace kestrin::http_server
