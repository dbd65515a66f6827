#include "uv_commands/failure_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>
#include <span>
#include <vector>

#include "common/regex.hpp"
#include "common/utf8.hpp"

namespace kestrin::uv_commands {
namespace {

constexpr size_t kFailureSentenceCut = 500;

const regex::Pattern& find_links_error() {
  static const regex::Pattern p(R"(^Failed to read `--find-links` (?:directory|file|path): (.+)$)");
  return p;
}

// What uv says when it refused the request itself: no set of versions meets it (a name or a
// version that the index or the find-links folders do not have is told as part of that), or a
// requirement that had to be built did not build. Any other failure (a download cut or garbled,
// a TLS failure, a cache entry that cannot be read or written) may pass by the next run.
constexpr std::string_view kRequestFailures[] = {
    "No solution found when resolving",
    "are unsatisfiable",
    "not found in the package registry",
    "not found in the provided package locations",
    "Failed to build `",
};

// What a build's own output says when the disk or the network failed it: a refused build that
// tells one of these may pass as well.
constexpr std::string_view kPassingCauses[] = {
    "No space left on device",
    "Disk quota exceeded",
    "os error 28",
    "os error 122",
    "error sending request",
    "Failed to fetch",
    "dns error",
    "Network is unreachable",
    "Connection refused",
    "Connection reset",
    "Temporary failure in name resolution",
};

bool holds_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != text.npos; });
}

std::string cut_sentence(std::string text) {
  if (text.size() <= kFailureSentenceCut) return text;
  return std::string(utf8::cut_bytes(text, kFailureSentenceCut)) + "…";
}

}  // namespace

std::string describe_uv_failure(std::string_view subcommand, std::string_view stderr_text,
                                std::string_view how) {
  std::string error;
  std::vector<std::string> causes;
  std::string last_line;
  for (std::string_view rest = stderr_text; !rest.empty();) {
    const size_t end = rest.find('\n');
    std::string_view line = utf8::trim(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.empty()) continue;
    last_line = std::string(line);
    if (error.empty() && line.starts_with("error: ")) {
      error = std::string(utf8::trim(line.substr(7)));
    } else if (!error.empty() && line.starts_with("Caused by: ")) {
      causes.emplace_back(utf8::trim(line.substr(11)));
    }
  }
  if (error.empty()) {
    if (!last_line.empty())
      return cut_sentence(fmt::format("uv {} failed: {}", subcommand, last_line));
    return fmt::format("uv {} {}", subcommand, how);
  }
  std::string sentence;
  if (auto m = regex::first_match<2>(find_links_error(), error)) {
    sentence = fmt::format("uv could not read the find-links folder {}", m->groups[1]);
  } else {
    sentence = fmt::format("uv {} failed: {}", subcommand, error);
  }
  for (const auto& c : causes) sentence += ": " + c;
  return cut_sentence(std::move(sentence));
}

std::string describe_uv_failure(std::string_view subcommand, const platform::ProcessResult& run) {
  return describe_uv_failure(subcommand, utf8::repair(run.err.bytes), run.describe());
}

bool failed_on_request(const platform::ProcessResult& run) {
  if (run.outcome != platform::Outcome::Exited || run.exit_code != 1) return false;
  const std::string_view text = run.err.bytes;
  return holds_any(text, kRequestFailures) && !holds_any(text, kPassingCauses);
}

}  // namespace kestrin::uv_commands
