#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "platform/process.h"
#include "platform/windows/win_util.h"
#include "tunfwd/stack_socket.h"

namespace brae::tunfwd::sock {
namespace {

using namespace std::chrono_literals;

// A fresh address on a new adapter can take a moment before the system lets us bind it.
constexpr int kBindAttempts = 50;
constexpr auto kBindRetryGap = 100ms;
constexpr auto kFirewallTimeout = 15s;
constexpr const char* kFirewallRule = "name=Brae-TUN";

base::Error wsaError(std::string_view what) {
  return base::Errorf("tunfwd: %s: %s", what, platform::win::LastErrorText(static_cast<DWORD>(WSAGetLastError())));
}

SOCKET raw(Handle handle) { return static_cast<SOCKET>(handle); }

// Winsock counts its users; the stack is one for as long as the program runs.
bool winsockReady() {
  static const bool ready = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return ready;
}

std::string dotted(std::uint32_t address) {
  return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

bool netsh(const std::vector<std::string>& args) {
  const auto run = platform::RunHidden("netsh", args, kFirewallTimeout);
  return run.ok() && run->exit_code == 0;
}

}  // namespace

base::Result<Listener> Listen(std::uint32_t address, int backlog) {
  if (!winsockReady()) return wsaError("start Winsock");
  const SOCKET s = ::WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return wsaError("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(address);
  int bound = SOCKET_ERROR;
  for (int attempt = 0; attempt < kBindAttempts; ++attempt) {
    bound = ::bind(s, reinterpret_cast<const sockaddr*>(&local), sizeof local);
    if (bound == 0 || WSAGetLastError() != WSAEADDRNOTAVAIL) break;
    std::this_thread::sleep_for(kBindRetryGap);
  }
  if (bound != 0 || ::listen(s, backlog) != 0) {
    auto err = wsaError("listen on the adapter");
    ::closesocket(s);
    return err;
  }
  int size = sizeof local;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&local), &size);
  return Listener{static_cast<Handle>(s), ntohs(local.sin_port)};
}

base::Result<Accepted> Accept(Handle listener) {
  while (true) {
    sockaddr_in peer{};
    int size = sizeof peer;
    const SOCKET s = ::accept(raw(listener), reinterpret_cast<sockaddr*>(&peer), &size);
    // A cancelled accept (WSAEINTR) is the stop signal, not a reason to wait again.
    if (s == INVALID_SOCKET && WSAGetLastError() == WSAECONNRESET) continue;
    if (s == INVALID_SOCKET) return wsaError("accept");
    if (peer.sin_family != AF_INET) return Accepted{static_cast<Handle>(s), {}};
    return Accepted{static_cast<Handle>(s), {ntohl(peer.sin_addr.s_addr), ntohs(peer.sin_port)}};
  }
}

base::Result<std::size_t> Receive(Handle socket, std::span<std::uint8_t> buffer) {
  const int want = static_cast<int>(std::min<std::size_t>(buffer.size(), 1 << 30));
  const int n = ::recv(raw(socket), reinterpret_cast<char*>(buffer.data()), want, 0);
  if (n == SOCKET_ERROR) return wsaError("read");
  return static_cast<std::size_t>(n);
}

base::Error SendAll(Handle socket, std::span<const std::uint8_t> data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const int want = static_cast<int>(std::min<std::size_t>(data.size() - done, 1 << 30));
    const int n = ::send(raw(socket), reinterpret_cast<const char*>(data.data() + done), want, 0);
    if (n == SOCKET_ERROR) return wsaError("write");
    done += static_cast<std::size_t>(n);
  }
  return {};
}

base::Error ShutdownWrite(Handle socket) {
  if (::shutdown(raw(socket), SD_SEND) != 0 && WSAGetLastError() != WSAENOTCONN) return wsaError("shutdown");
  return {};
}

void ShutdownBoth(Handle socket) {
  ::shutdown(raw(socket), SD_BOTH);
  // Winsock does not promise that a shutdown ends a receive blocked on another thread;
  // cancelling the socket's pending I/O does.
  ::CancelIoEx(reinterpret_cast<HANDLE>(raw(socket)), nullptr);
}

void ResetOnClose(Handle socket) {
  const linger reset{1, 0};
  ::setsockopt(raw(socket), SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&reset), sizeof reset);
}

void NoDelay(Handle socket) {
  const BOOL one = TRUE;
  ::setsockopt(raw(socket), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

void Close(Handle socket) { ::closesocket(raw(socket)); }

// The rewritten connections come in through the adapter, which Windows counts as a public
// network: without a rule its firewall drops them. A rule left by a crash is replaced.
InboundPermit::InboundPermit(std::uint32_t address, std::uint16_t port) {
  netsh({"advfirewall", "firewall", "delete", "rule", kFirewallRule});
  granted_ = netsh({"advfirewall", "firewall", "add", "rule", kFirewallRule, "dir=in", "action=allow", "protocol=TCP",
                    "localip=" + dotted(address), "localport=" + std::to_string(port), "enable=yes"});
}

InboundPermit::~InboundPermit() {
  if (granted_) netsh({"advfirewall", "firewall", "delete", "rule", kFirewallRule});
}

}  // namespace brae::tunfwd::sock
