#include "metadata/env_data.hpp"

#include <gtest/gtest.h>

#include "support/assert_ok.hpp"

namespace kestrin::metadata {
namespace {

EnvData sample() {
  EnvData d;
  d.kestrin = {42, SslStrategy::NativeTlsSystemCerts};
  d.environments["p1"] = EnvDetails{
      "C:\\data\\\xC3\xA9t\xC3\xA9", EnvType::Project,
      std::vector<Service>{{ServiceType::Preview, "a.whl", "uv run app", 7, 8080},
                           {ServiceType::None, std::nullopt, "", std::nullopt, std::nullopt}},
      std::nullopt};
  d.environments["s"] = EnvDetails{"/x", EnvType::ResearchSession, std::nullopt, "p1"};
  d.environments["e"] = EnvDetails{"/y", EnvType::DataView, std::vector<Service>{}, std::nullopt};
  return d;
}

constexpr std::string_view kSampleJson =
    R"({"kestrin":{"pid":42,"ssl_strategy":"NativeTlsSystemCerts"},"environments":{)"
    R"("e":{"path":"/y","env_type":"DataView","services":[],"borrow_venv_from":null},)"
    R"("p1":{"path":"C:\\data\\)"
    "\xC3\xA9t\xC3\xA9"
    R"(","env_type":"Project","services":[{"service_type":"Preview","whl_file":"a.whl",)"
    R"("uv_command":"uv run app","pid":7,"port":8080},{"service_type":"None","whl_file":null,)"
    R"("uv_command":"","pid":null,"port":null}],"borrow_venv_from":null},)"
    R"("s":{"path":"/x","env_type":"ResearchSession","services":null,"borrow_venv_from":"p1"}}})";

TEST(EnvDataFormat, CompactBytesAndRoundTrip) {
  EXPECT_EQ(env_data_to_json(sample()), kSampleJson);
  auto back = deserialize_env_data(kSampleJson);
  ASSERT_OK(back);
  EXPECT_EQ(*back, sample());
  auto pretty = env_data_to_pretty_json(sample());
  EXPECT_NE(pretty.find("{\n  \"kestrin\": {\n    \"pid\": 42,\n"), std::string::npos) << pretty;
  EXPECT_NE(pretty.find("\"services\": [],"), std::string::npos);
  auto from_pretty = deserialize_env_data(pretty + "\n");
  ASSERT_TRUE(from_pretty);
  EXPECT_EQ(*from_pretty, sample());
  EXPECT_EQ(env_data_to_json(EnvData{}),
            R"({"kestrin":{"pid":0,"ssl_strategy":null},"environments":{}})");
}

TEST(EnvDataFormat, LenientWhereTheFormatAllows) {
  // Unknown keys anywhere are skipped (and repeat freely); a repeated environment id keeps the
  // later member; absent optionals read as absent.
  auto d = deserialize_env_data(R"({"environments":{
      "a":{"path":"1","env_type":"Project","x":[1,{"y":null}],"x":2},
      "a":{"path":"2","env_type":"ResearchProject","services":[{"service_type":"None","uv_command":"u"}]}},
    "kestrin":{"pid":4294967295,"extra":true},"extra":{}})");
  ASSERT_OK(d);
  EXPECT_EQ(d->kestrin.pid, 4294967295u);
  ASSERT_EQ(d->environments.size(), 1u);
  const EnvDetails& a = d->environments.at("a");
  EXPECT_EQ(a.path, "2");
  EXPECT_EQ(a.env_type, EnvType::ResearchProject);
  ASSERT_TRUE(a.services);
  EXPECT_EQ((*a.services)[0],
            (Service{ServiceType::None, std::nullopt, "u", std::nullopt, std::nullopt}));
  EXPECT_EQ(env_data_to_json(*d),
            R"({"kestrin":{"pid":4294967295,"ssl_strategy":null},"environments":{"a":{"path":"2",)"
            R"("env_type":"ResearchProject","services":[{"service_type":"None","whl_file":null,)"
            R"("uv_command":"u","pid":null,"port":null}],"borrow_venv_from":null}}})");
}

