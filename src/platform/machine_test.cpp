#include "platform/machine.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/files.h"

namespace brae::platform {
namespace {

namespace fs = std::filesystem;

TEST(RegValue, TakesTheWholeValueAfterItsType) {
  const struct {
    const char* output;
    const char* want;
  } cases[] = {
      {"\r\nHKEY_LOCAL_MACHINE\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\r\n"
       "    ProductName    REG_SZ    Windows 10 Pro\r\n\r\n",
       "Windows 10 Pro"},
      {"    CurrentBuild    REG_SZ    19045\r\n", "19045"},
      {"no type here 42", "42"},
      {"   \r\n", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(regValue(c.output), c.want) << c.output;
}

TEST(SmbiosValue, DropsShortAndAllFValues) {
  EXPECT_EQ(smbiosValue("ffffffff-FFFF-ffff-FFFF-ffffffffffff"), "");
  EXPECT_EQ(smbiosValue("1234567"), "");
  EXPECT_EQ(smbiosValue(" 4C4C4544-0042-3010-8052-B4C04F4B4D32\n"), "4C4C4544-0042-3010-8052-B4C04F4B4D32");
}

TEST(AssembleProfile, LeavesOutMissingValues) {
  const auto bare = assembleProfile("", "", "", "");
  EXPECT_TRUE(bare.Empty());
  EXPECT_EQ(bare.traits, (std::map<std::string, std::string>{{"app", "desktop"}}));

  const auto full = assembleProfile("guid-1", "4C4C4544-0042", "ThinkPad", "Windows 11 Pro 22631");
  EXPECT_EQ(full.machineID, "guid-1");
  EXPECT_EQ(full.signals, (std::map<std::string, std::string>{{"machine_guid", "guid-1"}, {"smbios", "4C4C4544-0042"}}));
  EXPECT_EQ(full.traits.at("model"), "ThinkPad");
  EXPECT_EQ(full.traits.at("os"), "Windows 11 Pro 22631");
}

class LinuxProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() / ("brae-machine-test-" + std::to_string(std::random_device{}()));
    fs::create_directories(root_);
  }
  void TearDown() override { fs::remove_all(root_); }

  void Put(const std::string& relative, const std::string& text) {
    fs::create_directories((root_ / relative).parent_path());
    ASSERT_FALSE(base::WriteFileAtomic(root_ / relative, text));
  }

  fs::path root_;
};

TEST_F(LinuxProfileTest, ReadsTheMachineIdAndDmiFiles) {
  Put("etc/machine-id", "0123456789abcdef0123456789abcdef\n");
  Put("sys/class/dmi/id/product_uuid", "4c4c4544-0042-3010-8052-b4c04f4b4d32\n");
  Put("sys/class/dmi/id/product_name", "OptiPlex 7090\n");
  Put("etc/os-release", "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
  Put("proc/sys/kernel/osrelease", "6.1.0-18-amd64\n");

  const auto profile = linuxProfile(root_);
  EXPECT_EQ(profile.machineID, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(profile.signals.at("machine_guid"), profile.machineID);
  EXPECT_EQ(profile.signals.at("smbios"), "4c4c4544-0042-3010-8052-b4c04f4b4d32");
  EXPECT_EQ(profile.traits.at("model"), "OptiPlex 7090");
  EXPECT_EQ(profile.traits.at("os"), "Debian GNU/Linux 12 (bookworm) 6.1.0-18-amd64");
  EXPECT_EQ(profile.traits.at("app"), "desktop");
}

TEST_F(LinuxProfileTest, AllFUuidAndMissingFilesAreLeftOut) {
  Put("var/lib/dbus/machine-id", "fedcba9876543210\n");
  Put("sys/class/dmi/id/product_uuid", "FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF\n");

  const auto profile = linuxProfile(root_);
  EXPECT_EQ(profile.machineID, "fedcba9876543210");
  EXPECT_EQ(profile.signals.count("smbios"), 0u);
  EXPECT_EQ(profile.traits.count("model"), 0u);
  EXPECT_EQ(profile.traits.count("os"), 0u);
}

TEST_F(LinuxProfileTest, NothingReadableGivesAnEmptyProfile) {
  EXPECT_TRUE(linuxProfile(root_).Empty());
}

}  // namespace
}  // namespace brae::platform
