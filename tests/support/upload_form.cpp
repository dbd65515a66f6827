#include "support/upload_form.hpp"

namespace kestrin::test {
namespace {

constexpr std::string_view kBoundary = "kestrin-test-upl0ad-boundary";

}  // namespace

std::string upload_form(const std::vector<std::pair<std::string, std::string>>& fields,
                        std::string_view file_bytes) {
  const std::string dashes = "--" + std::string(kBoundary);
  std::string body;
  for (const auto& [name, value] : fields) {
    body += dashes + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value +
            "\r\n";
  }
  if (!file_bytes.empty()) {
    body += dashes +
            "\r\nContent-Disposition: form-data; name=\"files\"; filename=\"data.csv\"\r\n"
            "Content-Type: text/csv\r\n\r\n" +
            std::string(file_bytes) + "\r\n";
  }
  return body + dashes + "--\r\n";
}

HttpReply post_upload_form(uint16_t port, const std::string& target, const std::string& body) {
  return request(port, "POST", target,
                 {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}},
                 body);
}

}  // namespace kestrin::test
