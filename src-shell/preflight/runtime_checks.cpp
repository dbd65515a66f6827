/*
 * Tests the shipped Python and uv by running them. Each check resolves its program's path, runs it
 * as a child process, and maps how it ended or what it printed to a short message, while the
 * details go to the debug log. The uv check also writes a small project, syncs it on a
 * WorkerThreads thread and waits on a channel with a deadline, then tries to delete the project
 * folder whatever the outcome. The start-up's stop token reaches the children started through
 * run() and ends that wait.
 */
#include "preflight/runtime_checks.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "common/channel.hpp"
#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "platform/file.hpp"
#include "platform/programs.hpp"
#include "platform/system_info.hpp"
#include "uv_commands/command.hpp"
#include "uv_commands/ssl_fallback.hpp"

namespace vexora_studio::preflight_checks {

namespace fs = std::filesystem;
namespace log = kestrin::log;
namespace platform = kestrin::platform;
namespace utf8 = kestrin::utf8;

// Asks every thread to stop before joining any, so that they wind down together and not one after
// another. The mutex is held during the joins, so a thread body must not call start() on this
// object.
WorkerThreads::~WorkerThreads() {
  std::lock_guard lock(mu_);
  for (auto& t : threads_) t.request_stop();
  threads_.clear();  // joins
}

// Threads that have finished stay in the list until the destructor runs. When the system refuses a
// thread, the body is destroyed along with its captures, and that is how check_uv_binary() learns
// that no outcome will come.
bool WorkerThreads::start(std::function<void(std::stop_token)> body) {
  std::lock_guard lock(mu_);
  try {
    threads_.emplace_back(std::move(body));
    return true;
  } catch (const std::system_error& e) {
    log::warn(kChecksTarget, "Failed to start a preflight worker thread: {}", e.what());
    return false;
  }
}

namespace {

constexpr const char* kPython = "python_binary";
constexpr const char* kUv = "uv_binary";
constexpr const char* kOpenSsl = "openssl_support";
constexpr std::string_view kSystemSsl = "libssl.so.3";

// The project's Python floor follows the shipped runtime: a floor above it would make uv refuse
// the shipped interpreter and fail the check on every machine.
const std::string kTestProject = fmt::format(
    "[project]\n"
    "name = \"preflight-test\"\n"
    "version = \"0.1.0\"\n"
    "requires-python = \">={}\"\n"
    "dependencies = [\"iniconfig\"]\n",
    kestrin::uv_commands::kPythonVersion);

// The address is passed as an argument, never spliced into the code, so that no configured
// value can change what the interpreter runs.
constexpr std::string_view kHttpsScript = R"(
import ssl
import sys
import urllib.request
try:
    ctx = ssl.create_default_context()
    if sys.platform == 'win32' and hasattr(ssl, 'enum_certificates'):
        for store in ('ROOT', 'CA'):
            try:
                for cert_bytes, enc, _trust in ssl.enum_certificates(store):
                    if enc == 'x509_asn':
                        try:
                            ctx.load_verify_locations(cadata=cert_bytes)
                        except Exception:
                            pass
            except Exception:
                pass
    opener = urllib.request.build_opener(urllib.request.HTTPSHandler(context=ctx))
    opener.open(sys.argv[1], timeout=5)
    print('HTTPS_OK')
except Exception as e:
    print(f'HTTPS_FAIL: {e}')
)";

struct Ran {
  bool exited_zero = false;
  std::string out;
  std::string err;
  std::string status;  // how it ended, for log lines
};

// An error means that run_process gave no result. A program that ran and ended badly is still a
// value, with exited_zero false, so callers have to test both. The output is repaired because a
// child can print any bytes, while the logs and messages need valid UTF-8.
std::expected<Ran, std::string> run(std::vector<std::string> argv, const CheckProcesses& p) {
  platform::ProcessSpec spec;
  spec.argv = std::move(argv);
  auto r = platform::run_process(spec, p.children, {}, p.stop);
  if (!r) return std::unexpected(r.error().display());
  return Ran{r->succeeded(), utf8::repair(r->out.bytes), utf8::repair(r->err.bytes), r->describe()};
}

// Empty text gives nullopt, so the callers' default names apply. Without a newline, find() returns
// npos and the whole text is taken. For example, "uv 1.2.3\r\nmore" gives "uv 1.2.3", while text
// that begins with a newline gives an empty string.
std::optional<std::string> first_line(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return std::string(line);
}

std::string trimmed(std::string_view text) { return std::string(utf8::trim(text)); }

// The error-code overload keeps file system errors from throwing. A folder that could not be
// deleted is tried again by the next check_uv_binary().
void remove_quietly(const fs::path& dir) {
  std::error_code ec;
  fs::remove_all(dir, ec);
}

// A lookup that fails, for instance because a parent folder may not be searched, counts as not
// existing: exists() then returns false and sets the code.
bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

using SyncOutcome = std::expected<platform::ProcessResult, kestrin::Status>;

// The stop token is the worker thread's own and not the start-up's. A sync that outlasts the
// check's wait is therefore asked to stop only when WorkerThreads is destroyed.
void preflight_write_test_worker(const fs::path& test_dir, kestrin::Sender<SyncOutcome> reply,
                                 platform::ChildRegistry& children, std::stop_token stop) {
  const std::vector<std::string> args = {"--directory", test_dir.string()};
  kestrin::uv_commands::UvContext ctx{children, stop, {}};
  // A send after the check stopped waiting is refused: the late outcome is dropped.
  reply.send(
      kestrin::uv_commands::run_uv_command_with_ssl_fallback(ctx, "sync", args, "preflight-test"));
}

}  // namespace

