// The application context: configuration, package identity and the granted commands.
#include "app_config/context.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "app_config/icon.hpp"
#include "desktop/thread.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio::app_config {
namespace {

using nlohmann::json;

TEST(AppConfigTest, TheOneMainWindowAndTheBuildAndBundleSettings) {
  const Config c = build_config();
  EXPECT_EQ(c.product_name, "Vexora Studio");
  EXPECT_EQ(c.identifier, "com.vexora.studio");
  EXPECT_FALSE(c.version || c.main_binary_name || c.schema);
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.url, "index.html");
  EXPECT_EQ(w.title, c.product_name);
  EXPECT_EQ(w.width, 1280.0);
  EXPECT_EQ(w.height, 720.0);
  const std::vector<std::pair<const char*, bool>> flags = {
      {"create", w.create},
      {"resizable", w.resizable},
      {"decorations", w.decorations},
      {"visible", w.visible},
      {"focus", w.focus},
      {"closable", w.closable},
      {"center", w.center},
      {"maximized", w.maximized},
      {"fullscreen", w.fullscreen},
      {"zoomHotkeysEnabled", w.zoom_hotkeys_enabled},
      {"transparent", w.transparent},
      {"useHttpsScheme", w.use_https_scheme},
  };
  const std::set<std::string> off = {
      "center", "maximized", "fullscreen", "zoomHotkeysEnabled", "transparent", "useHttpsScheme"};
  for (const auto& [name, value] : flags) EXPECT_EQ(value, !off.contains(name)) << name;
  EXPECT_FALSE(w.x || w.y || w.min_width || w.min_height || w.max_width || w.max_height);
  EXPECT_FALSE(w.theme || w.devtools || w.user_agent || w.parent);

  EXPECT_EQ(c.build.dev_url.scheme, "http");
  EXPECT_EQ(c.build.dev_url.host, "localhost");
  EXPECT_EQ(c.build.dev_url.port, 1420);
  EXPECT_EQ(c.build.dev_url.path, "/");
  EXPECT_EQ(c.build.frontend_dist, "../dist");
  EXPECT_FALSE(c.build.before_dev_command || c.build.before_build_command || c.build.runner);
  EXPECT_EQ(c.bundle.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png",
                                                      "icons/128x128@2x.png", "icons/icon.icns",
                                                      "icons/icon.ico"}));
  EXPECT_EQ(c.bundle.external_bin, (std::vector<std::string>{"binaries/uv"}));

  EXPECT_FALSE(c.security.csp || c.security.dev_csp || c.security.headers);
  EXPECT_TRUE(c.security.capabilities.empty());
  EXPECT_FALSE(c.security.asset_protocol_enabled);
  EXPECT_TRUE(c.security.asset_protocol_scope.empty());
  EXPECT_FALSE(c.app.tray_icon);

  EXPECT_EQ(deep_link_schemes(c), (std::vector<std::string>{"desktop", "vexora-studio"}));
  ASSERT_EQ(c.plugins.size(), 2u);
  EXPECT_EQ(c.plugins.at("updater"), (json{{"endpoints", json::array()}, {"pubkey", ""}}));
}

TEST(AppConfigTest, UrlsAndVersionsParseOrThrow) {
  EXPECT_THROW(parse_url("localhost:1420"), std::invalid_argument);
  EXPECT_THROW(parse_url("http://:1420/"), std::invalid_argument);
  EXPECT_THROW(parse_url("http://h:99999/"), std::invalid_argument);
  EXPECT_EQ(parse_url("http://h").path, "/");

  EXPECT_EQ(parse_semver("0.0.97"), (SemVer{0, 0, 97, "", ""}));
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b5"), (SemVer{1, 2, 3, "rc.1", "b5"}));
  for (const char* bad : {"0.0", "0.0.97.1", "01.0.0", "a.b.c", "1.2.3-", "1.2.3+", "", "1..3"}) {
    EXPECT_THROW(parse_semver(bad), std::invalid_argument) << bad;
  }
}

