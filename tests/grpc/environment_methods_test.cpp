// The environment, dependency, runtime and package-file methods in a running backend whose uv is
// the recording fake, checked through the metadata file, the folders and the HTTP routes.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>

#include "environments/project_dependencies.hpp"
#include "grpc/backend_fixture.hpp"
#include "metadata/store.hpp"
#include "platform/programs.hpp"
#include "support/http_client.hpp"
#include "support/python_env.hpp"
#include "utils/global_state.hpp"

namespace kestrin::grpc {
namespace {

namespace fs = std::filesystem;
namespace kt = kestrin::test;
using ::grpc::StatusCode;
using ::kestrin::EnvManager;
using nlohmann::json;

// Runs the environment calls against a started backend whose uv is a fake that logs each call and
// answers from a plan. Tests prepare folders or metadata entries, call a method through the
// client, and then compare the metadata, the disk, the HTTP routes and the number of logged calls.
// The fake and the configuration must be in place before the backend starts, so SetUp() prepares
// them and each test calls start_grpc() itself. The Python interpreter path is state of the whole
// process, which is why teardown clears it.
class EnvironmentMethodsTest : public GrpcBackendTest {
 protected:
  void SetUp() override {
    sidecar_ = dir_ / "sidecar";
    fs::create_directories(sidecar_);
    // The fake is copied, not used in place, because its call log and its plan are kept in the
    // folder beside it; a copy per test keeps those from mixing.
    fs::copy_file(kt::test_resources() / "fake-uv" / "uv", sidecar_ / "uv");
    config_.sidecar_path = sidecar_;
    config_.resources_path = kt::test_resources();
  }
  void TearDown() override {
    GrpcBackendTest::TearDown();
    // This global outlives the fixture. Cleared after the backend has gone, it cannot carry an
    // interpreter path from this test's folder into the next test.
    utils::set_global_python_binary_path("");
  }

  fs::path app() const { return config_.app_data_path; }
  // The log holds one line per call. A log that does not exist yet gives no lines and so counts as
  // zero.
  size_t uv_calls() const {
    std::ifstream in(sidecar_ / "calls.jsonl");
    size_t n = 0;
    for (std::string line; std::getline(in, line);) ++n;
    return n;
  }
  // The fake's answers to its next calls, in order.
  void plan(const json& answers) {
    // Dropping the log restarts the count, so uv_calls() afterwards covers only the calls made
    // since the plan was set.
    fs::remove(sidecar_ / "calls.jsonl");
    kt::write_text(sidecar_ / "plan.json", answers.dump());
  }
  // Writes the entry directly, without creating the folder or calling uv. That lets a test
  // register folders that activation would refuse, or that do not exist.
  void register_env(const std::string& name, metadata::EnvType kind, const fs::path& folder) {
    metadata::EnvDetails details;
    details.path = folder.string();
    details.env_type = kind;
    // The single default service is one that is not running; the test of UpdateEnvVars gets its
    // answer about missing PIDs from such an entry.
    details.services = std::vector<metadata::Service>{metadata::Service{}};
    metadata::add_environment_to_metadata(name, details);
  }
  // Reads the metadata anew on each call, so it shows what the backend has just written.
  std::optional<metadata::EnvDetails> entry(const std::string& name) {
    auto data = metadata::read_env_metadata();
    auto it = data.environments.find(name);
    if (it == data.environments.end()) return std::nullopt;
    return it->second;
  }

