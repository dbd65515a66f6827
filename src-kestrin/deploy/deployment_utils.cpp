/*
 * These helpers turn a folder into a deployable package: they generate the entry module, edit its
 * project and lock files, collect wheels and produce the platform files and the archive. The wheel
 * path runs through several of them: update_uv_lock_for_deployment returns the local files the
 * lock named, bundle_wheels copies them and reports the names it could not find, and
 * relock_to_studio_wheels takes that report and runs uv to lock against what the studio ships.
 * write_fx_deploy_files exports requirements from the package, so it belongs after the project and
 * lock edits. No state is kept between calls; the package folder itself carries the result of one
 * step to the next.
 */
#include "deploy/deployment_utils.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <array>
#include <functional>
#include <set>
#include <system_error>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "common/unicode_case.hpp"
#include "common/utf8.hpp"
#include "environments/pyproject.hpp"
#include "environments/shared_session_venv.hpp"
#include "platform/file.hpp"
#include "uv_commands/failure_text.hpp"
#include "uv_commands/ssl_fallback.hpp"
#include "zip/zip_writer.hpp"

namespace kestrin::deploy {

namespace texts {
// The template holds the placeholders that render_entry_shim fills; the other two texts are
// inserted into it.
std::string_view entry_shim_template_source();
std::string_view shim_inline_styles_source();
std::string_view shim_external_stylesheets_source();
}  // namespace texts

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDeploymentUtilsTarget = "kestrin::deploy::deployment_utils";

// The project and lock edits and the requirements text spell this folder as "./wheels", so a new
// name here has to be carried into those literals too.
constexpr std::string_view kWheelsDir = "wheels";
constexpr std::array<std::string_view, 2> kPlainResourceFiles = {"LICENSE", "README"};
// missing_environment_files reports names in this order.
constexpr std::array<std::string_view, 2> kEnvironmentFiles = {"pyproject.toml", "uv.lock"};
// The first "app" is the module, app.py at the package root, and the second the object that module
// exposes. The command needs gunicorn installed, which is why write_fx_deploy_files adds it to the
// requirements.
constexpr std::string_view kProcfileText = "web: gunicorn app:app --workers 4\n";

// Words the Python grammar reserves: a module named by one cannot appear in an import statement.
// Soft keywords such as "match" are left out because they remain valid names. The comparison is
// case-sensitive, so "true" passes while "True" does not.
constexpr std::array<std::string_view, 35> kPythonKeywords = {
    "False", "None",     "True",  "and",    "as",   "assert", "async",  "await",    "break",
    "class", "continue", "def",   "del",    "elif", "else",   "except", "finally",  "for",
    "from",  "global",   "if",    "import", "in",   "is",     "lambda", "nonlocal", "not",
    "or",    "pass",     "raise", "return", "try",  "while",  "with",   "yield"};

// Compares explicit ranges instead of using the locale-dependent character classes, so a byte of a
// multi-byte UTF-8 character is refused. A digit passes from the second position on: "q1" is
// accepted and "1q" is not.
bool is_ascii_identifier(std::string_view part) {
  if (part.empty()) return false;
  for (size_t i = 0; i < part.size(); ++i) {
    const char c = part[i];
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !(digit && i > 0)) return false;
  }
  return std::find(kPythonKeywords.begin(), kPythonKeywords.end(), part) == kPythonKeywords.end();
}

// Strips one suffix only: "a.py.py" becomes "a.py", whose remaining dot then fails the identifier
// check.
std::string_view without_py(std::string_view name) {
  if (name.ends_with(".py")) name.remove_suffix(3);
  return name;
}

// The search resumes behind the inserted text, so a replacement that contains `from` is not
// expanded again. `from` must not be empty, because an empty text is found at every position and
// the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_scheme_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.';
}
bool is_host_char(char c) {
  return is_ascii_letter(c) || is_ascii_digit(c) || c == '-' || c == '.';
}
// The dot admits IPv6 texts that end in dotted IPv4 notation. This checks characters only, not
// whether the groups form a valid address.
bool is_ipv6_char(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// Looks at the entry itself, so a link whose target is gone still counts as existing. When the
// status cannot be read the answer is false, not an exception.
bool exists_no_follow(const fs::path& p) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(p, ec));
}

