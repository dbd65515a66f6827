#include "deploy/package_builder.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <map>

#include "artifacts/version_writer.hpp"
#include "deploy/deployment_utils.hpp"
#include "environments/pyproject.hpp"
#include "package_fixture.hpp"
#include "support/db.hpp"

namespace kestrin::deploy {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::write_text;

// The package's files without its wheels folder, after checking that the folder holds the two
// framework wheels under the names they were built with (a build label after the version).
std::set<std::string> files_without_wheels(const fs::path& dir) {
  // Erasing gives back the next valid iterator, so the loop steps forward itself only when it
  // keeps an entry.
  std::set<std::string> files = test::files_below(dir);
  std::vector<std::string> wheels;
  for (auto it = files.begin(); it != files.end();) {
    if (!it->starts_with("wheels/")) {
      ++it;
      continue;
    }
    wheels.push_back(*it);
    it = files.erase(it);
  }
  for (const char* framework : {"wheels/flarn_design_kit-3.0.0", "wheels/flarn_embedded-3.0.1"}) {
    // The build label varies, so a wheel is known by its prefix. Exactly one must match: zero
    // means a missing framework, two a stale copy beside the current one.
    EXPECT_EQ(std::count_if(wheels.begin(), wheels.end(),
                            [&](const std::string& w) { return w.starts_with(framework); }),
              1)
        << framework;
  }
  for (const auto& w : wheels) EXPECT_TRUE(w.ends_with("-py3-none-any.whl")) << w;
  return files;
}

// The wheels of the tests' find-links folder, by file name.
std::set<std::string> studio_wheel_names() {
  // Serves as the expected content of a package's wheels folder, read from disk so that a new
  // version of a wheel needs no change here.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(test::test_resources() / "resources")) {
    if (e.path().extension() == ".whl") names.insert(e.path().filename().string());
  }
  return names;
}

// Opens the database with project p1 and session s1 for each test; stored versions and builds both
// depend on those rows.
class Builder : public test::PackageTest {
 protected:
  void SetUp() override {
    PackageTest::SetUp();
    open_project_database();
  }
  // The connection and the pool are closed before the base class clears away the folder that holds
  // the database.
  void TearDown() override {
    conn_ = db::Connection();
    pool_.reset();
    PackageTest::TearDown();
  }

  // Stores the code as a version of the artifact at this path and gives the version's id, or an
  // empty string after a recorded failure. An app package is built for such an id, not for a path
  // alone.
  std::string write(const std::string& path, const std::string& code) {
    auto r = artifacts::version_writer::create_or_append_artifact_version(conn_, "p1", path, code,
                                                                          "s1", "agent_generated");
    EXPECT_OK(r);
    return r ? r->version.id : "";
  }
  // Files put here directly, such as uploads and data, have no stored version; the tests use this
  // for everything that isn't code.
  fs::path project() const { return app_ / "projects" / "p1"; }

  std::expected<DeploymentPackage, DeployError> build(const PackageSource& source,
                                                      bool self_hosted = false) {
    return build_deployment_package(services(*pool_), "p1", source, self_hosted);
  }

  // Only the entries a build leaves for its caller: no snapshot, no scan script.
  void expect_temp_holds_only(const std::set<std::string>& names) {
    // The whole set is compared, so a leftover with an unforeseen name fails too.
    EXPECT_EQ(temp_entries(), names);
  }

};

