/*
 * An accept thread takes connections on a loopback listener and gives each one a thread that
 * serves a single request: it reads the head, records it, looks the host up in the forwards, and
 * either sends a refusal or connects upstream and copies bytes until one side ends. One mutex
 * guards the records, forwards, open sockets and threads, while stopping is atomic so that the
 * loops can watch it without the lock. A forward has to be set before the request that needs it.
 * stop() first ends accepting, then shuts the sockets, then joins the serving threads.
 */
#include "fakes/fake_proxy.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace kestrin::fakes {
namespace {

// send() may take only part of the bytes, so the rest is sent again; MSG_NOSIGNAL makes a closed
// peer a false result instead of a SIGPIPE that would kill the process.
bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

int connect_loopback(uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The host of "name:port", "[v6]:port", or of an absolute URL's authority.
std::string host_of(std::string_view authority) {
  // The brackets stay in the result: "[::1]:443" gives "[::1]".
  if (authority.starts_with('[')) return std::string(authority.substr(0, authority.find(']') + 1));
  // Without a colon find() gives npos and the whole text is kept, so "API.test:443" and "api.test"
  // both give "api.test".
  return lower(std::string(authority.substr(0, authority.find(':'))));
}

}  // namespace

struct FakeProxy::Impl {
  Refusal refusal;
  int listener = -1;
  uint16_t port = 0;
  std::atomic<bool> stopping{false};
  mutable std::mutex mu;
  std::map<std::string, uint16_t> forwards;  // guarded by mu
  std::vector<ProxiedRequest> heard;         // guarded by mu
  std::set<int> open;                        // guarded by mu: sockets to shut at stop
  std::vector<std::thread> threads;          // guarded by mu
  std::thread acceptor;

  void track(int fd, bool add) {
    std::lock_guard lock(mu);
    if (add) {
      open.insert(fd);
    } else {
      open.erase(fd);
    }
  }

  std::string refusal_answer() const {
    switch (refusal) {
      case Refusal::EmptyBadGateway:
        return "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      case Refusal::AuthenticationRequired:
        return "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic "
               "realm=\"proxy\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
      case Refusal::BadGatewayPage: {
        std::string page = fmt::format(
            "<!DOCTYPE html PUBLIC \"-//W3C//DTD HTML 4.01//EN\" "
            "\"http://www.w3.org/TR/html4/strict.dtd\">\n<html><head>\n"
            "<meta type=\"copyright\" content=\"Copyright (C) the proxy's makers\">\n"
            "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=utf-8\">\n"
            "<title>{}</title>\n<style type=\"text/css\"><!--\n",
            kBadGatewayTitle);
        for (int i = 0; i < 40; ++i) {
          page += fmt::format("#rule{} {{ font-family: verdana, sans-serif; color: #000; }}\n", i);
        }
        page +=
            "--></style>\n</head><body id=ERR_CONNECT_FAIL>\n<div id=\"titles\"><h1>ERROR</h1>"
            "<h2>The requested URL could not be retrieved</h2></div>\n<p>The system returned: "
            "<i>(111) Connection refused</i></p>\n<p>Your cache administrator is <a "
            "href=\"mailto:webmaster\">webmaster</a>.</p>\n</body></html>\n";
        return fmt::format(
            "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html;charset=utf-8\r\n"
            "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
            page.size(), page);
      }
      case Refusal::Forbidden:
        break;
    }
    return "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  }

  // Copies bytes both ways until either side ends.
  void pipe(int a, int b) {
    char buffer[16384];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stopping.load()) {
      // The 200 ms limit lets the loop notice stopping on idle connections; on a timeout revents
      // are 0 and both sides are skipped.
      if (::poll(fds, 2, 200) < 0) return;
      for (int i = 0; i < 2; ++i) {
        if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
        const ssize_t n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
        // n is tested first, so a negative count never becomes a length. An end on one side ends
        // both directions.
        if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<size_t>(n)))) {
          return;
        }
      }
    }
  }

  void serve(int client) {
    std::string data;
    char buffer[8192];
    size_t end = std::string::npos;
    // The search covers all the data each time, so a blank line split between two reads is found.
    // A head still without its end after 64 KiB is dropped with no answer.
    while (end == std::string::npos && data.size() < 65536) {
      const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
      if (n <= 0) return;
      data.append(buffer, static_cast<size_t>(n));
      end = data.find("\r\n\r\n");
    }
    if (end == std::string::npos) return;
    ProxiedRequest request;
    std::vector<std::string> lines;
    // For "GET / HTTP/1.1\r\nHost: a\r\n\r\n" end is 23: the lines are cut at 14 and 23, then at
    // becomes 25, which stops the loop.
    for (size_t at = 0; at < end;) {
      const size_t next = std::min(data.find("\r\n", at), end);
      lines.push_back(data.substr(at, next - at));
      at = next + 2;
    }
    if (lines.empty()) return;
    const std::string& first = lines.front();
    const size_t space = first.find(' ');
    const size_t space2 = first.find(' ', space + 1);
    if (space == std::string::npos || space2 == std::string::npos) return;
    request.method = first.substr(0, space);
    request.target = first.substr(space + 1, space2 - space - 1);
    const std::string version = first.substr(space2 + 1);
    for (size_t i = 1; i < lines.size(); ++i) {
      const size_t colon = lines[i].find(':');
      if (colon == std::string::npos) continue;
      std::string value = lines[i].substr(colon + 1);
      value.erase(0, value.find_first_not_of(' '));
      request.headers.emplace_back(lines[i].substr(0, colon), value);
    }
    const bool tunnel = request.method == "CONNECT";
    std::string host, path = "/";
    if (tunnel) {
      host = host_of(request.target);
    } else if (request.target.starts_with("http://")) {
      const std::string rest = request.target.substr(7);
      // A rest of "api.test:80/v1" gives host "api.test" and path "/v1"; with no slash the path
      // stays "/".
      const size_t slash = rest.find('/');
      host = host_of(rest.substr(0, slash));
      if (slash != std::string::npos) path = rest.substr(slash);
    }
    std::optional<uint16_t> to;
    {
      std::lock_guard lock(mu);
      // Recorded before anything is answered, so a client that has its reply finds the request in
      // heard(), refused or not.
      heard.push_back(request);
      if (auto it = forwards.find(host); it != forwards.end()) to = it->second;
    }
    const int upstream = to ? connect_loopback(*to) : -1;
    if (upstream < 0) {
      send_all(client, refusal_answer());
      return;
    }
    track(upstream, true);
    bool ok = true;
    if (tunnel) {
      ok = send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n");
    } else {
      std::string head = fmt::format("{} {} {}\r\n", request.method, path, version);
      for (const auto& [name, value] : request.headers) {
        const std::string n = lower(name);
        // The client's connection headers give way to the close added below, which asks the server
        // to end the exchange and so lets pipe() finish; proxy credentials are recorded but not
        // passed on.
        if (n == "connection" || n == "proxy-connection" || n == "proxy-authorization") continue;
        head += fmt::format("{}: {}\r\n", name, value);
      }
      head += "Connection: close\r\n\r\n";
      ok = send_all(upstream, head);
    }
    // Reading the head may have taken in the start of a body or of tunnelled data; pipe() would
    // never see those bytes.
    if (ok && data.size() > end + 4) ok = send_all(upstream, data.substr(end + 4));
    if (ok) pipe(client, upstream);
    // Untracked before the close: a closed number can be reused at once, and stop() would then
    // shut another socket.
    track(upstream, false);
    ::close(upstream);
  }

  void accept_loop() {
    while (!stopping.load()) {
      pollfd p{listener, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      std::lock_guard lock(mu);
      if (stopping.load()) {
        ::close(client);
        break;
      }
      open.insert(client);
      threads.emplace_back([this, client] {
        serve(client);
        track(client, false);
        ::close(client);
      });
    }
  }
};

