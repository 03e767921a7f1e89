#include "platform/proxy_settings.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>

#include "base/text.h"
#include "platform/linux/gvariant_text.h"
#include "platform/process.h"
#endif

namespace brae::platform {
namespace {

std::optional<std::string> Read(winProxyKey& key, const std::string& name) {
  auto value = key.GetStringValue(name);
  if (!value.ok()) return std::nullopt;
  return std::move(value).value();
}

#ifndef _WIN32

TEST(GVariantText, StringsRoundTrip) {
  for (const std::string& value : std::vector<std::string>{"", "plain", "it's", "say \"hi\"", "back\\slash", "以太网", "tab\tnew\nline",
                                  std::string("ctl\x01", 4)}) {
    EXPECT_EQ(gvariant::ParseString(gvariant::String(value)), value) << value;
  }
  const std::vector<std::pair<std::string, std::optional<std::string>>> parsed = {
      {"'none'", "none"},
      {R"("it's \"q\" 中")", "it's \"q\" 中"},
      {R"('\u00e9\U0001F600')", "é😀"},
      {"'unterminated", std::nullopt},
      {"'a' trailing", std::nullopt},
      {"bare", std::nullopt},
  };
  for (const auto& [text, want] : parsed) EXPECT_EQ(gvariant::ParseString(text), want) << text;
}

TEST(GVariantText, ArraysAndIntegers) {
  using Texts = std::vector<std::string>;
  EXPECT_EQ(gvariant::ParseStringArray("['localhost', '127.0.0.0/8', '::1']"),
            (Texts{"localhost", "127.0.0.0/8", "::1"}));
  EXPECT_EQ(gvariant::ParseStringArray("@as []"), Texts{});
  EXPECT_EQ(gvariant::ParseStringArray("[]"), Texts{});
  EXPECT_EQ(gvariant::ParseStringArray("['a', 'b'"), std::nullopt);
  EXPECT_EQ(gvariant::StringArray({}), "@as []");
  EXPECT_EQ(gvariant::StringArray({"a", "it's"}), R"(['a', 'it\'s'])");
  EXPECT_EQ(gvariant::ParseInt("1080"), 1080);
  EXPECT_EQ(gvariant::ParseInt("int32 0"), 0);
  EXPECT_EQ(gvariant::ParseInt("x"), std::nullopt);
}

// GNOME's settings in a key file of a private configuration directory; skipped where
// gsettings or the GNOME schemas are missing.
class GsettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("brae-gsettings-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    Save("GSETTINGS_BACKEND", "keyfile");
    Save("XDG_CONFIG_HOME", dir_.string());
    auto opened = OpenProxyKey();
    if (!opened.ok()) GTEST_SKIP() << opened.error().Text();
    key_ = std::move(opened).value();
  }
  void TearDown() override {
    // Newest first, so that a variable saved twice ends with its value from before the test.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      const auto& [name, value] = *it;
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(dir_);
  }

  void Save(const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), value.c_str(), 1);
  }

  std::filesystem::path dir_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
  std::unique_ptr<winProxyKey> key_;
};

TEST_F(GsettingsTest, ValuesReadBackAsWritten) {
  winProxyKey& key = *key_;
  EXPECT_EQ(key.GetIntegerValue("ProxyEnable").value_or(99), 0u);
  EXPECT_EQ(Read(key, "ProxyServer"), std::nullopt);  // no host anywhere: absent
  EXPECT_EQ(Read(key, "ProxyOverride"), "localhost;127.0.0.0/8;::1");

  // A user's own manual proxy.
  ASSERT_FALSE(key.SetStringValue("ProxyServer", "http=corp.example:3128;https=corp.example:3129"));
  ASSERT_FALSE(key.SetDWordValue("ProxyEnable", 1));
  EXPECT_EQ(Read(key, "ProxyServer"), "http=corp.example:3128;https=corp.example:3129");
  EXPECT_EQ(key.GetIntegerValue("ProxyEnable").value_or(99), 1u);

  // Ours replaces every scheme, so manual mode uses nothing else.
  ASSERT_FALSE(key.SetStringValue("ProxyServer", "socks=127.0.0.1:41000"));
  EXPECT_EQ(Read(key, "ProxyServer"), "socks=127.0.0.1:41000");
  ASSERT_FALSE(key.SetStringValue("ProxyOverride", "127.0.0.1;localhost;*.local;10.0.0.0/8;<local>"));
  EXPECT_EQ(Read(key, "ProxyOverride"), "127.0.0.1;localhost;*.local;10.0.0.0/8");

  ASSERT_FALSE(key.SetStringValue("ProxyServer", "http=corp.example:3128;https=corp.example:3129"));
  EXPECT_EQ(Read(key, "ProxyServer"), "http=corp.example:3128;https=corp.example:3129");

  ASSERT_FALSE(key.DeleteValue("ProxyServer"));
  EXPECT_EQ(Read(key, "ProxyServer"), std::nullopt);
  ASSERT_FALSE(key.DeleteValue("ProxyOverride"));
  EXPECT_EQ(Read(key, "ProxyOverride"), "localhost;127.0.0.0/8;::1");
  ASSERT_FALSE(key.SetStringValue("ProxyOverride", ""));
  EXPECT_EQ(Read(key, "ProxyOverride"), "");

  ASSERT_FALSE(key.SetDWordValue("ProxyEnable", 2));
  EXPECT_EQ(key.GetIntegerValue("ProxyEnable").value_or(99), 2u);
  EXPECT_TRUE(key.SetDWordValue("ProxyEnable", 3));
  EXPECT_TRUE(key.SetStringValue("ProxyServer", "socks=127.0.0.1:70000"));
  EXPECT_TRUE(key.SetStringValue("ProxyServer", "gopher=host:70"));
  EXPECT_FALSE(key.GetStringValue("NoSuchValue").ok());
}

