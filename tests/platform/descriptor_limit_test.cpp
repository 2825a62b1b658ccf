// The descriptor limit the process starts with, raised to what the system allows.
#include "platform/descriptor_limit.hpp"

#include <gtest/gtest.h>

namespace kivo::platform {
namespace {

TEST(DescriptorLimit, RaisedOnceAndThenStays) {
  const std::size_t before = descriptor_limit();
  const std::size_t raised = raise_descriptor_limit();
  EXPECT_GE(raised, before);
  EXPECT_GE(raised, 1024u);  // no system this runs on allows fewer
  EXPECT_EQ(descriptor_limit(), raised);
  EXPECT_EQ(raise_descriptor_limit(), raised);
}

}  // namespace
}  // namespace kivo::platform