TEST(DefaultWindowIconTest, TheBundlesLargeIconIsDecodedToRgbaTopRowFirst) {
  namespace fs = std::filesystem;
  const std::vector<std::string> icons = build_config().bundle.icons;
  const fs::path repo_icons = fs::path(KESTRIN_SOURCE_DIR) / "src-shell";
  auto icon = load_window_icon(repo_icons, icons);
  ASSERT_TRUE(icon.has_value()) << icon.error();
  ASSERT_EQ(icon->width, 32u);
  ASSERT_EQ(icon->height, 32u);
  ASSERT_EQ(icon->rgba.size(), 32u * 32u * 4u);
  auto pixel = [&](size_t x, size_t y) {
    const size_t at = (y * icon->width + x) * 4;
    return std::vector<int>(icon->rgba.begin() + at, icon->rgba.begin() + at + 4);
  };
  // Transparent corners around the header band's colour, with white letters on it.
  EXPECT_EQ(pixel(0, 0), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(31, 31), (std::vector<int>{0, 0, 0, 0}));
  EXPECT_EQ(pixel(2, 2), (std::vector<int>{29, 41, 81, 255}));
  size_t white = 0;
  for (size_t i = 0; i < icon->rgba.size(); i += 4) {
    if (icon->rgba[i] == 255 && icon->rgba[i + 1] == 255 && icon->rgba[i + 2] == 255) ++white;
  }
  EXPECT_EQ(white, 102u);

  // Without a 32 x 32 icon that decodes, the first PNG that does, at its own size; without any,
  // an error that says why.
  kestrin::test::TempDir tmp("window-icon");
  fs::create_directories(tmp / "icons");
  { std::ofstream(tmp / "icons" / "32x32.png") << "not an image"; }
  fs::copy_file(repo_icons / "icons" / "128x128@2x.png", tmp / "icons" / "128x128@2x.png");
  auto larger = load_window_icon(tmp.path(), icons);
  ASSERT_TRUE(larger.has_value()) << larger.error();
  EXPECT_EQ(larger->width, 256u);
  EXPECT_EQ(larger->rgba.size(), 256u * 256u * 4u);
  fs::remove(tmp / "icons" / "128x128@2x.png");
  auto none = load_window_icon(tmp.path(), icons);
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("32x32.png is not a PNG image"), std::string::npos) << none.error();
}

