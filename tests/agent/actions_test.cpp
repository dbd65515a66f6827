// The block executions of a step: the order of their checks, the results they store and what
// they hand to the executors. The executors of other subsystems are stood in for by small
// recording implementations of their interfaces.
#include <gtest/gtest.h>

#include "agent/actions/code_blocks/execution.hpp"
#include "agent/actions/edit_file/execution.hpp"
#include "agent/actions/execute_dependency/execute_dependency.hpp"
#include "agent/actions/overwrite_file/execution.hpp"
#include "agent/actions/read_file/execution.hpp"
#include "agent/actions/rerun_file/execution.hpp"
#include "agent/code_steps/executors/executors.hpp"
#include "agent/run/store/store.hpp"
#include "agent_fixture.hpp"
#include "support/assert_ok.hpp"

namespace kestrin::agent::test {
namespace {

using code_steps::executors::AgentResult;
using code_steps::executors::ArtifactFiles;
using research::BlockKind;
using research::ParsedBlock;

// Project files in memory: path -> versions (code or none); `read` holds the paths the session
// may change.
class FakeArtifactFiles : public ArtifactFiles {
 public:
  // A path's version number is its 1-based position in the vector. An empty vector is an artifact
  // without versions, and a nullopt entry is a version that has no code stored.
  std::map<std::string, std::vector<std::optional<std::string>>> files;
  std::set<std::string> read;
  std::vector<Write> writes;
  std::vector<Run> runs;
  CodeKind kind = CodeKind::PythonScript;

  AgentResult<std::optional<Artifact>> find_artifact_by_path(db::Connection&, std::string_view,
                                                             std::string_view path) override {
    // An unknown path is a successful lookup with nothing in it, not an error, so the action under
    // test has to turn it into its own "No artifact found" message.
    if (!files.contains(std::string(path))) return std::optional<Artifact>();
    return Artifact{"id-" + std::string(path), std::string(path)};
  }
  AgentResult<std::optional<Version>> current_version(db::Connection&, const Artifact& a) override {
    const auto& versions = files.at(a.path);
    if (versions.empty()) return std::optional<Version>();
    // The path doubles as the version's id so that load_artifact_version_code can find the vector
    // again. The number is the size: {"v1", "v2"} gives version 2.
    return Version{a.path, static_cast<int32_t>(versions.size())};
  }
  AgentResult<std::optional<std::string>> load_artifact_version_code(db::Connection&,
                                                                     const Version& v) override {
    // Numbers start at 1 and the vector at 0, so version 2 reads entry 1. A number outside the
    // vector throws from at().
    return files.at(v.id).at(v.number - 1);
  }
  AgentResult<CodeKind> lookup_artifact_code_kind(db::Connection&, const Artifact&) override {
    return kind;
  }
  AgentResult<std::optional<Readable>> check_artifact_read_state(db::Connection& conn,
                                                                 std::string_view session_id,
                                                                 std::string_view,
                                                                 std::string_view path,
                                                                 std::string_view title) override {
    // For a path the session has not read, the check itself stores the error result and returns an
    // empty optional. The caller must then stop without storing a second result, or the result
    // counts in the tests would be too high.
    if (!read.contains(std::string(path))) {
      auto stored = run::store::insert_error_result_step(conn, session_id, path, title, "not read");
      if (!stored) return std::unexpected(stored.error());
      return std::optional<Readable>();
    }
    Artifact a{"id", std::string(path)};
    // A path listed in `read` must also be in `files` with at least one version. Otherwise
    // files.at() throws on the missing path, or value() throws on the empty optional.
    return Readable{a, current_version(conn, a)->value()};
  }
  AgentResult<void> write_agent_artifact_version(const db::DbPool&, const Write& w,
                                                 std::stop_token) override {
    // The write is only recorded: `files` stays as the test set it and no result step is stored. A
    // later action in the same test therefore still sees the old code.
    writes.push_back(w);
    return {};
  }
  AgentResult<void> run_written_artifact(const db::DbPool&, const Run& r,
                                         std::stop_token) override {
    runs.push_back(r);
    return {};
  }
};

class Actions : public AgentTest {
 protected:
  // files_ is already built here because its member initializer runs before this body. project_of
  // is dereferenced without a check, which relies on create_session adding a project row by
  // default.
  Actions() {
    services_->executors.artifact_files = files_;
    id_ = create_session();
    project_ = *project_of(id_);
  }
  // "team-1" and "ctx" are fixed values that the edit test looks for again in the recorded write,
  // which shows that the action passes them on.
  run::services::ActionContext ctx() {
    return {*services_, pool(), id_, project_, "team-1", "ctx", {}};
  }
  // The results stored since the first step, as (content_type, output-or-error).
  std::vector<nlohmann::json> results() {
    // Each entry is the whole content object of a result step. The human step that create_session
    // adds is dropped by the type test, so r[0] is the first result an action stored.
    std::vector<nlohmann::json> out;
    for (auto& [type, c] : contents(id_)) {
      if (type == "result") out.push_back(c);
    }
    return out;
  }