TEST(EnvDataFormat, ReadErrorsNameTheFaultAndWhereReadingStopped) {
  const std::string env_head = R"({"kestrin":{"pid":0},"environments":{"e":{"path":"p",)";
  struct Case {
    std::string text;
    std::string message;
    size_t line, column;
  };
  const Case cases[] = {
      {R"({"kestrin":{"pid":1,"pid":2},"environments":{}})", "duplicate key \"pid\"", 1, 25},
      {R"({"kestrin":{"pid":4294967296},"environments":{}})",
       "field `pid`: integer 4294967296 is out of range for an unsigned 32-bit integer", 1, 28},
      {R"({"kestrin":{"pid":-1},"environments":{}})",
       "field `pid`: integer -1 is out of range for an unsigned 32-bit integer", 1, 20},
      {R"({"kestrin":{"pid":1.0},"environments":{}})",
       "field `pid`: expected an unsigned 32-bit integer, found the floating-point number 1.0", 1,
       21},
      {"{\"kestrin\":{\"pid\":0},\n\"environments\":{\"e\":{\"path\":\"p\",\"env_type\":"
       "\"Project\","
       "\"services\":[{\"service_type\":\"None\",\"uv_command\":\"\",\"port\":65536}]}}}",
       "field `port`: integer 65536 is out of range for an unsigned 16-bit integer", 2, 116},
      {R"({"kestrin":{"pid":0},"environments":{}} x)", "trailing characters after the JSON value",
       1, 41},
      {R"({"kestrin":{"pid":0}})", "missing field `environments`", 1, 21},
      {R"({"environments":{}})", "missing field `kestrin`", 1, 19},
      {env_head + R"("env_type":"project"}}})",
       "field `env_type`: unknown variant \"project\", expected one of \"Project\", \"DataView\", "
       "\"ResearchSession\", \"ResearchProject\"",
       1, 73},
      {env_head + R"("env_type":"Project","env_type":"Project"}}})", "duplicate key \"env_type\"",
       1, 84},
      {env_head + R"("env_type":"Project","services":[{"service_type":null,"uv_command":""}]}}})",
       "field `service_type`: expected a string, found null", 1, 106},
      {env_head + R"("env_type":"Project","services":[{"uv_command":""}]}}})",
       "missing field `service_type`", 1, 103},
      {env_head + R"("env_type":"Project","services":{}}}})",
       "field `services`: expected an array, found an object", 1, 87},
      {R"({"kestrin":{"pid":0,"ssl_strategy":"rustls"},"environments":{}})",
       "field `ssl_strategy`: unknown variant \"rustls\", expected one of "
       "\"NativeTlsWithCertFile\", "
       "\"NativeTlsSystemCerts\", \"Rustls\"",
       1, 43},
      // Keys of a record repeated anywhere a record stands, and what only the strict reader
      // refuses: each read as the strict reader reads it.
      {R"({"kestrin":{"pid":0},"environments":{},"kestrin":{"pid":1}})",
       "duplicate key \"kestrin\"", 1, 48},
      {env_head + R"("env_type":"Project","services":[{"service_type":"None","uv_command":"",)"
                  R"("port":1,"port":2}]}}})",
       "duplicate key \"port\"", 1, 140},
      {env_head + R"("path":"q","env_type":"Project"}}})", "duplicate key \"path\"", 1, 59},
      {env_head + R"("env_type":"Project","x":")" + std::string("\\ud800") + R"("}}})",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be "
       "followed by U+DC00..U+DFFF; last read: '\"\\ud800\"'",
       1, 86},
      {env_head + R"("env_type":"Project","x":)" + std::string(130, '[') + std::string(130, ']') +
           "}}}",
       "nesting of 128 or more levels is not accepted", 1, 203},
      {"null", "expected EnvData as an object, found null", 1, 4},
      {" \n ",
       "syntax error while parsing value - unexpected end of input; expected '[', '{', or a "
       "literal",
       2, 1},
  };
  for (const auto& c : cases) {
    auto r = deserialize_env_data(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.message) << c.text;
    EXPECT_EQ(r.error().line, c.line) << c.text << " -> " << r.error().display();
    EXPECT_EQ(r.error().column, c.column) << c.text << " -> " << r.error().display();
  }
}

TEST(EnvDataFormat, InsertReplacesAndReturnsThePrevious) {
  Environments m;
  EXPECT_FALSE(insert_environment(m, "a", EnvDetails{"1", EnvType::Project, {}, {}}));
  auto prev = insert_environment(m, "a", EnvDetails{"2", EnvType::DataView, {}, {}});
  ASSERT_TRUE(prev);
  EXPECT_EQ(prev->path, "1");
  EXPECT_EQ(m.size(), 1u);
  EXPECT_EQ(m.at("a").path, "2");
}

TEST(EnvDataFormat, DebugTextHidesUrlCredentials) {
  EnvData d;
  d.environments["e\"1"] = EnvDetails{
      "/p", EnvType::DataView,
      std::vector<Service>{{ServiceType::Preview, std::nullopt,
                            "uv pip install --index-url https://bob:s3cret@pypi.example/simple x",
                            12, std::nullopt}},
      std::nullopt};
  EXPECT_EQ(debug_text(d),
            "EnvData { kestrin: Kestrin { pid: 0, ssl_strategy: None }, environments: {\"e\\\"1\": "
            "EnvDetails { path: \"/p\", env_type: DataView, services: Some([Service { "
            "service_type: Preview, whl_file: None, uv_command: \"uv pip install --index-url "
            "https://pypi.example/simple x\", pid: Some(12), port: None }]), borrow_venv_from: "
            "None }} }");
  EXPECT_EQ(debug_text(Kestrin{1, SslStrategy::Rustls}),
            "Kestrin { pid: 1, ssl_strategy: Some(Rustls) }");
}

}  // namespace
}  // namespace kestrin::metadata