fs::path python_interpreter_path(const fs::path& app_data_dir) {
  return app_data_dir / "python-runtime" / platform::runtime_interpreter_relative_path();
}

// The name is fixed, so two uv checks must not run at once on the same data folder: each would
// delete the other's project.
fs::path preflight_test_dir(const fs::path& app_data_dir) {
  return app_data_dir / ".preflight_test";
}

std::string_view preflight_test_project() { return kTestProject; }
std::string_view https_test_script() { return kHttpsScript; }

PreflightCheckResult check_python_binary(const fs::path& app_data_dir,
                                         const CheckProcesses& processes) {
  log::debug(kChecksTarget, "Starting Python binary check");
  const fs::path python = python_interpreter_path(app_data_dir);
  log::debug(kChecksTarget, "Checking Python binary at: {}", python.string());
  // Before extraction a missing interpreter is the normal state, so it passes, and the tests below
  // run only when there is a file to run.
  if (!path_exists(python)) {
    log::debug(kChecksTarget, "Python binary check: Python not yet extracted at {}",
               python.string());
    return {kPython, CheckStatus::Passed, "Python will be extracted on startup"};
  }

  // The version is only for display. If the call fails or prints nothing, the word "Python" stands
  // in, and the isolated-mode test alone decides the result.
  std::string version = "Python";
  if (auto v = run({python.string(), "--version"}, processes); v && v->exited_zero) {
    if (auto line = first_line(v->out)) version = *line;
  }
  log::debug(kChecksTarget, "Python version: {}", version);

  log::debug(kChecksTarget, "Testing Python in isolated mode (required by UV)");
  // With -I Python ignores the PYTHON* variables and the user's site-packages, so the runtime has
  // to find its own standard library and a path set on the machine cannot hide a broken one.
  auto test =
      run({python.string(), "-I", "-c", "import encodings; import sys; print('OK')"}, processes);
  if (!test) {
    log::debug(kChecksTarget, "Python binary check: Error executing Python in isolated mode - {}",
               test.error());
    return {kPython, CheckStatus::Failed, "Cannot execute Python binary"};
  }
  if (!test->exited_zero) {
    log::debug(kChecksTarget, "Python binary check: Isolated mode failed - stderr: {}", test->err);
    // The first matching phrase picks the message, and text with none of them gets the general
    // one. For "error while loading shared libraries: libz.so.1" both codec phrases miss and the
    // last phrase of the next group matches.
    const std::string& err = test->err;
    if (err.find("no codec search functions registered") != std::string::npos ||
        err.find("failed to get the Python codec") != std::string::npos) {
      return {kPython, CheckStatus::Failed, "Python encodings module is missing or corrupted"};
    }
    // The dynamic loader here says "error while loading shared libraries".
    if (err.find("DLL") != std::string::npos || err.find("shared library") != std::string::npos ||
        err.find("shared libraries") != std::string::npos) {
      return {kPython, CheckStatus::Failed, "Python is missing required DLL/library files"};
    }
    return {kPython, CheckStatus::Failed, "Python cannot run in isolated mode"};
  }
  // A zero exit status alone is not enough: the printed OK shows that the code after the imports
  // ran. Searching for it allows other output around it.
  if (trimmed(test->out).find("OK") != std::string::npos) {
    log::debug(kChecksTarget, "Python binary check: Success - {} (isolated mode verified)",
               version);
    return {kPython, CheckStatus::Passed, fmt::format("Python is working ({})", trimmed(version))};
  }
  log::debug(kChecksTarget, "Python binary check: Isolated mode test produced unexpected output");
  return {kPython, CheckStatus::Failed, "Python isolated mode test failed"};
}

