#include "app/sysproxy.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <random>

#include "app/bypass.h"
#include "app/fake_proxy_test.h"
#include "base/files.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace brae::app {
namespace {

using testing::ProxyStore;
using Values = std::map<std::string, std::variant<std::uint32_t, std::string>>;

std::filesystem::path freshDir(const std::string& prefix) {
  std::random_device random;
  auto dir = std::filesystem::temp_directory_path() / (prefix + std::to_string(random()));
  std::filesystem::create_directories(dir);
  return dir;
}

class SysProxyTest : public ::testing::Test {
 protected:
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path dir = freshDir("brae-sysproxy-");
  std::filesystem::path backup = dir / "brae" / "proxy-before.json";
  std::shared_ptr<ProxyStore> store = std::make_shared<ProxyStore>();
  testing::FakeProxyKey key{store};
  SystemProxy proxy{testing::fakeProxyBackend(store, backup)};

  void setValues(Values values) {
    std::lock_guard lock(store->mu);
    store->values = std::move(values);
  }
  Values values() {
    std::lock_guard lock(store->mu);
    return store->values;
  }
  void writeBackup(const std::string& text) { ASSERT_FALSE(base::WriteFileAtomic(backup, text)); }
  std::string backupText() { return base::ReadFile(backup).value_or("<none>"); }
};

TEST_F(SysProxyTest, GiveBackTable) {
  const std::string ours41 = "socks=127.0.0.1:41000";
  struct Case {
    const char* name;
    Values before;                                  // the user's values
    std::function<void(winProxyKey&)> meanwhile;  // what happens while the proxy is ours
    Values want;
  };
  const std::vector<Case> cases = {
      {"nothing set before: values deleted, not left empty", {}, nullptr, {{"ProxyEnable", 0u}}},
      {"absent and empty differ",
       {{"ProxyEnable", 0u}, {"ProxyOverride", std::string()}},
       nullptr,
       {{"ProxyEnable", 0u}, {"ProxyOverride", std::string()}}},
      {"the user's own proxy comes back",
       {{"ProxyEnable", 1u}, {"ProxyServer", std::string("http=corp:3128")}, {"ProxyOverride", std::string("*.corp")}},
       nullptr,
       {{"ProxyEnable", 1u}, {"ProxyServer", std::string("http=corp:3128")}, {"ProxyOverride", std::string("*.corp")}}},
      {"switched off by hand meanwhile: left alone",
       {{"ProxyServer", std::string("http=corp:3128")}},
       [](winProxyKey& k) { ASSERT_FALSE(k.SetDWordValue("ProxyEnable", 0)); },
       {{"ProxyEnable", 0u}, {"ProxyServer", std::string(ours41)}, {"ProxyOverride", std::string("o")}}},
      {"server value removed meanwhile: left alone",
       {},
       [](winProxyKey& k) { ASSERT_FALSE(k.DeleteValue("ProxyServer")); },
       {{"ProxyEnable", 1u}, {"ProxyOverride", std::string("o")}}},
      {"pointed elsewhere meanwhile: the other server stays",
       {{"ProxyEnable", 0u}},
       [](winProxyKey& k) { ASSERT_FALSE(k.SetStringValue("ProxyServer", "socks=127.0.0.1:1080")); },
       {{"ProxyEnable", 1u}, {"ProxyServer", std::string("socks=127.0.0.1:1080")}, {"ProxyOverride", std::string("o")}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    setValues(c.before);
    ASSERT_FALSE(takeWinProxy(key, backup, 41000, "o"));
    EXPECT_EQ(store->dword("ProxyEnable"), 1u);
    EXPECT_EQ(store->text("ProxyServer"), ours41);
    EXPECT_EQ(store->text("ProxyOverride"), "o");
    if (c.meanwhile) c.meanwhile(key);
    EXPECT_TRUE(giveBackWinProxy(key, backup));
    EXPECT_EQ(values(), c.want);
    EXPECT_FALSE(std::filesystem::exists(backup));
  }
}

TEST_F(SysProxyTest, SwitchedOffByHandMeansNothingIsWritten) {
  ASSERT_FALSE(takeWinProxy(key, backup, 41000, "o"));
  ASSERT_FALSE(key.SetDWordValue("ProxyEnable", 0));
  const int writes = store->writes;
  EXPECT_TRUE(giveBackWinProxy(key, backup));
  EXPECT_EQ(store->writes, writes);
}

TEST_F(SysProxyTest, SecondTakeKeepsTheFirstBackup) {
  const Values user = {{"ProxyEnable", 1u}, {"ProxyServer", std::string("http=corp:3128")}};
  setValues(user);
  ASSERT_FALSE(takeWinProxy(key, backup, 41000, "o"));
  ASSERT_FALSE(takeWinProxy(key, backup, 42000, "o"));
  EXPECT_EQ(store->text("ProxyServer"), "socks=127.0.0.1:42000");
  const auto saved = loadWinProxy(backup);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->Port, 42000);
  EXPECT_EQ(saved->Before.Server, "http=corp:3128");  // not our own 41000 setting
  EXPECT_TRUE(giveBackWinProxy(key, backup));
  EXPECT_EQ(values(), user);
}

TEST_F(SysProxyTest, BackupFileFormat) {
  setValues({{"ProxyEnable", 1u}, {"ProxyServer", std::string("http=corp:3128")}});
  ASSERT_FALSE(takeWinProxy(key, backup, 41000, "o"));
  EXPECT_EQ(backupText(), R"({"before":{"enable":1,"server":"http=corp:3128"},"port":41000})");
#ifndef _WIN32
  EXPECT_EQ(std::filesystem::status(backup).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  EXPECT_EQ(std::filesystem::status(backup.parent_path()).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_all);
#endif
}

TEST_F(SysProxyTest, LoadTable) {
  struct Case {
    std::string text;
    std::optional<int> port;  // nullopt: not a valid backup
    winProxy before;
    bool writing = false;
  };
  const std::vector<Case> cases = {
      {R"({"before":{"enable":1,"server":"s","override":""},"port":41000})", 41000, {1, "s", ""}},
      {R"({"port":5})", 5, {}},
      {R"({"port":5,"writing":true})", 5, {}, true},
      {R"({"port":5,"writing":null})", 5, {}},
      {R"({"port":5,"writing":1})", std::nullopt, {}},
      {R"({"Before":{"Enable":2,"Server":null},"PORT":7})", 7, {2, std::nullopt, std::nullopt}},
      {R"({"before":{"enable":1},"port":0})", std::nullopt, {}},
      {R"({"before":{"enable":1}})", std::nullopt, {}},
      {R"({"before":{"enable":-1},"port":4})", std::nullopt, {}},
      {R"({"before":{"enable":4294967296},"port":4})", std::nullopt, {}},
      {R"({"before":{"server":5},"port":4})", std::nullopt, {}},
      {R"({"before":[],"port":4})", std::nullopt, {}},
      {R"({"port":"41000"})", std::nullopt, {}},
      {R"({"port":1.5})", std::nullopt, {}},
      {"not json", std::nullopt, {}},
      {"", std::nullopt, {}},
  };
  for (const auto& c : cases) {
    writeBackup(c.text);
    const auto loaded = loadWinProxy(backup);
    ASSERT_EQ(loaded.has_value(), c.port.has_value()) << c.text;
    if (!loaded) continue;
    EXPECT_EQ(loaded->Port, *c.port) << c.text;
    EXPECT_EQ(loaded->Before, c.before) << c.text;
    EXPECT_EQ(loaded->Writing, c.writing) << c.text;
  }
  std::filesystem::remove(backup);
  EXPECT_FALSE(loadWinProxy(backup));
}

TEST_F(SysProxyTest, InvalidBackupIsIgnoredAndDeleted) {
  for (const std::string text : {R"({"before":{"enable":1},"port":0})", "{not json"}) {
    writeBackup(text);
    setValues({{"ProxyEnable", 1u}, {"ProxyServer", std::string("socks=127.0.0.1:0")}});
    EXPECT_FALSE(giveBackWinProxy(key, backup)) << text;
    EXPECT_FALSE(std::filesystem::exists(backup)) << text;
    EXPECT_EQ(store->dword("ProxyEnable"), 1u);  // nothing restored from it
  }
}

TEST_F(SysProxyTest, ClearWithoutBackupTurnsTheProxyOff) {
  setValues({{"ProxyEnable", 1u}, {"ProxyServer", std::string("http=corp:3128")}, {"ProxyOverride", std::string("x")}});
  EXPECT_FALSE(proxy.setSystemProxy(0));
  EXPECT_EQ(values(), (Values{{"ProxyEnable", 0u},
                              {"ProxyServer", std::string("http=corp:3128")},
                              {"ProxyOverride", std::string("x")}}));
  EXPECT_EQ(store->refreshes, 1);

  store->failingWrites.insert("ProxyEnable");
  EXPECT_TRUE(proxy.setSystemProxy(0));
}

TEST_F(SysProxyTest, SetUsesTheActiveBypassAndRefreshes) {
  EXPECT_TRUE(proxy.currentBypass().empty());
  proxy.setActiveBypass({"10.0.0.0/8", "corp.example"});
  ASSERT_FALSE(proxy.setSystemProxy(41000));
  EXPECT_EQ(store->text("ProxyOverride"), "127.0.0.1;localhost;*.local;10.0.0.0/8;corp.example;<local>");
  EXPECT_EQ(store->refreshes, 1);
  ASSERT_FALSE(proxy.setSystemProxy(0));
  EXPECT_EQ(values(), (Values{{"ProxyEnable", 0u}}));
  EXPECT_EQ(store->refreshes, 2);
}

TEST_F(SysProxyTest, FailuresOfTheSetting) {
  store->openFails = true;
  EXPECT_TRUE(proxy.setSystemProxy(41000));
  EXPECT_EQ(store->refreshes, 0);  // nothing opened, nothing to announce
  EXPECT_FALSE(std::filesystem::exists(backup));

  store->openFails = false;
  store->failingWrites = {"ProxyServer"};
  EXPECT_TRUE(proxy.setSystemProxy(41000));
  EXPECT_EQ(store->refreshes, 1);

  store->failingWrites = {"ProxyOverride"};  // ignored
  EXPECT_FALSE(proxy.setSystemProxy(41000));
}

TEST_F(SysProxyTest, CrashLeftSettingIsRepairedAtStart) {
  const Values user = {{"ProxyEnable", 1u}, {"ProxyServer", std::string("http=corp:3128")}};
  setValues(user);
  {
    SystemProxy crashed_run(testing::fakeProxyBackend(store, backup));
    ASSERT_FALSE(crashed_run.setSystemProxy(41000));
  }  // the process ends without giving the setting back
  ASSERT_TRUE(std::filesystem::exists(backup));

  SystemProxy next_run(testing::fakeProxyBackend(store, backup));
  next_run.recoverSystemProxy();
  EXPECT_EQ(values(), user);
  EXPECT_FALSE(std::filesystem::exists(backup));
  EXPECT_EQ(store->refreshes, 2);

  // Without a backup the start touches nothing.
  const int writes = store->writes;
  store->openFails = true;
  next_run.recoverSystemProxy();
  store->openFails = false;
  next_run.recoverSystemProxy();
  EXPECT_EQ(store->writes, writes);
  EXPECT_EQ(store->refreshes, 2);
}

// The process may end between any two writes of taking or giving back the setting; the next
// start must still give the user's values back.
TEST_F(SysProxyTest, AnEndBetweenAnyTwoWritesIsRepairedAtStart) {
  const std::vector<Values> users = {
      {{"ProxyEnable", 0u}},
      {{"ProxyEnable", 0u}, {"ProxyServer", std::string("http=corp:3128")}},
      {{"ProxyEnable", 1u}, {"ProxyServer", std::string("http=corp:3128")}, {"ProxyOverride", std::string("*.corp")}},
  };
  for (const auto& user : users) {
    for (int survived = 0;; ++survived) {
      SCOPED_TRACE(::testing::Message() << user.size() << " values, died after " << survived << " writes");
      setValues(user);
      store->writesBeforeDeath = survived;
      bool died = false;
      try {
        SystemProxy run(testing::fakeProxyBackend(store, backup));
        (void)run.setSystemProxy(41000);
        (void)run.setSystemProxy(0);
      } catch (const testing::ProcessDied&) {
        died = true;
      }
      store->writesBeforeDeath = -1;
      SystemProxy next_run(testing::fakeProxyBackend(store, backup));
      next_run.recoverSystemProxy();
      EXPECT_EQ(values(), user);
      EXPECT_FALSE(std::filesystem::exists(backup));
      if (!died) break;  // every point of both changes has been tried
    }
  }
}

TEST_F(SysProxyTest, RecoveryLeavesAForeignSettingAlone) {
  ASSERT_FALSE(proxy.setSystemProxy(41000));
  ASSERT_FALSE(key.SetStringValue("ProxyServer", "http=other:8080"));
  SystemProxy next_run(testing::fakeProxyBackend(store, backup));
  next_run.recoverSystemProxy();
  EXPECT_EQ(store->text("ProxyServer"), "http=other:8080");
  EXPECT_FALSE(std::filesystem::exists(backup));
}

#ifndef _WIN32
// The same cycle against GNOME's settings kept in a private key file; skipped where gsettings
// or the GNOME schemas are missing.
TEST_F(SysProxyTest, RealSettingsComeBackExactly) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> saved_env = {
      {"GSETTINGS_BACKEND", std::getenv("GSETTINGS_BACKEND") ? std::optional<std::string>(std::getenv("GSETTINGS_BACKEND")) : std::nullopt},
      {"XDG_CONFIG_HOME", std::getenv("XDG_CONFIG_HOME") ? std::optional<std::string>(std::getenv("XDG_CONFIG_HOME")) : std::nullopt}};
  ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
  ::setenv("XDG_CONFIG_HOME", dir.c_str(), 1);
  const auto restore_env = [&] {
    for (const auto& [name, value] : saved_env) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  };
  auto opened = platform::OpenProxyKey();
  if (!opened.ok()) {
    restore_env();
    GTEST_SKIP() << opened.error().Text();
  }
  winProxyKey& real = **opened;
  ASSERT_FALSE(real.SetStringValue("ProxyServer", "http=corp.example:3128"));
  const winProxy user = readWinProxy(real);

  SystemProxy gnome({platform::OpenProxyKey, platform::RefreshProxySettings, backup});
  gnome.setActiveBypass(bypassWith(""));
  ASSERT_FALSE(gnome.setSystemProxy(41000));
  EXPECT_EQ(real.GetIntegerValue("ProxyEnable").value_or(0), 1u);
  EXPECT_EQ(real.GetStringValue("ProxyServer").value_or(""), "socks=127.0.0.1:41000");
  EXPECT_EQ(real.GetStringValue("ProxyOverride").value_or(""),
            "127.0.0.1;localhost;*.local;10.0.0.0/8;172.16.0.0/12;192.168.0.0/16;100.64.0.0/10;169.254.0.0/16");
  ASSERT_FALSE(gnome.setSystemProxy(0));
  EXPECT_EQ(readWinProxy(real), user);
  restore_env();
}
#endif

}  // namespace
}  // namespace brae::app
