// The oauth plug-in: a listener on a loopback port that takes the sign-in provider's redirect
// once, answers the browser with a page, hands the redirect's address to the user interface as
// the event "oauth://url" and stops.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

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

// The request's target ("/path?query") once its head has arrived; none for a connection that
// sends no GET request.
std::optional<std::string> read_target(int fd, std::stop_token stop) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < kOauthRequestLimit) {
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, 100);
    if (stop.stop_requested()) return std::nullopt;
    if (ready <= 0) continue;
    char chunk[4096];
    const ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    head.append(chunk, static_cast<size_t>(n));
  }
  if (!head.starts_with("GET ")) return std::nullopt;
  const size_t end = head.find(' ', 4);
  if (end == std::string::npos) return std::nullopt;
  std::string target = head.substr(4, end - 4);
  if (target.empty() || target[0] != '/') return std::nullopt;
  return target;
}

void answer_browser(int fd, const std::string& page) {
  const std::string reply = fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n{}",
      page.size(), page);
  std::string_view rest = reply;
  while (!rest.empty()) {
    const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

Plugin oauth_plugin() {
  auto listeners = std::make_shared<OauthListeners>();
  Plugin p{"oauth", {}, nullptr};
  p.commands["start"] = Command{
      CommandRun::AtOnce, [listeners](CommandCall& c) -> CommandResult {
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
            [app, fd, cancel, port, page, listeners](std::stop_token stop) mutable {
              std::stop_callback on_stop(stop, [cancel] { cancel->request_stop(); });
              const std::stop_token cancelled = cancel->get_token();
              while (!cancelled.stop_requested()) {
                pollfd pl{fd->get(), POLLIN, 0};
                if (::poll(&pl, 1, 100) <= 0) continue;
                UniqueFd conn(::accept4(fd->get(), nullptr, nullptr, SOCK_CLOEXEC));
                if (!conn.valid()) continue;
                auto target = read_target(conn.get(), cancelled);
                if (!target) continue;
                answer_browser(conn.get(), page);
                const std::string url = fmt::format("http://localhost:{}{}", port, *target);
                if (auto sent = app.emit("oauth://url", json(url)); !sent) {
                  kestrin::log::warn(kOauthLogTarget, "the redirect could not be handed on: {}",
                                     sent.error().display());
                }
                break;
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