// The failure text already carries the path and the system's message, so callers pass it on
// unchanged.
std::expected<std::string, std::string> read_text(const fs::path& path) {
  auto failed = [&](const std::error_code& ec) {
    return std::unexpected(fmt::format("Failed to read {}: {}", path.string(), ec.message()));
  };
  auto fd = platform::open_file(path, platform::OpenOptions{});
  if (!fd) return failed(fd.error());
  auto text = platform::read_all(*fd);
  if (!text) return failed(text.error());
  return std::move(*text);
}

// The built wheel of `distribution` at `version` in `folder`: the file of exactly the listed
// name, else one whose version carries a local label ("{dist}-{version}+{label}-{tail}"), the
// first by name when there are several.
std::optional<fs::path> find_wheel(const fs::path& folder, std::string_view listed) {
  const fs::path exact = folder / listed;
  // An exact name wins before the folder is listed, even if labelled builds lie beside it.
  if (exists_no_follow(exact)) return exact;
  // "flarn_embedded-3.0.1-py3-none-any.whl" -> head "flarn_embedded-3.0.1", tail "-py3-..."
  const size_t dist_end = listed.find('-');
  const size_t version_end = listed.find('-', dist_end + 1);
  if (dist_end == std::string_view::npos || version_end == std::string_view::npos) return {};
  // The "+" closes the version: with head "flarn_embedded-3.0.1+" a wheel of version 3.0.10 cannot
  // match.
  const std::string head = fmt::format("{}+", listed.substr(0, version_end));
  const std::string_view tail = listed.substr(version_end);
  std::error_code ec;
  std::vector<std::string> found;
  // Both the constructor and increment report through `ec`, so an unreadable folder ends the loop
  // instead of throwing, and whatever was found until then still counts.
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (!name.starts_with(head) || !name.ends_with(tail)) continue;
    // What lies between head and tail is the label: "flarn_embedded-3.0.1+h1a2b-py3-none-any.whl"
    // leaves "h1a2b". It is a view into `name`, so it must not be used after `name` is moved into
    // the list.
    const std::string_view label =
        std::string_view(name).substr(head.size(), name.size() - head.size() - tail.size());
    // A dash inside the label would mean a further file name field, such as a build tag, between
    // the version and the tail.
    if (label.empty() || label.find('-') != std::string_view::npos) continue;
    std::error_code st;
    if (!it->is_regular_file(st)) continue;
    found.push_back(std::move(name));
  }
  if (found.empty()) return {};
  // Directory order is unspecified; sorting makes the choice among several labelled builds
  // repeatable.
  std::sort(found.begin(), found.end());
  return folder / found.front();
}

std::expected<environments::PyprojectDocument, std::string> read_toml(const fs::path& path) {
  auto text = read_text(path);
  if (!text) return std::unexpected(text.error());
  auto doc = environments::parse_toml_document(*text);
  if (!doc) {
    return std::unexpected(
        fmt::format("Failed to parse {} as TOML: {}", path.string(), doc.error()));
  }
  return std::move(*doc);
}

// The document written anew over `path`; `what` names the file when it cannot be rendered.
std::expected<void, std::string> write_toml(const fs::path& path,
                                            const environments::PyprojectDocument& doc,
                                            std::string_view what) {
  // Rendering comes before the file is opened for writing, so a document that cannot be rendered
  // leaves the existing file untouched.
  auto rendered = environments::serialize_toml_document(doc);
  if (!rendered) {
    return std::unexpected(fmt::format("Failed to serialize {}: {}", what, rendered.error()));
  }
  if (auto written = write_text_to_path(path, *rendered); !written) {
    return std::unexpected(fmt::format("Failed to write {}: {}", path.string(), written.error()));
  }
  return {};
}

}  // namespace

