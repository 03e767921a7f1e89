#include "app/autostart.h"

#include <system_error>

#include "base/files.h"
#include "base/format.h"
#include "base/text.h"
#include "platform/platform.h"

namespace brae::app {
namespace {

std::string runCommandFor(const std::string& program) { return "\"" + program + "\" -window=false"; }

// Desktop-entry Exec quoting: inside double quotes, these four are escaped with a backslash.
std::string execQuoted(const std::string& program) {
  std::string out = "\"";
  for (const char c : program) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The program of an Exec line: the quoted argument with its escapes undone, or the first word.
std::optional<std::string> execProgram(std::string_view exec) {
  if (exec.empty() || exec.front() != '"') return runProgram(exec);
  std::string out;
  for (std::size_t i = 1; i < exec.size() && exec[i] != '"'; ++i) {
    if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
    out += exec[i];
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The value of `key=` in the desktop file, if present.
std::optional<std::string> desktopValue(const std::string& text, std::string_view key) {
  for (const auto& line : base::Split(text, "\n")) {
    const std::string_view trimmed = base::TrimSpace(line);
    if (trimmed.size() > key.size() && trimmed.substr(0, key.size()) == key && trimmed[key.size()] == '=') {
      return std::string(base::TrimSpace(trimmed.substr(key.size() + 1)));
    }
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> runProgram(std::string_view command_line) {
  const std::string_view text = base::TrimSpace(command_line);
  std::string_view path;
  if (!text.empty() && text.front() == '"') {
    const std::string_view rest = text.substr(1);
    path = rest.substr(0, rest.find('"'));
  } else {
    path = text.substr(0, text.find(' '));
  }
  if (path.empty()) return std::nullopt;
  return std::string(path);
}

base::Error runValue::clear() { return registry_->deleteRunCommand(); }

bool runValue::on() {
  if (!registry_->runCommand()) return false;
  const auto marker = registry_->approvedMarker();
  // Windows' startup settings switch an entry off with the lowest bit of the marker's first byte.
  return !marker || marker->empty() || (static_cast<unsigned char>(marker->front()) & 1U) == 0;
}

base::Error runValue::set(const std::string& program) {
  if (auto err = registry_->writeRunCommand(runCommandFor(program))) return err;
  registry_->deleteApprovedMarker();
  return {};
}

std::optional<std::string> runValue::starts() {
  const auto command = registry_->runCommand();
  if (!command) return std::nullopt;
  return runProgram(*command);
}

base::Error xdgAutostart::clear() {
  std::error_code error;
  std::filesystem::remove(file(), error);
  if (error) return base::Errorf("autostart: remove %s: %s", file().string(), error.message());
  return {};
}

bool xdgAutostart::on() {
  const auto text = base::ReadFile(file());
  if (!text.ok()) return false;
  // Desktops switch an entry off with either key instead of removing the file.
  return desktopValue(*text, "Hidden") != "true" && desktopValue(*text, "X-GNOME-Autostart-enabled") != "false";
}

base::Error xdgAutostart::set(const std::string& program) {
  std::error_code error;
  std::filesystem::create_directories(folder_, error);
  if (error) return base::Errorf("autostart: create %s: %s", folder_.string(), error.message());
  const std::string text = "[Desktop Entry]\nType=Application\nName=Brae\nExec=" + execQuoted(program) +
                           " -window=false\nTerminal=false\nX-GNOME-Autostart-enabled=true\n";
  return base::WriteFileAtomic(file(), text);
}

std::optional<std::string> xdgAutostart::starts() {
  const auto text = base::ReadFile(file());
  if (!text.ok()) return std::nullopt;
  const auto exec = desktopValue(*text, "Exec");
  if (!exec) return std::nullopt;
  return execProgram(*exec);
}

base::Error autostart::set(bool on) const {
  if (!item_) return base::Errorf("no way to be started at login here");
  if (!on) return item_->clear();
  if (program_.empty()) return base::Errorf("cannot tell where this program is kept");
  return item_->set(program_);
}

void autostart::follow() const {
  if (!item_ || program_.empty() || !item_->on()) return;
  const auto named = item_->starts();
  if (!named || *named == program_) return;
  std::error_code error;
  const auto status = std::filesystem::status(*named, error);
  // Only a file that is certainly gone moves the entry; another copy, or doubt, leaves it.
  if (status.type() != std::filesystem::file_type::not_found) return;
  static_cast<void>(item_->set(program_));
}

std::shared_ptr<loginItem> platformLoginItem() {
#ifdef _WIN32
  return std::make_shared<runValue>(platform::OpenStartupRegistry());
#else
  std::filesystem::path config = platform::Getenv("XDG_CONFIG_HOME");
  if (config.empty() || !config.is_absolute()) {
    const std::string home = platform::Getenv("HOME");
    if (home.empty()) return nullptr;
    config = std::filesystem::path(home) / ".config";
  }
  return std::make_shared<xdgAutostart>(config / "autostart");
#endif
}

std::string programPath() { return platform::ProgramPath(); }

}  // namespace brae::app
