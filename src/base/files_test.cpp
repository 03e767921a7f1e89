/*
 * Tests the data-directory file helpers against a fresh temporary root per test. The POSIX-only
 * cases check exact permission bits under several umasks and steer DataDir() through scoped
 * environment variables. File contents are read back with plain streams, independently of
 * ReadFile, except in the test that checks ReadFile itself. Error texts are matched by their
 * "write <path>: " or "read <path>: " prefix.
 */
#include "base/files.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <random>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace brae::base {
namespace {

namespace fs = std::filesystem;

class FilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two random_device draws make the root name unique per test. The assertion requires that
    // create_directory actually made a new directory.
    std::random_device random;
    root_ = fs::temp_directory_path() /
            ("brae_files_test_" + std::to_string(random()) + "_" + std::to_string(random()));
    ASSERT_TRUE(fs::create_directory(root_));
  }
  void TearDown() override {
    // The error_code overload keeps teardown from throwing when cleanup fails.
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // A missing file yields an empty string, because the stream fails and the iterator range is
  // empty.
  static std::string Slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Put(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
  }

  fs::path root_;
};

#ifndef _WIN32
// Keeps all permission bits, including setuid, setgid and sticky. A failed stat returns 0, which
// matches no expected mode.
unsigned Mode(const fs::path& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return info.st_mode & 07777;
}

// Sets the process umask for one scope.
class ScopedUmask {
 public:
  // umask returns the previous mask, which the destructor restores.
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};
#endif

TEST_F(FilesTest, AtomicWriteCreatesPrivateDirectoriesAndFile) {
  const fs::path path = root_ / "a" / "b" / "state.json";
  ASSERT_FALSE(WriteFileAtomic(path, "{}"));
  EXPECT_EQ(Slurp(path), "{}");
  EXPECT_FALSE(fs::exists(root_ / "a" / "b" / "state.json.tmp"));
}

#ifndef _WIN32
TEST_F(FilesTest, ModesDoNotDependOnTheUmask) {
  // 0 would let loose modes through; 0277 would take the owner's own write bit.
  for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0277}}) {
    SCOPED_TRACE(mask);
    const fs::path top = root_ / ("umask" + std::to_string(mask));
    const fs::path path = top / "sub" / "state.json";
    {
      // Both writes run under the mask being tested, which is restored before the modes are
      // checked.
      const ScopedUmask umask(mask);
      ASSERT_FALSE(WriteFileAtomic(path, "{}"));
      ASSERT_FALSE(WriteFileInPlace(top / "sub" / "inplace", "{}"));
    }
    EXPECT_EQ(Mode(top), 0700U);
    EXPECT_EQ(Mode(top / "sub"), 0700U);
    EXPECT_EQ(Mode(path), 0600U);
    EXPECT_EQ(Mode(top / "sub" / "inplace"), 0600U);
  }
}
#endif

#ifndef _WIN32
TEST_F(FilesTest, MakePrivateDirLeavesExistingDirectoriesAlone) {
  // The existing root is opened to 0755 and must keep that mode. The trailing slash on "deeper/"
  // must still yield a directory, and the second call, on a directory that already exists, must
  // succeed.
  ASSERT_EQ(::chmod(root_.c_str(), 0755), 0);
  {
    const ScopedUmask umask(0);
    ASSERT_FALSE(MakePrivateDir(root_ / "new" / "deeper/"));
    ASSERT_FALSE(MakePrivateDir(root_ / "new"));
  }
  EXPECT_EQ(Mode(root_), 0755U);
  EXPECT_EQ(Mode(root_ / "new"), 0700U);
  EXPECT_EQ(Mode(root_ / "new" / "deeper"), 0700U);
}

TEST_F(FilesTest, AtomicWriteMakesALeftoverTemporaryFilePrivate) {
  const fs::path path = root_ / "state.json";
  // The stale temporary file is longer than the new content and has mode 0644. The write must
  // truncate its tail and tighten its mode to 0600.
  Put(root_ / "state.json.tmp", "stale and longer than the new content");
  ASSERT_EQ(::chmod((root_ / "state.json.tmp").c_str(), 0644), 0);
  ASSERT_FALSE(WriteFileAtomic(path, "new"));
  EXPECT_EQ(Slurp(path), "new");
  EXPECT_EQ(Mode(path), 0600U);
}
#endif

TEST_F(FilesTest, AtomicWriteReplacesAnExistingFile) {
  const fs::path path = root_ / "state.json";
  ASSERT_FALSE(WriteFileAtomic(path, "old content, longer"));
  // The length argument keeps the embedded NUL, which a plain C string would cut off.
  ASSERT_FALSE(WriteFileAtomic(path, std::string("new\0bytes", 9)));
  EXPECT_EQ(Slurp(path), std::string("new\0bytes", 9));
  EXPECT_FALSE(fs::exists(root_ / "state.json.tmp"));
}

TEST_F(FilesTest, FailedRenameRemovesTheTemporaryFile) {
  // A non-empty directory at the target cannot be replaced by a file.
  const fs::path path = root_ / "state.json";
  ASSERT_TRUE(fs::create_directory(path));
  Put(path / "keep", "kept");
  const Error err = WriteFileAtomic(path, "new");
  ASSERT_TRUE(err);
  // rfind with position 0 only matches at the start, so this checks for a prefix.
  EXPECT_EQ(err.Text().rfind("write " + path.string() + ": ", 0), 0U) << err.Text();
  EXPECT_FALSE(fs::exists(root_ / "state.json.tmp"));
  EXPECT_EQ(Slurp(path / "keep"), "kept");
}

