// FakeUpdateServer: a loopback stand-in for the program's update endpoint. GET /manifest answers
// the update manifest of the offered version for one platform key, pointing at GET /package on
// the same server, which serves the package bytes. The server signs the offered version with the
// package ("vexora-studio update ", the version, a line feed, the bytes) with an Ed25519 key of
// its own (public_key_base64() is the key to configure); a bad signature signs other bytes, a
// signed version other than the offered one stands for an older package offered as a newer one, a
// slow manifest stalls before its head until stop(), and the manifest's status can be any code
// (204: nothing offered).
//
// Thread-safety: the setters are for before the requests; everything else is safe from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "fakes/fake_http_server.hpp"

namespace kestrin::fakes {

class FakeUpdateServer {
 public:
  FakeUpdateServer();
  ~FakeUpdateServer();

  void offer(std::string version, std::string package, std::string platform = "linux-x86_64");
  void set_bad_signature(bool bad);
  // The version the signature was made for; empty: the offered one.
  void set_signed_version(std::string version);
  void set_manifest_status(int status);
  void set_slow_manifest(bool slow);
  // Where the manifest says the package is; default: this server's /package.
  void set_package_url(std::string url);

  std::string manifest_url() const;
  std::string package_url() const;
  std::string public_key_base64() const;
  // A valid key that signed nothing here.
  static std::string other_public_key_base64();

  size_t package_downloads() const;
  FakeHttpServer& http() { return *server_; }

 private:
  std::optional<FakeReply> answer(const RecordedRequest& r);

  mutable std::mutex mu_;
  std::string version_ = "0.0.98";
  std::string package_ = "#!/bin/sh\n";
  std::string platform_ = "linux-x86_64";
  std::string package_url_;
  bool bad_signature_ = false;
  std::string signed_version_;
  int manifest_status_ = 200;
  bool slow_ = false;
  std::string private_key_;  // raw 32 bytes
  std::string public_key_;   // raw 32 bytes
  std::atomic<size_t> downloads_{0};
  std::unique_ptr<FakeHttpServer> server_;
};

// A loopback stand-in for the analytics service's HTTP API: records each POST and answers it
// with the configured status (202 by default).
class FakeAnalyticsCollector {
 public:
  FakeAnalyticsCollector();
  void set_status(int status, std::string body = {});
  // "http://127.0.0.1:<port>/2/httpapi"
  std::string endpoint() const;
  FakeHttpServer& http() { return *server_; }

 private:
  std::mutex mu_;
  int status_ = 202;
  std::string body_;
  std::unique_ptr<FakeHttpServer> server_;
};

}  // namespace kestrin::fakes
