/*
 * Runs the package-writing functions on small inputs and checks the text, files and errors that
 * come out. The first tests work on strings alone: the entry shim, the origins it embeds and the
 * paths it can import. The TOML tests edit a project or lock file in a temporary folder and parse
 * it again, so they compare documents and not layout. The folder tests copy wheels, count files
 * and remove a package, and the closing two go through external programs, Python to read a zip
 * back and uv to lock and export a project.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "common/logging.hpp"
#include "deploy/deployment_utils.hpp"
#include "environments/pyproject.hpp"
#include "package_fixture.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrin::deploy {
namespace {

namespace fs = std::filesystem;
using test::read_text;
using test::TempDir;
using test::write_text;

// The line of the shim that imports the app, without its line end.
std::string import_line(const std::string& shim) {
  // The match starts at the line end before "from ", so at + 2 is the start of the line itself.
  // For "a\r\nfrom x\r\n" at is 1, the next CR LF is at 9, and the length 9 - 1 - 2 = 6 gives
  // "from x".
  const size_t at = shim.find("\r\nfrom ");
  // Without this return, npos + 2 would wrap round to 1 and the caller would compare a stretch of
  // unrelated shim text.
  if (at == std::string::npos) return "";
  return shim.substr(at + 2, shim.find("\r\n", at + 2) - at - 2);
}

// Slashes become dots and only a lower-case .py ending is dropped: "pages/main.py" gives
// artifacts.pages.main, a name without an ending is used whole, and "tool.PY" keeps its ending as
// if it were one more module level.
TEST(EntryShim, ImportsTheEntryModuleFromTheArtifactsPackage) {
  const std::pair<std::string, std::string> cases[] = {
      {"app.py", "from artifacts.app import app"},
      {"pages/main.py", "from artifacts.pages.main import app"},
      {"main", "from artifacts.main import app"},
      {"tool.PY", "from artifacts.tool.PY import app"},
  };
  for (const auto& [file, line] : cases) {
    // The trailing slash and the "*" are there to be removed: the origin list checked below holds
    // the one bare origin and no entry for "*".
    const std::string shim = render_entry_shim(file, {"https://fx.example.com/", "*"});
    EXPECT_EQ(import_line(shim), line) << file;
    EXPECT_TRUE(shim.starts_with("# Auto-generated entry point for deployed session app.\r\n"));
    // None of the template's placeholders may be left in the rendered text. The std::string makes
    // this a concatenation, since '{' plus a bare literal would be pointer arithmetic.
    EXPECT_EQ(shim.find('{' + std::string("module_name}")), std::string::npos);
    EXPECT_EQ(shim.find("{inline_index_css}"), std::string::npos);
    EXPECT_EQ(shim.find("{external_stylesheets_css}"), std::string::npos);
    EXPECT_NE(shim.find("_studio_index_inline.css"), std::string::npos);
    EXPECT_NE(shim.find("_studio_external_"), std::string::npos);
    EXPECT_NE(shim.find("_embedding_origins = [\"https://fx.example.com\"]\r\n"),
              std::string::npos);
    EXPECT_NE(shim.find("flarn_embedded.Embeddable(origins=[\"*\"] + _embedding_origins, "
                        "supports_credentials=True)"),
              std::string::npos);
    // Every line ends in CR LF.
    for (size_t at = shim.find('\n'); at != std::string::npos; at = shim.find('\n', at + 1)) {
      // The header line checked above stands before the first LF, so at - 1 is a valid index.
      // ASSERT ends the test at the first bare LF instead of reporting the same shim line after
      // line.
      ASSERT_EQ(shim[at - 1], '\r') << file;
    }
  }
}

// Only an origin's own grammar reaches the Python list that the wrappers give the embedding, so
// no text from the settings can become code of the deployed app.
TEST(EmbeddingOrigins, AreWebOriginsOfTheAddressesGiven) {
  // An accepted address is cut to scheme, host and port, with the host in lower case. A port that
  // is the scheme's default goes (443 for https, 80 for http) while 8080 stays. User info, a port
  // with a letter in it, a space, a missing scheme or an empty host gives nullopt and no repaired
  // origin.
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"https://FX.Example.com/", "https://fx.example.com"},
      {"https://api.vexora.cloud/v1/apps?x=1", "https://api.vexora.cloud"},
      {"https://fx.example.com:443", "https://fx.example.com"},
      {"http://127.0.0.1:8080", "http://127.0.0.1:8080"},
      {"http://localhost:80/", "http://localhost"},
      {"http://[::1]:3000", "http://[::1]:3000"},
      {"app://localhost", "app://localhost"},
      {"*", std::nullopt},
      {"", std::nullopt},
      {"fx.example.com", std::nullopt},
      {"https://", std::nullopt},
      {"https://user:pw@fx.example.com", std::nullopt},
      {"https://fx.example.com:99999x", std::nullopt},
      {"https://fx.example.com\"] + __import__('os').system('x') + [\"", std::nullopt},
      {"javascript://%0aalert(1)", std::nullopt},
      {"https://fx example.com", std::nullopt},
  };
  for (const auto& [address, origin] : cases) EXPECT_EQ(web_origin(address), origin) << address;

  // No origins still gives a valid Python list, so the shim's assignment stays correct code.
  EXPECT_EQ(python_origin_list({}), "[]");
  EXPECT_EQ(python_origin_list({"https://a.example", "https://A.example/", "*", "bad", "null",
                                "http://127.0.0.1:9"}),
            R"(["https://a.example", "http://127.0.0.1:9"])");
  // A published app names no loopback origin: on the platform that is the viewer's own machine.
  EXPECT_EQ(studio_origins({"http://127.0.0.1:8123", "http://localhost:1420", "http://127.9.0.1",
                            "https://app.localhost", "http://[::1]:8080", "https://ui.example",
                            "app://studio", "bad"}),
            (std::vector<std::string>{"https://ui.example", "app://studio"}));
}

// This check is stricter than render_entry_shim, which accepts "tool.PY". Each part of the path
// must be an ASCII identifier and no Python keyword, so "class.py" and "pages/import.py" fail.
// "my.app.py" fails because its inner dot would read as a package level, and the accented name
// fails although Python itself allows such identifiers.
TEST(EntryShim, OnlyIdentifierPathsAreImportable) {
  const std::pair<std::string, bool> cases[] = {
      {"app.py", true},          {"pages/main.py", true},   {"_private/v2_page.py", true},
      {"my.app.py", false},      {"app.PY", false},         {"./app.py", false},
      {"../app.py", false},      {"pages//main.py", false}, {"/abs.py", false},
      {"2fast.py", false},       {"class.py", false},       {"pages/import.py", false},
      {"my-app.py", false},      {"a b.py", false},         {"pages\\main.py", false},
      {"caf\xc3\xa9.py", false}, {"x;import os.py", false}, {"app.py\nimport os", false},
  };
  for (const auto& [file, ok] : cases) EXPECT_EQ(is_importable_entry(file), ok) << file;
}

// The wheels folder replaces the whole find-links list and is not added to it, so a path on the
// building machine does not stay in the package.
TEST(PyprojectEdit, PointsFindLinksAtTheWheelsFolder) {
  TempDir dir("deploy");
  const fs::path file = dir / "pyproject.toml";
  // The three inputs cover a missing [tool.uv], which is created, an existing one, whose other
  // keys stay, and an inline table, which gets the key in place.
  const std::pair<std::string, std::string> cases[] = {
      {"# made by hand\n[project]\nname = \"p\"\n",
       "[project]\nname = 'p'\n\n[tool.uv]\nfind-links = [ './wheels' ]\n"},
      {"[project]\nname = \"p\"\n[tool.uv]\nfind-links = [\"/opt/wheels\", \"x\"]\nindex = 1\n",
       "[project]\nname = 'p'\n\n[tool.uv]\nfind-links = [ './wheels' ]\nindex = 1\n"},
      {"[tool]\nuv = { native-tls = true }\n",
       "[tool]\nuv = { find-links = [ './wheels' ], native-tls = true }\n"},
  };
  for (const auto& [before, after] : cases) {
    write_text(file, before);
    ASSERT_OK(update_pyproject_for_deployment(file));
    // Both sides are parsed before they are compared, so quoting, spacing and key order in the
    // written file do not matter.
    auto reread = environments::parse_toml_document(read_text(file));
    auto expected = environments::parse_toml_document(after);
    ASSERT_OK(reread);
    ASSERT_OK(expected);
    EXPECT_EQ(*reread, *expected) << before;
    // The file is written anew from the parsed document, which does not carry comments, so "# made
    // by hand" is gone.
    EXPECT_EQ(read_text(file).find('#'), std::string::npos);
  }
}

// When tool or tool.uv holds a plain value there is no place for find-links. The edit must fail
// before it writes, which the comparison with the text before shows.
TEST(PyprojectEdit, RefusesWhatIsNotATableAndLeavesTheFile) {
  TempDir dir("deploy");
  const fs::path file = dir / "pyproject.toml";
  const std::pair<std::string, std::string> cases[] = {
      {"tool = \"x\"\n", "[tool] is not a table"},
      {"[tool]\nuv = 3\n", "[tool.uv] is not a table"},
  };
  for (const auto& [before, error] : cases) {
    write_text(file, before);
    auto edited = update_pyproject_for_deployment(file);
    ASSERT_FALSE(edited.has_value());
    EXPECT_EQ(edited.error(), error);
    EXPECT_EQ(read_text(file), before);
  }
  write_text(file, "[project\n");
  auto broken = update_pyproject_for_deployment(file);
  ASSERT_FALSE(broken.has_value());
  // Only the prefix is fixed here, because the rest of the message is the TOML parser's own
  // wording.
  EXPECT_TRUE(broken.error().starts_with("Failed to parse " + file.string() + " as TOML: "))
      << broken.error();
  auto missing = update_pyproject_for_deployment(dir / "absent.toml");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(),
            "Failed to read " + (dir / "absent.toml").string() + ": No such file or directory");
}

TEST(LockEdit, RewritesOnlyLocalRegistries) {
  TempDir dir("deploy");
  const fs::path file = dir / "uv.lock";
  // One package comes from an absolute local folder, one from a remote index and one from a
  // relative folder with an additional key, so that one run shows what is rewritten and what is
  // left alone.
  write_text(file,
             "version = 1\n"
             "# a comment\n"
             "[[package]]\nname = \"flarn\"\nversion = \"4.4.0+h1\"\n"
             "source = { registry = \"/opt/studio/resources\" }\n"
             "wheels = [{ path = \"/opt/studio/resources/flarn-4.4.0+h1-py3-none-any.whl\" }]\n"
             "[[package]]\nname = \"pandas\"\nversion = \"2.2.0\"\n"
             "source = { registry = \"https://pypi.org/simple\" }\n"
             "wheels = [{ url = \"https://files.example/pandas-2.2.0-cp311-x.whl\" }]\n"
             "[[package]]\nname = \"flarn-embedded\"\nversion = \"3.0.1\"\n"
             "source = { registry = \"../wheels\", extra = \"kept\" }\n"
             "wheels = [{ path = \"flarn_embedded-3.0.1-py3-none-any.whl\" }]\n");
  // The files of the local registries: the package must carry them, under their own names.
  auto named = update_uv_lock_for_deployment(file);
  ASSERT_OK(named);
  // A relative registry is named from the lock's folder, not from where the backend runs.
  EXPECT_EQ(*named,
            (std::vector<fs::path>{"/opt/studio/resources/flarn-4.4.0+h1-py3-none-any.whl",
                                   dir / "../wheels/flarn_embedded-3.0.1-py3-none-any.whl"}));
  auto doc = environments::parse_toml_document(read_text(file));
  ASSERT_OK(doc);
  // This reference points into doc, so doc has to stay alive and unchanged while the packages are
  // read.
  const toml::array& packages = *(*doc)["package"].as_array();
  std::vector<std::string> registries;
  for (const auto& p : packages) {
    registries.push_back(*(*p.as_table())["source"]["registry"].value<std::string>());
  }
  EXPECT_EQ(registries,
            (std::vector<std::string>{"./wheels", "https://pypi.org/simple", "./wheels"}));
  EXPECT_EQ((*doc)["package"][2]["source"]["extra"].value<std::string>(), "kept");
  // The registry is now ./wheels, so the wheel's path shrinks to its file name. The old absolute
  // folder would not exist where the package is unpacked.
  EXPECT_EQ((*doc)["package"][0]["wheels"][0]["path"].value<std::string>(),
            "flarn-4.4.0+h1-py3-none-any.whl");
  EXPECT_EQ((*doc)["package"][1]["wheels"][0]["url"].value<std::string>(),
            "https://files.example/pandas-2.2.0-cp311-x.whl");
  EXPECT_EQ((*doc)["package"][2]["wheels"][0]["path"].value<std::string>(),
            "flarn_embedded-3.0.1-py3-none-any.whl");
  EXPECT_EQ((*doc)["version"].value<int64_t>(), 1);
  // A lock with a local registry is written anew and loses its comments, in contrast to the
  // remote-only lock that follows.
  EXPECT_EQ(read_text(file).find("# a comment"), std::string::npos);

  // Nothing local: the file stays byte for byte.
  const std::string remote =
      "version = 1\n# keep me\n[[package]]\nname = \"pandas\"\nversion = \"2.2.0\"\n"
      "source = { registry = \"https://pypi.org/simple\" }\n";
  write_text(file, remote);
  ASSERT_OK(update_uv_lock_for_deployment(file));
  // The comment in this lock would be lost if the file were parsed and written again, so equal
  // text shows that it was left alone.
  EXPECT_EQ(read_text(file), remote);

  write_text(file, "[[package]\n");
  auto broken = update_uv_lock_for_deployment(file);
  ASSERT_FALSE(broken.has_value());
  EXPECT_TRUE(broken.error().starts_with("Failed to parse " + file.string() + " as TOML: "));
}

// A wheel matches by its exact distribution and version, with a local part after "+" ignored:
// 3.0.1+h074f8c6da66e counts as 3.0.1. The 3.0.10 wheel also begins with "3.0.1" and must not
// match, which a plain prefix test would get wrong.
TEST(ProprietaryWheels, FindsBuiltWheelsByDistributionAndVersion) {
  log::set_stderr_enabled(false);
  TempDir dir("deploy");
  const fs::path resources = dir / "install" / "resources";
  write_text(resources / "flarn_design_kit-3.0.0+hdc80e0d5c9ca-py3-none-any.whl", "kit");
  write_text(resources / "flarn_embedded-3.0.1+h074f8c6da66e-py3-none-any.whl", "embedded");
  // Other versions and distributions with a similar name are not taken.
  write_text(resources / "flarn_embedded-3.0.10+h1-py3-none-any.whl", "wrong version");
  write_text(resources / "flarn_embedded_extra-3.0.1-py3-none-any.whl", "wrong name");
  // The licence goes to the root of the package, not into the wheels folder, as the expected set
  // below shows.
  write_text(resources / "LICENSE", "licence");
  const fs::path package = dir / "package";
  fs::create_directories(package);

  // They keep their built names, which carry the version their metadata holds.
  ASSERT_OK(copy_proprietary_wheels(package, dir / "install"));
  EXPECT_EQ(test::files_below(package),
            (std::set<std::string>{"wheels/flarn_design_kit-3.0.0+hdc80e0d5c9ca-py3-none-any.whl",
                                   "wheels/flarn_embedded-3.0.1+h074f8c6da66e-py3-none-any.whl",
                                   "LICENSE"}));
  EXPECT_EQ(read_text(package / "wheels" / "flarn_design_kit-3.0.0+hdc80e0d5c9ca-py3-none-any.whl"),
            "kit");
  EXPECT_EQ(read_text(package / "wheels" / "flarn_embedded-3.0.1+h074f8c6da66e-py3-none-any.whl"),
            "embedded");

  // A wheel under its plain name is taken as it is.
  write_text(resources / "flarn_embedded-3.0.1-py3-none-any.whl", "plain");
  // A fresh package folder keeps the wheels of the first copy out of this check. The resources now
  // hold both a plain 3.0.1 wheel and one with a local part, and the plain one has to arrive.
  const fs::path again = dir / "again";
  fs::create_directories(again);
  ASSERT_OK(copy_proprietary_wheels(again, dir / "install"));
  EXPECT_EQ(read_text(again / "wheels" / "flarn_embedded-3.0.1-py3-none-any.whl"), "plain");

  // Without a resources folder the package still gets its (empty) wheels folder.
  const fs::path bare = dir / "bare";
  fs::create_directories(bare);
  ASSERT_OK(copy_proprietary_wheels(bare, dir / "nowhere"));
  EXPECT_TRUE(fs::is_directory(bare / "wheels"));
  EXPECT_TRUE(fs::is_empty(bare / "wheels"));
}

TEST(PackageFolder, CountsMissingFilesAndCleansUp) {
  TempDir dir("deploy");
  const fs::path p = dir / "pkg";
  write_text(p / "app.py", "x");
  write_text(p / "artifacts" / "a.py", "y");
  fs::create_directories(p / "data");
  // A folder takes the place of the lock file here. It adds nothing to the file count, yet
  // missing_environment_files does not report uv.lock, because it is satisfied once the name
  // exists.
  fs::create_directory(p / "uv.lock");
  fs::create_symlink(p / "app.py", p / "link.py");
  fs::create_directory_symlink(p / "artifacts", p / "artifacts_link");
  // Only app.py and artifacts/a.py count. Folders and links do not, and the linked folder is not
  // entered, or a.py would be counted twice.
  EXPECT_EQ(count_package_files(p), 2u);
  EXPECT_EQ(missing_environment_files(p), std::vector<std::string>{"pyproject.toml"});
  fs::remove(p / "uv.lock");
  EXPECT_EQ(missing_environment_files(p), (std::vector<std::string>{"pyproject.toml", "uv.lock"}));

  cleanup_deployment_package(p);
  // symlink_status does not follow links, so even a dangling link left at this path would fail the
  // check.
  EXPECT_FALSE(fs::exists(fs::symlink_status(p)));
  EXPECT_TRUE(fs::exists(dir.path()));
  cleanup_deployment_package(p);  // already gone: nothing happens
}

// A package without a version is left out, and text that is not TOML gives an empty result instead
// of an error, so a caller cannot tell the two apart from the result alone.
TEST(LockPackages, ReadsNamedVersionsAndTheCoreSet) {
  EXPECT_EQ(read_uv_lock_packages("[[package]]\nname = \"a\"\n[[package]]\nname = \"pandas\"\n"
                                  "version = \"2.2.0\"\n"),
            (LockPackages{{"pandas", "2.2.0"}}));
  EXPECT_TRUE(read_uv_lock_packages("not toml [").empty());
  EXPECT_EQ(deploy_core_packages(), (std::set<std::string>{"flarn", "vexora", "pandas"}));
}

using PackageFiles = test::PackageTest;

// The archive as Python's zipfile reads it: name -> [compression method, content].
nlohmann::json read_zip_with_python(const fs::path& archive, platform::ChildRegistry& children) {
  platform::ProcessSpec spec;
  // The archive's path travels as an argument and not inside the script text, so no quoting is
  // needed for special characters in it.
  spec.argv = {test::runtime_interpreter().string(), "-c",
               "import json, sys, zipfile\n"
               "z = zipfile.ZipFile(sys.argv[1])\n"
               "print(json.dumps({i.filename: [i.compress_type, z.read(i).decode()] "
               "for i in z.infolist()}))\n",
               archive.string()};
  auto r = platform::run_process(spec, children);
  // This has to be EXPECT, because gtest's ASSERT macros work only in functions that return void.
  // The null returned below then fails the caller's comparison.
  EXPECT_TRUE(r.has_value());
  if (!r || !r->succeeded()) return nullptr;
  return nlohmann::json::parse(r->out.bytes);
}

TEST_F(PackageFiles, ZipOfAPackageReadsBackWithItsFilesOnly) {
  const fs::path p = tmp_ / "session_deployment_abc123";
  write_text(p / "app.py", "from artifacts.app import app\n");
  write_text(p / "artifacts" / "helpers.py", "def h(): pass\n");
  fs::create_directories(p / "data");
  auto bytes = zip_package_dir(p);
  ASSERT_OK(bytes);
  write_text(tmp_ / "package.zip", *bytes);
  const nlohmann::json entries = read_zip_with_python(tmp_ / "package.zip", children_);
  // Names are relative to the package folder, whose own name does not appear, and the empty data
  // folder leaves no entry. Method 8 is deflate in the zip format.
  EXPECT_EQ(entries, nlohmann::json::parse(R"({
      "app.py": [8, "from artifacts.app import app\n"],
      "artifacts/helpers.py": [8, "def h(): pass\n"]})"));
}

TEST_F(PackageFiles, SelfHostedFilesPutTheExportBehindTheWheelsLine) {
  const fs::path p = tmp_ / "pkg";
  write_text(p / "pyproject.toml",
             "[project]\nname = \"studio-result\"\nversion = \"0.1.0\"\n"
             "requires-python = \">=3.11\"\ndependencies = []\n");
  // The project is locked first, so the export starts from a resolved project. Its empty
  // dependency list leaves uv no packages to look up.
  auto locked = uv_commands::run_uv_command_with_ssl_fallback(ctx(), "lock",
                                                              {"--directory", p.string()}, "t");
  ASSERT_TRUE(locked.has_value() && locked->succeeded());

  ASSERT_OK(write_fx_deploy_files(p, ctx()));
  EXPECT_EQ(read_text(p / "Procfile"), "web: gunicorn app:app --workers 4\n");
  const std::string requirements = read_text(p / "requirements.txt");
  // pip reads options from a requirements file, so the first line makes it look in the package's
  // own wheels folder as well. gunicorn is named here because the Procfile starts it and the
  // project does not list it.
  const std::string head = "--find-links ./wheels\ngunicorn\n\n";
  ASSERT_TRUE(requirements.starts_with(head)) << requirements;
  // What follows is uv's own export, written without hashes and without the project.
  const std::string exported = requirements.substr(head.size());
  // uv writes its command line into the header of the export, which lets the test see the options
  // that were used.
  EXPECT_NE(exported.find("uv export"), std::string::npos) << exported;
  EXPECT_NE(exported.find("--no-hashes"), std::string::npos) << exported;
  EXPECT_EQ(exported.find("studio-result"), std::string::npos) << exported;

  // No project file to export from: uv's own message.
  const fs::path empty = tmp_ / "empty";
  fs::create_directories(empty);
  auto failed = write_fx_deploy_files(empty, ctx());
  ASSERT_FALSE(failed.has_value());
  EXPECT_TRUE(failed.error().starts_with("Failed to export requirements.txt: ")) << failed.error();
  // Something must follow the prefix, but uv's wording is not fixed here.
  EXPECT_GT(failed.error().size(), std::string("Failed to export requirements.txt: ").size());
}

}  // namespace
}  // namespace kestrin::deploy
