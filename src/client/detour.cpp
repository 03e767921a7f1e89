#include "client/detour.h"

#include <utility>

#include "base/url.h"

namespace brae::client {
namespace {

// Line transports kept at once; a service line's port changes when it is reopened.
constexpr std::size_t kMaxLineTransports = 4;

// A request whose headers reached the server may have been acted on; only reads are repeated.
bool mayRepeat(const httpc::Request& request, const base::Error& err) {
  return !base::Is(err, httpc::ErrRequestSent) || request.method == "GET" || request.method == "HEAD";
}

}  // namespace

detour::detour(std::shared_ptr<httpc::Transport> direct, Hooks hooks, LineFactory line,
               std::function<Clock::time_point()> now)
    : direct_(std::move(direct)), hooks_(std::move(hooks)), line_(std::move(line)), now_(std::move(now)) {}

std::shared_ptr<httpc::Transport> detour::lineTransport(int port) {
  return httpc::NewSocksTransport(port, httpc::TransportOptions{.keepAlive = false, .maxIdle = 0});
}

std::shared_ptr<httpc::Transport> detour::directTransport() { return httpc::NewTransport(); }

base::Result<httpc::Response> detour::RoundTrip(const httpc::Request& request, httpc::Duration timeout,
                                                const base::Context& ctx) {
  // The attempts share the caller's time budget.
  const auto started = std::chrono::steady_clock::now();
  const auto left = [&]() -> std::optional<httpc::Duration> {
    if (timeout <= httpc::Duration::zero()) return httpc::Duration::zero();
    const auto remaining = timeout - (std::chrono::steady_clock::now() - started);
    if (remaining <= httpc::Duration::zero()) return std::nullopt;
    return remaining;
  };
  const auto url = base::ParseURL(request.url);
  const std::string host = url.ok() ? url->host : std::string();

  // Request bodies are held in memory, so every request here can be sent again.
  if (!host.empty() && closed(host)) {
    if (const int port = linePort(ctx); port > 0) {
      auto through = lineFor(port)->RoundTrip(request, left().value_or(httpc::Duration(1)), ctx);
      if (through.ok() || ctx.Done()) return through;
      if (hooks_.failed) hooks_.failed(port);
      if (!mayRepeat(request, through.error())) return through;
    }
    setClosed(host, false);
  }

  const auto remaining = left();
  if (!remaining) return direct_->RoundTrip(request, httpc::Duration(1), ctx);
  auto direct = direct_->RoundTrip(request, *remaining, ctx);
  if (direct.ok() || ctx.Done() || !mayRepeat(request, direct.error())) return direct;

  const int port = linePort(ctx);
  const auto for_line = left();
  if (port <= 0 || !for_line) return direct;
  auto through = lineFor(port)->RoundTrip(request, *for_line, ctx);
  if (through.ok()) {
    if (!host.empty()) setClosed(host, true);
    return through;
  }
  if (!ctx.Done() && hooks_.failed) hooks_.failed(port);
  return direct;
}

int detour::linePort(const base::Context& ctx) const {
  if (hooks_.port) {
    if (const int port = hooks_.port(); port > 0) return port;
  }
  return hooks_.service ? hooks_.service(ctx) : 0;
}

std::shared_ptr<httpc::Transport> detour::lineFor(int port) {
  const std::lock_guard lock(mu_);
  auto& slot = lines_[port];
  if (!slot) {
    if (lines_.size() > kMaxLineTransports) {
      lines_.clear();
      return lines_[port] = line_(port);
    }
    slot = line_(port);
  }
  return slot;
}

bool detour::closed(const std::string& host) {
  const std::lock_guard lock(mu_);
  const auto found = closedUntil_.find(host);
  return found != closedUntil_.end() && found->second > now_();
}

void detour::setClosed(const std::string& host, bool on) {
  const std::lock_guard lock(mu_);
  if (!on) {
    closedUntil_.erase(host);
    return;
  }
  if (closedUntil_.size() >= kMaxClosedHosts) closedUntil_.clear();
  closedUntil_[host] = now_() + kClosedFor;
}

}  // namespace brae::client
