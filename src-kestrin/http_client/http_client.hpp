// The outbound HTTP client of the backend, on libcurl: the LLM gateway calls, the connectivity
// test, the telemetry proxy and the trace export all go out through it.
//
// Copies of a client share one pool of idle connections, so repeated calls to the same server
// reuse their connections: each request borrows a set of them that no other request uses while
// it runs, and gives it back when its answer has been read to the end (after a stop or a failure
// that set is closed instead). At most eight sets are kept idle. Name resolutions and TLS
// sessions are shared among all of a client's requests. Only http and https addresses are sent, and
// an address without a scheme is refused rather than guessed. Redirects are followed only when the
// settings allow some, and then only to http and https addresses; only the final answer's head and
// body reach the callbacks. A request carries exactly the headers it is given, plus the protocol's
// own Host and Content-Length; a header whose name is not a plain token or whose value holds a
// control character other than tab (a CR or LF above all) fails the request as a Builder error
// before anything is sent. A transfer ends early, without retry, when the caller's stop token is
// stopped; every wait inside it checks the token. A client is safe to use from any thread; each
// request runs on its caller's thread.
//
// Proxies: a request to this machine's loopback (127.0.0.0/8, also written as the IPv6 address
// ::ffff:127.x.y.z, ::1 in any spelling, localhost with or without its final dot and its
// subdomains) always goes straight to it, at every redirect too (where IPv4 loopback as an IPv6
// address is known in its usual spellings, ::ffff:127.0.0.1 and ::ffff:7f00:1), whatever the
// environment holds, since a proxy elsewhere cannot reach this machine's loopback and would see
// the request's credentials. "localhost." is reached as "localhost", which every resolver knows.
// Every other address uses the proxy the environment names, as libcurl reads it (http_proxy;
// https_proxy or HTTPS_PROXY; all_proxy or ALL_PROXY; no_proxy or NO_PROXY). An answer or a failure
// that came through a proxy names it, without its user-info.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::http_client {

struct HttpClientSettings {
  // Unset: no limit.
  std::optional<std::chrono::milliseconds> connect_timeout;
  // From the start of a request until the last byte of its answer has been read.
  std::optional<std::chrono::milliseconds> overall_timeout;
  // Redirects followed before the exchange fails; 0: none is followed, and a redirect is the
  // answer.
  long max_redirects = 0;
};

// The proxy a request went through: its address without user-info, and the variable that named
// it.
struct ProxyUse {
  std::string url;
  std::string variable;

  bool operator==(const ProxyUse&) const = default;
};

// The proxy that a request to `url` goes through, as libcurl picks it from the environment;
// none for loopback, for an address that no_proxy exempts, or without a proxy variable.
std::optional<ProxyUse> proxy_for(std::string_view url);

enum class HttpFailure {
  Builder,    // the request could not be formed (an address that does not parse, a bad scheme)
  Connect,    // name resolution, TCP connection or TLS handshake failed
  Timeout,    // a time-out, while connecting or later
  Send,       // the request could not be sent, or no response head came
  Body,       // the answer's body broke off after its head had arrived
  Cancelled,  // the caller's stop token was stopped
};

struct HttpError {
  HttpFailure kind = HttpFailure::Send;
  bool head_received = false;
  std::string url;     // with any user-info removed; empty when the address did not parse
  std::string detail;  // libcurl's own explanation, when it gave one, without any credential
  std::optional<ProxyUse> proxy;  // the proxy the request was sent through
  long connect_status = 0;        // that proxy's answer to CONNECT, when it refused the tunnel

  // "error sending request for url (...)" and its kin: the kind of failure and the address.
  std::string summary() const;
  // For a failure before any answer of a request sent through a proxy, "through the proxy
  // http://proxy:3128 (https_proxy)", or "answered by the proxy ..., not by the server" when the
  // proxy refused the tunnel; otherwise empty.
  std::string proxy_note() const;
  // The summary followed by libcurl's explanation and the proxy note in parentheses.
  std::string display() const;
};

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponseHead {
  uint16_t status = 0;
  std::string content_type;
  HttpHeaders headers;            // as the server sent them, in order
  std::optional<ProxyUse> proxy;  // the proxy the answer came through; none when it came straight
};

// For an error answer that the proxy gave itself rather than the server (a 407, or a 502 or 503
// without a body: the proxy could not reach the server), "answered by the proxy
// http://proxy:3128 (https_proxy), not by the server"; otherwise empty.
std::string proxy_answer_note(const HttpResponseHead& head, std::string_view body);

// `text` with the note after it in parentheses; the note alone in place of a blank text, or of
// the nothing after a text's closing ": ". An empty note leaves the text as it is.
std::string with_proxy_note(std::string text, std::string_view note);

// Whether an answer's body is an HTML page: by its type (text/html, application/xhtml+xml) or,
// whatever the type says, by its first tag ("<!DOCTYPE html", "<html").
bool is_html_page(std::string_view content_type, std::string_view body);

// What a message says of an error answer's body (a caller's prefix such as "API error 502: "
// goes before it). An HTML page, a proxy's or a server's error page, is told by its status and
// its title in place of its markup: "502 Bad Gateway, an HTML page titled \"ERROR: The requested
// URL could not be retrieved\"" (the title without credentials, at most 200 bytes), or "...,
// an HTML page" without a title. Any other body is `otherwise` when given (a parser's complaint
// about it, say), else itself. The proxy, when the request went through one, is named after it
// in parentheses for an HTML page ("through the proxy http://proxy:3128 (https_proxy)") and for
// the proxy's own answers as proxy_answer_note says; a blank text gives the note alone.
std::string error_answer_text(const HttpResponseHead& head, std::string_view body,
                              std::optional<std::string_view> otherwise = std::nullopt);

struct HttpRequest {
  std::string_view method = "POST";  // GET and HEAD send no body; any other method sends it
  std::string_view url;
  HttpHeaders headers;  // an empty value is sent as an empty header
  std::string_view body;
  // Replaces the client's overall time-out for this request.
  std::optional<std::chrono::milliseconds> timeout;
};

// A whole answer, for exchanges whose bodies are small.
struct HttpResponse {
  HttpResponseHead head;
  std::string body;
};

class HttpClient {
 public:
  explicit HttpClient(HttpClientSettings settings = {});

  const HttpClientSettings& settings() const;

  // Called once when the final response head has arrived.
  using HeadFn = std::function<void(const HttpResponseHead&)>;
  // Called with each piece of the body in order; returning false ends reading early, which is
  // not an error.
  using BodyFn = std::function<bool(std::string_view)>;

  // Sends `request` and streams the answer to the callbacks. An exception thrown by a callback
  // ends the transfer and is rethrown here.
  std::expected<void, HttpError> send(const HttpRequest& request, std::stop_token st,
                                      const HeadFn& on_head, const BodyFn& on_body) const;

  // POSTs `body` with exactly `headers`.
  std::expected<void, HttpError> post(std::string_view url, const HttpHeaders& headers,
                                      std::string_view body, std::stop_token st,
                                      const HeadFn& on_head, const BodyFn& on_body) const;

  // Sends `request` and gathers the whole answer.
  std::expected<HttpResponse, HttpError> fetch(const HttpRequest& request,
                                               std::stop_token st) const;

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace kestrin::http_client
