// The window's test probe (window_module.hpp) over two pipes, driven from a thread beside the
// main loop of a window in the test's own process.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "json/json.hpp"
#include "window/window_module.hpp"

namespace vexora_studio::window {

// The probe's two pipes, driven from a thread beside the main loop.
class ProbePipes {
 public:
  ProbePipes() {
    if (::pipe2(in_, O_CLOEXEC) != 0 || ::pipe2(out_, O_CLOEXEC) != 0) std::abort();
  }
  ~ProbePipes() {
    for (int fd : {in_[0], in_[1], out_[0], out_[1]}) ::close(fd);
  }
  WindowOptions options() const { return {true, in_[0], out_[1]}; }

  std::optional<nlohmann::json> line(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (buffer_.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{out_[0], POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
        return std::nullopt;
      }
      char chunk[4096];
      const ssize_t n = ::read(out_[0], chunk, sizeof(chunk));
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
    const size_t nl = buffer_.find('\n');
    auto doc = kestrin::json::parse_strict(std::string_view(buffer_).substr(0, nl));
    buffer_.erase(0, nl + 1);
    return doc ? std::optional<nlohmann::json>(*doc) : std::nullopt;
  }

  nlohmann::json request(nlohmann::json r) {
    r["id"] = ++next_id_;
    const std::string text = r.dump() + "\n";
    if (::write(in_[1], text.data(), text.size()) != static_cast<ssize_t>(text.size())) return {};
    while (auto l = line()) {
      if (l->value("id", -1) == next_id_) return *l;
    }
    return nlohmann::json{{"error", "no answer"}};
  }

 private:
  int in_[2], out_[2];
  std::string buffer_;
  int next_id_ = 0;
};

}  // namespace vexora_studio::window
