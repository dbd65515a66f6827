// The http plug-in: requests of the user interface, sent through the program's HTTP client
// (libcurl) only to addresses the call's scope admits, redirects included.
#include <fmt/format.h>
#include <strings.h>

#include <mutex>
#include <stop_token>

#include "desktop/modules.hpp"
#include "http_client/http_client.hpp"
#include "http_client/status_text.hpp"

namespace vexora_studio::desktop {

using nlohmann::json;

namespace {

struct FetchRequest {
  std::string method = "GET";
  std::string url;
  kestrin::http_client::HttpHeaders headers;
  std::string body;
  long max_redirects = 0;
  std::optional<std::chrono::milliseconds> timeout;
  std::stop_source cancel;
  std::mutex mu;
  bool sent = false;  // guarded by mu
};

struct FetchBody {
  std::string bytes;
};

uint32_t http_rid_arg(const json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_integer() || it->get<int64_t>() < 0) {
    throw std::invalid_argument("missing number argument \"rid\"");
  }
  return it->get<uint32_t>();
}

json http_bytes_json(std::string_view bytes) {
  json out = json::array();
  for (char c : bytes) out.push_back(static_cast<unsigned char>(c));
  return out;
}

// The scope with the sign-in provider's address replaced by the one of the settings.
ResolvedScope effective_scope(const ResolvedScope& scope, const HttpSettings& settings) {
  ResolvedScope out = scope;
  const std::string_view configured = app_config::kSignInApiBase;
  for (auto* list : {&out.allow, &out.deny}) {
    for (auto& entry : *list) {
      if (!entry.is_object() || !entry.contains("url") || !entry["url"].is_string()) continue;
      std::string pattern = entry["url"].get<std::string>();
      if (pattern.starts_with(configured) && settings.sign_in_api_base != configured) {
        pattern = settings.sign_in_api_base + pattern.substr(configured.size());
        entry["url"] = pattern;
      }
    }
  }
  return out;
}

bool http_allows(const CommandCall& c, const HttpSettings& settings, std::string_view url) {
  return c.scope != nullptr && effective_scope(*c.scope, settings).allows_url(url);
}

// The address a Location header leads to from `from`.
std::string redirect_target(const std::string& from, const std::string& location) {
  if (location.find("://") != std::string::npos) return location;
  const size_t scheme = from.find("://");
  if (scheme == std::string::npos) return location;
  const size_t path = from.find('/', scheme + 3);
  const std::string origin = path == std::string::npos ? from : from.substr(0, path);
  if (location.starts_with("/")) return origin + location;
  const size_t last = from.rfind('/');
  return (last != std::string::npos && last > scheme + 2 ? from.substr(0, last + 1)
                                                         : origin + "/") +
         location;
}

}  // namespace

