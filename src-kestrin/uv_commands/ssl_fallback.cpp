/*
 * Runs a uv command up to three times, each time with a different TLS strategy, until one succeeds
 * or fails for a reason that does not call for another try. attempt_order fixes the sequence from
 * the saved strategy, and the loop in run_uv_command_with_ssl_fallback builds, runs and judges one
 * command per step. is_certificate_error does part of the judging, on the spawn error's message or
 * on the process's error output. The state that outlives a call is the saved strategy, read once
 * at the start and written when any attempt other than the saved strategy's own succeeds.
 */
#include "uv_commands/ssl_fallback.hpp"

#include <array>

#include "common/logging.hpp"
#include "common/utf8.hpp"
#include "metadata/store.hpp"

namespace kestrin::uv_commands {
namespace {

constexpr std::string_view kSslFallbackTarget = "kestrin::uv_commands";

// The phrases are matched literally as substrings, so the last two are both needed: neither the
// plain nor the backquoted spelling of SSL_CERT_FILE contains the other.
constexpr std::array<std::string_view, 9> kCertificatePhrases = {
    "UnknownIssuer",
    "BadSignature",
    "invalid peer certificate",
    "certificate verify failed",
    "SSL certificate problem",
    "self signed certificate",
    "unable to get local issuer certificate",
    "Ignoring invalid SSL_CERT_FILE",
    "Ignoring invalid `SSL_CERT_FILE`",
};

// The order used when nothing is saved. It must hold each strategy once and include any that can
// be saved, because attempt_order fills its three slots from it.
constexpr std::array<SslStrategy, 3> kCanonical = {
    SslStrategy::NativeTlsWithCertFile, SslStrategy::NativeTlsSystemCerts, SslStrategy::Rustls};

// Puts the saved strategy first and keeps the others in kCanonical's order. With
// NativeTlsSystemCerts saved, slot 0 holds it, the loop skips it, and slots 1 and 2 become
// NativeTlsWithCertFile and Rustls.
std::array<SslStrategy, 3> attempt_order(std::optional<SslStrategy> saved) {
  if (!saved) return kCanonical;
  std::array<SslStrategy, 3> order{*saved, *saved, *saved};
  size_t i = 1;
  for (SslStrategy s : kCanonical) {
    if (s != *saved) order[i++] = s;
  }
  return order;
}

// These names only go to the log; the retry rules below test the error's kind itself.
std::string_view error_kind(const platform::ProcessError& e) {
  switch (e.kind) {
    case platform::ProcessError::Kind::InvalidCommand:
      return "InvalidInput";
    case platform::ProcessError::Kind::ProgramNotFound:
      return "NotFound";
    case platform::ProcessError::Kind::SpawnFailed:
      return "Other";
    case platform::ProcessError::Kind::ShuttingDown:
      return "Interrupted";
  }
  return "Other";
}

}  // namespace

bool is_certificate_error(std::string_view text) {
  for (auto phrase : kCertificatePhrases) {
    if (text.find(phrase) != std::string_view::npos) return true;
  }
  return false;
}

std::expected<platform::ProcessResult, Status> run_uv_command_with_ssl_fallback(
    const UvContext& ctx, std::string_view subcommand, const std::vector<std::string>& args,
    std::string_view env_name) {
  // Read once, so a strategy saved meanwhile by another thread does not reorder the attempts of
  // this call.
  std::optional<SslStrategy> saved = saved_ssl_strategy();
  if (!saved) {
    log::info(kSslFallbackTarget,
              "No saved SSL strategy, will try all strategies for UV command: {} with {} args",
              subcommand, args.size());
  } else {
    log::debug(kSslFallbackTarget,
               "Using saved SSL strategy: {} (will retry others if SSL error occurs)",
               display_name(*saved));
  }
  const auto order = attempt_order(saved);

  for (size_t n = 1; n <= order.size(); ++n) {
    const SslStrategy s = order[n - 1];
    // True only on attempt 1 with a saved strategy. It widens what is worth a retry and, on
    // success, skips the save, since that strategy is already the stored one.
    const bool first_of_saved = n == 1 && saved.has_value();
    const bool last = n == order.size();
    log::info(kSslFallbackTarget, "Trying SSL strategy {}/{}: {}{}", n, order.size(),
              display_name(s), first_of_saved ? " (saved strategy)" : "");

    // The command is rebuilt for each attempt because the strategy is an input to the builder.
    UvCommand cmd = build_uv_command(subcommand, s);
    for (const auto& a : args) cmd.arg(a);
    log::debug(kSslFallbackTarget, "Executing uv command: {}", cmd.display());

    auto run = platform::run_process(to_process_spec(cmd), ctx.children, ctx.limits, ctx.stop);
    if (!run) {
      log::error(kSslFallbackTarget, "ERROR: Failed to spawn uv {} command", subcommand);
      log::error(kSslFallbackTarget, "Error kind: {}", error_kind(run.error()));
      log::error(kSslFallbackTarget, "Error details: {}", run.error().display());
      std::string message = fmt::format("Failed to spawn uv {} command for environment '{}': {}",
                                        subcommand, env_name, run.error().display());
      if (run.error().kind == platform::ProcessError::Kind::ProgramNotFound &&
          cmd.program.find('/') == std::string::npos) {
        // No sidecar folder was given and PATH has none: say how to give one.
        message +=
            " (no uv folder is set and PATH holds no uv: start kestrind with --sidecar-path DIR, "
            "the folder that holds uv)";
      }
      // A certificate phrase in the message moves on to the next strategy, except on the last
      // attempt, which returns the error.
      if (is_certificate_error(message)) {
        if (first_of_saved) {
          log::warn(kSslFallbackTarget,
                    "Saved SSL strategy {} failed with certificate error, will try other "
                    "strategies: {}",
                    display_name(s), message);
        } else {
          log::warn(kSslFallbackTarget, "SSL strategy {} failed with certificate error: {}",
                    display_name(s), message);
        }
        if (last) {
          log::error(kSslFallbackTarget, "All SSL strategies failed!");
          return std::unexpected(Status::internal(std::move(message)));
        }
        continue;
      }
      // The saved strategy may have stopped working because the network changed in a way that
      // uv does not call a certificate problem: the next strategy gets one try. A stop is not
      // such a failure.
      if (first_of_saved && run.error().kind != platform::ProcessError::Kind::ShuttingDown) {
        log::warn(kSslFallbackTarget,
                  "Saved SSL strategy {} failed with non-SSL error, will try other strategies: {}",
                  display_name(s), message);
        continue;
      }
      log::error(kSslFallbackTarget, "UV command failed with non-SSL error using strategy {}: {}",
                 display_name(s), message);
      return std::unexpected(Status::internal(std::move(message)));
    }

    platform::ProcessResult& result = *run;
    // Checked before success and before the retry rules below, so a stopped or timed-out run ends
    // the call even on the saved strategy's first attempt.
    if (result.outcome == platform::Outcome::Stopped ||
        result.outcome == platform::Outcome::TimedOut) {
      return std::unexpected(Status::internal(fmt::format(
          "uv {} command for environment '{}' {}", subcommand, env_name, result.describe())));
    }
    if (result.succeeded()) {
      // With nothing saved, even a first attempt that succeeds is stored, so that a later call can
      // start with it.
      if (!first_of_saved) {
        log::info(kSslFallbackTarget, "SSL strategy {} succeeded! Updating saved strategy.",
                  display_name(s));
        auto saved_now =
            metadata::capture_fault([&] { return metadata::try_save_ssl_strategy(s); });
        // A failed save costs only a warning: the uv run itself succeeded and its result is still
        // returned.
        if (!saved_now) {
          log::warn(kSslFallbackTarget, "Failed to save SSL strategy {}: {}", display_name(s),
                    saved_now.error().what());
        }
      }
      // result is a reference into run, so without the move the captured output would be copied.
      return std::move(result);
    }

    // The phrases count only after a failed run, since a successful one has already returned
    // above. Repair comes first because the output need not be valid UTF-8.
    if (is_certificate_error(utf8::repair(result.err.bytes))) {
      if (first_of_saved) {
        log::warn(kSslFallbackTarget,
                  "Saved SSL strategy {} failed with certificate error, will try other strategies",
                  display_name(s));
      } else {
        log::warn(kSslFallbackTarget, "SSL strategy {} failed with certificate error",
                  display_name(s));
      }
      if (last) {
        log::error(kSslFallbackTarget, "All SSL strategies failed!");
        // A failed run comes back as a value, not as an error, so callers must still check
        // succeeded() on it.
        return std::move(result);
      }
      continue;
    }
    // Only the saved strategy's first failure may be the network's change; any later one is
    // the same under each strategy, which changes only how certificates are checked.
    if (first_of_saved) {
      log::warn(kSslFallbackTarget,
                "Saved SSL strategy {} failed with non-SSL error, will try other strategies as "
                "environment may have changed",
                display_name(s));
      continue;
    }
    // Example: Rustls is saved and attempt 1 fails without a certificate phrase, so attempt 2 runs
    // NativeTlsWithCertFile. If that fails over a bad project file, its result is returned here
    // and attempt 3 never runs.
    return std::move(result);
  }
  // Not reached: the third attempt always returns.
  return std::unexpected(Status::internal("no SSL strategy was tried"));
}

}  // namespace kestrin::uv_commands
