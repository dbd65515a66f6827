// A global database in a temp folder, a fake gateway, a counted token source and a client that
// points at the fake: what the gateway and client tests share.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "db/pool.hpp"
#include "fakes/fake_gateway.hpp"
#include "http_client/http_client.hpp"
#include "llm/access_token.hpp"
#include "llm/providers/wexen.hpp"
#include "llm/records.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::test {

// A migrated global database with an optional settings row.
class GlobalDbFixture {
 public:
  GlobalDbFixture();
  db::DbPool& pool() { return *pool_; }
  const std::filesystem::path& file() const { return file_; }
  void set_custom_ai_provider_url(std::optional<std::string> url);
  void exec(const std::string& sql);

 private:
  TempDir dir_{"llm"};
  std::filesystem::path file_;
  std::optional<db::DbPool> pool_;
};

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest();

  llm::LlmRequest request() const;
  llm::LlmResult call(const llm::LlmRequest& req, std::optional<llm::ReplySender> tx = std::nullopt,
                      llm::LlmCallSpan* span = nullptr, std::stop_token st = {});
  llm::LlmResult call() { return call(request()); }

  fakes::FakeGateway gateway_;
  GlobalDbFixture db_;
  // The token the calls read; tests replace its source.
  std::shared_ptr<llm::AccessTokenCache> tokens_ = std::make_shared<llm::AccessTokenCache>();
  http_client::HttpClient http_{
      http_client::HttpClientSettings{std::chrono::seconds(2), std::chrono::seconds(10)}};
  llm::providers::wexen::WexenSettings settings_;
  std::atomic<int> token_reads_{0};
  std::string token_ = "tok-\xC3\xA9-123";
};

}  // namespace kestrin::test
