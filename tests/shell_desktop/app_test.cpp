// The run function's own pieces: the session id cell and the second start's log form.
#include <gtest/gtest.h>

#include "app/session_id.hpp"
#include "app/startup.hpp"
#include "common/uuid.hpp"

namespace vexora_studio {
namespace {

TEST(SessionIdTest, IsSetOnceAndAStoreAfterThatKeepsTheFirstValue) {
  const std::string first = kestrin::new_uuid_v4();
  ASSERT_TRUE(set_session_id(first));
  EXPECT_FALSE(set_session_id(kestrin::new_uuid_v4()));
  EXPECT_EQ(session_id(), first);
  EXPECT_EQ(session_id(), first);
}

TEST(SecondInstanceLogTest, ArgumentsAreShownQuotedWithQuotesAndBackslashesEscaped) {
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{}, "[]"},
      {{"/opt/vexora-studio"}, R"(["/opt/vexora-studio"])"},
      {{"a", "vexora-studio://x?y=\"1\"", R"(C:\dir)"},
       R"(["a", "vexora-studio://x?y=\"1\"", "C:\\dir"])"},
  };
  for (const auto& [args, shown] : cases) EXPECT_EQ(debug_list(args), shown);
}

}  // namespace
}  // namespace vexora_studio
