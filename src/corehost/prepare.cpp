#include "corehost/prepare.h"

#include <filesystem>
#include <random>
#include <system_error>

#include "base/files.h"
#include "base/format.h"

namespace brae::corehost {
namespace {

namespace fs = std::filesystem;

std::string randomSuffix() {
  static constexpr char kDigits[] = "0123456789";
  std::random_device device;
  std::uniform_int_distribution<int> pick(0, 9);
  std::string suffix;
  for (int i = 0; i < 10; ++i) suffix.push_back(kDigits[pick(device)]);
  return suffix;
}

// A new directory "<temp>/brae-corework-<random>", created only by this call.
base::Result<fs::path> makeTempWorkDir() {
  const fs::path temp = base::TempDir();
  for (int attempt = 0; attempt < 100; ++attempt) {
    const fs::path dir = temp / ("brae-corework-" + randomSuffix());
    std::error_code ec;
    if (fs::create_directory(dir, ec)) {
      fs::permissions(dir, fs::perms::owner_all, fs::perm_options::replace, ec);
      return dir;
    }
    if (ec) return base::Errorf("mkdir %s: %s", dir.string(), ec.message());
  }
  return base::Error("corehost: no unused temporary directory name");
}

}  // namespace

base::Result<std::string> Prepare(const std::string& directory, const SetupFunc& setup) {
  fs::path work = directory;
  if (work.empty()) {
    auto made = makeTempWorkDir();
    if (!made) return made.error();
    work = *made;
  }
  const fs::path cache = work / "cache";
  std::error_code ec;
  fs::create_directories(cache, ec);
  if (ec) return base::Errorf("mkdir %s: %s", cache.string(), ec.message());
  fs::permissions(cache, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec,
                  fs::perm_options::replace, ec);  // modes are advisory where unsupported

  const std::string path = work.string();
  if (setup) {
    if (auto err = setup(SetupOptions{path, path, path, ""})) return err;
  }
  return path;
}

}  // namespace brae::corehost
