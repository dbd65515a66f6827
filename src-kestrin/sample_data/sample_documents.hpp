// The documents of the three example analyses that a new installation is seeded with, as the
// program carries them: each its file name and its JSON text (a session, its steps and its Python
// files), in seeding order. scripts/sample_sessions makes them from real runs of the analyses.
//
// Thread-safety: constant data; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace kestrin::sample_data {

struct SampleDocument {
  std::string_view file_name;  // "carshare_demand_peak_hours.json", ...
  std::string_view text;
};

// carshare_demand_peak_hours.json, iris_classification.json, price_trends_performance.json.
std::span<const SampleDocument> sample_documents();

}  // namespace kestrin::sample_data