PreflightCheckResult check_uv_binary(const fs::path& sidecar_dir, const fs::path& app_data_dir,
                                     const PreflightSettings& settings,
                                     const CheckProcesses& processes) {
  log::debug(kChecksTarget, "Starting uv binary check with functional test");
  const fs::path uv = sidecar_dir / platform::executable_file_name("uv");
  log::debug(kChecksTarget, "Checking uv binary at: {}", uv.string());
  if (!path_exists(uv)) {
    log::debug(kChecksTarget, "uv binary check: File not found at {}", uv.string());
    return {kUv, CheckStatus::Failed, "UV binary not found"};
  }
  // Here the version call is a test in itself. It tells a program that cannot run from one that
  // runs and fails, before the far slower sync is tried.
  auto v = run({uv.string(), "--version"}, processes);
  if (!v) {
    log::debug(kChecksTarget, "uv binary check: Error executing uv - {}", v.error());
    return {kUv, CheckStatus::Failed, "Cannot execute UV binary"};
  }
  if (!v->exited_zero) {
    log::debug(kChecksTarget, "uv binary check: Version command failed with status {}", v->status);
    return {kUv, CheckStatus::Failed, "UV command failed"};
  }
  const std::string version = first_line(v->out).value_or("uv");
  log::debug(kChecksTarget, "uv version: {}", version);

  const fs::path test_dir = preflight_test_dir(app_data_dir);
  // Removing a leftover folder first makes the sync start without an environment or lock file from
  // an earlier run, which could let it succeed with less work.
  if (path_exists(test_dir)) remove_quietly(test_dir);
  std::error_code ec;
  fs::create_directories(test_dir, ec);
  // An existing folder is not an error for create_directories, so a leftover that could not be
  // removed does not end the check here.
  if (ec) {
    log::debug(kChecksTarget, "uv binary check: Failed to create test directory - {}",
               ec.message());
    return {kUv, CheckStatus::Failed, "Cannot create test directory"};
  }
  // The file is needed only until the folder is deleted at the end of this check, so there is no
  // point in flushing it to disk.
  if (auto wrote = platform::write_file_atomic(test_dir / "pyproject.toml", kTestProject, 0644,
                                               platform::Flush::No);
      !wrote) {
    log::debug(kChecksTarget, "uv binary check: Failed to write pyproject.toml - {}",
               wrote.error().message());
    remove_quietly(test_dir);
    return {kUv, CheckStatus::Failed, "Cannot write to app directory"};
  }
  log::debug(kChecksTarget,
             "uv binary check: Attempting to create test venv and install package at {}",
             test_dir.string());

  // The worker sends a single outcome, so room for one is enough to hold it until the loop below
  // receives it.
  auto [sender, receiver] = kestrin::make_channel<SyncOutcome>(1);
  // A worker that cannot start drops its sending end: the wait below ends at once as a
  // time-out.
  processes.workers.start([test_dir, sender = std::move(sender),
                           &children = processes.children](std::stop_token stop) mutable {
    preflight_write_test_worker(test_dir, std::move(sender), children, stop);
  });

  // Waits in short slices so that a stop of the start-up ends the wait too.
  const auto deadline = std::chrono::steady_clock::now() + settings.uv_sync_timeout;
  std::optional<SyncOutcome> outcome;
  while (!outcome && !receiver.closed() && !processes.stop.stop_requested()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) break;
    // The minimum keeps the last slice from passing the deadline: with a time-out of 250 ms the
    // slices end after about 100, 200 and 250 ms.
    outcome = receiver.recv_until(std::min(deadline, now + std::chrono::milliseconds(100)));
  }
  // A stop of the start-up ends up here too. The runner tests the stop again after the check and
  // discards this result, so the user is not shown a time-out then.
  if (!outcome) {
    log::debug(kChecksTarget, "uv binary check: sync command timed out after {} seconds",
               std::chrono::duration_cast<std::chrono::seconds>(settings.uv_sync_timeout).count());
    remove_quietly(test_dir);
    return {kUv, CheckStatus::Failed, "UV operation timed out"};
  }
  // Done before the outcome is examined, so that none of the returns below needs its own clean-up.
  remove_quietly(test_dir);
  // The outcome has layers: the optional says that a reply came, the expected inside it says
  // whether there is a process result, and only succeeded() says that the sync worked.
  if (!*outcome) {
    log::debug(kChecksTarget, "uv binary check: UV command failed - {}",
               outcome->error().display());
    return {kUv, CheckStatus::Failed, "UV cannot create environments or install packages"};
  }
  if ((*outcome)->succeeded()) {
    log::debug(kChecksTarget, "uv binary check: sync completed successfully");
    return {kUv, CheckStatus::Passed,
            fmt::format("UV can create environments and install packages ({})", trimmed(version))};
  }
  log::debug(kChecksTarget, "uv binary check: sync failed - stdout: {}, stderr: {}",
             utf8::repair((*outcome)->out.bytes), utf8::repair((*outcome)->err.bytes));
  return {kUv, CheckStatus::Failed, "UV cannot create environments or install packages"};
}

