// The static-analysis script "deploy_ast_scan.py" that the package builder runs with the Python
// interpreter of the project's own environment, so that the language's own parser reads the
// code: "trace <entry_file> <search_root_dir>" lists the local files the entry's imports reach,
// "credentials <package_dir>" the key names the code passes to get_credential as literals.
// Each run writes the script to a new file of a random name in the system temporary folder and
// removes it when the run ends, whatever the outcome; the child is a run of the Python runner,
// whose environment holds none of the variables the backend withholds from children.
//
// Thread-safety: safe from any thread; runs share nothing but the gate of Python runs.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "common/counting_gate.hpp"
#include "platform/process.hpp"

namespace kestrin::deploy {

inline constexpr std::chrono::milliseconds kScanTimeLimit{30'000};

// The script as written to disk (CR LF line ends).
const std::string& deploy_ast_scan_script();

// What a scan run needs from the backend: the registry of its children, the gate of Python runs,
// the stop of the work it runs for and its time limit.
struct ScanContext {
  platform::ChildRegistry& children;
  CountingGate& python_runs;
  std::stop_token stop;
  std::chrono::milliseconds time_limit = kScanTimeLimit;
};

// Runs "deploy_ast_scan.py <subcommand> <args...>" in the environment of `project_id`, in the
// folder `working_dir`. Result: the strings of the JSON array the script printed, in its order;
// or the failure text ("Could not resolve a venv for project '{}' to run deploy_ast_scan.py in",
// "Failed to create temp script file: {}", "Failed to write deploy_ast_scan.py: {}", "Failed to
// spawn deploy_ast_scan.py subprocess: {}", "deploy_ast_scan.py subprocess timed out after {}",
// "deploy_ast_scan.py {} exited with code {}: {}", "Failed to parse deploy_ast_scan.py {} output
// as JSON: {} (stdout: {}, stderr: {})"). Warnings the script reports with exit code 0 are
// logged.
std::expected<std::vector<std::string>, std::string> run_deploy_ast_scan(
    const ScanContext& ctx, const std::string& project_id, const std::filesystem::path& working_dir,
    std::string_view subcommand, const std::vector<std::string>& args);

}  // namespace kestrin::deploy
