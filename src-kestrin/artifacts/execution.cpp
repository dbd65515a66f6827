/*
 * Supplies the executor used when no code can be run, and the texts of the execution errors.
 * unavailable_artifact_executor hands out one shared object whose two calls fail at once without
 * reading their arguments. A refused run comes back as an ArtifactExecutionError and refused notes
 * as a NotesError, both with the same text.
 */
#include "artifacts/execution.hpp"

#include <fmt/format.h>

namespace kestrin::artifacts::execution {
namespace {

constexpr std::string_view kUnavailable = "code execution is not available";

class UnavailableExecutor final : public ArtifactExecutor {
 public:
  std::expected<ExecutedArtifact, ArtifactExecutionError> execute_artifact(
      ArtifactRun, const RunContext&) const override {
    return std::unexpected(ArtifactExecutionError::unavailable());
  }
  std::expected<void, NotesError> generate_notes(NotesRequest, const RunContext&) const override {
    return std::unexpected(NotesError{std::string(kUnavailable)});
  }
};

}  // namespace

std::string ArtifactExecutionError::display() const {
  // There is no default case, so a compiler that warns about unhandled enumerators can point out a
  // new Kind; the return after the switch covers a value outside the enum.
  switch (kind) {
    case Kind::Db:
      return db.display();
    case Kind::EnvironmentNotRegistered:
      return fmt::format("environment '{}' is not registered", detail);
    case Kind::SharedEnvironmentMissing:
      return fmt::format("shared session venv '{}' not found in metadata", detail);
    case Kind::FileNotPrepared:
      return fmt::format("failed to prepare artifact file: {}", detail);
    case Kind::BackgroundTask:
      return fmt::format("background task failed: {}", detail);
    case Kind::Unavailable:
      return std::string(kUnavailable);
  }
  return "artifact execution failed";
}

std::shared_ptr<const ArtifactExecutor> unavailable_artifact_executor() {
  // Built on the first call; the language makes concurrent first calls wait for one single object.
  static const auto executor = std::make_shared<const UnavailableExecutor>();
  return executor;
}

}  // namespace kestrin::artifacts::execution
