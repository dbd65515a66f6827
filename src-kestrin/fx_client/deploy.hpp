// The git upload of an app's code to the self-hosted platform: fx_check_token proves the token
// with the "me" document, then upload_folder_with_git copies the folder (without any ".git")
// into a fresh repository in a ".tmp??????" folder of the system temporary folder, makes one
// commit authored by the platform user, force-pushes it to the branch "main" of
// "{git address}/GIT/{slug}" and gives the pushed commit's id. The working folder is removed
// however the upload ends.
//
// Every git command runs through the platform's process layer as its own child: arguments as a
// list, no shell, standard input empty, within the command time limit, ended (its whole group)
// when the backend stops. Its environment is built for it: no inherited GIT_* variable (no
// traces, no curl verbosity, no redirected repository), no askpass program, no terminal prompt,
// only the allowed transport (https; http too for the tests' loopback address). The bearer
// header reaches the push alone, through git's configuration environment (GIT_CONFIG_COUNT), with
// every credential helper switched off, so the token is on no command line, in no URL, in no
// file of the repository and in no log line.
//
// Thread-safety: each upload has its own working folder; uploads share nothing.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "fx_client/client.hpp"
#include "fx_client/error.hpp"

namespace kestrin::fx_client {

inline constexpr std::string_view kRemoteName = "vexora";
inline constexpr std::string_view kCommitMessage = "Deploy triggered by Vexora Studio";
inline constexpr std::string_view kPostBuffer = "2097152000";

// What one upload needs, owned.
struct GitUpload {
  std::filesystem::path folder;
  std::string remote_url;
  std::string slug;
  Secret token;
  std::string username;
};

// Proves the token, then uploads `folder` to the app `slug`; the pushed commit's id.
std::expected<std::string, FxClientError> fx_check_token(const FxClient& client,
                                                         const std::filesystem::path& folder,
                                                         std::string_view slug);

// The upload itself (blocking); runs the git commands in order and stops at the first failure.
std::expected<std::string, FxClientError> upload_folder_with_git(const FxClient& client,
                                                                 const GitUpload& upload);

// Copies `source` into the existing `destination`, leaving out every entry named exactly ".git".
std::expected<void, std::error_code> copy_dir_skipping_git(
    const std::filesystem::path& source, const std::filesystem::path& destination);

}  // namespace kestrin::fx_client
