// How a client of the self-hosted platform is made: the host's normal form, the addresses built
// from it or from the install's base address, and what is refused before anything is sent.
#include "fx_client/client.hpp"

#include <gtest/gtest.h>

#include "support/assert_ok.hpp"

namespace kestrin::fx_client {
namespace {

std::expected<FxClient, std::string> make(std::string_view host, std::string base = "",
                                          bool loopback_http = false, std::string token = "t") {
  FxPlatformSettings s;
  s.base_url = std::move(base);
  s.allow_loopback_http = loopback_http;
  return make_fx_client(host, Secret(std::move(token)), s, nullptr, {});
}

TEST(FxClientAddresses, EveryWayOfWritingTheHostGivesTheSameAddresses) {
  for (const char* host :
       {"fx.example.com", "https://fx.example.com", "https://https://fx.example.com",
        "http://fx.example.com", "fx.example.com/", "https://fx.example.com///"}) {
    auto c = make(host);
    ASSERT_OK(c);
    EXPECT_EQ(c->host, "fx.example.com") << host;
    EXPECT_EQ(c->graphql_url, "https://api-fx.example.com/graphql") << host;
    EXPECT_EQ(c->git_url("sales-1"), "https://fx.example.com/GIT/sales-1") << host;
  }
  // The https pass runs first, so an inner scheme after "http://" stays.
  EXPECT_EQ(make("http://https://fx.example.com")->host, "https://fx.example.com");
}

TEST(FxClientAddresses, ABaseAddressTakesBothEndpointsAndTheHostStaysTheUsers) {
  auto c = make("https://fx.example.com", "https://proxy.example.org/fx/");
  ASSERT_OK(c);
  EXPECT_EQ(c->host, "fx.example.com");
  EXPECT_EQ(c->graphql_url, "https://proxy.example.org/fx/graphql");
  EXPECT_EQ(c->git_url("a"), "https://proxy.example.org/fx/GIT/a");
}

TEST(FxClientAddresses, ASlugIsOnePercentEncodedSegment) {
  auto c = make("fx.example.com");
  ASSERT_OK(c);
  struct Case {
    const char* slug;
    const char* url;
  };
  for (const Case& k : {Case{"..", "https://fx.example.com/GIT/%2E%2E"},
                        Case{"a/../b", "https://fx.example.com/GIT/a%2F%2E%2E%2Fb"},
                        Case{"x?y#z", "https://fx.example.com/GIT/x%3Fy%23z"},
                        Case{"My App", "https://fx.example.com/GIT/My%20App"},
                        Case{"ok-slug_1~", "https://fx.example.com/GIT/ok-slug_1~"}}) {
    EXPECT_EQ(c->git_url(k.slug), k.url) << k.slug;
  }
}

TEST(FxClientAddresses, OnlyHttpsBasesUnlessTheTestSettingAllowsLoopbackHttp) {
  struct Case {
    const char* base;
    bool loopback_http;
    bool accepted;
  };
  for (const Case& k :
       {Case{"https://proxy.example.org", false, true},
        Case{"http://proxy.example.org", false, false},
        Case{"http://proxy.example.org", true, false}, Case{"http://127.0.0.1:4000", false, false},
        Case{"http://127.0.0.1:4000", true, true}, Case{"http://localhost:4000/fx", true, true},
        Case{"http://127.0.0.1.evil.example", true, false}, Case{"ftp://127.0.0.1", true, false}}) {
    EXPECT_EQ(make("fx.example.com", k.base, k.loopback_http).has_value(), k.accepted) << k.base;
  }
}

TEST(FxClientToken, ATokenThatCouldSplitAHeaderLineIsRefused) {
  for (const char* token : {"abc\r\nX-Evil: 1", "abc\n", "a\x01", "a\x7F"}) {
    auto c = make("fx.example.com", "", false, token);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().find(token), std::string::npos) << "the token is not shown";
  }
  EXPECT_OK(make("fx.example.com", "", false, "with\ttab"));
}

}  // namespace
}  // namespace kestrin::fx_client
