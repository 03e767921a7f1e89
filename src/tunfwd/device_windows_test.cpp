// The Windows adapter where none can be made (wine has no Wintun driver, or wintun.dll is not
// beside the program): opening the forwarder fails with the reason and leaves no adapter or
// route behind, so the start can use the system proxy.

#include <winsock2.h>
#include <ws2ipdef.h>
#include <iphlpapi.h>
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "base/addr.h"
#include "platform/windows/win_util.h"
#include "tunfwd/forwarder.h"

namespace brae::tunfwd {
namespace {

using ::testing::StartsWith;

bool underWine() {
  const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

bool wintunBesideTheTest() {
  wchar_t path[MAX_PATH] = {};
  const DWORD size = GetModuleFileNameW(nullptr, path, MAX_PATH);
  return size > 0 && std::filesystem::exists(std::filesystem::path(path).parent_path() / "wintun.dll");
}

std::string addressText(const SOCKADDR_INET& address) {
  if (address.si_family == AF_INET) {
    const auto* b = reinterpret_cast<const std::uint8_t*>(&address.Ipv4.sin_addr);
    return base::IP::V4(b[0], b[1], b[2], b[3]).String();
  }
  std::array<std::uint8_t, 16> bytes{};
  std::memcpy(bytes.data(), &address.Ipv6.sin6_addr, bytes.size());
  return base::IP::V6(bytes).String();
}

// Every route of the system as "destination/length via interface", sorted.
std::vector<std::string> routeTable() {
  PMIB_IPFORWARD_TABLE2 table = nullptr;
  std::vector<std::string> routes;
  if (GetIpForwardTable2(AF_UNSPEC, &table) != NO_ERROR) return routes;
  for (ULONG i = 0; i < table->NumEntries; ++i) {
    const auto& row = table->Table[i];
    routes.push_back(addressText(row.DestinationPrefix.Prefix) + "/" +
                     std::to_string(row.DestinationPrefix.PrefixLength) + " via " +
                     std::to_string(row.InterfaceIndex));
  }
  FreeMibTable(table);
  std::ranges::sort(routes);
  return routes;
}

std::vector<std::string> adapterNames() {
  ULONG size = 64 * 1024;
  std::vector<std::uint8_t> buffer(size);
  auto* first = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data());
  if (GetAdaptersAddresses(AF_UNSPEC, 0, nullptr, first, &size) != NO_ERROR) return {};
  std::vector<std::string> names;
  for (auto* adapter = first; adapter != nullptr; adapter = adapter->Next) {
    names.push_back(platform::win::Narrow(adapter->FriendlyName));
  }
  return names;
}

TEST(WintunAdapter, WhereNoneCanBeMadeOpenFailsAndLeavesNothing) {
  if (!underWine() && wintunBesideTheTest()) {
    GTEST_SKIP() << "outside wine this would create a real adapter and take the routes";
  }
  const auto routes_before = routeTable();
  // Twice: whatever the first attempt did must not be in the way of the next start.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto forwarder = Forwarder::Open(1080, {"192.168.0.0/16", "10.0.0.0/8"});
    ASSERT_FALSE(forwarder.ok()) << "attempt " << attempt;
    const std::string text = forwarder.error().Text();
    RecordProperty("error", text);
    if (wintunBesideTheTest()) {
      // The DLL loaded and has every function the adapter uses; only the driver is missing.
      EXPECT_THAT(text, StartsWith("tunfwd: create the Wintun adapter: ")) << text;
    } else {
      EXPECT_THAT(text, StartsWith("tunfwd: load wintun.dll: ")) << text;
    }
  }
  const auto names = adapterNames();
  EXPECT_EQ(std::ranges::count(names, std::string("Brae")), 0);
  const auto routes_after = routeTable();
  std::vector<std::string> added;
  std::ranges::set_difference(routes_after, routes_before, std::back_inserter(added));
  EXPECT_TRUE(added.empty()) << "a route was left behind: " << added.front();
}

}  // namespace
}  // namespace brae::tunfwd
