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
  void SetUp() override {
    start();
    // A first start records in a settings row of its own that it seeded the example sessions;
    // the tests that read the settings write the row they need into an empty table.
    auto conn = backend_->state()->global_pool.get();
    ASSERT_TRUE(conn);
    ASSERT_TRUE(conn->get().execute("DELETE FROM settings"));
  }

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
