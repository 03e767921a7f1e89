#include <windows.h>
#include <shellapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "app/account.h"
#include "app/app.h"
#include "app/autostart.h"
#include "app/bar.h"
#include "app/netchange.h"
#include "app/tray.h"
#include "app/trayicon.h"
#include "app/window.h"
#include "base/context.h"
#include "base/format.h"
#include "base/log.h"
#include "platform/windows/win_util.h"

namespace brae::app {
namespace {

using platform::win::LastErrorText;
using platform::win::Widen;
using SteadyClock = std::chrono::steady_clock;

constexpr UINT kIconMessage = WM_APP + 1;
constexpr UINT kDrawMessage = WM_APP + 2;
constexpr UINT kRedrawMessage = WM_APP + 3;
constexpr UINT kIconID = 1;
constexpr UINT kToggle = 1;
constexpr UINT kShow = 2;
constexpr UINT kAutostart = 3;
constexpr UINT kQuit = 4;
constexpr UINT kKillSwitch = 5;
constexpr UINT kFirstLine = 100;
constexpr int kRedrawTicks = 15;
constexpr auto kTick = std::chrono::seconds(1);
constexpr auto kSecondPoke = std::chrono::milliseconds(150);
constexpr auto kLaunchPause = std::chrono::seconds(3);
constexpr auto kPointPause = std::chrono::seconds(5);

HICON iconOf(const trayImage& image) {
  auto bits = trayIconBits(image);
  return ::CreateIconFromResourceEx(bits.data(), static_cast<DWORD>(bits.size()), TRUE, 0x30000, image.width,
                                    image.height, LR_DEFAULTCOLOR);
}

// Finds the web interface's application window and brings it forward.
bool raiseWindow() {
  HWND found = nullptr;
  while ((found = ::FindWindowExW(nullptr, found, L"Chrome_WidgetWin_1", L"Brae")) != nullptr) {
    if (!::IsWindowVisible(found)) continue;
    if (::IsIconic(found)) ::ShowWindow(found, SW_RESTORE);
    ::SetForegroundWindow(found);
    return true;
  }
  return false;
}

// Wakes the watcher early (a poke) or for good (done). Shared with action tasks that may end
// after the tray is gone.
struct Waker {
  std::mutex mu;
  std::condition_variable changed;
  bool poked = false;
  bool done = false;

  void poke() {
    std::lock_guard lock(mu);
    poked = true;
    changed.notify_all();
  }
  void close() {
    std::lock_guard lock(mu);
    done = true;
    changed.notify_all();
  }
  // False once done.
  bool wait(std::chrono::steady_clock::duration timeout) {
    std::unique_lock lock(mu);
    changed.wait_for(lock, timeout, [this] { return poked || done; });
    poked = false;
    return !done;
  }
};

class tray;
// The window procedure reaches the one tray of the process through this.
std::atomic<tray*> current{nullptr};

class tray {
 public:
  tray(std::shared_ptr<bar> model, std::function<void()> quit) : src_(std::move(model)), quit_(std::move(quit)) {}
  ~tray() {
    waker_->close();
    if (watcher_.joinable()) watcher_.join();
    current.store(nullptr);
    if (wnd_ != nullptr && ::IsWindow(wnd_)) ::DestroyWindow(wnd_);
  }
  tray(const tray&) = delete;
  tray& operator=(const tray&) = delete;

  base::Error create();
  void run();
  HWND window() const { return wnd_; }
  LRESULT handle(UINT message, WPARAM wparam, LPARAM lparam);

 private:
  trayFrame look() {
    const barView view = src_->look();
    const auto [up, down] = src_->rates();
    return trayFrameOf(up, down, view);
  }
  void see(trayFrame frame);
  void watch();
  void post(UINT message) const { ::PostMessageW(wnd_, message, 0, 0); }
  void act(std::function<void()> action);
  void draw(bool forced);
  void remove();
  void menu();
  void choose(UINT command, const trayFrame& frame);
  void show();
  void pointedAt();