TEST(ContextTest, PackageIdentityAndTheGrantedCommandsWithTheirScopes) {
  const Context ctx = create_generated_context({});
  EXPECT_EQ(ctx.package.name, "Vexora Studio");
  EXPECT_EQ(ctx.package.version, (SemVer{0, 0, 97, "", ""}));
  EXPECT_EQ(ctx.package.crate_name, "vexora-studio");
  EXPECT_EQ(ctx.package.authors, "you");
  EXPECT_FALSE(ctx.package.description.empty());
  // The test's program lies beside the build's bundle icons, as the program does.
  ASSERT_TRUE(ctx.default_window_icon.has_value());
  EXPECT_EQ(ctx.default_window_icon->width, 32u);
  EXPECT_EQ(ctx.default_window_icon->height, 32u);
  ASSERT_NE(ctx.assets, nullptr);
  EXPECT_FALSE(ctx.acl_flag);

  const AccessControl& acl = ctx.acl;
  EXPECT_EQ(acl.allowed.size(), 120u);
  size_t entries = 0;
  std::set<std::string> modules;
  for (const auto& [key, grants] : acl.allowed) {
    entries += grants.size();
    modules.insert(key.substr(7, key.find('|') - 7));
    for (const auto& g : grants) {
      EXPECT_EQ(g.context, ExecutionContext::Local) << key;
      EXPECT_EQ(g.windows, (std::vector<std::string>{"main"})) << key;
      EXPECT_TRUE(g.webviews.empty()) << key;
    }
  }
  EXPECT_EQ(entries, 122u);
  EXPECT_EQ(modules.size(), 20u);
  EXPECT_TRUE(acl.denied.empty());

  const std::vector<std::pair<std::string, std::optional<uint64_t>>> scoped = {
      {"plugin:fs|read_file", 1},
      {"plugin:fs|open", 2},
      {"plugin:fs|write", 2},
      {"plugin:fs|write_file", 2},
      {"plugin:opener|open_path", 3},
      {"plugin:http|fetch", 4},
      {"plugin:http|fetch_cancel", 5},
      {"plugin:http|fetch_send", 6},
      {"plugin:http|fetch_read_body", 7},
      {"plugin:http|fetch_cancel_body", 8},
      {"plugin:window|set_title", std::nullopt},
      {"plugin:webview|set_webview_zoom", std::nullopt},
      {"plugin:opener|open_url", std::nullopt},
  };
  for (const auto& [key, scope] : scoped) {
    ASSERT_TRUE(acl.allowed.contains(key)) << key;
    ASSERT_EQ(acl.allowed.at(key).size(), 1u) << key;
    EXPECT_EQ(acl.allowed.at(key)[0].scope_id, scope) << key;
  }
  for (const char* twice : {"plugin:dialog|open", "plugin:dialog|save"}) {
    ASSERT_EQ(acl.allowed.at(twice).size(), 2u);
    EXPECT_EQ(acl.allowed.at(twice)[0], acl.allowed.at(twice)[1]);
  }
  for (const char* absent : {"plugin:fs|mkdir", "plugin:shell|execute", "plugin:deep-link|register",
                             "plugin:clipboard-manager|read_text", "plugin:window|close",
                             "plugin:window|set_size", "plugin:process|exit"}) {
    EXPECT_FALSE(acl.allowed.contains(absent)) << absent;
  }

  auto paths = [](std::vector<std::string> ps) {
    std::vector<json> out;
    for (auto& p : ps) out.push_back(json{{"path", p}});
    return out;
  };
  ASSERT_EQ(acl.command_scopes.size(), 8u);
  EXPECT_EQ(acl.command_scopes.at(1).allow, paths({"*"}));
  const auto user = paths({"$HOME/**", "$DOCUMENT/**", "$DOWNLOAD/**", "$DESKTOP/**"});
  EXPECT_EQ(acl.command_scopes.at(2).allow, user);
  auto opener = paths({"$APPLOG/Vexora Studio.log"});
  opener.insert(opener.end(), user.begin(), user.end());
  EXPECT_EQ(acl.command_scopes.at(3).allow, opener);
  for (uint64_t k = 4; k <= 8; ++k) {
    ASSERT_EQ(acl.command_scopes.at(k).allow.size(), 1u);
    const std::string url = acl.command_scopes.at(k).allow[0].at("url");
    EXPECT_TRUE(url.starts_with("https://")) << url;
    EXPECT_TRUE(url.ends_with("/user_management/*")) << url;
  }
  for (const auto& [k, s] : acl.command_scopes) EXPECT_TRUE(s.deny.empty()) << k;
  ASSERT_EQ(acl.global_scopes.size(), 1u);
  EXPECT_EQ(acl.global_scopes.at("opener").allow, (std::vector<json>{{{"url", "mailto:*"}},
                                                                     {{"url", "tel:*"}},
                                                                     {{"url", "http://*"}},
                                                                     {{"url", "https://*"}}}));

  // Nine empty scope caches: one per scope key and one for the global scopes.
  ASSERT_EQ(ctx.command_scope_caches.size(), 8u);
  for (const auto& [k, cache] : ctx.command_scope_caches) EXPECT_TRUE(cache->values.empty());
  ASSERT_NE(ctx.global_scope_cache, nullptr);
  EXPECT_TRUE(ctx.global_scope_cache->values.empty());
}

TEST(ContextThreadTest, RunsOnAThreadWithTheAskedStackAndWaitsForIt) {
  size_t stack = 0;
  char name[32] = {};
  auto r = desktop::run_on_thread("gen-context", 8 * 1024 * 1024, [&] {
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    pthread_attr_getstacksize(&attr, &stack);
    pthread_attr_destroy(&attr);
    pthread_getname_np(pthread_self(), name, sizeof(name));
  });
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_GE(stack, 8u * 1024 * 1024);
  EXPECT_STREQ(name, "gen-context");
  // A stack the system cannot give is a failure, not a thread with another stack.
  auto too_small = desktop::run_on_thread("small", 16, [] {});
  EXPECT_FALSE(too_small.has_value());
}

}  // namespace
}  // namespace vexora_studio::app_config