FakeProxy::FakeProxy(Refusal refusal) : impl_(std::make_unique<Impl>()) {
  impl_->refusal = refusal;
  impl_->listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof at;
  // Port 0 in the zeroed address lets the system choose a free port, which getsockname() then
  // reads back.
  if (impl_->listener < 0 || ::bind(impl_->listener, reinterpret_cast<sockaddr*>(&at), size) != 0 ||
      ::listen(impl_->listener, 64) != 0 ||
      ::getsockname(impl_->listener, reinterpret_cast<sockaddr*>(&at), &size) != 0) {
    throw std::runtime_error("the fake proxy cannot listen");
  }
  impl_->port = ntohs(at.sin_port);
  // Started last, since the thread reads the listener and the refusal without a lock.
  impl_->acceptor = std::thread([this] { impl_->accept_loop(); });
}

FakeProxy::~FakeProxy() { stop(); }

uint16_t FakeProxy::port() const { return impl_->port; }
std::string FakeProxy::url() const { return fmt::format("http://127.0.0.1:{}", impl_->port); }

void FakeProxy::forward(const std::string& host, uint16_t port) {
  std::lock_guard lock(impl_->mu);
  // Lower case, as host_of() gives the names that are looked up here.
  impl_->forwards[lower(host)] = port;
}

std::vector<ProxiedRequest> FakeProxy::heard() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heard;
}

size_t FakeProxy::heard_count() const {
  std::lock_guard lock(impl_->mu);
  return impl_->heard.size();
}

void FakeProxy::stop() {
  // Only the first call does the work, so the destructor returns at once after an explicit stop().
  if (impl_->stopping.exchange(true)) return;
  if (impl_->acceptor.joinable()) impl_->acceptor.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    // shutdown() wakes threads blocked in recv() or send() but leaves the descriptors to the
    // threads that own and close them.
    for (int fd : impl_->open) ::shutdown(fd, SHUT_RDWR);
    threads.swap(impl_->threads);
  }
  // Joined without the lock, because each serving thread needs it in track() before it can end.
  for (auto& t : threads) t.join();
  ::close(impl_->listener);
}

}  // namespace kestrin::fakes
