/*
 * Fills the settings record from constants and reads two things back out of structured data: a URL
 * from its text and the link schemes from the plug-in settings. build_config sets only what
 * differs from the defaults of the structs, and it calls parse_url for the development address, so
 * a malformed constant there makes the whole build throw. deep_link_schemes expects the nesting
 * that build_config writes, and the two must change together.
 */
#include "app_config/config.hpp"

#include <charconv>
#include <stdexcept>

namespace vexora_studio::app_config {

Url parse_url(std::string_view text) {
  auto fail = [&] { return std::invalid_argument("not a URL: " + std::string(text)); };
  const size_t sep = text.find("://");
  // A separator at position 0 would mean an empty scheme.
  if (sep == std::string_view::npos || sep == 0) throw fail();
  Url url;
  url.scheme = std::string(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
  const size_t colon = authority.rfind(':');
  if (colon != std::string_view::npos) {
    std::string_view port = authority.substr(colon + 1);
    // The number must fill the whole rest of the authority and fit 16 bits, so "80a", "65536" and
    // an empty port all fail. "localhost:1420" gives port 1420 and leaves "localhost" as the host;
    // without a colon the port stays 0.
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), url.port);
    if (ec != std::errc() || end != port.data() + port.size() || port.empty()) throw fail();
    authority = authority.substr(0, colon);
  }
  if (authority.empty()) throw fail();
  url.host = std::string(authority);
  return url;
}

Config build_config() {
  Config c;
  c.product_name = std::string(kProductName);
  c.identifier = std::string(kIdentifier);

  WindowConfig main;
  main.label = "main";
  main.url = "index.html";
  main.title = c.product_name;
  main.width = 1280.0;
  main.height = 720.0;
  main.create = true;
  c.windows.push_back(std::move(main));

  c.build.dev_url = parse_url("http://localhost:1420/");
  c.build.frontend_dist = "../dist";

  c.bundle.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png",
                    "icons/icon.icns", "icons/icon.ico"};
  c.bundle.external_bin = {"binaries/uv"};

  c.plugins["deep-link"] = {
      {"desktop", {{"schemes", {std::string(kFrameworkLinkScheme), std::string(kAppLinkScheme)}}}}};
  // The updater refuses settings without "pubkey", so the member stays although it is empty.
  c.plugins["updater"] = {{"endpoints", nlohmann::json::array()}, {"pubkey", ""}};
  return c;
}

std::vector<std::string> deep_link_schemes(const Config& config) {
  std::vector<std::string> out;
  auto it = config.plugins.find("deep-link");
  if (it == config.plugins.end()) return out;
  const auto* schemes = &it->second;
  for (const char* key : {"desktop", "schemes"}) {
    // The check must come before the lookup, because operator[] on a const json object requires
    // the key to exist. A missing level gives an empty list, not an error.
    if (!schemes->is_object() || !schemes->contains(key)) return out;
    schemes = &(*schemes)[key];
  }
  if (!schemes->is_array()) return out;
  for (const auto& s : *schemes) {
    if (s.is_string()) out.push_back(s.get<std::string>());
  }
  return out;
}

}  // namespace vexora_studio::app_config
