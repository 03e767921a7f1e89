#include "app/entry.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "app/app.h"
#include "app/constants.h"
#include "app/killswitch.h"
#include "app/netchange.h"
#include "app/quit.h"
#include "app/remote.h"
#include "app/server.h"
#include "app/sysproxy.h"
#include "app/tray.h"
#include "app/tunnel.h"
#include "app/window.h"
#include "base/chan.h"
#include "base/flags.h"
#include "base/log.h"
#include "base/text.h"
#include "core/core.h"
#include "platform/platform.h"
#include "tunfwd/device.h"

namespace brae::app {
namespace {

// On Windows a start opens the TUN adapter first. On Linux, the workbench, the adapter would
// capture the whole network namespace of the machine, so it is opened only when asked for.
#ifdef _WIN32
constexpr bool kTunByDefault = true;
#else
constexpr bool kTunByDefault = false;
#endif

// How long `-quit` waits for the running instance's orderly shutdown (its own bound is a few
// seconds) before it gives up.
constexpr auto kQuitPatience = std::chrono::seconds(30);
constexpr auto kElevatedPatience = std::chrono::minutes(5);
constexpr int kNoneRunning = 3;

struct Flags {
  std::string api;
  bool window = true;
  std::string mirror;
  std::string apis;
  std::string reportEvery;
  std::string watchEvery;
  bool tun = kTunByDefault;
  bool quit = false;
  bool removeAdapter = false;
};

// The seconds of -report-every and -watch-every: a whole number from 0 to a day.
std::optional<int> reportSeconds(std::string_view text) {
  int seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  if (ec != std::errc() || end != text.data() + text.size() || seconds < 0 || seconds > 86400) return std::nullopt;
  return seconds;
}

// Parses the flags; a value means the process ends with that status.
std::optional<int> parseFlags(const std::string& program, const std::vector<std::string>& args,
                              Flags& flags) {
  base::FlagSet set(program);
  set.String(&flags.api, "api", "", "control plane; empty reads the remote config");
  set.Bool(&flags.window, "window", true, "open the app window on start");
  set.String(&flags.mirror, "mirror", "",
             "development: read the config blob from this loopback URL only");
  set.String(&flags.apis, "apis", "",
             "development: more control-plane origins on this machine to choose between, "
             "comma-separated");
  set.String(&flags.reportEvery, "report-every", "0",
             "development: seconds between usage reports, whatever the control plane asks, and "
             "at most between looks at the control-plane origins; 0 keeps their pace");
  set.String(&flags.watchEvery, "watch-every", "0",
             "development: seconds between probes of the live line; 0 keeps its pace");
  set.Bool(&flags.tun, "tun", kTunByDefault,
           "open the TUN adapter when connecting (as administrator); the system proxy when off or when it fails");
  set.Bool(&flags.quit, "quit", false,
           "ask the running instance to quit and wait until it has ended (the installer's update and "
           "removal); exit status 3 when none was running");
  set.Bool(&flags.removeAdapter, "remove-adapter", false,
           "remove the TUN adapter and its driver if they are left on this computer (the uninstaller)");
  const auto parsed = set.Parse(args);
  switch (parsed.outcome) {
    case base::FlagSet::Outcome::kOk:
      for (const auto& [name, value] : {std::pair{"report-every", flags.reportEvery}, std::pair{"watch-every", flags.watchEvery}}) {
        if (!reportSeconds(value)) {
          std::cerr << "invalid value \"" << value << "\" for flag -" << name << ": not a number of seconds\n"
                    << set.Usage();
          return 2;
        }
      }
      return std::nullopt;
    case base::FlagSet::Outcome::kHelp:
      std::cerr << "Brae " << BRAE_VERSION << '\n' << set.Usage();
      return 0;
    case base::FlagSet::Outcome::kError:
      std::cerr << parsed.error << '\n' << set.Usage();
      return 2;
  }
  return 2;
}

// `-quit`: 0 once the running instance has ended, kNoneRunning when there was none (a proxy
// setting that a crashed run left behind is given back then, as a start would), 1 on failure.
int quitRunningInstance() {
  const auto quit = quitRunning(kControlHost, kControlPort, kQuitPatience);
  if (!quit.ok()) {
    base::Diag(quit.error().Text());
    return 1;
  }
  if (*quit) return 0;
  recoverSystemProxy();
  return kNoneRunning;
}

// `-remove-adapter`: asks for administrator rights only when there is something to remove.
int removeAdapter(const std::vector<std::string>& args) {
  const auto left = tunfwd::AdapterLeft(tunfwd::DeviceSettings{}.name);
  if (!left.ok()) {
    base::Diag(left.error().Text());
    return 0;  // no Wintun here: nothing of it to remove
  }
  if (!*left) return 0;
  if (!platform::Elevated()) {
    const auto status = platform::RunElevated(args, kElevatedPatience);
    if (!status.ok()) base::Diag(status.error().Text());
    return status.value_or(1);
  }
  if (auto err = tunfwd::RemoveAdapter(tunfwd::DeviceSettings{}.name)) {
    base::Diag(err.Text());
    return 1;
  }
  return 0;
}

}  // namespace

int Main(int argc, char** argv) {
  const std::vector<std::string> args(argv + std::min(argc, 1), argv + argc);
  // The tunnel helper role has nothing to do in this build; it must end before anything runs.
  if (args.size() >= 2 && args[0] == "--tun-helper") return 0;

  // The installer's requests run with the rights they were started with.
  Flags flags;
  if (auto status = parseFlags(argc > 0 ? argv[0] : "brae", args, flags)) return *status;
  if (flags.quit) return quitRunningInstance();
  if (flags.removeAdapter) return removeAdapter(args);

  platform::EnsureDesktopPrivilege(args);
  const std::string mirror_override = mirrorOverride(flags.mirror);

  if (alreadyRunning()) {
    if (flags.window) openWindow("http://" + std::string(kControlHost) + ":" + std::to_string(kControlPort));
    return 0;
  }

  recoverSystemProxy();
  recoverKillSwitch();
  const auto provisioning = provisioning::Load();
  if (!provisioning.ok()) {
    base::Diag(provisioning.error().Text());
    return 1;
  }
  const auto settings = remoteSettings(*provisioning, mirror_override);
  const auto remote = refreshRemoteConfig(remoteConfigPath(), settings);
  const auto plane = controlPlane(flags.api, remote.config, *provisioning);

  // No proxy core is linked in yet: dials fail with a clear error until it is.
  client::Options options;
  if (const int every = reportSeconds(flags.reportEvery).value_or(0); every > 0) {
    options.reportFirst = std::chrono::seconds(every);
    options.reportPeriod = std::chrono::seconds(every);
    options.originProbeGap = std::chrono::seconds(every);
  }
  if (const int every = reportSeconds(flags.watchEvery).value_or(0); every > 0) {
    options.watchPeriod = std::chrono::seconds(every);
  }
  auto made = newApp(plane.origin, plane.invite, *provisioning, std::make_shared<core::Core>(), std::move(options));
  if (!made.ok()) {
    base::Diag(made.error().Text());
    return 1;
  }
  const std::shared_ptr<App> app = std::move(made).value();
  if (!flags.tun) {
    app->routes.openTun = [](int, const std::vector<std::string>&) -> base::Result<std::unique_ptr<Forwarder>> {
      return base::Error("tunfwd: the tunnel adapter is switched off (-tun=false)");
    };
  }
  app->remote = settings;
  {
    std::lock_guard lock(app->mu);
    app->apiPinned = !base::TrimSpace(flags.api).empty();
    app->devAPIs = !base::TrimSpace(flags.apis).empty();
  }
  if (!base::TrimSpace(flags.apis).empty()) app->eng->SetExtraAPIs(flags.apis);
  setNotice(*app, remote.config);
  app->eng->ApplyConfigExtra(remote.config.extra);
  app->startTask([app = app.get(), failed = !remote.fresh](const base::Context& ctx) {
    watchRemote(*app, failed, ctx);
  }, "remote");
  app->startTask([app = app.get()](const base::Context& ctx) { watchNetwork(*app, ctx); }, "netchange");
  app->startTask([app = app.get()](const base::Context& ctx) { watchKillSwitch(*app, ctx); }, "killswitch");

  // Before the URL is printed: whoever reads it may signal at once.
  const auto signals = std::make_shared<base::Chan<int>>(1);
  auto notifier = platform::SignalNotifier::Start(signals);
  if (!notifier.ok()) base::Diag(notifier.error().Text());

  // A quit request ends the program the same way as a signal.
  ControlServer server(app, [signals] { signals->TrySend(0); });
  const auto port = server.Listen(kControlHost, kControlPort);
  if (!port.ok()) {
    base::Diag(port.error().Text());
    return 1;
  }
  const std::string url = "http://" + std::string(kControlHost) + ":" + std::to_string(*port);
  std::cout << url << std::endl;

  if (flags.window) {
    app->startTask([url](const base::Context&) { openWindow(url); }, "window");
  } else {
    app->startTask([app = app.get()](const base::Context& ctx) { resumeAtLogin(*app, ctx); }, "resume");
  }
  server.Serve();

  bool server_stopped = true;
  bool tasks_stopped = true;
  std::once_flag quit_once;
  const auto quit = [&] {
    std::call_once(quit_once, [&] {
      server_stopped = server.Shutdown(kShutdownGrace);
      tasks_stopped = app->shutdown(kShutdownGrace);
    });
  };
  runUntilQuit(*app, url, *signals, quit);
  quit();
  if (!server_stopped || !tasks_stopped) {
    // Requests or tasks still running (a dial, a request to the service) hold on to the server
    // and the record; the traffic is already off the service, so end without waiting for them.
    std::cout.flush();
    std::_Exit(0);
  }
  return 0;
}

}  // namespace brae::app