PreflightCheckResult check_openssl_support(const fs::path& app_data_dir,
                                           const PreflightSettings& settings,
                                           const CheckProcesses& processes) {
  log::debug(kChecksTarget, "Starting OpenSSL support check (Linux)");
  const fs::path python = python_interpreter_path(app_data_dir);
  if (!path_exists(python)) {
    log::debug(kChecksTarget, "Python not yet extracted, skipping OpenSSL check");
    return {kOpenSsl, CheckStatus::Failed, "Python not available to test OpenSSL"};
  }
  // The search affects only the log and the wording of the success message. Not finding the
  // library does not fail the check, since the import below shows whether Python has a working
  // one.
  const auto system_ssl = platform::find_system_library(kSystemSsl, settings.library_dirs);
  if (system_ssl) {
    log::debug(kChecksTarget, "System OpenSSL library found at: {}", system_ssl->string());
  } else {
    log::debug(kChecksTarget, "No system-wide OpenSSL library found");
  }

  log::debug(kChecksTarget, "Testing Python ssl module import");
  // Importing ssl loads Python's native OpenSSL binding, so a missing or mismatched library shows
  // up here, before the network plays a part. The printed version is reused in the success
  // message.
  auto imported = run({python.string(), "-c", "import ssl; print(ssl.OPENSSL_VERSION)"}, processes);
  if (!imported) {
    log::debug(kChecksTarget, "Failed to test Python ssl module: {}", imported.error());
    return {kOpenSsl, CheckStatus::Failed, "Cannot test Python SSL functionality"};
  }
  if (!imported->exited_zero) {
    log::debug(kChecksTarget, "Python ssl module import failed: {}", trimmed(imported->err));
    // Either name in the error output leads to the same message; other import failures get the
    // general one below.
    if (imported->err.find("OPENSSL_Applink") != std::string::npos ||
        imported->err.find("OPENSSL_Uplink") != std::string::npos) {
      log::debug(kChecksTarget, "OPENSSL_Applink error detected!");
      return {kOpenSsl, CheckStatus::Failed, "OpenSSL initialization error (OPENSSL_Applink)"};
    }
    return {kOpenSsl, CheckStatus::Failed, "Python ssl module cannot be imported"};
  }
  const std::string ssl_version = trimmed(imported->out);
  log::debug(kChecksTarget, "Python ssl module loaded successfully: {}", ssl_version);

  // The address follows the script in the argument list, so Python passes it as sys.argv[1]. The
  // script's five seconds limit each blocking network operation and not its whole run.
  log::debug(kChecksTarget, "Testing Python HTTPS connection");
  // Only the printed verdict counts: the script reports its own failures on standard output.
  auto https =
      run({python.string(), "-c", std::string(kHttpsScript), settings.index_url}, processes);
  if (!https) {
    log::debug(kChecksTarget, "Failed to test HTTPS connection: {}", https.error());
    return {kOpenSsl, CheckStatus::Failed, "Cannot test HTTPS connectivity"};
  }
  // The verdict is the script's first word: a failure's text may quote the address, and so
  // hold the word of success.
  if (utf8::trim(https->out).starts_with("HTTPS_OK")) {
    log::debug(kChecksTarget, "Python HTTPS connection successful");
    return {kOpenSsl, CheckStatus::Passed,
            system_ssl ? fmt::format("OpenSSL working (using system DLLs, {})", ssl_version)
                       : fmt::format("OpenSSL working ({})", ssl_version)};
  }
  // Output that does not begin with HTTPS_OK ends here, including none at all, as when the
  // interpreter crashes before it can print a verdict.
  log::debug(kChecksTarget, "Python HTTPS connection failed: {}", trimmed(https->out));
  return {kOpenSsl, CheckStatus::Failed, "Python SSL module loads but HTTPS connections fail"};
}

}  // namespace vexora_studio::preflight_checks
