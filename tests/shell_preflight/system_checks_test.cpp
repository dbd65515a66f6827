/*
 * Covers the checks that start no program, namely connectivity, disk space and the operating
 * system, together with the settings they read from the environment. Connectivity runs against
 * local fake servers whose addresses are put into the settings, and its log lines are compared
 * along with the results. For disk space and the system, the verdict is a separate function of
 * plain values, so tables can feed it figures no test machine would have. A few tests then call
 * the measuring versions on the real machine.
 */
#include "preflight/system_checks.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/logging.hpp"
#include "fakes/fake_http_server.hpp"
#include "platform/system_info.hpp"
#include "preflight_fixture.hpp"
#include "support/temp_dir.hpp"

namespace vexora_studio::preflight_checks {
namespace {

namespace fs = std::filesystem;
using kestrin::fakes::FakeHttpServer;
using kestrin::fakes::FakeReply;
using Status = CheckStatus;

// A fake index and file host, each answering one scripted reply; a short time-out so that a
// stalled answer fails the request quickly.
struct Hosts {
  FakeHttpServer index;
  FakeHttpServer files;
  // Takes the addresses from the running servers, so the settings are of use only while this
  // object lives.
  PreflightSettings settings() const {
    PreflightSettings s;
    s.index_url = index.base_url();
    s.files_url = files.base_url();
    s.request_timeout = std::chrono::milliseconds(300);
    return s;
  }
};

FakeReply stalled() {
  FakeReply r;
  // Holds the answer back before any status is sent, so the client sees nothing until its 300 ms
  // time-out ends the request.
  r.stall = FakeReply::Stall::BeforeHead;
  return r;
}

TEST(ConnectivityChecks, IndexPassesOnSuccessStatusOnlyAndFileHostOnAnyAnswer) {
  struct Case {
    const char* name;
    FakeReply reply;
    PreflightCheckResult index;
    PreflightCheckResult files;
    // The checks' own debug lines after their "Starting ..." lines: a message, or the start of
    // one where the client's error text follows.
    std::string index_line;
    std::string files_line;
  };
  // Both hosts get the same reply in a row, which brings out the difference: 404 fails the index
  // but passes the file host, as any answer proves that one reachable. 599 has no standard reason
  // phrase, so a placeholder text follows the number. The file host is named after its address,
  // here 127.0.0.1.
  const Case cases[] = {
      {"200",
       FakeReply::with_body(200, ""),
       {"pypi_connectivity", Status::Passed, "PyPI is accessible"},
       {"pythonhosted_connectivity", Status::Passed, "127.0.0.1 is accessible"},
       "PyPI connectivity check: Success",
       "127.0.0.1 connectivity check: Success (status 200 OK)"},
      {"404",
       FakeReply::with_body(404, ""),
       {"pypi_connectivity", Status::Failed, "PyPI returned status: 404 Not Found"},
       {"pythonhosted_connectivity", Status::Passed, "127.0.0.1 is accessible"},
       "PyPI connectivity check: Failed with status 404 Not Found",
       "127.0.0.1 connectivity check: Success (status 404 Not Found)"},
      {"599",
       FakeReply::with_body(599, ""),
       {"pypi_connectivity", Status::Failed, "PyPI returned status: 599 <unknown status code>"},
       {"pythonhosted_connectivity", Status::Passed, "127.0.0.1 is accessible"},
       "PyPI connectivity check: Failed with status 599 <unknown status code>",
       "127.0.0.1 connectivity check: Success (status 599 <unknown status code>)"},
      {"time-out",
       stalled(),
       {"pypi_connectivity", Status::Failed, "Unable to reach PyPI"},
       {"pythonhosted_connectivity", Status::Failed, "Unable to reach 127.0.0.1"},
       "PyPI connectivity check: Error - ",
       "127.0.0.1 connectivity check: Error - "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for each row keep the request counts and replies of one row out of the next.
    Hosts hosts;
    hosts.index.push(c.reply);
    hosts.files.push(c.reply);
    kestrin::log::CaptureSink logs;
    EXPECT_EQ(check_pypi_connectivity(hosts.settings()), c.index);
    EXPECT_EQ(check_pythonhosted_connectivity(hosts.settings()), c.files);
    std::vector<std::string> lines;
    for (const auto& r : logs.records()) {
      // Keeps only debug lines under the checks' own target, so records logged elsewhere do not
      // disturb the count and positions below.
      if (r.target == kChecksTarget && r.level == kestrin::log::Level::Debug) {
        lines.push_back(r.message);
      }
    }
    // Two checks write a start and a result line each. The test stops here on another count,
    // because the lines are then read by index.
    ASSERT_EQ(lines.size(), 4u) << fmt::format("{}", fmt::join(lines, "\n"));
    EXPECT_EQ(lines[0], "Starting PyPI connectivity check");
    EXPECT_TRUE(lines[1].starts_with(c.index_line)) << lines[1];
    EXPECT_EQ(lines[2], "Starting 127.0.0.1 connectivity check");
    EXPECT_TRUE(lines[3].starts_with(c.files_line)) << lines[3];
    // Rows ending in "- " give only the beginning, as the client's error text follows. The others
    // must match in full, or "Success" would also accept a longer line.
    if (!c.index_line.ends_with("- ")) {
      EXPECT_EQ(lines[1], c.index_line);
      EXPECT_EQ(lines[3], c.files_line);
    }
    // The stalled row is left out, since it is about the time-out and not about what the server
    // recorded.
    if (c.reply.stall == FakeReply::Stall::None) {
      ASSERT_EQ(hosts.index.request_count(), 1u);
      EXPECT_EQ(hosts.index.requests()[0].method, "HEAD");
      EXPECT_EQ(hosts.files.requests()[0].method, "HEAD");
    }
  }
}

TEST(ConnectivityChecks, NothingListeningFailsBoth) {
  PreflightSettings s;
  {
    // The server ends with this block, so both addresses then point at a port where nothing
    // listens.
    FakeHttpServer gone;
    s.index_url = gone.base_url();
    s.files_url = gone.base_url();
  }
  EXPECT_EQ(check_pypi_connectivity(s).message, "Unable to reach PyPI");
  EXPECT_EQ(check_pythonhosted_connectivity(s).message, "Unable to reach 127.0.0.1");
}

TEST(PreflightSettingsTest, AddressesComeFromTheEnvironmentWhenTheyAreWebAddresses) {
  using kestrin::platform::Environment;
  // The environment holds exactly the listed entries, so variables set on the test machine cannot
  // change the defaults.
  auto defaults = settings_from_environment(Environment::exactly({}));
  EXPECT_EQ(defaults.index_url, "https://pypi.org");
  EXPECT_EQ(defaults.files_url, "https://files.pythonhosted.org");
  EXPECT_EQ(defaults.request_timeout, std::chrono::seconds(5));
  EXPECT_EQ(defaults.uv_sync_timeout, std::chrono::seconds(30));
  EXPECT_EQ(defaults.minimum_free_gb, 20.0);

  auto set = settings_from_environment(Environment::exactly(
      {"PREFLIGHT_INDEX_URL=http://127.0.0.1:9/", "PREFLIGHT_FILES_URL=https://mirror.test"}));
  // An accepted address is kept as written, including the slash at its end.
  EXPECT_EQ(set.index_url, "http://127.0.0.1:9/");
  EXPECT_EQ(set.files_url, "https://mirror.test");

  kestrin::log::CaptureSink logs;
  // One value has another scheme and the other has none. Both are refused and the defaults stay in
  // place.
  auto refused = settings_from_environment(Environment::exactly(
      {"PREFLIGHT_INDEX_URL=file:///etc/passwd", "PREFLIGHT_FILES_URL=files.test"}));
  EXPECT_EQ(refused.index_url, "https://pypi.org");
  EXPECT_EQ(refused.files_url, "https://files.pythonhosted.org");
  EXPECT_TRUE(logs.contains("Ignoring PREFLIGHT_INDEX_URL: not an http or https address"));
}

TEST(PreflightSettingsTest, HostNameDropsSchemeUserPortAndPath) {
  EXPECT_EQ(host_name("https://files.pythonhosted.org"), "files.pythonhosted.org");
  EXPECT_EQ(host_name("http://127.0.0.1:8080/simple/"), "127.0.0.1");
  // The user part contains a colon of its own and the query follows the port without a slash.
  // Cutting at the first colon would return "user" instead of the host.
  EXPECT_EQ(host_name("https://user:pw@mirror.test:443?x"), "mirror.test");
  // The brackets stay, and the colons inside them are not taken for the start of a port.
  EXPECT_EQ(host_name("http://[::1]:80/"), "[::1]");
}

TEST(DiskSpaceCheck, VerdictFollowsTheUnroundedFigure) {
  // The figures shown as GB are counted in units of 2^30 bytes.
  constexpr uint64_t kGiB = 1ull << 30;
  struct Case {
    std::optional<uint64_t> free;
    PreflightCheckResult want;
  };
  // Exactly 20 units passes, so the minimum is inclusive. 19.96 units is printed as "20.0" by
  // rounding and still fails, because the comparison uses the unrounded value. An unknown figure
  // counts as a failure.
  const Case cases[] = {
      {std::nullopt, {"disk_space", Status::Failed, "Unable to determine available disk space"}},
      {20 * kGiB, {"disk_space", Status::Passed, "20.0 GB available"}},
      {static_cast<uint64_t>(19.96 * kGiB), {"disk_space", Status::Failed, "20.0 GB available"}},
      {5 * kGiB / 2, {"disk_space", Status::Failed, "2.5 GB available"}},
      {1000 * kGiB + kGiB / 2, {"disk_space", Status::Passed, "1000.5 GB available"}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(disk_space_result(c.free, 20.0), c.want) << c.want.message;
  }
}

TEST(DiskSpaceCheck, MeasuresTheVolumeOfTheAppDataFolder) {
  kestrin::test::TempDir dir("preflight-disk");
  PreflightSettings s;
  // The two extreme minimums, zero and 1e12, make the verdict independent of how full the volume
  // is.
  s.minimum_free_gb = 0.0;
  auto r = check_disk_space(dir.path(), s);
  EXPECT_EQ(r.status, Status::Passed);
  EXPECT_TRUE(r.message.ends_with(" GB available")) << r.message;
  s.minimum_free_gb = 1e12;
  EXPECT_EQ(check_disk_space(dir.path(), s).status, Status::Failed);
  // A folder that does not exist gives no measurement, which is reported differently from too
  // little space.
  EXPECT_EQ(check_disk_space(dir / "missing", s).message,
            "Unable to determine available disk space");
}

TEST(OsCompatibilityCheck, KernelLineDecides) {
  struct Case {
    std::optional<std::string> kernel;
    std::optional<std::string> distribution;
    Status status;
    std::string message;
  };
  // The lowest accepted kernel lies between the rows 4.17.19, which fails, and 4.18.0, which
  // passes. A kernel text without a readable major and minor number passes, and the message then
  // says just "Linux" even when a distribution is known, as with "6" and "Debian". Without a
  // distribution name "Linux" takes its place.
  const Case cases[] = {
      {"6.1.0-18-amd64", "Debian GNU/Linux 12 (bookworm)", Status::Passed,
       "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0-18-amd64)"},
      {"4.18.0-513.el8.x86_64", "Rocky Linux 8.9", Status::Passed,
       "Rocky Linux 8.9 (kernel 4.18.0-513.el8.x86_64)"},
      {"4.17.19", "Old", Status::Failed, "Old (kernel 4.17.19)"},
      {"3.10.0-1160.el7.x86_64", std::nullopt, Status::Failed,
       "Linux (kernel 3.10.0-1160.el7.x86_64)"},
      {std::nullopt, "Debian", Status::Passed, "Linux (Unknown)"},
      {"6", "Debian", Status::Passed, "Linux (6)"},
      {"custom-kernel", std::nullopt, Status::Passed, "Linux (custom-kernel)"},
  };
  for (const Case& c : cases) {
    auto r = os_compatibility_result(c.kernel, c.distribution);
    EXPECT_EQ(r, (PreflightCheckResult{"os_compatibility", c.status, c.message}));
  }
  // This machine runs a supported kernel.
  EXPECT_EQ(check_os_compatibility().status, Status::Passed);
}

TEST(OsCompatibilityCheck, DistributionNameFromOsRelease) {
  kestrin::test::TempDir dir("preflight-os");
  using kestrin::platform::distribution_name;
  // PRETTY_NAME is preferred over NAME although it comes later in the file, and its quotes are
  // removed.
  kestrin::test::write_text(dir / "pretty",
                            "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian "
                            "GNU/Linux 12 (bookworm)\"\nVERSION_ID=\"12\"\n");
  // Without PRETTY_NAME the name and version are joined, giving "Fedora 40"; the comment line is
  // passed over.
  kestrin::test::write_text(dir / "plain", "# comment\nNAME=Fedora\nVERSION_ID=40\n");
  kestrin::test::write_text(dir / "empty", "ID=x\n");
  EXPECT_EQ(distribution_name(dir / "pretty"), "Debian GNU/Linux 12 (bookworm)");
  EXPECT_EQ(distribution_name(dir / "plain"), "Fedora 40");
  // A file with none of the name fields and a file that does not exist both give no name.
  EXPECT_EQ(distribution_name(dir / "empty"), std::nullopt);
  EXPECT_EQ(distribution_name(dir / "missing"), std::nullopt);
}

}  // namespace
}  // namespace vexora_studio::preflight_checks
