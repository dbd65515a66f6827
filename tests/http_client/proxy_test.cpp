// The client behind a proxy, with the proxy variables set in this process's environment as a
// user's shell sets them: this machine's loopback is reached straight whatever they hold, every
// other address through the proxy they name, and an answer the proxy gave itself says so.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/logging.hpp"
#include "fakes/fake_http_server.hpp"
#include "fakes/fake_proxy.hpp"
#include "http_client/http_client.hpp"
#include "support/proxy_environment.hpp"

namespace kestrin::http_client {
namespace {

using test::every_proxy;
using test::ProxyEnvironment;

HttpResponse get(const std::string& url, long redirects = 0) {
  HttpClient client(
      HttpClientSettings{std::chrono::seconds(5), std::chrono::seconds(10), redirects});
  HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Authorization", "Bearer the-token"}};
  auto answer = client.fetch(request, {});
  EXPECT_TRUE(answer.has_value()) << (answer ? "" : answer.error().display());
  return answer ? *answer : HttpResponse{};
}

// Loopback, by address or by name, in every spelling (another address of 127.0.0.0/8, IPv4
// loopback written as an IPv6 address, ::1 written out, a name with its final dot) goes straight
// with every proxy variable set, whatever no_proxy holds (unset, a name list without 127.0.0.1,
// another host): the proxy, which could not reach it, never sees the request or its credentials.
TEST(HttpClientProxy, LoopbackIsReachedStraightWhateverTheEnvironmentHolds) {
  fakes::FakeProxy proxy;
  auto answering = [](std::string name) {
    return [name](const fakes::RecordedRequest&) { return fakes::FakeReply::with_body(200, name); };
  };
  fakes::FakeHttpServer v4(answering("v4"));
  fakes::FakeHttpServer other_v4(answering("other v4"), 0, "127.0.0.2");
  fakes::FakeHttpServer v6(answering("v6"), 0, "::1");
  const std::string p4 = std::to_string(v4.port());
  const std::string p6 = std::to_string(v6.port());
  const std::pair<std::string, std::string> addresses[] = {
      {v4.base_url() + "/a", "v4"},
      {"http://localhost:" + p4 + "/a", "v4"},
      {"http://localhost.:" + p4 + "/a", "v4"},
      {"http://[::ffff:127.0.0.1]:" + p4 + "/a", "v4"},
      {"http://[::FFFF:7f00:1]:" + p4 + "/a", "v4"},
      {other_v4.base_url() + "/a", "other v4"},
      {v6.base_url() + "/a", "v6"},
      {"http://[0:0:0:0:0:0:0:1]:" + p6 + "/a", "v6"},
  };
  size_t sent = 0;
  for (std::optional<std::string> no_proxy :
       {std::optional<std::string>(), std::optional<std::string>("localhost"),
        std::optional<std::string>("intranet.example"), std::optional<std::string>("")}) {
    auto values = every_proxy(proxy.url());
    if (no_proxy) values["no_proxy"] = values["NO_PROXY"] = *no_proxy;
    ProxyEnvironment env(values);
    for (const auto& [url, server] : addresses) {
      SCOPED_TRACE(url + " no_proxy=" + no_proxy.value_or("(unset)"));
      HttpResponse answer = get(url);
      ++sent;
      EXPECT_EQ(answer.head.status, 200);
      EXPECT_EQ(answer.body, server);
      EXPECT_FALSE(answer.head.proxy);
      EXPECT_FALSE(proxy_for(url));
    }
  }
  EXPECT_EQ(proxy.heard_count(), 0u);
  EXPECT_EQ(v4.request_count() + other_v4.request_count() + v6.request_count(), sent);
}

// A host name goes through the proxy the environment names, and a redirect from it back to
// loopback (in the spellings a redirect usually has) is followed straight: every hop is decided
// anew.
TEST(HttpClientProxy, OtherAddressesGoThroughTheProxyAndARedirectToLoopbackDoesNot) {
  fakes::FakeHttpServer server([](const fakes::RecordedRequest& r) {
    if (r.target == "/start") {
      return fakes::FakeReply::with_body(
          302, "", {},
          {{"Location", "http://" + r.header("x-host").value_or("") + ":" +
                            r.header("x-port").value_or("") + "/end"}});
    }
    return fakes::FakeReply::with_body(200, "at " + r.target);
  });
  fakes::FakeProxy proxy;
  proxy.forward("provider.example.test", server.port());
  ProxyEnvironment env({{"http_proxy", proxy.url()}, {"no_proxy", "localhost"}});
  HttpClient client(HttpClientSettings{std::chrono::seconds(5), std::chrono::seconds(10), 3});
  const std::string url = "http://provider.example.test/start";
  size_t hops = 0;
  for (std::string host : {"127.0.0.1", "localhost", "[::ffff:127.0.0.1]", "[::ffff:7f00:1]"}) {
    SCOPED_TRACE(host);
    HttpRequest request;
    request.method = "GET";
    request.url = url;
    request.headers = {{"X-Port", std::to_string(server.port())}, {"X-Host", host}};
    auto answer = client.fetch(request, {});
    ASSERT_TRUE(answer.has_value()) << answer.error().display();
    EXPECT_EQ(answer->body, "at /end");
    EXPECT_FALSE(answer->head.proxy);
    const auto heard = proxy.heard();
    ASSERT_EQ(heard.size(), ++hops);
    EXPECT_EQ(heard.back().method + " " + heard.back().target, "GET " + url);
  }
  EXPECT_EQ(proxy_for(url), (ProxyUse{proxy.url(), "http_proxy"}));
}

// The decision for addresses that are not loopback follows libcurl's reading of the variables.
TEST(HttpClientProxy, TheProxyOfAnAddressIsTheOneLibcurlTakesFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::string url;
    std::optional<ProxyUse> proxy;
  };
  const ProxyUse http{"http://p:3128", "http_proxy"};
  const std::vector<Case> cases = {
      {"http_proxy", {{"http_proxy", "http://p:3128"}}, "http://a.example/x", http},
      // libcurl leaves HTTP_PROXY alone (a CGI program gets it from a request's header).
      {"HTTP_PROXY alone", {{"HTTP_PROXY", "http://p:3128"}}, "http://a.example/x", std::nullopt},
      {"HTTPS_PROXY",
       {{"HTTPS_PROXY", "http://p:3128"}},
       "https://a.example/x",
       ProxyUse{"http://p:3128", "HTTPS_PROXY"}},
      {"small letters first",
       {{"https_proxy", "http://small:1"}, {"HTTPS_PROXY", "http://big:1"}},
       "https://a.example/x",
       ProxyUse{"http://small:1", "https_proxy"}},
      {"all_proxy",
       {{"ALL_PROXY", "socks5://s:1080"}},
       "https://a.example/x",
       ProxyUse{"socks5://s:1080", "ALL_PROXY"}},
      {"an empty variable ends the search",
       {{"https_proxy", ""}, {"all_proxy", "http://p:3128"}},
       "https://a.example/x",
       std::nullopt},
      {"user-info never shown",
       {{"http_proxy", "http://me:s3cret@p:3128"}},
       "http://a.example/",
       ProxyUse{"http://p:3128", "http_proxy"}},
      {"no_proxy domain",
       {{"http_proxy", "http://p:3128"}, {"no_proxy", "example"}},
       "http://a.example/",
       std::nullopt},
      {"no_proxy leading dot",
       {{"http_proxy", "http://p:3128"}, {"NO_PROXY", ".Example."}},
       "http://a.example/",
       std::nullopt},
      {"no_proxy is no suffix of a word",
       {{"http_proxy", "http://p:3128"}, {"no_proxy", "ample"}},
       "http://a.example/",
       http},
      {"no_proxy network",
       {{"http_proxy", "http://p:3128"}, {"no_proxy", "10.0.0.0/8"}},
       "http://10.1.2.3/",
       std::nullopt},
      {"no_proxy other network",
       {{"http_proxy", "http://p:3128"}, {"no_proxy", "10.0.0.0/16"}},
       "http://10.1.2.3/",
       http},
      {"no_proxy star",
       {{"http_proxy", "http://p:3128"}, {"no_proxy", "*"}},
       "http://a.example/",
       std::nullopt},
      {"no_proxy small letters first",
       {{"http_proxy", "http://p:3128"}, {"no_proxy", "other"}, {"NO_PROXY", "example"}},
       "http://a.example/",
       http},
      {"::1", {{"http_proxy", "http://p:3128"}}, "http://[::1]:8080/", std::nullopt},
      {"127.0.0.0/8", {{"http_proxy", "http://p:3128"}}, "http://127.9.9.9/", std::nullopt},
      {"127.0.0.0/8 as IPv6",
       {{"http_proxy", "http://p:3128"}},
       "http://[::ffff:127.9.9.9]/",
       std::nullopt},
      {"another IPv4 address as IPv6",
       {{"http_proxy", "http://p:3128"}},
       "http://[::ffff:10.0.0.1]/",
       http},
      {"a localhost subdomain",
       {{"http_proxy", "http://p:3128"}},
       "http://app.localhost/",
       std::nullopt},
      {"a name that only starts like loopback",
       {{"http_proxy", "http://p:3128"}},
       "http://127.0.0.1.example/",
       http},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProxyEnvironment env(c.env);
    EXPECT_EQ(proxy_for(c.url), c.proxy);
  }
}

// An error answer that the proxy gave itself, or its refusal of a tunnel, names the proxy (never
// its password) after the text it comes with; the server's own answers are not blamed on it.
TEST(HttpClientProxy, WhatTheProxyAnsweredItselfNamesTheProxy) {
  for (auto refusal :
       {fakes::FakeProxy::Refusal::EmptyBadGateway,
        fakes::FakeProxy::Refusal::AuthenticationRequired, fakes::FakeProxy::Refusal::Forbidden}) {
    fakes::FakeProxy proxy(refusal);
    const std::string named = "http://me:s3cret@127.0.0.1:" + std::to_string(proxy.port());
    ProxyEnvironment env({{"http_proxy", named}, {"https_proxy", named}});
    const std::string note =
        "answered by the proxy " + proxy.url() + " (http_proxy), not by the server";
    HttpResponse answer = get("http://unreachable.example.test/x");
    const bool proxy_own = refusal != fakes::FakeProxy::Refusal::Forbidden;
    EXPECT_EQ(proxy_answer_note(answer.head, answer.body), proxy_own ? note : "")
        << answer.head.status;
    EXPECT_EQ(with_proxy_note("API error 502: ", proxy_answer_note(answer.head, answer.body)),
              proxy_own ? "API error 502: " + note : "API error 502: ");

    // Over https the proxy refuses the tunnel; the failure says so.
    HttpClient client(HttpClientSettings{std::chrono::seconds(5), std::chrono::seconds(10), 0});
    HttpRequest request;
    request.method = "GET";
    request.url = "https://unreachable.example.test/x";
    auto failed = client.fetch(request, {});
    ASSERT_FALSE(failed.has_value());
    const std::string display = failed.error().display();
    EXPECT_NE(display.find("(answered by the proxy " + proxy.url() +
                           " (https_proxy), not by the server)"),
              std::string::npos)
        << display;
    EXPECT_EQ(display.find("s3cret"), std::string::npos) << display;
    EXPECT_EQ(proxy.heard_count(), 2u);
  }
  // The same statuses from a server reached straight, or with a body, are the server's.
  HttpResponseHead straight;
  straight.status = 502;
  EXPECT_EQ(proxy_answer_note(straight, ""), "");
  HttpResponseHead proxied = straight;
  proxied.proxy = ProxyUse{"http://p:3128", "http_proxy"};
  EXPECT_EQ(proxy_answer_note(proxied, "{\"error\":\"upstream\"}"), "");
  EXPECT_EQ(with_proxy_note("body", "note"), "body (note)");
}

// An HTML error page, the proxy's or a server's, is told by its status and its title, never by
// its markup; the proxy is named when the answer came through one.
TEST(HttpClientProxy, AnHtmlErrorPageIsToldByItsStatusAndTitle) {
  fakes::FakeProxy proxy(fakes::FakeProxy::Refusal::BadGatewayPage);
  {
    ProxyEnvironment env(
        {{"http_proxy", "http://me:s3cret@127.0.0.1:" + std::to_string(proxy.port())}});
    HttpResponse page = get("http://unreachable.example.test/x");
    EXPECT_EQ(page.head.status, 502);
    EXPECT_GT(page.body.size(), 2000u);
    EXPECT_EQ(error_answer_text(page.head, page.body),
              fmt::format("502 Bad Gateway, an HTML page titled \"{}\" (through the proxy {} "
                          "(http_proxy))",
                          fakes::FakeProxy::kBadGatewayTitle, proxy.url()));
  }
  fakes::FakeHttpServer server([](const fakes::RecordedRequest&) {
    return fakes::FakeReply::with_body(
        503, "<html><head><TITLE lang=en>\n Down &amp; out &#8211; back\tsoon </TITLE>",
        "text/html");
  });
  HttpResponse straight = get(server.base_url() + "/x");
  EXPECT_EQ(error_answer_text(straight.head, straight.body),
            "503 Service Unavailable, an HTML page titled \"Down & out \u2013 back soon\"");

  struct Case {
    const char* name;
    std::string content_type, body;
    std::optional<std::string_view> otherwise;
    std::string text;
  };
  const std::string long_title(300, 'x');
  const std::vector<Case> cases = {
      {"a JSON body is itself",
       "application/json",
       R"({"error":"down"})",
       {},
       R"({"error":"down"})"},
      {"or what the caller says of it", "text/plain", "oops", "not JSON", "not JSON"},
      {"a page by its first tag",
       "text/plain",
       "\xEF\xBB\xBF \n<!doctype HTML><title>T</title>",
       {},
       "502 Bad Gateway, an HTML page titled \"T\""},
      {"a page without a title", "application/xhtml+xml", "<html><body>down</body></html>", "x",
       "502 Bad Gateway, an HTML page"},
      {"a title that names a credential",
       "text/html",
       "<title>http://me:s3cret@10.0.0.1:3128/?token=s3cret</title>",
       {},
       "502 Bad Gateway, an HTML page titled \"http://10.0.0.1:3128/?token=[REDACTED]\""},
      {"a long title",
       "text/html",
       "<title>" + long_title + "</title>",
       {},
       "502 Bad Gateway, an HTML page titled \"" + long_title.substr(0, 200) + "\u2026\""},
      {"a tag that only starts like a title",
       "text/html",
       "<titles>a</titles><title>b</title>",
       {},
       "502 Bad Gateway, an HTML page titled \"b\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HttpResponseHead head;
    head.status = 502;
    head.content_type = c.content_type;
    EXPECT_EQ(error_answer_text(head, c.body, c.otherwise), c.text);
  }
  // The proxy's own empty answer keeps its note, alone in place of the missing text.
  HttpResponseHead empty;
  empty.status = 502;
  empty.proxy = ProxyUse{"http://p:3128", "https_proxy"};
  EXPECT_EQ(error_answer_text(empty, ""),
            "answered by the proxy http://p:3128 (https_proxy), not by the server");
}

// A proxy variable that libcurl refuses (a mistyped scheme, a syntax error, a password with a
// separator in it) makes it quote the variable in its message: the failure, and the log line
// that records it, say what went wrong without the password.
TEST(HttpClientProxy, AFailureNeverShowsTheProxysPassword) {
  for (const std::string named :
       {"htpp://me:s3cret@127.0.0.1:9", "http://me:s3cret@127.0.0.1:9:x", "me:s3cret@[::1",
        "htpp:me:s3cret@127.0.0.1:9", "http://me:s3/cret@127.0.0.1:9",
        "socks5h://me:s3cret@bad host:9"}) {
    SCOPED_TRACE(named);
    ProxyEnvironment env(every_proxy(named));
    log::CaptureSink sink;
    HttpClient client(HttpClientSettings{std::chrono::seconds(5), std::chrono::seconds(10), 0});
    for (std::string_view url :
         {"http://unreachable.example.test/x", "https://unreachable.example.test/x"}) {
      HttpRequest request;
      request.method = "GET";
      request.url = url;
      auto failed = client.fetch(request, {});
      ASSERT_FALSE(failed.has_value());
      EXPECT_FALSE(failed.error().detail.empty());
      const std::string display = failed.error().display();
      EXPECT_EQ(display.find("s3"), std::string::npos) << display;
      EXPECT_EQ(display.find("cret"), std::string::npos) << display;
    }
    for (const log::Record& r : sink.records()) {
      EXPECT_EQ(r.message.find("s3"), std::string::npos) << r.message;
    }
  }
}

}  // namespace
}  // namespace kestrin::http_client
