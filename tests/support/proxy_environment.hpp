// The proxy variables of this process as a user's shell sets them, for the tests of what the
// program's clients do behind a proxy: set to the given values (every other one unset) while
// the guard lives, then as they were.
#pragma once

#include <stdlib.h>

#include <map>
#include <string>

namespace kestrin::test {

inline constexpr const char* kProxyVariables[] = {"http_proxy", "https_proxy", "all_proxy",
                                                  "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY",
                                                  "no_proxy",   "NO_PROXY",    "grpc_proxy"};

// Every variable that names a proxy, both letter cases, aimed at `url`; no_proxy left unset.
inline std::map<std::string, std::string> every_proxy(const std::string& url) {
  return {{"http_proxy", url}, {"https_proxy", url}, {"all_proxy", url},
          {"HTTP_PROXY", url}, {"HTTPS_PROXY", url}, {"ALL_PROXY", url}};
}

class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const std::map<std::string, std::string>& values) {
    for (const char* name : kProxyVariables) {
      if (const char* v = std::getenv(name)) saved_[name] = v;
      ::unsetenv(name);
    }
    for (const auto& [name, value] : values) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ~ProxyEnvironment() {
    for (const char* name : kProxyVariables) ::unsetenv(name);
    for (const auto& [name, value] : saved_) ::setenv(name.c_str(), value.c_str(), 1);
  }
  ProxyEnvironment(const ProxyEnvironment&) = delete;
  ProxyEnvironment& operator=(const ProxyEnvironment&) = delete;

 private:
  std::map<std::string, std::string> saved_;
};

}  // namespace kestrin::test