TEST_F(Builder, AppPackageHoldsWhatTheEntryNeeds) {
  const fs::path env = make_project_env("p1");
  auto locked = uv_commands::run_uv_command_with_ssl_fallback(ctx(), "lock",
                                                              {"--directory", env.string()}, "env");
  // The package is expected to carry a uv.lock, so the environment has to be locked before the
  // build.
  ASSERT_TRUE(locked.has_value() && locked->succeeded());

  write("helpers/loaders.py", "from utils import get_credential\nURL = get_credential('DB_URL')\n");
  write("helpers/__init__.py", "");
  // Nothing imports this module. It shows that both the files and the credential keys are gathered
  // from the entry's imports and not from the whole folder.
  write("scratch.py", "SECRET = get_credential('SCRATCH_ONLY')\n");
  const std::string version =
      write("pages/main.py", "from artifacts.helpers import loaders\napp = object()\n");
  // Four kinds of plain file: uploads, data and a data file among the artifacts have to travel,
  // the bytecode cache has to stay behind.
  write_text(project() / "uploads" / "in.csv", "a,b\n");
  write_text(project() / "data" / "big.bin", "data");
  write_text(project() / "artifacts" / "sales.csv", "x\n1\n");
  write_text(project() / "artifacts" / "helpers" / "__pycache__" / "loaders.pyc", "cache");

  const PackageSource source{"pages/main.py", std::nullopt, version};
  auto built = build(source);
  ASSERT_OK(built);
  const fs::path dir = built->dir;
  EXPECT_EQ(dir.parent_path(), tmp_);
  EXPECT_TRUE(dir.filename().string().starts_with("session_deployment_"));
  // Six characters follow the prefix and make each folder's name unique, so two packages can exist
  // side by side, as they do further down.
  EXPECT_EQ(dir.filename().string().size(), std::string("session_deployment_").size() + 6);
  struct stat st {};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  // Only the owner may enter the folder, since it holds the project's code and data inside a
  // temporary folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // Equality shows what is absent as well: scratch.py and the __pycache__ file. The two utils
  // files and artifacts/__init__.py are written by the callback that the fixture's services()
  // supplies.
  EXPECT_EQ(files_without_wheels(dir),
            (std::set<std::string>{"app.py", "artifacts/__init__.py", "artifacts/pages/main.py",
                                   "artifacts/helpers/__init__.py", "artifacts/helpers/loaders.py",
                                   "artifacts/sales.csv", "utils/__init__.py",
                                   "utils/get_credential_util.py", "uploads/in.csv", "data/big.bin",
                                   "pyproject.toml", "uv.lock"}));
  EXPECT_EQ(read_text(dir / "app.py"), render_entry_shim("pages/main.py"));
  EXPECT_EQ(read_text(dir / "artifacts" / "sales.csv"), "x\n1\n");
  // The package has to stand by itself once it is sent elsewhere, so uploads must be a real folder
  // and not a link into the project.
  EXPECT_FALSE(fs::is_symlink(dir / "uploads"));
  // The entity handed to the callback is made from the project id: p1 becomes PROJECT_P1.
  EXPECT_EQ(read_text(dir / "utils" / "get_credential_util.py"), "ENTITY = \"PROJECT_P1\"\n");
  auto pyproject = environments::parse_toml_document(read_text(dir / "pyproject.toml"));
  ASSERT_OK(pyproject);
  // The path is relative to the package, so the wheels are found wherever the folder is unpacked.
  EXPECT_EQ((*pyproject)["tool"]["uv"]["find-links"][0].value<std::string>(), "./wheels");
  // The scratch module is not traced, so its key is not referenced.
  EXPECT_EQ(built->referenced_credentials, std::set<std::string>{"DB_URL"});
  expect_temp_holds_only({dir.filename().string()});
  // The environment's own files are left as they were.
  EXPECT_EQ(read_text(env / "pyproject.toml").find("./wheels"), std::string::npos);

  // For the self-hosted platform the package also gets its process and requirements files.
  auto hosted = build(source, true);
  ASSERT_OK(hosted);
  EXPECT_EQ(read_text(hosted->dir / "Procfile"), "web: gunicorn app:app --workers 4\n");
  // The wheels folder is named before any requirement, and gunicorn is added because the Procfile
  // starts the app with it.
  EXPECT_TRUE(read_text(hosted->dir / "requirements.txt")
                  .starts_with("--find-links ./wheels\ngunicorn\n\n"));
  // Exactly two files more, Procfile and requirements.txt. Both folders have to exist for this
  // comparison, so they are removed only afterwards.
  EXPECT_EQ(test::files_below(hosted->dir).size(), test::files_below(dir).size() + 2);
  cleanup_deployment_package(dir);
  cleanup_deployment_package(hosted->dir);
}