  const std::shared_ptr<bar> src_;  // shared with action tasks that may outlive the tray
  std::function<void()> quit_;
  HWND wnd_ = nullptr;
  UINT taskbarCreated_ = 0;
  trayFrame shown_;
  int side_ = 0;
  std::string tip_;
  bool menuUp_ = false;
  bool closing_ = false;
  SteadyClock::time_point launched_{};
  SteadyClock::time_point pointed_{};
  std::once_flag gone_;
  std::atomic<bool> added_{false};
  std::mutex nextMu_;
  std::optional<trayFrame> next_;  // guarded by nextMu_: the frame waiting to be drawn
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  std::thread watcher_;
};

LRESULT CALLBACK trayProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
  tray* owner = current.load();
  if (owner == nullptr || owner->window() == nullptr || owner->window() != window) {
    return ::DefWindowProcW(window, message, wparam, lparam);
  }
  return owner->handle(message, wparam, lparam);
}

base::Error tray::create() {
  ::SetProcessDPIAware();
  current.store(this);
  const HINSTANCE module = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW window_class{};
  window_class.cbSize = sizeof(window_class);
  window_class.lpfnWndProc = trayProc;
  window_class.hInstance = module;
  window_class.lpszClassName = L"BraeTray";
  if (::RegisterClassExW(&window_class) == 0) {
    return base::Errorf("RegisterClassEx: %s", LastErrorText(::GetLastError()));
  }
  wnd_ = ::CreateWindowExW(0, L"BraeTray", L"BraeTray", 0, 0, 0, 0, 0, nullptr, nullptr, module, nullptr);
  if (wnd_ == nullptr) return base::Errorf("CreateWindowEx: %s", LastErrorText(::GetLastError()));
  taskbarCreated_ = ::RegisterWindowMessageW(L"TaskbarCreated");
  if (taskbarCreated_ != 0) ::ChangeWindowMessageFilterEx(wnd_, taskbarCreated_, MSGFLT_ALLOW, nullptr);
  ::ChangeWindowMessageFilterEx(wnd_, kIconMessage, MSGFLT_ALLOW, nullptr);
  {
    std::lock_guard lock(nextMu_);
    next_ = look();
  }
  draw(false);
  return {};
}

void tray::run() {
  watcher_ = std::thread([this] { watch(); });
  MSG message{};
  while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&message);
    ::DispatchMessageW(&message);
  }
  remove();
}

void tray::watch() {
  for (int tick = 1;; ++tick) {
    see(look());
    if (tick % kRedrawTicks == 0) post(kRedrawMessage);
    if (!waker_->wait(kTick)) return;
  }
}

void tray::see(trayFrame frame) {
  {
    std::lock_guard lock(nextMu_);
    if (next_ && added_.load() && *next_ == frame) return;
    next_ = std::move(frame);
  }
  post(kDrawMessage);
}

void tray::act(std::function<void()> action) {
  App& app = src_->application();
  app.startTask([waker = waker_, action = std::move(action)](const base::Context&) {
    action();
    waker->poke();
  });
  app.startTask([waker = waker_](const base::Context& ctx) {
    if (!ctx.WaitFor(kSecondPoke)) waker->poke();
  });
}

void tray::draw(bool forced) {
  std::optional<trayFrame> waiting;
  {
    std::lock_guard lock(nextMu_);
    waiting = next_;
  }
  if (!waiting || closing_) return;
  const trayFrame previous = std::exchange(shown_, std::move(*waiting));
  const int side = std::clamp(::GetSystemMetrics(SM_CXSMICON), 16, 128);
  const std::string tip = trayTip(shown_);
  const bool unchanged = side == side_ && previous.Tone == shown_.Tone && previous.IconUp == shown_.IconUp &&
                         previous.IconDown == shown_.IconDown && tip == tip_;
  if (unchanged && !forced && added_.load()) return;

  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = wnd_;
  data.uID = kIconID;
  data.uFlags = NIF_MESSAGE | NIF_TIP;
  data.uCallbackMessage = kIconMessage;
  const std::wstring wide_tip = Widen(tip);
  std::copy_n(wide_tip.begin(), std::min<std::size_t>(wide_tip.size(), std::size(data.szTip) - 1), data.szTip);
  const HICON icon = iconOf(trayIcon(shown_.Tone, shown_.IconUp, shown_.IconDown, side));
  if (icon != nullptr) {
    data.uFlags |= NIF_ICON;
    data.hIcon = icon;
  }
  const bool was_added = added_.load();
  bool ok = ::Shell_NotifyIconW(was_added ? NIM_MODIFY : NIM_ADD, &data) != FALSE;
  if (!ok) ok = ::Shell_NotifyIconW(was_added ? NIM_ADD : NIM_MODIFY, &data) != FALSE;
  if (icon != nullptr) ::DestroyIcon(icon);  // the shell keeps its own copy
  added_.store(ok);
  if (ok && icon != nullptr) {
    side_ = side;
    tip_ = tip;
  } else {
    side_ = 0;
    tip_.clear();
  }
}

void tray::remove() {
  if (closing_) return;
  closing_ = true;
  NOTIFYICONDATAW data{};
  data.cbSize = sizeof(data);
  data.hWnd = wnd_;
  data.uID = kIconID;
  data.uCallbackMessage = kIconMessage;
  ::Shell_NotifyIconW(NIM_DELETE, &data);
  added_.store(false);
}

LRESULT tray::handle(UINT message, WPARAM wparam, LPARAM lparam) {
  if (taskbarCreated_ != 0 && message == taskbarCreated_) {
    added_.store(false);
    draw(true);
    return 0;
  }
  switch (message) {
    case WM_DESTROY:
      remove();
      std::call_once(gone_, [this] { waker_->close(); });
      ::PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      ::DestroyWindow(wnd_);
      return 0;
    case WM_QUERYENDSESSION:
      return 1;
    case WM_POWERBROADCAST:
      // Connections made before the sleep are dead even on the same network.
      if (wparam == PBT_APMRESUMEAUTOMATIC) noteResume(src_->application());
      return TRUE;
    case WM_ENDSESSION:
      if (wparam != 0) {
        remove();
        quit_();
        ::DestroyWindow(wnd_);
      }
      return 0;
    case WM_COMMAND:
      // The menu's commands sent as messages (automation and tests) act as if chosen.
      if (HIWORD(wparam) == 0 && lparam == 0) choose(LOWORD(wparam), shown_);
      return 0;
    case kIconMessage:
      switch (LOWORD(static_cast<DWORD>(lparam))) {
        case WM_CONTEXTMENU:
        case WM_RBUTTONUP:
          menu();
          break;
        case WM_MOUSEMOVE:
          pointedAt();
          break;
        case WM_LBUTTONUP:
          show();
          break;
        default:
          break;
      }
      return 0;
    case kDrawMessage:
      draw(false);
      return 0;
    case kRedrawMessage:
      draw(true);
      return 0;
    default:
      return ::DefWindowProcW(wnd_, message, wparam, lparam);
  }
}