// Checks the parts from left to right. "sales/report.py" passes as "sales" and "report";
// "sales//report.py" fails on the empty part, "sales/class.py" on the keyword and "my-app.py" on
// the dash. These are the same parts that render_entry_shim joins with dots, so a name refused
// here would give a shim that Python cannot import.
bool is_importable_entry(std::string_view app_filename) {
  std::string_view module = without_py(app_filename);
  while (true) {
    const size_t slash = module.find('/');
    if (!is_ascii_identifier(module.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    module.remove_prefix(slash + 1);
  }
}

// Splits the address into scheme, host and port, checks each against its own character set and
// joins them again in one spelling, so equal origins compare equal as text. Scheme "HTTPS" with
// authority "Host:443" gives scheme "https" and host "host" without a port, while port 8443 would
// be kept.
std::optional<std::string> web_origin(std::string_view address) {
  const size_t scheme_end = address.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) return std::nullopt;
  std::string scheme = to_lower_full(address.substr(0, scheme_end));
  // The first-character test can index safely because an empty scheme was refused above.
  if (!std::all_of(scheme.begin(), scheme.end(), is_scheme_char) || !is_ascii_letter(scheme[0])) {
    return std::nullopt;
  }
  std::string_view authority = address.substr(scheme_end + 3);
  // Without any of these delimiters the search gives npos, and substr then keeps the whole rest.
  authority = authority.substr(0, authority.find_first_of("/?#"));
  std::string_view host = authority;
  std::string_view port;
  // A bracketed IPv6 host contains colons itself, so its port is looked for behind the closing
  // bracket and not at the first colon.
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    // The host holds at least "[" and "]" here, so the range between them is valid, if possibly
    // empty; "[]" is refused further down.
    if (!std::all_of(host.begin() + 1, host.end() - 1, is_ipv6_char)) return std::nullopt;
  } else {
    const size_t colon = host.find(':');
    if (colon != std::string_view::npos) {
      port = host.substr(colon);
      host = host.substr(0, colon);
    }
    // "@" is no host character, which refuses "user@host". In "user:word@host" the first colon
    // makes ":word@host" the port, and the digit check refuses that.
    if (!std::all_of(host.begin(), host.end(), is_host_char)) return std::nullopt;
  }
  if (host.empty() || host == "[]") return std::nullopt;
  if (!port.empty()) {
    port.remove_prefix(1);  // ':'
    // A colon with nothing behind it is refused, not read as the default port.
    if (port.empty() || port.size() > 5 ||
        !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      return std::nullopt;
    }
  }
  // A browser names an origin without the default port of its scheme.
  if ((scheme == "https" && port == "443") || (scheme == "http" && port == "80")) port = {};
  std::string origin = fmt::format("{}://{}", scheme, to_lower_full(host));
  if (!port.empty()) origin += fmt::format(":{}", port);
  return origin;
}

namespace {
// `origin` as web_origin writes it.
bool loopback_origin(std::string_view origin) {
  std::string_view host = origin.substr(origin.find("://") + 3);
  // The port may follow the bracket, hence a prefix test. Only the compressed spelling of the IPv6
  // loopback address is recognised.
  if (host.starts_with("[")) return host.starts_with("[::1]");
  host = host.substr(0, host.find(':'));
  if (host == "localhost" || host.ends_with(".localhost")) return true;
  // The prefix alone is not enough: a host such as "127.example" is an ordinary name, so the rest
  // must be digits and dots for it to count as an address.
  if (!host.starts_with("127.")) return false;
  return std::all_of(host.begin(), host.end(),
                     [](char c) { return c == '.' || (c >= '0' && c <= '9'); });
}
}  // namespace

// Keeps the text as given, not its normalised form, and keeps duplicates; python_origin_list does
// both of those steps later. A "*" has no origin and therefore drops out.
std::vector<std::string> studio_origins(const std::vector<std::string>& allowed_origins) {
  std::vector<std::string> origins;
  for (const std::string& given : allowed_origins) {
    std::optional<std::string> origin = web_origin(given);
    if (origin && !loopback_origin(*origin)) origins.push_back(given);
  }
  return origins;
}

