#include <gtest/gtest.h>

#include <filesystem>
#include <random>

#include "base/files.h"
#include "corehost/platform.h"
#include "corehost/prepare.h"

namespace brae::corehost {
namespace {

namespace fs = std::filesystem;

// Unique, so that test processes running side by side keep apart.
fs::path freshDir(const std::string& name) {
  const fs::path dir =
      fs::path(::testing::TempDir()) / (name + "-" + std::to_string(std::random_device{}()));
  fs::remove_all(dir);
  return dir;
}

TEST(PrepareTest, ExistingDirectoryIsUsedAndGetsCache) {
  const fs::path dir = freshDir("corehost-prepare-existing");
  fs::create_directories(dir);
  std::vector<SetupOptions> calls;
  const SetupFunc setup = [&](const SetupOptions& o) {
    calls.push_back(o);
    return base::Error();
  };
  for (int round = 0; round < 2; ++round) {
    auto work = Prepare(dir.string(), setup);
    ASSERT_TRUE(work.ok()) << work.error().Text();
    EXPECT_EQ(*work, dir.string());
    EXPECT_TRUE(fs::is_directory(dir / "cache"));
  }
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].basePath, dir.string());
  EXPECT_EQ(calls[0].workingPath, dir.string());
  EXPECT_EQ(calls[0].tempPath, dir.string());
  EXPECT_EQ(calls[0].user, "");
  fs::remove_all(dir);
}

TEST(PrepareTest, MissingParentsAreCreated) {
  const fs::path dir = freshDir("corehost-prepare-parents") / "a" / "b";
  auto work = Prepare(dir.string(), nullptr);
  ASSERT_TRUE(work.ok()) << work.error().Text();
  EXPECT_TRUE(fs::is_directory(dir / "cache"));
  fs::remove_all(dir.parent_path().parent_path());
}

TEST(PrepareTest, EmptyDirectoryGivesNewTemporaryDirectory) {
  auto first = Prepare("", nullptr);
  auto second = Prepare("", nullptr);
  ASSERT_TRUE(first.ok()) << first.error().Text();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_NE(*first, *second);
  for (const auto& work : {*first, *second}) {
    const fs::path path(work);
    EXPECT_EQ(path.parent_path() / "x", base::TempDir() / "x") << work;
    EXPECT_EQ(path.filename().string().rfind("brae-corework-", 0), 0u) << work;
    EXPECT_TRUE(fs::is_directory(path / "cache"));
    fs::remove_all(path);
  }
}

TEST(PrepareTest, SetupErrorIsReturned) {
  const fs::path dir = freshDir("corehost-prepare-fail");
  const base::Error failure("core: set-up refused");
  auto work = Prepare(dir.string(), [&](const SetupOptions&) { return failure; });
  ASSERT_FALSE(work.ok());
  EXPECT_TRUE(base::Is(work.error(), failure));
  fs::remove_all(dir);
}

TEST(PrepareTest, UncreatableDirectoryFails) {
  const fs::path file = freshDir("corehost-prepare-file");
  ASSERT_TRUE(base::WriteFileAtomic(file, "x").ok());
  auto work = Prepare(file.string(), nullptr);
  EXPECT_FALSE(work.ok());
  fs::remove(file);
}

TEST(PlatformTest, WriteLogFollowsLogToStderr) {
  struct Case {
    bool logToStderr;
    std::string want;
  };
  for (const Case& c : {Case{false, ""}, Case{true, "[core] hello world\n"}}) {
    Platform platform(c.logToStderr);
    ::testing::internal::CaptureStderr();
    platform.WriteLog("hello world");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.want);
  }
}

TEST(PlatformTest, CallbacksAnswerNotAvailable) {
  Platform platform(false);
  Host& host = platform;
  EXPECT_TRUE(host.AutoDetectInterfaceControl(3).ok());
  host.ClearDNSCache();
  EXPECT_TRUE(host.CloseDefaultInterfaceMonitor(nullptr).ok());
  auto owner = host.FindConnectionOwner(6, "127.0.0.1", 1, "127.0.0.1", 2);
  ASSERT_TRUE(owner.ok());
  EXPECT_EQ(*owner, -1);
  EXPECT_FALSE(host.IncludeAllNetworks());
  EXPECT_EQ(host.LocalDNSTransport(), nullptr);
  auto tun = host.OpenTun(TunOptions{"x", 1500});
  ASSERT_TRUE(tun.ok());
  EXPECT_EQ(*tun, -1);
  auto name = host.PackageNameByUid(1000);
  ASSERT_TRUE(name.ok());
  EXPECT_EQ(*name, "");
  EXPECT_FALSE(host.ReadWIFIState().has_value());
  EXPECT_TRUE(host.StartDefaultInterfaceMonitor(nullptr).ok());
  EXPECT_FALSE(host.SystemCertificates().HasNext());
  EXPECT_FALSE(host.GetInterfaces().HasNext());
  EXPECT_TRUE(host.SendNotification("t", "b").ok());
  EXPECT_TRUE(host.UIDByPackageName("p").ok());
  EXPECT_FALSE(host.UnderNetworkExtension());
  EXPECT_FALSE(host.UsePlatformAutoDetectInterfaceControl());
  EXPECT_FALSE(host.UseProcFS());
}

TEST(IterTest, StringIterYieldsItemsThenEmpty) {
  stringIter it({"a", "b"});
  ASSERT_TRUE(it.HasNext());
  EXPECT_EQ(it.Next(), "a");
  EXPECT_EQ(it.Next(), "b");
  EXPECT_FALSE(it.HasNext());
  EXPECT_EQ(it.Next(), "");
  EXPECT_EQ(it.Next(), "");
}

TEST(IterTest, IfaceIterYieldsItemsThenNone) {
  ifaceIter it({NetworkInterface{1, 1500, "eth0", {"192.0.2.1/24"}}});
  ASSERT_TRUE(it.HasNext());
  auto first = it.Next();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->name, "eth0");
  EXPECT_FALSE(it.HasNext());
  EXPECT_FALSE(it.Next().has_value());
}

}  // namespace
}  // namespace brae::corehost
