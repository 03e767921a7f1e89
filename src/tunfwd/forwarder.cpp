#include "tunfwd/forwarder.h"

#include <utility>

#include "tunfwd/handler.h"

namespace brae::tunfwd {

bool ChecksumPartial(std::span<const std::uint8_t> header) {
  constexpr std::uint8_t kNeedsChecksum = 1;  // VIRTIO_NET_HDR_F_NEEDS_CSUM
  return !header.empty() && (header[0] & kNeedsChecksum) != 0;
}

DeviceSettings ForwarderDeviceSettings(const std::vector<std::string>& bypass) {
  DeviceSettings settings;
  settings.excluded = ExcludedRoutes(bypass);
  return settings;
}

base::Result<std::unique_ptr<Forwarder>> Forwarder::Open(int port, const std::vector<std::string>& bypass) {
  if (port < 1 || port > 65535) return base::Error(kErrInvalidPort);
  const auto settings = ForwarderDeviceSettings(bypass);
  auto dev = CreateDevice(settings);
  if (!dev.ok()) return dev.error();
  if (auto err = (*dev)->Start()) {
    [[maybe_unused]] auto ignored = (*dev)->Close();
    return err;
  }
  // Lookups go to the adapter's first resolver, through the line like everything else.
  const auto resolver = settings.dns.empty() ? std::nullopt : base::IP::Parse(settings.dns.front());
  auto stack = CreateStack(**dev, StackSettings{.port = port, .resolver = resolver});
  if (!stack.ok()) {
    [[maybe_unused]] auto ignored = (*dev)->Close();
    return stack.error();
  }
  if (auto err = (*stack)->Start()) {
    [[maybe_unused]] auto stack_closed = (*stack)->Close();
    [[maybe_unused]] auto dev_closed = (*dev)->Close();
    return err;
  }
  return std::unique_ptr<Forwarder>(new Forwarder(std::move(dev).value(), std::move(stack).value()));
}

Forwarder::Forwarder(std::unique_ptr<Device> dev, std::unique_ptr<Stack> stack)
    : dev_(std::move(dev)), stack_(std::move(stack)) {}

Forwarder::~Forwarder() { [[maybe_unused]] auto ignored = Close(); }

base::Error Forwarder::Close() {
  base::Error stack_err;
  if (stack_) stack_err = std::exchange(stack_, nullptr)->Close();
  base::Error dev_err;
  if (dev_) dev_err = std::exchange(dev_, nullptr)->Close();
  return stack_err ? stack_err : dev_err;
}

}  // namespace brae::tunfwd
