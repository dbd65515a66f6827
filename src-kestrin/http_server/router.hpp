// The router: a table of path patterns, each with its handlers per method, matched segment by
// segment. Patterns are exact and case-sensitive ("/a/{id}/b"); a "{name}" segment takes one
// path segment, a last "{*name}" segment takes the rest of the path. At each segment a literal
// wins over a parameter, which wins over a catch-all; when the preferred branch leads nowhere the
// next one is tried. The router is built once and is read-only while it serves.
// Thread-safety: add() from one thread while building; match() from any thread afterwards.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_server/http_types.hpp"

namespace kestrin::http_server {

// Registers a handler for every method.
inline constexpr std::string_view kAnyMethod = "*";

struct Endpoint {
  Handler handler;
  RouteOptions options;
};

struct RouteMatch {
  enum class Kind { Found, NotFound, MethodNotAllowed };
  Kind kind = Kind::NotFound;
  const Endpoint* endpoint = nullptr;
  // Raw (still percent-encoded) values, in pattern order.
  std::vector<std::pair<std::string, std::string>> params;
  // For MethodNotAllowed: the route's methods, e.g. "GET,HEAD,POST".
  std::string allow;
  // The request was HEAD and matched a GET handler: answer without a body.
  bool head_from_get = false;
};

class Router {
 public:
  Router();
  ~Router();
  Router(Router&&) noexcept;
  Router& operator=(Router&&) noexcept;

  // Adds `method` to the route of `pattern`. The same method twice on one pattern, or a
  // malformed pattern, is a programming error and throws std::logic_error.
  void add(std::string_view method, std::string_view pattern, Handler handler,
           RouteOptions options = {});

  RouteMatch match(std::string_view method, std::string_view path) const;

  size_t route_count() const;  // distinct patterns

 private:
  struct Node;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace kestrin::http_server
