#include "app/autostart.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"

namespace brae::app {
namespace {

// The two registry values in memory; a missing key is an absent value here.
class FakeStartup final : public platform::startupRegistry {
 public:
  std::optional<std::string> run;
  std::optional<std::string> marker;
  std::optional<std::string> runCommand() override { return run; }
  std::optional<std::string> approvedMarker() override { return marker; }
  base::Error writeRunCommand(const std::string& command) override {
    run = command;
    return {};
  }
  base::Error deleteRunCommand() override {
    run.reset();
    return {};
  }
  void deleteApprovedMarker() override { marker.reset(); }
};

TEST(Autostart, RunProgram) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"("C:\Program Files\Brae\brae.exe" -window=false)", R"(C:\Program Files\Brae\brae.exe)"},
      {R"(  "C:\brae.exe)", R"(C:\brae.exe)"},
      {R"(C:\brae.exe -window=false)", R"(C:\brae.exe)"},
      {"C:\\brae.exe", "C:\\brae.exe"},
      {R"("" -x)", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(runProgram(line), want) << line;
}

TEST(Autostart, RunValueOnOff) {
  auto registry = std::make_shared<FakeStartup>();
  runValue item(registry);
  EXPECT_FALSE(item.on());
  EXPECT_FALSE(item.clear());  // nothing to remove is success

  ASSERT_FALSE(item.set(R"(C:\Brae\brae.exe)"));
  EXPECT_EQ(registry->run, R"("C:\Brae\brae.exe" -window=false)");
  EXPECT_TRUE(item.on());
  EXPECT_EQ(item.starts(), R"(C:\Brae\brae.exe)");

  const std::pair<std::string, bool> markers[] = {
      {"", true}, {std::string("\x02\0\0\0", 4), true}, {std::string("\x03\0\0\0", 4), false}, {"\x01", false}};
  for (const auto& [marker, on] : markers) {
    registry->marker = marker;
    EXPECT_EQ(item.on(), on) << marker.size();
  }
  // Switched off in Windows' settings; switching on from the menu removes the marker.
  ASSERT_FALSE(item.set(R"(C:\Brae\brae.exe)"));
  EXPECT_FALSE(registry->marker.has_value());
  EXPECT_TRUE(item.on());

  registry->marker = "\x03";
  ASSERT_FALSE(item.clear());
  EXPECT_FALSE(registry->run.has_value());
  EXPECT_EQ(registry->marker, "\x03");  // left to Windows
  EXPECT_FALSE(item.starts().has_value());
}

TEST(Autostart, SetNeedsAnItemAndAProgram) {
  EXPECT_EQ(autostart().set(true).Text(), "no way to be started at login here");
  EXPECT_EQ(autostart().set(false).Text(), "no way to be started at login here");
  auto registry = std::make_shared<FakeStartup>();
  registry->run = "\"x\"";
  const autostart nowhere(std::make_shared<runValue>(registry), "");
  EXPECT_EQ(nowhere.set(true).Text(), "cannot tell where this program is kept");
  EXPECT_FALSE(nowhere.set(false));
  EXPECT_FALSE(registry->run.has_value());
}

class AutostartFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = std::filesystem::temp_directory_path() /
          ("brae-autostart-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  std::filesystem::path dir;
};

TEST_F(AutostartFiles, FollowMovesAnEntryWhoseProgramIsGone) {
  const auto current = dir / "new" / "brae.exe";
  const auto old = dir / "old" / "brae.exe";
  const auto other = dir / "other" / "brae.exe";
  for (const auto& path : {current, other}) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "x";
  }
  auto registry = std::make_shared<FakeStartup>();
  const autostart startup(std::make_shared<runValue>(registry), current.string());

  registry->run = "\"" + old.string() + "\" -window=false";
  startup.follow();
  EXPECT_EQ(registry->run, "\"" + current.string() + "\" -window=false");

  // Another copy that still exists keeps its entry.
  registry->run = "\"" + other.string() + "\" -window=false";
  startup.follow();
  EXPECT_EQ(registry->run, "\"" + other.string() + "\" -window=false");

  // An entry switched off is not touched.
  registry->run = "\"" + old.string() + "\" -window=false";
  registry->marker = "\x03";
  startup.follow();
  EXPECT_EQ(registry->run, "\"" + old.string() + "\" -window=false");

  // No entry: none is made.
  registry->run.reset();
  registry->marker.reset();
  startup.follow();
  EXPECT_FALSE(registry->run.has_value());
}

TEST_F(AutostartFiles, XdgDesktopFile) {
  xdgAutostart item(dir / "autostart");
  EXPECT_FALSE(item.on());
  EXPECT_FALSE(item.clear());
  const std::string program = "/opt/my \"brae\"/brae";
  ASSERT_FALSE(item.set(program));
  const auto text = base::ReadFile(item.file());
  ASSERT_TRUE(text.ok());
  EXPECT_NE(text->find("Exec=\"/opt/my \\\"brae\\\"/brae\" -window=false\n"), std::string::npos) << *text;
  EXPECT_TRUE(item.on());
  EXPECT_EQ(item.starts(), program);
  ASSERT_FALSE(item.set("/opt/brae/brae"));
  EXPECT_EQ(item.starts(), "/opt/brae/brae");

  ASSERT_FALSE(base::WriteFileAtomic(item.file(), "[Desktop Entry]\nExec=/opt/brae/brae\nHidden=true\n"));
  EXPECT_FALSE(item.on());
  ASSERT_FALSE(item.clear());
  EXPECT_FALSE(std::filesystem::exists(item.file()));

  // The same autostart logic runs over the desktop file.
  const autostart startup(std::make_shared<xdgAutostart>(dir / "autostart"), "/opt/brae/brae");
  ASSERT_FALSE(startup.set(true));
  EXPECT_TRUE(startup.on());
  ASSERT_FALSE(startup.set(false));
  EXPECT_FALSE(startup.on());
}

}  // namespace
}  // namespace brae::app
