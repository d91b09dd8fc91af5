// The TLS library's set-up object, on its own.

#include <gtest/gtest.h>

#include <cstring>

#include "sslglobal.h"

namespace {

TEST(SSLGlobalInit, FreshInstanceIsSetUpWithoutError) {
  SSLGlobalInit init;
  EXPECT_TRUE(init.isInited());
  EXPECT_EQ(init.getErr(), 0);
  EXPECT_STREQ(init.getErrMsg(), "");
}

TEST(SSLGlobalInit, AssignmentCopiesTheState) {
  SSLGlobalInit a;
  SSLGlobalInit b;
  b = a;
  EXPECT_TRUE(b.isInited());
  EXPECT_EQ(b.getErr(), a.getErr());
  EXPECT_STREQ(b.getErrMsg(), a.getErrMsg());
  // Each instance keeps its message in its own buffer.
  EXPECT_NE(b.getErrMsg(), a.getErrMsg());
}

}  // namespace
