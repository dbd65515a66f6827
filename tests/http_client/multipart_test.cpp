#include "http_client/multipart.hpp"

#include <gtest/gtest.h>
#include <re2/re2.h>

namespace kestrin::http_client {
namespace {

TEST(MultipartForm, WritesEachPartBetweenDelimitersAndClosesTheBody) {
  MultipartForm form("b0");
  form.file("file", "a.zip", "application/zip", std::string("PK\0\r\n", 5));
  form.text("json", "{\"k\":1}");
  // A name cannot end its quoted string or its line early.
  form.text("odd\"\r\nname", "");
  EXPECT_EQ(form.content_type(), "multipart/form-data; boundary=b0");
  using namespace std::string_literals;
  EXPECT_EQ(form.body(),
            "--b0\r\n"
            "Content-Disposition: form-data; name=\"file\"; filename=\"a.zip\"\r\n"
            "Content-Type: application/zip\r\n"
            "\r\n"
            "PK\0\r\n\r\n"
            "--b0\r\n"
            "Content-Disposition: form-data; name=\"json\"\r\n"
            "\r\n"
            "{\"k\":1}\r\n"
            "--b0\r\n"
            "Content-Disposition: form-data; name=\"odd%22%0D%0Aname\"\r\n"
            "\r\n"
            "\r\n"
            "--b0--\r\n"s);
}

TEST(MultipartForm, DrawsAFreshBoundaryOfFourHexNumbers) {
  const std::string a = MultipartForm().boundary();
  const std::string b = MultipartForm().boundary();
  EXPECT_TRUE(RE2::FullMatch(a, "[0-9a-f]{16}(-[0-9a-f]{16}){3}")) << a;
  EXPECT_EQ(a.size(), 67u);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace kestrin::http_client
