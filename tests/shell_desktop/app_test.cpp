// The run function's own pieces: the session id cell.
#include <gtest/gtest.h>

#include "common/uuid.hpp"
#include "state/identity.hpp"

namespace vexora_studio {
namespace {

TEST(SessionIdTest, IsSetOnceAndAStoreAfterThatKeepsTheFirstValue) {
  const std::string first = kestrin::new_uuid_v4();
  ASSERT_TRUE(set_session_id(first));
  EXPECT_FALSE(set_session_id(kestrin::new_uuid_v4()));
  EXPECT_EQ(session_id(), first);
  EXPECT_EQ(session_id(), first);
}

}  // namespace
}  // namespace vexora_studio
