/*
 * Decides whether a path or an address is within a scope of deny entries, allow entries and paths
 * the user chose. Each check first brings its input into a normal form, then hands it to decide
 * together with a matcher for one pattern. Path patterns may begin with a folder variable, which
 * is filled in from the PathResolver at each check. Paths can be compared as written or with links
 * resolved, and patterns and chosen paths must be taken in the same form as the path. The chosen
 * paths are kept per plug-in behind a mutex.
 */
#include "desktop/scope.hpp"

#include <cctype>
#include <iterator>
#include <optional>
#include <string>

namespace vexora_studio::desktop {

namespace fs = std::filesystem;

// Compares bytes and gives '/' no special meaning, so a '*' can run across folder borders. After a
// mismatch the last '*' takes one more byte and matching resumes behind it. For "a*c" on "abcc",
// the '*' first takes nothing, then "b", then "bc", and the final 'c' matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one back-tracking point per '*' run, linear in practice.
  size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so the pattern matches only if nothing but '*' was left: "/a*" matches
  // "/a".
  return p == pattern.size();
}

namespace {

std::optional<fs::path> base_folder(std::string_view var, const PathResolver& r, bool real) {
  // Starts as an error, so an unknown variable ends the same way as a folder that cannot be
  // determined.
  std::expected<fs::path, std::string> dir = std::unexpected(std::string());
  if (var == "HOME") {
    dir = r.home_dir();
  } else if (var == "DOCUMENT") {
    dir = r.document_dir();
  } else if (var == "DOWNLOAD") {
    dir = r.download_dir();
  } else if (var == "DESKTOP") {
    dir = r.desktop_dir();
  } else if (var == "APPLOG") {
    dir = r.app_log_dir();
  } else if (var == "APPDATA") {
    dir = r.app_data_dir();
  } else if (var == "RESOURCE") {
    dir = r.resource_dir();
  }
  if (!dir) return std::nullopt;
  if (real) {
    std::error_code ec;
    // Resolves links in the part that exists and keeps the rest, so a folder not yet created still
    // gets a path.
    auto resolved = fs::weakly_canonical(*dir, ec);
    if (ec) return std::nullopt;
    return resolved;
  }
  return dir->lexically_normal();
}

// The pattern with its base-folder variable replaced; none when the variable is unknown.
std::optional<std::string> expand(std::string_view pattern, const PathResolver& r, bool real) {
  if (pattern.empty() || pattern[0] != '$') return std::string(pattern);
  size_t end = 1;
  while (end < pattern.size() && std::isupper(static_cast<unsigned char>(pattern[end]))) ++end;
  auto base = base_folder(pattern.substr(1, end - 1), r, real);
  if (!base) return std::nullopt;
  std::string out = base->string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  out.append(pattern.substr(end));
  return out;
}

// `chosen`: whether a path the user chose admits the text; false for addresses.
template <class Match, class Chosen>
bool decide(const ResolvedScope& s, std::string_view member, Match&& match, Chosen&& chosen) {
  // Entries that are not objects, or lack a string under the member, are skipped and so neither
  // deny nor allow.
  auto any = [&](const std::vector<nlohmann::json>& entries) {
    for (const auto& e : entries) {
      if (!e.is_object() || !e.contains(member) || !e[member].is_string()) continue;
      if (match(e[member].get_ref<const std::string&>())) return true;
    }
    return false;
  };
  // A matching deny entry wins over both allow entries and the user's choice; the choice is
  // consulted only when no allow entry matches.
  return !any(s.deny) && (any(s.allow) || chosen());
}

// Whether `path` (absolute, lexically normal) is the chosen path or, by its kind, below it.
bool chosen_admits(const ChosenPath& c, const fs::path& chosen, const fs::path& path) {
  if (path == chosen) return true;
  if (c.kind == ChosenPath::Kind::File) return false;
  // Direct children only: /a/b admits /a/b/c but not /a/b/c/d. The filename test rejects "/a/b/",
  // whose parent is also /a/b.
  if (c.kind == ChosenPath::Kind::Directory) {
    return path.has_filename() && path.parent_path() == chosen;
  }
  // Compares whole components, so /a/b does not admit /a/bc, as a plain string prefix would.
  auto p = path.begin();
  for (auto part = chosen.begin(); part != chosen.end(); ++part, ++p) {
    if (part->empty() && std::next(part) == chosen.end()) break;  // a trailing separator
    if (p == path.end() || *p != *part) return false;
  }
  return p != path.end();
}

bool any_chosen(const ResolvedScope& s, const fs::path& path, bool real) {
  for (const auto& c : s.chosen) {
    if (chosen_admits(c, real ? c.real : c.path, path)) return true;
  }
  return false;
}

// RFC 3986's removal of dot segments, applied to the path of a hierarchical address.
std::string without_dot_segments(std::string_view url) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return std::string(url);
  const size_t path_begin = url.find('/', sep + 3);
  if (path_begin == std::string_view::npos) return std::string(url);
  // The query and fragment are cut off here and put back untouched, so dots in them are kept.
  size_t path_end = url.find_first_of("?#", path_begin);
  if (path_end == std::string_view::npos) path_end = url.size();
  std::string_view path = url.substr(path_begin, path_end - path_begin);
  std::vector<std::string_view> out;
  size_t i = 1;
  while (true) {
    size_t slash = path.find('/', i);
    std::string_view seg =
        path.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    const bool last = slash == std::string_view::npos;
    // Percent-encoded dots count as dots. A dot segment at the end leaves an empty one behind to
    // keep the final slash: "/a/b/.." becomes "/a/".
    if (seg == "." || seg == "%2e" || seg == "%2E") {
      if (last) out.emplace_back();
    } else if (seg == ".." || seg == "%2e%2e" || seg == "%2E%2E" || seg == ".%2e" ||
               seg == "%2e." || seg == ".%2E" || seg == "%2E.") {
      // At the root there is nothing to remove, so "/../x" becomes "/x".
      if (!out.empty()) out.pop_back();
      if (last) out.emplace_back();
    } else {
      out.push_back(seg);
    }
    if (last) break;
    i = slash + 1;
  }
  std::string result(url.substr(0, path_begin));
  for (auto seg : out) {
    result += '/';
    result.append(seg);
  }
  if (out.empty()) result += '/';
  result.append(url.substr(path_end));
  return result;
}

}  // namespace

