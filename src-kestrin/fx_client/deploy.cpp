/*
 * Uploads an app folder as a single commit pushed by git child processes. fx_check_token asks the
 * platform who the token belongs to, then runs upload_folder_with_git on a separate task and waits
 * for it. That function copies the folder to a private temporary one, has push_in run the git
 * steps there in a fixed order, and removes the copy afterwards. Each step goes through start_git,
 * which gives the child an environment from git_environment; run_git adds the check of the exit
 * status.
 */
#include "fx_client/deploy.hpp"

#include <fmt/format.h>

#include <utility>

#include "common/logging.hpp"
#include "common/task.hpp"
#include "common/utf8.hpp"
#include "fx_client/graphql.hpp"
#include "platform/file.hpp"

namespace kestrin::fx_client {
namespace {

constexpr std::string_view kDeployTarget = "kestrin::fx_client::deploy";

using ConfigPairs = std::vector<std::pair<std::string, std::string>>;

// The environment of one git command. Inherited GIT_* variables could trace the exchange (with
// its headers) to a file, point git at another repository or add configuration of their own;
// none of them is kept. Configuration goes in through GIT_CONFIG_COUNT, which git reads like
// "-c" but which no other process can read off a command line.
platform::Environment git_environment(const FxClient& client, const ConfigPairs& extra) {
  platform::Environment env = platform::Environment::inherited();
  // Names are gathered first and removed in a second loop, so the list is not changed while it is
  // being walked.
  std::vector<std::string> inherited_git;
  for (const std::string& entry : env.entries()) {
    const std::string name = entry.substr(0, entry.find('='));
    if (name.starts_with("GIT_")) inherited_git.push_back(name);
  }
  for (const std::string& name : inherited_git) env.unset(name);
  // This one lacks the GIT_ prefix, so the loop above leaves it in place, and git falls back to it
  // when it wants a password.
  env.unset("SSH_ASKPASS");
  // Makes git fail when it lacks credentials instead of waiting for someone to type them.
  env.set("GIT_TERMINAL_PROMPT", "0");
  // The same rule as for the GraphQL requests: https, or plain http to this machine.
  env.set("GIT_ALLOW_PROTOCOL", client.plain_http() ? "https:http" : "https");

  const GitUploadSettings& git = client.settings.git;
  ConfigPairs config = {
      // An empty helper clears the list, so no stored credential is offered or saved.
      {"credential.helper", ""},
      {"core.askPass", ""},
      {"http.lowSpeedLimit", std::to_string(git.low_speed_limit)},
      {"http.lowSpeedTime", std::to_string(git.low_speed_time.count())},
  };
  config.insert(config.end(), extra.begin(), extra.end());
  // Git expects keys and values numbered from 0 to count - 1 without gaps. The four fixed pairs
  // give a count of 4; the push adds its header as pair 4, for a count of 5.
  env.set("GIT_CONFIG_COUNT", std::to_string(config.size()));
  for (size_t i = 0; i < config.size(); ++i) {
    env.set(fmt::format("GIT_CONFIG_KEY_{}", i), config[i].first);
    env.set(fmt::format("GIT_CONFIG_VALUE_{}", i), config[i].second);
  }
  return env;
}

// An error from here means git could not be run at all. A command that ran and failed is still a
// result, so callers that care must check succeeded() themselves, as run_git does.
std::expected<platform::ProcessResult, FxClientError> start_git(
    const FxClient& client, const std::filesystem::path& dir, const std::vector<std::string>& args,
    const ConfigPairs& extra) {
  if (!client.children) return std::unexpected(FxClientError::io("no process registry to run git"));
  platform::ProcessSpec spec;
  spec.argv.push_back(client.settings.git.program);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  spec.environment = git_environment(client, extra);
  spec.working_dir = dir;
  platform::WaitLimits limits;
  limits.timeout = client.settings.git.command_time_limit;
  limits.grace = client.settings.git.stop_grace;
  auto result = platform::run_process(spec, *client.children, limits, client.stop);
  if (!result) return std::unexpected(FxClientError::io(result.error().message));
  return std::move(*result);
}

std::expected<void, FxClientError> run_git(const FxClient& client, const std::filesystem::path& dir,
                                           const std::vector<std::string>& args,
                                           const ConfigPairs& extra = {}) {
  auto result = start_git(client, dir, args, extra);
  if (!result) return std::unexpected(std::move(result.error()));
  if (result->succeeded()) return {};
  std::string err = utf8::repair(result->err.bytes);
  if (result->outcome == platform::Outcome::Exited && result->exit_code) {
    return std::unexpected(FxClientError::git_command_failed(*result->exit_code, std::move(err)));
  }
  // Ended by a signal, the time limit or the backend's stop: there is no exit code to report.
  err += fmt::format("git {} {}", args.front(), result->describe());
  return std::unexpected(FxClientError::git_command_failed(-1, std::move(err)));
}

std::expected<std::string, FxClientError> push_in(const FxClient& client,
                                                  const std::filesystem::path& dir,
                                                  const GitUpload& upload) {
  const std::string post_buffer(kPostBuffer);
  // The order matters: init creates the repository that the config steps write to, the author must
  // be set before the commit, and HEAD is pointed at main while no commit exists, so the branch
  // name does not depend on git's own default. Files matched by a .gitignore in the folder are
  // left out by "add". An empty folder leaves nothing to commit, so the commit step fails and
  // nothing is pushed.
  const std::vector<std::vector<std::string>> commands = {
      {"init", "-q"},
      {"config", "user.email", "<>"},
      {"config", "user.name", upload.username},
      {"config", "http.postBuffer", post_buffer},
      {"config", "https.postBuffer", post_buffer},
      {"symbolic-ref", "HEAD", "refs/heads/main"},
      {"remote", "add", std::string(kRemoteName), upload.remote_url},
      {"add", "."},
      {"commit", "-qm", std::string(kCommitMessage)},
  };
  for (const auto& args : commands) {
    if (auto r = run_git(client, dir, args); !r) return std::unexpected(std::move(r.error()));
  }
  const ConfigPairs header = {
      {"http.extraHeader", "Authorization: Bearer " + upload.token.expose()}};
  // The new repository shares no history with what the remote's main already holds, so without
  // --force a second deployment would be rejected as not a fast-forward.
  if (auto r = run_git(client, dir, {"push", "--force", std::string(kRemoteName), "main"}, header);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Its exit code is not looked at: the push went through, and the id is what it printed.
  auto head = start_git(client, dir, {"rev-parse", "HEAD"}, {});
  if (!head) return std::unexpected(std::move(head.error()));
  // rev-parse ends its output with a newline, which the trim removes from the id.
  return std::string(utf8::trim(utf8::repair(head->out.bytes)));
}

}  // namespace

std::expected<void, std::error_code> copy_dir_skipping_git(
    const std::filesystem::path& source, const std::filesystem::path& destination) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return std::unexpected(ec);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(ec);
    const fs::path name = it->path().filename();
    // Tested at each level of the recursion and for files as well as folders, so nested
    // repositories and the ".git" files of submodules are skipped too, while ".gitignore" is
    // copied.
    if (name == ".git") continue;
    const fs::path target = destination / name;
    // The link itself is examined, not its target, so the recursion does not follow links to
    // folders and cannot loop through them. Such a link goes to copy_file, which reports an error
    // for it; a link to a regular file is copied as that file's content.
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return std::unexpected(ec);
    if (fs::is_directory(status)) {
      fs::create_directories(target, ec);
      if (ec) return std::unexpected(ec);
      if (auto r = copy_dir_skipping_git(it->path(), target); !r) return r;
    } else {
      fs::copy_file(it->path(), target, fs::copy_options::overwrite_existing, ec);
      if (ec) return std::unexpected(ec);
    }
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops without
  // entering its body again; this check keeps a partly read folder from passing as a full copy.
  if (ec) return std::unexpected(ec);
  return {};
}

std::expected<std::string, FxClientError> upload_folder_with_git(const FxClient& client,
                                                                 const GitUpload& upload) {
  // GitUpload can be filled in by any caller, so the check made by make_fx_client is repeated for
  // the token that really goes into the header.
  if (!usable_token(upload.token.expose())) {
    return std::unexpected(FxClientError::io("the access token holds a control character"));
  }
  std::error_code ec;
  const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
  if (ec) return std::unexpected(FxClientError::io(ec));
  auto dir = platform::create_private_temp_dir(temp, ".tmp");
  if (!dir) return std::unexpected(FxClientError::io(dir.error()));
  // Run at once as a lambda so that a failed copy or git step returns only from here and control
  // still reaches the removal of the temporary folder.
  auto pushed = [&]() -> std::expected<std::string, FxClientError> {
    if (auto copied = copy_dir_skipping_git(upload.folder, *dir); !copied) {
      return std::unexpected(FxClientError::io(copied.error()));
    }
    return push_in(client, *dir, upload);
  }();
  if (pushed) {
    log::info(kDeployTarget, "[fx_client] deployed to {} at commit={}",
              redact_url(upload.remote_url), *pushed);
  }
  // The error code is ignored on purpose of the result: a leftover folder does not turn a finished
  // push into a failure.
  std::filesystem::remove_all(*dir, ec);
  if (!pushed) return pushed;
  log::info(kDeployTarget, "[fx_client] deployed slug={} at commit={}", upload.slug, *pushed);
  return pushed;
}

std::expected<std::string, FxClientError> fx_check_token(const FxClient& client,
                                                         const std::filesystem::path& folder,
                                                         std::string_view slug) {
  // Comes first because an unaccepted token should end the operation before any copying, and
  // because the answer supplies the username that the commit is authored with.
  auto me = execute_graphql<MeData>(client, kMeDocument, nlohmann::ordered_json::object());
  if (!me) return std::unexpected(std::move(me.error()));
  GitUpload upload{folder, client.git_url(slug), std::string(slug), client.token,
                   std::move(me->me.username)};
  // The upload waits on child processes for minutes at a time: it gets a thread of its own.
  auto task = spawn("fx_git_upload", [&client, upload = std::move(upload)](std::stop_token) {
    return upload_folder_with_git(client, upload);
  });
  auto result = task.await();
  // Two layers of failure: the outer one means the task itself failed and is reported as Io, the
  // inner one is the upload's own result and is passed on unchanged.
  if (!result) return std::unexpected(FxClientError::io(result.error().message));
  return std::move(*result);
}

}  // namespace kestrin::fx_client
