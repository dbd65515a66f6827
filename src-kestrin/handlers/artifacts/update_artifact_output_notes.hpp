// UpdateArtifactOutputNotes: replaces the summary, the notes, or both, of an output row; a field
// left out keeps what is stored, and a call with neither changes nothing and is refused. The
// notes are stored as received.
//
// Blocks the calling thread for one statement on one pooled connection. Safe from any thread.
#pragma once

#include <optional>
#include <string>

#include "db/pool.hpp"
#include "handlers/method_status.hpp"

namespace kestrin::handlers::artifacts::update_artifact_output_notes {

struct UpdateArtifactOutputNotesRequest {
  std::string output_id;
  std::optional<std::string> summary;
  std::optional<std::string> notes_json;
};

MethodResult<Empty> update_artifact_output_notes(const db::DbPool& pool,
                                                 const UpdateArtifactOutputNotesRequest& request);

}  // namespace kestrin::handlers::artifacts::update_artifact_output_notes