// Duplicates are found after normalisation, so two spellings that differ in case or in a default
// port give one entry, at the position of the first. No usable origin gives "[]", still a valid
// Python list.
std::string python_origin_list(const std::vector<std::string>& origins) {
  std::vector<std::string> kept;
  for (const std::string& given : origins) {
    std::optional<std::string> origin = web_origin(given);
    if (origin && std::find(kept.begin(), kept.end(), *origin) == kept.end()) {
      kept.push_back(std::move(*origin));
    }
  }
  // An origin holds no quote and no backslash, so each one is a plain Python string literal.
  std::string list = "[";
  for (const std::string& origin : kept) {
    if (list.size() > 1) list += ", ";
    list += fmt::format("\"{}\"", origin);
  }
  return list + "]";
}

// Fills the template one placeholder at a time. "sales/report.py" puts "artifacts.sales.report" in
// place of {module_name}. Each later replacement also scans the text inserted by the earlier ones,
// so the inserted style sources must not contain a later placeholder by accident.
std::string render_entry_shim(std::string_view app_filename,
                              const std::vector<std::string>& embedding_origins) {
  std::string module = "artifacts.";
  for (char c : without_py(app_filename)) module += c == '/' ? '.' : c;
  std::string text = with_crlf(texts::entry_shim_template_source());
  replace_all(text, "{module_name}", module);
  // Inserted sources are converted separately because the template got its line ends before the
  // insertion; otherwise the result would mix both kinds.
  replace_all(text, "{inline_index_css}", with_crlf(texts::shim_inline_styles_source()));
  replace_all(text, "{external_stylesheets_css}",
              with_crlf(texts::shim_external_stylesheets_source()));
  replace_all(text, "{embedding_origins}", python_origin_list(embedding_origins));
  return text;
}

std::optional<fs::path> resolve_environment_dir(const std::string& env_name) {
  auto dir = environments::resolve_environment_dir(env_name);
  if (!dir) {
    log::warn(kDeploymentUtilsTarget,
              "[Deployment] Could not read the environment metadata for '{}': {}", env_name,
              dir.error());
    return std::nullopt;
  }
  return *dir;
}

// The error is the bare system message without the path; callers add which file it concerns.
std::expected<void, std::string> write_text_to_path(const fs::path& path, std::string_view text) {
  platform::OpenOptions options;
  options.access = platform::Access::Write;
  options.creation = platform::Creation::CreateIfMissing;
  options.truncate = true;
  options.mode = 0644;
  auto fd = platform::open_file(path, options);
  if (!fd) return std::unexpected(fd.error().message());
  if (auto written = platform::write_all(*fd, text); !written) {
    return std::unexpected(written.error().message());
  }
  return {};
}

std::expected<void, std::string> update_pyproject_for_deployment(const fs::path& path) {
  auto doc = read_toml(path);
  if (!doc) return std::unexpected(doc.error());
  // A parsed document's root is always a table, so "pyproject.toml root is not a table" cannot
  // arise here.
  toml::node* tool = doc->get("tool");
  // insert_or_assign yields an iterator to the stored node, so `tool` points into the document and
  // the edits below land in what is written out. The same holds for `uv`.
  if (tool == nullptr) tool = &doc->insert_or_assign("tool", toml::table{}).first->second;
  toml::table* tool_table = tool->as_table();
  // An existing value of another type is refused, not replaced, and nothing has been written by
  // then.
  if (tool_table == nullptr) return std::unexpected(std::string("[tool] is not a table"));
  toml::node* uv = tool_table->get("uv");
  if (uv == nullptr) uv = &tool_table->insert_or_assign("uv", toml::table{}).first->second;
  toml::table* uv_table = uv->as_table();
  if (uv_table == nullptr) return std::unexpected(std::string("[tool.uv] is not a table"));
  // Replaces an existing find-links value as a whole, so folders of the build machine do not
  // travel with the package. Other keys of [tool.uv] stay.
  uv_table->insert_or_assign("find-links", toml::array{"./wheels"});
  if (auto written = write_toml(path, *doc, "pyproject.toml"); !written) return written;
  log::info(kDeploymentUtilsTarget, "[Deployment] Updated pyproject.toml");
  return {};
}

