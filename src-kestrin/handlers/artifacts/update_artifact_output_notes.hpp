// UpdateArtifactOutputNotes: replaces the summary and the notes of an output row. Both columns
// are always written, an absent value as NULL; the notes are stored as received.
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
