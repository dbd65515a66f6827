// A deployment package as its platform runs it: unpacked into a folder of its own, installed there
// by the real uv from its own requirements alone (its wheels folder and the package index,
// through the shared uv cache, never the studio's find-links), and started with its Procfile's
// server on a free loopback port. Also the check that a served app answers other sites' pages
// without the viewer's credentials.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "support/eventually.hpp"
#include "support/http_client.hpp"
#include "support/loopback_port.hpp"
#include "support/python_env.hpp"

namespace kestrin::test {

// Runs `argv` in `dir` with the shared uv cache and without the studio's find-links.
inline platform::ProcessResult run_in(std::vector<std::string> argv, const fs::path& dir,
                                      platform::ChildRegistry& children) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  spec.working_dir = dir;
  spec.environment.set("UV_CACHE_DIR", shared_uv_cache().string());
  spec.environment.set("UV_PYTHON_DOWNLOADS", "never");
  spec.environment.unset("UV_FIND_LINKS");
  auto r = platform::run_process(spec, children);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message);
  return r ? std::move(*r) : platform::ProcessResult{};
}

// Extracts the ZIP archive `zip` (a package as the hosted service receives it) into `dest`.
inline void unzip_into(const std::string& zip, const fs::path& dest,
                       platform::ChildRegistry& children) {
  fs::create_directories(dest);
  const fs::path archive = dest.string() + ".zip";
  write_text(archive, zip);
  auto unzipped = run_in(
      {"python3", "-c", "import sys, zipfile; zipfile.ZipFile(sys.argv[1]).extractall(sys.argv[2])",
       archive.string(), dest.string()},
      dest, children);
  EXPECT_TRUE(unzipped.succeeded()) << unzipped.err.bytes;
}

// The package in `dir` installed from its requirements and served until destroyed.
class ServedPackage {
 public:
  ServedPackage(const fs::path& dir, platform::ChildRegistry& children) {
    auto venv = run_in({KESTRIN_UV_PROGRAM, "venv", "--python", runtime_interpreter().string(),
                        (dir / ".venv").string()},
                       dir, children);
    EXPECT_TRUE(venv.succeeded()) << venv.err.bytes;
    auto installed = run_in({KESTRIN_UV_PROGRAM, "pip", "install", "--python",
                             (dir / ".venv" / "bin" / "python").string(), "-r", "requirements.txt"},
                            dir, children);
    install_error_ = installed.err.bytes;
    if (!installed.succeeded()) return;

    // "web: gunicorn app:app --workers 4": the platform runs the command on its own port.
    const std::string procfile = read_text(dir / "Procfile");
    EXPECT_TRUE(procfile.starts_with("web: gunicorn app:app")) << procfile;
    port_ = unused_loopback_port();
    platform::ProcessSpec spec;
    spec.argv = {
        (dir / ".venv" / "bin" / "gunicorn").string(), "app:app", "--workers", "1", "--bind",
        "127.0.0.1:" + std::to_string(port_)};
    spec.working_dir = dir;
    auto child = platform::spawn_process(spec, children);
    EXPECT_TRUE(child.has_value());
    if (!child) return;
    waiter_ = std::jthread([this, child = std::move(*child)]() mutable {
      ended_ = child.wait({}, stop_.get_token());
    });
    serving_ = eventually(
        [&] {
          try {
            return request(port_, "GET", "/").status == 200;
          } catch (const std::exception&) {
            return false;
          }
        },
        std::chrono::seconds(60));
    // What the server wrote is read only once it has ended.
    if (!serving_) stop();
  }
  ~ServedPackage() { stop(); }
  ServedPackage(const ServedPackage&) = delete;
  ServedPackage& operator=(const ServedPackage&) = delete;

  // Whether the install succeeded and the server answered its page.
  bool serving() const { return serving_; }
  // What went wrong when it does not serve: the install's error output, else the server's.
  std::string failure() const { return port_ == 0 ? install_error_ : ended_.err.bytes; }

  HttpReply ask(std::string_view method, std::string_view target, const HeaderList& headers = {}) {
    return request(port_, method, target, headers);
  }

 private:
  void stop() {
    stop_.request_stop();
    if (waiter_.joinable()) waiter_.join();
  }

  std::string install_error_;
  uint16_t port_ = 0;
  bool serving_ = false;
  std::stop_source stop_;
  platform::ProcessResult ended_;
  std::jthread waiter_;
};

inline constexpr std::string_view kForeignOrigin = "https://elsewhere.example";

// The page of another site (kForeignOrigin and `foreign`) loads the app, by a plain GET and by
// the preflight of a callback request, but never with the viewer's credentials: no allow-origin
// of that origin nor "*" together with allow-credentials. The `embedding` origins (the
// platform's, the studio's) get them.
inline void expect_credentials_only_for(ServedPackage& app,
                                        const std::vector<std::string>& embedding,
                                        std::vector<std::string> foreign = {}) {
  const HeaderList preflight_of = {{"Access-Control-Request-Method", "POST"},
                                   {"Access-Control-Request-Headers", "content-type"}};
  foreign.emplace_back(kForeignOrigin);
  std::vector<std::string> origins = foreign;
  origins.insert(origins.end(), embedding.begin(), embedding.end());
  for (const std::string& origin : origins) {
    const bool is_foreign = std::find(foreign.begin(), foreign.end(), origin) != foreign.end();
    HeaderList get = {{"Origin", origin}};
    HeaderList preflight = preflight_of;
    preflight.emplace_back("Origin", origin);
    for (const auto& [method, target, headers] :
         {std::tuple{"GET", "/_flarn-layout", get},
          std::tuple{"OPTIONS", "/_flarn-update-component", preflight}}) {
      const HttpReply reply = app.ask(method, target, headers);
      EXPECT_EQ(reply.status, 200) << method << " " << origin;
      const std::string allowed = reply.header("Access-Control-Allow-Origin").value_or("");
      const bool credentials = reply.header("Access-Control-Allow-Credentials") == "true";
      if (is_foreign) {
        EXPECT_FALSE(credentials && (allowed == origin || allowed == "*"))
            << method << " from " << origin << ": " << allowed;
        // A public app still loads on every page.
        EXPECT_EQ(allowed, "*") << method;
      } else {
        EXPECT_EQ(allowed, origin) << method;
        EXPECT_TRUE(credentials) << method << " from " << origin;
      }
    }
  }
}

}  // namespace kestrin::test
