/*
 * Runs list, install and remove requests through execute_dependency_operation and checks the
 * returned result, the project's pyproject.toml and the recorded calls to a fake uv. The fixture
 * registers a shared session environment. A project without its own registry entry lists from that
 * shared file, while an install or remove first promotes it, copying the file into the project's
 * folder. Steps inside a test therefore build on each other: once p1 is promoted, later operations
 * read and write its own file. The last test needs no environment and covers only the mapping from
 * parsed blocks to operations.
 */
#include <gtest/gtest.h>

#include <thread>

#include "environments/project_dependencies.hpp"
#include "environments/shared_session_venv.hpp"
#include "support/python_env.hpp"

namespace kestrin::environments {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using Op = DependencyOperation;

// Gives the tests one shared baseline with four dependencies, two of which (flarn and
// flarn-embedded) are protected from removal. No project is registered here, so a test starts with
// p1 unpromoted unless it registers p1 itself.
class DependencyOperationsTest : public test::PythonEnvTest {
 protected:
  void SetUp() override {
    prepare(Uv::Fake);
    shared_ =
        register_env("agentic-session-shared", metadata::EnvType::ResearchSession,
                     app_ / "sessions" / "agentic-session-shared",
                     "[project]\nname = \"research-mode\"\ndependencies = [\"pandas>=2.2.3\", "
                     "\"numpy\", \"flarn~=4.4.0\", \"flarn-embedded==3.0.1\"]\n");
    fs::create_directories(shared_ / ".venv");
  }
  // The project name serves both as the registry key and as the folder name under projects, which
  // is why the default p1 matches the default of project_file.
  research::DependencyResultContent run(Op op, const std::string& project = "p1") {
    return execute_dependency_operation(ctx(), project, std::move(op));
  }
  // Only builds the path. Nothing exists there until the project is promoted or a test registers
  // it.
  fs::path project_file(const std::string& project = "p1") {
    return app_ / "projects" / project / "pyproject.toml";
  }
  fs::path shared_;
};

TEST_F(DependencyOperationsTest, ListingReadsTheSharedFileUntilTheProjectIsPromoted) {
  // Listing must not promote: the registry still lacks p1 afterwards and uv has not been called.
  // The list comes back in file order with its version specifiers intact.
  auto listed = run(Op{Op::Kind::List, {}, {}});
  EXPECT_EQ(listed.status, "success");
  EXPECT_EQ(listed.action, "list");
  EXPECT_EQ(listed.dependencies, (std::vector<std::string>{"pandas>=2.2.3", "numpy", "flarn~=4.4.0",
                                                           "flarn-embedded==3.0.1"}));
  EXPECT_EQ(listed.promoted, false);
  EXPECT_TRUE(listed.output.ends_with(
      "\n\nThese come from the shared baseline environment; the project is not yet promoted, so "
      "the next install will promote it to a dedicated environment."));
  EXPECT_FALSE(registry().environments.contains("p1"));
  EXPECT_TRUE(calls().empty());

  // Removing a protected package promotes the project, then is refused; the file stays as copied.
  auto refused = run(Op{Op::Kind::Remove, {"FLARN", "Flarn_Embedded", "numpy"}, {}});
  EXPECT_EQ(refused.status, "error");
  // Names are compared and reported in normalised form, so FLARN becomes flarn and Flarn_Embedded
  // becomes flarn-embedded. The unprotected numpy is not named, but it is not removed either,
  // because one protected name refuses the whole request.
  EXPECT_EQ(refused.output,
            "Cannot remove required package(s): flarn, flarn-embedded. These packages are required "
            "for agent sessions and cannot be removed.");
  EXPECT_TRUE(refused.dependencies.empty());
  // An error result leaves promoted unset, which differs from the explicit false a listing gives
  // for an unpromoted project.
  EXPECT_FALSE(refused.promoted.has_value());
  EXPECT_EQ(registry().environments.at("p1").env_type, metadata::EnvType::ResearchProject);
  EXPECT_EQ(test::read_text(project_file()), test::read_text(shared_ / "pyproject.toml"));

  listed = run(Op{Op::Kind::List, {}, {}});
  EXPECT_EQ(listed.promoted, true);
  EXPECT_TRUE(listed.output.ends_with("\n\nThese come from the project's dedicated environment."));
}

TEST_F(DependencyOperationsTest, RemovalsAndInstallsRewriteTheListAndSync) {
  // Only foo is absent, yet nothing is removed. The next request shows this: it can still find and
  // remove pandas.
  auto missing = run(Op{Op::Kind::Remove, {"pandas", "foo"}, {}});
  EXPECT_EQ(missing.output, "Package(s) not found in dependencies: foo");
  // Counted after the promotion and the refused request, so that the comparison below sees only
  // the sync of the successful removal.
  const size_t uv_calls = calls().size();

  auto removed = run(Op{Op::Kind::Remove, {"Pandas"}, {}});
  EXPECT_EQ(removed.status, "success");
  // Pandas matches the entry pandas>=2.2.3, so letter case and the version specifier play no part
  // in the lookup. The remaining entries keep their file order, unlike after an install, which
  // sorts.
  EXPECT_EQ(removed.dependencies,
            (std::vector<std::string>{"numpy", "flarn~=4.4.0", "flarn-embedded==3.0.1"}));
  EXPECT_EQ(removed.output,
            "Removed. Current dependencies:\nnumpy\nflarn~=4.4.0\nflarn-embedded==3.0.1");
  auto all = calls();
  ASSERT_EQ(all.size(), uv_calls + 1);
  auto sync = argv_of(all.back());
  EXPECT_EQ(sync[0], "sync");
  // Compares just the last four arguments, so flags between sync and --directory can change
  // without breaking the test.
  EXPECT_EQ(
      std::vector<std::string>(sync.end() - 4, sync.end()),
      (std::vector<std::string>{"--directory", (app_ / "projects" / "p1").string(), "--find-links",
                                (test::test_resources() / "resources").string()}));

  // Foo==1 and foo==2 name the same package, and the later one wins. The merged list is ordered by
  // package name, not by the whole string: comparing raw text would put flarn-embedded==3.0.1
  // before flarn~=4.4.0, since '-' sorts before '~'.
  auto installed = run(Op{Op::Kind::Install, {"pandas>=2.0", "Foo==1", "foo==2"}, {}});
  EXPECT_EQ(installed.status, "success");
  EXPECT_EQ(installed.dependencies,
            (std::vector<std::string>{"flarn~=4.4.0", "flarn-embedded==3.0.1", "foo==2", "numpy",
                                      "pandas>=2.0"}));
  EXPECT_TRUE(installed.output.starts_with("Installed. Current dependencies:\nflarn~=4.4.0\n"));
  // An install without find-links must not leave an empty tool table in the file.
  EXPECT_EQ(test::read_text(project_file()).find("[tool"), std::string::npos);

  // No packages are given, so only the find-links change. The message is streamed because a
  // failure here would otherwise hide its cause.
  auto with_links = run(Op{Op::Kind::Install, {}, {"/wheels/a", "https://example.org/b"}});
  ASSERT_EQ(with_links.status, "success") << with_links.output;
  // Links accumulate across installs without duplicates, in the order first seen: a and b, then b
  // and c, gives a, b, c.
  with_links = run(Op{Op::Kind::Install, {}, {"https://example.org/b", "/wheels/c"}});
  auto doc = parse_toml_document(test::read_text(project_file()));
  ASSERT_TRUE(doc.has_value());
  std::vector<std::string> links;
  for (auto& n : *(*doc)["tool"]["uv"]["find-links"].as_array())
    links.push_back(*n.value<std::string>());
  EXPECT_EQ(links, (std::vector<std::string>{"/wheels/a", "https://example.org/b", "/wheels/c"}));
}

TEST_F(DependencyOperationsTest, FailuresBecomeErrorResultsAndKeepTheFile) {
  // An install without packages still promotes the project, which gives the steps below a file of
  // its own to work on.
  ASSERT_EQ(run(Op{Op::Kind::Install, {}, {}}).status, "success");
  reset_fake();
  register_env("p1", metadata::EnvType::ResearchProject, app_ / "projects" / "p1", "");
  // One planned uv call that exits with 2. The error message expected below carries both that code
  // and the stderr text.
  plan(json::array({{{"exit", 2}, {"stderr", "no such package"}}}));
  auto failed = run(Op{Op::Kind::Install, {"nonexistent-pkg"}, {}});
  EXPECT_EQ(failed.status, "error");
  EXPECT_EQ(failed.output,
            "Failed to sync venv: Failed to sync environment 'p1', exit code: Some(2), stderr: no "
            "such package");
  EXPECT_TRUE(failed.dependencies.empty());
  // The new package is written before the sync runs and is not rolled back when the sync fails, so
  // the file keeps the requested list.
  EXPECT_NE(test::read_text(project_file()).find("nonexistent-pkg"), std::string::npos);

  // The next three files are valid TOML with the wrong structure. Here uv = 1 is wrong as well,
  // but without a link the request stops at the missing [project] section.
  test::write_text(project_file(), "[tool]\nuv = 1\n");
  EXPECT_EQ(run(Op{Op::Kind::Install, {"x"}, {}}).output,
            "pyproject.toml is missing a [project] section");
  // The link /w matters: the tool tables are needed only to store find-links, so a request without
  // one would not show this error.
  test::write_text(project_file(), "tool = 3\n[project]\nname = \"p\"\n");
  EXPECT_EQ(run(Op{Op::Kind::Install, {"x"}, {"/w"}}).output, "[tool] is not a table");
  test::write_text(project_file(), "[project]\nname = \"p\"\n[tool]\nuv = []\n");
  EXPECT_EQ(run(Op{Op::Kind::Install, {"x"}, {"/w"}}).output, "[tool.uv] is not a table");
  // p1 is still registered, so the listing reports its missing file and does not fall back to the
  // shared one.
  fs::remove(project_file());
  EXPECT_EQ(run(Op{Op::Kind::List, {}, {}}).output, "pyproject.toml not found in environment 'p1'");
  // A project name that would climb out of the projects folder comes back as an error result, not
  // as an exception.
  EXPECT_EQ(run(Op{Op::Kind::Install, {"x"}, {}}, "../evil").status, "error");
}

TEST_F(DependencyOperationsTest, OperationsOnOneProjectRunOneAfterTheOther) {
  // Promotes p1 up front, so that the two threads compete over the install alone.
  ASSERT_EQ(run(Op{Op::Kind::Install, {}, {}}).status, "success");
  reset_fake();
  register_env("p1", metadata::EnvType::ResearchProject, app_ / "projects" / "p1", "");
  register_env("agentic-session-shared", metadata::EnvType::ResearchSession, shared_, "");
  // Both uv calls sleep, which keeps the first operation busy while the second one starts.
  plan(json::array({{{"sleep", 1}}, {{"sleep", 1}}}));
  // Sized before the threads start: each writes its own element and the vector never reallocates
  // under them.
  std::vector<research::DependencyResultContent> results(2);
  {
    // The jthreads join at the end of the inner block, so both results are complete before they
    // are read.
    std::jthread a([&] { results[0] = run(Op{Op::Kind::Install, {"alpha"}, {}}); });
    std::jthread b([&] { results[1] = run(Op{Op::Kind::Install, {"beta"}, {}}); });
  }
  // Whichever went second saw the first one's package in the file.
  auto longest =
      results[0].dependencies.size() > results[1].dependencies.size() ? results[0] : results[1];
  // Without the lock, both could read the same starting list and each would then return only its
  // own package. Run in turn, a list of n entries grows to n+1 and then n+2, and the longer result
  // holds alpha and beta.
  EXPECT_NE(std::find(longest.dependencies.begin(), longest.dependencies.end(), "alpha"),
            longest.dependencies.end());
  EXPECT_NE(std::find(longest.dependencies.begin(), longest.dependencies.end(), "beta"),
            longest.dependencies.end());
  // The lock belongs to the project name: asking again for p1 yields the same one, while p2 gets
  // another and need not wait for p1.
  EXPECT_EQ(project_dependency_lock("p1"), project_dependency_lock("p1"));
  EXPECT_NE(project_dependency_lock("p1"), project_dependency_lock("p2"));
}

TEST_F(DependencyOperationsTest, AnUnreadableMetadataFileEndsTheOperationAndKeepsTheFiles) {
  // Differs from the shared list, so a write to the wrong file would show up in the comparisons
  // below.
  const std::string own = "[project]\nname = \"p1\"\ndependencies = [\"polars==1.0\"]\n";
  register_env("p1", metadata::EnvType::ResearchProject, app_ / "projects" / "p1", own);
  const std::string shared_text = test::read_text(shared_ / "pyproject.toml");
  // What a half-written or foreign file looks like to the reader.
  for (const std::string& broken :
       {std::string(R"({"environments":{"p1":)"), std::string("\xFF")}) {
    SCOPED_TRACE(broken);
    test::write_text(app_ / ".kestrin-metadata", broken);
    for (Op op : {Op{Op::Kind::Install, {"scipy"}, {}}, Op{Op::Kind::Remove, {"polars"}, {}},
                  Op{Op::Kind::List, {}, {}}}) {
      // Unlike a failed sync or a malformed pyproject.toml, unreadable metadata is thrown to the
      // caller and not folded into an error result. Treating it as an empty registry would make p1
      // look unpromoted and let the shared file be copied over its own.
      EXPECT_THROW(run(std::move(op)), metadata::MetadataFault);
    }
    EXPECT_THROW((void)read_dependency_lock_versions("p1"), metadata::MetadataFault);
    // Neither the project's own list nor the baseline was touched, and uv never ran.
    EXPECT_EQ(test::read_text(project_file()), own);
    EXPECT_EQ(test::read_text(shared_ / "pyproject.toml"), shared_text);
    EXPECT_TRUE(calls().empty());
  }
}

// A link planted as the project folder (before or after its promotion) or as its pyproject.toml:
// every operation fails naming the link, nothing outside is read into a listing or written, and
// uv never runs there.
TEST_F(DependencyOperationsTest, APlantedLinkIsRefusedAndNothingOutsideIsWritten) {
  const fs::path outside = root_ / "outside";
  // Contains evil, so the remove request below would find its package and succeed if the link were
  // followed.
  const std::string outside_list = "[project]\nname = \"outside\"\ndependencies = [\"evil\"]\n";
  struct Case {
    const char* what;
    bool promoted;
    const char* linked;  // below the project folder; "" for the folder itself
  };
  const Case cases[] = {
      {"project folder before promotion", false, ""},
      {"project folder after promotion", true, ""},
      {"pyproject.toml after promotion", true, "pyproject.toml"},
  };
  const fs::path project = app_ / "projects" / "p1";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    reset_fake();
    register_env("agentic-session-shared", metadata::EnvType::ResearchSession, shared_, "");
    // remove_all deletes a symbolic link itself and not its target, so this clears the previous
    // case's link before the outside folder is rebuilt.
    fs::remove_all(project);
    fs::remove_all(outside);
    test::write_text(outside / "pyproject.toml", outside_list);
    if (c.promoted) {
      register_env("p1", metadata::EnvType::ResearchProject, project,
                   "[project]\nname = \"p1\"\ndependencies = []\n");
    }
    const fs::path link = std::string(c.linked).empty() ? project : project / c.linked;
    // Registration has just put a real folder or file at this path, which must go before a link
    // can take its place.
    fs::remove_all(link);
    fs::create_directories(link.parent_path());
    if (std::string(c.linked).empty()) {
      fs::create_directory_symlink(outside, link);
    } else {
      fs::create_symlink(outside / c.linked, link);
    }

    for (Op op : {Op{Op::Kind::Install, {"six"}, {}}, Op{Op::Kind::Remove, {"evil"}, {}},
                  Op{Op::Kind::List, {}, {}}}) {
      if (!c.promoted && op.kind == Op::Kind::List) continue;  // the shared list, as it should
      SCOPED_TRACE(std::string(action_name(op.kind)));
      auto result = run(std::move(op));
      EXPECT_EQ(result.status, "error");
      // This is the system's text for ELOOP, the error reported when a path component turns out to
      // be a link that may not be followed.
      EXPECT_NE(result.output.find("Too many levels of symbolic links"), std::string::npos)
          << result.output;
      EXPECT_TRUE(result.dependencies.empty());
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::read_text(outside / "pyproject.toml"), outside_list);
    // Only pyproject.toml may be in the outside folder; a second entry would mean something was
    // written through the link.
    EXPECT_EQ(std::distance(fs::directory_iterator(outside), fs::directory_iterator()), 1);
    EXPECT_TRUE(calls().empty());
    // A refused promotion must not leave a registry entry behind, or p1 would count as promoted
    // without having files of its own.
    EXPECT_EQ(registry().environments.contains("p1"), c.promoted);
  }
}

// Install and list blocks map to the operation of the same kind, with find-links carried over. A
// block unrelated to dependencies yields an empty optional, which a caller has to check before
// using the operation.
TEST(DependencyBlocks, BecomeOperations) {
  using research::BlockKind;
  auto install = research::ParsedBlock::make<BlockKind::InstallDependency>(
      research::InstallDependencyBlock{"t", {"a"}, {"/l"}});
  auto op = dependency_operation_for(install);
  ASSERT_TRUE(op.has_value());
  EXPECT_EQ(op->kind, Op::Kind::Install);
  EXPECT_EQ(op->find_links, std::vector<std::string>{"/l"});
  auto list = research::ParsedBlock::make<BlockKind::ListDependencies>(
      research::ListDependenciesBlock{"t"});
  EXPECT_EQ(dependency_operation_for(list)->kind, Op::Kind::List);
  auto done = research::ParsedBlock::make<BlockKind::Done>(research::DoneBlock{});
  EXPECT_FALSE(dependency_operation_for(done).has_value());
}

}  // namespace
}  // namespace kestrin::environments
