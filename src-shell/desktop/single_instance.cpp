/*
 * Lets the starts of one user find each other over a Unix socket. claim_single_instance makes sure
 * the folder is private, takes a lock file, tries to hand its arguments to a listener and, when
 * nobody listens, binds the socket itself and returns an InstanceListener. The message is one JSON
 * object, ended by the client shutting down its sending side; the client then waits for the
 * listener to close. serve takes one peer at a time: user check, bounded read, decode, callback.
 * hand_over_to uses the client half alone, without folder check or lock.
 */
#include "desktop/single_instance.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/logging.hpp"
#include "json/json.hpp"
#include "platform/file_lock.hpp"

namespace vexora_studio::desktop {

namespace fs = std::filesystem;
using kestrin::platform::UniqueFd;

namespace {

constexpr std::string_view kSingleInstanceLogTarget = "desktop::single_instance";
constexpr InstanceLimits kLimits{};

std::string errno_text(int e) { return std::strerror(e); }

// Creates the last folder of the path only, so its parent must exist. A folder that is already
// there passes the same checks as a new one.
std::expected<void, std::string> ensure_private_folder(const fs::path& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), errno_text(errno)));
  }
  struct stat st {};
  // lstat does not follow a link, so a symbolic link in the folder's place fails the S_ISDIR test
  // below even when it leads to a proper folder.
  if (::lstat(dir.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("cannot read {}: {}", dir.string(), errno_text(errno)));
  }
  // Any group or other permission bit refuses the folder: mode 0750 & 077 leaves 050, while 0700
  // leaves 0.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::getuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("{} is not a folder private to this user", dir.string()));
  }
  return {};
}

std::optional<ucred> peer_credentials(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  // The kernel supplies these values, not the peer's message, so a peer cannot state another
  // user's id.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

std::optional<uid_t> peer_uid(int fd) {
  auto cred = peer_credentials(fd);
  if (!cred) return std::nullopt;
  return cred->uid;
}

std::expected<sockaddr_un, std::string> socket_address(const fs::path& p) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string s = p.string();
  // The comparison is >= because the terminating NUL must fit too: with Linux's 108 bytes of
  // sun_path, 107 characters is the longest path.
  if (s.size() >= sizeof(addr.sun_path)) {
    return std::unexpected(fmt::format("socket path {} is too long", s));
  }
  std::memcpy(addr.sun_path, s.c_str(), s.size() + 1);
  return addr;
}

// Loops because send may take only part of the bytes. MSG_NOSIGNAL turns a peer that has gone into
// an error return instead of a SIGPIPE, which would end the process.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// The whole message of a peer, up to the limit and within the time-out; none otherwise.
std::optional<std::string> read_message(int fd) {
  std::string out;
  // One deadline for the whole message: a peer that sends a byte now and then does not extend it.
  auto deadline = std::chrono::steady_clock::now() + kLimits.read_timeout;
  char buf[4096];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::recv(fd, buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    // End of stream marks the end of the message, so a client that keeps its sending side open
    // runs into the deadline instead.
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    // Tested after each piece, so the buffer exceeds the limit by at most one 4096-byte read. A
    // message of exactly 65536 bytes still passes.
    if (out.size() > kLimits.max_message) return std::nullopt;
  }
}

// Both members are required and every argument must be a text; one wrong element refuses the whole
// message. An empty list passes, so a receiver cannot count on args[0].
std::optional<SecondStart> decode(std::string_view text) {
  auto doc = kestrin::json::parse_strict(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto args = doc->find("args");
  auto cwd = doc->find("cwd");
  if (args == doc->end() || !args->is_array() || cwd == doc->end() || !cwd->is_string()) {
    return std::nullopt;
  }
  SecondStart s;
  for (const auto& a : *args) {
    if (!a.is_string()) return std::nullopt;
    s.args.push_back(a.get<std::string>());
  }
  s.cwd = cwd->get<std::string>();
  return s;
}

std::expected<HandOver, std::string> hand_over(const sockaddr_un& addr, const SecondStart& mine) {
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return std::unexpected(fmt::format("socket: {}", errno_text(errno)));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) != 0) {
    // No socket file, or a file whose listener has ended: nobody runs. This is the one outcome
    // with `done` false; other failures are errors, so the caller does not take the socket over.
    if (errno == ENOENT || errno == ECONNREFUSED) return HandOver{};
    return std::unexpected(fmt::format("connect: {}", errno_text(errno)));
  }
  // The listener's credentials are those of the process that listens: the running instance.
  auto peer = peer_credentials(fd.get());
  if (!peer || peer->uid != ::getuid()) {
    return std::unexpected(std::string("the running instance belongs to another user"));
  }
  HandOver done{true, std::nullopt};
  if (peer->pid > 0) done.running_pid = static_cast<int>(peer->pid);
  nlohmann::json msg{{"args", mine.args}, {"cwd", mine.cwd}};
  if (!write_all(fd.get(), kestrin::json::dump_sorted(msg))) {
    return std::unexpected(fmt::format("send: {}", errno_text(errno)));
  }
  ::shutdown(fd.get(), SHUT_WR);
  // Wait until the running instance has handled it and closed its end, for a bounded time.
  timeval tv{5, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  char c;
  // Whatever arrives is dropped; the loop ends when the listener closes, on an error, or when a
  // recv has waited five seconds. The hand-over counts as done in each case.
  while (::recv(fd.get(), &c, 1, 0) > 0) {
  }
  return done;
}

}  // namespace