Plugin http_plugin(HttpSettings settings) {
  auto client = std::make_shared<kestrin::http_client::HttpClient>(
      kestrin::http_client::HttpClientSettings{settings.connect_timeout, settings.timeout, 0});
  Plugin p{"http", {}, nullptr};
  p.commands["fetch"] = Command{
      CommandRun::AtOnce, [settings](CommandCall& c) -> CommandResult {
        const json config = c.args.value("clientConfig", c.args);
        auto request = std::make_shared<FetchRequest>();
        request->url = config.value("url", "");
        if (!http_allows(c, settings, request->url)) {
          return std::unexpected(
              std::string("plugin:http|fetch refused: the address is outside the allowed scope"));
        }
        request->method = config.value("method", "GET");
        for (char& ch : request->method)
          ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (auto headers = config.find("headers"); headers != config.end()) {
          if (headers->is_array()) {
            for (const auto& h : *headers) {
              if (h.is_array() && h.size() == 2 && h[0].is_string() && h[1].is_string()) {
                request->headers.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
              }
            }
          } else if (headers->is_object()) {
            for (const auto& [name, value] : headers->items()) {
              if (value.is_string()) request->headers.emplace_back(name, value.get<std::string>());
            }
          }
        }
        if (auto data = config.find("data"); data != config.end() && !data->is_null()) {
          if (data->is_string()) {
            request->body = data->get<std::string>();
          } else if (data->is_array()) {
            for (const auto& b : *data) request->body.push_back(static_cast<char>(b.get<int>()));
          }
        }
        request->max_redirects = config.value("maxRedirections", 0L);
        if (auto t = config.find("connectTimeout"); t != config.end() && t->is_number_integer()) {
          request->timeout = std::chrono::milliseconds(t->get<int64_t>());
        }
        return json(c.app.resources().add(std::move(request)));
      }};
  p.commands["fetch_send"] = Command{
      CommandRun::Task, [settings, client](CommandCall& c) -> CommandResult {
        const uint32_t rid = http_rid_arg(c.args);
        auto request = c.app.resources().get<FetchRequest>(rid);
        if (!request) return std::unexpected(fmt::format("resource id {} is invalid", rid));
        {
          std::lock_guard lock(request->mu);
          if (request->sent) return std::unexpected(std::string("the request was already sent"));
          request->sent = true;
        }
        std::stop_callback on_stop(c.stop, [request] { request->cancel.request_stop(); });
        std::string url = request->url;
        std::string method = request->method;
        std::string body = request->body;
        for (long redirects = 0;; ++redirects) {
          kestrin::http_client::HttpRequest req;
          req.method = method;
          req.url = url;
          req.headers = request->headers;
          req.body = body;
          req.timeout = request->timeout;
          auto answer = client->fetch(req, request->cancel.get_token());
          if (!answer) {
            if (answer.error().kind == kestrin::http_client::HttpFailure::Cancelled) {
              return std::unexpected(std::string("Request canceled"));
            }
            return std::unexpected(answer.error().display());
          }
          const uint16_t status = answer->head.status;
          std::optional<std::string> location;
          for (const auto& [name, value] : answer->head.headers) {
            if (strcasecmp(name.c_str(), "location") == 0) location = value;
          }
          if (status >= 300 && status < 400 && location && redirects < request->max_redirects) {
            url = redirect_target(url, *location);
            if (!http_allows(c, settings, url)) {
              return std::unexpected(std::string(
                  "plugin:http|fetch_send refused: the redirect leads outside the allowed scope"));
            }
            if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
              method = "GET";
              body.clear();
            }
            continue;
          }
          json headers = json::array();
          for (const auto& [name, value] : answer->head.headers) headers.push_back({name, value});
          auto response = std::make_shared<FetchBody>();
          response->bytes = std::move(answer->body);
          const auto reason = kestrin::http_client::reason_phrase(status);
          c.app.resources().close(rid);
          return json{{"status", status},
                      {"statusText", reason ? std::string(*reason) : std::string()},
                      {"url", url},
                      {"headers", headers},
                      {"rid", c.app.resources().add(std::move(response))}};
        }
      }};
  p.commands["fetch_read_body"] =
      Command{CommandRun::AtOnce, [](CommandCall& c) -> CommandResult {
                const uint32_t rid = http_rid_arg(c.args);
                auto body = c.app.resources().get<FetchBody>(rid);
                if (!body) return std::unexpected(fmt::format("resource id {} is invalid", rid));
                c.app.resources().close(rid);
                return http_bytes_json(body->bytes);
              }};
  p.commands["fetch_cancel"] =
      Command{CommandRun::AtOnce, [](CommandCall& c) -> CommandResult {
                const uint32_t rid = http_rid_arg(c.args);
                auto request = c.app.resources().get<FetchRequest>(rid);
                if (!request) return std::unexpected(fmt::format("resource id {} is invalid", rid));
                request->cancel.request_stop();
                return json(nullptr);
              }};
  p.commands["fetch_cancel_body"] =
      Command{CommandRun::AtOnce, [](CommandCall& c) -> CommandResult {
                const uint32_t rid = http_rid_arg(c.args);
                if (!c.app.resources().get<FetchBody>(rid) || !c.app.resources().close(rid)) {
                  return std::unexpected(fmt::format("resource id {} is invalid", rid));
                }
                return json(nullptr);
              }};
  return p;
}

}  // namespace vexora_studio::desktop
