#include "http_client/http_client.hpp"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <stop_token>
#include <vector>

#include "common/logging.hpp"
#include "common/redact.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "http_client/status_text.hpp"
#include "platform/file.hpp"

namespace kestrin::http_client {
namespace {

// libcurl opens its sockets without close-on-exec, and keeps connections open for reuse: a
// program this process execs in its own place (the restart after an update) would hold them.
int mark_close_on_exec(void*, curl_socket_t fd, curlsocktype) {
  platform::set_close_on_exec(fd);
  return CURL_SOCKOPT_OK;
}

void global_init() {
  static const bool done = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    return true;
  }();
  (void)done;
}

// Exempt from every proxy before whatever no_proxy adds: a proxy cannot reach this machine's
// loopback, IPv4 loopback written as an IPv6 address included. They lead the list, since libcurl
// stops reading a list at a blank-separated entry. libcurl matches an IPv6 address by its text
// (as its parser shortened it), not by network: the usual spellings of ::ffff:127.0.0.1 are
// listed for the redirects it follows, and a request's own address, whatever its spelling, is
// put in front when it is exempt (see transfer_no_proxy).
constexpr std::string_view kLoopbackNoProxy =
    "localhost,127.0.0.0/8,::1,::ffff:127.0.0.0/104,::ffff:127.0.0.1,::ffff:7f00:1";

// As libcurl's curl_getenv: a variable set to the empty text is set.
std::optional<std::string> environment(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

// The no_proxy list a transfer gets: the loopback exemptions and the environment's own list.
std::string no_proxy_list() {
  std::optional<std::string> listed = environment("no_proxy");
  if (!listed) listed = environment("NO_PROXY");
  if (listed && *listed == "*") return "*";
  std::string list(kLoopbackNoProxy);
  if (listed && !listed->empty()) list += "," + *listed;
  return list;
}

// An address and its prefix length against a network given as "address[/bits]", as libcurl
// matches a numeric no_proxy entry; `family` is AF_INET or AF_INET6.
bool in_network(int family, const std::string& host, std::string network) {
  unsigned long bits = family == AF_INET ? 32 : 128;
  if (size_t slash = network.find('/'); slash != std::string::npos) {
    const unsigned long given = std::strtoul(network.c_str() + slash + 1, nullptr, 10);
    network.resize(slash);
    if (given > bits) return false;
    if (given != 0) bits = given;
  }
  std::array<unsigned char, 16> a{}, b{};
  if (inet_pton(family, host.c_str(), a.data()) != 1) return false;
  if (inet_pton(family, network.c_str(), b.data()) != 1) return false;
  const size_t whole = bits / 8;
  if (std::memcmp(a.data(), b.data(), whole) != 0) return false;
  const unsigned rest = bits % 8;
  if (rest == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (a[whole] & mask) == (b[whole] & mask);
}

// Whether `list` exempts `host` (as a URL spells it, IPv6 in brackets) from proxies, read as
// libcurl reads no_proxy: "*" alone exempts all; entries are separated by commas, and a blank
// after an entry ends the list; a name matches itself and its subdomains, letter case and one
// leading or trailing dot aside; an IP address matches an entry that is its network.
bool exempt_from_proxy(std::string host, std::string_view list) {
  if (host.empty()) return false;
  if (list == "*") return true;
  int family = 0;
  if (host.front() == '[') {
    const size_t close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(1, close - 1);
    family = AF_INET6;
  } else if (std::array<unsigned char, 4> v4{}; inet_pton(AF_INET, host.c_str(), v4.data()) == 1) {
    family = AF_INET;
  } else if (host.back() == '.') {
    host.pop_back();
  }
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  size_t at = 0;
  while (at < list.size()) {
    while (at < list.size() && blank(list[at])) ++at;
    const size_t start = at;
    while (at < list.size() && !blank(list[at]) && list[at] != ',') ++at;
    std::string_view entry = list.substr(start, at - start);
    if (!entry.empty()) {
      if (family != 0) {
        if (in_network(family, host, std::string(entry))) return true;
      } else {
        if (entry.back() == '.') entry.remove_suffix(1);
        if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
        const std::string_view name = host;
        if (entry.size() == name.size()
                ? ascii_iequals(entry, name)
                : entry.size() < name.size() && name[name.size() - entry.size() - 1] == '.' &&
                      ascii_iequals(entry, name.substr(name.size() - entry.size()))) {
          return true;
        }
      }
    }
    while (at < list.size() && blank(list[at])) ++at;
    if (at >= list.size() || list[at] != ',') break;
    while (at < list.size() && list[at] == ',') ++at;
  }
  return false;
}

// The proxy variable libcurl takes for `scheme`: <scheme>_proxy, its capitals unless the scheme
// is http (a CGI program gets HTTP_PROXY from a request's Proxy header), then all_proxy and
// ALL_PROXY. A variable set to the empty text ends the search without a proxy.
std::optional<ProxyUse> proxy_variable(std::string scheme) {
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string name = scheme + "_proxy";
  std::optional<std::string> value = environment(name);
  if (!value && scheme != "http") {
    for (char& c : name) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    value = environment(name);
  }
  for (const char* all : {"all_proxy", "ALL_PROXY"}) {
    if (value) break;
    name = all;
    value = environment(name);
  }
  if (!value || value->empty()) return std::nullopt;
  return ProxyUse{redact_url(*value), name};
}

// The no_proxy list of a transfer to `url`: its own host first when the list exempts it, so
// that libcurl, which matches IPv6 addresses by text alone, sends it where proxy_for says.
std::string transfer_no_proxy(CURLU* url) {
  std::string list = no_proxy_list();
  char* host = nullptr;
  if (list != "*" && curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      exempt_from_proxy(host, list)) {
    std::string_view name = host;
    if (name.starts_with('[') && name.ends_with(']')) name = name.substr(1, name.size() - 2);
    list = std::string(name) + "," + list;
  }
  curl_free(host);
  return list;
}

std::optional<ProxyUse> proxy_of(CURLU* url) {
  char* scheme = nullptr;
  char* host = nullptr;
  std::optional<ProxyUse> use;
  if (curl_url_get(url, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(url, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      !exempt_from_proxy(host, no_proxy_list())) {
    use = proxy_variable(scheme);
  }
  curl_free(scheme);
  curl_free(host);
  return use;
}

// The proxy of the address a transfer is at now (after the redirects it followed).
std::optional<ProxyUse> proxy_of_transfer(CURL* easy) {
  char* at = nullptr;
  curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &at);
  if (at == nullptr) return std::nullopt;
  return proxy_for(at);
}

HttpFailure classify(CURLcode rc, bool head_received) {
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return HttpFailure::Timeout;
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
    case CURLE_BAD_FUNCTION_ARGUMENT:
      return HttpFailure::Builder;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      return head_received ? HttpFailure::Body : HttpFailure::Connect;
    default:
      return head_received ? HttpFailure::Body : HttpFailure::Send;
  }
}

struct Transfer {
  CURL* easy = nullptr;
  const HttpClient::HeadFn* on_head = nullptr;
  const HttpClient::BodyFn* on_body = nullptr;
  bool follows_redirects = false;
  bool saw_location = false;  // in the head being read
  bool head_received = false;
  bool consumer_stopped = false;
  std::exception_ptr failure;
  HttpHeaders headers;  // of the head being read

  void deliver_head() {
    if (head_received) return;
    head_received = true;
    long code = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
    char* ct = nullptr;
    curl_easy_getinfo(easy, CURLINFO_CONTENT_TYPE, &ct);
    HttpResponseHead head{static_cast<uint16_t>(code), ct != nullptr ? ct : "", std::move(headers),
                          proxy_of_transfer(easy)};
    if (*on_head) (*on_head)(head);
  }
};

size_t on_header(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    // A new head (after 100 Continue, or a redirect that is followed) replaces the earlier one.
    t->headers.clear();
    t->saw_location = false;
    return len;
  }
  if (line == "\r\n" || line == "\n") {
    long code = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
    // Interim answers (100 Continue and the like) are followed by the real head. A proxy's
    // answer to CONNECT leaves the code at 0 and is not the head either. Nor is a redirect that
    // is to be followed; whether it can be (its scheme, the count) libcurl decides and reports.
    const bool redirect = t->follows_redirects && code >= 300 && code < 400 && t->saw_location;
    if (code >= 200 && !redirect) {
      try {
        t->deliver_head();
      } catch (...) {
        t->failure = std::current_exception();
        return 0;
      }
    }
    return len;
  }
  if (t->head_received) return len;  // trailers
  if (line.size() >= 9 && ascii_iequals(line.substr(0, 9), "location:")) t->saw_location = true;
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  size_t colon = line.find(':');
  if (colon != std::string_view::npos && colon > 0) {
    t->headers.emplace_back(std::string(line.substr(0, colon)),
                            std::string(trim_blanks(line.substr(colon + 1))));
  }
  return len;
}

bool has_header(const HttpHeaders& headers, std::string_view name) {
  for (const auto& [k, v] : headers) {
    if (ascii_iequals(k, name)) return true;
  }
  return false;
}

// libcurl writes header lines as given, so a CR or LF inside one would end it and start a line
// of the caller's text (a second header, or a second request). Names are tokens without
// separators; values may hold anything but controls other than tab, and DEL.
bool usable_header_name(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c == 0x7F || c == ':' || c == ';') return false;
  }
  return true;
}
bool usable_header_value(std::string_view value) {
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

size_t on_write(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  try {
    t->deliver_head();
    if (*t->on_body && !(*t->on_body)(std::string_view(data, len))) {
      t->consumer_stopped = true;
      return 0;
    }
  } catch (...) {
    t->failure = std::current_exception();
    return 0;
  }
  return len;
}

// CURL and CURLM are both plain void, so each handle kind gets a deleter of its own.
struct EasyDeleter {
  void operator()(CURL* e) const { curl_easy_cleanup(e); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct CurlDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

}  // namespace

// libcurl keeps the connections it may reuse in the multi handle a transfer ran in, and a multi
// handle is for one thread at a time: its cache cannot be shared between threads that run
// transfers at once (the share object's connection cache is documented as unsupported there, and
// races on the connections under load). So each request borrows an idle multi handle of the
// client's, with the connections its earlier transfers left open, and gives it back when done.
// Name resolutions and TLS sessions, which libcurl does support sharing across threads, go
// through the share object under a lock per kind.
struct HttpClient::Impl {
  // Idle multi handles kept: as many as requests usually run at once (agents, naming, notes,
  // reviews); a burst beyond it closes the extra handles (and their connections) when they end.
  static constexpr size_t kMaxIdle = 8;

  HttpClientSettings settings;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
  std::mutex idle_mu;
  std::vector<CURLM*> idle;  // guarded by idle_mu; each used by no thread

  explicit Impl(HttpClientSettings s) : settings(s) {
    global_init();
    share = curl_share_init();
    curl_share_setopt(share, CURLSHOPT_LOCKFUNC, &Impl::lock);
    curl_share_setopt(share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock);
    curl_share_setopt(share, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  ~Impl() {
    for (CURLM* m : idle) curl_multi_cleanup(m);
    curl_share_cleanup(share);
  }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // An idle multi handle, or a new one; the caller has it to itself until give_back or drop.
  CURLM* take() {
    {
      std::lock_guard lock(idle_mu);
      if (!idle.empty()) {
        CURLM* m = idle.back();
        idle.pop_back();
        return m;
      }
    }
    // A multi handle opens a socket pair of its own (the wake-up of its poll) without
    // close-on-exec, and a kept one lives on; it is marked as the connections are. A socket
    // another thread opened in the same moment and left inheritable is marked too, which no
    // caller of exec here relies on.
    const std::vector<int> before = platform::inheritable_sockets();
    CURLM* m = curl_multi_init();
    for (int fd : platform::inheritable_sockets()) {
      if (!std::binary_search(before.begin(), before.end(), fd)) platform::set_close_on_exec(fd);
    }
    return m;
  }
  // Only for a handle with no transfer in it whose last transfer ended as libcurl expects.
  void give_back(CURLM* m) {
    {
      std::lock_guard lock(idle_mu);
      if (idle.size() < kMaxIdle) {
        idle.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->locks[data].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->locks[data].unlock();
  }
};

std::string HttpError::summary() const {
  std::string_view what;
  switch (kind) {
    case HttpFailure::Builder:
      what = "builder error";
      break;
    case HttpFailure::Body:
      what = "request or response body error";
      break;
    case HttpFailure::Cancelled:
      what = "request cancelled";
      break;
    case HttpFailure::Timeout:
      what = head_received ? "request or response body error" : "error sending request";
      break;
    case HttpFailure::Connect:
    case HttpFailure::Send:
      what = "error sending request";
      break;
  }
  if (url.empty()) return std::string(what);
  return fmt::format("{} for url ({})", what, url);
}

std::string HttpError::proxy_note() const {
  if (!proxy || head_received) return {};
  if (connect_status != 0) {
    return fmt::format("answered by the proxy {} ({}), not by the server", proxy->url,
                       proxy->variable);
  }
  return fmt::format("through the proxy {} ({})", proxy->url, proxy->variable);
}

std::string HttpError::display() const {
  return with_proxy_note(detail.empty() ? summary() : fmt::format("{}: {}", summary(), detail),
                         proxy_note());
}

std::optional<ProxyUse> proxy_for(std::string_view url) {
  std::unique_ptr<CURLU, CurlDeleter> cu(curl_url());
  if (curl_url_set(cu.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return proxy_of(cu.get());
}

std::string proxy_answer_note(const HttpResponseHead& head, std::string_view body) {
  if (!head.proxy) return {};
  const bool proxy_own = head.status == 407 ||
                         ((head.status == 502 || head.status == 503) && trim_blanks(body).empty());
  if (!proxy_own) return {};
  return fmt::format("answered by the proxy {} ({}), not by the server", head.proxy->url,
                     head.proxy->variable);
}

std::string with_proxy_note(std::string text, std::string_view note) {
  if (note.empty()) return text;
  if (trim_blanks(text).empty()) return std::string(note);
  // "...: " with nothing after it: the note takes the place of what is missing.
  if (text.ends_with(": ")) return text + std::string(note);
  return fmt::format("{} ({})", text, note);
}

namespace {

bool starts_with_ci(std::string_view text, std::string_view what) {
  return text.size() >= what.size() && ascii_iequals(text.substr(0, what.size()), what);
}

size_t find_ci(std::string_view text, std::string_view what, size_t from = 0) {
  for (size_t i = from; i + what.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, what.size()), what)) return i;
  }
  return std::string_view::npos;
}

// The character references a title holds in practice: the five named ones, a no-break space and
// numbers; any other '&' stays as it is.
std::string decode_references(std::string_view text) {
  static constexpr std::pair<std::string_view, std::string_view> kNamed[] = {
      {"&amp;", "&"},   {"&lt;", "<"},   {"&gt;", ">"},
      {"&quot;", "\""}, {"&apos;", "'"}, {"&nbsp;", " "}};
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text[i] != '&') {
      out += text[i++];
      continue;
    }
    bool done = false;
    for (const auto& [name, value] : kNamed) {
      if (starts_with_ci(text.substr(i), name)) {
        out += value;
        i += name.size();
        done = true;
        break;
      }
    }
    if (!done && text.substr(i).starts_with("&#")) {
      const size_t semi = text.find(';', i);
      const bool hex = i + 2 < text.size() && (text[i + 2] == 'x' || text[i + 2] == 'X');
      const size_t digits = i + (hex ? 3 : 2);
      if (semi != std::string_view::npos && semi > digits && semi - digits <= 8) {
        const std::string number(text.substr(digits, semi - digits));
        char* end = nullptr;
        const unsigned long cp = std::strtoul(number.c_str(), &end, hex ? 16 : 10);
        if (end != nullptr && *end == '\0' && cp > 0 && cp <= 0x10FFFF &&
            !(cp >= 0xD800 && cp <= 0xDFFF)) {
          utf8::append(out, static_cast<char32_t>(cp));
          i = semi + 1;
          done = true;
        }
      }
    }
    if (!done) out += text[i++];
  }
  return out;
}

// The page's title as a reader sees it: references decoded, runs of white space one blank,
// control characters gone.
std::string page_title(std::string_view body) {
  size_t open = find_ci(body, "<title");
  while (open != std::string_view::npos && open + 6 < body.size() && body[open + 6] != '>' &&
         body[open + 6] != ' ' && body[open + 6] != '\t' && body[open + 6] != '\n' &&
         body[open + 6] != '\r') {
    open = find_ci(body, "<title", open + 6);
  }
  if (open == std::string_view::npos) return {};
  const size_t start = body.find('>', open);
  if (start == std::string_view::npos) return {};
  size_t end = find_ci(body, "</title", start + 1);
  if (end == std::string_view::npos) end = body.size();
  const std::string decoded =
      decode_references(utf8::repair(body.substr(start + 1, end - start - 1)));
  std::string out;
  bool blank = false;
  for (unsigned char c : decoded) {
    if (c <= 0x20 || c == 0x7F) {
      blank = !out.empty();
      continue;
    }
    if (blank) out += ' ';
    blank = false;
    out += static_cast<char>(c);
  }
  return out;
}

}  // namespace

bool is_html_page(std::string_view content_type, std::string_view body) {
  std::string_view type = trim_blanks(content_type.substr(0, content_type.find(';')));
  if (ascii_iequals(type, "text/html") || ascii_iequals(type, "application/xhtml+xml")) {
    return true;
  }
  if (body.starts_with("\xEF\xBB\xBF")) body.remove_prefix(3);
  while (!body.empty() && static_cast<unsigned char>(body.front()) <= 0x20) body.remove_prefix(1);
  return starts_with_ci(body, "<!doctype html") || starts_with_ci(body, "<html");
}

std::string error_answer_text(const HttpResponseHead& head, std::string_view body,
                              std::optional<std::string_view> otherwise) {
  constexpr size_t kMaxTitleBytes = 200;
  if (!is_html_page(head.content_type, body)) {
    return with_proxy_note(std::string(otherwise.value_or(body)), proxy_answer_note(head, body));
  }
  const std::string title = redact_text(page_title(body));
  std::string text = status_text(head.status) + ", an HTML page";
  if (!title.empty()) {
    const std::string_view shown = utf8::cut_bytes(title, kMaxTitleBytes);
    text += fmt::format(" titled \"{}{}\"", shown, shown.size() < title.size() ? "…" : "");
  }
  std::string note = proxy_answer_note(head, body);
  if (note.empty() && head.proxy) {
    note = fmt::format("through the proxy {} ({})", head.proxy->url, head.proxy->variable);
  }
  return with_proxy_note(std::move(text), note);
}

HttpClient::HttpClient(HttpClientSettings settings) : impl_(std::make_shared<Impl>(settings)) {}

const HttpClientSettings& HttpClient::settings() const { return impl_->settings; }

std::expected<void, HttpError> HttpClient::post(std::string_view url, const HttpHeaders& headers,
                                                std::string_view body, std::stop_token st,
                                                const HeadFn& on_head,
                                                const BodyFn& on_body) const {
  HttpRequest request;
  request.url = url;
  request.headers = headers;
  request.body = body;
  return send(request, std::move(st), on_head, on_body);
}

std::expected<HttpResponse, HttpError> HttpClient::fetch(const HttpRequest& request,
                                                         std::stop_token st) const {
  HttpResponse out;
  auto sent = send(
      request, std::move(st), [&](const HttpResponseHead& head) { out.head = head; },
      [&](std::string_view bytes) {
        out.body.append(bytes);
        return true;
      });
  if (!sent) return std::unexpected(std::move(sent.error()));
  return out;
}

std::expected<void, HttpError> HttpClient::send(const HttpRequest& request, std::stop_token st,
                                                const HeadFn& on_head,
                                                const BodyFn& on_body) const {
  const std::string_view url = request.url;
  const std::string_view body = request.body;
  HttpError err;
  std::string url_text(url);

  // Parse strictly: a missing scheme is an error, not a guess.
  std::unique_ptr<CURLU, CurlDeleter> cu(curl_url());
  CURLUcode uc = curl_url_set(cu.get(), CURLUPART_URL, url_text.c_str(), 0);
  if (uc != CURLUE_OK) {
    err.kind = HttpFailure::Builder;
    err.detail = curl_url_strerror(uc);
    return std::unexpected(err);
  }
  err.url = redact_url(url_text);
  char* scheme = nullptr;
  curl_url_get(cu.get(), CURLUPART_SCHEME, &scheme, 0);
  std::string scheme_text = scheme != nullptr ? scheme : "";
  curl_free(scheme);
  if (scheme_text != "http" && scheme_text != "https") {
    err.kind = HttpFailure::Builder;
    err.detail = fmt::format("the scheme \"{}\" is not http or https", scheme_text);
    return std::unexpected(err);
  }
  // Nothing is sent when a header would not reach the server as the one line it is: the value
  // is named but never shown, since it is often a credential.
  for (const auto& [name, value] : request.headers) {
    if (!usable_header_name(name)) {
      err.kind = HttpFailure::Builder;
      err.detail = "a header name is empty or holds a control character, a blank or a separator";
      return std::unexpected(err);
    }
    if (!usable_header_value(value)) {
      err.kind = HttpFailure::Builder;
      err.detail = fmt::format(
          "the value of the {} header holds a control character (such as a line break) and is not "
          "sent",
          name);
      return std::unexpected(err);
    }
  }
  if (st.stop_requested()) {
    err.kind = HttpFailure::Cancelled;
    return std::unexpected(err);
  }

  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  Transfer t;
  t.easy = easy.get();
  t.on_head = &on_head;
  t.on_body = &on_body;
  t.follows_redirects = impl_->settings.max_redirects > 0;
  char errbuf[CURL_ERROR_SIZE] = {};

  std::unique_ptr<curl_slist, CurlDeleter> list;
  auto add = [&](const std::string& line) {
    list.reset(curl_slist_append(list.release(), line.c_str()));
  };
  // libcurl drops a header written "Name:" with nothing after it; "Name;" sends it empty.
  for (const auto& [name, value] : request.headers) {
    add(value.empty() ? fmt::format("{};", name) : fmt::format("{}: {}", name, value));
  }
  // libcurl's own extras; the server gets the headers we name and nothing else.
  for (std::string_view extra : {"Accept", "Expect", "Content-Type"}) {
    if (!has_header(request.headers, extra)) add(fmt::format("{}:", extra));
  }

  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_CURLU, cu.get());
  curl_easy_setopt(e, CURLOPT_SHARE, impl_->share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_SOCKOPTFUNCTION, &mark_close_on_exec);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  if (t.follows_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, impl_->settings.max_redirects);
  } else {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // A tunnelling proxy's own answer is not the server's head.
  curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  // libcurl takes the proxy from the environment and checks every address it connects to,
  // redirects included, against this list.
  const std::string no_proxy = transfer_no_proxy(cu.get());
  curl_easy_setopt(e, CURLOPT_NOPROXY, no_proxy.c_str());
  // "localhost." is localhost, though not every resolver knows the name with its final dot.
  std::unique_ptr<curl_slist, CurlDeleter> connect_to(
      curl_slist_append(nullptr, "localhost.::localhost:"));
  curl_easy_setopt(e, CURLOPT_CONNECT_TO, connect_to.get());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  const std::string method(request.method);
  if (method == "HEAD") {
    curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && body.empty()) {
    curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.data());
    if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  if (impl_->settings.connect_timeout) {
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::max<int64_t>(1, impl_->settings.connect_timeout->count())));
  }
  if (auto overall = request.timeout ? request.timeout : impl_->settings.overall_timeout) {
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS,
                     static_cast<long>(std::max<int64_t>(1, overall->count())));
  }

  std::unique_ptr<CURLM, MultiDeleter> multi(impl_->take());
  curl_multi_add_handle(multi.get(), e);
  CURLcode rc = CURLE_OK;
  bool cancelled = false;
  bool ended = false;  // libcurl reported the transfer done
  {
    // Wakes the poll below at once when the task is stopped. The wake and the end of the
    // transfer take one lock, so that a wake from another thread is over before the handle goes
    // back to the pool or is closed, in an order that race checkers can see too.
    struct Waker {
      std::mutex mu;
      CURLM* multi = nullptr;  // guarded by mu; none once the transfer has ended
    };
    struct Wake {
      Waker* waker;
      void operator()() const {
        std::lock_guard lock(waker->mu);
        if (waker->multi != nullptr) curl_multi_wakeup(waker->multi);
      }
    };
    // Both live on the heap, not in this frame. A thread that stops the task still writes into
    // the callback after running it, and the callback's destructor waits for that on an atomic,
    // an order that race checkers do not see; they forget freed memory, but would take this
    // frame's later use of the same stack for a race with those writes.
    auto waker = std::make_unique<Waker>();
    waker->multi = multi.get();
    auto wake = std::make_unique<std::stop_callback<Wake>>(st, Wake{waker.get()});
    auto ended_here = [&waker] {
      std::lock_guard lock(waker->mu);
      waker->multi = nullptr;
    };
    while (true) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi.get(), &running);
      if (mc != CURLM_OK) {
        rc = CURLE_SEND_ERROR;
        break;
      }
      if (running == 0) {
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi.get(), &left)) {
          if (msg->msg == CURLMSG_DONE) {
            rc = msg->data.result;
            ended = true;
          }
        }
        break;
      }
      if (st.stop_requested()) {
        cancelled = true;
        break;
      }
      curl_multi_poll(multi.get(), nullptr, 0, 1000, nullptr);
      if (st.stop_requested()) {
        cancelled = true;
        break;
      }
    }
    ended_here();
  }
  if (rc != CURLE_OK && !cancelled) {
    err.proxy = proxy_of_transfer(e);
    long tunnel = 0;
    if (err.proxy) curl_easy_getinfo(e, CURLINFO_HTTP_CONNECTCODE, &tunnel);
    // 200 is a tunnel that stood; what failed came later.
    if (tunnel >= 300) err.connect_status = tunnel;
  }
  const CURLMcode removed = curl_multi_remove_handle(multi.get(), e);
  easy.reset();
  // Only a handle whose transfer ran to its end goes back: after a stop, a failure or a
  // callback's refusal it is closed with whatever connections it holds, rather than trusting
  // libcurl to have left nothing of the cut transfer in it.
  if (ended && rc == CURLE_OK && !cancelled && !t.failure && removed == CURLM_OK) {
    impl_->give_back(multi.release());
  }

  if (t.failure) std::rethrow_exception(t.failure);
  if (cancelled) {
    err.kind = HttpFailure::Cancelled;
    err.head_received = t.head_received;
    return std::unexpected(err);
  }
  if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.consumer_stopped)) return {};
  err.head_received = t.head_received;
  err.kind = classify(rc, t.head_received);
  // libcurl's message quotes addresses as given, a proxy variable's password and all.
  std::string_view said = errbuf[0] != '\0' ? std::string_view(errbuf) : curl_easy_strerror(rc);
  while (!said.empty() && (said.back() == '\n' || said.back() == ' ')) said.remove_suffix(1);
  err.detail = redact_text(said);
  log::debug("kestrin::http_client", "request to {} failed: {}", err.url, err.detail);
  return std::unexpected(err);
}

}  // namespace kestrin::http_client