TEST_F(FilesTest, FailedWriteLeavesTheOldFile) {
  // The temporary name is taken by a directory, so the new content cannot be written.
  const fs::path path = root_ / "state.json";
  Put(path, "old");
  // A directory at the temporary name makes open fail. Because unlink does not remove directories,
  // its contents must survive.
  ASSERT_TRUE(fs::create_directory(root_ / "state.json.tmp"));
  Put(root_ / "state.json.tmp" / "keep", "kept");
  const Error err = WriteFileAtomic(path, "new");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().rfind("write " + path.string() + ": ", 0), 0U) << err.Text();
  EXPECT_EQ(Slurp(path), "old");
  // Whatever sat at the temporary name was not ours to delete.
  EXPECT_EQ(Slurp(root_ / "state.json.tmp" / "keep"), "kept");
}

TEST_F(FilesTest, ParentThatIsAFileIsAnError) {
  Put(root_ / "file", "x");
  // Each call must fail: the write through its parent step, the directory call on the file itself,
  // and the call below it.
  EXPECT_TRUE(WriteFileAtomic(root_ / "file" / "state.json", "new"));
  EXPECT_TRUE(MakePrivateDir(root_ / "file"));
  EXPECT_TRUE(MakePrivateDir(root_ / "file" / "sub"));
}

TEST_F(FilesTest, InPlaceWriteKeepsTheFileItself) {
  const fs::path path = root_ / "inplace";
  const fs::path link = root_ / "hardlink";
  ASSERT_FALSE(WriteFileInPlace(path, "first, longer content"));
  // The hard link shares the file itself. Replacing the file by rename would leave the link on the
  // old content, so matching "second" proves the same file was rewritten.
  fs::create_hard_link(path, link);
  ASSERT_FALSE(WriteFileInPlace(path, "second"));
  EXPECT_EQ(Slurp(path), "second");
  EXPECT_EQ(Slurp(link), "second");
#ifndef _WIN32
  EXPECT_EQ(Mode(path), 0600U);
#endif
}

TEST_F(FilesTest, ReadFileRoundTripsBytesAndReportsMissingFiles) {
  // The data has an embedded NUL and high bytes followed by 100000 bytes, far larger than
  // ReadFile's 16384-byte buffer, so reading takes several passes.
  const std::string bytes = std::string("\0\x01\xff text\n", 9) + std::string(100000, 'z');
  ASSERT_FALSE(WriteFileAtomic(root_ / "data", bytes));
  const Result<std::string> read = ReadFile(root_ / "data");
  ASSERT_TRUE(read) << read.error().Text();
  EXPECT_EQ(*read, bytes);

  const Result<std::string> missing = ReadFile(root_ / "missing");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(),
            "read " + (root_ / "missing").string() + ": No such file or directory");
}

#ifndef _WIN32
// Sets or unsets an environment variable for one scope.
class ScopedEnv {
 public:
  // Remembers the previous value, or that the variable was unset, and restores or unsets it on
  // destruction.
  ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    Apply(value);
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv() { Apply(old_); }

 private:
  void Apply(const std::optional<std::string>& value) const {
    if (value) {
      ::setenv(name_, value->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DirsTest, DataDirFollowsTheEnvironment) {
  struct Case {
    std::optional<std::string> xdg;
    std::optional<std::string> home;
    std::optional<std::string> tmpdir;
    std::string want;
  };
  // An empty or relative XDG_CONFIG_HOME falls back to HOME/.config. With neither variable usable,
  // the path falls back to TMPDIR, or to /tmp when TMPDIR is unset.
  const Case cases[] = {
      {"/xdg/config", "/home/u", "/scratch", "/xdg/config/brae"},
      {"", "/home/u", "/scratch", "/home/u/.config/brae"},
      {std::nullopt, "/home/u", std::nullopt, "/home/u/.config/brae"},
      {"relative/config", "/home/u", std::nullopt, "/home/u/.config/brae"},
      {std::nullopt, std::nullopt, "/scratch", "/scratch/brae"},
      {"relative/config", "", std::nullopt, "/tmp/brae"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    const ScopedEnv xdg("XDG_CONFIG_HOME", c.xdg);
    const ScopedEnv home("HOME", c.home);
    const ScopedEnv tmpdir("TMPDIR", c.tmpdir);
    EXPECT_EQ(DataDir(), fs::path(c.want));
  }
}

TEST(DirsTest, UserConfigDirErrorsWithoutHome) {
  const ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt);
  const ScopedEnv home("HOME", std::nullopt);
  // With both variables unset, UserConfigDir reports an error instead of guessing a path.
  const Result<fs::path> dir = UserConfigDir();
  ASSERT_FALSE(dir);
  EXPECT_EQ(dir.error().Text(), "neither $XDG_CONFIG_HOME nor $HOME are defined");
}

TEST(DirsTest, TempDirDefaultsToTmp) {
  {
    const ScopedEnv tmpdir("TMPDIR", std::nullopt);
    // An unset TMPDIR gives /tmp; a set one is used as it is.
    EXPECT_EQ(TempDir(), fs::path("/tmp"));
  }
  const ScopedEnv tmpdir("TMPDIR", "/var/scratch");
  EXPECT_EQ(TempDir(), fs::path("/var/scratch"));
}
#endif

}  // namespace
}  // namespace brae::base
