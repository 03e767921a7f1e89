#pragma once
// Starting the program when the user logs in: the per-user Run entry on Windows, an XDG
// autostart file on Linux. The program started this way gets "-window=false".

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/startup_registry.h"

namespace brae::app {

// The platform's login item.
class loginItem {
 public:
  virtual ~loginItem() = default;
  virtual base::Error clear() = 0;
  virtual bool on() = 0;
  virtual base::Error set(const std::string& program) = 0;
  // The program the entry starts, if there is an entry naming one.
  virtual std::optional<std::string> starts() = 0;
};

// The program path of a command line: the quoted text when it starts with a quote, else the
// text before the first space.
std::optional<std::string> runProgram(std::string_view command_line);

// The Windows Run entry and the on/off marker Windows' startup settings keep beside it.
class runValue final : public loginItem {
 public:
  explicit runValue(std::shared_ptr<platform::startupRegistry> registry) : registry_(std::move(registry)) {}
  base::Error clear() override;
  bool on() override;
  base::Error set(const std::string& program) override;
  std::optional<std::string> starts() override;

 private:
  const std::shared_ptr<platform::startupRegistry> registry_;
};

// An XDG autostart desktop file ("brae.desktop" in the given folder).
class xdgAutostart final : public loginItem {
 public:
  explicit xdgAutostart(std::filesystem::path folder) : folder_(std::move(folder)) {}
  base::Error clear() override;
  bool on() override;
  base::Error set(const std::string& program) override;
  std::optional<std::string> starts() override;

  std::filesystem::path file() const { return folder_ / "brae.desktop"; }

 private:
  const std::filesystem::path folder_;
};

// The login item and the running program's path.
class autostart {
 public:
  autostart() = default;
  autostart(std::shared_ptr<loginItem> item, std::string program)
      : item_(std::move(item)), program_(std::move(program)) {}

  base::Error set(bool on) const;
  // Points an enabled entry at this program when the one it names is gone; errors are ignored.
  void follow() const;
  bool on() const { return item_ && item_->on(); }

 private:
  std::shared_ptr<loginItem> item_;  // absent where there is none
  std::string program_;              // may be empty
};

// This platform's login item: the registry on Windows, ~/.config/autostart on Linux; absent
// when it cannot be had.
std::shared_ptr<loginItem> platformLoginItem();

// The running executable's path; empty when unknown.
std::string programPath();

}  // namespace brae::app
