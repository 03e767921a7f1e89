#include <windows.h>
#include <shellapi.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>

#include "base/format.h"
#include "platform/cmdline.h"
#include "platform/platform.h"
#include "platform/windows/win_util.h"

namespace brae::platform {
namespace {

using win::LastErrorText;
using win::Narrow;
using win::UniqueHandle;
using win::Widen;

bool ProcessIsElevated() {
  HANDLE raw = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
  const UniqueHandle token(raw);
  TOKEN_ELEVATION elevation{};
  DWORD size = 0;
  return ::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof(elevation), &size) &&
         elevation.TokenIsElevated != 0;
}

std::wstring ExecutablePath() {
  std::wstring path(MAX_PATH, L'\0');
  while (true) {
    const DWORD length = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0) return {};
    if (length < path.size()) {
      path.resize(length);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

std::shared_ptr<base::Chan<int>>& SignalTarget() {
  // The console control handler runs on a system thread and can reach only process-wide state.
  static std::shared_ptr<base::Chan<int>> target;
  return target;
}
std::mutex signal_mu;

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      std::lock_guard lock(signal_mu);
      if (const auto& target = SignalTarget()) target->TrySend(static_cast<int>(event));
      return TRUE;
    }
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      {
        std::lock_guard lock(signal_mu);
        if (const auto& target = SignalTarget()) target->TrySend(static_cast<int>(event));
      }
      // Windows ends the process as soon as this returns; the orderly shutdown on the main
      // thread ends it first (Windows allows a few seconds).
      ::Sleep(10000);
      return TRUE;
    }
    default:
      return FALSE;
  }
}

class ConsoleSignalNotifier final : public SignalNotifier {
 public:
  explicit ConsoleSignalNotifier(std::shared_ptr<base::Chan<int>> signals) {
    {
      std::lock_guard lock(signal_mu);
      SignalTarget() = std::move(signals);
    }
    ::SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  }
  ~ConsoleSignalNotifier() override {
    ::SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    std::lock_guard lock(signal_mu);
    SignalTarget().reset();
  }
};

}  // namespace

std::string_view Name() { return "windows"; }

void EnsureDesktopPrivilege(const std::vector<std::string>& args) {
  if (ProcessIsElevated()) return;
  const std::wstring path = ExecutablePath();
  if (path.empty()) return;
  // Each argument is quoted when it needs to be, so that it reaches the elevated process whole.
  std::string parameters;
  for (const auto& arg : args) {
    if (!parameters.empty()) parameters += ' ';
    parameters += QuoteWindowsArgument(arg);
  }
  ::ShellExecuteW(nullptr, L"runas", path.c_str(), Widen(parameters).c_str(), nullptr, SW_SHOWNORMAL);
  ::ExitProcess(0);
}

bool Elevated() { return ProcessIsElevated(); }

base::Result<int> RunElevated(const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
  const std::wstring path = ExecutablePath();
  if (path.empty()) return base::Errorf("platform: own path: %s", LastErrorText(::GetLastError()));
  std::string parameters;
  for (const auto& arg : args) {
    if (!parameters.empty()) parameters += ' ';
    parameters += QuoteWindowsArgument(arg);
  }
  const std::wstring wide_parameters = Widen(parameters);
  SHELLEXECUTEINFOW info{};
  info.cbSize = sizeof(info);
  info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC;
  info.lpVerb = L"runas";
  info.lpFile = path.c_str();
  info.lpParameters = wide_parameters.c_str();
  info.nShow = SW_HIDE;
  if (!::ShellExecuteExW(&info) || info.hProcess == nullptr) {
    return base::Errorf("platform: elevated start: %s", LastErrorText(::GetLastError()));
  }
  const UniqueHandle process(info.hProcess);
  if (::WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0) {
    return base::Error("platform: the elevated process did not end in time");
  }
  DWORD code = 0;
  if (!::GetExitCodeProcess(process.get(), &code)) {
    return base::Errorf("platform: exit code: %s", LastErrorText(::GetLastError()));
  }
  return static_cast<int>(code);
}

std::int64_t ProcessID() { return static_cast<std::int64_t>(::GetCurrentProcessId()); }

