#include "nodedial/probe.h"

#include <array>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "base/addr.h"
#include "nodedial/probe_internal.h"
#include "nodedial/socket.h"

namespace brae::nodedial {
namespace {

using namespace std::chrono_literals;
using Clock = base::Context::Clock;

constexpr base::Duration kHedgeDelay = 1500ms;
constexpr base::Duration kSocksConnectTimeout = 5s;
constexpr std::size_t kReplyBytes = 12;
constexpr std::size_t kMaxHostBytes = 255;  // the SOCKS5 length byte

// The other built-in targets, probed after the default.
constexpr const char* kSecondProbeURL = "http://connectivitycheck.gstatic.com/generate_204";
constexpr const char* kThirdProbeURL = "http://captive.apple.com/hotspot-detect.html";

struct answer {
  std::size_t index = 0;
  int ms = 0;
  base::Error err;
  bool afterEnd = false;  // the caller's context had ended (or passed its deadline) by then
};

bool ended(const base::Context& ctx) {
  const auto deadline = ctx.Deadline();
  return ctx.Done() || (deadline && Clock::now() >= *deadline);
}

// The error of an ended context, also while the timer that cancels it at its deadline is late.
base::Error endError(const base::Context& ctx) {
  auto err = ctx.Err();
  return err ? err : base::ErrDeadlineExceeded;
}

// Shared with the attempt threads, which may finish after HedgedProbe has returned.
struct hedgeState {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<answer> answers;  // guarded by mu
};

class hedge {
 public:
  hedge(const base::Context& parent, std::vector<std::string> targets, base::Duration delay,
        ProbeFunc probe)
      : parent_(parent),
        child_(base::Context::WithCancel(parent)),
        targets_(std::move(targets)),
        delay_(delay),
        probe_(std::make_shared<ProbeFunc>(std::move(probe))) {}

  base::Result<int> Run() {
    auto wake = child_.context.OnCancel([state = state_] {
      std::lock_guard lock(state->mu);
      state->cv.notify_all();
    });
    auto result = wait();
    child_.cancel();  // aborts the attempts still running
    return result;
  }

 private:
  void launch() {
    const std::size_t index = launched_++;
    std::thread([state = state_, probe = probe_, parent = parent_, ctx = child_.context,
                 target = targets_[index], index] {
      auto result = (*probe)(ctx, target);
      const bool afterEnd = ended(parent);
      std::lock_guard lock(state->mu);
      state->answers.push_back(answer{index, result.ok() ? *result : 0, result.error(), afterEnd});
      state->cv.notify_all();
    }).detach();
    timer_ = Clock::now() + delay_;
  }

  base::Result<int> wait() {
    std::unique_lock lock(state_->mu);
    launch();
    for (;;) {
      const auto ready = [&] { return !state_->answers.empty() || parent_.Done(); };
      if (timer_) {
        state_->cv.wait_until(lock, *timer_, ready);
      } else {
        state_->cv.wait(lock, ready);
      }
      if (!state_->answers.empty()) {
        const answer got = std::move(state_->answers.front());
        state_->answers.pop_front();
        if (!got.err) return got.ms;
        // An attempt that failed once the context had ended was cut short by that end; its
        // error says nothing about the target and must not replace one already recorded.
        if (got.afterEnd) return recorded_ ? recorded_ : endError(parent_);
        if (got.index == 0 || !recorded_) recorded_ = got.err;
        ++failed_;
        if (launched_ < targets_.size()) {
          launch();
        } else if (failed_ == launched_) {
          return recorded_;
        }
      } else if (parent_.Done()) {
        return recorded_ ? recorded_ : parent_.Err();
      } else if (timer_ && Clock::now() >= *timer_) {
        timer_.reset();
        if (launched_ < targets_.size()) launch();
      }
    }
  }

