#include "entry/dial.h"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/write.hpp>
#include <future>
#include <type_traits>

#include "base/addr.h"
#include "base/format.h"
#include "base/io_runtime.h"
#include "entry/io.h"
#include "entry/socks.h"

namespace brae::entry {

namespace {

// Cancels the one operation in flight when fired; lives on a strand.
struct Trigger {
  asio::cancellation_signal signal;
  bool fired = false;
  bool busy = false;             // an operation is bound to `signal`
  std::uint64_t generation = 0;  // of the deadline that may fire it

  void fire() {
    fired = true;
    if (busy) signal.emit(asio::cancellation_type::all);
  }
};

// One direction's deadline on a strand.
class Direction {
 public:
  explicit Direction(const asio::any_io_executor& strand)
      : timer_(strand), trigger_(std::make_shared<Trigger>()) {}

  const std::shared_ptr<Trigger>& trigger() const { return trigger_; }

  void set(Deadline at) {
    timer_.cancel();
    const std::uint64_t generation = ++trigger_->generation;
    trigger_->fired = false;
    if (!at) return;
    if (*at <= Clock::now()) {
      trigger_->fire();
      return;
    }
    timer_.expires_at(*at);
    timer_.async_wait([trigger = trigger_, generation](std::error_code ec) {
      if (!ec && generation == trigger->generation) trigger->fire();
    });
  }

  void stop() { timer_.cancel(); }

 private:
  asio::steady_timer timer_;
  std::shared_ptr<Trigger> trigger_;
};

template <typename T>
asio::awaitable<std::optional<T>> optionally(asio::awaitable<T> op) {
  co_return co_await std::move(op);
}

template <typename T>
struct Outcome {
  std::optional<T> value;  // none when the operation ended by an exception (cancelled)
  bool fired = false;      // the trigger cut it
};

// Runs `op` on `strand` and blocks the calling thread until it finishes; firing `trigger`
// cancels it.
template <typename T>
Outcome<T> blockOn(const asio::any_io_executor& strand, std::shared_ptr<Trigger> trigger,
                   asio::awaitable<T> op) {
  auto done = std::make_shared<std::promise<Outcome<T>>>();
  auto future = done->get_future();
  asio::post(strand, [strand, trigger, done, op = std::move(op)]() mutable {
    if (trigger->fired) {
      done->set_value({std::nullopt, true});
      return;
    }
    trigger->busy = true;
    asio::co_spawn(strand, optionally(std::move(op)),
                   asio::bind_cancellation_slot(
                       trigger->signal.slot(),
                       [trigger, done](std::exception_ptr, std::optional<T> value) {
                         trigger->busy = false;
                         trigger->signal.slot().clear();
                         done->set_value({std::move(value), trigger->fired});
                       }));
  });
  return future.get();
}

// Runs `f` on `strand` and waits for its result.
template <typename F>
auto onStrand(const asio::any_io_executor& strand, F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto done = std::make_shared<std::promise<R>>();
  auto future = done->get_future();
  asio::post(strand, [done, f = std::move(f)]() mutable { done->set_value(f()); });
  return future.get();
}

const base::Error& closedError() {
  static const base::Error kClosed("use of closed network connection");
  return kClosed;
}

// Sets one of a connection's deadline timers on its strand; both connection kinds share this.
template <typename Impl, typename Timer>
base::Error setDeadline(const std::shared_ptr<Impl>& impl, Timer Impl::*timer, Deadline at) {
  if (!impl) return closedError();
  return onStrand(impl->strand, [impl, timer, at]() -> base::Error {
    if (impl->closed) return closedError();
    ((*impl).*timer).set(at);
    return {};
  });
}

// The result of a blocking call: the operation's own, or the deadline's, or the closed one.
template <typename T>
base::Result<T> settle(Outcome<base::Result<T>> outcome, std::string_view op,
                       std::string_view network) {
  if (outcome.fired) return netError(op, network, "", asio::error::timed_out);
  if (!outcome.value) return netError(op, network, "", asio::error::operation_aborted);
  return std::move(*outcome.value);
}

// Runs a dial under `ctx`: cancelling ends it. The deadline is left to the dial itself, so
// that running past it reads "i/o timeout" like every other deadline.
template <typename T>
base::Result<T> dialUnder(const base::Context& ctx, const asio::any_io_executor& strand,
                          int port, asio::awaitable<base::Result<T>> op) {
  const auto canceled = [&] {
    return base::Errorf("dial tcp 127.0.0.1:%d: %w", port, ctx.Err());
  };
  if (ctx.Err()) return canceled();
  auto trigger = std::make_shared<Trigger>();
  auto registration = ctx.OnCancel([ctx, strand, trigger] {
    if (base::Is(ctx.Err(), base::ErrDeadlineExceeded)) return;
    asio::post(strand, [trigger] { trigger->fire(); });
  });
  auto outcome = blockOn(strand, trigger, std::move(op));
  registration.Stop();
  if (outcome.fired) return canceled();
  if (!outcome.value) return netError("dial", "tcp", "", asio::error::operation_aborted);
  return std::move(*outcome.value);
}

asio::any_io_executor newStrand() {
  return asio::make_strand(base::IoRuntime::Shared().context());
}

}  // namespace

// ---- Stream

struct Stream::Impl {
  explicit Impl(tcp::socket connected)
      : strand(connected.get_executor()),
        socket(std::move(connected)),
        read(strand),
        write(strand) {}

