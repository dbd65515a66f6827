// A page server for the preview tests: the shipped interpreter's http.server on 127.0.0.1.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "platform/process.hpp"
#include "support/python_env.hpp"

namespace kestrin::previews {

// Serves `root` over HTTP on 127.0.0.1 (an ephemeral port) until destroyed; with `hang` every
// request is accepted and never answered.
class PageServer {
 public:
  // Returns once the script has reported its port or the wait has run out. The script and the port
  // file are written into root itself, and root must not hold a .port beforehand, because a file
  // of that name ends the wait.
  PageServer(platform::ChildRegistry& children, const std::filesystem::path& root, bool hang) {
    const std::filesystem::path port_file = root / ".port";
    // The server socket is bound and listening before the port is written, so a client can connect
    // as soon as it knows the port. The rename makes .port appear with its full content, never
    // half written.
    test::write_text(root / ".serve.py", R"(import functools, http.server, socket, sys, time
class Hang(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        time.sleep(600)
handler = Hang if sys.argv[2] == "hang" else functools.partial(
    http.server.SimpleHTTPRequestHandler, directory=sys.argv[1])
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
with open(sys.argv[1] + "/.port.tmp", "w") as f:
    f.write(str(server.server_address[1]))
import os
os.replace(sys.argv[1] + "/.port.tmp", sys.argv[1] + "/.port")
server.serve_forever()
)");
    platform::ProcessSpec spec;
    spec.argv = {test::runtime_interpreter().string(), (root / ".serve.py").string(), root.string(),
                 hang ? "hang" : "serve"};
    // http.server logs requests to stderr, and nothing here reads them.
    spec.stdout_mode = platform::Output::Discard;
    spec.stderr_mode = platform::Output::Discard;
    auto child = platform::spawn_process(spec, children);
    EXPECT_TRUE(child.has_value());
    if (child) child_.emplace(std::move(*child));
    // Waits at most 500 times 10 ms, about five seconds.
    for (int i = 0; i < 500 && !std::filesystem::exists(port_file); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    url_ = "http://127.0.0.1:" + test::read_text(port_file) + "/";
  }
  const std::string& url() const { return url_; }

 private:
  std::optional<platform::Child> child_;
  std::string url_;
};

}  // namespace kestrin::previews
