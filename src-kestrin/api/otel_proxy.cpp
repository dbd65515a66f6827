#include "api/otel_proxy.hpp"

#include <curl/curl.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>

#include "common/text.hpp"

namespace kestrin::api {
namespace {

std::mutex g_mu;
std::shared_ptr<const CollectorSettings> g_settings = std::make_shared<CollectorSettings>();
// Number of server stops under way.
std::atomic<int> g_shutting_down{0};

bool shutting_down() { return g_shutting_down.load(std::memory_order_acquire) > 0; }

// Called by the client about once a second even while nothing arrives.
int on_progress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return shutting_down() ? 1 : 0;
}

std::atomic<size_t> g_exchanges{0};

// One proxied exchange under way, counted against the limit while it lives.
class ExchangeSlot {
 public:
  ExchangeSlot() = default;
  ExchangeSlot(const ExchangeSlot&) = delete;
  ExchangeSlot& operator=(const ExchangeSlot&) = delete;
  ~ExchangeSlot() {
    if (taken_) g_exchanges.fetch_sub(1, std::memory_order_acq_rel);
  }
  bool take(size_t max) {
    if (g_exchanges.fetch_add(1, std::memory_order_acq_rel) >= max) {
      g_exchanges.fetch_sub(1, std::memory_order_acq_rel);
      return false;
    }
    taken_ = true;
    return true;
  }

 private:
  bool taken_ = false;
};

std::shared_ptr<const CollectorSettings> settings() {
  std::lock_guard lock(g_mu);
  return g_settings;
}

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

struct Upstream {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
};

size_t on_body(char* data, size_t size, size_t n, void* user) {
  static_cast<Upstream*>(user)->body.append(data, size * n);
  return size * n;
}

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* up = static_cast<Upstream*>(user);
  std::string_view line(data, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    up->headers.clear();  // a new head (after 100 Continue) replaces the earlier one
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return size * n;
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  up->headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  return size * n;
}

// Each segment of the captured path percent-encoded, so that no '?', '#' or line break in it can
// change the address it is sent to.
std::string encoded_path(std::string_view path) {
  std::string out;
  while (true) {
    size_t slash = path.find('/');
    out += http_server::percent_encode(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    out += '/';
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

void begin_otel_proxy_shutdown() { g_shutting_down.fetch_add(1, std::memory_order_acq_rel); }

void end_otel_proxy_shutdown() { g_shutting_down.fetch_sub(1, std::memory_order_acq_rel); }

void configure_otel_proxy(CollectorSettings s) {
  auto next = std::make_shared<const CollectorSettings>(std::move(s));
  std::lock_guard lock(g_mu);
  g_settings = std::move(next);
}

Response otel_proxy(Request& request, const ServerStatePtr&) {
  auto cfg = settings();
  if (cfg->collector_base_url.empty() || cfg->collector_token.empty() || shutting_down()) {
    return Response::empty(502);
  }
  ExchangeSlot slot;
  if (!slot.take(cfg->limits.max_exchanges)) return Response::empty(502);
  std::string bearer = "Bearer " + cfg->collector_token.expose();
  if (!valid_header_value(bearer)) return Response::empty(500);

  std::string url = cfg->collector_base_url + "/" + encoded_path(request.param("path"));
  std::map<std::string, std::string> query;  // a repeated name keeps its last value
  for (auto& [k, v] : request.query) query[k] = v;
  std::string form;
  for (const auto& [k, v] : query) {
    if (!form.empty()) form += '&';
    form += http_server::form_encode(k) + "=" + http_server::form_encode(v);
  }
  if (!form.empty()) url += "?" + form;

  std::vector<std::string> named = connection_tokens(request.headers.get_all("connection"));
  curl_slist* list = nullptr;
  bool has_accept = false, has_content_type = false;
  for (const auto& h : request.headers) {
    if (ascii_iequals(h.name, "host") || ascii_iequals(h.name, "content-length") ||
        is_hop_by_hop(h.name, named)) {
      continue;
    }
    has_accept = has_accept || ascii_iequals(h.name, "accept");
    has_content_type = has_content_type || ascii_iequals(h.name, "content-type");
    // curl drops a header given as "Name:" with nothing after it; "Name;" sends it empty.
    std::string line = h.value.empty() ? h.name + ";" : h.name + ": " + h.value;
    list = curl_slist_append(list, line.c_str());
  }
  list = curl_slist_append(list, ("Authorization: " + bearer).c_str());
  // Keep the client from adding headers of its own beyond Host and Content-Length.
  if (!has_accept) list = curl_slist_append(list, "Accept:");
  if (!has_content_type) list = curl_slist_append(list, "Content-Type:");
  list = curl_slist_append(list, "Expect:");
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(list, curl_slist_free_all);

  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Response::empty(502);
  CURL* h = curl.get();
  Upstream up;
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &up);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &up);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
  if (cfg->limits.upstream_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(cfg->limits.upstream_timeout.count()));
  }
  const std::string& method = request.method;
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && request.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  if (curl_easy_perform(h) != CURLE_OK) return Response::empty(502);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &up.status);
  if (up.status < 100 || up.status > 999) return Response::empty(502);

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
  res.body = std::move(up.body);
  return res;
}

}  // namespace kestrin::api
