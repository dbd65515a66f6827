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
#include "llm/access_token.hpp"
#include "llm/http_client.hpp"
#include "llm/providers/wexen.hpp"
#include "llm/records.hpp"

namespace kestrin::llm::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A migrated global database with an optional settings row.
class GlobalDbFixture {
 public:
  GlobalDbFixture();
  db::DbPool& pool() { return *pool_; }
  const std::filesystem::path& file() const { return file_; }
  void set_custom_ai_provider_url(std::optional<std::string> url);
  void exec(const std::string& sql);

 private:
  TempDir dir_;
  std::filesystem::path file_;
  std::optional<db::DbPool> pool_;
};

class GatewayTest : public ::testing::Test {
 protected:
  GatewayTest();
  ~GatewayTest() override;

  LlmRequest request() const;
  LlmResult call(const LlmRequest& req, std::optional<ReplySender> tx = std::nullopt,
                 LlmCallSpan* span = nullptr, std::stop_token st = {});
  LlmResult call() { return call(request()); }

  fakes::FakeGateway gateway_;
  GlobalDbFixture db_;
  HttpClient http_{HttpClientSettings{std::chrono::seconds(2), std::chrono::seconds(10)}};
  providers::wexen::WexenSettings settings_;
  std::atomic<int> token_reads_{0};
  std::string token_ = "tok-\xC3\xA9-123";
};

}  // namespace kestrin::llm::testing
