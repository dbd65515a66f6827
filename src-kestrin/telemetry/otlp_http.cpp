/*
 * Posts one protobuf body to an OTLP endpoint and reports status or transport error as a value,
 * and parses the key=value lists used for headers and resource attributes.
 */
#include "telemetry/otlp_http.hpp"

#include "common/text.hpp"

namespace kestrin::telemetry {

OtlpPostResult post_otlp_protobuf(const http_client::HttpClient& client,
                                  const OtlpEndpoint& endpoint, std::string_view body,
                                  std::stop_token st) {
  http_client::HttpRequest request;
  request.url = endpoint.url;
  request.headers.emplace_back("Content-Type", "application/x-protobuf");
  for (const auto& h : endpoint.headers) request.headers.push_back(h);
  request.body = body;
  request.timeout = endpoint.timeout;
  OtlpPostResult result;
  auto sent = client.send(
      request, std::move(st),
      [&](const http_client::HttpResponseHead& head) { result.status = head.status; },
      [](std::string_view) { return true; });
  // The head callback may have stored a status before the exchange broke off, so it is reset: 0
  // with an error text means no complete answer.
  if (!sent) {
    result.status = 0;
    result.error = sent.error().display();
  }
  return result;
}

std::vector<std::pair<std::string, std::string>> parse_key_value_list(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    // Splitting comes before percent-decoding, so an encoded comma or equals sign stays inside its
    // item. Only the first equals sign splits: "a=1,junk,b=x=y" gives a with "1" and b with "x=y",
    // and drops "junk".
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key = std::string(trim_blanks(percent_decode(item.substr(0, eq))));
    if (key.empty()) continue;
    out.emplace_back(std::move(key), std::string(trim_blanks(percent_decode(item.substr(eq + 1)))));
  }
  return out;
}

}  // namespace kestrin::telemetry