base::Result<bool> WaitForProcessEnd(std::int64_t pid, std::chrono::milliseconds timeout) {
  if (pid <= 0 || pid > static_cast<std::int64_t>(MAXDWORD)) return base::Errorf("platform: no process %d", pid);
  const HANDLE raw = ::OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
  if (raw == nullptr) {
    const DWORD code = ::GetLastError();
    if (code == ERROR_INVALID_PARAMETER) return true;  // no such process any more
    return base::Errorf("platform: watch process %d: %s", pid, LastErrorText(code));
  }
  const UniqueHandle process(raw);
  const DWORD waited = ::WaitForSingleObject(process.get(), static_cast<DWORD>(timeout.count()));
  if (waited == WAIT_OBJECT_0) return true;
  if (waited == WAIT_TIMEOUT) return false;
  return base::Errorf("platform: watch process %d: %s", pid, LastErrorText(::GetLastError()));
}

std::string Getenv(const std::string& name) {
  const std::wstring wide_name = Widen(name);
  const DWORD size = ::GetEnvironmentVariableW(wide_name.c_str(), nullptr, 0);
  if (size == 0) return {};
  std::wstring value(size, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(wide_name.c_str(), value.data(), size);
  value.resize(length);
  return Narrow(value);
}

base::Error StartDetached(const std::string& program, const std::vector<std::string>& args) {
  std::wstring command_line = Widen(WindowsCommandLine(program, args));
  STARTUPINFOW startup{};
  startup.cb = sizeof(startup);
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_SHOWNORMAL;
  PROCESS_INFORMATION process{};
  // With no directory part the program is looked up on the search path.
  const bool has_directory = program.find_first_of("\\/") != std::string::npos;
  const std::wstring application = has_directory ? Widen(program) : std::wstring();
  if (!::CreateProcessW(has_directory ? application.c_str() : nullptr, command_line.data(), nullptr,
                        nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &startup, &process)) {
    return base::Errorf("exec %s: %s", program, LastErrorText(::GetLastError()));
  }
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return {};
}

std::vector<std::string> AppWindowBrowsers() {
  std::vector<std::string> found;
  for (const char* variable : {"ProgramFiles(x86)", "ProgramFiles", "LocalAppData"}) {
    const std::string base_dir = Getenv(variable);
    if (base_dir.empty()) continue;
    for (const char* relative :
         {"Microsoft\\Edge\\Application\\msedge.exe", "Google\\Chrome\\Application\\chrome.exe"}) {
      const std::string candidate = base_dir + "\\" + relative;
      std::error_code error;
      if (std::filesystem::exists(std::filesystem::path(Widen(candidate)), error)) found.push_back(candidate);
    }
  }
  return found;
}

void OpenWithDefaultHandler(const std::string& url) {
  [[maybe_unused]] const auto ignored = StartDetached("rundll32", {"url.dll,FileProtocolHandler", url});
}

base::Result<std::unique_ptr<SignalNotifier>> SignalNotifier::Start(
    std::shared_ptr<base::Chan<int>> signals) {
  std::unique_ptr<SignalNotifier> notifier = std::make_unique<ConsoleSignalNotifier>(std::move(signals));
  return notifier;
}

}  // namespace brae::platform

#include <dpapi.h>

namespace brae::platform {
namespace {

struct LocalFreeDeleter {
  void operator()(BYTE* data) const { ::LocalFree(data); }
};

base::Result<std::string> RunDataProtection(std::string_view input, bool protect) {
  DATA_BLOB in{static_cast<DWORD>(input.size()), reinterpret_cast<BYTE*>(const_cast<char*>(input.data()))};
  DATA_BLOB out{};
  const BOOL ok = protect ? ::CryptProtectData(&in, L"brae", nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out)
                          : ::CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out);
  if (!ok) {
    return base::Errorf("protect: %s: %s", protect ? "CryptProtectData" : "CryptUnprotectData",
                        LastErrorText(::GetLastError()));
  }
  const std::unique_ptr<BYTE, LocalFreeDeleter> owned(out.pbData);
  return std::string(reinterpret_cast<const char*>(out.pbData), out.cbData);
}

}  // namespace

base::Result<std::string> Protect(std::string_view plain) { return RunDataProtection(plain, true); }
base::Result<std::string> Unprotect(std::string_view sealed) { return RunDataProtection(sealed, false); }

}  // namespace brae::platform
