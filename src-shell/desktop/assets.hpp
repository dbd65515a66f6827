// How the window back end serves the application's own assets: an app scheme whose one host
// serves the entries of the context's asset table and nothing else, each with its content type
// and a content security policy that admits only these assets and the backend's loopback
// addresses.
//
// Thread-safety: plain functions over read-only values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app_config/context.hpp"

namespace vexora_studio::desktop {

inline constexpr std::string_view kAssetScheme = "app";
inline constexpr std::string_view kAssetOrigin = "app://localhost";

// The address of a window's url, a path inside the assets ("index.html").
std::string asset_url(std::string_view window_url);

// True for an address of the application's own assets.
bool is_asset_url(std::string_view url);

struct AssetResponse {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// The policy of the page at `path`: the table's script hashes, shared and the page's own, beside
// its own files; connections to 127.0.0.1 only, on any port, as the backend picks its ports after
// the page has loaded.
std::string content_security_policy(const app_config::EmbeddedAssets& assets,
                                    std::string_view path);

// The answer for `url`: the entry it names, 404 for anything else (another scheme or host, a
// path not in the table). An HTML page carries its policy as a header and as a meta tag at the
// start of its head.
AssetResponse serve_asset(const app_config::EmbeddedAssets& assets, std::string_view url);

}  // namespace vexora_studio::desktop