TEST_F(Builder, RefusalsLeaveNoFolderBehind) {
  make_project_env("p1");
  const std::string version = write("my.app.py", "app = 1\n");
  const std::string other = write("main.py", "app = 1\n");
  const std::string dashed = write("my-app.py", "app = 1\n");
  // The code is copied to a snapshot folder directly below tmp_, so two steps up from its
  // artifacts folder lead here. The file has to exist, or the case would end as "not found"
  // instead.
  write_text(tmp_ / "outside.py", "app = 1\n");
  struct Case {
    PackageSource source;
    std::string error;
  };
  // The checks come in an order: existence, then location, then the name. "../nothing.py" is
  // therefore not found although it points outside, and "../../outside.py" is refused for its
  // place and not for its dots. "./main.py" does exist, but its path gives no valid import name.
  // Cases that reuse the id of main.py have a real version, so the refusal is about the path.
  const Case cases[] = {
      {{std::nullopt, std::nullopt, std::nullopt},
       "Either app_filename or output_json must be provided"},
      {{"main.py", std::nullopt, std::nullopt},
       "Failed to build deployment package: FlarnApp deployment is missing the artifact version "
       "id"},
      {{"my.app.py", std::nullopt, version},
       "Failed to build deployment package: Entry module 'my.app.py' cannot be deployed: its "
       "filename contains a '.' other than the '.py' extension, which can't be represented as a "
       "valid Python import"},
      {{"./main.py", std::nullopt, other},
       "Failed to build deployment package: Entry module './main.py' cannot be deployed: its "
       "filename contains a '.' other than the '.py' extension, which can't be represented as a "
       "valid Python import"},
      // Not a dotted name of identifiers: the shim's import would be other code.
      {{"my-app.py", std::nullopt, dashed},
       "Failed to build deployment package: Entry module 'my-app.py' cannot be deployed: its "
       "filename contains a '.' other than the '.py' extension, which can't be represented as a "
       "valid Python import"},
      {{"gone.py", std::nullopt, other}, "<not found>"},
      {{"../nothing.py", std::nullopt, other}, "<not found>"},
      // The snapshot lies in the temporary folder, beside this file.
      {{"../../outside.py", std::nullopt, other},
       "Failed to build deployment package: Entry module '../../outside.py' resolves outside the "
       "artifacts directory"},
  };
  for (const auto& c : cases) {
    auto built = build(c.source);
    ASSERT_FALSE(built.has_value());
    const std::string shown = built.error().display();
    // The message goes on with the snapshot's path, which changes with each build, so only its
    // start is compared.
    if (c.error == "<not found>") {
      EXPECT_TRUE(shown.starts_with("Failed to build deployment package: Entry module '" +
                                    std::string(*c.source.app_filename) + "' not found in "))
          << shown;
    } else {
      EXPECT_EQ(shown, c.error);
    }
    // Checked inside the loop, so a leftover is seen right after the case that caused it.
    // outside.py is the test's own file.
    expect_temp_holds_only({"outside.py"});
  }
}

