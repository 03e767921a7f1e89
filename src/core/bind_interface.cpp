#include "core/bind_interface.h"

#include <string>

#include "base/format.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>
#include <netioapi.h>
#else
#include <net/if.h>
#include <sys/socket.h>

#include <cerrno>
#include <system_error>
#endif

namespace brae::core {
namespace {

base::Error noSuchInterface(std::string_view name) {
  return base::Errorf("bind_interface %q: no such interface", name);
}

}  // namespace

#ifdef _WIN32

namespace {

// Windows knows an interface by its alias ("Ethernet") or by its short name; accept either.
unsigned long interfaceIndex(const std::string& name) {
  const int wide_size = MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, nullptr, 0);
  if (wide_size > 0) {
    std::wstring wide(static_cast<std::size_t>(wide_size), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, name.c_str(), -1, wide.data(), wide_size);
    NET_LUID luid{};
    NET_IFINDEX index = 0;
    if (ConvertInterfaceAliasToLuid(wide.c_str(), &luid) == NO_ERROR &&
        ConvertInterfaceLuidToIndex(&luid, &index) == NO_ERROR) {
      return index;
    }
  }
  return if_nametoindex(name.c_str());
}

}  // namespace

base::Error BindToInterface(std::uintptr_t handle, bool ipv6, std::string_view name) {
  const std::string text(name);
  const unsigned long index = interfaceIndex(text);
  if (index == 0) return noSuchInterface(name);
  const auto socket = static_cast<SOCKET>(handle);
  // IPv4 takes the index in network byte order, IPv6 in host order. A dual-stack socket needs
  // both, since IPv4-mapped traffic follows the IPv4 option.
  const DWORD v4_index = htonl(index);
  if (setsockopt(socket, IPPROTO_IP, IP_UNICAST_IF, reinterpret_cast<const char*>(&v4_index),
                 sizeof(v4_index)) != 0 &&
      !ipv6) {
    return base::Errorf("bind_interface %q: error %d", name, WSAGetLastError());
  }
  if (ipv6) {
    const DWORD v6_index = index;
    if (setsockopt(socket, IPPROTO_IPV6, IPV6_UNICAST_IF, reinterpret_cast<const char*>(&v6_index),
                   sizeof(v6_index)) != 0) {
      return base::Errorf("bind_interface %q: error %d", name, WSAGetLastError());
    }
  }
  return {};
}

#else

base::Error BindToInterface(std::uintptr_t handle, bool /*ipv6*/, std::string_view name) {
  const std::string text(name);
  if (text.empty() || text.size() >= IF_NAMESIZE || if_nametoindex(text.c_str()) == 0) {
    return noSuchInterface(name);
  }
  const int fd = static_cast<int>(handle);
  if (setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, text.c_str(),
                 static_cast<socklen_t>(text.size())) != 0) {
    return base::Errorf("bind_interface %q: %s", name, std::generic_category().message(errno));
  }
  return {};
}

#endif

}  // namespace brae::core