// Walks the lock's "package" array and rewrites folder registries together with the files they
// hold. With registry "/srv/w" and path "a-1-py3-none-any.whl", the result lists
// "/srv/w/a-1-py3-none-any.whl" while the lock keeps the bare file name under "./wheels". It can
// run again on its own output: "./wheels" is then resolved from the lock's folder, which
// relock_to_studio_wheels relies on.
std::expected<std::vector<fs::path>, std::string> update_uv_lock_for_deployment(
    const fs::path& path) {
  auto doc = read_toml(path);
  if (!doc) return std::unexpected(doc.error());
  size_t rewritten = 0;
  std::vector<fs::path> files;
  // A wheel or sdist entry of a folder registry: the file as the lock named it, and its name in
  // the package's wheels folder from now on.
  // A relative registry is named from the project's folder, the lock's own.
  auto relocate = [&](toml::table* file, const fs::path& named_registry) {
    // An entry without a string "path", or a package without an sdist, which arrives as null, is
    // left as it is and adds no file.
    toml::value<std::string>* named = file != nullptr ? file->get_as<std::string>("path") : nullptr;
    if (named == nullptr) return;
    const fs::path registry =
        named_registry.is_absolute() ? named_registry : path.parent_path() / named_registry;
    // Taken before the assignment below overwrites the node it is read from.
    const fs::path original = fs::path(named->get());
    files.push_back(original.is_absolute() ? original : registry / original);
    *named = original.filename().string();
  };
  if (toml::array* packages = doc->get_as<toml::array>("package")) {
    for (toml::node& entry : *packages) {
      toml::table* package = entry.as_table();
      toml::table* source = package != nullptr ? package->get_as<toml::table>("source") : nullptr;
      toml::value<std::string>* registry =
          source != nullptr ? source->get_as<std::string>("registry") : nullptr;
      // Packages from other kinds of source, such as a git or editable one, have no registry and
      // are left alone.
      if (registry == nullptr) continue;
      // A copy, because the registry node is overwritten next while relocate still needs the old
      // folder to build the original paths.
      const std::string value = registry->get();
      if (value.starts_with("http://") || value.starts_with("https://")) continue;
      *registry = "./wheels";
      // Counts packages, not files: an entry that lists no files has still been changed and makes
      // the lock be written.
      ++rewritten;
      if (toml::array* wheels = package->get_as<toml::array>("wheels")) {
        for (toml::node& wheel : *wheels) relocate(wheel.as_table(), value);
      }
      relocate(package->get_as<toml::table>("sdist"), value);
    }
  }
  if (rewritten == 0) {
    log::warn(kDeploymentUtilsTarget,
              "[Deployment] update_uv_lock_for_deployment: no local registry paths found in {} — "
              "bundled wheels may be missing or the lock file format has changed",
              path.string());
    return files;
  }
  if (auto written = write_toml(path, *doc, "uv.lock"); !written) {
    return std::unexpected(written.error());
  }
  log::info(kDeploymentUtilsTarget,
            "[Deployment] Updated uv.lock: rewrote {} local registry path(s) to ./wheels",
            rewritten);
  return files;
}

std::vector<StudioWheel> list_studio_wheels(const fs::path& folder) {
  std::vector<StudioWheel> wheels;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".whl")) continue;
    std::error_code st;
    if (!it->is_regular_file(st)) continue;
    const size_t dist_end = name.find('-');
    const size_t version_end =
        dist_end == std::string::npos ? std::string::npos : name.find('-', dist_end + 1);
    // A wheel name needs at least two dashes to separate distribution, version and tags; other
    // .whl files are passed over silently.
    if (version_end == std::string::npos) continue;
    wheels.push_back({it->path(), name.substr(0, dist_end),
                      name.substr(dist_end + 1, version_end - dist_end - 1)});
  }
  // The files share one parent folder, so comparing whole paths orders them by name.
  std::sort(wheels.begin(), wheels.end(),
            [](const StudioWheel& a, const StudioWheel& b) { return a.file < b.file; });
  return wheels;
}

