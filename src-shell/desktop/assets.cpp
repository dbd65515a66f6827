/*
 * Answers app-scheme requests out of the embedded asset table. serve_asset checks the origin, cuts
 * the address down to a table key, looks that key up exactly and picks the content type from the
 * key's ending. For an .html page it also has the policy built and places it both in the headers
 * and in its own copy of the markup. Nothing here keeps state between calls, so an answer depends
 * on the table and the address alone.
 */
#include "desktop/assets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

namespace vexora_studio::desktop {

namespace {

std::string_view content_type_of(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".jpg", "image/jpeg"},        {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  // The comparison is case-sensitive, so "/A.PNG" falls through to the generic type below. Since
  // the answer also carries nosniff, a new kind of asset needs its ending in the table.
  for (const auto& [ext, type] : kTypes) {
    if (path.ends_with(ext)) return type;
  }
  return "application/octet-stream";
}

// Where the page's own head begins; the start of the text when it has none.
size_t head_content_start(std::string_view html) {
  // Lowering works byte for byte and keeps the length, so an offset found in this copy is valid in
  // the original text. A head tag beyond the first 4096 bytes counts as missing.
  std::string lower(html.substr(0, std::min<size_t>(html.size(), 4096)));
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const size_t head = lower.find("<head");
  if (head == std::string::npos) return 0;
  // Looking for the closing bracket skips attributes on the tag. "<html><head>" has "<head" at 6
  // and '>' at 11, so the result is 12.
  const size_t end = lower.find('>', head);
  return end == std::string::npos ? 0 : end + 1;
}

std::string html_attribute(std::string_view text) {
  std::string out;
  for (char c : text) {
    // Single quotes, which the policy is full of, stay as they are because the attribute is
    // written in double quotes.
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

std::string asset_url(std::string_view window_url) {
  while (window_url.starts_with('/')) window_url.remove_prefix(1);
  return fmt::format("{}/{}", kAssetOrigin, window_url);
}

bool is_asset_url(std::string_view url) {
  return url.starts_with(kAssetOrigin) && url.size() > kAssetOrigin.size() &&
         url[kAssetOrigin.size()] == '/';
}

std::string content_security_policy(const app_config::EmbeddedAssets& assets,
                                    std::string_view path) {
  std::string scripts = fmt::format("'self' {}", kAssetOrigin);
  for (const auto& h : assets.script_hashes) scripts += " " + h;
  // A page without an entry of its own gets just the shared hashes.
  if (auto page = assets.page_hashes.find(std::string(path)); page != assets.page_hashes.end()) {
    for (const auto& h : page->second) scripts += " " + h;
  }
  return fmt::format(
      "default-src 'self' {0}; script-src {1}; style-src 'self' {0}; img-src 'self' {0} data:; "
      "font-src 'self' {0}; connect-src 'self' {0} http://127.0.0.1:* ws://127.0.0.1:*; "
      "object-src 'none'; frame-src 'none'; base-uri 'none'; form-action 'none'",
      kAssetOrigin, scripts);
}

AssetResponse serve_asset(const app_config::EmbeddedAssets& assets, std::string_view url) {
  AssetResponse r;
  r.headers.emplace_back("X-Content-Type-Options", "nosniff");
  auto not_found = [&] {
    r.status = 404;
    r.content_type = "text/plain";
    r.body = "Not found";
    return r;
  };
  if (!is_asset_url(url)) return not_found();
  std::string_view path = url.substr(kAssetOrigin.size());
  // "/index.html?v=1#top" becomes "/index.html". Without either mark, find_first_of gives npos and
  // substr keeps the whole path.
  path = path.substr(0, path.find_first_of("?#"));
  // Keys begin with a slash, which is_asset_url has made sure the path does too.
  auto it = assets.files.find(std::string(path));
  if (it == assets.files.end()) return not_found();
  r.content_type = std::string(content_type_of(path));
  r.body = it->second;
  if (path.ends_with(".html")) {
    const std::string policy = content_security_policy(assets, path);
    r.headers.emplace_back("Content-Security-Policy", policy);
    // A policy in a meta tag governs what comes after it, so it has to stand ahead of the page's
    // own scripts.
    const size_t at = head_content_start(r.body);
    r.body.insert(at, fmt::format("<meta http-equiv=\"Content-Security-Policy\" content=\"{}\">",
                                  html_attribute(policy)));
  }
  return r;
}

}  // namespace vexora_studio::desktop
