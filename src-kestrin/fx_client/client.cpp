/*
 * Builds the client that the GraphQL requests and the git upload share, after checking that the
 * token can travel in a header and that the base address is allowed. make_fx_client does these
 * checks once, trims the base address and derives the GraphQL address; git_url later builds on the
 * same trimmed settings. The address and slug helpers are pure text functions that do no name
 * lookup.
 */
#include "fx_client/client.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace kestrin::fx_client {
namespace {

// A host part that names this machine only: 127.0.0.0/8 in dotted-quad form, "localhost" or
// "[::1]".
bool loopback_host(std::string_view host) {
  // For a bracketed address the caller passes the brackets along, so they are part of the text
  // compared here.
  if (host == "localhost" || host == "[::1]") return true;
  int parts = 0;
  int first = -1;
  size_t at = 0;
  while (at <= host.size()) {
    const size_t dot = std::min(host.find('.', at), host.size());
    const std::string_view part = host.substr(at, dot - at);
    // At most three digits keeps value within 999, so the sum below cannot overflow.
    if (part.empty() || part.size() > 3) return false;
    int value = 0;
    for (const char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    if (parts == 0) first = value;
    ++parts;
    at = dot + 1;
  }
  return parts == 4 && first == 127;
}

}  // namespace

bool is_loopback_http_address(std::string_view address) {
  if (!address.starts_with("http://")) return false;
  std::string_view rest = address.substr(7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return false;
  std::string_view host = authority;
  std::string_view port;
  // A bracketed host contains colons itself, so the port is searched for after the closing
  // bracket: "[::1]:8080" splits into "[::1]" and ":8080".
  if (authority.starts_with('[')) {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    host = authority.substr(0, close + 1);
    port = authority.substr(close + 1);
  } else if (const size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon);
  }
  // The port still carries its colon here; a bare ":" or any text after "]" that does not start
  // with a colon is refused.
  if (!port.empty()) {
    if (port.size() < 2 || port.front() != ':') return false;
    for (const char c : port.substr(1)) {
      if (c < '0' || c > '9') return false;
    }
  }
  return loopback_host(host);
}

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
    // Unsigned, so that a byte above 0x7F formats as two hex digits: "a.é" in UTF-8 becomes
    // "a%2E%C3%A9".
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
    // With a signed char, bytes above 0x7F would be negative and fail the test below; as unsigned
    // they pass. An empty token passes too.
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

bool FxClient::plain_http() const { return settings.base_url.starts_with("http://"); }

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
  // Plain http only to this machine: the token then never leaves it.
  if (!base.empty() && !base.starts_with("https://") && !is_loopback_http_address(base)) {
    return std::unexpected(fmt::format(
        "The self-hosted platform address {} is not an https address", redact_url(base)));
  }
  // The initialisers run in member order, so request_timeout is read before settings is moved
  // from. The move also empties what `base` refers to, which is why the GraphQL address is built
  // afterwards from client.settings.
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
