/*
 * Drives the SSL fallback runner against a fake uv whose exit codes and output follow a JSON plan.
 * A test can seed a saved strategy and script the runs before it makes the call. It then compares
 * the outcome with the attempts found in the log, the processes the fake recorded and the metadata
 * left on disk. Seeding and planning must come before the call, because the saved strategy decides
 * which attempt goes first and the plan decides how each one ends.
 */
#include "uv_commands/ssl_fallback.hpp"

#include <gtest/gtest.h>

#include "common/logging.hpp"
#include "support/python_env.hpp"

namespace kestrin::uv_commands {
namespace {

using nlohmann::json;

class SslFallbackTest : public test::PythonEnvTest {
 protected:
  void SetUp() override { prepare(Uv::Fake); }

  // With nullopt this writes nothing, so it does not clear a strategy saved earlier. It returns
  // void because the ASSERT macros need that, and a failed assertion leaves only this helper, not
  // the test that called it.
  void save(std::optional<SslStrategy> s) {
    if (s) {
      ASSERT_EQ(metadata::try_save_ssl_strategy(*s), metadata::WriteOutcome::Written);
    }
  }
  // Rebuilds the order of attempts from the log. What follows the first ": " is kept, with any
  // suffix, so a message ending in ": rustls (saved strategy)" gives "rustls (saved strategy)".
  // Matching messages must contain ": ": without it npos + 2 wraps to 1 and only the first letter
  // is cut off.
  std::vector<std::string> tried(const log::CaptureSink& logs) {
    std::vector<std::string> out;
    for (const auto& r : logs.records()) {
      if (r.message.starts_with("Trying SSL strategy ")) {
        out.push_back(r.message.substr(r.message.find(": ") + 2));
      }
    }
    return out;
  }
};

// The exit codes 2, 3 and 0 differ so that the returned code shows which scripted run supplied the
// result.
const json kCertFailure = {{"exit", 2},
                           {"stderr", "error: invalid peer certificate: UnknownIssuer"}};
const json kOtherFailure = {{"exit", 3}, {"stderr", "error: failed to resolve pypi.org"}};
const json kOk = {{"exit", 0}, {"stdout", "done"}};

TEST_F(SslFallbackTest, StrategiesAreTriedInOrderAndTheWinnerSaved) {
  struct Case {
    const char* name;
    std::optional<SslStrategy> saved;
    json plan;
    std::vector<std::string> tried;
    std::optional<int> exit_code;
    std::optional<SslStrategy> saved_after;
  };
  const std::string cert = "native-tls-with-cert-file", sys = "native-tls-system-certs",
                    rus = "rustls";
  const std::string saved_cert = cert + " (saved strategy)", saved_rus = rus + " (saved strategy)",
                    saved_sys = sys + " (saved strategy)";
  // A saved strategy goes first, then the others in their fixed order without repeating it. In
  // "saved rustls, order", rustls and native-tls-with-cert-file meet certificate errors and
  // native-tls-system-certs exits 0, so it replaces rustls in the metadata. A failure without a
  // certificate phrase ends the call unless it came from the saved strategy. Such rows can carry a
  // spare kOk: one attempt too many would use it and turn the expected 3 into 0.
  const Case cases[] = {
      {"nothing saved, first works",
       std::nullopt,
       json::array({kOk}),
       {cert},
       0,
       SslStrategy::NativeTlsWithCertFile},
      {"saved rustls, order",
       SslStrategy::Rustls,
       json::array({kCertFailure, kCertFailure, kOk}),
       {saved_rus, cert, sys},
       0,
       SslStrategy::NativeTlsSystemCerts},
      {"saved fails with a certificate error",
       SslStrategy::NativeTlsSystemCerts,
       json::array({{{"exit", 1}, {"stderr", "certificate verify failed"}}, kOk}),
       {saved_sys, cert},
       0,
       SslStrategy::NativeTlsWithCertFile},
      {"saved strategy fails without a phrase, the next one works",
       SslStrategy::Rustls,
       json::array({kOtherFailure, kOk}),
       {saved_rus, cert},
       0,
       SslStrategy::NativeTlsWithCertFile},
      {"saved strategy fails without a phrase, the next one too",
       SslStrategy::Rustls,
       json::array({kOtherFailure, kOtherFailure, kOk}),
       {saved_rus, cert},
       3,
       SslStrategy::Rustls},
      {"a later strategy fails without a phrase",
       SslStrategy::Rustls,
       json::array({kCertFailure, kOtherFailure, kOk}),
       {saved_rus, cert},
       3,
       SslStrategy::Rustls},
      {"nothing saved, other failure",
       std::nullopt,
       json::array({kOtherFailure}),
       {cert},
       3,
       std::nullopt},
      {"all three certificate failures",
       std::nullopt,
       json::array({kCertFailure, kCertFailure, kCertFailure}),
       {cert, sys, rus},
       2,
       std::nullopt},
      {"phrase test is case-sensitive",
       std::nullopt,
       json::array({{{"exit", 1}, {"stderr", "Certificate Verify Failed"}}}),
       {cert},
       1,
       std::nullopt},
      {"phrase only on standard output",
       std::nullopt,
       json::array({{{"exit", 1}, {"stdout", "certificate verify failed"}}}),
       {cert},
       1,
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture and save(nullopt) clears nothing, so the reset comes first. The
    // call count and the strategy expected afterwards are for this case alone.
    reset_fake();
    save(c.saved);
    // Another writer's entry must survive the save of the strategy.
    register_env("other", metadata::EnvType::DataView, app_ / "environments" / "other", "");
    plan(c.plan);
    log::CaptureSink logs;
    auto out = run_uv_command_with_ssl_fallback(ctx(), "sync", {"--directory", "/x"}, "env1");
    // A uv process that exits nonzero still yields a value, so even the failing rows must pass
    // here.
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->exit_code, c.exit_code);
    EXPECT_EQ(tried(logs), c.tried);
    // Ties the log to real processes: each logged attempt must have started the fake exactly once.
    EXPECT_EQ(calls().size(), c.tried.size());
    EXPECT_EQ(registry().kestrin.ssl_strategy, c.saved_after);
    EXPECT_TRUE(registry().environments.contains("other"));
    // The expectation is taken from the case's name, so renaming a row can change what is checked
    // here and in the next check.
    EXPECT_EQ(logs.contains("All SSL strategies failed!"),
              std::string(c.name).starts_with("all three"));
    // Two rows match this prefix. Both expect one message, even where the second strategy also
    // exits 3, because only the saved strategy's failure is forgiven.
    EXPECT_EQ(logs.count("failed with non-SSL error, will try other strategies as environment "
                         "may have changed"),
              std::string(c.name).starts_with("saved strategy fails without") ? 1u : 0u);
  }
}

// The certificate failure forces a second run, so one call shows both argument lists. Only the
// second, for native-tls-with-cert-file, has --native-tls, placed before --cache-dir, and the
// caller's own arguments come last in both.
TEST_F(SslFallbackTest, ArgumentsFollowTheBuildersAndTheNativeFlagFollowsTheStrategy) {
  save(SslStrategy::Rustls);
  plan(json::array({kCertFailure, kOk}));
  ASSERT_TRUE(run_uv_command_with_ssl_fallback(ctx(), "venv", {"--directory", "/env"}, "e"));
  auto all = calls();
  ASSERT_EQ(all.size(), 2u);
  const std::string cache = (app_ / "uv-cache").string();
  EXPECT_EQ(argv_of(all[0]),
            (std::vector<std::string>{"venv", "--python", test::runtime_interpreter().string(),
                                      "--cache-dir", cache, "--directory", "/env"}));
  EXPECT_EQ(argv_of(all[1]), (std::vector<std::string>{
                                 "venv", "--python", test::runtime_interpreter().string(),
                                 "--native-tls", "--cache-dir", cache, "--directory", "/env"}));
  EXPECT_EQ(all[0]["env"]["UV_HTTP_TIMEOUT"], "60");
  EXPECT_FALSE(all[0]["env"].contains("PYTHONPATH"));
}

// The snapshot is taken after the seeding and compared as whole text, so a change to any field of
// the metadata shows up, not only one to the strategy.
TEST_F(SslFallbackTest, ASavedStrategyThatWorksWritesNothing) {
  save(SslStrategy::NativeTlsSystemCerts);
  const std::string before = test::read_text(app_ / ".kestrin-metadata");
  plan(json::array({kOk}));
  ASSERT_TRUE(run_uv_command_with_ssl_fallback(ctx(), "sync", {}, "e"));
  EXPECT_EQ(calls().size(), 1u);
  EXPECT_EQ(test::read_text(app_ / ".kestrin-metadata"), before);
}

TEST_F(SslFallbackTest, AMissingProgramIsAnInternalStatusNamingTheEnvironment) {
  for (const bool saved : {false, true}) {
    SCOPED_TRACE(saved ? "a strategy saved" : "none saved");
    reset_fake();
    if (saved) save(SslStrategy::Rustls);
    // With the program gone the spawn itself fails, which comes back as an error rather than as a
    // value with an exit code.
    std::filesystem::remove(sidecar_ / "uv");
    log::CaptureSink logs;
    auto out = run_uv_command_with_ssl_fallback(ctx(), "sync", {}, "my-env");
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().code, StatusCode::Internal);
    // Only the start is compared, since the rest of the message gives the cause of the failed
    // spawn.
    EXPECT_TRUE(out.error().message.starts_with(
        "Failed to spawn uv sync command for environment 'my-env': "))
        << out.error().message;
    // The saved strategy's failure may be the network's change, so the next one gets a try;
    // that one's failure ends the call.
    EXPECT_EQ(tried(logs).size(), saved ? 2u : 1u);
    EXPECT_EQ(logs.contains("Saved SSL strategy rustls failed with non-SSL error, will try other "
                            "strategies: Failed to spawn uv sync command"),
              saved);
  }
}

TEST_F(SslFallbackTest, WithoutASidecarFolderAMissingUvNamesTheOptionThatGivesOne) {
  utils::set_global_sidecar_path("");
  // With the folder cleared the lookup falls back to PATH, so a machine with its own uv would find
  // a program and the expected error could not occur.
  if (platform::locate_program("uv", platform::Environment::inherited())) {
    GTEST_SKIP() << "uv is on this machine's PATH";
  }
  auto out = run_uv_command_with_ssl_fallback(ctx(), "sync", {}, "my-env");
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(
      out.error().message,
      "Failed to spawn uv sync command for environment 'my-env': program not found: uv (no uv "
      "folder is set and PATH holds no uv: start kestrind with --sidecar-path DIR, the "
      "folder that holds uv)");
}

// A phrase may stand anywhere in the text, as in "x: self signed certificate in chain", but its
// case must match. Empty output is no certificate error.
TEST(CertificateError, PhrasesAreMatchedExactly) {
  EXPECT_TRUE(is_certificate_error("x: self signed certificate in chain"));
  EXPECT_TRUE(is_certificate_error("warning: Ignoring invalid `SSL_CERT_FILE`"));
  EXPECT_TRUE(is_certificate_error("BadSignature"));
  EXPECT_FALSE(is_certificate_error("unknownissuer"));
  EXPECT_FALSE(is_certificate_error(""));
}

}  // namespace
}  // namespace kestrin::uv_commands
