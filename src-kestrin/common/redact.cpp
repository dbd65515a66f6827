#include "common/redact.hpp"

#include "common/text.hpp"

namespace kestrin {
namespace {

bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_scheme_char(char c) {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool is_blank(char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7F; }

bool starts_with_ci(std::string_view text, size_t at, std::string_view what) {
  return text.size() - at >= what.size() && ascii_iequals(text.substr(at, what.size()), what);
}

// Schemes whose parsers accept any number of slashes of either kind (even none) before the
// authority: "https:u:pw@host" and "https:\\u:pw@host" carry user-info too.
bool is_special_scheme(std::string_view s) {
  return ascii_iequals(s, "http") || ascii_iequals(s, "https") || ascii_iequals(s, "ws") ||
         ascii_iequals(s, "wss") || ascii_iequals(s, "ftp");
}

// The scheme that ends just before `colon`, or empty when the text there is not one.
std::string_view scheme_before(std::string_view text, size_t colon) {
  size_t j = colon;
  while (j > 0 && is_scheme_char(text[j - 1])) --j;
  while (j < colon && !is_alpha(text[j])) ++j;
  return text.substr(j, colon - j);
}

struct Authority {
  size_t end;       // where the authority stops
  size_t userinfo;  // just past the last user-info '@', or npos
};

// A plain authority ends at the first '/', '?', '#' or blank. Its user-info ends at the last '@'
// before the first '/', '?' or '#', even past a blank, since some parsers take "u:p w@h" as
// user-info. A '\' does not end it here: not every parser reads it as a separator, and one that
// does not keeps "u:p\w@" as user-info.
Authority plain_authority(std::string_view text, size_t start) {
  Authority a{text.size(), std::string_view::npos};
  size_t structural = text.find_first_of("/?#", start);
  if (structural == std::string_view::npos) structural = text.size();
  size_t at = text.substr(0, structural).rfind('@');
  if (at != std::string_view::npos && at >= start) a.userinfo = at + 1;
  size_t from = a.userinfo == std::string_view::npos ? start : a.userinfo;
  for (size_t k = from; k < structural; ++k) {
    if (is_blank(text[k])) {
      a.end = k;
      return a;
    }
  }
  a.end = structural;
  return a;
}

// The same for a URL written percent-encoded inside another one ("?next=https%3A%2F%2Fu%3Ap%40h").
Authority encoded_authority(std::string_view text, size_t start) {
  Authority a{text.size(), std::string_view::npos};
  for (size_t k = start; k < text.size(); ++k) {
    char c = text[k];
    if (c == '/' || c == '?' || c == '#' || c == '&' || is_blank(c) ||
        starts_with_ci(text, k, "%2f") || starts_with_ci(text, k, "%3f") ||
        starts_with_ci(text, k, "%23") || starts_with_ci(text, k, "%5c")) {
      a.end = k;
      break;
    }
    if (c == '@') a.userinfo = k + 1;
    if (starts_with_ci(text, k, "%40")) a.userinfo = k + 3;
  }
  return a;
}

}  // namespace

std::string redact_url(std::string_view url) {
  std::string out;
  out.reserve(url.size());
  size_t done = 0;
  bool found = false;
  auto strip = [&](size_t start, const Authority& a) {
    found = true;
    if (a.userinfo != std::string_view::npos) {
      out.append(url.substr(done, start - done));
      done = a.userinfo;
    }
    return a.end;
  };
  size_t i = 0;
  while (i < url.size()) {
    char c = url[i];
    if (c == ':') {
      std::string_view scheme = scheme_before(url, i);
      if (!scheme.empty()) {
        size_t start = i + 1;
        if (is_special_scheme(scheme)) {
          while (start < url.size() && (url[start] == '/' || url[start] == '\\')) ++start;
          i = strip(start, plain_authority(url, start));
          continue;
        }
        if (url.substr(start, 2) == "//") {
          start += 2;
          i = strip(start, plain_authority(url, start));
          continue;
        }
      }
    } else if (c == '%' && starts_with_ci(url, i, "%3a%2f%2f") && !scheme_before(url, i).empty()) {
      size_t start = i + 9;
      i = strip(start, encoded_authority(url, start));
      continue;
    } else if (c == '/' && url.substr(i, 2) == "//" &&
               (i == 0 || is_blank(url[i - 1]) || url[i - 1] == '"' || url[i - 1] == '\'' ||
                url[i - 1] == '=' || url[i - 1] == '(' || url[i - 1] == '<')) {
      size_t start = i + 2;
      i = strip(start, plain_authority(url, start));
      continue;
    }
    ++i;
  }
  // A bare "user:password@host:port/..." (no scheme) is an authority from its first character.
  if (!found) strip(0, plain_authority(url, 0));
  out.append(url.substr(done));
  return out;
}

}  // namespace kestrin
