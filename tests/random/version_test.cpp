/*
 * Checks the banner that get_version_string composes from global variables into the fixed buffer
 * versionInfo. Each call composes it anew, so changed globals show in the next result. Buffer and
 * globals are shared by the whole process, so the first test needs the buffer untouched and the
 * last one restores what it changed.
 */
#include "cvssl/osver.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

constexpr const char* kBanner = "Corvane International - version-3.0.005 Solaris 2.8, May 12, 2003";

// First in this process: nothing has composed the banner yet.
TEST(VersionBanner, EmptyUntilFirstCallThenComposed) {
  EXPECT_EQ(std::string(versionInfo, sizeof(versionInfo)), std::string(128, '\0'));
  char* first = get_version_string();
  EXPECT_EQ(first, versionInfo);
  EXPECT_STREQ(first, kBanner);
  EXPECT_EQ(std::strlen(first), 65u);
  char* second = get_version_string();
  EXPECT_EQ(second, first);
  EXPECT_STREQ(second, kBanner);
}

TEST(VersionBanner, Globals) {
  EXPECT_EQ(CV_VERSION, 3.0f);
  EXPECT_STREQ(buildNum, "005");
  EXPECT_STREQ(osInfo, "Solaris 2.8");
  EXPECT_STREQ(releaseDate, "May 12, 2003");
  EXPECT_EQ(sizeof(versionInfo), 128u);
}

TEST(VersionBanner, FollowsTheGlobalsAndCutsLongTexts) {
  const char* savedOs = osInfo;
  const float savedVersion = CV_VERSION;
  // 4.25 lies exactly between two one-digit values and is printed as 4.2.
  CV_VERSION = 4.25f;
  osInfo = "Linux";
  EXPECT_STREQ(get_version_string(),
               "Corvane International - version-4.2.005 Linux, May 12, 2003");

  const std::string longText(300, 'x');
  osInfo = longText.c_str();
  // 127 characters and the closing NUL fill the 128 bytes.
  const std::string expected =
      ("Corvane International - version-4.2.005 " + longText).substr(0, 127);
  EXPECT_EQ(std::string(get_version_string()), expected);
  EXPECT_EQ(versionInfo[127], '\0');

  // osInfo still points into longText, so it must be reset before that string is destroyed.
  osInfo = savedOs;
  CV_VERSION = savedVersion;
  EXPECT_STREQ(get_version_string(), kBanner);
}

}  // namespace
