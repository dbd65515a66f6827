#include "handlers/otel_proxy.hpp"

#include <map>

#include "common/text.hpp"
#include "handlers/runtime.hpp"
#include "http_client/http_client.hpp"

namespace kestrin::handlers::otel_proxy {
namespace {

// Headers that describe one connection rather than the message; a proxy never forwards them.
// Expect is answered by this server before the body is read, so it is not passed on either.
bool is_hop_by_hop(std::string_view name, const std::vector<std::string>& named_by_connection) {
  static constexpr std::string_view kHop[] = {"connection",
                                              "keep-alive",
                                              "proxy-connection",
                                              "proxy-authenticate",
                                              "proxy-authorization",
                                              "te",
                                              "trailer",
                                              "transfer-encoding",
                                              "upgrade",
                                              "expect"};
  for (std::string_view h : kHop) {
    if (ascii_iequals(name, h)) return true;
  }
  for (const std::string& h : named_by_connection) {
    if (ascii_iequals(name, h)) return true;
  }
  return false;
}

std::vector<std::string> connection_tokens(const std::vector<std::string_view>& values) {
  std::vector<std::string> out;
  for (std::string_view v : values) {
    while (!v.empty()) {
      size_t comma = v.find(',');
      std::string_view t = v.substr(0, comma);
      v = comma == std::string_view::npos ? std::string_view{} : v.substr(comma + 1);
      while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
      while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
      if (!t.empty()) out.emplace_back(t);
    }
  }
  return out;
}

bool valid_header_value(std::string_view v) {
  for (unsigned char c : v) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

// Each segment of the captured path percent-encoded, so that no '?', '#' or line break in it can
// change the address it is sent to.
std::string encoded_path(std::string_view path) {
  std::string out;
  while (true) {
    size_t slash = path.find('/');
    out += percent_encode(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

// A "." or ".." segment of the decoded path, however it was written ("..", "%2e%2e", or with an
// encoded separator as in "..%2f"): forwarded, it would be resolved against the collector's base
// and reach paths outside the one the proxy serves. A backslash counts as a separator too, as some
// servers read it so.
bool has_dot_segment(std::string_view path) {
  while (true) {
    size_t sep = path.find_first_of("/\\");
    std::string_view segment = path.substr(0, sep);
    if (segment == "." || segment == "..") return true;
    if (sep == std::string_view::npos) return false;
    path.remove_prefix(sep + 1);
  }
}

}  // namespace

OtelProxy::OtelProxy(CollectorSettings settings)
    : settings_(std::make_shared<const CollectorSettings>(std::move(settings))) {}

void OtelProxy::configure(CollectorSettings s) {
  auto next = std::make_shared<const CollectorSettings>(std::move(s));
  std::lock_guard lock(mu_);
  settings_ = std::move(next);
}

std::shared_ptr<const CollectorSettings> OtelProxy::settings() const {
  std::lock_guard lock(mu_);
  return settings_;
}

Response otel_proxy(Request& request, const ServerStatePtr&) {
  auto rt = runtime();
  if (!rt) return Response::empty(502);
  return rt->otel_proxy->forward(request, rt->stop);
}

Response OtelProxy::forward(const Request& request, std::stop_token stop) {
  if (has_dot_segment(request.param("path"))) return Response::empty(400);
  auto cfg = settings();
  if (cfg->collector_base_url.empty() || cfg->collector_token.empty() || stop.stop_requested()) {
    return Response::empty(502);
  }
  auto admitted = exchanges_.admit(cfg->limits.max_exchanges);
  if (!admitted) return Response::empty(502);
  std::string bearer = "Bearer " + cfg->collector_token.expose();
  if (!valid_header_value(bearer)) return Response::empty(500);

  std::string url = cfg->collector_base_url + "/" + encoded_path(request.param("path"));
  std::map<std::string, std::string> query;  // a repeated name keeps its last value
  for (auto& [k, v] : request.query) query[k] = v;
  std::string form;
  for (const auto& [k, v] : query) {
    if (!form.empty()) form += '&';
    form += form_encode(k) + "=" + form_encode(v);
  }
  if (!form.empty()) url += "?" + form;

  std::vector<std::string> named = connection_tokens(request.headers.get_all("connection"));
  http_client::HttpRequest upstream;
  upstream.method = request.method;
  upstream.url = url;
  for (const auto& h : request.headers) {
    if (ascii_iequals(h.name, "host") || ascii_iequals(h.name, "content-length") ||
        is_hop_by_hop(h.name, named)) {
      continue;
    }
    upstream.headers.emplace_back(h.name, h.value);
  }
  upstream.headers.emplace_back("Authorization", bearer);
  auto body = request.body.view();
  if (!body) return Response::empty(500);
  upstream.body = *body;
  if (cfg->limits.upstream_timeout.count() > 0) upstream.timeout = cfg->limits.upstream_timeout;

  // A stop of the server cuts the exchange off; it never waits out the time limit.
  auto answer = http_client::HttpClient().fetch(upstream, stop);
  if (!answer) return Response::empty(502);
  if (answer->head.status < 100 || answer->head.status > 999) return Response::empty(502);
  auto& up = answer->head;

  Response res;
  res.status = static_cast<int>(up.status);
  std::vector<std::string_view> conn_values;
  for (const auto& [k, v] : up.headers) {
    if (ascii_iequals(k, "connection")) conn_values.emplace_back(v);
  }
  std::vector<std::string> named_up = connection_tokens(conn_values);
  for (auto& [k, v] : up.headers) {
    // The server frames the answer itself; everything else goes back as the collector sent it.
    if (ascii_iequals(k, "content-length") || is_hop_by_hop(k, named_up)) continue;
    res.headers.add(std::move(k), std::move(v));
  }
  res.body = std::move(answer->body);
  return res;
}

}  // namespace kestrin::handlers::otel_proxy
