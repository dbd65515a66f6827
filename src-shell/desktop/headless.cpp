#include "desktop/headless.hpp"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "json/json.hpp"
#include "platform/process_signals.hpp"

namespace vexora_studio::desktop {

using kestrin::platform::UniqueFd;
using nlohmann::json;

namespace {

std::string id_text(const json& id) { return kestrin::json::dump_sorted(id); }

std::string reply_line(const json& id, const CommandResult& r) {
  if (r)
    return fmt::format("{{\"id\":{},\"result\":{}}}", id_text(id), kestrin::json::dump_sorted(*r));
  return fmt::format("{{\"id\":{},\"error\":{}}}", id_text(id),
                     kestrin::json::dump_sorted(json(r.error())));
}

std::string invalid(const json& id, std::string_view why) {
  return reply_line(id, std::unexpected(fmt::format("Invalid request: {}", why)));
}

void handle_line(AppHandle& app, HeadlessFrontEnd& out, std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto doc = kestrin::json::parse_strict(line);
  if (!doc) return out.write_line(invalid(nullptr, doc.error().display()));
  if (!doc->is_object()) return out.write_line(invalid(nullptr, "expected a JSON object"));
  auto id_it = doc->find("id");
  if (id_it == doc->end() || !id_it->is_number_integer()) {
    return out.write_line(invalid(nullptr, "\"id\" must be an integer"));
  }
  const json id = *id_it;
  const auto cmd = doc->find("command");
  const auto menu = doc->find("menu");
  if ((cmd == doc->end()) == (menu == doc->end())) {
    return out.write_line(invalid(id, "expected one of \"command\" and \"menu\""));
  }
  if (menu != doc->end()) {
    if (!menu->is_string()) return out.write_line(invalid(id, "\"menu\" must be a string"));
    app.menu_event(menu->get_ref<const std::string&>());
    return out.write_line(reply_line(id, json(nullptr)));
  }
  if (!cmd->is_string()) return out.write_line(invalid(id, "\"command\" must be a string"));
  Invocation call;
  call.command = cmd->get<std::string>();
  if (auto args = doc->find("args"); args != doc->end() && !args->is_null()) {
    if (!args->is_object()) return out.write_line(invalid(id, "\"args\" must be an object"));
    call.args = *args;
  }
  app.invoke(std::move(call), [&out, id](CommandResult r) { out.write_line(reply_line(id, r)); });
}

}  // namespace

HeadlessFrontEnd::HeadlessFrontEnd(int out_fd)
    : out_fd_(out_fd), end_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

void HeadlessFrontEnd::end(int exit_code) {
  {
    std::lock_guard lock(end_mu_);
    if (end_code_) return;
    end_code_ = exit_code;
  }
  const uint64_t one = 1;
  if (end_fd_.valid()) {
    [[maybe_unused]] ssize_t n = ::write(end_fd_.get(), &one, sizeof one);
  }
}

std::optional<int> HeadlessFrontEnd::end_code() const {
  std::lock_guard lock(end_mu_);
  return end_code_;
}

void HeadlessFrontEnd::deliver_event(std::string_view name, const json& payload) {
  write_line(fmt::format("{{\"event\":{},\"payload\":{}}}", kestrin::json::dump_sorted(json(name)),
                         kestrin::json::dump_sorted(payload)));
}

void HeadlessFrontEnd::write_line(std::string line) {
  line += '\n';
  std::lock_guard lock(mu_);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(out_fd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nobody reads any more: the line is lost, the program goes on
    rest.remove_prefix(static_cast<size_t>(n));
  }
}

std::expected<UniqueFd, std::string> open_stop_signal_fd() {
  const sigset_t set = kestrin::platform::stop_signals();
  UniqueFd fd(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!fd.valid()) return std::unexpected(fmt::format("signalfd: {}", std::strerror(errno)));
  return fd;
}

std::optional<int> take_stop_signal(int signal_fd) {
  if (signal_fd < 0) return std::nullopt;
  signalfd_siginfo info{};
  ssize_t got = -1;
  do {
    got = ::read(signal_fd, &info, sizeof info);
  } while (got < 0 && errno == EINTR);
  if (got < 0 && errno == EAGAIN) return std::nullopt;
  return got == static_cast<ssize_t>(sizeof info) ? static_cast<int>(info.ssi_signo) : 0;
}

std::string end_sentence(const HeadlessEnd& end) {
  switch (end.cause) {
    case HeadlessEnd::Cause::InputEnded:
      return "vexora-studio: its standard input ended; stopping.";
    case HeadlessEnd::Cause::InputFailed:
      return fmt::format("vexora-studio: its standard input could not be read ({}); stopping.",
                         std::strerror(end.error));
    case HeadlessEnd::Cause::Signal:
      return kestrin::platform::stop_signal_sentence("vexora-studio", end.signal);
    case HeadlessEnd::Cause::Asked:
      return {};
  }
  return {};
}

HeadlessEnd run_headless_loop(AppHandle& app, HeadlessFrontEnd& out, int in_fd, int signal_fd,
                              const HeadlessLimits& limits) {
  std::string buffer;
  bool skipping = false;  // inside a line that passed the limit
  char chunk[65536];
  while (true) {
    // A descriptor of -1 is ignored by poll.
    pollfd fds[3] = {{in_fd, POLLIN, 0}, {signal_fd, POLLIN, 0}, {out.end_fd(), POLLIN, 0}};
    int r = ::poll(fds, 3, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return {.cause = HeadlessEnd::Cause::InputFailed, .error = errno};
    if (fds[1].revents & POLLIN) {
      return {.cause = HeadlessEnd::Cause::Signal,
              .signal = take_stop_signal(signal_fd).value_or(0)};
    }
    if (fds[2].revents & POLLIN) return {.cause = HeadlessEnd::Cause::Asked};
    if (fds[0].revents == 0) continue;
    ssize_t n = ::read(in_fd, chunk, sizeof(chunk));
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n < 0) return {.cause = HeadlessEnd::Cause::InputFailed, .error = errno};
    if (n == 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nl; (nl = buffer.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (skipping) {
        skipping = false;
        continue;
      }
      handle_line(app, out, std::string_view(buffer).substr(start, nl - start));
    }
    buffer.erase(0, start);
    if (buffer.size() > limits.max_line) {
      if (!skipping) {
        out.write_line(
            invalid(nullptr, fmt::format("a line is longer than {} bytes", limits.max_line)));
      }
      skipping = true;
      buffer.clear();
    }
  }
  if (!skipping && !buffer.empty()) handle_line(app, out, buffer);
  return {.cause = HeadlessEnd::Cause::InputEnded};
}

}  // namespace vexora_studio::desktop
