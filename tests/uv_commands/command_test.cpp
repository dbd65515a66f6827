#include "uv_commands/command.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/logging.hpp"

namespace kestrin::uv_commands {
namespace {

using platform::Environment;

std::vector<std::string> args_after_program(const UvCommand& c) { return c.args; }

UvInputs inputs(std::vector<std::string> env, std::string python = "/rt/python/bin/python3",
                std::optional<std::string> cache = "/data/uv-cache") {
  UvInputs in;
  in.process_env = Environment::exactly(std::move(env));
  in.sidecar_path = "/opt/sidecar";
  in.python_binary = std::move(python);
  in.cache_dir = std::move(cache);
  return in;
}

TEST(UvCommandBuilder, ArgumentsFollowTheStrategyTheSelectionAndTheCache) {
  struct Case {
    const char* name;
    SslStrategy strategy;
    std::string python;
    std::optional<std::string> cache;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"cert file",
       SslStrategy::NativeTlsWithCertFile,
       "/rt/py",
       "/c",
       {"run", "--python", "/rt/py", "--native-tls", "--cache-dir", "/c"}},
      {"system certs",
       SslStrategy::NativeTlsSystemCerts,
       "/rt/py",
       "/c",
       {"run", "--python", "/rt/py", "--native-tls", "--cache-dir", "/c"}},
      {"rustls",
       SslStrategy::Rustls,
       "/rt/py",
       "/c",
       {"run", "--python", "/rt/py", "--cache-dir", "/c"}},
      {"no runtime",
       SslStrategy::Rustls,
       "",
       "/c",
       {"run", "--python", "3.11", "--python-preference", "only-managed", "--cache-dir", "/c"}},
      {"no cache",
       SslStrategy::NativeTlsWithCertFile,
       "",
       std::nullopt,
       {"run", "--python", "3.11", "--python-preference", "only-managed", "--native-tls"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    UvCommand cmd = build_uv_command("run", c.strategy, inputs({}, c.python, c.cache));
    EXPECT_EQ(cmd.program, "/opt/sidecar/uv");
    EXPECT_EQ(args_after_program(cmd), c.args);
  }
  UvInputs bare = inputs({});
  bare.sidecar_path.clear();
  EXPECT_EQ(build_uv_command("sync", SslStrategy::Rustls, bare).program, "uv");
}

TEST(UvCommandBuilder, EnvironmentClearsPythonVariablesAndFiltersCertificates) {
  const std::vector<std::string> process = {"PATH=/usr/bin",       "PYTHONHOME=/x",
                                            "VIRTUAL_ENV=/venv",   "HTTPS_PROXY=http://proxy:3128",
                                            "no_proxy=localhost",  "SSL_CERT_FILE=/certs/ca.pem",
                                            "SSL_CERT_DIR=/certs", "SSL_CLIENT_CERT=/certs/me.pem",
                                            "HOME=/home/u"};
  struct Case {
    SslStrategy strategy;
    bool certificates_passed;
  };
  for (Case c :
       {Case{SslStrategy::NativeTlsWithCertFile, true},
        Case{SslStrategy::NativeTlsSystemCerts, false}, Case{SslStrategy::Rustls, false}}) {
    SCOPED_TRACE(display_name(c.strategy));
    UvCommand cmd = build_uv_command("venv", c.strategy, inputs(process));
    Environment env = cmd.environment(Environment::exactly(process));
    EXPECT_EQ(env.get("UV_HTTP_TIMEOUT"), "60");
    EXPECT_EQ(env.get("PATH"), "/usr/bin");
    for (auto name : kClearedPythonVars) EXPECT_FALSE(env.get(name)) << name;
    EXPECT_EQ(env.get("HTTPS_PROXY"), "http://proxy:3128");
    EXPECT_EQ(env.get("no_proxy"), "localhost");
    for (auto name : {"SSL_CERT_FILE", "SSL_CERT_DIR", "SSL_CLIENT_CERT"}) {
      EXPECT_EQ(env.get(name).has_value(), c.certificates_passed) << name;
    }
  }
  // Cleared although this process has none of them.
  UvCommand cmd = build_uv_command("run", SslStrategy::Rustls, inputs({}));
  for (auto name : kClearedPythonVars) {
    EXPECT_NE(std::find(cmd.env_changes.begin(), cmd.env_changes.end(),
                        EnvChange{std::string(name), std::nullopt}),
              cmd.env_changes.end())
        << name;
  }
}

TEST(UvCommandBuilder, UvVariablesComeFromTheProcessFirstThenTheSettingsFile) {
  log::CaptureSink logs;
  UvInputs in = inputs({"UV_INDEX_URL=https://mirror.example/simple", "UV_UNKNOWN=1"});
  in.settings = {{"UV_INDEX_URL", "https://file.example/simple"},
                 {"UV_LINK_MODE", "copy"},
                 {"uv_no_cache", "1"},
                 {"OTHER", "x"},
                 {"UV_NO_CACHE", ""}};
  Environment env = build_uv_command("sync", SslStrategy::Rustls, in).environment(in.process_env);
  EXPECT_EQ(env.get("UV_INDEX_URL"), "https://mirror.example/simple");
  EXPECT_EQ(env.get("UV_LINK_MODE"), "copy");
  EXPECT_EQ(env.get("UV_NO_CACHE"), "");
  EXPECT_FALSE(env.get("uv_no_cache"));
  EXPECT_FALSE(env.get("OTHER"));
  EXPECT_TRUE(logs.contains("Passing UV_INDEX_URL to uv (from environment)"));
  EXPECT_TRUE(logs.contains("Passing UV_LINK_MODE to uv (from config file)"));
  EXPECT_TRUE(
      logs.contains("UV environment variables passed through: UV_INDEX_URL, UV_NO_CACHE, "
                    "UV_LINK_MODE"));
  // Values never reach a record.
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("mirror.example"), std::string::npos) << r.message;
  }
}

TEST(UvCommandBuilder, AValueThatIsNotUnicodeCountsAsUnset) {
  UvInputs in = inputs({"HTTP_PROXY=\xff\xfe", "UV_LINK_MODE=\xc3"});
  in.settings = {{"UV_LINK_MODE", "hardlink"}};
  Environment env =
      build_uv_command("run", SslStrategy::Rustls, in).environment(Environment::exactly({}));
  EXPECT_FALSE(env.get("HTTP_PROXY"));
  EXPECT_EQ(env.get("UV_LINK_MODE"), "hardlink");
}

TEST(UvCommandBuilder, CallersArgumentsAndAdditionsComeLast) {
  UvCommand cmd = build_uv_command("run", SslStrategy::Rustls, inputs({"PYTHONPATH=/mine"}));
  cmd.arg("--project").arg("/env");
  cmd.set_env("PYTHONPATH", "/added");
  EXPECT_EQ(cmd.args.back(), "/env");
  EXPECT_EQ(cmd.environment(Environment::exactly({"PYTHONPATH=/mine"})).get("PYTHONPATH"),
            "/added");
}

}  // namespace
}  // namespace kestrin::uv_commands
