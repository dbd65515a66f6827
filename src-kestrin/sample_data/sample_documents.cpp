/*
 * Gathers the three texts, each from its own function in texts, into one array that is built on
 * the first call and kept for the program's life, so the returned span stays valid.
 */
#include "sample_data/sample_documents.hpp"

#include <array>

namespace kestrin::sample_data {

namespace texts {
std::string_view carshare_demand_peak_hours();
std::string_view iris_classification();
std::string_view price_trends_performance();
}  // namespace texts

std::span<const SampleDocument> sample_documents() {
  static const std::array<SampleDocument, 3> documents = {{
      {"carshare_demand_peak_hours.json", texts::carshare_demand_peak_hours()},
      {"iris_classification.json", texts::iris_classification()},
      {"price_trends_performance.json", texts::price_trends_performance()},
  }};
  return documents;
}

}  // namespace kestrin::sample_data