std::optional<ChosenPath> ChosenPath::of(const fs::path& chosen, Kind kind) {
  if (!chosen.is_absolute()) return std::nullopt;
  ChosenPath c;
  c.path = chosen.lexically_normal();
  // "/a/b/" is stored as "/a/b", because the comparisons work on paths without a trailing
  // separator. The root has no relative part and stays "/".
  if (!c.path.has_filename() && c.path.has_relative_path()) c.path = c.path.parent_path();
  std::error_code ec;
  c.real = fs::weakly_canonical(c.path, ec);
  if (ec) return std::nullopt;
  c.kind = kind;
  return c;
}

bool ResolvedScope::allows_path(const fs::path& path, const PathResolver& resolver) const {
  if (!path.is_absolute()) return false;
  const fs::path normal = path.lexically_normal();
  const std::string text = normal.string();
  return decide(
      *this, "path",
      [&](const std::string& pattern) {
        if (pattern == "*") return true;
        auto expanded = expand(pattern, resolver, false);
        return expanded && glob_match(*expanded, text);
      },
      [&] { return any_chosen(*this, normal, false); });
}

bool ResolvedScope::allows_real_path(const fs::path& path, const PathResolver& resolver) const {
  if (!path.is_absolute()) return false;
  const fs::path normal = path.lexically_normal();
  const std::string text = normal.string();
  return decide(
      *this, "path",
      [&](const std::string& pattern) {
        if (pattern == "*") return true;
        auto expanded = expand(pattern, resolver, true);
        return expanded && glob_match(*expanded, text);
      },
      [&] { return any_chosen(*this, normal, true); });
}

void ChosenPaths::add(std::string_view plugin, ChosenPath chosen) {
  std::lock_guard lock(mu_);
  auto& list = chosen_[std::string(plugin)];
  for (const auto& c : list) {
    // All three fields must agree to count as a duplicate; the same path with another kind or
    // another resolved target is added as a further entry.
    if (c.path == chosen.path && c.real == chosen.real && c.kind == chosen.kind) return;
  }
  list.push_back(std::move(chosen));
}

std::vector<ChosenPath> ChosenPaths::of(std::string_view plugin) const {
  std::lock_guard lock(mu_);
  auto it = chosen_.find(plugin);
  // Returns a copy made under the lock, so the caller can go through it while other threads add.
  return it == chosen_.end() ? std::vector<ChosenPath>{} : it->second;
}

bool ResolvedScope::allows_url(std::string_view url) const {
  for (char c : url) {
    // Spaces and control characters refuse the address outright. Without the cast, bytes from 0x80
    // on would be negative where char is signed and be refused too.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  std::string text = without_dot_segments(url);
  // Schemes compare without case.
  for (char& c : text) {
    // Stops at the first colon, so the host and path keep their case and patterns must match them
    // exactly.
    if (c == ':') break;
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return decide(
      *this, "url", [&](const std::string& pattern) { return glob_match(pattern, text); },
      [] { return false; });
}

}  // namespace vexora_studio::desktop