// Tries the named location first, then `find_links`. A file found in either replaces one of the
// same name in the package; the package's own copy is accepted as it stands only when both places
// lack it. Absent files are collected and the loop goes on, so the caller learns of all of them at
// once, whereas a copy error ends it.
std::expected<std::vector<std::string>, std::string> bundle_wheels(
    const fs::path& package_dir, const std::vector<fs::path>& wheels, const fs::path& find_links) {
  const fs::path folder = package_dir / kWheelsDir;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to create wheels dir {}: {}", folder.string(), ec.message()));
  }
  std::vector<std::string> missing;
  for (const fs::path& wheel : wheels) {
    const fs::path name = wheel.filename();
    const fs::path destination = folder / name;
    fs::path source = wheel;
    // The probes leave their error code unread, so a file whose status cannot be determined counts
    // as absent.
    if (!fs::is_regular_file(source, ec)) source = find_links / name;
    if (!fs::is_regular_file(source, ec)) {
      // A lock made in the package names the wheels it holds already.
      if (!fs::is_regular_file(destination, ec)) {
        log::warn(kDeploymentUtilsTarget, "[Deployment] Missing: {}", name.string());
        missing.push_back(name.string());
      }
      continue;
    }
    // After a new lock the named file can be the one in the package's own wheels folder. Copying a
    // file onto itself is an error for copy_file, so that case is skipped.
    if (fs::exists(destination, ec) && fs::equivalent(source, destination, ec)) continue;
    std::error_code copy_ec;
    fs::copy_file(source, destination, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) {
      return std::unexpected(
          fmt::format("Failed to copy {}: {}", name.string(), copy_ec.message()));
    }
    log::info(kDeploymentUtilsTarget, "[Deployment] Copied {}", name.string());
  }
  return missing;
}

// Works in a fixed order: check that the studio can supply each missing distribution, bundle its
// wheels, run uv, then rewrite and verify the new lock. An empty `missing` returns at once without
// running uv.
std::expected<void, std::string> relock_to_studio_wheels(const fs::path& package_dir,
                                                         const std::vector<std::string>& missing,
                                                         const fs::path& find_links,
                                                         const uv_commands::UvContext& uv) {
  if (missing.empty()) return {};
  auto not_in_studio = [](const std::string& wheel) {
    return std::unexpected(fmt::format(
        "The project's lock names the studio wheel {}, which this studio does not have", wheel));
  };
  // Both the studio's wheels and the missing names pass through this one normalisation, so they
  // are compared in the same form and by distribution only, whatever their versions.
  auto distribution = [](const fs::path& wheel) {
    const std::string name = wheel.filename().string();
    return environments::normalize_package_name(name.substr(0, name.find('-')));
  };
  std::vector<fs::path> studio;
  std::set<std::string> studio_distributions;
  for (const StudioWheel& wheel : list_studio_wheels(find_links)) {
    studio.push_back(wheel.file);
    studio_distributions.insert(distribution(wheel.file));
  }
  // Only a distribution the studio still ships is locked anew: uv would otherwise take whatever a
  // package index offers under its name.
  std::vector<std::string> upgraded;
  for (const std::string& wheel : missing) {
    // Refusing here comes before the first copy, so the package is still unchanged.
    if (!studio_distributions.contains(distribution(wheel))) return not_in_studio(wheel);
    // upgraded[i] belongs to missing[i]; the last check uses that pairing to name the wheel, so
    // duplicates must stay in.
    upgraded.push_back(distribution(wheel));
  }
  log::info(kDeploymentUtilsTarget,
            "[Deployment] The lock names {} studio wheel(s) the studio no longer has ({}); "
            "locking the package to the studio's wheels",
            missing.size(), fmt::join(missing, ", "));
  // The wheels must be in place before uv runs, because the package's project file sends it to
  // "./wheels". The list of absent names is not needed here: these files were just listed from
  // `find_links`.
  if (auto bundled = bundle_wheels(package_dir, studio, find_links); !bundled) {
    return std::unexpected(bundled.error());
  }
  std::vector<std::string> args = {"--directory", package_dir.string()};
  for (const std::string& name : upgraded) {
    args.push_back("--upgrade-package");
    args.push_back(name);
  }
  auto locked = uv_commands::run_uv_command_with_ssl_fallback(uv, "lock", args, "deployment");
  // Covers both a uv that could not be run and one that ran and failed; only the second has output
  // to describe.
  if (!locked || !locked->succeeded()) {
    const std::string why =
        locked ? uv_commands::describe_uv_failure("lock", *locked) : locked.error().message;
    return std::unexpected(fmt::format(
        "The project's lock names the studio wheel {}, which this studio no longer has, and the "
        "package could not be locked to the studio's wheels: {}",
        missing.front(), why));
  }
  // uv has written the lock anew, so its registry entries need pointing at "./wheels" again, and
  // the returned files show what the new lock expects the package to hold.
  auto named = update_uv_lock_for_deployment(package_dir / "uv.lock");
  if (!named) return std::unexpected(named.error());
  auto still_missing = bundle_wheels(package_dir, *named, find_links);
  if (!still_missing) return std::unexpected(still_missing.error());
  if (!still_missing->empty()) return not_in_studio(still_missing->front());
  // The lock rewrite returns files of folder registries only. A distribution absent from this set
  // was therefore not locked to a local wheel, for instance because uv took it from a package
  // index, and the package is refused.
  std::set<std::string> locked_distributions;
  for (const fs::path& file : *named) locked_distributions.insert(distribution(file));
  for (size_t i = 0; i < upgraded.size(); ++i) {
    if (!locked_distributions.contains(upgraded[i])) return not_in_studio(missing[i]);
  }
  log::info(kDeploymentUtilsTarget, "[Deployment] Locked the package to the studio's wheels");
  return {};
}

