// The JSON form of one example document and its reader: the session ("name", "prompt", "status",
// "thumbnails"), its steps ("sequence_number", "step_type", "content") and its files ("filename",
// "content"). Reading is strict for these records: a required key missing, a key given twice or a
// value of another type makes the whole document unreadable; unknown keys are skipped. Inside a
// step's content and a thumbnail, which are kept as they are, a repeated key keeps its later
// value. The positional array form of a record is not accepted.
//
// Thread-safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::sample_data {

struct SampleSession {
  std::optional<std::string> name;  // absent and null: none
  std::string prompt;
  std::string status;
  std::vector<nlohmann::json> thumbnails;  // absent: empty; null is unreadable
};

struct SampleStep {
  int32_t sequence_number = 0;
  std::string step_type;
  nlohmann::json content;  // any value, null included
};

struct SampleFileEntry {
  std::string filename;
  std::string content;
};

struct SampleFile {
  SampleSession session;
  std::vector<SampleStep> steps;
  std::vector<SampleFileEntry> files;  // absent: empty
};

// The document, or the reader's error text: the JSON reader's own, or the record's with the line
// and column where the value at fault ends.
std::expected<SampleFile, std::string> read_sample_file(std::string_view text);

}  // namespace kestrin::sample_data
