/*
 * Assembles the application context in one pass: settings, embedded files, icon, package identity,
 * permission manifests, access tables and the caches for their scopes. The order matters in two
 * places, since the icon is looked up by the names in the finished settings and the caches are
 * made from the finished access tables. A missing icon is tolerated, while a version or URL that
 * does not parse throws out of create_generated_context.
 */
#include "app_config/context.hpp"

#include <fmt/format.h>

#include <charconv>
#include <stdexcept>

#include "app_config/icon.hpp"

namespace vexora_studio::app_config {

namespace {

// Accepts plain decimal digits that fit 64 bits. "0" passes but "01" does not, and an empty part,
// a sign or trailing text fails too. The whole version text is passed along only for the error
// message.
uint64_t parse_number(std::string_view s, std::string_view whole) {
  uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() ||
      (s.size() > 1 && s[0] == '0')) {
    throw std::invalid_argument(fmt::format("not a semantic version: {}", whole));
  }
  return v;
}

std::map<std::string, PermissionManifest> published_manifests() {
  auto set = [](std::vector<std::string> perms) {
    PermissionManifest m;
    m.sets["default"] = std::move(perms);
    return m;
  };
  std::map<std::string, PermissionManifest> m;
  for (const char* core :
       {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window"}) {
    m[std::string("core:") + core] = set({"core:" + std::string(core) + ":default"});
  }
  // An empty "default" set is still a set; oauth below has no set at all.
  m["clipboard-manager"] = set({});
  m["deep-link"] = set({"allow-get-current"});
  m["dialog"] = set({"allow-message", "allow-save", "allow-open"});
  m["fs"] = set({});
  m["http"] = set({"allow-fetch", "allow-fetch-cancel", "allow-fetch-send", "allow-fetch-read-body",
                   "allow-fetch-cancel-body"});
  m["log"] = set({"allow-log"});
  m["oauth"] = PermissionManifest{};
  m["opener"] = set({"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"});
  // These lists do not drive the grants: "allow-exit" is published here, yet build_access_control
  // grants only restart for this plug-in.
  m["process"] = set({"allow-exit", "allow-restart"});
  m["shell"] = set({"allow-open"});
  m["updater"] =
      set({"allow-check", "allow-download", "allow-install", "allow-download-and-install"});
  return m;
}

}  // namespace

std::string SemVer::text() const {
  std::string s = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) s += "-" + pre;
  if (!build.empty()) s += "+" + build;
  return s;
}

SemVer parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is cut off first because it may itself contain a dash: "1.2.3+a-b" has build
  // "a-b" and no pre-release part.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    v.build = std::string(core.substr(plus + 1));
    core = core.substr(0, plus);
    if (v.build.empty())
      throw std::invalid_argument(fmt::format("not a semantic version: {}", text));
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    v.pre = std::string(core.substr(dash + 1));
    core = core.substr(0, dash);
    if (v.pre.empty()) throw std::invalid_argument(fmt::format("not a semantic version: {}", text));
  }
  const size_t a = core.find('.');
  // Without the test for npos, a + 1 would wrap to 0 and the search would start over from the
  // beginning. For "0.0.97" the dots are at 1 and 3, giving 0, 0 and 97; a third dot would land in
  // the patch text and fail there.
  const size_t b = a == std::string_view::npos ? a : core.find('.', a + 1);
  if (b == std::string_view::npos) {
    throw std::invalid_argument(fmt::format("not a semantic version: {}", text));
  }
  v.major = parse_number(core.substr(0, a), text);
  v.minor = parse_number(core.substr(a + 1, b - a - 1), text);
  v.patch = parse_number(core.substr(b + 1), text);
  return v;
}

Context create_generated_context(EmbeddedAssets assets) {
  Context ctx;
  ctx.config = build_config();
  ctx.assets = std::make_unique<const EmbeddedAssets>(std::move(assets));
  // Without an icon the application still starts; nothing is logged, as no log back end is
  // installed this early in the start.
  if (auto icon = load_default_window_icon(ctx.config.bundle.icons)) {
    ctx.default_window_icon = std::move(*icon);
  }
  ctx.package.name = std::string(kProductName);
  ctx.package.version = parse_semver(kPackageVersion);
  ctx.package.authors = "you";
  ctx.package.description = "A desktop studio for research and data apps";
  ctx.package.crate_name = kPackageSlug;
  ctx.manifests = published_manifests();
  ctx.acl = build_access_control();
  for (const auto& [key, scope] : ctx.acl.command_scopes) {
    // Held by pointer because the mutex inside can be neither copied nor moved, while the context
    // itself has to be movable.
    ctx.command_scope_caches.try_emplace(key, std::make_unique<ScopeCache>());
  }
  ctx.global_scope_cache = std::make_unique<ScopeCache>();
  return ctx;
}

}  // namespace vexora_studio::app_config