  ::grpc::Status activate(const std::string& name, int32_t kind,
                          std::optional<std::string> path = std::nullopt) {
    ::kestrin::EnvironmentConfig request;
    request.set_name(name);
    // The kind is a plain number so that tests can also send values that stand for no environment
    // type.
    request.set_env_type(kind);
    // An empty path is still sent and differs from no path at all: the first is refused for a
    // session, the second picks the default folder.
    if (path) request.set_path(*path);
    ::kestrin::EnvironmentConnectionInformation response;
    auto status = client().unary(&EnvManager::Stub::ActivateProject, request, response);
    if (status.ok()) {
      EXPECT_EQ(response.services_size(), 0);
    }
    return status;
  }
  // A failed call also tends to look like an empty list, so tests that care about the difference
  // pass `status`.
  std::string list(const std::string& env, ::grpc::Status* status = nullptr) {
    ::kestrin::ListDependenciesArg request;
    request.set_env_name(env);
    ::kestrin::ListDependenciesResponse response;
    auto s = client().unary(&EnvManager::Stub::ListDependencies, request, response);
    if (status != nullptr) *status = s;
    return response.dependencies();
  }
  ::grpc::Status update(bool sync, const std::string& env, const std::string& deps,
                        ::kestrin::UpdateDependenciesResponse& response) {
    ::kestrin::UpdateDependenciesArg request;
    request.set_env_name(env);
    request.set_dependencies(deps);
    // Both methods take the same request and response; they differ in whether the environment is
    // synced after the list has been written.
    return client().unary(
        sync ? &EnvManager::Stub::UpdateDependencies : &EnvManager::Stub::UpdateDependenciesNoSync,
        request, response);
  }
  json route_dependencies(const std::string& project) {
    auto reply = kt::request(port(), "GET", "/api/research-projects/" + project + "/dependencies");
    EXPECT_EQ(reply.status, 200) << reply.body;
    return json::parse(reply.body, nullptr, false);
  }

  fs::path sidecar_;
};

TEST_F(EnvironmentMethodsTest, ActivateProjectMakesAndRegistersEnvironmentsByKind) {
  start_grpc();
  // Numbers below and above the known kinds are all answered as if no type had been given.
  for (int32_t kind : {0, 5, -1}) {
    auto status = activate("x", kind);
    EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT) << kind;
    EXPECT_EQ(status.error_message(),
              "Invalid environment type: Environment type was not specified");
  }
  // The name becomes a folder name, so ".." is refused even though the kind is valid.
  EXPECT_EQ(activate("..", 4).error_code(), StatusCode::INVALID_ARGUMENT);
  // The refusals came before any work: uv was not called and nothing was registered.
  EXPECT_EQ(uv_calls(), 0u);
  EXPECT_FALSE(entry("x"));

  ASSERT_TRUE(activate("rp1", 4).ok());
  EXPECT_TRUE(fs::exists(app() / "projects" / "rp1" / ".venv"));
  EXPECT_TRUE(fs::exists(app() / "projects" / "rp1" / "pyproject.toml"));
  EXPECT_EQ(entry("rp1")->env_type, metadata::EnvType::ResearchProject);
  EXPECT_EQ(route_dependencies("rp1")["dedicated"], true);

