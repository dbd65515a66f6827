/*
 * Finds, downloads, verifies and installs newer versions of the program. check asks the endpoints
 * in turn for a JSON manifest and yields an Update; download fetches its package and verifies an
 * Ed25519 signature over version and bytes; install unpacks the package, stages each file beside
 * the one it replaces, writes a record and renames. The record divides the two ways of recovery:
 * before it exists a cut install is undone, afterwards it is completed, by
 * finish_interrupted_update. exec_program then replaces the running process. The staged names and
 * the order of these steps must agree between install and recovery.
 */
#include "desktop/updater.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "app_config/context.hpp"
#include "common/logging.hpp"
#include "common/path_safety.hpp"
#include "common/text.hpp"
#include "http_client/http_client.hpp"
#include "http_client/status_text.hpp"
#include "http_server/server.hpp"
#include "json/json.hpp"
#include "platform/file.hpp"

// The process's environment, which exec_program hands on unchanged.
extern char** environ;

namespace vexora_studio::desktop {

namespace {

namespace fs = std::filesystem;
namespace http = kestrin::http_client;

constexpr std::string_view kUpdaterLogTarget = "desktop::updater";
constexpr std::string_view kUserAgent = "vexora-studio-updater";

// -1, 0 or 1 as `a` precedes, equals or follows `b` by semantic-version precedence (build
// metadata ignored, a pre-release before its release, pre-release fields compared one by one).
int compare_versions(const app_config::SemVer& a, const app_config::SemVer& b) {
  auto cmp = [](auto x, auto y) { return x < y ? -1 : (y < x ? 1 : 0); };
  if (int c = cmp(a.major, b.major)) return c;
  if (int c = cmp(a.minor, b.minor)) return c;
  if (int c = cmp(a.patch, b.patch)) return c;
  // With equal numbers, an empty pre-release ranks higher: for 1.0.0-rc against 1.0.0 this is
  // cmp(false, true), which is -1. Two empty ones give 0.
  if (a.pre.empty() || b.pre.empty()) return cmp(a.pre.empty(), b.pre.empty());
  auto fields = [](std::string_view s) {
    std::vector<std::string_view> out;
    for (size_t start = 0;;) {
      size_t dot = s.find('.', start);
      // Without a further dot, `dot - start` is larger than what is left and substr clips it to
      // the end. An empty text still gives one empty field.
      out.push_back(s.substr(start, dot - start));
      if (dot == std::string_view::npos) return out;
      start = dot + 1;
    }
  };
  auto numeric = [](std::string_view f) {
    return !f.empty() && f.find_first_not_of("0123456789") == std::string_view::npos;
  };
  const auto fa = fields(a.pre), fb = fields(b.pre);
  for (size_t i = 0; i < fa.size() && i < fb.size(); ++i) {
    const bool na = numeric(fa[i]), nb = numeric(fb[i]);
    int c = 0;
    if (na && nb) {
      // Digits are compared as text, so no length can overflow: the shorter number is the smaller,
      // and equal lengths compare digit by digit. "9" precedes "10" by 1 < 2. This holds for
      // numbers without leading zeros.
      c = cmp(fa[i].size(), fb[i].size());
      if (c == 0) c = cmp(fa[i], fb[i]);
    } else if (na != nb) {
      // A numeric field precedes one with letters, so 1.0.0-1 comes before 1.0.0-alpha.
      c = na ? -1 : 1;
    } else {
      c = cmp(fa[i], fb[i]);
    }
    if (c) return c;
  }
  // All shared fields are equal, so the longer list ranks higher: alpha precedes alpha.1.
  return cmp(fa.size(), fb.size());
}

// Accepts one leading "v", as in v1.2.3, and turns the parser's exception into an error value,
// since callers here pass failures on as std::expected.
std::expected<app_config::SemVer, std::string> version_of(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  try {
    return app_config::parse_semver(text);
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

// Whether the address is plain http to the loopback host.
bool is_loopback_http(std::string_view url) {
  constexpr std::string_view scheme = "http://";
  if (url.size() < scheme.size() || !kestrin::ascii_iequals(url.substr(0, scheme.size()), scheme)) {
    return false;
  }
  std::string_view authority = url.substr(scheme.size());
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // In localhost@other the host is what follows the '@', so an authority with user information is
  // refused rather than judged by its beginning.
  if (authority.find('@') != std::string_view::npos) return false;
  return kestrin::http_server::is_loopback_host(authority);
}

bool is_https(std::string_view url) {
  constexpr std::string_view scheme = "https://";
  // The strict > asks for at least one character after the scheme.
  return url.size() > scheme.size() && kestrin::ascii_iequals(url.substr(0, scheme.size()), scheme);
}

// A member that is absent and one that is not a text both give an empty text. read_manifest turns
// that into an error for url and signature and accepts it for notes and pub_date.
std::string text_member(const nlohmann::json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
}

using CheckResult = std::expected<std::optional<Update>, std::string>;

// Gives an Update for a newer version, nullopt when the offered one is the same or older, and an
// error for a manifest it cannot use.
CheckResult read_manifest(std::string_view body, const std::string& current) {
  auto doc = kestrin::json::parse_strict(body);
  if (!doc)
    return std::unexpected(
        fmt::format("the update manifest is not JSON: {}", doc.error().display()));
  if (!doc->is_object())
    return std::unexpected(std::string("the update manifest is not an object"));
  const std::string version = text_member(*doc, "version");
  auto offered = version_of(version);
  if (!offered)
    return std::unexpected(fmt::format("the update manifest's version: {}", offered.error()));
  auto running = version_of(current);
  if (!running) return std::unexpected(fmt::format("the running version: {}", running.error()));
  // Decided before the platform is looked up, so a manifest that lacks this platform is an error
  // only when it offers something newer.
  if (compare_versions(*offered, *running) <= 0) return std::nullopt;

  const std::string key = platform_key();
  auto platforms = doc->find("platforms");
  if (platforms == doc->end() || !platforms->is_object() || !platforms->contains(key) ||
      !(*platforms)[key].is_object()) {
    return std::unexpected(
        fmt::format("the platform `{}` was not found in the update manifest", key));
  }
  const auto& entry = (*platforms)[key];
  Update u;
  u.version = version;
  u.current_version = current;
  u.notes = text_member(*doc, "notes");
  u.pub_date = text_member(*doc, "pub_date");
  u.url = text_member(entry, "url");
  u.signature = text_member(entry, "signature");
  if (u.url.empty()) return std::unexpected(fmt::format("the platform `{}` has no url", key));
  if (u.signature.empty()) {
    return std::unexpected(fmt::format("the platform `{}` has no signature", key));
  }
  return u;
}

// Key and signature texts may come from files and variables with line ends around them.
std::string_view trim_space(std::string_view s) {
  const size_t first = s.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  // For "  ab\n" the first kept index is 2 and the last 3, so the length is 3 - 2 + 1 = 2. A text
  // of white space alone has returned already.
  return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Takes base64 of either the 32 raw bytes of an Ed25519 key or its DER public-key structure; the
// decoded size decides which.
std::expected<std::unique_ptr<EVP_PKEY, PkeyFree>, std::string> public_key(std::string_view b64) {
  auto bytes = kestrin::base64_decode_strict(trim_space(b64));
  if (!bytes)
    return std::unexpected(fmt::format("the public key is not base64: {}", bytes.error()));
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes->data());
  EVP_PKEY* key = nullptr;
  if (bytes->size() == 32) {
    key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, raw, bytes->size());
  } else {
    const unsigned char* p = raw;
    key = d2i_PUBKEY(nullptr, &p, static_cast<long>(bytes->size()));
    // d2i_PUBKEY moves `p` past what it read, so bytes left behind the key refuse it, as does a
    // key of another type. The key is freed here because no unique_ptr owns it yet.
    if (key != nullptr && (EVP_PKEY_get_id(key) != EVP_PKEY_ED25519 || p != raw + bytes->size())) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  if (key == nullptr) return std::unexpected(std::string("the public key is not an Ed25519 key"));
  return std::unique_ptr<EVP_PKEY, PkeyFree>(key);
}

// The program must stay first: swap_staged tells by index 0 whether the program itself was
// replaced.
std::vector<std::string> installed_names(const fs::path& program,
                                         const std::vector<std::string>& companions) {
  std::vector<std::string> names{program.filename().string()};
  names.insert(names.end(), companions.begin(), companions.end());
  return names;
}

// Renames every staged file over the one it replaces, then removes the record. A file already
// renamed (by an earlier attempt that was cut short) has no staged file any more. True when the
// program (the first of `names`) was among those renamed.
std::expected<bool, std::string> swap_staged(const fs::path& folder,
                                             const std::vector<std::string>& names) {
  bool program_replaced = false;
  for (size_t i = 0; i < names.size(); ++i) {
    std::error_code ec;
    // Skipping what has no staged file makes the swap repeatable: a second run renames just the
    // files the first one did not reach.
    if (!fs::exists(folder / staged_update_name(names[i]), ec)) continue;
    if (auto r =
            kestrin::platform::rename_in_folder(folder, staged_update_name(names[i]), names[i]);
        !r) {
      // The record and the remaining staged files stay in place, so finish_interrupted_update can
      // carry on from this point.
      return std::unexpected(
          fmt::format("cannot replace {}: {}", (folder / names[i]).string(), r.error().message()));
    }
    if (i == 0) program_replaced = true;
  }
  // Removed last. Without the record, a later start would delete the staged files that are still
  // waiting instead of renaming them.
  if (auto r = kestrin::platform::remove_from_folder(folder, std::string(kUpdateRecordName)); !r) {
    return std::unexpected(fmt::format("cannot remove {}: {}",
                                       (folder / kUpdateRecordName).string(), r.error().message()));
  }
  return program_replaced;
}

// The names the record of a swap lists beyond `names`: an earlier build may have installed a file
// this one does not know.
void add_recorded_names(const fs::path& record, std::vector<std::string>& names) {
  // A record that cannot be opened yields no lines, and `names` stays as it was.
  std::ifstream in(record);
  for (std::string line; std::getline(in, line);) {
    // Only a single path segment is taken, so a damaged line cannot lead the renames out of the
    // folder. New names go to the end, which keeps the program at index 0.
    if (kestrin::is_single_path_segment(line) &&
        std::find(names.begin(), names.end(), line) == names.end()) {
      names.push_back(line);
    }
  }
}

// unpack_update_package compares this text in full, number and line end included, so changing it
// makes packages with the old header unreadable.
constexpr std::string_view kPackageHeader = "vexora-studio update package 1\n";

}  // namespace

UpdaterSettings updater_settings_from_environment(const kestrin::platform::Environment& env) {
  UpdaterSettings s;
  if (auto list = env.get("VEXORA_STUDIO_UPDATE_ENDPOINTS")) {
    std::string_view rest = *list;
    while (!rest.empty()) {
      // Separators are skipped before each entry, so runs of them and a trailing comma add no
      // empty endpoint: "a, b," gives a and b.
      const size_t start = rest.find_first_not_of(" \t\n,");
      if (start == std::string_view::npos) break;
      rest.remove_prefix(start);
      const size_t end = rest.find_first_of(" \t\n,");
      s.endpoints.emplace_back(rest.substr(0, end));
      rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
    }
  }
  s.pubkey = trim_space(env.get("VEXORA_STUDIO_UPDATE_PUBKEY").value_or(""));
  // Only the exact value "1" turns this on; "true" or "yes" leaves it off.
  s.allow_loopback_http = env.get("VEXORA_STUDIO_UPDATE_ALLOW_LOOPBACK_HTTP") == "1";
  std::error_code ec;
  // On an error the path is empty, which install refuses. Read it before a swap: once the running
  // file has been replaced, Linux adds " (deleted)" to this link's text.
  s.target = fs::read_symlink("/proc/self/exe", ec);
  return s;
}

// Must equal a member name under the manifest's "platforms", for example linux-x86_64 or
// linux-aarch64. When uname fails, the former is assumed.
std::string platform_key() {
  struct utsname u {};
  if (::uname(&u) != 0) return "linux-x86_64";
  return fmt::format("linux-{}", u.machine);
}

Updater::Updater(UpdaterSettings settings, std::string current_version)
    : settings_(std::move(settings)), current_version_(std::move(current_version)) {}

// Asks the endpoints in their order. A refused address, a failed request or an error status moves
// on to the next one; the first usable answer decides, even if its manifest turns out invalid.
std::expected<std::optional<Update>, std::string> Updater::check(std::stop_token stop) const {
  http::HttpClient client(http::HttpClientSettings{.connect_timeout = settings_.connect_timeout,
                                                   .overall_timeout = std::nullopt,
                                                   .max_redirects = 5});
  // Stays the result when no endpoint is configured; otherwise each failure overwrites it, so the
  // caller sees the last one.
  std::string last_error = "no update endpoint answered";
  for (const auto& endpoint : settings_.endpoints) {
    // Over plain http anyone on the way could answer in the endpoint's place.
    if (!is_https(endpoint) && !(settings_.allow_loopback_http && is_loopback_http(endpoint))) {
      last_error = fmt::format("the update endpoint address is not https: {}", endpoint);
      kestrin::log::warn(kUpdaterLogTarget, "refusing the update endpoint {}: not https",
                         kestrin::debug_quoted(endpoint));
      continue;
    }
    auto got = client.fetch(http::HttpRequest{.method = "GET",
                                              .url = endpoint,
                                              .headers = {{"Accept", "application/json"},
                                                          {"User-Agent", std::string(kUserAgent)}},
                                              .body = {},
                                              .timeout = std::nullopt},
                            stop);
    if (!got) {
      last_error = got.error().display();
      kestrin::log::debug(kUpdaterLogTarget, "update endpoint failed: {}", last_error);
      continue;
    }
    const uint16_t status = got->head.status;
    // Both mean that there is no update. This ends the check as a success, and later endpoints are
    // not asked.
    if (status == 204 || status == 404) return std::nullopt;
    if (status < 200 || status > 299) {
      last_error = fmt::format("the update endpoint answered {}", http::status_text(status));
      kestrin::log::debug(kUpdaterLogTarget, "{}", last_error);
      continue;
    }
    return read_manifest(got->body, current_version_);
  }
  return std::unexpected(last_error);
}

// Refuses what it can before any traffic: key, version, then address. The result is the package
// without the text the signature binds it to, ready for install.
std::expected<std::string, std::string> Updater::download(const Update& update,
                                                          const ChunkFn& on_chunk,
                                                          const DownloadDoneFn& on_done,
                                                          std::stop_token stop) const {
  if (settings_.pubkey.empty()) {
    return std::unexpected(
        std::string("no public key is configured to verify updates, so none is installed"));
  }
  // A key that cannot verify anything fails before the download, not after it.
  if (auto key = public_key(settings_.pubkey); !key) return std::unexpected(key.error());
  // Whatever handed this update over, an older or the same version is never installed; the
  // signature below holds the version to the package.
  auto offered = version_of(update.version);
  if (!offered) return std::unexpected(fmt::format("the update's version: {}", offered.error()));
  auto running = version_of(current_version_);
  if (!running) return std::unexpected(fmt::format("the running version: {}", running.error()));
  // Equality is refused as well, so a package of the running version is not installed again.
  if (compare_versions(*offered, *running) <= 0) {
    return std::unexpected(fmt::format("the update's version {} is not newer than the running {}",
                                       update.version, current_version_));
  }
  if (!is_https(update.url) && !(settings_.allow_loopback_http && is_loopback_http(update.url))) {
    kestrin::log::warn(kUpdaterLogTarget, "refusing the update package address {}: not https",
                       kestrin::debug_quoted(update.url));
    return std::unexpected(fmt::format("the update package address is not https: {}", update.url));
  }
  // The address check above covers update.url alone, so no redirect may lead on to another
  // address.
  http::HttpClient client(http::HttpClientSettings{.connect_timeout = settings_.connect_timeout,
                                                   .overall_timeout = std::nullopt,
                                                   .max_redirects = 0});
  // The bytes are received behind the text the signature binds them to, so that the check needs
  // no second copy of the package.
  std::string package = signed_update_message(update.version, {});
  // Where the package's own bytes begin. For version 1.2.0 the text takes 21 + 5 + 1 = 27 bytes,
  // which the size check leaves out and the final erase removes.
  const size_t header = package.size();
  uint16_t status = 0;
  std::optional<uint64_t> length;
  auto sent = client.send(
      http::HttpRequest{.method = "GET",
                        .url = update.url,
                        .headers = {{"Accept", "application/octet-stream"},
                                    {"User-Agent", std::string(kUserAgent)}},
                        .body = {},
                        .timeout = std::nullopt},
      stop,
      [&](const http::HttpResponseHead& head) {
        status = head.status;
        for (const auto& [name, value] : head.headers) {
          if (!kestrin::ascii_iequals(name, "content-length")) continue;
          uint64_t n = 0;
          auto [end, err] = std::from_chars(value.data(), value.data() + value.size(), n);
          // Taken only when the entire value is a number that fits. Otherwise `length` stays
          // empty, on_chunk gets no total and the size check below is skipped.
          if (err == std::errc() && end == value.data() + value.size()) length = n;
        }
      },
      [&](std::string_view piece) {
        // The body of an error answer is not collected; returning false refuses the piece.
        if (status < 200 || status > 299) return false;
        package.append(piece);
        if (on_chunk) on_chunk(piece.size(), length);
        return true;
      });
  if (!sent) return std::unexpected(fmt::format("the download failed: {}", sent.error().display()));
  if (status < 200 || status > 299) {
    return std::unexpected(fmt::format("the download answered {}", http::status_text(status)));
  }
  // With 100 bytes announced and 80 received, this names the short transfer; without it the same
  // download would fail below as a signature mismatch.
  if (length && *length != package.size() - header) {
    return std::unexpected(
        fmt::format("the download ended after {} of {} bytes", package.size() - header, *length));
  }
  // Called when the bytes are complete but not yet verified, so it must not be taken as a sign
  // that the package is accepted.
  if (on_done) on_done();
  // `package` still starts with the version text here. A signature made for another version
  // therefore fails even when the package bytes are the same.
  if (auto ok = verify_signature(package, update.signature, settings_.pubkey); !ok) {
    return std::unexpected(ok.error());
  }
  package.erase(0, header);
  return package;
}

// Checks the package's format and its set of files, not its signature: pass it what download
// returned. Success means that the files on disk are replaced, while the running process goes on
// with the old program.
std::expected<void, std::string> Updater::install(std::string_view package) const {
  if (settings_.target.empty()) {
    return std::unexpected(std::string("the installed program could not be found"));
  }
  struct stat st {};
  // Besides proving that the program exists, `st` supplies the mode for a file that has no
  // installed counterpart.
  if (::stat(settings_.target.c_str(), &st) != 0) {
    return std::unexpected(fmt::format("cannot read the installed program {}: {}",
                                       settings_.target.string(), std::strerror(errno)));
  }
  auto files = unpack_update_package(package);
  if (!files) return std::unexpected(fmt::format("the update package {}", files.error()));
  // The package must hold exactly these files. Each name is found once below, so equal counts
  // afterwards prove that there is nothing else: two names and three files mean one too many.
  const std::vector<std::string> names = installed_names(settings_.target, settings_.companions);
  for (const auto& name : names) {
    const auto count = std::count_if(files->begin(), files->end(),
                                     [&](const PackageFile& f) { return f.name == name; });
    if (count == 0)
      return std::unexpected(fmt::format("the update package does not hold {}", name));
    if (count > 1) return std::unexpected(fmt::format("the update package holds {} twice", name));
  }
  if (files->size() != names.size()) {
    return std::unexpected(
        std::string("the update package holds files that this installation does not have"));
  }
  // One install at a time: two would write the same staged files.
  static std::mutex installing;
  // The mutex is static, so it covers all Updater objects of this process, though not other
  // processes. It is held until the swap has ended.
  std::lock_guard lock(installing);
  const fs::path folder = settings_.target.parent_path();
  // For use before the record is in place. After that, deleting staged files would leave a mix of
  // old and new ones that recovery could not complete.
  auto failed = [&](const fs::path& path, const std::error_code& ec) {
    // What was staged is removed again; the installed files were not touched.
    for (const auto& name : names) {
      (void)kestrin::platform::remove_from_folder(folder, staged_update_name(name));
    }
    return std::unexpected(fmt::format("cannot write {}: {}", path.string(), ec.message()));
  };
  // Each new file whole beside the one it replaces, before anything installed changes.
  for (const auto& file : *files) {
    struct stat installed {};
    const fs::path dest = folder / file.name;
    // The replaced file's permissions carry over, so a program stays executable. The mask below
    // drops the file type: 0100755 & 07777 is 0755.
    const mode_t mode = ::stat(dest.c_str(), &installed) == 0 ? installed.st_mode : st.st_mode;
    auto written = kestrin::platform::write_file_atomic(folder / staged_update_name(file.name),
                                                        file.bytes, mode & 07777);
    if (!written) return failed(dest, written.error());
  }
  // From here on the swap is finished whatever cuts it: the record says what to rename.
  std::string record;
  for (const auto& name : names) record += name + "\n";
  // Written after every staged file is whole. From its existence recovery concludes that the swap
  // can be completed.
  if (auto w = kestrin::platform::write_file_atomic(folder / kUpdateRecordName, record, 0644); !w) {
    return failed(folder / kUpdateRecordName, w.error());
  }
  // A failure here does not go through `failed`: some files may already be new, so the staged rest
  // is kept for finish_interrupted_update.
  if (auto done = swap_staged(folder, names); !done) return std::unexpected(done.error());
  return {};
}

// A failed download or signature check returns before install is reached, so nothing in the
// program's folder has changed by then.
std::expected<void, std::string> Updater::download_and_install(const Update& update,
                                                               const ChunkFn& on_chunk,
                                                               const DownloadDoneFn& on_done,
                                                               std::stop_token stop) const {
  auto package = download(update, on_chunk, on_done, stop);
  if (!package) return std::unexpected(package.error());
  return install(*package);
}

// "app" becomes ".app.update". The staged file lies in the same folder as its target, so replacing
// it is a rename within one folder.
std::string staged_update_name(std::string_view name) { return fmt::format(".{}.update", name); }

// After the header, each file is its name, its size in decimal and its raw bytes. A file app
// holding abc becomes "app\n3\nabc", and the next name follows without a separator.
std::string pack_update_package(const std::vector<PackageFile>& files) {
  std::string out(kPackageHeader);
  for (const auto& f : files) {
    out += fmt::format("{}\n{}\n", f.name, f.bytes.size());
    out += f.bytes;
  }
  return out;
}

// The reverse of pack_update_package. A header with nothing behind it gives an empty list, which
// install then refuses for lack of the program.
std::expected<std::vector<PackageFile>, std::string> unpack_update_package(
    std::string_view package) {
  if (!package.starts_with(kPackageHeader)) {
    return std::unexpected(std::string("is not in this program's package format"));
  }
  package.remove_prefix(kPackageHeader.size());
  std::vector<PackageFile> files;
  // Takes the next line off the front of `package`. Without a line end it takes nothing and
  // returns none, which the caller reports as a cut package.
  auto line = [&]() -> std::optional<std::string_view> {
    const size_t end = package.find('\n');
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view l = package.substr(0, end);
    package.remove_prefix(end + 1);
    return l;
  };
  while (!package.empty()) {
    auto name = line();
    auto size_text = line();
    if (!name || !size_text) return std::unexpected(std::string("is cut short"));
    // install joins this name to the program's folder, so anything but one path segment is refused
    // here.
    if (!kestrin::is_single_path_segment(*name)) {
      return std::unexpected(fmt::format("names a file that is not one path segment: {}",
                                         kestrin::debug_quoted(*name)));
    }
    uint64_t size = 0;
    auto [end, err] =
        std::from_chars(size_text->data(), size_text->data() + size_text->size(), size);
    // The whole line must be the number: "12x", "-1", an empty line and a value beyond 64 bits are
    // all refused.
    if (err != std::errc() || end != size_text->data() + size_text->size() || size_text->empty()) {
      return std::unexpected(fmt::format("gives no size for {}", *name));
    }
    // Compared with what is left because substr would clip silently and give a shortened file.
    if (size > package.size()) return std::unexpected(std::string("is cut short"));
    files.push_back(PackageFile{std::string(*name), std::string(package.substr(0, size))});
    package.remove_prefix(size);
  }
  return files;
}

// True means that the program file itself was replaced just now, so a process started from the old
// file still runs the old version. False covers both nothing to do and leftovers removed.
std::expected<bool, std::string> finish_interrupted_update(
    const fs::path& program, const std::vector<std::string>& companions) {
  const fs::path folder = program.parent_path();
  std::vector<std::string> names = installed_names(program, companions);
  std::error_code ec;
  // The record exists only once all files were staged, so the swap goes forward; going back is
  // impossible, as the old files may be gone already.
  if (fs::exists(folder / kUpdateRecordName, ec)) {
    add_recorded_names(folder / kUpdateRecordName, names);
    return swap_staged(folder, names);
  }
  // Cut before the record: the installed files were never touched, and what was staged goes.
  for (const auto& name : names) {
    if (!fs::exists(folder / staged_update_name(name), ec)) continue;
    if (auto r = kestrin::platform::remove_from_folder(folder, staged_update_name(name)); !r) {
      return std::unexpected(fmt::format("cannot remove {}: {}",
                                         (folder / staged_update_name(name)).string(),
                                         r.error().message()));
    }
  }
  return false;
}

// Signer and verifier must build the same bytes. The line end keeps version and package apart:
// without it, version 1.2 with package "3x" and version 1.23 with package "x" would give one
// message.
std::string signed_update_message(std::string_view version, std::string_view package) {
  std::string message = "vexora-studio update ";
  // download passes an empty package and appends the pieces itself, so this reserves the full size
  // just for callers that pass the bytes here.
  message.reserve(message.size() + version.size() + 1 + package.size());
  message.append(version);
  message.push_back('\n');
  message.append(package);
  return message;
}

// Success is the empty value; a bad key, bad base64 and a mismatch come back as different texts.
// White space around key and signature is ignored.
std::expected<void, std::string> verify_signature(std::string_view data,
                                                  std::string_view signature_b64,
                                                  std::string_view pubkey_b64) {
  auto key = public_key(pubkey_b64);
  if (!key) return std::unexpected(key.error());
  auto sig = kestrin::base64_decode_strict(trim_space(signature_b64));
  if (!sig)
    return std::unexpected(fmt::format("the update's signature is not base64: {}", sig.error()));
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // No digest is named because Ed25519 does its own hashing. OpenSSL therefore wants the message
  // in one EVP_DigestVerify call, which is why the package is held whole in memory.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key->get()) != 1) {
    return std::unexpected(std::string("the signature check could not start"));
  }
  const int ok =
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig->data()), sig->size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size());
  // 1 alone means a match. 0 is a mismatch and negative values are errors, so a plain truth test
  // would accept failures.
  if (ok != 1) {
    return std::unexpected(
        std::string("the update's signature does not match the configured public key"));
  }
  return {};
}

// Does not return when it succeeds, as the new program takes this process over; a returned text is
// therefore an error.
std::string exec_program(const fs::path& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  // execve wants writable char pointers, so they point into this copy. It must not change once the
  // pointers are taken, hence the program's path is added first when there are no arguments.
  std::vector<std::string> copy = args;
  if (copy.empty()) copy.push_back(program.string());
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execve(program.c_str(), argv.data(), environ);
  return fmt::format("cannot start {}: {}", program.string(), std::strerror(errno));
}

}  // namespace vexora_studio::desktop