  const base::Context parent_;
  const base::Context::WithCancelResult child_;
  const std::vector<std::string> targets_;
  const base::Duration delay_;
  const std::shared_ptr<ProbeFunc> probe_;
  const std::shared_ptr<hedgeState> state_ = std::make_shared<hedgeState>();
  std::size_t launched_ = 0;
  std::size_t failed_ = 0;
  base::Error recorded_;
  std::optional<Clock::time_point> timer_;
};

std::string bytesOf(std::initializer_list<unsigned> values) {
  std::string out;
  for (unsigned v : values) out.push_back(static_cast<char>(v));
  return out;
}

base::Result<std::string> readFull(Socket& sock, const base::Context& ctx, std::size_t n) {
  std::string buf(n, '\0');
  if (auto err = sock.ReadFull(ctx, reinterpret_cast<std::byte*>(buf.data()), n)) return err;
  return buf;
}

unsigned byteAt(const std::string& bytes, std::size_t i) {
  return static_cast<unsigned char>(bytes[i]);
}

// The SOCKS5 greeting and CONNECT of RFC 1928; the host always goes as a domain name.
base::Error socksConnect(Socket& sock, const base::Context& ctx, const probeTarget& target) {
  if (auto err = sock.WriteAll(ctx, bytesOf({5, 1, 0}))) return err;
  auto greeting = readFull(sock, ctx, 2);
  if (!greeting) return greeting.error();
  if (byteAt(*greeting, 0) != 5 || byteAt(*greeting, 1) != 0) {
    return base::Errorf("socks greeting rejected: %v",
                        std::vector<int>{static_cast<int>(byteAt(*greeting, 0)),
                                         static_cast<int>(byteAt(*greeting, 1))});
  }

  std::string request = bytesOf({5, 1, 0, 3, static_cast<unsigned>(target.host.size())});
  request += target.host;
  request += bytesOf({static_cast<unsigned>(target.port >> 8) & 0xff,
                      static_cast<unsigned>(target.port) & 0xff});
  if (auto err = sock.WriteAll(ctx, request)) return err;

  auto reply = readFull(sock, ctx, 4);
  if (!reply) return reply.error();
  if (byteAt(*reply, 1) != 0) return base::Errorf("socks connect failed with code %d", byteAt(*reply, 1));
  std::size_t skip = 0;
  switch (byteAt(*reply, 3)) {
    case 1: skip = 6; break;
    case 4: skip = 18; break;
    case 3: {
      auto len = readFull(sock, ctx, 1);
      if (!len) return len.error();
      skip = byteAt(*len, 0) + 2;
      break;
    }
    default: return base::Errorf("socks reply with unknown address type %d", byteAt(*reply, 3));
  }
  auto bound = readFull(sock, ctx, skip);
  return bound.error();
}

}  // namespace

base::Result<probeTarget> parseProbeURL(const std::string& url) {
  probeTarget target{"", "/", 443};
  std::string rest = url;
  if (rest.rfind("http://", 0) == 0) {
    rest.erase(0, 7);
    target.port = 80;
  } else if (rest.rfind("https://", 0) == 0) {
    rest.erase(0, 8);
  }
  if (const auto slash = rest.find('/'); slash != std::string::npos) {
    target.path = rest.substr(slash);
    rest.resize(slash);
  }
  target.host = rest;
  if (auto split = base::SplitHostPort(rest)) {
    target.host = split->host;
    int port = 0;
    const auto& text = split->port;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (!text.empty() && ec == std::errc() && end == text.data() + text.size()) target.port = port;
  }
  if (target.host.empty()) return base::Error("empty probe host");
  return target;
}

std::vector<std::string> probeTargets(const std::string& probeURL) {
  if (probeURL == kDefaultProbeURL) return {probeURL, kSecondProbeURL, kThirdProbeURL};
  return {probeURL};
}

base::Error probeOnce(const base::Context& ctx, int port, const std::string& url) {
  auto target = parseProbeURL(url);
  if (!target) return target.error();
  if (target->host.size() > kMaxHostBytes) {
    return base::Errorf("nodedial: probe host is %d bytes, longer than the %d a socks request allows",
                        target->host.size(), kMaxHostBytes);
  }
  auto sock = Socket::Connect(ctx, port, kSocksConnectTimeout);
  if (!sock) return sock.error();
  sock->SetDeadline(ctx.Deadline());

  if (auto err = socksConnect(*sock, ctx, *target)) return err;
  const std::string request =
      base::Sprintf("GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: brae/0.1\r\nConnection: close\r\n\r\n",
                    target->path, target->host);
  if (auto err = sock->WriteAll(ctx, request)) return err;
  auto reply = readFull(*sock, ctx, kReplyBytes);
  if (!reply) return reply.error();
  if (reply->rfind("HTTP/", 0) != 0) return base::Errorf("non-HTTP reply: %q", *reply);
  return {};
}

base::Result<int> HedgedProbe(const base::Context& ctx, const std::vector<std::string>& targets,
                              base::Duration delay, ProbeFunc probe) {
  if (targets.empty()) return base::Error("nodedial: no probe target");
  if (!probe) return base::Error("nodedial: no probe function");
  return hedge(ctx, targets, delay, std::move(probe)).Run();
}

base::Error ProbeThrough(const base::Context& ctx, int socksPort, const std::string& probeURL) {
  auto result = HedgedProbe(ctx, probeTargets(probeURL), kHedgeDelay,
                            [socksPort](const base::Context& c, const std::string& target)
                                -> base::Result<int> {
                              if (auto err = probeOnce(c, socksPort, target)) return err;
                              return 0;
                            });
  return result.error();
}

}  // namespace brae::nodedial