  const asio::any_io_executor strand;
  // The rest is used on `strand` only.
  tcp::socket socket;
  Direction read;
  Direction write;
  bool closed = false;
};

namespace {

asio::awaitable<base::Result<std::size_t>> readSome(std::shared_ptr<Stream::Impl> impl,
                                                    std::span<std::uint8_t> buffer) {
  if (impl->closed) co_return closedError();
  auto [ec, n] = co_await impl->socket.async_read_some(
      asio::buffer(buffer.data(), buffer.size()), kNoThrow);
  if (ec && impl->closed) co_return closedError();  // whatever the system calls it
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return netError("read", "tcp", "", ec);
  co_return n;
}

asio::awaitable<base::Result<std::size_t>> writeEverything(std::shared_ptr<Stream::Impl> impl,
                                                           std::span<const std::uint8_t> data) {
  if (impl->closed) co_return closedError();
  auto [ec, n] = co_await asio::async_write(impl->socket, asio::buffer(data.data(), data.size()),
                                            kNoThrow);
  if (ec && impl->closed) co_return closedError();
  if (ec) co_return netError("write", "tcp", "", ec);
  co_return n;
}

}  // namespace

Stream::Stream(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Stream::Stream(Stream&&) noexcept = default;
Stream& Stream::operator=(Stream&& other) noexcept {
  if (this != &other) {
    Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Stream::~Stream() { Close(); }

base::Result<std::size_t> Stream::Read(std::span<std::uint8_t> buffer) {
  if (!impl_) return closedError();
  return settle(blockOn(impl_->strand, impl_->read.trigger(), readSome(impl_, buffer)), "read",
                "tcp");
}

base::Result<std::size_t> Stream::Write(std::span<const std::uint8_t> data) {
  if (!impl_) return closedError();
  return settle(blockOn(impl_->strand, impl_->write.trigger(), writeEverything(impl_, data)),
                "write", "tcp");
}

std::intptr_t Stream::NativeHandle() const {
  if (!impl_) return -1;
  return static_cast<std::intptr_t>(impl_->socket.native_handle());
}

base::Error Stream::CloseWrite() {
  if (!impl_) return closedError();
  return onStrand(impl_->strand, [impl = impl_]() -> base::Error {
    if (impl->closed) return closedError();
    std::error_code ec;
    impl->socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return netError("shutdown", "tcp", "", ec);
    return {};
  });
}

base::Error Stream::Close() {
  if (!impl_) return {};
  return onStrand(impl_->strand, [impl = impl_]() -> base::Error {
    if (impl->closed) return closedError();
    impl->closed = true;
    impl->read.stop();
    impl->write.stop();
    std::error_code ec;
    impl->socket.close(ec);
    if (ec) return netError("close", "tcp", "", ec);
    return {};
  });
}

base::Error Stream::SetDeadline(Deadline at) {
  if (auto err = SetReadDeadline(at)) return err;
  return SetWriteDeadline(at);
}

base::Error Stream::SetReadDeadline(Deadline at) { return setDeadline(impl_, &Impl::read, at); }

base::Error Stream::SetWriteDeadline(Deadline at) { return setDeadline(impl_, &Impl::write, at); }

base::Result<Stream> DialStream(const base::Context& ctx, int port, std::string_view target) {
  auto split = base::SplitHostPort(target);
  if (!split) return split.error();
  const auto target_port = base::ParsePort(split->port);
  if (!target_port) return base::Errorf("lookup tcp/%s: unknown port", split->port);
  if (port < 1 || port > 65535) return base::Errorf("dial tcp 127.0.0.1:%d: invalid port", port);

  const auto strand = newStrand();
  auto dialed = dialUnder(ctx, strand, port,
                          dialStream(port, split->host, *target_port, ctx.Deadline()));
  if (!dialed) return dialed.error();
  return Stream(std::make_shared<Stream::Impl>(std::move(*dialed)));
}

// ---- PacketConn

struct PacketConn::Impl {
  Impl(const asio::any_io_executor& executor, Association opened)
      : strand(executor),
        association(std::move(opened)),
        local(association.LocalAddr()),
        read(strand),
        write(strand) {}

  const asio::any_io_executor strand;
  // The rest is used on `strand` only, but for `local`, which never changes.
  Association association;
  const UdpAddr local;
  Direction read;
  Direction write;
  bool closed = false;
};

namespace {

asio::awaitable<base::Result<PacketConn::Datagram>> readDatagram(
    std::shared_ptr<PacketConn::Impl> impl, std::span<std::uint8_t> buffer) {
  if (impl->closed) co_return closedError();
  auto got = co_await impl->association.ReadFrom(buffer);
  if (!got && impl->closed) co_return closedError();
  if (!got) co_return got.error();
  co_return PacketConn::Datagram{got->size, got->from};
}

asio::awaitable<base::Result<std::size_t>> writeDatagram(std::shared_ptr<PacketConn::Impl> impl,
                                                         std::span<const std::uint8_t> payload,
                                                         UdpAddr to) {
  if (impl->closed) co_return closedError();
  auto sent = co_await impl->association.WriteTo(payload, to);
  if (!sent && impl->closed) co_return closedError();
  co_return sent;
}

}  // namespace

PacketConn::PacketConn(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
PacketConn::PacketConn(PacketConn&&) noexcept = default;
PacketConn& PacketConn::operator=(PacketConn&& other) noexcept {
  if (this != &other) {
    Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
PacketConn::~PacketConn() { Close(); }

base::Result<PacketConn::Datagram> PacketConn::ReadFrom(std::span<std::uint8_t> buffer) {
  if (!impl_) return closedError();
  return settle(blockOn(impl_->strand, impl_->read.trigger(), readDatagram(impl_, buffer)),
                "read", "udp");
}

base::Result<std::size_t> PacketConn::WriteTo(std::span<const std::uint8_t> payload,
                                              const UdpAddr& to) {
  if (!impl_) return closedError();
  return settle(blockOn(impl_->strand, impl_->write.trigger(), writeDatagram(impl_, payload, to)),
                "write", "udp");
}

base::Error PacketConn::Close() {
  if (!impl_) return {};
  return onStrand(impl_->strand, [impl = impl_]() -> base::Error {
    if (impl->closed) return closedError();
    impl->closed = true;
    impl->read.stop();
    impl->write.stop();
    return impl->association.Close();
  });
}

UdpAddr PacketConn::LocalAddr() const { return impl_ ? impl_->local : UdpAddr{}; }

base::Error PacketConn::SetDeadline(Deadline at) {
  if (auto err = SetReadDeadline(at)) return err;
  return SetWriteDeadline(at);
}

base::Error PacketConn::SetReadDeadline(Deadline at) { return setDeadline(impl_, &Impl::read, at); }

base::Error PacketConn::SetWriteDeadline(Deadline at) { return setDeadline(impl_, &Impl::write, at); }

base::Result<PacketConn> AssociateFor(const base::Context& ctx, int port) {
  if (port < 1 || port > 65535) return base::Errorf("entry: bad upstream port %d", port);
  const auto strand = newStrand();
  auto opened = dialUnder(ctx, strand, port, associateFor(port, ctx.Deadline()));
  if (!opened) return opened.error();
  return PacketConn(std::make_shared<PacketConn::Impl>(strand, std::move(*opened)));
}

}  // namespace brae::entry
