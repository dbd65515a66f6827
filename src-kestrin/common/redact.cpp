#include "common/redact.hpp"

#include <algorithm>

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

bool ends_unit(char c) {
  return is_blank(c) || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`';
}

// Whether the authority text `a` ends in ":" and something other than digits, as a host's port
// never does: a password cut short by a '/', '?' or '#' written unencoded in it.
bool has_odd_port(std::string_view a) {
  if (a.empty() || a.front() == '[') return false;
  size_t colon = a.find(':');
  if (colon == std::string_view::npos) return false;
  for (char c : a.substr(colon + 1)) {
    if (c < '0' || c > '9') return true;
  }
  return false;
}

// A plain authority ends at the first '/', '?', '#' or blank. Its user-info ends at the last '@'
// before the first '/', '?' or '#', even past a blank, since some parsers take "u:p w@h" as
// user-info. A '\' does not end it here: not every parser reads it as a separator, and one that
// does not keeps "u:p\w@" as user-info. "u:p/w@h" (a password with a separator written as it is)
// shows as the host "u" with the port "p"; the user-info then runs to the last '@' before the
// text's next blank or quote.
Authority plain_authority(std::string_view text, size_t start) {
  Authority a{text.size(), std::string_view::npos};
  size_t structural = text.find_first_of("/?#", start);
  if (structural == std::string_view::npos) structural = text.size();
  size_t at = text.substr(0, structural).rfind('@');
  if (at != std::string_view::npos && at >= start) a.userinfo = at + 1;
  if (a.userinfo == std::string_view::npos && structural < text.size() &&
      has_odd_port(text.substr(start, structural - start))) {
    size_t unit_end = structural;
    while (unit_end < text.size() && !ends_unit(text[unit_end])) ++unit_end;
    size_t later = text.substr(0, unit_end).rfind('@');
    if (later != std::string_view::npos && later > structural) {
      a.userinfo = later + 1;
      structural = text.find_first_of("/?#", a.userinfo);
      if (structural == std::string_view::npos) structural = text.size();
    }
  }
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

// A query or fragment parameter whose name says it holds a secret ("api_key", "access_token",
// "X-Amz-Signature", "client_secret", "password", "auth" ...), compared decoded and in lower case.
bool is_secret_name(std::string_view raw) {
  std::string name = percent_decode(raw, true);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::string_view kWords[] = {"key", "token", "secret", "passw",
                                                "pwd", "sig",   "auth"};
  for (std::string_view w : kWords) {
    if (name.find(w) != std::string::npos) return true;
  }
  return false;
}

bool ends_plain_value(char c) {
  return c == '&' || c == '#' || is_blank(c) || c == '"' || c == '\'' || c == '<' || c == '>';
}

// The length of a parameter delimiter at `i` ('?', '&', '#', ';' or one of them percent-encoded,
// as in a URL inside another's query), or 0.
size_t delimiter_at(std::string_view text, size_t i, bool& encoded) {
  char c = text[i];
  encoded = false;
  if (c == '?' || c == '&' || c == '#' || c == ';') return 1;
  if (c == '%' && (starts_with_ci(text, i, "%3f") || starts_with_ci(text, i, "%26") ||
                   starts_with_ci(text, i, "%23") || starts_with_ci(text, i, "%3b"))) {
    encoded = true;
    return 3;
  }
  return 0;
}

// Replaces the value of every parameter with a secret-looking name by "[REDACTED]". Values of
// other parameters are searched too, so that a URL carried inside one loses its secrets as well.
std::string redact_secret_values(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    bool encoded = false;
    size_t d = delimiter_at(text, i, encoded);
    if (d == 0) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, d));
    i += d;
    const size_t name_start = i;
    while (i < text.size()) {
      char c = text[i];
      bool inner = false;
      if (c == '=' || ends_plain_value(c) || delimiter_at(text, i, inner) != 0) break;
      if (encoded && starts_with_ci(text, i, "%3d")) break;
      ++i;
    }
    size_t eq = 0;
    if (i < text.size() && text[i] == '=') eq = 1;
    if (encoded && starts_with_ci(text, i, "%3d")) eq = 3;
    std::string_view name = text.substr(name_start, i - name_start);
    out.append(name);
    if (eq == 0 || name.empty()) continue;
    out.append(text.substr(i, eq));
    i += eq;
    if (!is_secret_name(name)) continue;  // its value is searched like the rest
    while (i < text.size() && !ends_plain_value(text[i]) &&
           !(encoded && (starts_with_ci(text, i, "%26") || starts_with_ci(text, i, "%23")))) {
      ++i;
    }
    out.append(kRedacted);
  }
  return out;
}

// The text with the user-info of every URL in it removed; with `whole_is_authority`, a text in
// which no URL is found is read as one bare authority.
std::string strip_user_info(std::string_view url, bool whole_is_authority) {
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
  if (!found && whole_is_authority) strip(0, plain_authority(url, 0));
  out.append(url.substr(done));
  return out;
}

// Schemes whose addresses hold an '@' and no authority: "mailto:someone@example.com".
bool is_address_scheme(std::string_view s) {
  return ascii_iequals(s, "mailto") || ascii_iequals(s, "sip") || ascii_iequals(s, "sips") ||
         ascii_iequals(s, "xmpp");
}

// Within free text, a word (up to a blank, a quote or a parenthesis) that begins with
// "user:password@", bare or after a scheme without slashes ("htpp:me:pw@host"), as a message
// quotes an address its parser refused: the part up to its last '@' goes, the scheme stays. A
// word whose text before the '@' holds no ':' ("someone@example.com") or a '/', '?' or '#' (a
// path), or that is a mail or chat address, is left.
std::string strip_bare_user_info(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (ends_unit(text[i]) || text[i] == '(' || text[i] == ')') {
      out += text[i++];
      continue;
    }
    size_t end = i;
    while (end < text.size() && !ends_unit(text[end]) && text[end] != '(' && text[end] != ')') {
      ++end;
    }
    std::string_view word = text.substr(i, end - i);
    const size_t at = word.rfind('@');
    if (at != std::string_view::npos &&
        word.substr(0, at).find_first_of("/?#") == std::string_view::npos) {
      std::string_view before = word.substr(0, at);
      size_t colon = before.find(':');
      if (colon != std::string_view::npos) {
        size_t keep = 0;
        std::string_view scheme = before.substr(0, colon);
        if (is_address_scheme(scheme)) {
          out.append(word);
          i = end;
          continue;
        }
        if (!scheme.empty() && is_alpha(scheme.front()) &&
            std::all_of(scheme.begin(), scheme.end(), is_scheme_char) &&
            before.find(':', colon + 1) != std::string_view::npos) {
          keep = colon + 1;
        }
        out.append(word.substr(0, keep));
        out.append(word.substr(at + 1));
        i = end;
        continue;
      }
    }
    out.append(word);
    i = end;
  }
  return out;
}

}  // namespace

std::string redact_url(std::string_view url) {
  return redact_secret_values(strip_user_info(url, true));
}

std::string redact_text(std::string_view text) {
  return redact_secret_values(strip_bare_user_info(strip_user_info(text, false)));
}

}  // namespace kestrin
