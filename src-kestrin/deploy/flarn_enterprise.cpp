/*
 * Derives what a request to the self-hosted platform needs: a bare host from the settings row, a
 * slug from an app's name and artifact id, and a client from the stored token. resolve_fx_host
 * strips the configured address to a host; with_configured_platform_address reads the row again
 * and compares its stripped form with that host before it takes the full address as the platform's
 * base. That step has to come before fx_client_from_keyring, which hands services.platform to the
 * new client.
 */
#include "deploy/flarn_enterprise.hpp"

#include <fmt/format.h>

#include "common/task.hpp"
#include "common/unicode_case.hpp"
#include "common/utf8.hpp"
#include "db/settings.hpp"

namespace kestrin::deploy {
namespace {

// The three limits fit together: a base of 41, one "-" and a suffix of 8 make exactly 50.
constexpr size_t kMaxSlugChars = 50;
constexpr size_t kSlugBaseChars = 41;
constexpr size_t kSlugSuffixChars = 8;

bool ascii_slug_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

}  // namespace

std::expected<std::string, DeployError> resolve_fx_host(db::Connection& conn) {
  auto row = db::query_settings_row(conn);
  if (!row) return std::unexpected(DeployError::database(row.error().display()));
  // A missing row, a null column and an empty string are reported alike as not configured.
  if (!*row || !(*row)->fx_client_url || (*row)->fx_client_url->empty()) {
    return std::unexpected(
        DeployError::package("Flarn Enterprise host (fx_client_url) is not configured"));
  }
  std::string host = fx_client::strip_fx_address(*(*row)->fx_client_url);
  if (host.empty()) {
    return std::unexpected(
        DeployError::package("Flarn Enterprise host (fx_client_url) is invalid"));
  }
  return host;
}

FxServices with_configured_platform_address(FxServices services, db::Connection& conn,
                                            std::string_view host) {
  if (!services.platform.base_url.empty()) return services;
  auto row = db::query_settings_row(conn);
  if (!row || !*row || !(*row)->fx_client_url) return services;
  std::string address = *(*row)->fx_client_url;
  while (address.ends_with('/')) address.pop_back();
  if (fx_client::is_loopback_http_address(address) &&
      fx_client::strip_fx_address(address) == host) {
    services.platform.base_url = std::move(address);
  }
  return services;
}

std::string slugify_fx_app_name(std::string_view name) {
  if (utf8::trim(name).empty()) return "app";
  const std::string lower = to_lower_full(name);
  // One pass: runs of underscores and white space become one "-", everything outside [a-z0-9-]
  // goes, and runs of "-" (also those the removal brings together) become one.
  std::string slug;
  for (size_t i = 0; i < lower.size();) {
    const utf8::Decoded d = utf8::decode(lower, i);
    // Advanced before the checks, so the continue below moves on past dropped characters and
    // undecodable bytes.
    i += d.length;
    const char32_t c = d.code_point;
    char32_t kept = 0;
    if (d.ok() && (c == '_' || utf8::is_white_space(c))) {
      kept = '-';
    } else if (d.ok() && ascii_slug_char(c)) {
      kept = c;
    } else {
      continue;
    }
    // Looks at the output, not the input: "a_!_b" gives "a-b", because dropping "!" would leave
    // two dashes side by side.
    if (kept == '-' && !slug.empty() && slug.back() == '-') continue;
    slug += static_cast<char>(kept);
  }
  while (slug.starts_with('-')) slug.erase(0, 1);
  while (slug.ends_with('-')) slug.pop_back();
  if (slug.empty()) return "app";
  // Prefixed before the cut, so that the limit covers the prefix too: "2024 Plan" becomes
  // "app-2024-plan".
  if (slug.front() >= '0' && slug.front() <= '9') slug.insert(0, "app-");
  if (slug.size() > kMaxSlugChars) slug.resize(kMaxSlugChars);
  return slug;
}

std::string make_fx_app_slug(std::string_view app_name, std::string_view artifact_id) {
  std::string suffix;
  for (const char ch : artifact_id) {
    if (suffix.size() == kSlugSuffixChars) break;
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 'A' && c <= 'Z') {
      suffix += static_cast<char>(c - 'A' + 'a');
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      suffix += ch;
    }
  }
  std::string base = slugify_fx_app_name(app_name);
  if (suffix.empty()) return base;
  // The base is ASCII, so characters and bytes agree.
  if (base.size() > kSlugBaseChars) base.resize(kSlugBaseChars);
  while (base.ends_with('-')) base.pop_back();
  // "Sales Report" with id "3F2A-91bc-77" gives "sales-report-3f2a91bc". The base starts with a
  // letter, so trimming its dashes cannot empty it.
  return base + "-" + suffix;
}

std::expected<fx_client::FxClient, std::string> fx_client_from_keyring(const FxServices& services,
                                                                       std::string_view host) {
  if (!services.tokens) return std::unexpected("No access token available");
  // The credential store blocks; the read gets a thread of its own.
  auto read = spawn("fx_access_token", [tokens = services.tokens](std::stop_token) {
                // The lambda holds its own shared_ptr, which keeps the store alive while the
                // thread reads.
                return tokens->get_access_token();
              }).await();
  // Failures nest: first the task itself, then the store's read, then a read that succeeded but
  // found no token.
  if (!read)
    return std::unexpected(fmt::format("Access token task panicked: {}", read.error().message));
  if (!*read) {
    return std::unexpected(
        fmt::format("Failed to read access token from keyring: {}", read->error().display()));
  }
  if (!(*read)->token) return std::unexpected("No access token available");
  return fx_client::make_fx_client(host, *(*read)->token, services.platform, services.children,
                                   services.stop);
}

}  // namespace kestrin::deploy