void tray::menu() {
  if (menuUp_ || closing_) return;
  menuUp_ = true;
  struct Lower {
    bool& flag;
    ~Lower() { flag = false; }
  } lower{menuUp_};
  pointedAt();
  const trayFrame frame = shown_;
  const HMENU popup = ::CreatePopupMenu();
  if (popup == nullptr) return;
  const auto item = [](HMENU into, UINT flags, UINT_PTR command, const std::string& text) {
    ::AppendMenuW(into, MF_STRING | flags, command, Widen(trayMenuText(text)).c_str());
  };
  item(popup, MF_GRAYED, 0, frame.Head);
  if (!frame.Detail.empty()) item(popup, MF_GRAYED, 0, frame.Detail);
  ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
  item(popup, frame.Busy ? MF_GRAYED : 0, kToggle, frame.Toggle);
  if (const HMENU route = ::CreatePopupMenu(); route != nullptr) {
    for (std::size_t i = 0; i < frame.Lines.size(); ++i) {
      item(route, frame.Lines[i].On ? MF_CHECKED : 0, kFirstLine + i, frame.Lines[i].Title);
    }
    item(popup, MF_POPUP, reinterpret_cast<UINT_PTR>(route), frame.Route);
  }
  ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
  item(popup, MF_GRAYED, 0, frame.Plan);
  item(popup, 0, kShow, "打开主界面");
  ::SetMenuDefaultItem(popup, kShow, FALSE);
  item(popup, frame.Autostart ? MF_CHECKED : 0, kAutostart, "开机自启动");
  item(popup, frame.KillSwitch ? MF_CHECKED : 0, kKillSwitch, "断网保护");
  ::AppendMenuW(popup, MF_SEPARATOR, 0, nullptr);
  item(popup, 0, kQuit, "退出 Brae");

  POINT cursor{};
  ::GetCursorPos(&cursor);
  ::SetForegroundWindow(wnd_);
  const auto command = static_cast<UINT>(::TrackPopupMenu(
      popup, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN | TPM_NONOTIFY | TPM_RETURNCMD, cursor.x, cursor.y, 0, wnd_, nullptr));
  ::PostMessageW(wnd_, WM_NULL, 0, 0);
  ::DestroyMenu(popup);  // with its sub-menu
  choose(command, frame);
}

void tray::choose(UINT command, const trayFrame& frame) {
  if (command == kToggle) {
    act([model = src_, live = frame.Live] { model->toggle(live); });
  } else if (command == kShow) {
    show();
  } else if (command == kAutostart) {
    act([model = src_, on = !frame.Autostart] { model->autostart(on); });
  } else if (command == kKillSwitch) {
    act([model = src_, on = !frame.KillSwitch] { model->killSwitch(on); });
  } else if (command == kQuit) {
    ::DestroyWindow(wnd_);
  } else if (command >= kFirstLine && command - kFirstLine < frame.Lines.size()) {
    act([model = src_, id = frame.Lines[command - kFirstLine].ID] { model->pick(id); });
  }
}

void tray::show() {
  if (raiseWindow()) return;
  const auto now = SteadyClock::now();
  if (launched_ != SteadyClock::time_point{} && now - launched_ < kLaunchPause) return;
  launched_ = now;
  src_->application().startTask([url = src_->url()](const base::Context&) { openWindow(url); });
}

void tray::pointedAt() {
  const auto now = SteadyClock::now();
  if (pointed_ != SteadyClock::time_point{} && now - pointed_ < kPointPause) return;
  pointed_ = now;
  App& app = src_->application();
  app.startTask([&app](const base::Context&) { refreshIfStale(app); });
}

}  // namespace

void runUntilQuit(App& app, const std::string& url, base::Chan<int>& signals, const std::function<void()>& quit) {
  const autostart startup(platformLoginItem(), programPath());
  startup.follow();
  tray icon(std::make_shared<bar>(app, url, startup), quit);
  if (auto err = icon.create()) {
    base::Diag("tray: " + err.Text());
    signals.Recv();
    return;
  }
  auto stop = base::Context::WithCancel(base::Context::Background());
  std::thread signal_watch([&signals, &stop, window = icon.window()] {
    if (signals.Recv(stop.context)) ::PostMessageW(window, WM_CLOSE, 0, 0);
  });
  icon.run();
  stop.cancel();
  signal_watch.join();
}

}  // namespace brae::app
