/*
 * Runs the system checks one after another and reports them to the user interface and the debug
 * log. run_preflight_checks() builds a one-use Run, whose go() announces a step, passes the check
 * and its labels to check(), and leaves through stopped() when a stop is seen. Failures gather in
 * failures_, which decides at the end whether the run finishes directly, tells the unattended
 * callback or waits for the acknowledgement. Tracking comes after that, so a stopped run is not
 * tracked as complete.
 */
#include "preflight/runner.hpp"

#include <fmt/ranges.h>

#include "common/logging.hpp"
#include "preflight/system_checks.hpp"

namespace vexora_studio::preflight_checks {

namespace fs = std::filesystem;
namespace log = kestrin::log;

namespace {

constexpr const char* kTarget = "vexora_studio_lib";
constexpr const char* kRule = "========================";

// How one check is shown: its steps and its log line's words. A check without labels is only
// logged (and listed when it fails).
struct Report {
  std::string_view passed_step;
  std::string_view failed_label;
  std::string log_label;
};

// Holds the state of a single run: failures_ is never cleared, so go() must be called once per
// object. The context is kept by reference and must outlive the call.
class Run {
 public:
  explicit Run(const PreflightContext& ctx) : ctx_(ctx) {}

  PreflightOutcome go() {
    log::debug(kTarget, "{}", kRule);
    log::debug(kTarget, "Running preflight checks in LOG-ONLY mode (non-blocking)");
    step("Running system checks");
    const fs::path& app_data = ctx_.app_data_dir;
    const fs::path sidecars = sidecar_dir();
    const CheckProcesses processes{ctx_.children, ctx_.workers, ctx_.stop};
    const PreflightSettings& s = ctx_.settings;

    step("Checking network connectivity");
    // check() returns false only for a stop. A failed check returns true and goes on to the next
    // one, with its entry already in failures_.
    if (!check([&] { return check_pypi_connectivity(s, ctx_.stop); },
               {"Network connectivity check passed", "Network connectivity check failed",
                "PyPI connectivity"}))
      return stopped();
    if (!check([&] { return check_pythonhosted_connectivity(s, ctx_.stop); },
               {{}, {}, fmt::format("{} connectivity", host_name(s.files_url))}))
      return stopped();
    step("Checking disk space");
    if (!check([&] { return check_disk_space(app_data, s); },
               {"Disk space check passed", "Disk space check failed", "disk space"}))
      return stopped();
    step("Checking OS compatibility");
    if (!check(
            [&] { return check_os_compatibility(); },
            {"OS compatibility check passed", "OS compatibility check failed", "operating system"}))
      return stopped();
    step("Checking Python binary");
    if (!check([&] { return check_python_binary(app_data, processes); },
               {"Python binary check passed", "Python binary check failed", "Python binary"}))
      return stopped();
    step("Checking UV binary");
    if (!check([&] { return check_uv_binary(sidecars, app_data, s, processes); },
               {"UV binary check passed", "UV binary check failed", "UV binary"}))
      return stopped();
    step("Checking OpenSSL support");
    if (!check([&] { return check_openssl_support(app_data, s, processes); },
               {"OpenSSL support check passed", "OpenSSL support check failed", "OpenSSL support"}))
      return stopped();

    if (failures_.empty()) {
      step("System checks complete");
    } else {
      step(fmt::format("System checks failed: {}", failure_summary(failures_)));
      step("Preflight checks failed");
      if (ctx_.unattended) {
        log::debug(kTarget, "Nobody can acknowledge preflight failures here, continuing");
        ctx_.unattended(failures_);
      } else {
        log::debug(kTarget, "Waiting for user to acknowledge preflight failures...");
        // This wait has no time limit. With a default stop token, which can never be triggered,
        // only the acknowledgement ends it.
        if (!ctx_.acknowledgement.wait(ctx_.stop)) return stopped();
        log::debug(kTarget, "User acknowledged preflight failures, continuing");
      }
    }
    // Sent with the same text whether or not checks failed, so it marks the end of a run and not a
    // pass.
    if (ctx_.track) ctx_.track("preflight:complete", "System checks complete");
    log::debug(kTarget, "Preflight checks completed");
    log::debug(kTarget, "{}", kRule);
    return PreflightOutcome::Completed;
  }

 private:
  void step(const std::string& text) { ctx_.emit(kStepEvent, nlohmann::json(text)); }

  fs::path sidecar_dir() {
    // An absent lookup is turned into an error value, because calling an empty std::function
    // throws. Both kinds of failure then take the same fallback path below.
    auto found = ctx_.sidecar_dir ? ctx_.sidecar_dir()
                                  : std::expected<fs::path, std::string>(
                                        std::unexpected(std::string("no sidecar lookup")));
    if (found) {
      log::debug(kTarget, "Resolved sidecar directory: {}", found->string());
      return *found;
    }
    log::debug(kTarget, "Failed to resolve sidecar directory through the sidecar lookup: {}",
               found.error());
    log::debug(kTarget, "Using the resource directory's \"sidecars\" folder instead");
    // The fallback is not tested for existence here. If it does not hold uv, check_uv_binary()
    // reports that as a failed check.
    fs::path fallback = ctx_.resource_dir / "sidecars";
    log::debug(kTarget, "Fallback sidecar directory: {}", fallback.string());
    return fallback;
  }

  // Runs one check and reports it; false when the run was stopped meanwhile, so that a stop
  // never shows as a failed check.
  template <class F>
  bool check(F&& run_check, const Report& report) {
    if (ctx_.stop.stop_requested()) return false;
    PreflightCheckResult r = run_check();
    // A stop can cut short a check's child process or wait and make it return Failed, for instance
    // as a UV time-out. Testing again here discards that result before it is logged or added to
    // failures_.
    if (ctx_.stop.stop_requested()) return false;
    const bool passed = r.status == CheckStatus::Passed;
    log::debug(kTarget, "Checking {}: {} {}", report.log_label, passed ? "✓" : "✗", r.message);
    if (passed) {
      if (!report.passed_step.empty()) step(std::string(report.passed_step));
    } else {
      if (!report.failed_label.empty()) {
        step(fmt::format("{}: {}", report.failed_label, r.message));
      }
      // The id goes in front so that the summary tells the checks apart: a missing uv gives
      // "uv_binary: UV binary not found".
      failures_.push_back(fmt::format("{}: {}", r.id, r.message));
    }
    return true;
  }

  PreflightOutcome stopped() {
    log::debug(kTarget, "Preflight checks stopped before completion");
    return PreflightOutcome::Stopped;
  }

  const PreflightContext& ctx_;
  std::vector<std::string> failures_;
};

}  // namespace

// go() calls this only with a non-empty list; an empty one would leave nothing between the colon
// and the full stop.
std::string failure_summary(const std::vector<std::string>& failures) {
  return fmt::format(
      "System checks failed: {}. The application will continue, but you may experience issues.",
      fmt::join(failures, ", "));
}

PreflightOutcome run_preflight_checks(const PreflightContext& ctx) { return Run(ctx).go(); }

}  // namespace vexora_studio::preflight_checks
