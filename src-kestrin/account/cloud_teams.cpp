#include "account/cloud_teams.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "common/utf8.hpp"
#include "http_client/http_client.hpp"
#include "http_client/status_text.hpp"
#include "json/json.hpp"
#include "json/record_reader.hpp"

namespace kestrin::account {

using Json = nlohmann::ordered_json;
using json::FieldResult;
using json::Fields;

// Record readers, found by the record reader through argument-dependent lookup (so they live in
// the records' own namespace).
static FieldResult convert(const Json& v, CloudTeamResponse& out, std::string_view) {
  Fields<Json> f(v, "a team");
  f.required("id", out.id)
      .required("name", out.name)
      .optional("description", out.description)
      .optional("created_at", out.created_at)
      .optional("updated_at", out.updated_at)
      .optional("organization_id", out.organization_id);
  return f.error();
}

static FieldResult convert(const Json& v, CloudMembershipResponse& out, std::string_view) {
  Fields<Json> f(v, "a membership");
  f.required("team", out.team).required("role", out.role);
  return f.error();
}

namespace {

constexpr std::string_view kParseFailed = "Failed to parse Cloud teams response: ";

// The objects of the three records: the reply ("") and, under "/teams/<i>", a membership and its
// "/team". A repeated key there fails the reading; inside values the reply's records do not
// name, it is ignored like the rest of those values.
bool is_record_object(std::string_view pointer) {
  if (pointer.empty()) return true;
  constexpr std::string_view kTeams = "/teams/";
  if (!pointer.starts_with(kTeams)) return false;
  pointer.remove_prefix(kTeams.size());
  size_t digits = 0;
  while (digits < pointer.size() && pointer[digits] >= '0' && pointer[digits] <= '9') ++digits;
  if (digits == 0) return false;
  pointer.remove_prefix(digits);
  return pointer.empty() || pointer == "/team";
}

}  // namespace

std::expected<CloudTeamsListResponse, std::string> parse_cloud_teams_response(
    std::string_view body) {
  json::ReadOptions options;
  options.allow_duplicate_key = [](std::string_view parent, std::string_view) {
    return !is_record_object(parent);
  };
  auto doc = json::parse_strict_located(body, options);
  if (!doc) return std::unexpected(doc.error().display());
  CloudTeamsListResponse reply;
  Fields<Json> f(doc->value, "the teams reply");
  f.required("teams", reply.teams);
  if (const auto& e = f.error()) {
    json::Position at = doc->end_of(e->pointer);
    return std::unexpected(fmt::format("{} at line {} column {}", e->message, at.line, at.column));
  }
  return reply;
}

std::string_view cut_error_text(std::string_view text, size_t max_bytes) {
  return utf8::cut_bytes(text, max_bytes);
}

CloudTeamsClient::CloudTeamsClient(std::string base_url, CloudTeamsClientSettings settings)
    : base_url_(std::move(base_url)), settings_(settings) {
  // The address as the gateway client takes it: trailing slashes are not part of the origin.
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

std::expected<CloudTeamsListResponse, std::string> CloudTeamsClient::fetch(
    const Secret& access_token, std::stop_token st) const {
  const std::string url = fmt::format("{}/api/teams", base_url_);
  http_client::HttpClient client(http_client::HttpClientSettings{std::nullopt, settings_.timeout});
  http_client::HttpRequest request;
  request.method = "GET";
  request.url = url;
  request.headers = {{"Authorization", fmt::format("Bearer {}", access_token.expose())},
                     {"User-Agent", "VexoraStudio"}};

  http_client::HttpResponseHead answered;
  std::string body;
  bool too_long = false;
  auto sent = client.send(
      request, st, [&](const http_client::HttpResponseHead& head) { answered = head; },
      [&](std::string_view bytes) {
        // Ends the transfer at the cap: whatever the service sends, memory stays bounded.
        const size_t room = settings_.max_reply_bytes - body.size();
        body.append(bytes.substr(0, room));
        too_long = bytes.size() > room;
        return !too_long;
      });
  if (!sent && !sent.error().head_received) {
    return std::unexpected(fmt::format("Request failed: {}", sent.error().display()));
  }
  const uint16_t status = answered.status;
  if (status < 200 || status > 299) {
    // A body that broke off counts as empty; an error page is told by its title, and a proxy that
    // gave or carried the answer is named.
    std::string text =
        http_client::error_answer_text(answered, sent ? utf8::repair(body) : std::string());
    return std::unexpected(fmt::format("Cloud API returned {} \u2013 {}",
                                       http_client::status_text(status), cut_error_text(text)));
  }
  if (!sent) return std::unexpected(fmt::format("{}{}", kParseFailed, sent.error().display()));
  if (too_long) {
    return std::unexpected(fmt::format("{}the reply is longer than {} bytes", kParseFailed,
                                       settings_.max_reply_bytes));
  }
  auto reply = parse_cloud_teams_response(body);
  if (!reply) return std::unexpected(fmt::format("{}{}", kParseFailed, reply.error()));
  return reply;
}

}  // namespace kestrin::account
