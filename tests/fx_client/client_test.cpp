// How a client of the self-hosted platform is made: the host's normal form, the addresses built
// from it or from the install's base address, and what is refused before anything is sent.
#include "fx_client/client.hpp"

#include <gtest/gtest.h>

#include "support/assert_ok.hpp"

namespace kestrin::fx_client {
namespace {

// Makes a client from just the parts a test cares about. With an empty base the addresses come
// from the host; the default token "t" is one that is accepted. A refusal comes back as the error
// text.
std::expected<FxClient, std::string> make(std::string_view host, std::string base = "",
                                          std::string token = "t") {
  FxPlatformSettings s;
  s.base_url = std::move(base);
  return make_fx_client(host, Secret(std::move(token)), s, nullptr, {});
}

// Schemes, even a doubled https one, and any run of trailing slashes are dropped before the
// addresses are built.
TEST(FxClientAddresses, EveryWayOfWritingTheHostGivesTheSameAddresses) {
  for (const char* host :
       {"fx.example.com", "https://fx.example.com", "https://https://fx.example.com",
        "http://fx.example.com", "fx.example.com/", "https://fx.example.com///"}) {
    auto c = make(host);
    ASSERT_OK(c);
    EXPECT_EQ(c->host, "fx.example.com") << host;
    // The GraphQL address puts "api-" directly before the host, while git uses the host itself.
    EXPECT_EQ(c->graphql_url, "https://api-fx.example.com/graphql") << host;
    EXPECT_EQ(c->git_url("sales-1"), "https://fx.example.com/GIT/sales-1") << host;
  }
  // The https pass runs first, so an inner scheme after "http://" stays.
  EXPECT_EQ(make("http://https://fx.example.com")->host, "https://fx.example.com");
}

// The base keeps its path, here /fx, and loses its trailing slash before /graphql or /GIT is
// added. No "api-" is put before its host.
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
  // A slash becomes %2F, so "a/../b" stays one segment, and the dots of ".." become %2E, so the
  // slug cannot be read as a step up from /GIT. An encoded ? or # cannot start a query or
  // fragment.
  for (const Case& k : {Case{"..", "https://fx.example.com/GIT/%2E%2E"},
                        Case{"a/../b", "https://fx.example.com/GIT/a%2F%2E%2E%2Fb"},
                        Case{"x?y#z", "https://fx.example.com/GIT/x%3Fy%23z"},
                        Case{"My App", "https://fx.example.com/GIT/My%20App"},
                        Case{"ok-slug_1~", "https://fx.example.com/GIT/ok-slug_1~"}}) {
    EXPECT_EQ(c->git_url(k.slug), k.url) << k.slug;
  }
}

// Plain http reaches only this machine, where the token never leaves it; everything else is https.
TEST(FxClientAddresses, OnlyHttpsBasesOrPlainHttpToThisMachine) {
  struct Case {
    const char* base;
    bool accepted;
  };
  for (const Case& k :
       {Case{"https://proxy.example.org", true}, Case{"http://proxy.example.org", false},
        Case{"http://127.0.0.1:4000", true}, Case{"http://127.8.9.10:4000/fx", true},
        Case{"http://127.0.0.1", true}, Case{"http://localhost:4000/fx", true},
        Case{"http://[::1]:4000", true}, Case{"http://127.0.0.1.evil.example", false},
        Case{"http://127.0.0.1@evil.example", false}, Case{"http://localhost.evil.example", false},
        Case{"http://128.0.0.1", false}, Case{"http://127.0.0.256", false},
        Case{"http://127.1", false}, Case{"http://[::2]", false}, Case{"http://127.0.0.1:x", false},
        Case{"ftp://127.0.0.1", false}}) {
    auto c = make("fx.example.com", k.base);
    EXPECT_EQ(c.has_value(), k.accepted) << k.base;
    // A refused base has no client to ask; for an accepted one, plain_http() must follow the
    // scheme of the base.
    if (c) {
      EXPECT_EQ(c->plain_http(), std::string_view(k.base).starts_with("http://")) << k.base;
    }
  }
}

TEST(FxClientToken, ATokenThatCouldSplitAHeaderLineIsRefused) {
  // CR or LF would end the Authorization line and let the rest be read as another header. Other
  // control characters, here 0x01 and DEL, are refused too.
  for (const char* token : {"abc\r\nX-Evil: 1", "abc\n", "a\x01", "a\x7F"}) {
    auto c = make("fx.example.com", "", token);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().find(token), std::string::npos) << "the token is not shown";
  }
  // Tab is the exception among control characters, since HTTP allows it inside a header value.
  EXPECT_OK(make("fx.example.com", "", "with\ttab"));
}

}  // namespace
}  // namespace kestrin::fx_client
