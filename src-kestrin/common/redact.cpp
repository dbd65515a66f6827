#include "common/redact.hpp"

namespace kestrin {

std::string redact_url(std::string_view url) {
  size_t scheme = url.find("://");
  size_t auth_start = scheme == std::string_view::npos ? 0 : scheme + 3;
  if (scheme == std::string_view::npos && url.substr(0, 2) == "//") auth_start = 2;
  size_t auth_end = url.find_first_of("/?#", auth_start);
  if (auth_end == std::string_view::npos) auth_end = url.size();
  std::string_view authority = url.substr(auth_start, auth_end - auth_start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string out(url.substr(0, auth_start));
  out.append(authority.substr(at + 1));
  out.append(url.substr(auth_end));
  return out;
}

}  // namespace kestrin