std::expected<void, std::string> copy_proprietary_wheels(const fs::path& package_dir,
                                                         const fs::path& resources_path) {
  const fs::path resources = resources_path / "resources";
  const fs::path wheels = package_dir / kWheelsDir;
  std::error_code ec;
  // Created before the resources are looked for, so the "./wheels" folder exists even when there
  // is nothing to copy.
  fs::create_directories(wheels, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("Failed to create wheels dir {}: {}", wheels.string(), ec.message()));
  }
  if (!exists_no_follow(resources)) {
    log::warn(kDeploymentUtilsTarget,
              "[Deployment] Resources directory not found: {}. Skipping proprietary wheel "
              "files.",
              resources.string());
    return {};
  }
  struct Item {
    std::string_view name;
    std::optional<fs::path> source;
    fs::path destination;
  };
  std::vector<Item> items;
  // A wheel keeps the name it was built with: installers refuse a wheel whose file name does
  // not carry the version its metadata holds, build label included.
  for (std::string_view wheel : {kDesignKitWheel, kEmbeddedWheel}) {
    auto source = find_wheel(resources, wheel);
    // Without a source the listed name only fills the field; the copy loop skips such an item with
    // a warning.
    items.push_back({wheel, source, wheels / (source ? source->filename() : fs::path(wheel))});
  }
  for (std::string_view plain : kPlainResourceFiles) {
    const fs::path source = resources / plain;
    items.push_back({plain, exists_no_follow(source) ? std::optional(source) : std::nullopt,
                     package_dir / plain});
  }
  // An absent item does not stop the others, but a failed copy ends the routine and leaves the
  // earlier copies in place.
  for (const Item& item : items) {
    if (!item.source) {
      log::warn(kDeploymentUtilsTarget, "[Deployment] Missing: {}", item.name);
      continue;
    }
    std::error_code copy_ec;
    fs::copy_file(*item.source, item.destination, fs::copy_options::overwrite_existing, copy_ec);
    if (copy_ec) {
      return std::unexpected(fmt::format("Failed to copy {}: {}", item.name, copy_ec.message()));
    }
    log::info(kDeploymentUtilsTarget, "[Deployment] Copied {}", item.name);
  }
  return {};
}

