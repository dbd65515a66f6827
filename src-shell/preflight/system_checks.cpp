/*
 * Turns one look at the network, the disk or the kernel into a PreflightCheckResult, with failures
 * expressed as a status and a message. The two connectivity checks share one HEAD helper but judge
 * its reply differently. The disk and kernel checks each read the system and hand the values to a
 * separate verdict function, which depends on its arguments alone and so can be run with made-up
 * figures. No state is kept between calls.
 */
#include "preflight/system_checks.hpp"

#include <charconv>

#include "common/logging.hpp"
#include "http_client/http_client.hpp"
#include "http_client/status_text.hpp"
#include "platform/file.hpp"
#include "platform/system_info.hpp"

namespace vexora_studio::preflight_checks {

namespace log = kestrin::log;
namespace http = kestrin::http_client;

namespace {

constexpr const char* kPypi = "pypi_connectivity";
constexpr const char* kFiles = "pythonhosted_connectivity";
constexpr const char* kDisk = "disk_space";
constexpr const char* kOs = "os_compatibility";
// Bytes in one GiB (2 to the power 30); the "GB" of the messages and of the minimum is this unit.
constexpr double kGb = 1073741824.0;

// Makes a client for this one request, with the settings' request timeout as its overall limit. An
// HTTP status such as 404 comes back as a reply, not as an error, so judging it is left to the
// caller.
std::expected<http::HttpResponse, http::HttpError> head(const std::string& url,
                                                        const PreflightSettings& settings,
                                                        std::stop_token stop) {
  http::HttpClientSettings client_settings;
  client_settings.overall_timeout = settings.request_timeout;
  http::HttpClient client(client_settings);
  http::HttpRequest request;
  request.method = "HEAD";
  request.url = url;
  return client.fetch(request, stop);
}

// The leading "major.minor" of a kernel release ("6.1.0-18-amd64" -> 6, 1).
std::optional<std::pair<int, int>> kernel_line(std::string_view release) {
  int major = 0, minor = 0;
  const char* end = release.data() + release.size();
  auto [p, ec] = std::from_chars(release.data(), end, major);
  // The number must end exactly at a dot: "6" and "6-rc1" are refused, as are a text without
  // leading digits and a number too large for int.
  if (ec != std::errc() || p == end || *p != '.') return std::nullopt;
  auto [q, ec2] = std::from_chars(p + 1, end, minor);
  // What follows the minor number is ignored, so "4.18.0-553" gives 4 and 18, while "6." has no
  // minor number and gives none.
  if (ec2 != std::errc() || q == p + 1) return std::nullopt;
  return std::pair{major, minor};
}

}  // namespace

PreflightCheckResult check_pypi_connectivity(const PreflightSettings& settings,
                                             std::stop_token stop) {
  log::debug(kChecksTarget, "Starting PyPI connectivity check");
  auto reply = head(settings.index_url, settings, stop);
  if (!reply) {
    log::debug(kChecksTarget, "PyPI connectivity check: Error - {}", reply.error().display());
    return {kPypi, CheckStatus::Failed, "Unable to reach PyPI"};
  }
  const uint16_t status = reply->head.status;
  // An answer alone is not enough here: a 404 or 503 fails the check, with the status in the
  // message.
  if (status >= 200 && status <= 299) {
    log::debug(kChecksTarget, "PyPI connectivity check: Success");
    return {kPypi, CheckStatus::Passed, "PyPI is accessible"};
  }
  const std::string text = http::status_text(status);
  log::debug(kChecksTarget, "PyPI connectivity check: Failed with status {}", text);
  return {kPypi, CheckStatus::Failed, fmt::format("PyPI returned status: {}", text)};
}

PreflightCheckResult check_pythonhosted_connectivity(const PreflightSettings& settings,
                                                     std::stop_token stop) {
  // The messages name the configured host, so with a mirror in place they show the mirror and not
  // the default.
  const std::string host = host_name(settings.files_url);
  log::debug(kChecksTarget, "Starting {} connectivity check", host);
  auto reply = head(settings.files_url, settings, stop);
  if (!reply) {
    log::debug(kChecksTarget, "{} connectivity check: Error - {}", host, reply.error().display());
    return {kFiles, CheckStatus::Failed, fmt::format("Unable to reach {}", host)};
  }
  // The status is logged but not judged: even a 404 on the root address shows that the host can be
  // reached.
  log::debug(kChecksTarget, "{} connectivity check: Success (status {})", host,
             http::status_text(reply->head.status));
  return {kFiles, CheckStatus::Passed, fmt::format("{} is accessible", host)};
}

PreflightCheckResult check_disk_space(const std::filesystem::path& app_data_dir,
                                      const PreflightSettings& settings) {
  log::debug(kChecksTarget, "Starting disk space check");
  auto free = kestrin::platform::total_free_space(app_data_dir);
  // The system's error is dropped here; the verdict only learns that there is no figure.
  return disk_space_result(free ? std::optional<uint64_t>(*free) : std::nullopt,
                           settings.minimum_free_gb);
}

PreflightCheckResult disk_space_result(std::optional<uint64_t> free_bytes, double minimum_free_gb) {
  if (!free_bytes) {
    log::debug(kChecksTarget, "Disk space check: Unable to determine disk space");
    return {kDisk, CheckStatus::Failed, "Unable to determine available disk space"};
  }
  // With a minimum of 20, 21474836480 bytes are exactly 20.0 and pass, while 21440000000 bytes are
  // about 19.97 and fail, although their message also reads "20.0 GB available".
  const double gb = static_cast<double>(*free_bytes) / kGb;
  log::debug(kChecksTarget, "Disk space check: {:.2f} GB available", gb);
  // The verdict follows the exact figure, not the one-decimal text.
  return {kDisk, gb < minimum_free_gb ? CheckStatus::Failed : CheckStatus::Passed,
          fmt::format("{:.1f} GB available", gb)};
}

PreflightCheckResult check_os_compatibility() {
  log::debug(kChecksTarget, "Starting OS compatibility check");
  return os_compatibility_result(kestrin::platform::kernel_release(),
                                 kestrin::platform::distribution_name());
}

PreflightCheckResult os_compatibility_result(const std::optional<std::string>& kernel,
                                             const std::optional<std::string>& distribution) {
  // A missing release becomes "Unknown", which kernel_line cannot parse, so the check passes with
  // "Linux (Unknown)".
  const std::string version = kernel.value_or("Unknown");
  const std::string name = distribution.value_or("Linux");
  log::debug(kChecksTarget, "OS compatibility check: {} {}", name, version);
  auto line = kernel_line(version);
  // A release that can't be read as two numbers must not block the start, so it passes; the
  // distribution name is then left out of the message.
  if (!line) {
    log::debug(kChecksTarget, "Unable to parse Linux kernel version '{}', assuming compatible",
               version);
    return {kOs, CheckStatus::Passed, fmt::format("Linux ({})", version)};
  }
  // Pairs compare the major number first and the minor only on a tie: 5.4 passes against 4.18
  // because 5 is above 4, and 4.9 fails because 9 is below 18.
  const bool supported = *line >= std::pair{kMinimumKernelMajor, kMinimumKernelMinor};
  return {kOs, supported ? CheckStatus::Passed : CheckStatus::Failed,
          fmt::format("{} (kernel {})", name, version)};
}

}  // namespace vexora_studio::preflight_checks