// A key keeps what it read and wrote: a fresh reader must see exactly the same.
TEST_F(GsettingsTest, AnotherReaderSeesWhatTheKeyShows) {
  struct Write {
    std::string name;
    std::optional<std::string> text;  // nullopt: delete
  };
  const std::vector<Write> writes{
      {"ProxyServer", "http=corp.example:3128;https=corp.example:3129"},
      {"ProxyOverride", "127.0.0.1;*.local;<local>"},
      {"ProxyServer", "socks=127.0.0.1:41000"},
      {"ProxyServer", "socks=it's \"odd\" 主机:1080"},
      {"ProxyServer", std::nullopt},
      {"ProxyOverride", std::nullopt},
      {"ProxyOverride", ""},
  };
  for (const auto& write : writes) {
    ASSERT_FALSE(write.text ? key_->SetStringValue(write.name, *write.text) : key_->DeleteValue(write.name));
    ASSERT_FALSE(key_->SetDWordValue("ProxyEnable", write.text ? 1 : 2));
    auto fresh = OpenProxyKey();
    ASSERT_TRUE(fresh.ok()) << fresh.error().Text();
    for (const char* name : {"ProxyServer", "ProxyOverride"}) {
      EXPECT_EQ(Read(**fresh, name), Read(*key_, name)) << name << " after " << write.name;
    }
    EXPECT_EQ((*fresh)->GetIntegerValue("ProxyEnable").value_or(99), key_->GetIntegerValue("ProxyEnable").value_or(98));
  }
}

TEST_F(GsettingsTest, HostsKeepQuotesAndNonAscii) {
  const std::string server = "socks=it's \"odd\" 主机:1080";
  ASSERT_FALSE(key_->SetStringValue("ProxyServer", server));
  EXPECT_EQ(Read(*key_, "ProxyServer"), server);
}

// A process that ends between resetting a scheme's host and its port leaves the port alone;
// the next write of the server must clear it too, so the user's values come back exactly.
TEST_F(GsettingsTest, APortLeftWithoutItsHostIsCleared) {
  const auto gsettings = [](std::vector<std::string> args) {
    const auto run = RunHidden("gsettings", args, std::chrono::seconds(5));
    return run.ok() && run->exit_code == 0 ? std::string(base::TrimSpace(run->output)) : "error";
  };
  ASSERT_EQ(gsettings({"set", "org.gnome.system.proxy.socks", "port", "33077"}), "");
  ASSERT_FALSE(key_->SetStringValue("ProxyServer", "http=corp.example:3128"));
  EXPECT_EQ(gsettings({"get", "org.gnome.system.proxy.socks", "port"}), "0");
  EXPECT_EQ(Read(*key_, "ProxyServer"), "http=corp.example:3128");
}

// gsettings exits 0 when its backend keeps nothing (no session bus): that must not pass for a
// proxy that is set.
TEST_F(GsettingsTest, AModeThatIsNotSavedIsAFailure) {
  Save("GSETTINGS_BACKEND", "memory");
  EXPECT_TRUE(key_->SetDWordValue("ProxyEnable", 1));
  EXPECT_FALSE(key_->SetDWordValue("ProxyEnable", 0));  // what every reader sees anyway
}

#else

// A scratch key stands in for the Internet Settings key, which the tests leave alone.
TEST(RegistryKey, ValuesReadBackAsWritten) {
  const std::wstring subkey = L"Software\\Brae\\test-proxy-" + std::to_wstring(::GetCurrentProcessId());
  HKEY created = nullptr;
  ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, subkey.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &created,
                              nullptr),
            ERROR_SUCCESS);
  ::RegCloseKey(created);
  std::string narrow_subkey;
  for (const wchar_t c : subkey) narrow_subkey.push_back(static_cast<char>(c));
  auto opened = OpenUserRegistryKey(narrow_subkey);
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  winProxyKey& key = **opened;

  EXPECT_FALSE(key.GetIntegerValue("ProxyEnable").ok());
  EXPECT_EQ(Read(key, "ProxyServer"), std::nullopt);
  ASSERT_FALSE(key.SetDWordValue("ProxyEnable", 1));
  ASSERT_FALSE(key.SetStringValue("ProxyServer", "socks=127.0.0.1:41000"));
  ASSERT_FALSE(key.SetStringValue("ProxyOverride", ""));
  EXPECT_EQ(key.GetIntegerValue("ProxyEnable").value_or(99), 1u);
  EXPECT_EQ(Read(key, "ProxyServer"), "socks=127.0.0.1:41000");
  EXPECT_EQ(Read(key, "ProxyOverride"), "");  // empty, not absent
  EXPECT_FALSE(key.GetStringValue("ProxyEnable").ok());  // not a string
  ASSERT_FALSE(key.SetStringValue("ProxyServer", "代理:8080"));
  EXPECT_EQ(Read(key, "ProxyServer"), "代理:8080");
  ASSERT_FALSE(key.DeleteValue("ProxyServer"));
  EXPECT_EQ(Read(key, "ProxyServer"), std::nullopt);
  EXPECT_TRUE(key.DeleteValue("ProxyServer"));  // already gone

  opened = base::Error("closed");
  ::RegDeleteTreeW(HKEY_CURRENT_USER, subkey.c_str());
  EXPECT_FALSE(OpenUserRegistryKey(narrow_subkey).ok());
  RefreshProxySettings();  // must not fail or hang without a running browser
}

#endif

}  // namespace
}  // namespace brae::platform
