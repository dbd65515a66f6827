/*
 * Pins the exact text that figures are reduced to: a header with the title and trace types, a line
 * of axes and one line of points per trace. Whole figures go through summarize_value and single
 * traces through summarize_trace, while sampling, array collection and point formatting are also
 * called directly. The last test looks up the first thumbnail in a list of outputs.
 */
#include "agent/code_steps/result_summary/figures.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "agent/code_steps/result_summary/result_summary.hpp"

namespace kestrin::agent::code_steps::result_summary {
namespace {

using nlohmann::json;

// Consecutive integers, so a value tells its own index: entry i of range(250, 1000) is 1000 + i.
json range(int n, int from = 0) {
  json a = json::array();
  for (int i = 0; i < n; ++i) a.push_back(from + i);
  return a;
}

json figure(json data, json layout = json::object()) {
  return {{"type", "figure"}, {"data", std::move(data)}, {"layout", std::move(layout)}};
}

TEST(FigureSummary, HeaderTitleAxesAndTraces) {
  EXPECT_EQ(summarize_value(figure(json::array(), {{"title", "Sales"}})),
            "Vexora figure with 0 trace(s), title: \"Sales\"");
  EXPECT_EQ(summarize_value({{"type", "figure"}}), "Vexora figure with 0 trace(s)");

  json trace = {{"type", "scatter"}, {"name", "A"},     {"x", {1, 2, 3}},
                {"y", {4, 5, 6}},    {"mode", "lines"}, {"marker", {{"color", "red"}}}};
  // A title may be a plain string or an object with a text, and the axes here use both forms. The
  // empty coloraxis title is left out, and mode and marker color are scalars, so only x and y are
  // zipped into points.
  EXPECT_EQ(summarize_value(figure({trace}, {{"title", {{"text", "T"}}},
                                             {"xaxis", {{"title", {{"text", "Month"}}}}},
                                             {"yaxis", {{"title", "Revenue"}}},
                                             {"coloraxis", {{"title", ""}}}})),
            "Vexora figure with 1 trace(s), title: \"T\", types: [scatter]\n"
            "axes: x=Month, y=Revenue\n"
            "scatter \"A\": [x, y]: (1, 4), (2, 5), (3, 6)");
}

TEST(FigureSummary, SevenTracesListFiveAndTheNote) {
  json data = json::array();
  // The two pies lie past the limit of five traces, so they must be missing from the types as well
  // as from the trace lines.
  for (int i = 0; i < 7; ++i) data.push_back({{"type", i < 5 ? "bar" : "pie"}, {"x", {i}}});
  std::string out = summarize_value(figure(data));
  EXPECT_TRUE(
      out.starts_with("Vexora figure with 7 trace(s), types: [bar, bar, bar, bar, bar]\n"
                      "bar: [x]: (0)\n"));
  EXPECT_TRUE(out.ends_with(
      "bar: [x]: (4)\n... and 2 more traces omitted from this summary (truncated for context; the "
      "chart still plots all 7 traces) — to inspect the omitted traces, plot a subset of them in "
      "a follow-up step."));
}

TEST(FigureSummary, LongArraysAreSampled) {
  // The 100 kept points are 0 to 19, then 60 spread over the 210 points from 20 to 229, then 230
  // to 249. The middle step is 210 / 60 = 3.5, rounded down: 20, 23, 27, 30 and at last 20 + 206 =
  // 226.
  auto idx = sample_point_indices(250);
  ASSERT_TRUE(idx.sampled);
  ASSERT_EQ(idx.indices.size(), 100u);
  EXPECT_EQ(idx.indices[19], 19u);
  EXPECT_EQ(idx.indices[20], 20u);
  EXPECT_EQ(idx.indices[21], 23u);
  EXPECT_EQ(idx.indices[22], 27u);
  EXPECT_EQ(idx.indices[23], 30u);
  EXPECT_EQ(idx.indices[79], 226u);
  EXPECT_EQ(idx.indices[80], 230u);
  EXPECT_EQ(idx.indices[99], 249u);
  // 100 points fit the summary, so they come back whole and unsampled.
  EXPECT_FALSE(sample_point_indices(100).sampled);
  EXPECT_EQ(sample_point_indices(100).indices.size(), 100u);

  std::string line =
      summarize_trace({{"type", "scatter"}, {"x", range(250)}, {"y", range(250, 1000)}});
  std::string expected = "scatter: [x, y]: ";
  for (size_t r = 0; r < 100; ++r) {
    size_t i = idx.indices[r];
    expected += fmt::format("{}({}, {})", r == 0 ? "" : ", ", i, 1000 + i);
    // A gap mark follows the last of the first 20 points and the last of the 60 middle ones, at
    // positions 19 and 79.
    if (r == 19 || r == 79) expected += ", [...]";
  }
  expected +=
      "\n(PREVIEW ONLY — the chart itself plots all 250 points; this text is a 100-point summary "
      "(first 20, 60 evenly spaced, last 20) for interpretation.)";
  EXPECT_EQ(line, expected);

  std::string hundred = summarize_trace({{"type", "bar"}, {"y", range(100)}});
  EXPECT_EQ(hundred.find("[...]"), std::string::npos);
  EXPECT_EQ(hundred.find("PREVIEW"), std::string::npos);
}

TEST(FigureSummary, MatrixAndOtherLengthFields) {
  // Each row starts at r * 100, so the text shows which rows were kept: three of ten, with six of
  // their thirty values, and the full shape after them.
  json z = json::array();
  for (int r = 0; r < 10; ++r) z.push_back(range(30, r * 100));
  // x and y differ in length and cannot be zipped together, so x gives the points and y follows as
  // a field of its own.
  EXPECT_EQ(
      summarize_trace({{"type", "heatmap"}, {"z", z}, {"x", range(30)}, {"y", range(10)}}),
      "heatmap: z=[[0, 1, 2, 3, 4, 5, ...], [100, 101, 102, 103, 104, 105, ...], "
      "[200, 201, 202, 203, 204, 205, ...] (10x30)]; [x]: " +
          [] {
            std::string s;
            for (int i = 0; i < 30; ++i) s += fmt::format("{}({})", i ? ", " : "", i);
            return s;
          }() +
          "; y=[0, 1, 2, 3, 4, 5, 6, 7, 8, 9]");

  // Two fields of length 20 beat one of length 5.
  std::string counted = summarize_trace({{"type", "bar"},
                                         {"x", range(20)},
                                         {"y", range(20)},
                                         {"hovertext", {"a", "b", "c", "d", "e"}}});
  EXPECT_TRUE(counted.starts_with("bar: [x, y]: (0, 0), (1, 1)"));
  EXPECT_TRUE(counted.ends_with("; hovertext=[a, b, c, d, e]"));
}

TEST(FigureSummary, NoDataAndNesting) {
  // customdata holds two values but is not listed, so an empty x leaves nothing to show.
  EXPECT_EQ(summarize_trace({{"type", "bar"}, {"x", json::array()}, {"customdata", {1, 2}}}),
            "bar: (no data)");
  EXPECT_EQ(summarize_trace(5), "unknown: (no data)");
  // Nested keys are joined with a dot and the paths come in ascending order. colorbar and name are
  // passed over although they hold arrays.
  auto fields =
      collect_trace_arrays({{"y", {1}},
                            {"x", {1}},
                            {"marker", {{"size", {3}}, {"color", {2}}, {"colorbar", {{"t", {1}}}}}},
                            {"name", {"n"}}},
                           "");
  std::vector<std::string> paths;
  for (const auto& f : fields) paths.push_back(f.path);
  EXPECT_EQ(paths, (std::vector<std::string>{"marker.color", "marker.size", "x", "y"}));
}

TEST(FigureSummary, PointValues) {
  // A value is cut to 30 characters with the dots counted in, 27 + 3. The object below is cut in
  // its compact text, where the opening {"k":" takes 6 of the 27 and leaves 21 for the v's.
  EXPECT_EQ(format_point_value(std::string(40, 'p')), std::string(27, 'p') + "...");
  EXPECT_EQ(format_point_value(json({{"k", std::string(40, 'v')}})),
            "{\"k\":\"" + std::string(21, 'v') + "...");
  EXPECT_EQ(format_point_value(1.23456), "1.2346");
  EXPECT_EQ(format_point_value(nullptr), "null");
  EXPECT_EQ(format_point_value(false), "false");
}

TEST(FigureSummary, FirstFigureThumbnail) {
  // The first output is no figure and the second has no thumbnail, so the search must go on to the
  // third.
  EXPECT_EQ(first_figure_thumbnail(json::parse(
                R"([{"type":"table"},{"type":"figure"},{"type":"figure","thumbnail":"T2"}])")),
            "T2");
  // A thumbnail that is not a string counts as none.
  EXPECT_EQ(first_figure_thumbnail(json::parse(R"([{"type":"figure","thumbnail":5}])")),
            std::nullopt);
}

}  // namespace
}  // namespace kestrin::agent::code_steps::result_summary
