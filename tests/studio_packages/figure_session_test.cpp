// A session started the way the studio starts one (its question and a CSV in one form), on a
// backend that prepares Python as the product does, from the shipped runtime and wheels: the
// agent's chart code runs through the real plotting and image packages, and the stored step, the
// session's thumbnails and the vision review's image are the real render.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "common/logging.hpp"
#include "common/text.hpp"
#include "metadata/store.hpp"
#include "research_sessions/sessions_fixture.hpp"
#include "support/python_env.hpp"

namespace kestrin::handlers::research_sessions {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

std::string python_block(const std::string& filename, const std::string& code) {
  return "<execute_python><title>Chart</title><filename>" + filename + "</filename><code>\n" +
         code + "\n</code></execute_python>";
}

const std::string kDone =
    "<done>\n<follow_up_prompt>Next?</follow_up_prompt>\n<follow_up_questions>\n- One\n- Two\n- "
    "Three\n</follow_up_questions>\n</done>";

// The width and height of a PNG, from its header; none when the bytes are not a PNG.
std::optional<std::pair<uint32_t, uint32_t>> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  auto be32 = [&](size_t at) {
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return std::pair{be32(16), be32(20)};
}

class FigureSessionTest : public SessionsTest {
 protected:
  void SetUp() override {
    const fs::path scratch = dir_.path() / "sidecar";
    fs::create_directories(scratch);
    fs::create_symlink(KESTRIN_UV_PROGRAM, scratch / "uv");
    config_.sidecar_path = scratch;
    config_.resources_path = test::build_dir() / "resources";
    agent_python_ = true;
    config_.prepare_python = true;
    // uv's downloads are kept between runs, outside the data folder the test throws away.
    fs::create_directories(dir_.path() / "app data");
    fs::create_directories(test::shared_uv_cache());
    fs::create_directory_symlink(test::shared_uv_cache(), dir_.path() / "app data" / "uv-cache");
    by_source_["CHART_REVIEW"] = gateway_text(
        "```json\n{\"description\": \"Bars of sales by city.\", \"has_issues\": \"False\", "
        "\"issue_summary\": null, \"fix_suggestion\": null}\n```");
    by_source_["agent_notes"] = gateway_text("Oslo sells most.");
    SessionsTest::SetUp();
    if (HasFatalFailure()) return;
    // The start-up's Python work ends with the exporter's warm-up, one way or another; with a
    // cold download cache that takes minutes.
    for (int i = 0; i < 9000 && !prepared(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(prepared()) << "the start-up never finished preparing Python";
  }

  bool prepared() const {
    for (const auto& r : logs_.records()) {
      if (r.message.starts_with("Pictrel warmup") || r.message.starts_with("Background creation"))
        return true;
    }
    return false;
  }

  // The prompt source of a recorded gateway request.
  static std::string source_of(const fakes::RecordedRequest& r) {
    auto body = json::parse(r.body, nullptr, false);
    if (!body.is_object() || !body.contains("additional_properties")) return "";
    return body["additional_properties"].value("studio_prompt_source", "");
  }

  log::CaptureSink logs_;  // from before the start
};

TEST_F(FigureSessionTest, TheStartUpMakesTheSharedEnvironmentFromTheShippedWheelsWithoutError) {
  for (const auto& r : logs_.records()) {
    EXPECT_NE(r.level, log::Level::Error) << r.target << ": " << r.message;
  }
  EXPECT_TRUE(logs_.contains("Pictrel warmup completed successfully"));
  const auto env = metadata::read_env_metadata().environments.at("agentic-session-shared");
  EXPECT_TRUE(fs::exists(fs::path(env.path) / ".venv"));
  // Every studio package came from the shipped find-links folder.
  const std::string lock = test::read_text(fs::path(env.path) / "uv.lock");
  // The preview's support module needs the design kit, the grid and psutil besides the four the
  // template names; they come with the embedding package.
  for (const char* name : {"flarn", "flarn-embedded", "pictrel", "tavelle", "vexora",
                           "flarn-design-kit", "flarn-ag-grid", "psutil"}) {
    EXPECT_NE(lock.find("name = \"" + std::string(name) + "\""), std::string::npos) << name;
  }
}

TEST_F(FigureSessionTest, ABarChartOfAnUploadedCsvIsStoredWithItsSummaryAndARealThumbnail) {
  const std::string code =
      "import pandas as pd\n"
      "import vexora.express as vx\n"
      "def display():\n"
      "    df = pd.read_csv('uploads/sales.csv')\n"
      "    totals = df.groupby('city', as_index=False)['sales'].sum()\n"
      "    return vx.bar(totals, x='city', y='sales', title='Sales by city')";
  script(gateway_text(python_block("sales_chart.py", code)));
  script(gateway_text(kDone));

  auto reply = post_form(
      "/api/research-sessions",
      multipart_body({{"prompt", std::nullopt, "Chart the sales by city"},
                      {"files", "sales.csv", "city,sales\nOslo,4\nRome,2\nOslo,5\nBern,1\n"}}));
  ASSERT_EQ(reply.status, 201) << reply.body;
  const std::string session = json::parse(reply.body)["id"];
  ASSERT_TRUE(agents_idle());

  json result;
  ASSERT_TRUE(eventually([&] {
    auto steps = send("GET", "/api/research-sessions/" + session + "/steps");
    if (steps.status != 200) return false;
    const json body = json::parse(steps.body);
    for (const auto& s : body.is_array() ? body : body["steps"]) {
      const json content =
          s["content"].is_string() ? json::parse(s["content"].get<std::string>()) : s["content"];
      if (content.value("content_type", "") == "result_execute_python") result = content;
    }
    return result.contains("notes");
  })) << result.dump();
  ASSERT_EQ(result["status"], "success") << result.dump();
  // The figure summary read from the real figure JSON, then the review's description.
  EXPECT_EQ(result["summary"],
            "Vexora figure with 1 trace(s), title: \"Sales by city\", types: [bar]\n"
            "axes: x=city, y=sales\n"
            "bar: [x, y]: (Bern, 1), (Oslo, 9), (Rome, 2)\n\n"
            "Chart Review: Bars of sales by city.");

  // The vision review saw the render: a PNG of a real chart, the session's thumbnail.
  std::string image_url;
  for (const auto& r : gateway_.requests()) {
    if (source_of(r) != "CHART_REVIEW") continue;
    const json body = json::parse(r.body);
    for (const auto& part : body["messages"][1]["content"]) {
      if (part.contains("image_url")) image_url = part["image_url"]["url"];
    }
  }
  const std::string prefix = "data:image/png;base64,";
  ASSERT_TRUE(image_url.starts_with(prefix)) << image_url.substr(0, 40);
  auto png = base64_decode_strict(std::string_view(image_url).substr(prefix.size()));
  ASSERT_TRUE(png.has_value());
  auto size = png_size(*png);
  ASSERT_TRUE(size.has_value());
  EXPECT_GE(size->first, 200u);
  EXPECT_GE(size->second, 150u);
  // A blank canvas of that size packs into well under a kilobyte; bars, axes and text do not.
  EXPECT_GT(png->size(), 4000u);

  auto row = session_row(session);
  ASSERT_TRUE(row && row->thumbnails_json.has_value());
  const json thumbs = json::parse(*row->thumbnails_json);
  ASSERT_EQ(thumbs.size(), 1u);
  EXPECT_NE(thumbs.dump().find(image_url.substr(prefix.size(), 64)), std::string::npos);
}

}  // namespace
}  // namespace kestrin::handlers::research_sessions
