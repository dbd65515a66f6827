#include "fx_client/client.hpp"

#include <fmt/format.h>

namespace kestrin::fx_client {
namespace {

bool starts_with_loopback_http(std::string_view base) {
  for (std::string_view prefix : {"http://127.0.0.1", "http://localhost", "http://[::1]"}) {
    if (base.starts_with(prefix)) {
      const std::string_view rest = base.substr(prefix.size());
      if (rest.empty() || rest.front() == ':' || rest.front() == '/') return true;
    }
  }
  return false;
}

}  // namespace

std::string strip_fx_address(std::string_view address) {
  while (address.starts_with("https://")) address.remove_prefix(8);
  while (address.starts_with("http://")) address.remove_prefix(7);
  while (address.ends_with('/')) address.remove_suffix(1);
  return std::string(address);
}

std::string slug_path_segment(std::string_view slug) {
  std::string out;
  out.reserve(slug.size());
  for (const char ch : slug) {
    const auto c = static_cast<unsigned char>(ch);
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '-' || c == '_' || c == '~';
    if (plain) {
      out += ch;
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

bool usable_token(std::string_view token) {
  for (const char ch : token) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::string FxClient::git_url(std::string_view slug) const {
  if (!settings.base_url.empty()) {
    return fmt::format("{}/GIT/{}", settings.base_url, slug_path_segment(slug));
  }
  return fmt::format("https://{}/GIT/{}", host, slug_path_segment(slug));
}

std::expected<FxClient, std::string> make_fx_client(
    std::string_view host, Secret token, FxPlatformSettings settings,
    std::shared_ptr<platform::ChildRegistry> children, std::stop_token stop) {
  if (!usable_token(token.expose())) {
    return std::unexpected("The access token holds a control character and cannot be sent");
  }
  while (settings.base_url.ends_with('/')) settings.base_url.pop_back();
  const std::string& base = settings.base_url;
  if (!base.empty() && !base.starts_with("https://") &&
      !(settings.allow_loopback_http && starts_with_loopback_http(base))) {
    return std::unexpected(fmt::format(
        "The self-hosted platform address {} is not an https address", redact_url(base)));
  }
  FxClient client{
      .host = strip_fx_address(host),
      .graphql_url = {},
      .token = std::move(token),
      .http_client = http_client::HttpClient(
          http_client::HttpClientSettings{.connect_timeout = std::nullopt,
                                          .overall_timeout = settings.request_timeout,
                                          .max_redirects = 0}),
      .settings = std::move(settings),
      .children = std::move(children),
      .stop = std::move(stop),
  };
  client.graphql_url = client.settings.base_url.empty()
                           ? fmt::format("https://api-{}/graphql", client.host)
                           : client.settings.base_url + "/graphql";
  return client;
}

}  // namespace kestrin::fx_client
