/*
 * Converts pyproject.toml and uv.lock text to toml++ tables and back, and reads or replaces the
 * dependency list inside such a table. An edit runs parse_toml_document, set_project_dependencies,
 * then serialize_toml_document; the uv.lock reader goes through the same parser. Exceptions of the
 * TOML library are turned into error strings at the parse and serialize steps. The only state that
 * outlives a call is the lower-casing facet, which name normalization looks up once and then
 * shares.
 */
#include "environments/pyproject.hpp"

#include <fmt/format.h>

#include <locale>
#include <sstream>

#include "common/utf8.hpp"

namespace kestrin::environments {
namespace {

// The C library's case tables of a UTF-8 locale, when the system has one.
const std::ctype<wchar_t>* unicode_ctype() {
  // A function-local static is initialized by one thread while others wait, so the lookup runs
  // once. The locale is static as well, because the facet pointer is valid only while a locale
  // holding it exists.
  static const std::ctype<wchar_t>* facet = []() -> const std::ctype<wchar_t>* {
    try {
      static const std::locale loc("C.UTF-8");
      return &std::use_facet<std::ctype<wchar_t>>(loc);
    } catch (const std::exception&) {
      return nullptr;
    }
  }();
  return facet;
}

// Simple lower-casing of every character; ASCII without the tables.
std::string to_lower_unicode(std::string_view text) {
  const std::ctype<wchar_t>* facet = unicode_ctype();
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    utf8::Decoded d = utf8::decode(text, i);
    char32_t c = d.code_point;
    if (c >= 'A' && c <= 'Z') {
      c += 'a' - 'A';
    } else if (c >= 0x80 && facet != nullptr && d.ok()) {
      // Without tables, or for a byte sequence that did not decode, the character passes on with
      // its case unchanged.
      c = static_cast<char32_t>(facet->tolower(static_cast<wchar_t>(c)));
    }
    utf8::append(out, c);
    i += d.length;
  }
  return out;
}

}  // namespace

std::expected<PyprojectDocument, std::string> parse_toml_document(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    std::ostringstream out;
    out << e.description() << " at line " << e.source().begin.line << ", column "
        << e.source().begin.column;
    return std::unexpected(out.str());
  }
}

std::expected<std::string, std::string> serialize_toml_document(const PyprojectDocument& doc) {
  try {
    std::ostringstream out;
    out << toml::toml_formatter(doc, toml::format_flags::none);
    std::string text = out.str();
    // The formatter ends without a line feed; an empty document stays empty text.
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

std::vector<std::string> read_project_dependencies(const PyprojectDocument& doc) {
  std::vector<std::string> out;
  // Indexing a missing key or a value that is no table yields an empty view in toml++, so this one
  // null check covers each level.
  const toml::array* deps = doc["project"]["dependencies"].as_array();
  if (deps == nullptr) return out;
  for (const toml::node& item : *deps) {
    if (const auto* s = item.as_string()) out.push_back(s->get());
  }
  return out;
}

std::expected<void, std::string> set_project_dependencies(PyprojectDocument& doc,
                                                          const std::vector<std::string>& deps) {
  toml::table* project = doc["project"].as_table();
  if (project == nullptr) {
    return std::unexpected(std::string("pyproject.toml is missing a [project] section"));
  }
  toml::array array;
  for (const auto& d : deps) array.push_back(d);
  // The whole value is replaced, so items that are not strings, which read_project_dependencies
  // skips, are gone after a read followed by a set.
  project->insert_or_assign("dependencies", std::move(array));
  return {};
}

std::string normalize_package_name(std::string_view requirement) {
  // Without an at sign, find gives npos and substr keeps everything. "My_Pkg[extra]>=1.0" is cut
  // at the bracket to "My_Pkg" and ends as "my-pkg"; "My.Pkg @ ./dir" gives "My.Pkg " and, once
  // trimmed, the same name.
  std::string_view name = requirement.substr(0, requirement.find('@'));
  name = name.substr(0, name.find_first_of("!;<=>[~"));
  std::string lowered = to_lower_unicode(utf8::trim(name));
  std::string out;
  out.reserve(lowered.size());
  bool in_run = false;
  for (char c : lowered) {
    if (c == '-' || c == '_' || c == '.') {
      // Only the first separator of a run writes a hyphen: "a-_.b" becomes "a-b".
      if (!in_run) out += '-';
      in_run = true;
    } else {
      out += c;
      in_run = false;
    }
  }
  return out;
}

std::string format_dependency_listing(std::string_view action,
                                      const std::vector<std::string>& deps) {
  std::string out = action == "install"  ? "Installed. Current dependencies:"
                    : action == "remove" ? "Removed. Current dependencies:"
                                         : "Current dependencies:";
  out += '\n';
  if (deps.empty()) {
    out += "(no dependencies)";
  } else {
    for (size_t i = 0; i < deps.size(); ++i) {
      if (i > 0) out += '\n';
      out += deps[i];
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> read_uv_lock_packages(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  auto doc = parse_toml_document(text);
  // Callers cannot tell unreadable text from a lock file that lists no packages.
  if (!doc) return out;
  const toml::array* packages = (*doc)["package"].as_array();
  if (packages == nullptr) return out;
  for (const toml::node& item : *packages) {
    const toml::table* t = item.as_table();
    if (t == nullptr) continue;
    const auto* name = (*t)["name"].as_string();
    const auto* version = (*t)["version"].as_string();
    if (name == nullptr || version == nullptr) continue;
    // Entries that repeat a name are kept as separate pairs.
    out.emplace_back(name->get(), version->get());
  }
  return out;
}

}  // namespace kestrin::environments