// For the identifier "app" and user 1000, a runtime folder /run/user/1000 gives
// /run/user/1000/app; without one it is /tmp/app-1000.
fs::path instance_folder(const std::optional<fs::path>& runtime_dir, std::string_view identifier) {
  if (runtime_dir) return *runtime_dir / std::string(identifier);
  return fs::path("/tmp") / fmt::format("{}-{}", identifier, ::getuid());
}

InstanceListener::InstanceListener(UniqueFd fd, fs::path socket)
    : fd_(std::move(fd)), socket_(std::move(socket)) {}

// The body runs before the members are destroyed, so the socket file goes while fd_ still exists.
// A failed removal is ignored; the next start replaces a socket left behind.
InstanceListener::~InstanceListener() {
  std::error_code ec;
  fs::remove(socket_, ec);
}

void InstanceListener::serve(std::stop_token stop,
                             const std::function<void(SecondStart)>& on_second_start) {
  while (!stop.stop_requested()) {
    pollfd p{fd_.get(), POLLIN, 0};
    // Waking every 100 ms lets a stop request be noticed without a connection. A peer being read
    // can delay that by the read time-out, and the callback by as long as it runs.
    int r = ::poll(&p, 1, 100);
    if (r <= 0) continue;
    UniqueFd peer(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!peer.valid()) continue;
    // The user is checked before a byte is read. `continue` destroys `peer`, so a refused client
    // is let go at once.
    auto uid = peer_uid(peer.get());
    if (!uid || *uid != ::getuid()) {
      kestrin::log::warn(kSingleInstanceLogTarget, "refused a hand-over from another user");
      continue;
    }
    auto text = read_message(peer.get());
    auto start = text ? decode(*text) : std::nullopt;
    if (!start) {
      kestrin::log::warn(kSingleInstanceLogTarget,
                         "ignored a hand-over that was not a valid message");
      continue;
    }
    // Handled before the peer is let go, so a later start ends once its hand-over took effect.
    on_second_start(std::move(*start));
  }
}

std::expected<InstanceClaim, std::string> claim_single_instance(const fs::path& folder,
                                                                const SecondStart& mine) {
  if (auto ok = ensure_private_folder(folder); !ok) return std::unexpected(ok.error());
  const fs::path sock = folder / "instance.sock";
  auto addr = socket_address(sock);
  if (!addr) return std::unexpected(addr.error());
  // Starts that race are serialised, so none removes the socket of one that is about to listen.
  const fs::path lock_path = folder / "instance.lock";
  // O_NOFOLLOW refuses a link in the lock file's place. `lock` lives until the function returns,
  // which covers the stretch between bind and listen, when a connect would be refused and the new
  // socket would look abandoned.
  UniqueFd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!lock.valid()) {
    return std::unexpected(
        fmt::format("cannot open {}: {}", lock_path.string(), errno_text(errno)));
  }
  if (kestrin::platform::lock_file(lock, kestrin::platform::LockMode::Exclusive) !=
      kestrin::platform::LockResult::Acquired) {
    return std::unexpected(std::string("another start holds the instance lock"));
  }
  // Each round tries the hand-over first, so a bind that finds the address in use leads to another
  // look for a listener; after five rounds the start gives up.
  for (int attempt = 0; attempt < 5; ++attempt) {
    auto handed = hand_over(*addr, mine);
    if (!handed) return std::unexpected(handed.error());
    if (handed->done) return InstanceClaim{nullptr, handed->running_pid};
    // Nobody listens: a socket left by an instance that ended goes, then this one listens.
    struct stat st {};
    // Only a socket is unlinked. Any other kind of file under that name stays, and bind then
    // reports the address as in use.
    if (::lstat(sock.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(sock.c_str());
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return std::unexpected(fmt::format("socket: {}", errno_text(errno)));
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0) {
      if (errno == EADDRINUSE) continue;  // another start won the race: hand over to it
      return std::unexpected(fmt::format("bind {}: {}", sock.string(), errno_text(errno)));
    }
    if (::listen(fd.get(), 8) != 0) {
      return std::unexpected(fmt::format("listen: {}", errno_text(errno)));
    }
    return InstanceClaim{std::make_unique<InstanceListener>(std::move(fd), sock), std::nullopt};
  }
  return std::unexpected(std::string("no instance could be reached nor started"));
}

std::expected<HandOver, std::string> hand_over_to(const fs::path& socket, const SecondStart& mine) {
  auto addr = socket_address(socket);
  if (!addr) return std::unexpected(addr.error());
  return hand_over(*addr, mine);
}

}  // namespace vexora_studio::desktop