  // A session is registered to use the shared environment, which is made once.
  ASSERT_TRUE(activate("s1", 3).ok());
  ASSERT_TRUE(activate("s2", 3).ok());
  EXPECT_EQ(entry("s1")->path, (app() / "sessions" / "s1").string());
  EXPECT_EQ(entry("s1")->env_type, metadata::EnvType::ResearchSession);
  // The session's folder is recorded in its entry but not created, as the environment it uses
  // lives in the shared folder.
  EXPECT_FALSE(fs::exists(app() / "sessions" / "s1"));
  // The shared environment has an entry under its own name, beside those of the sessions that use
  // it.
  EXPECT_TRUE(entry("agentic-session-shared"));
}

TEST_F(EnvironmentMethodsTest, ASessionFolderMustLieInsideAnEnvironmentFolder) {
  start_grpc();
  const fs::path outside = dir_ / "elsewhere";
  fs::create_directories(outside);
  fs::create_directories(app() / "sessions");
  // As text, a path through this link lies inside the sessions folder; only resolving the link
  // shows that it ends outside.
  fs::create_directory_symlink(outside, app() / "sessions" / "link-out");
  ASSERT_TRUE(activate("warm", 3).ok());  // the shared environment exists from here on

  struct Case {
    const char* name;
    std::string path;
    bool accepted;
  };
  // The folder has to be below a kind folder and not the kind folder itself, with or without a
  // trailing separator, but it need not be the folder for sessions. "sessions/../../elsewhere" and
  // the "-other" sibling both begin with the right text and are still refused, so comparing path
  // prefixes as strings would not be enough.
  const Case cases[] = {
      {"own folder", (app() / "sessions" / "own").string(), true},
      {"another kind's folder", (app() / "projects" / "p" / "s").string(), true},
      {"empty", "", false},
      {"outside", outside.string(), false},
      {"the application data folder", app().string(), false},
      {"a kind folder", (app() / "sessions").string(), false},
      {"a kind folder with a separator", (app() / "sessions" / "").string(), false},
      {"the databases", (app() / "databases" / "projects").string(), false},
      {"climbing out", (app() / "sessions" / ".." / ".." / "elsewhere").string(), false},
      {"a link out", (app() / "sessions" / "link-out" / "s").string(), false},
      {"a similar name", (app().string() + "-other/sessions/s"), false},
      {"relative", "sessions/s", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The label of the case serves as the environment's name too, which gives each case an entry
    // of its own to look up.
    auto status = activate(c.name, 3, c.path);
    if (c.accepted) {
      ASSERT_TRUE(status.ok()) << status.error_message();
      // The entry keeps the path exactly as it was sent.
      EXPECT_EQ(entry(c.name)->path, c.path);
    } else {
      EXPECT_EQ(status.error_code(), StatusCode::INVALID_ARGUMENT);
      EXPECT_EQ(status.error_message(),
                fmt::format("Invalid session path '{}': it must lie inside an environment folder "
                            "of the application data folder",
                            c.path));
      EXPECT_FALSE(entry(c.name));
    }
  }
  // The folder only matters to a session: the other kinds make their own.
  ASSERT_TRUE(activate("dv", 2, outside.string()).ok());
  // The outside path sent along is ignored, not refused, and does not reach the entry.
  EXPECT_EQ(entry("dv")->path, (app() / "environments" / "dv").string());
}

TEST_F(EnvironmentMethodsTest, DeactivateProjectDeletesOnlyInsideTheEnvironmentFolders) {
  start_grpc();
  const fs::path outside = dir_ / "elsewhere";
  fs::create_directories(outside / "keep");
  fs::create_directories(app() / "projects" / "p" / "artifacts");
  fs::create_directories(app() / "sessions");
  fs::create_directory_symlink(outside, app() / "sessions" / "linked");
  // Registered by hand, because activation would not accept most of these folders. They cover a
  // proper folder, a link leading out, a folder outside, a kind folder, the data folder itself,
  // the databases and a folder that was never made.
  register_env("p", metadata::EnvType::ResearchProject, app() / "projects" / "p");
  register_env("linked", metadata::EnvType::ResearchSession, app() / "sessions" / "linked");
  register_env("far", metadata::EnvType::ResearchSession, outside);
  register_env("root", metadata::EnvType::DataView, app() / "sessions");
  register_env("app", metadata::EnvType::DataView, app());
  kt::write_text(app() / "databases" / "projects" / "c1" / "project.db", "rows");
  register_env("db", metadata::EnvType::DataView, app() / "databases" / "projects");
  register_env("gone", metadata::EnvType::DataView, app() / "environments" / "gone");

  // Each id gets the same answer, including "unknown", which has no entry; whether a folder was
  // deleted shows only in the checks after the loop.
  for (const char* id : {"p", "linked", "far", "root", "app", "db", "gone", "unknown"}) {
    SCOPED_TRACE(id);
    ::kestrin::DeactivateProjectRequest request;
    request.set_project_id(id);
    // Called with raw bytes so that the reply can be compared as it travels on the wire.
    test::Reply reply =
        client().call("/kestrin.EnvManager/DeactivateProject", {request.SerializeAsString()});
    EXPECT_EQ(reply.code, StatusCode::OK);
    // In protobuf encoding 0x08 is the tag of field 1 as a varint, (1 << 3) | 0, and 0x01 is its
    // value, true or 1.
    EXPECT_EQ(reply.body, std::string("\x08\x01", 2));
    // The entry goes in every case, even where the folder has to stay.
    EXPECT_FALSE(entry(id));
  }
  EXPECT_FALSE(fs::exists(app() / "projects" / "p"));
  // symlink_status looks at the link and does not follow it, so this proves the link itself was
  // removed. The next check proves that the removal did not reach through it into the target.
  EXPECT_FALSE(fs::exists(fs::symlink_status(app() / "sessions" / "linked")));
  EXPECT_TRUE(fs::exists(outside / "keep"));
  EXPECT_TRUE(fs::exists(app() / "sessions"));
  EXPECT_TRUE(fs::exists(app() / "databases" / "projects" / "c1" / "project.db"));
  EXPECT_TRUE(fs::exists(app() / ".kestrin-metadata"));
}

TEST_F(EnvironmentMethodsTest, DependenciesOfAProjectAreListedAndReplaced) {
  start_grpc();
  ASSERT_TRUE(activate("rp", 4).ok());
  ::grpc::Status status;
  std::string declared = list("rp", &status);
  ASSERT_TRUE(status.ok()) << status.error_message();
  std::string from_route;
  // Kept in a variable because the loop below runs over a part of it; looping over a part of a
  // temporary would leave the reference dangling before C++23.
  const json route = route_dependencies("rp");
  for (const auto& d : route["dependencies"]) {
    from_route += (from_route.empty() ? "" : "\n") + d["specifier"].get<std::string>();
  }
  EXPECT_EQ(declared, from_route);
  // Without this, two empty lists would also pass the comparison above.
  EXPECT_FALSE(declared.empty());

  const size_t calls = uv_calls();
  ::kestrin::UpdateDependenciesResponse response;
  // Lines are trimmed and blank ones dropped: " pandas \r", "" and "  numpy  " end up as "pandas"
  // and "numpy".
  ASSERT_TRUE(update(false, "rp", " pandas \r\n\n  numpy  \n", response).ok());
  EXPECT_FALSE(response.has_error());
  EXPECT_EQ(list("rp"), "pandas\nnumpy");
  EXPECT_EQ(route_dependencies("rp")["dependencies"].size(), 2u);
  EXPECT_EQ(uv_calls(), calls);  // nothing installed
  // An empty text is a valid list and clears the dependencies.
  ASSERT_TRUE(update(false, "rp", "", response).ok());
  EXPECT_EQ(list("rp"), "");

  // The edit waits for the lock the agent's installs and removals take on the project.
  {
    // The backend runs inside the test process, so this is the very lock its methods take for the
    // project.
    auto mu = environments::project_dependency_lock("rp");
    std::unique_lock agent_holds(*mu);
    // The async policy gives the call a thread of its own, where it can block while this thread
    // holds the lock.
    auto edit = std::async(std::launch::async, [&] {
      ::kestrin::UpdateDependenciesResponse r;
      return update(false, "rp", "polars", r);
    });
    // Still unfinished after 300 ms, the edit is taken to be waiting. Listing meanwhile answers
    // with the old list, so it does not need the lock.
    EXPECT_EQ(edit.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    EXPECT_EQ(list("rp"), "");
    // Must come before edit.get(), which would otherwise wait for a call that waits for this lock.
    agent_holds.unlock();
    EXPECT_TRUE(edit.get().ok());
    EXPECT_EQ(list("rp"), "polars");
  }
  ASSERT_TRUE(update(false, "rp", "", response).ok());

  // With the sync: a failed one is answered in `error` and the new list stays. A failure that
  // names no certificate is tried once more, under the strategy after the saved one.
  const json no_index = {{"exit", 1}, {"stderr", "no index"}};
  // Two failing answers, one for the first attempt and one for the retry; with a single one the
  // second attempt would not be known to fail.
  plan(json::array({no_index, no_index}));
  ASSERT_TRUE(update(true, "rp", "six", response).ok());
  ASSERT_TRUE(response.has_error());
  EXPECT_TRUE(response.error().starts_with("Failed to sync environment 'rp', exit code: "))
      << response.error();
  EXPECT_EQ(list("rp"), "six");
  // plan() removed the log, so the two calls are exactly the first attempt and its retry.
  EXPECT_EQ(uv_calls(), 2u);

  list("nope", &status);
  EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "Failed to read pyproject.toml: Failed to get pyproject.toml path: Environment 'nope' "
            "not found in metadata");
  const fs::path tool = app() / "environments" / "t";
  // The file parses but has no [project] section, so the edit has nowhere to go. The last check
  // shows that it was left as it was.
  kt::write_text(tool / "pyproject.toml", "[tool]\nx = 1\n");
  register_env("t", metadata::EnvType::DataView, tool);
  status = update(false, "t", "a", response);
  EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(),
            "Failed to find [project] section in pyproject.toml for environment 't'");
  EXPECT_EQ(kt::read_text(tool / "pyproject.toml"), "[tool]\nx = 1\n");
}

TEST_F(EnvironmentMethodsTest, UpdateEnvVarsAnswersWhyTheServicesCannotBeStopped) {
  start_grpc();
  fs::create_directories(app() / "environments" / "e");
  register_env("e", metadata::EnvType::DataView, app() / "environments" / "e");
  const std::string before = kt::read_text(app() / ".kestrin-metadata");
  // The file is never written back: a rewrite from a copy read earlier would undo what another
  // writer changed meanwhile, and its time would show it.
  const auto long_ago = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
  // Set a year back so that any rewrite moves the time visibly, even one that puts the same text
  // back.
  fs::last_write_time(app() / ".kestrin-metadata", long_ago);
  struct Case {
    const char* env;
    const char* reason;
  };
  // One environment is registered but has nothing running, the other is not registered; both
  // reasons follow the same opening words.
  const Case cases[] = {
      {"e", "No running services with PIDs found for environment e"},
      {"none", "Environment not found: none"},
  };
  for (const Case& c : cases) {
    ::kestrin::EnvVarsUpdate request;
    request.set_env_name(c.env);
    request.set_env_vars("A=1");
    ::kestrin::Environment response;
    auto status = client().unary(&EnvManager::Stub::UpdateEnvVars, request, response);
    EXPECT_EQ(status.error_code(), StatusCode::INTERNAL);
    EXPECT_EQ(status.error_message(),
              std::string("Failed to update environment variables: ") + c.reason);
  }
  EXPECT_EQ(kt::read_text(app() / ".kestrin-metadata"), before);
  EXPECT_EQ(fs::last_write_time(app() / ".kestrin-metadata"), long_ago);
}

TEST_F(EnvironmentMethodsTest, SessionPackageFilesAreWhereTheEnvironmentKeepsThem) {
  start_grpc();
  // The session is given a folder of its own on purpose: its package files must still be reported
  // from the shared environment, not from this folder.
  ASSERT_TRUE(activate("s1", 3, (app() / "sessions" / "own").string()).ok());
  ASSERT_TRUE(activate("rp", 4).ok());
  auto files = [&](const std::string& id, ::kestrin::GetSessionVenvPackageFilesResponse& out) {
    ::kestrin::GetSessionVenvPackageFilesRequest request;
    request.set_session_id(id);
    return client().unary(&EnvManager::Stub::GetSessionVenvPackageFiles, request, out);
  };
  struct Case {
    const char* id;
    fs::path folder;
  };
  const Case cases[] = {
      {"s1", app() / "sessions" / "agentic-session-shared"},
      {"rp", app() / "projects" / "rp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    ::kestrin::GetSessionVenvPackageFilesResponse response;
    auto status = files(c.id, response);
    ASSERT_TRUE(status.ok()) << status.error_message();
    // Both answers are paths and not file contents.
    EXPECT_EQ(response.pyproject_toml(), (c.folder / "pyproject.toml").string());
    EXPECT_EQ(response.uv_lock(), (c.folder / "uv.lock").string());
  }
  EXPECT_FALSE(fs::exists(app() / "projects" / "rp" / "uv.lock"));  // answered all the same

  ::kestrin::GetSessionVenvPackageFilesResponse none;
  auto missing = files("nope", none);
  // An unknown session is told apart from metadata that cannot be read, which is answered as an
  // internal error further down.
  EXPECT_EQ(missing.error_code(), StatusCode::NOT_FOUND);
  EXPECT_EQ(missing.error_message(), "No environment registered for session 'nope'");

  const std::string metadata = kt::read_text(app() / ".kestrin-metadata");
  kt::write_text(app() / ".kestrin-metadata", "{not json");
  auto unreadable = files("s1", none);
  // The good text is put back right after the call, so that nothing later, teardown included,
  // meets the broken file.
  kt::write_text(app() / ".kestrin-metadata", metadata);
  EXPECT_EQ(unreadable.error_code(), StatusCode::INTERNAL);
  EXPECT_TRUE(unreadable.error_message().starts_with("Failed to read environment metadata: "))
      << unreadable.error_message();
}

TEST_F(EnvironmentMethodsTest, EnsurePythonUnpacksTheShippedRuntime) {
  // A resources folder of the test's own, because the archive is deleted from it later and the
  // shared one must stay whole.
  const fs::path resources = dir_ / "resources";
  fs::create_directories(resources);
  fs::copy_file(kt::build_dir() / "resources" / platform::kPythonRuntimeArchiveName,
                resources / platform::kPythonRuntimeArchiveName);
  // Replaces the folder chosen in SetUp(), which only works before the backend has started.
  config_.resources_path = resources;
  start_grpc();
  const fs::path interpreter = app() / "python-runtime" / "python" / "bin" / "python3";

  ::kestrin::EnsurePythonResponse response;
  auto status = client().unary(&EnvManager::Stub::EnsurePython, ::kestrin::Empty(), response);
  ASSERT_TRUE(status.ok()) << status.error_message();
  EXPECT_FALSE(response.has_error()) << response.error();
  EXPECT_EQ(response.python_path(), interpreter.string());
  // The call also records the interpreter for the whole process, in the same global that teardown
  // clears.
  EXPECT_EQ(utils::global_python_binary_path(), interpreter.string());
  platform::ChildRegistry children;
  // Running the interpreter shows that the unpacked runtime works, not just that the file is
  // there: 6 * 7 prints "42" and a newline.
  auto run =
      platform::run_process({.argv = {interpreter.string(), "-c", "print(6 * 7)"}}, children);
  ASSERT_TRUE(run.has_value());
  EXPECT_EQ(run->out.bytes, "42\n");

  // Without the archive and its copy the failure is the answer, never a status.
  fs::remove_all(app() / "python-runtime");
  // Both sources have to go, the unpacked runtime and the archive in the resources folder, or the
  // call could still succeed.
  fs::remove(resources / platform::kPythonRuntimeArchiveName);
  test::Reply reply = client().call("/kestrin.EnvManager/EnsurePython", {""});
  EXPECT_EQ(reply.code, StatusCode::OK);
  ::kestrin::EnsurePythonResponse failed;
  ASSERT_TRUE(failed.ParseFromString(reply.body));
  EXPECT_EQ(failed.python_path(), "");
  EXPECT_TRUE(failed.error().starts_with("Failed to open tarball: ")) << failed.error();
  // 0x12 is the protobuf tag of field 2 with a length-delimited value, (2 << 3) | 2. As the body
  // starts with it, no lower-numbered field was sent ahead of the error.
  EXPECT_EQ(reply.body.substr(0, 1), "\x12");  // the error alone
}

}  // namespace
}  // namespace kestrin::grpc
