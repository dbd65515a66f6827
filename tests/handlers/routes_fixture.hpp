// The real backend on an ephemeral port with the file stores selected, and a client that sends
// JSON requests to it.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "api/backend_fixture.hpp"
#include "support/http_client.hpp"

namespace kestrin::handlers {

class RoutesTest : public api::BackendTest {
 protected:
  void SetUp() override { start(); }

  kestrin::test::HttpReply send(std::string_view method, std::string_view target,
                                std::string_view body = {},
                                kestrin::test::HeaderList headers = {}) {
    if (!body.empty()) headers.emplace_back("Content-Type", "application/json");
    return kestrin::test::request(port(), method, target, headers, body);
  }
  static nlohmann::json parse(const kestrin::test::HttpReply& r) {
    return nlohmann::json::parse(r.body, nullptr, false);
  }
  std::filesystem::path keyring_file() const { return *config_.keyring_path; }
};

}  // namespace kestrin::handlers