std::expected<void, std::string> write_fx_deploy_files(const fs::path& package_dir,
                                                       const uv_commands::UvContext& uv) {
  if (auto written = write_text_to_path(package_dir / "Procfile", kProcfileText); !written) {
    return std::unexpected(fmt::format("Failed to write Procfile: {}", written.error()));
  }
  log::info(kPackageLogTarget, "[Artifact Package] Created Procfile for Flarn Enterprise");
  const fs::path requirements = package_dir / "requirements.txt";
  // Leaving hashes out matters for the lines added below: once one requirement has a hash, pip
  // demands hashes for all of them, and the plain "gunicorn" line has none. The project itself is
  // kept out of the list so that only its dependencies are installed.
  std::vector<std::string> args = {
      "--directory", package_dir.string(), "--format", "requirements-txt",
      "--no-hashes", "--no-emit-project",  "-o",       requirements.string()};
  // A package with its environment's lock exports exactly what that environment holds; without
  // --frozen uv would first ask the package index whether the lock still fits the edited project
  // file, which is most of the deployment's time and gives the same list.
  if (exists_no_follow(package_dir / "uv.lock")) args.insert(args.begin(), "--frozen");
  auto exported =
      uv_commands::run_uv_command_with_ssl_fallback(uv, "export", args, "flarn-enterprise-deploy");
  if (!exported) {
    return std::unexpected(fmt::format("Failed to run `uv export`: {}", exported.error().message));
  }
  if (!exported->succeeded()) {
    // uv's error output is raw bytes, so it is repaired to valid UTF-8 before it becomes part of
    // an error text.
    return std::unexpected(
        fmt::format("Failed to export requirements.txt: {}", utf8::repair(exported->err.bytes)));
  }
  auto text = read_text(requirements);
  if (!text) return std::unexpected(text.error());
  // The exported list is read back and rewritten with two additions in front: the option that lets
  // pip find the bundled wheels and the server that the Procfile starts.
  if (auto written = write_text_to_path(
          requirements, fmt::format("--find-links ./wheels\ngunicorn\n\n{}", *text));
      !written) {
    return std::unexpected(
        fmt::format("Failed to write {}: {}", requirements.string(), written.error()));
  }
  log::info(kDeploymentUtilsTarget, "[Deployment] Generated requirements.txt for Flarn Enterprise");
  return {};
}

LockPackages read_uv_lock_packages(std::string_view text) {
  return environments::read_uv_lock_packages(text);
}

std::set<std::string> deploy_core_packages() { return {"flarn", "vexora", "pandas"}; }

std::vector<std::string> missing_environment_files(const fs::path& folder) {
  std::vector<std::string> missing;
  for (std::string_view name : kEnvironmentFiles) {
    std::error_code ec;
    (void)fs::status(folder / name, ec);
    // status follows links, so a link to a missing target counts as missing, as does a file whose
    // status cannot be read.
    if (ec) missing.emplace_back(name);
  }
  return missing;
}

// The empty starting path stands for `root` itself, and paths on the stack stay relative to it.
// The last folder pushed is listed first, so callers must not depend on the order of visits. Links
// go to `visit` like files and are never pushed.
void for_each_entry_beneath(
    const fs::path& root, const std::function<void(const fs::path&, platform::EntryType)>& visit) {
  std::vector<fs::path> stack{fs::path()};
  while (!stack.empty()) {
    const fs::path dir = std::move(stack.back());
    stack.pop_back();
    auto entries = platform::list_directory_beneath(root, dir);
    if (!entries) continue;
    for (const auto& entry : *entries) {
      if (entry.type == platform::EntryType::Directory) {
        stack.push_back(dir / entry.name);
      } else {
        visit(dir / entry.name, entry.type);
      }
    }
  }
}

size_t count_package_files(const fs::path& folder) {
  size_t count = 0;
  for_each_entry_beneath(folder, [&](const fs::path&, platform::EntryType type) {
    // Only links are excluded; other entries that are not folders count. Two files, a link and a
    // subfolder with one file give 3.
    if (type != platform::EntryType::Symlink) ++count;
  });
  return count;
}

std::expected<std::string, std::string> zip_package_dir(const fs::path& folder) {
  return zip::zip_directory(folder);
}

void cleanup_deployment_package(const fs::path& folder) {
  // An absent folder leaves no log line. A link at this path counts as present, and remove_all
  // then deletes the link and not what it points to.
  if (!exists_no_follow(folder)) return;
  std::error_code ec;
  fs::remove_all(folder, ec);
  if (ec) {
    log::warn(kDeploymentUtilsTarget, "[Deployment] Failed to clean up deployment package {}: {}",
              folder.string(), ec.message());
    return;
  }
  log::info(kDeploymentUtilsTarget, "[Deployment] Cleaned up deployment package: {}",
            folder.string());
}

}  // namespace kestrin::deploy
