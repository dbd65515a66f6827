// A backend started on a fresh application data folder and an ephemeral port, its hosted
// service address pointing at the fake account service and its sign-in token replaceable, with
// a real client and a connection of its own to the backend's global database.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>

#include "api/start.hpp"
#include "db_fixture.hpp"
#include "fakes/fake_account_service.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::account::test {

using kestrin::test::HeaderList;
using kestrin::test::HttpReply;

// A hosted-account caller.
HeaderList hosted(std::string user_id = "ext-1");

class AccountRoutes : public ::testing::Test {
 protected:
  void SetUp() override;
  // Adjusts the configuration before the backend starts.
  virtual void configure() {}
  void TearDown() override { backend_.reset(); }

  uint16_t port() const { return backend_->http_port(); }
  // The token that the backend's token source gives from now on.
  void use_token(std::string token);
  HttpReply get(std::string_view path, const HeaderList& headers = {});
  // With Content-Type application/json unless `headers` names one.
  HttpReply send(std::string_view method, std::string_view path, std::string_view body,
                 HeaderList headers = {});
  Rows rows(const std::string& sql);
  void exec(const std::string& sql);

  kestrin::test::TempDir dir_{"account-api"};
  fakes::FakeAccountService service_;
  api::KestrinConfig config_;
  std::unique_ptr<api::Backend> backend_;
  std::atomic<int> token_reads_{0};
};

}  // namespace kestrin::account::test
