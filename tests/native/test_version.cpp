/*
 * Fixes the version text, so a new version changes it here.
 */
#include <gtest/gtest.h>

#include "qorvex/native/version.hpp"

TEST(Version, IsSet) { EXPECT_STREQ(qorvex::native::version(), "0.1.0"); }
