/*
 * Maps a method and path to a registered endpoint through a tree keyed by path segments. add()
 * walks or grows the tree and stores at its end an index into Impl::routes, where the endpoints
 * live. match() splits the path the same way, lets Impl::find() pick a route by path alone, and
 * only then looks at the method.
 */
#include "http_server/router.hpp"

#include <map>
#include <memory>
#include <optional>
#include <stdexcept>

namespace kestrin::http_server {

// Both route indexes are -1 while no pattern ends there, which find() reports as no match.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literal;
  std::unique_ptr<Node> param;
  std::string param_name;
  // A catch-all ends the pattern, so its route hangs off this node directly.
  std::string catch_all_name;
  int catch_all_route = -1;
  int route = -1;
};

namespace {

struct Route {
  std::string pattern;
  std::vector<std::pair<std::string, Endpoint>> methods;
  std::optional<Endpoint> any;
};

struct Segment {
  size_t begin;
  size_t end;
};

// "/a/b" gives [1,2) and [3,4), "/" gives one empty segment and "/a/" ends with one, so "/a" and
// "/a/" are different routes. Callers check the leading '/' first.
std::vector<Segment> split(std::string_view path) {
  std::vector<Segment> out;
  size_t pos = 1;  // after the leading '/'
  while (true) {
    size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) {
      out.push_back({pos, path.size()});
      break;
    }
    out.push_back({pos, slash});
    pos = slash + 1;
  }
  return out;
}

}  // namespace

struct Router::Impl {
  Node root;
  std::vector<Route> routes;

  // Tries literal, then parameter, then catch-all, and backs out of a branch that fails: with
  // "/a/b/d" and "/a/{x}/c" registered, "/a/b/c" fails under the literal b and then matches with x
  // = b. A failed call leaves params as it found it, since the parameter branch pops what it
  // pushed.
  int find(const Node& node, std::string_view path, const std::vector<Segment>& segs, size_t i,
           std::vector<std::pair<std::string, std::string>>& params) const {
    if (i == segs.size()) return node.route;
    std::string_view seg = path.substr(segs[i].begin, segs[i].end - segs[i].begin);
    if (auto it = node.literal.find(seg); it != node.literal.end()) {
      int r = find(*it->second, path, segs, i + 1, params);
      if (r >= 0) return r;
    }
    if (node.param && !seg.empty()) {
      params.emplace_back(node.param_name, std::string(seg));
      int r = find(*node.param, path, segs, i + 1, params);
      if (r >= 0) return r;
      params.pop_back();
    }
    // Takes the rest of the path, slashes included: "/files/{*p}" gives p = "x/y" for
    // "/files/x/y", but does not match "/files/".
    if (node.catch_all_route >= 0) {
      std::string_view rest = path.substr(segs[i].begin);
      if (!rest.empty()) {
        params.emplace_back(node.catch_all_name, std::string(rest));
        return node.catch_all_route;
      }
    }
    return -1;
  }
};

Router::Router() : impl_(std::make_unique<Impl>()) {}
Router::~Router() = default;
Router::Router(Router&&) noexcept = default;
Router& Router::operator=(Router&&) noexcept = default;

size_t Router::route_count() const { return impl_->routes.size(); }

void Router::add(std::string_view method, std::string_view pattern, Handler handler,
                 RouteOptions options) {
  if (pattern.empty() || pattern.front() != '/') {
    throw std::logic_error("route pattern must start with '/': " + std::string(pattern));
  }
  Node* node = &impl_->root;
  int* slot = nullptr;
  std::vector<Segment> segs = split(pattern);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = pattern.substr(segs[i].begin, segs[i].end - segs[i].begin);
    // A length of 3 leaves name at least one character for front(); "{}" falls to the literal
    // branch, which refuses braces.
    if (seg.size() >= 3 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name.front() == '*') {
        if (i + 1 != segs.size()) {
          throw std::logic_error("catch-all must end the pattern: " + std::string(pattern));
        }
        name.remove_prefix(1);
        if (node->catch_all_route >= 0 && node->catch_all_name != name) {
          throw std::logic_error("conflicting catch-all names: " + std::string(pattern));
        }
        node->catch_all_name = std::string(name);
        slot = &node->catch_all_route;
        break;
      }
      // A node has one parameter child with one name, so "/u/{id}" and "/u/{name}/x" cannot both
      // be registered.
      if (!node->param) {
        node->param = std::make_unique<Node>();
        node->param_name = std::string(name);
      } else if (node->param_name != name) {
        throw std::logic_error("conflicting parameter names: " + std::string(pattern));
      }
      node = node->param.get();
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        throw std::logic_error("malformed pattern segment: " + std::string(pattern));
      }
      auto it = node->literal.find(seg);
      if (it == node->literal.end()) {
        it = node->literal.emplace(std::string(seg), std::make_unique<Node>()).first;
      }
      node = it->second.get();
    }
    if (i + 1 == segs.size()) slot = &node->route;
  }
  // A pattern seen before reuses its Route, so its GET and POST share one entry. split() gives at
  // least one segment, so slot has been set by now.
  if (*slot < 0) {
    *slot = static_cast<int>(impl_->routes.size());
    impl_->routes.push_back(Route{std::string(pattern), {}, std::nullopt});
  }
  Route& route = impl_->routes[*slot];
  Endpoint ep{std::move(handler), options};
  if (method == kAnyMethod) {
    if (route.any) throw std::logic_error("any-method registered twice: " + route.pattern);
    route.any = std::move(ep);
    return;
  }
  for (const auto& [m, _] : route.methods) {
    if (m == method) {
      throw std::logic_error(std::string(method) + " registered twice on " + route.pattern);
    }
  }
  route.methods.emplace_back(std::string(method), std::move(ep));
}

RouteMatch Router::match(std::string_view method, std::string_view path) const {
  RouteMatch m;
  if (path.empty() || path.front() != '/') return m;
  std::vector<Segment> segs = split(path);
  int r = impl_->find(impl_->root, path, segs, 0, m.params);
  if (r < 0) {
    m.params.clear();
    return m;
  }
  // The route found by path is final: with GET on "/a/b" and POST on "/a/{x}", a POST to "/a/b"
  // ends as MethodNotAllowed. m.endpoint points into routes, so a later add() may invalidate it.
  const Route& route = impl_->routes[r];
  const Endpoint* get = nullptr;
  bool has_head = false;
  for (const auto& [name, ep] : route.methods) {
    if (name == method) {
      m.kind = RouteMatch::Kind::Found;
      m.endpoint = &ep;
      return m;
    }
    if (name == "GET") get = &ep;
    if (name == "HEAD") has_head = true;
  }
  // Comes before the any-method endpoint, so a GET handler answers HEAD even where both exist.
  if (method == "HEAD" && get != nullptr) {
    m.kind = RouteMatch::Kind::Found;
    m.endpoint = get;
    m.head_from_get = true;
    return m;
  }
  if (route.any) {
    m.kind = RouteMatch::Kind::Found;
    m.endpoint = &*route.any;
    return m;
  }
  m.kind = RouteMatch::Kind::MethodNotAllowed;
  // The loop above ran to its end, so has_head is settled: GET and POST give "GET,HEAD,POST", and
  // a registered HEAD is not listed twice.
  for (const auto& [name, _] : route.methods) {
    if (!m.allow.empty()) m.allow += ',';
    m.allow += name;
    if (name == "GET" && !has_head) m.allow += ",HEAD";
  }
  m.params.clear();
  return m;
}

}  // namespace kestrin::http_server
