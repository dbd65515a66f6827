// The oauth plug-in: a listener on a loopback port that takes the sign-in provider's redirect
// once, answers the browser with a page, hands the redirect's address to the user interface as
// the event "oauth://url" and stops. Other requests are answered and leave it waiting.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "common/logging.hpp"
#include "desktop/modules.hpp"
#include "platform/file.hpp"

namespace vexora_studio::desktop {

using kestrin::platform::UniqueFd;
using nlohmann::json;

namespace {

constexpr std::string_view kOauthLogTarget = "desktop::oauth";
constexpr std::string_view kOauthDefaultResponse =
    "<html><body>Please return to the app.</body></html>";
constexpr size_t kOauthRequestLimit = 16 * 1024;
constexpr size_t kOauthConnectionLimit = 32;

struct OauthListeners {
  std::mutex mu;
  std::map<uint16_t, std::shared_ptr<std::stop_source>> running;  // guarded by mu
};

// A listening socket on 127.0.0.1:port (0: a free one), and the port it has.
std::expected<std::pair<UniqueFd, uint16_t>, std::string> listen_loopback(uint16_t port) {
  UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return std::unexpected(kestrin::platform::errno_text(errno));
  // A port just used for a redirect may be taken again at once.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd.get(), 8) != 0) {
    return std::unexpected(kestrin::platform::errno_text(errno));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  return std::pair{std::move(fd), ntohs(addr.sin_port)};
}

// One connection of the browser's: what it has sent so far, and until when it may send its request.
struct OauthConnection {
  UniqueFd fd;
  std::string head;
  std::chrono::steady_clock::time_point deadline;
};

// The request's target ("/path?query") when its head is a GET request; none for anything else.
std::optional<std::string> get_target(std::string_view head) {
  if (!head.starts_with("GET ")) return std::nullopt;
  const size_t end = head.find(' ', 4);
  if (end == std::string_view::npos) return std::nullopt;
  std::string_view target = head.substr(4, end - 4);
  if (target.empty() || target[0] != '/') return std::nullopt;
  return std::string(target);
}

// The provider's redirect carries its authorization response in the query: "code" on success,
// "error" on refusal. A browser's other requests (the site's icon, a look at the address) do not.
bool is_redirect_target(std::string_view target) {
  const size_t q = target.find('?');
  if (q == std::string_view::npos) return false;
  std::string_view query = target.substr(q + 1);
  query = query.substr(0, query.find('#'));
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view pair = query.substr(0, amp);
    const std::string_view name = pair.substr(0, pair.find('='));
    if (name == "code" || name == "error") return true;
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return false;
}

// Sends the whole answer unless the browser stops taking it before the connection's deadline.
void answer_browser(const OauthConnection& conn, std::string_view status,
                    std::string_view content_type, std::string_view body) {
  const std::string reply = fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      status, content_type, body.size(), body);
  std::string_view rest = reply;
  while (!rest.empty()) {
    const ssize_t n = ::send(conn.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          conn.deadline - std::chrono::steady_clock::now());
      pollfd p{conn.fd.get(), POLLOUT, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return;
      continue;
    }
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

// Serves the listening socket until the redirect arrives or `cancelled`: every connection at
// once, each closed once answered or at its deadline, so that a connection that sends nothing
// (a browser connecting ahead) holds nothing up. The redirect's target, when it came.
std::optional<std::string> serve_until_redirect(const UniqueFd& listening, const std::string& page,
                                                std::chrono::milliseconds deadline,
                                                std::stop_token cancelled) {
  using Clock = std::chrono::steady_clock;
  std::vector<OauthConnection> conns;
  while (!cancelled.stop_requested()) {
    std::vector<pollfd> polled{{listening.get(), POLLIN, 0}};
    auto wait = std::chrono::milliseconds(100);
    const auto now = Clock::now();
    for (const auto& conn : conns) {
      polled.push_back({conn.fd.get(), POLLIN, 0});
      wait = std::min(
          wait,
          std::max(std::chrono::milliseconds(0),
                   std::chrono::duration_cast<std::chrono::milliseconds>(conn.deadline - now)));
    }
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
    if (ready < 0 && errno != EINTR) {
      kestrin::log::warn(kOauthLogTarget, "the sign-in listener stopped: {}",
                         kestrin::platform::errno_text(errno));
      return std::nullopt;
    }
    std::optional<std::string> redirect;
    std::vector<bool> done(conns.size(), false);
    for (size_t i = 0; i < conns.size() && ready > 0 && !redirect; ++i) {
      if (polled[i + 1].revents == 0) continue;
      auto& conn = conns[i];
      char chunk[4096];
      const ssize_t n = ::recv(conn.fd.get(), chunk, sizeof chunk, 0);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) {
        done[i] = true;
        continue;
      }
      conn.head.append(chunk, static_cast<size_t>(n));
      const bool complete = conn.head.find("\r\n\r\n") != std::string::npos;
      if (!complete && conn.head.size() < kOauthRequestLimit) continue;
      done[i] = true;
      auto target = complete ? get_target(conn.head) : std::nullopt;
      if (target && is_redirect_target(*target)) {
        answer_browser(conn, "200 OK", "text/html; charset=utf-8", page);
        redirect = std::move(target);
      } else if (target) {
        answer_browser(conn, "404 Not Found", "text/plain; charset=utf-8", "Not found");
      } else {
        answer_browser(conn, "400 Bad Request", "text/plain; charset=utf-8", "Bad request");
      }
    }
    if (redirect) return redirect;
    const auto after = Clock::now();
    for (size_t i = 0; i < conns.size(); ++i) {
      if (conns[i].deadline <= after) done[i] = true;
    }
    for (size_t i = conns.size(); i-- > 0;) {
      if (done[i]) conns.erase(conns.begin() + static_cast<ptrdiff_t>(i));
    }
    if (ready > 0 && (polled[0].revents & POLLIN) != 0) {
      while (true) {
        UniqueFd conn(::accept4(listening.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
        if (!conn.valid()) break;
        // Past the limit a connection is closed at once: a flood cannot starve the redirect of
        // descriptors, and the browser tries again.
        if (conns.size() >= kOauthConnectionLimit) continue;
        conns.push_back({std::move(conn), {}, after + deadline});
      }
    }
  }
  return std::nullopt;
}

}  // namespace

Plugin oauth_plugin(OauthSettings settings) {
  auto listeners = std::make_shared<OauthListeners>();
  Plugin p{"oauth", {}, nullptr};
  p.commands["start"] = Command{
      CommandRun::AtOnce, [listeners, settings](CommandCall& c) -> CommandResult {
        const json config = c.args.value("config", json::object());
        std::vector<uint16_t> ports;
        for (const auto& v : config.value("ports", json::array())) {
          if (v.is_number_integer() && v.get<int64_t>() > 0 && v.get<int64_t>() < 65536) {
            ports.push_back(v.get<uint16_t>());
          }
        }
        if (ports.empty()) ports.push_back(0);
        std::expected<std::pair<UniqueFd, uint16_t>, std::string> listening =
            std::unexpected(std::string());
        for (uint16_t port : ports) {
          listening = listen_loopback(port);
          if (listening) break;
        }
        if (!listening) {
          return std::unexpected(
              fmt::format("plugin:oauth|start failed: no loopback port could be taken ({})",
                          listening.error()));
        }
        const uint16_t port = listening->second;
        auto fd = std::make_shared<UniqueFd>(std::move(listening->first));
        auto cancel = std::make_shared<std::stop_source>();
        const std::string page = config.value("response", std::string(kOauthDefaultResponse));
        {
          std::lock_guard lock(listeners->mu);
          listeners->running[port] = cancel;
        }
        auto app = c.app;
        auto started = c.app.spawn(
            fmt::format("oauth listener {}", port),
            [app, fd, cancel, port, page, listeners, settings](std::stop_token stop) mutable {
              std::stop_callback on_stop(stop, [cancel] { cancel->request_stop(); });
              if (auto target = serve_until_redirect(*fd, page, settings.connection_deadline,
                                                     cancel->get_token())) {
                const std::string url = fmt::format("http://localhost:{}{}", port, *target);
                if (auto sent = app.emit("oauth://url", json(url)); !sent) {
                  kestrin::log::warn(kOauthLogTarget, "the redirect could not be handed on: {}",
                                     sent.error().display());
                }
              }
              *fd = UniqueFd();  // the port is free again
              std::lock_guard lock(listeners->mu);
              if (auto it = listeners->running.find(port);
                  it != listeners->running.end() && it->second == cancel) {
                listeners->running.erase(it);
              }
            });
        if (!started) {
          std::lock_guard lock(listeners->mu);
          listeners->running.erase(port);
          return std::unexpected(
              fmt::format("plugin:oauth|start failed: {}", started.error().display()));
        }
        return json(port);
      }};
  p.commands["cancel"] =
      Command{CommandRun::AtOnce, [listeners](CommandCall& c) -> CommandResult {
                auto port = c.args.find("port");
                if (port == c.args.end() || !port->is_number_integer()) {
                  return std::unexpected(std::string("missing number argument \"port\""));
                }
                std::shared_ptr<std::stop_source> cancel;
                {
                  std::lock_guard lock(listeners->mu);
                  auto it = listeners->running.find(static_cast<uint16_t>(port->get<int64_t>()));
                  if (it == listeners->running.end()) {
                    return std::unexpected(fmt::format(
                        "plugin:oauth|cancel: no listener on port {}", port->get<int64_t>()));
                  }
                  cancel = it->second;
                  listeners->running.erase(it);
                }
                cancel->request_stop();
                return json(nullptr);
              }};
  return p;
}

}  // namespace vexora_studio::desktop
