// Finds the most recent Python failure of a preview's app in its log, as a record the user
// interface can point at: which part of the generated app failed (its data, theme, layout or a
// component module), in which file and when.
//
// The log is cut at every line feed into pieces (a carriage return stays in its piece; a text
// ending in a line feed has an empty last piece). A failure is reported only when one of the
// failure markers stands in the last three pieces; its error line is the latest piece that holds
// "Error:" or "Exception:" anywhere in the log, and its file and time come from the last ten.
//
// Thread-safety: pure functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kestrin::previews {

struct PreviewFailure {
  std::string component_key;
  std::string error_message;
  std::string error_type;
  std::optional<std::string> file_path;
  std::string category;
  std::optional<std::string> timestamp;
  bool operator==(const PreviewFailure&) const = default;
};

// {"component_key", "error_message", "error_type", "file_path", "category", "timestamp"}, in
// this order; a missing file or time is null.
nlohmann::ordered_json to_json(const PreviewFailure& failure);

// No failure, or the one most recent failure. Never fails.
std::vector<PreviewFailure> parse_preview_failures(std::string_view log_text);

// The time text ("YYYY-MM-DD HH:MM:SS") of the first bracketed time prefix in `piece`.
std::optional<std::string> extract_log_timestamp(std::string_view piece);

}  // namespace kestrin::previews
