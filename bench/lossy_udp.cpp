/*
 * Relays UDP datagrams between clients and one target on a private io_context that a thread of its
 * own runs. Clients send to the front socket. Each client address gets its own back socket, made
 * on its first datagram, which forwards to the target and receives the target's answers; those
 * answers leave again through the front socket to that client. Each datagram, in either direction,
 * is either dropped by a seeded Bernoulli draw or queued on that direction's DelayLine and sent
 * once its due time passes.
 */
#include "lossy_udp.h"

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <random>
#include <span>
#include <thread>
#include <vector>

namespace brae::bench {

namespace {

using asio::ip::udp;
using Clock = std::chrono::steady_clock;

// Datagrams in flight one way. The delay is the same for all, so they leave in order.
class DelayLine {
 public:
  DelayLine(asio::io_context& io, Clock::duration delay) : timer_(io), delay_(delay) {}

  void Push(std::span<const std::uint8_t> bytes, udp::socket& via, const udp::endpoint& to) {
    held_.push_back({Clock::now() + delay_, {bytes.begin(), bytes.end()}, &via, to});
    // At most one timer wait is outstanding. A datagram pushed while it runs is released by a
    // later pass, since its due time is never earlier than those ahead of it.
    if (!armed_) arm();
  }

 private:
  struct Held {
    Clock::time_point due;
    std::vector<std::uint8_t> bytes;
    udp::socket* via;
    udp::endpoint to;
  };

  void arm() {
    armed_ = true;
    // The front holds the earliest due time because every entry gets the same delay.
    timer_.expires_at(held_.front().due);
    timer_.async_wait([this](std::error_code ec) {
      armed_ = false;
      // A cancelled wait, as when the io_context is stopped, sends nothing.
      if (!ec) release();
    });
  }

  void release() {
    const auto now = Clock::now();
    while (!held_.empty() && held_.front().due <= now) {
      std::error_code ignored;  // a datagram lost here is as lost as the dropped ones
      held_.front().via->send_to(asio::buffer(held_.front().bytes), held_.front().to, 0, ignored);
      held_.pop_front();
    }
    // Waits again, now for the next entry, which is not yet due.
    if (!held_.empty()) arm();
  }

  asio::steady_timer timer_;
  const Clock::duration delay_;
  std::deque<Held> held_;
  bool armed_ = false;
};

}  // namespace

struct LossyUdpLink::Impl {
  Impl(udp::endpoint to, std::chrono::milliseconds delay, double loss)
      : target(to), front(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        outward(io, delay), inward(io, delay), drop(loss) {
    receiveFront();
    thread = std::thread([this] { io.run(); });
  }

  ~Impl() {
    // Stopping before the join ends io.run(), so no handler touches the members while they are
    // destroyed.
    io.stop();
    thread.join();
  }

  bool dropped() { return drop(random); }

  void receiveFront() {
    front.async_receive_from(asio::buffer(buffer), sender, [this](std::error_code ec, std::size_t n) {
      if (ec == asio::error::operation_aborted) return;
      // Push copies the bytes, so the shared buffer can be refilled by the next receive at once.
      if (!ec && !dropped()) outward.Push(std::span(buffer.data(), n), backFor(sender), target);
      receiveFront();
    });
  }

  udp::socket& backFor(const udp::endpoint& client) {
    // operator[] inserts an empty pointer for a new client address, which is filled here; later
    // datagrams from the same address reuse its socket.
    auto& back = backs[client];
    if (!back) {
      back = std::make_unique<Back>(io);
      receiveBack(*back, client);
    }
    return back->socket;
  }

  struct Back {
    explicit Back(asio::io_context& context)
        : socket(context, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {}
    udp::socket socket;
    std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
    udp::endpoint from;
  };

  void receiveBack(Back& back, udp::endpoint client) {
    back.socket.async_receive_from(asio::buffer(back.buffer), back.from,
                                   [this, &back, client](std::error_code ec, std::size_t n) {
                                     if (ec == asio::error::operation_aborted) return;
                                     if (!ec && !dropped()) {
                                       inward.Push(std::span(back.buffer.data(), n), front, client);
                                     }
                                     receiveBack(back, client);
                                   });
  }

  asio::io_context io;
  const udp::endpoint target;
  udp::socket front;
  std::vector<std::uint8_t> buffer = std::vector<std::uint8_t>(65536);
  udp::endpoint sender;
  std::map<udp::endpoint, std::unique_ptr<Back>> backs;
  DelayLine outward, inward;
  std::mt19937 random{20261217};  // fixed: runs drop alike
  std::bernoulli_distribution drop;
  std::thread thread;
};

LossyUdpLink::LossyUdpLink(udp::endpoint target, std::chrono::milliseconds delay, double loss)
    : impl_(std::make_unique<Impl>(target, delay, loss)) {}

LossyUdpLink::~LossyUdpLink() = default;

std::uint16_t LossyUdpLink::Port() const { return impl_->front.local_endpoint().port(); }

}  // namespace brae::bench