TEST_F(Builder, CodeResultPackageWrapsTheOutput) {
  const fs::path env = make_project_env("p1");
  // A lock written by hand is enough here, as it is only read for versions. It pins pandas, which
  // has no bundled wheel, and flarn_embedded, which has one.
  write_text(env / "uv.lock",
             "version = 1\n[[package]]\nname = \"pandas\"\nversion = \"2.2.3\"\n"
             "[[package]]\nname = \"flarn_embedded\"\nversion = \"3.0.1\"\n");
  // Written as received, even when it is not JSON; an output wins over an app file.
  const std::string output = "{\"type\": \"text\", \"value\": \"hi\"  \n";
  // Both an app file and an output are given, and no version id. An app build would be refused
  // without the id, so success also shows that the output was chosen.
  auto built = build({"main.py", output, std::nullopt});
  ASSERT_OK(built);
  const fs::path dir = built->dir;
  EXPECT_TRUE(dir.filename().string().starts_with("session_code_result_"));
  EXPECT_TRUE(built->referenced_credentials.empty());
  // The environment's uv.lock isn't carried along; the versions it pins are written into
  // pyproject.toml instead.
  EXPECT_EQ(files_without_wheels(dir),
            (std::set<std::string>{"output.json", "studio_theme.py", "app.py", "pyproject.toml"}));
  EXPECT_EQ(read_text(dir / "output.json"), output);
  // Every studio distribution travels in the wheels folder and is held to its bundled wheel; the
  // lock pins the rest.
  std::set<std::string> carried;
  for (const auto& e : fs::directory_iterator(dir / "wheels")) {
    carried.insert(e.path().filename().string());
  }
  EXPECT_EQ(carried, studio_wheel_names());
  std::map<std::string, std::string> version_of;
  std::string constraints;
  // Wheel names use underscores where the constraints use hyphens, so flarn_design_kit becomes
  // flarn-design-kit. The first entry gets no comma, which gives "a==1", "b==2". The entries must
  // follow the order of list_studio_wheels(), because the text below is compared as a whole.
  for (const auto& wheel : list_studio_wheels(test::test_resources() / "resources")) {
    std::string name = wheel.distribution;
    std::replace(name.begin(), name.end(), '_', '-');
    version_of[name] = wheel.version;
    constraints += (constraints.empty() ? "\"" : ", \"") + name + "==" + wheel.version + "\"";
  }
  // flarn and vexora take their versions from the bundled wheels and pandas from the lock.
  // flarn_embedded stands without one in the dependencies, since its constraint already fixes it.
  EXPECT_EQ(read_text(dir / "pyproject.toml"),
            "[project]\nname = \"studio-result\"\nversion = \"0.1.0\"\n"
            "requires-python = \">=3.11\"\n"
            "dependencies = [\"flarn==" +
                version_of["flarn"] + "\", \"vexora==" + version_of["vexora"] +
                "\", \"pandas==2.2.3\", \"flarn_embedded\"]\n\n"
                "[tool.uv]\nfind-links = [\"./wheels\"]\nconstraint-dependencies = [" +
                constraints + "]\n");
  const std::string app = read_text(dir / "app.py");
  EXPECT_NE(app.find("import studio_theme as _st"), std::string::npos);
  EXPECT_NE(app.find("\r\n"), std::string::npos);
  EXPECT_NE(read_text(dir / "studio_theme.py").find("VIOLET_RGB = (132, 94, 238)"),
            std::string::npos);
  // Both Python texts are valid Python for the runtime's interpreter.
  platform::ProcessSpec spec;
  // The files are parsed but not run, so none of the packages they import has to be installed.
  // With "-c" the first element of sys.argv is the option itself, so the paths start at 1.
  spec.argv = {test::runtime_interpreter().string(), "-c",
               "import ast, sys\nfor f in sys.argv[1:]: ast.parse(open(f).read(), f)\n",
               (dir / "app.py").string(), (dir / "studio_theme.py").string()};
  auto parsed = platform::run_process(spec, children_);
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(parsed->succeeded()) << parsed->err.bytes;
  expect_temp_holds_only({dir.filename().string()});
  cleanup_deployment_package(dir);

  // Without an environment only the bundled distributions are pinned.
  auto bare =
      build_deployment_package(services(*pool_), "p2", {std::nullopt, "{}", std::nullopt}, false);
  ASSERT_OK(bare);
  // Project p2 has no environment and so no lock to read, which leaves pandas without a version,
  // while flarn and vexora stay pinned to their wheels.
  EXPECT_NE(read_text(bare->dir / "pyproject.toml")
                .find("dependencies = [\"flarn==" + version_of["flarn"] + "\", \"vexora==" +
                      version_of["vexora"] + "\", \"pandas\", \"flarn_embedded\"]"),
            std::string::npos);
  cleanup_deployment_package(bare->dir);
}

TEST_F(Builder, FailingWheelCopyRemovesTheCodeResultFolder) {
  // A resources folder whose wheel cannot be copied: a folder in its place.
  const fs::path install = root_ / "install";
  // The folder bears the wheel's exact name, so it is found where the wheel is expected and the
  // failure comes from the copying itself.
  fs::create_directories(install / "resources" / std::string(kEmbeddedWheel));
  // The other framework's wheel is an ordinary file, so the only obstacle is the one under test.
  write_text(install / "resources" / "flarn_design_kit-3.0.0+h1-py3-none-any.whl", "kit");
  // Set after SetUp(), so this build takes its wheels from here and not from the tests' resources
  // folder.
  utils::set_global_resources_path(install.string());
  auto built = build({std::nullopt, "{}", std::nullopt});
  ASSERT_FALSE(built.has_value());
  // The system's own reason follows the colon and varies, so it isn't compared.
  EXPECT_TRUE(built.error().display().starts_with(
      "Failed to build deployment package: Failed to copy " + std::string(kEmbeddedWheel) + ": "))
      << built.error().display();
  // The build fails with its folder partly filled, and the caller never gets a path to clean up,
  // so the builder has to remove it itself.
  expect_temp_holds_only({});
}

}  // namespace
}  // namespace kestrin::deploy