  std::shared_ptr<FakeArtifactFiles> files_ = std::make_shared<FakeArtifactFiles>();
  std::string id_, project_;
};

// All cases run in one session and each stores exactly one result, so r[i] belongs to cases[i].
// New cases can be added anywhere after the first, which is the only successful one.
TEST_F(Actions, ReadFileStoresTheReadResultOrItsReason) {
  // These three entries cover a file with code, an artifact with no versions and a version with no
  // code. "charts/missing.py" is left out on purpose to give the fourth outcome.
  files_->files["charts/a.py"] = {"v1", "v2"};
  files_->files["charts/empty.py"] = {};
  files_->files["charts/nocode.py"] = {std::nullopt};
  const std::pair<std::string, std::string> cases[] = {
      {"charts/a.py", ""},
      {"../up.py", "Invalid path: '../up.py'"},
      {"/etc/passwd", "Invalid path: '/etc/passwd'"},
      {"C:\\x.py", "Invalid path: 'C:\\x.py'"},
      {"./a.py", "Invalid path: './a.py'"},
      {"charts/missing.py", "No artifact found at path 'charts/missing.py' in this project."},
      {"charts/empty.py", "Artifact at path 'charts/empty.py' has no versions."},
      {"charts/nocode.py", "Artifact at path 'charts/nocode.py' has no code."},
  };
  for (const auto& [path, error] : cases) {
    // A refused or failed read still returns success from the action. The failure shows up only in
    // the stored result, so the return value alone tells the caller nothing about the read.
    ASSERT_OK(actions::read_file::execute_read_file(ctx(), {path}));
  }
  auto r = results();
  ASSERT_EQ(r.size(), std::size(cases));
  // Comparing the whole object also catches an extra or missing key. Of the versions "v1" and "v2"
  // the last is read, hence code "v2" with version 2.
  EXPECT_EQ(r[0], (nlohmann::json{{"content_type", "result_read_file"},
                                  {"status", "success"},
                                  {"path", "charts/a.py"},
                                  {"code", "v2"},
                                  {"version", 2},
                                  {"error", nullptr}}));
  // The loop starts at 1 because case 0 is the success checked above; its empty error string is
  // never compared.
  for (size_t i = 1; i < r.size(); ++i) {
    EXPECT_EQ(r[i]["status"], "error");
    EXPECT_EQ(r[i]["code"], "");
    EXPECT_EQ(r[i]["version"], nullptr);
    EXPECT_EQ(r[i]["error"], cases[i].second);
  }
}

// Five edits leave four results and one write. A refused edit stores a result, while the accepted
// one goes to write_agent_artifact_version, which in the fake stores nothing.
TEST_F(Actions, EditAndOverwriteCheckTheReadStateThenWrite) {
  // The same line stands twice so that "x = 1" is ambiguous for a plain edit but valid with
  // replace_all.
  files_->files["a.py"] = {"x = 1\nx = 1\n"};
  // b.py has a version without code and is also listed in `read`. It has to pass the read check
  // for the edit to reach the "no stored code" message.
  files_->files["b.py"] = {std::nullopt};
  files_->read = {"a.py", "b.py"};
  using research::EditFileBlock;
  ASSERT_OK(
      actions::edit_file::execute_edit_file(ctx(), EditFileBlock{"u.py", "T", false, "a", "b"}));
  ASSERT_OK(actions::edit_file::execute_edit_file(ctx(),
                                                  EditFileBlock{"a.py", "T", false, "x = 1", "y"}));
  ASSERT_OK(
      actions::edit_file::execute_edit_file(ctx(), EditFileBlock{"b.py", "T", false, "a", "b"}));
  // This path is not in `read` either, yet the result expected below is "Invalid path" and not
  // "not read". The path check therefore has to run before the read check.
  ASSERT_OK(actions::edit_file::execute_edit_file(ctx(),
                                                  EditFileBlock{"..\\a.py", "T", false, "a", "b"}));
  ASSERT_OK(actions::edit_file::execute_edit_file(
      ctx(), EditFileBlock{"a.py", "T", true, "x = 1", "y = 2"}));
  auto r = results();
  ASSERT_EQ(r.size(), 4u);
  EXPECT_EQ(r[0]["output"], "not read");
  EXPECT_EQ(r[1]["output"],
            "old_string matches 2 times. Add more surrounding context to make it unique, or set "
            "replace_all=\"true\" to replace every occurrence.");
  EXPECT_EQ(r[2]["output"],
            "'b.py' has no stored code to edit. Use <overwrite_file> to replace its contents.");
  EXPECT_EQ(r[3]["output"], "Invalid path: '..\\a.py'");
  EXPECT_EQ(r[3]["filename"], "..\\a.py");
  EXPECT_EQ(r[3]["title"], "T");
  ASSERT_EQ(files_->writes.size(), 1u);
  // Both occurrences are replaced: "x = 1\nx = 1\n" becomes "y = 2\ny = 2\n". The write carries
  // the complete new code, not just the changed part.
  EXPECT_EQ(files_->writes[0].code, "y = 2\ny = 2\n");
  EXPECT_EQ(files_->writes[0].team_id, "team-1");
  EXPECT_EQ(files_->writes[0].user_context, "ctx");

  // overwrite: the read check comes before the empty-body check; the body is kept as written.
  using research::OverwriteFileBlock;
  ASSERT_OK(actions::overwrite_file::execute_overwrite_file(
      ctx(), OverwriteFileBlock{"u.py", "T", " \n"}));
  // A body of only spaces, tabs and newlines counts as empty, although a body with other text
  // keeps its outer whitespace.
  ASSERT_OK(actions::overwrite_file::execute_overwrite_file(
      ctx(), OverwriteFileBlock{"a.py", "T", " \n\t"}));
  ASSERT_OK(actions::overwrite_file::execute_overwrite_file(
      ctx(), OverwriteFileBlock{"a.py", "T", "\n z = 3 \n"}));
  r = results();
  // The four edit results are still in the session, so the two refused overwrites are r[4] and
  // r[5]. The third overwrite adds a write and no result.
  ASSERT_EQ(r.size(), 6u);
  EXPECT_EQ(r[4]["output"], "not read");
  EXPECT_EQ(r[5]["output"],
            "overwrite_file body is empty. Provide the full replacement content, or use "
            "<edit_file> for small changes.");
  ASSERT_EQ(files_->writes.size(), 2u);
  EXPECT_EQ(files_->writes[1].code, "\n z = 3 \n");
}

// apply_edit_file works on plain strings, so no session is needed. It returns the new code or the
// message for the first check that fails, and several inputs here break two rules at once to fix
// the order.
TEST(ApplyEditFile, MessagesInTheirOrder) {
  using actions::edit_file::apply_edit_file;
  EXPECT_EQ(apply_edit_file("abc", "", "x", false).error(),
            "old_string is required and cannot be empty.");
  // "z" is missing from "abc" and also equals its replacement. The "not found" message must win,
  // so the search comes before the comparison of the two strings.
  EXPECT_EQ(apply_edit_file("abc", "z", "z", false).error(),
            "old_string not found in the current code. Re-read the artifact with <read_file> to "
            "see its current content.");
  EXPECT_EQ(apply_edit_file("abc", "b", "b", false).error(),
            "old_string and new_string are identical -- no-op edit rejected.");
  // "aa" is found in "aaaa" at 0 and 2, which makes 2 matches; counting overlaps would give 3. The
  // 26 characters compared are exactly the text up to "times".
  EXPECT_EQ(apply_edit_file("aaaa", "aa", "b", false).error().substr(0, 26),
            "old_string matches 2 times");  // non-overlapping
  EXPECT_EQ(*apply_edit_file("abcd", "b", "X", false), "aXcd");
  // Replacement uses the same non-overlapping matches as the count, so the two pairs in "aaaa"
  // become "bb".
  EXPECT_EQ(*apply_edit_file("aaaa", "aa", "b", true), "bb");
}

// Six blocks give five error results and one run. Each block passes the checks that stopped the
// ones before it, so reordering the checks in the action changes which message appears.
TEST_F(Actions, RerunChecksTitleThenPathThenTheArtifact) {
  files_->files["a.py"] = {"v1", "code"};
  files_->files["e.py"] = {};
  files_->files["n.py"] = {std::nullopt};
  files_->kind = ArtifactFiles::CodeKind::App;
  using research::RerunFileBlock;
  // The first block has both a blank title and a bad path and must be reported for its title. The
  // second has the same path with a usable title and so gets as far as the path check.
  for (auto b : {RerunFileBlock{"../bad", "   "}, RerunFileBlock{"../bad", "Again"},
                 RerunFileBlock{"m.py", "Again"}, RerunFileBlock{"e.py", "Again"},
                 RerunFileBlock{"n.py", "Again"}, RerunFileBlock{"a.py", "Again"}}) {
    ASSERT_OK(actions::rerun_file::execute_rerun_file(ctx(), b));
  }
  auto r = results();
  ASSERT_EQ(r.size(), 5u);
  // A result needs a title even when the block's own is blank, so the action puts in this fixed
  // one.
  EXPECT_EQ(r[0]["title"], "Re-run artifact");
  EXPECT_EQ(r[0]["output"], "Missing required rerun_file title.");
  EXPECT_EQ(r[1]["output"], "Invalid path: '../bad'");
  EXPECT_EQ(r[2]["output"], "No artifact found at path 'm.py' in this project.");
  EXPECT_EQ(r[3]["output"], "Artifact at path 'e.py' has no versions.");
  EXPECT_EQ(r[4]["output"], "Artifact at path 'n.py' has no stored code to run.");
  // Only a.py reaches the executor. Its latest version is passed on with its number, 2, and with
  // the kind that the lookup returned.
  ASSERT_EQ(files_->runs.size(), 1u);
  EXPECT_EQ(files_->runs[0].code, "code");
  EXPECT_EQ(files_->runs[0].version_number, 2);
  EXPECT_EQ(files_->runs[0].kind, ArtifactFiles::CodeKind::App);
  // A rerun executes code that is already stored, so it must not create a new version.
  EXPECT_TRUE(files_->writes.empty());
}

TEST_F(Actions, WithoutAFileExecutorEveryFileActionSaysSo) {
  // This clears the pointer the actions use; files_ still keeps the fake alive. No files are set
  // up, because each action must notice the missing executor and store an error result.
  services_->executors.artifact_files.reset();
  ASSERT_OK(actions::read_file::execute_read_file(ctx(), {"a.py"}));
  ASSERT_OK(actions::edit_file::execute_edit_file(ctx(), {"a.py", "T", false, "a", "b"}));
  ASSERT_OK(actions::overwrite_file::execute_overwrite_file(ctx(), {"a.py", "T", "x"}));
  ASSERT_OK(actions::rerun_file::execute_rerun_file(ctx(), {"a.py", "T"}));
  auto r = results();
  ASSERT_EQ(r.size(), 4u);
  // read_file reports its failure under "error", the other three under "output". The expected text
  // comes from the shared function, so this checks the action name and path and not the wording.
  EXPECT_EQ(r[0]["error"], code_steps::executors::file_executor_unavailable("read_file", "a.py"));
  EXPECT_EQ(r[1]["output"], code_steps::executors::file_executor_unavailable("edit_file", "a.py"));
  EXPECT_EQ(r[2]["output"],
            code_steps::executors::file_executor_unavailable("overwrite_file", "a.py"));
  EXPECT_EQ(r[3]["output"], code_steps::executors::file_executor_unavailable("rerun_file", "a.py"));
  for (const auto& c : r) EXPECT_EQ(c["status"], "error");
}

// The last argument of execute_code_block_action marks a retry. With true, a title gets the prefix
// "Fixing code: " unless it already speaks of fixing.
TEST_F(Actions, CodeBlocksGetTheirDefaultsAndRetryTitles) {
  std::vector<code_steps::executors::CodeBlockRun> code_runs;
  std::vector<code_steps::executors::AppBlockRun> app_runs;
  // The lambdas refer to the two local vectors, so the executor calls must be over before the test
  // body returns.
  services_->executors.execute_code_block = [&](const db::DbPool&,
                                                const code_steps::executors::CodeBlockRun& r,
                                                std::stop_token) -> AgentResult<void> {
    code_runs.push_back(r);
    return {};
  };
  services_->executors.execute_flarn_app_block = [&](const db::DbPool&,
                                                     const code_steps::executors::AppBlockRun& r,
                                                     std::stop_token) -> AgentResult<void> {
    app_runs.push_back(r);
    return {};
  };
  // The block kind is a template argument of make, so a runtime value needs this switch to pick
  // the right instantiation. Kinds other than Writeup and FlarnApp become ExecutePython.
  auto code = [](BlockKind k, std::string title, std::optional<std::string> file) {
    research::CodeBlockFields f{std::move(title), std::move(file), "print(1)"};
    switch (k) {
      case BlockKind::Writeup:
        return ParsedBlock::make<BlockKind::Writeup>(f);
      case BlockKind::FlarnApp:
        return ParsedBlock::make<BlockKind::FlarnApp>(f);
      default:
        return ParsedBlock::make<BlockKind::ExecutePython>(f);
    }
  };
  using actions::code_blocks::execute_code_block_action;
  ASSERT_OK(execute_code_block_action(ctx(), code(BlockKind::ExecutePython, "Load", std::nullopt),
                                      false));
  ASSERT_OK(
      execute_code_block_action(ctx(), code(BlockKind::Writeup, "Load", "reports/r.py"), true));
  // "Debug the join" is run as a retry but must keep its title, because it already describes a
  // repair.
  ASSERT_OK(execute_code_block_action(
      ctx(), code(BlockKind::ExecutePython, "Debug the join", std::nullopt), true));
  ASSERT_OK(execute_code_block_action(ctx(), code(BlockKind::FlarnApp, "App", std::nullopt), true));
  ASSERT_EQ(code_runs.size(), 3u);
  // A block without a filename gets a default that depends on its kind: script.py here and app.py
  // for the app block below.
  EXPECT_EQ(code_runs[0].filename, "script.py");
  EXPECT_EQ(code_runs[0].step_type, "execute_python");
  EXPECT_EQ(code_runs[0].title, "Load");
  EXPECT_EQ(code_runs[0].project_id, project_);
  EXPECT_EQ(code_runs[0].app_data_path, app_data());
  EXPECT_EQ(code_runs[1].step_type, "writeup");
  EXPECT_EQ(code_runs[1].title, "Fixing code: Load");
  EXPECT_EQ(code_runs[1].filename, "reports/r.py");
  EXPECT_EQ(code_runs[2].title, "Debug the join");
  ASSERT_EQ(app_runs.size(), 1u);
  EXPECT_EQ(app_runs[0].filename, "app.py");
  EXPECT_EQ(app_runs[0].title, "Fixing code: App");
  // The action stores no result of its own after a successful hand-over. The executors here only
  // record, so the session stays without results.
  EXPECT_TRUE(results().empty());
  // The search for repair words ignores case, so "REPAIR" in capitals also keeps the title as it
  // is.
  EXPECT_EQ(actions::code_blocks::fix_step_title("REPAIR it"), "REPAIR it");
}

TEST_F(Actions, CodeBlockNamesReachCodeExecutionAsWritten) {
  // Names the model writes that are no safe path as they stand, but whose artifact path is.
  const char* names[] = {"aux.py",        "What drives churn?.py",
                         "./analysis.py", "../../etc/x.py",
                         "/etc/x.py",     "C:\\x.py",
                         "con/x.py",      "nul.txt",
                         "trail. .py ",   "a\\..\\b.py"};
  std::vector<std::string> code_seen, apps_seen;
  services_->executors.execute_code_block = [&](const db::DbPool&,
                                                const code_steps::executors::CodeBlockRun& r,
                                                std::stop_token) -> AgentResult<void> {
    code_seen.push_back(r.filename);
    return {};
  };
  services_->executors.execute_flarn_app_block = [&](const db::DbPool&,
                                                     const code_steps::executors::AppBlockRun& r,
                                                     std::stop_token) -> AgentResult<void> {
    apps_seen.push_back(r.filename);
    return {};
  };
  // Each name goes through both executors, so a path check added to just one of the two routes
  // would be caught.
  for (const char* name : names) {
    research::CodeBlockFields f{"Step", std::string(name), "x = 1"};
    ASSERT_OK(actions::code_blocks::execute_code_block_action(
        ctx(), ParsedBlock::make<BlockKind::ExecutePython>(f), false));
    ASSERT_OK(actions::code_blocks::execute_code_block_action(
        ctx(), ParsedBlock::make<BlockKind::FlarnApp>(f), false));
  }
  const std::vector<std::string> expected(std::begin(names), std::end(names));
  // The names must arrive unchanged, including the trailing space in "trail. .py " and the
  // backslashes. Some of them, such as "C:\x.py", are refused by the read_file action, so that
  // path check must not be applied here.
  EXPECT_EQ(code_seen, expected);
  EXPECT_EQ(apps_seen, expected);
  EXPECT_TRUE(results().empty()) << nlohmann::json(results()).dump();
}

TEST_F(Actions, DependencyOperationsStoreTheOutcomeOrTheFailure) {
  std::vector<std::optional<std::string>> phases_seen;
  int calls = 0;
  // The phase is read inside the call because it is set only while the operation runs; by the time
  // the action returns it has been cleared.
  services_->executors.execute_dependency_operation =
      [&](const std::string& project, const code_steps::executors::DependencyOperation& op,
          std::stop_token) -> AgentResult<research::DependencyResultContent> {
    phases_seen.push_back(services_->phases->lookup_session_phase(id_));
    EXPECT_EQ(project, project_);
    // The call number picks the outcome: the first call succeeds, the second returns an error and
    // the third throws. This matches the order list, install, remove in the loop below.
    if (++calls == 2) return std::unexpected(run::error::AgentError::other("no such package: zzz"));
    if (calls == 3) throw std::runtime_error("boom");
    return research::DependencyResultContent{
        "success", "list", "Current dependencies:\npandas", {"pandas"}, false};
    (void)op;
  };
  auto list = ParsedBlock::make<BlockKind::ListDependencies>(research::ListDependenciesBlock{});
  auto install = ParsedBlock::make<BlockKind::InstallDependency>(
      research::InstallDependencyBlock{"", {"zzz"}, {}});
  auto remove =
      ParsedBlock::make<BlockKind::RemoveDependency>(research::RemoveDependencyBlock{"", {"x"}});
  for (const auto* b : {&list, &install, &remove}) {
    ASSERT_OK(actions::execute_dependency::execute_dependency_block(ctx(), *b));
    // The phase must be gone after all three outcomes. A phase cleared only on success would leave
    // the session showing an operation that has ended.
    EXPECT_FALSE(services_->phases->lookup_session_phase(id_));
  }
  // Listing changes nothing and shows "running_code", while install and remove show
  // "updating_dependencies".
  EXPECT_EQ(phases_seen, (std::vector<std::optional<std::string>>{
                             "running_code", "updating_dependencies", "updating_dependencies"}));
  auto r = results();
  ASSERT_EQ(r.size(), 3u);
  EXPECT_EQ(r[0], (nlohmann::json{{"content_type", "result_dependencies"},
                                  {"status", "success"},
                                  {"action", "list"},
                                  {"output", "Current dependencies:\npandas"},
                                  {"dependencies", {"pandas"}},
                                  {"promoted", false}}));
  // On failure no content comes back from the executor, so the action builds it: the action name
  // from the block, an empty dependency list, and null for promoted where the success above has
  // false.
  EXPECT_EQ(r[1], (nlohmann::json{{"content_type", "result_dependencies"},
                                  {"status", "error"},
                                  {"action", "install"},
                                  {"output", "Dependency operation failed: no such package: zzz"},
                                  {"dependencies", nlohmann::json::array()},
                                  {"promoted", nullptr}}));
  EXPECT_EQ(r[2]["action"], "remove");
  // The exception must not leave the action. Its text is stored with the prefix "dependency
  // operation task panicked: ", which sets it apart from an error that was returned.
  EXPECT_EQ(r[2]["output"],
            "Dependency operation failed: dependency operation task panicked: boom");

  // Without the executor the failure result says it is not available.
  services_->executors.execute_dependency_operation = nullptr;
  ASSERT_OK(actions::execute_dependency::execute_dependency_block(ctx(), list));
  EXPECT_EQ(
      results().back()["output"],
      "Dependency operation failed: " + code_steps::executors::dependency_executor_unavailable());
}

}  // namespace
}  // namespace kestrin::agent::test
