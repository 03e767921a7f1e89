#include "platform/platform.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace brae::platform {
namespace {

// Keeps the user's real data directory out of the test.
class DataDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("brae-platform-test-" + std::to_string(std::rand()));
    std::filesystem::create_directories(dir_);
#ifdef _WIN32
    _putenv_s("APPDATA", dir_.string().c_str());
#else
    ::setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
#endif
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::filesystem::path dir_;
};

TEST_F(DataDirTest, ProtectedDataOpensOnlyWhole) {
  const std::string secret = "refresh-token \x01\xff 令牌";
  const auto sealed = Protect(secret);
  ASSERT_TRUE(sealed.ok()) << sealed.error().Text();
  EXPECT_EQ(sealed->find("refresh-token"), std::string::npos);
  const auto opened = Unprotect(*sealed);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  EXPECT_EQ(*opened, secret);

  std::string damaged = *sealed;
  damaged.back() ^= 1;
  EXPECT_FALSE(Unprotect(damaged).ok());
  EXPECT_FALSE(Unprotect("plain text that was never protected").ok());
  EXPECT_FALSE(Unprotect("").ok());
  EXPECT_TRUE(Protect("").ok());
}

TEST(Platform, NameOfTheBuild) {
#ifdef _WIN32
  EXPECT_EQ(Name(), "windows");
#else
  EXPECT_EQ(Name(), "linux");
#endif
}

}  // namespace
}  // namespace brae::platform
