// The app scheme's answers from the embedded asset table.
#include "desktop/assets.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "page/assets.hpp"

namespace vexora_studio::desktop {
namespace {

std::string header(const AssetResponse& r, std::string_view name) {
  for (const auto& [n, v] : r.headers) {
    if (n == name) return v;
  }
  return "";
}

TEST(AssetSchemeTest, ServesTheTableWithItsTypesAndNothingElse) {
  app_config::EmbeddedAssets assets;
  assets.files = {{"/index.html", "<!DOCTYPE html><HTML><Head lang=en><title>t</title></head>"},
                  {"/main.js", "x()"},
                  {"/style.css", "a{}"},
                  {"/logo.svg", "<svg/>"},
                  {"/data.bin", "\x01"}};
  struct Case {
    std::string url;
    int status;
    std::string type;
  };
  const std::vector<Case> cases = {
      {"app://localhost/main.js", 200, "text/javascript"},
      {"app://localhost/style.css?v=2#top", 200, "text/css"},
      {"app://localhost/logo.svg", 200, "image/svg+xml"},
      {"app://localhost/data.bin", 200, "application/octet-stream"},
      {"app://localhost/index.html", 200, "text/html"},
      {"app://localhost/missing.js", 404, "text/plain"},
      {"app://localhost/", 404, "text/plain"},
      {"app://localhost/../main.js", 404, "text/plain"},
      {"app://localhost//main.js", 404, "text/plain"},
      {"app://localhost", 404, "text/plain"},
      {"app://localhostx/main.js", 404, "text/plain"},
      {"app://other/main.js", 404, "text/plain"},
      {"file:///etc/passwd", 404, "text/plain"},
      {"http://localhost/main.js", 404, "text/plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    AssetResponse r = serve_asset(assets, c.url);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.content_type, c.type);
    EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff");
  }
  EXPECT_EQ(serve_asset(assets, "app://localhost/main.js").body, "x()");
}

TEST(AssetSchemeTest, PagesCarryAPolicyOfTheAppAndTheLoopbackBackend) {
  app_config::EmbeddedAssets assets;
  assets.files = {{"/index.html", "<html><HEAD data-x=\"1\"><title>t</title></head></html>"},
                  {"/bare.html", "<p>no head</p>"}};
  assets.script_hashes = {"'sha256-shared='"};
  assets.page_hashes["/index.html"] = {"'sha256-own='"};
  const std::string policy = content_security_policy(assets, "/index.html");
  for (std::string_view part :
       {"default-src 'self' app://localhost;",
        "script-src 'self' app://localhost "
        "'sha256-shared=' 'sha256-own=';",
        "connect-src 'self' app://localhost http://127.0.0.1:* ws://127.0.0.1:*;",
        "object-src 'none'", "frame-src 'none'", "base-uri 'none'"}) {
    EXPECT_NE(policy.find(part), std::string::npos) << part << " in " << policy;
  }
  EXPECT_EQ(content_security_policy(assets, "/bare.html").find("'sha256-own='"), std::string::npos);

  AssetResponse page = serve_asset(assets, "app://localhost/index.html");
  EXPECT_EQ(header(page, "Content-Security-Policy"), policy);
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"";
  ASSERT_TRUE(page.body.starts_with("<html><HEAD data-x=\"1\">" + meta)) << page.body;
  EXPECT_TRUE(serve_asset(assets, "app://localhost/bare.html").body.starts_with(meta));
  EXPECT_EQ(header(serve_asset(assets, "app://localhost/bare.html"), "Content-Security-Policy"),
            content_security_policy(assets, "/bare.html"));
}

TEST(AssetSchemeTest, TheShippedTableHoldsThePageAndTheFilesItLoads) {
  const auto assets = page::embedded_assets();
  EXPECT_EQ(asset_url("index.html"), "app://localhost/index.html");
  AssetResponse index = serve_asset(assets, asset_url("index.html"));
  ASSERT_EQ(index.status, 200);
  for (const char* file : {"main.js", "style.css"}) {
    EXPECT_NE(index.body.find(fmt::format("\"{}\"", file)), std::string::npos) << file;
    EXPECT_EQ(serve_asset(assets, asset_url(file)).status, 200) << file;
  }
  EXPECT_TRUE(assets.script_hashes.empty());
}

}  // namespace
}  // namespace vexora_studio::desktop
