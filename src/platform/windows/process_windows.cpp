#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "base/format.h"
#include "platform/cmdline.h"
#include "platform/process.h"
#include "platform/windows/win_util.h"

namespace brae::platform {
namespace {

using win::LastErrorText;
using win::UniqueHandle;
using win::Widen;

// Output beyond this is read and dropped, so a chatty child cannot fill our memory.
constexpr std::size_t kMaxOutput = 4 << 20;
// How often the pipe is looked at while the child runs.
constexpr DWORD kPollMillis = 10;
constexpr DWORD kPipeSize = 64 << 10;

base::Error Failure(const std::string& program, const char* step) {
  return base::Errorf("platform: run %q: %s: %s", program, step, LastErrorText(::GetLastError()));
}

// The attribute list that limits what the child inherits to the handles given.
class InheritedHandles {
 public:
  explicit InheritedHandles(std::array<HANDLE, 2> handles) : handles_(handles) {
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    storage_.resize(size / sizeof(std::uint64_t) + 1);
    list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    ok_ = ::InitializeProcThreadAttributeList(list_, 1, 0, &size) &&
          ::UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                      sizeof(HANDLE) * handles_.size(), nullptr, nullptr);
  }
  ~InheritedHandles() {
    if (list_ != nullptr) ::DeleteProcThreadAttributeList(list_);
  }
  InheritedHandles(const InheritedHandles&) = delete;
  InheritedHandles& operator=(const InheritedHandles&) = delete;

  bool ok() const { return ok_; }
  LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

 private:
  std::array<HANDLE, 2> handles_;
  std::vector<std::uint64_t> storage_;  // aligned for the list
  LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
  bool ok_ = false;
};

// Reads what the pipe holds now; false once the writers are gone.
bool ReadAvailable(HANDLE pipe, std::string& output) {
  std::array<char, 4096> buffer{};
  while (true) {
    DWORD available = 0;
    if (!::PeekNamedPipe(pipe, nullptr, 0, nullptr, &available, nullptr)) return false;
    if (available == 0) return true;
    DWORD got = 0;
    const DWORD want = std::min<DWORD>(available, static_cast<DWORD>(buffer.size()));
    if (!::ReadFile(pipe, buffer.data(), want, &got, nullptr)) return false;
    const auto room = kMaxOutput - std::min(kMaxOutput, output.size());
    output.append(buffer.data(), std::min<std::size_t>(room, got));
  }
}

}  // namespace

base::Result<ProcessResult> RunHidden(const std::string& program, const std::vector<std::string>& args,
                                      std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  if (program.find('"') != std::string::npos) return base::Errorf("platform: run %q: bad program name", program);
  for (const auto& arg : args) {
    if (arg.find('\0') != std::string::npos) return base::Errorf("platform: run %q: argument holds a NUL", program);
  }

  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE raw_read = nullptr;
  HANDLE raw_write = nullptr;
  if (!::CreatePipe(&raw_read, &raw_write, &inheritable, kPipeSize)) return Failure(program, "pipe");
  const UniqueHandle read_end(raw_read);
  UniqueHandle write_end(raw_write);
  ::SetHandleInformation(read_end.get(), HANDLE_FLAG_INHERIT, 0);
  UniqueHandle null_device(::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         &inheritable, OPEN_EXISTING, 0, nullptr));
  if (null_device.get() == INVALID_HANDLE_VALUE) return Failure(program, "open NUL");

  const InheritedHandles inherited({write_end.get(), null_device.get()});
  if (!inherited.ok()) return Failure(program, "handle list");

  // A job ends the child together with whatever it started, on a timeout and when we are done.
  const UniqueHandle job(::CreateJobObjectW(nullptr, nullptr));
  if (job) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof(limits));
  }

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof(startup);
  startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
  startup.StartupInfo.wShowWindow = SW_HIDE;
  startup.StartupInfo.hStdInput = null_device.get();
  startup.StartupInfo.hStdOutput = write_end.get();
  startup.StartupInfo.hStdError = null_device.get();
  startup.lpAttributeList = inherited.get();

  std::wstring command_line = Widen(WindowsCommandLine(program, args));
  // With no directory part the program is looked up on the search path.
  const bool has_directory = program.find_first_of("\\/") != std::string::npos;
  const std::wstring application = has_directory ? Widen(program) : std::wstring();
  PROCESS_INFORMATION process{};
  if (!::CreateProcessW(has_directory ? application.c_str() : nullptr, command_line.data(), nullptr, nullptr,
                        TRUE, CREATE_NO_WINDOW | CREATE_SUSPENDED | EXTENDED_STARTUPINFO_PRESENT, nullptr,
                        nullptr, &startup.StartupInfo, &process)) {
    return Failure(program, "start");
  }
  const UniqueHandle child(process.hProcess);
  const UniqueHandle child_thread(process.hThread);
  const bool in_job = job && ::AssignProcessToJobObject(job.get(), child.get());
  ::ResumeThread(child_thread.get());
  write_end.reset();
  null_device.reset();

  ProcessResult result;
  bool stream_open = true;
  while (true) {
    if (stream_open) stream_open = ReadAvailable(read_end.get(), result.output);
    const auto remaining =
        std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (remaining <= 0) {
      if (in_job) ::TerminateJobObject(job.get(), 1);
      ::TerminateProcess(child.get(), 1);
      ::WaitForSingleObject(child.get(), INFINITE);
      return base::Errorf("platform: run %q: i/o timeout after %v", program, timeout);
    }
    const DWORD wait = static_cast<DWORD>(std::min<long long>(remaining, kPollMillis));
    if (::WaitForSingleObject(child.get(), wait) == WAIT_OBJECT_0) break;
  }
  // The child is gone; take what it left in the pipe but do not wait for anything it started.
  if (stream_open) ReadAvailable(read_end.get(), result.output);
  DWORD exit_code = 0;
  ::GetExitCodeProcess(child.get(), &exit_code);
  result.exit_code = static_cast<int>(exit_code);
  return result;
}

}  // namespace brae::platform
