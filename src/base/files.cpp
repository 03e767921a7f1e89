#include "base/files.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>
#include <vector>

#include "base/format.h"

#ifdef _WIN32
#include <fstream>
#include <iterator>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace brae::base {

namespace fs = std::filesystem;

namespace {

std::string ErrnoText(int code) { return std::generic_category().message(code); }

// Path text for messages; never throws, even for names Windows cannot convert.
std::string PathText(const fs::path& path) {
  try {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  } catch (...) {
    return "?";
  }
}

#ifndef _WIN32
std::string Getenv(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}
#endif

// Creates one directory with mode 0700; one that already exists is fine.
std::error_code MakeOneDir(const fs::path& dir) {
#ifdef _WIN32
  std::error_code ec;
  fs::create_directory(dir, ec);
  return ec;
#else
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // mkdir's mode is filtered by the umask; the directory must be private whatever it is.
    if (::chmod(dir.c_str(), 0700) != 0) return {errno, std::generic_category()};
    return {};
  }
  const int err = errno;
  std::error_code ec;
  if (err == EEXIST && fs::is_directory(dir, ec)) return {};
  return {err, std::generic_category()};
#endif
}

#ifndef _WIN32
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  // Closes now, reporting the error a deferred write may surface only here.
  int Close() {
    const int result = ::close(fd_);
    fd_ = -1;
    return result == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

int WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return 0;
}

// Creates with mode 0600 from the start, so a new file is never readable by others; fchmod
// then fixes what the umask or an earlier file left (O_TRUNC keeps an existing mode). `sync`
// flushes the data before a rename publishes it.
int WriteFileFd(const fs::path& path, std::string_view bytes, bool sync) {
  Fd fd(::open(path.c_str(), O_CREAT | O_TRUNC | O_WRONLY | O_CLOEXEC, 0600));
  if (fd.get() < 0) return errno;
  if (::fchmod(fd.get(), 0600) != 0) return errno;
  if (const int err = WriteAll(fd.get(), bytes); err != 0) return err;
  if (sync && ::fsync(fd.get()) != 0) return errno;
  return fd.Close();
}
#else
std::error_code WriteFileStream(const fs::path& path, std::string_view bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return std::make_error_code(std::errc::io_error);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) return std::make_error_code(std::errc::io_error);
  return {};
}
#endif

Error WriteError(const fs::path& path, const std::string& reason) {
  return Errorf("write %s: %s", PathText(path), reason);
}

}  // namespace

Error MakePrivateDir(const fs::path& dir) {
  // Collect the missing directories, outermost first, so only those get mode 0700.
  std::vector<fs::path> missing;
  for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
    std::error_code ec;
    if (fs::exists(p, ec)) break;
    missing.insert(missing.begin(), p);
    if (p == p.parent_path()) break;
  }
  for (const fs::path& p : missing) {
    if (const std::error_code ec = MakeOneDir(p)) {
      return Errorf("mkdir %s: %s", PathText(p), ec.message());
    }
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    return Errorf("mkdir %s: %s", PathText(dir), ErrnoText(ENOTDIR));
  }
  return {};
}

Error WriteFileAtomic(const fs::path& path, std::string_view bytes) {
  if (const fs::path parent = path.parent_path(); !parent.empty()) {
    if (Error err = MakePrivateDir(parent)) return err;
  }
  fs::path tmp = path;
  tmp += ".tmp";
#ifdef _WIN32
  if (const std::error_code ec = WriteFileStream(tmp, bytes)) {
    std::error_code ignored;
    fs::remove(tmp, ignored);
    return WriteError(path, ec.message());
  }
#else
  if (const int err = WriteFileFd(tmp, bytes, true); err != 0) {
    // unlink, unlike remove, never takes away a directory that happens to sit at the name.
    ::unlink(tmp.c_str());
    return WriteError(path, ErrnoText(err));
  }
#endif
  std::error_code ec;
  fs::rename(tmp, path, ec);  // replaces the target on POSIX and Windows alike
  if (ec) {
    std::error_code ignored;
    fs::remove(tmp, ignored);  // it is our regular file now
    return WriteError(path, ec.message());
  }
  return {};
}

Error WriteFileInPlace(const fs::path& path, std::string_view bytes) {
#ifdef _WIN32
  if (const std::error_code ec = WriteFileStream(path, bytes)) return WriteError(path, ec.message());
#else
  if (const int err = WriteFileFd(path, bytes, false); err != 0) {
    return WriteError(path, ErrnoText(err));
  }
#endif
  return {};
}

Result<std::string> ReadFile(const fs::path& path) {
#ifdef _WIN32
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    std::error_code ec;
    const int err = fs::exists(path, ec) ? EACCES : ENOENT;
    return Errorf("read %s: %s", PathText(path), ErrnoText(err));
  }
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Errorf("read %s: %s", PathText(path), ErrnoText(EIO));
  return bytes;
#else
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    return Errorf("read %s: %s", PathText(path), ErrnoText(err));
  }
  std::string bytes;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0) {
      const int err = errno;
      if (err == EINTR) continue;
      return Errorf("read %s: %s", PathText(path), ErrnoText(err));
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return bytes;
#endif
}

Result<fs::path> UserConfigDir() {
#ifdef _WIN32
  // The wide variable keeps user names outside the ANSI code page intact.
  const wchar_t* appdata = ::_wgetenv(L"APPDATA");
  if (appdata == nullptr || *appdata == L'\0') return Error("%AppData% is not defined");
  return fs::path(appdata);
#else
  if (const fs::path xdg = Getenv("XDG_CONFIG_HOME"); !xdg.empty() && xdg.is_absolute()) {
    return xdg;
  }
  const std::string home = Getenv("HOME");
  if (home.empty()) return Error("neither $XDG_CONFIG_HOME nor $HOME are defined");
  return fs::path(home) / ".config";
#endif
}

fs::path TempDir() {
#ifdef _WIN32
  std::error_code ec;
  fs::path dir = fs::temp_directory_path(ec);
  if (ec || dir.empty()) return fs::path("C:\\Windows\\Temp");
  return dir;
#else
  const std::string tmpdir = Getenv("TMPDIR");
  return tmpdir.empty() ? fs::path("/tmp") : fs::path(tmpdir);
#endif
}

fs::path DataDir() {
  const Result<fs::path> config = UserConfigDir();
  return (config ? *config : TempDir()) / "brae";
}

}  // namespace brae::base
