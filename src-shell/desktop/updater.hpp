// The updater plug-in: asks the update endpoints whether a newer version of the program is
// offered, downloads the offered package, checks its Ed25519 signature against the installation's
// public key and installs it in place of the running program, which can then be started again.
//
// An endpoint answers a GET with 204 (or 404) when it offers nothing, or with a manifest:
//   {"version": "0.0.98", "notes": "...", "pub_date": "2026-12-01T10:00:00Z",
//    "platforms": {"linux-x86_64": {"url": "https://.../vexora-studio", "signature": "..."}}}
// The package at "url" holds the new program together with the files installed beside it that
// belong to that build (the window's module), in the format of pack_update_package; they are
// installed as one: each is written beside the file it replaces, a record of the swap is written,
// the files are renamed into place and the record is removed. A swap cut short (a crash, a power
// loss) is finished by the next start (finish_interrupted_update), and one cut before its record
// was written leaves the installed files as they were. "signature" is the base64 text of the
// 64-byte Ed25519 signature of signed_update_message(version, package): the manifest's version text
// bound to the package's bytes, so that a signed package cannot be offered under a version other
// than the one it was signed for. The public key is the base64 text of either the raw 32-byte key
// or its DER SubjectPublicKeyInfo form. The endpoints are tried in order until one answers; a
// version that is not newer than the running one is no update, and is refused again before a
// download.
//
// Nothing is installed without a configured key, and nothing whose signature does not verify:
// the installed program stays untouched. Manifests and packages come from https addresses only,
// unless the installation allows plain http to the loopback host (a test setting).
//
// Thread-safety: an Updater is immutable; every member is safe from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"

namespace vexora_studio::desktop {

struct UpdaterSettings {
  std::vector<std::string> endpoints;
  // Base64; empty: updates are checked and announced but never installed.
  std::string pubkey;
  // Lets packages on 127.0.0.1, ::1 or localhost come over plain http.
  bool allow_loopback_http = false;
  // The installed program that an update replaces; empty: the running executable as it was
  // found at start.
  std::filesystem::path target;
  // The file names of what an update replaces beside the program, together with it; a package
  // must hold each of them.
  std::vector<std::string> companions;
  std::chrono::milliseconds connect_timeout{10'000};
};

// VEXORA_STUDIO_UPDATE_ENDPOINTS (addresses separated by blanks or commas),
// VEXORA_STUDIO_UPDATE_PUBKEY and VEXORA_STUDIO_UPDATE_ALLOW_LOOPBACK_HTTP ("1"); the target is
// the running executable.
UpdaterSettings updater_settings_from_environment(const kestrin::platform::Environment& env);

// "linux-" and the machine's architecture ("linux-x86_64"): the manifest's platform key.
std::string platform_key();

struct Update {
  std::string version;
  std::string current_version;
  std::string notes;
  std::string pub_date;
  std::string url;
  std::string signature;
};

struct UpdaterError {
  enum class Kind { EmptyEndpoints, InvalidSettings, NotRegistered };
  Kind kind;
  std::string message;
  std::string display() const { return message; }
};

// Called per received piece with its size and the announced length of the whole, if any.
using ChunkFn = std::function<void(size_t chunk, std::optional<uint64_t> content_length)>;
using DownloadDoneFn = std::function<void()>;

class Updater {
 public:
  Updater(UpdaterSettings settings, std::string current_version);

  // No update, the update offered, or the failure's text.
  std::expected<std::optional<Update>, std::string> check(std::stop_token stop) const;

  // The package's bytes, after their signature verified.
  std::expected<std::string, std::string> download(const Update& update, const ChunkFn& on_chunk,
                                                   const DownloadDoneFn& on_done,
                                                   std::stop_token stop) const;
  // Replaces the target and its companions with the files of `package` as one, keeping their
  // permission bits (a companion that is not installed yet gets the target's). A package that
  // does not hold exactly those files is refused and changes nothing.
  std::expected<void, std::string> install(std::string_view package) const;
  std::expected<void, std::string> download_and_install(const Update& update,
                                                        const ChunkFn& on_chunk,
                                                        const DownloadDoneFn& on_done,
                                                        std::stop_token stop) const;

  const std::filesystem::path& target() const { return settings_.target; }

 private:
  UpdaterSettings settings_;
  std::string current_version_;
};

struct PackageFile {
  std::string name;  // one path segment: the installed file's name
  std::string bytes;
};

// An update package: "vexora-studio update package 1", a line feed, then for each file its name,
// a line feed, its size in decimal, a line feed and its bytes.
std::string pack_update_package(const std::vector<PackageFile>& files);
// The files of a package, in its order; the reason when it is not one.
std::expected<std::vector<PackageFile>, std::string> unpack_update_package(
    std::string_view package);

// Beside the installed files while an update is swapped in: each new file under
// staged_update_name(its name), and the record that the swap has begun.
inline constexpr std::string_view kUpdateRecordName = ".vexora-studio-update";
std::string staged_update_name(std::string_view name);

// At start, before the program's files are used: finishes the swap of an update that was cut short
// after its record was written, or removes what an update cut short before that left beside the
// files. `program` is the installed program, `companions` as in UpdaterSettings. True when the
// program's own file was replaced: the running process is then the old program, which should start
// the new one in its place.
std::expected<bool, std::string> finish_interrupted_update(
    const std::filesystem::path& program, const std::vector<std::string>& companions);

// What an update's signature signs: "vexora-studio update ", the version text as the manifest
// gives it, a line feed, then the package's bytes.
std::string signed_update_message(std::string_view version, std::string_view package);

// Whether `signature_b64` is the Ed25519 signature of `data` under `pubkey_b64`; the reason
// when not.
std::expected<void, std::string> verify_signature(std::string_view data,
                                                  std::string_view signature_b64,
                                                  std::string_view pubkey_b64);

// Starts `program` in place of this process with `args` (the first is the program's name as
// given) and this process's environment. Returns only when that fails, with the reason.
std::string exec_program(const std::filesystem::path& program,
                         const std::vector<std::string>& args);

}  // namespace vexora_studio::desktop
