#include "base/text.h"
#include "platform/process.h"
#include "platform/route.h"

namespace brae::platform {
namespace {

// PowerShell can take a few seconds to start on a cold machine.
constexpr std::chrono::milliseconds kRouteQueryTimeout{15'000};

// Aliases are often not ASCII ("以太网"): the answer is asked for in UTF-8 rather than in the
// console code page, which a process without a console does not even have.
constexpr const char* kRouteQuery =
    "[Console]::OutputEncoding = New-Object System.Text.UTF8Encoding $false; "
    "(Get-NetRoute -DestinationPrefix '0.0.0.0/0' | Sort-Object RouteMetric | Select-Object -First 1).InterfaceAlias";

}  // namespace

std::string DefaultInterface() {
  const auto run = RunHidden("powershell", {"-NoProfile", "-Command", kRouteQuery}, kRouteQueryTimeout);
  if (!run.ok() || run->exit_code != 0) return {};
  std::string_view output = run->output;
  if (output.starts_with("\xEF\xBB\xBF")) output.remove_prefix(3);
  return std::string(base::TrimSpace(output));
}

}  // namespace brae::platform
