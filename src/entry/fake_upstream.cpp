#include "entry/fake_upstream.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <future>

namespace brae::entry::testing {

namespace {

using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
constexpr auto kNoThrow = asio::experimental::as_tuple(asio::use_awaitable);

}  // namespace

bool eventually(const std::function<bool()>& done, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct FakeUpstream::Shared {
  explicit Shared(UpstreamOptions chosen) : options(chosen), acceptor(io) {}

  const UpstreamOptions options;
  asio::io_context io;
  tcp::acceptor acceptor;
  // Used on the server's thread only.
  std::vector<std::weak_ptr<tcp::socket>> conns;
  std::vector<std::weak_ptr<udp::socket>> relays;
  std::shared_ptr<udp::socket> relay;  // of the latest association

  mutable std::mutex mu;
  std::vector<Bytes> requests;                          // guarded by mu
  std::size_t accepted = 0;                             // guarded by mu
  std::size_t controlsEnded = 0;                        // guarded by mu
  std::vector<std::pair<Bytes, udp::endpoint>> datagrams;  // guarded by mu
  std::thread thread;

  template <typename F>
  void onThread(F f) {
    auto done = std::make_shared<std::promise<void>>();
    auto future = done->get_future();
    asio::post(io, [f = std::move(f), done] {
      f();
      done->set_value();
    });
    future.wait();
  }
};

namespace {

using Shared = std::shared_ptr<FakeUpstream::Shared>;

asio::awaitable<bool> readInto(tcp::socket& socket, Bytes& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  auto [ec, got] = co_await asio::async_read(socket, asio::buffer(out.data() + at, n), kNoThrow);
  co_return !ec;
}

asio::awaitable<void> echoRelay(Shared shared, std::shared_ptr<udp::socket> relay) {
  Bytes buffer(65536);
  for (;;) {
    udp::endpoint from;
    auto [ec, n] = co_await relay->async_receive_from(asio::buffer(buffer), from, kNoThrow);
    if (ec) co_return;
    Bytes datagram(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
    {
      std::lock_guard lock(shared->mu);
      shared->datagrams.emplace_back(datagram, from);
    }
    co_await relay->async_send_to(asio::buffer(datagram), from, kNoThrow);
  }
}

asio::awaitable<void> session(Shared shared, std::shared_ptr<tcp::socket> socket) {
  const UpstreamOptions& options = shared->options;
  Bytes greeting;
  if (!co_await readInto(*socket, greeting, 2)) co_return;
  if (!co_await readInto(*socket, greeting, greeting[1])) co_return;
  if (options.silent) {
    Bytes discard;
    while (co_await readInto(*socket, discard, 1)) discard.clear();
    co_return;
  }
  const Bytes chosen{0x05, options.method};
  co_await asio::async_write(*socket, asio::buffer(chosen), kNoThrow);
  if (options.method != 0x00) co_return;

  Bytes request;
  if (!co_await readInto(*socket, request, 4)) co_return;
  const std::uint8_t atyp = request[3];
  std::size_t address_size = atyp == 0x01 ? 4 : atyp == 0x04 ? 16 : 0;
  if (atyp == 0x03) {
    if (!co_await readInto(*socket, request, 1)) co_return;
    address_size = request[4];
  }
  if (!co_await readInto(*socket, request, address_size + 2)) co_return;
  {
    std::lock_guard lock(shared->mu);
    shared->requests.push_back(request);
  }

  std::shared_ptr<udp::socket> relay;
  std::uint16_t bound_port = 0;
  if (request[1] == 0x03 && options.reply == 0x00) {
    relay = std::make_shared<udp::socket>(shared->io,
                                          udp::endpoint(asio::ip::address_v4::loopback(), 0));
    bound_port = relay->local_endpoint().port();
    shared->relay = relay;
    shared->relays.push_back(relay);
  }
  Bytes reply{0x05, options.reply, 0x00, options.bindType};
  if (options.bindType == 0x01) {
    if (options.announceUnspecified || !relay) {
      reply.insert(reply.end(), {0, 0, 0, 0});
    } else {
      reply.insert(reply.end(), {127, 0, 0, 1});
    }
  } else if (options.bindType == 0x04) {
    reply.insert(reply.end(), 16, 0);
  } else {
    reply.push_back(0);  // an empty name
  }
  reply.push_back(static_cast<std::uint8_t>(bound_port >> 8));
  reply.push_back(static_cast<std::uint8_t>(bound_port & 0xFF));
  co_await asio::async_write(*socket, asio::buffer(reply), kNoThrow);
  if (options.reply != 0x00) co_return;

  if (relay) {
    asio::co_spawn(shared->io, echoRelay(shared, relay), asio::detached);
    Bytes discard;
    while (co_await readInto(*socket, discard, 1)) discard.clear();
    std::error_code ignored;
    relay->close(ignored);
    std::lock_guard lock(shared->mu);
    ++shared->controlsEnded;
    co_return;
  }
  // CONNECT: echo until the client ends its side, then end ours.
  Bytes buffer(16 * 1024);
  for (;;) {
    auto [ec, n] = co_await socket->async_read_some(asio::buffer(buffer), kNoThrow);
    if (ec) break;
    auto [wec, m] = co_await asio::async_write(*socket, asio::buffer(buffer.data(), n), kNoThrow);
    if (wec) break;
  }
  std::error_code ignored;
  socket->shutdown(tcp::socket::shutdown_send, ignored);
  socket->close(ignored);
}

asio::awaitable<void> acceptLoop(Shared shared) {
  for (;;) {
    auto socket = std::make_shared<tcp::socket>(shared->io);
    auto [ec] = co_await shared->acceptor.async_accept(*socket, kNoThrow);
    if (ec) co_return;
    {
      std::lock_guard lock(shared->mu);
      ++shared->accepted;
    }
    shared->conns.push_back(socket);
    asio::co_spawn(shared->io, session(shared, socket), asio::detached);
  }
}

}  // namespace

FakeUpstream::FakeUpstream(UpstreamOptions options)
    : shared_(std::make_shared<Shared>(options)) {
  shared_->acceptor.open(tcp::v4());
  shared_->acceptor.bind({asio::ip::address_v4::loopback(), 0});
  shared_->acceptor.listen();
  port_ = shared_->acceptor.local_endpoint().port();
  asio::co_spawn(shared_->io, acceptLoop(shared_), asio::detached);
  shared_->thread = std::thread([shared = shared_] { shared->io.run(); });
}

FakeUpstream::~FakeUpstream() {
  // Closing everything ends every coroutine, and with them the server's thread.
  shared_->onThread([shared = shared_.get()] {
    std::error_code ignored;
    shared->acceptor.close(ignored);
    for (const auto& weak : shared->conns) {
      if (auto socket = weak.lock()) socket->close(ignored);
    }
    for (const auto& weak : shared->relays) {
      if (auto socket = weak.lock()) socket->close(ignored);
    }
  });
  shared_->thread.join();
}

std::vector<Bytes> FakeUpstream::Requests() const {
  std::lock_guard lock(shared_->mu);
  return shared_->requests;
}

std::size_t FakeUpstream::Accepted() const {
  std::lock_guard lock(shared_->mu);
  return shared_->accepted;
}

std::size_t FakeUpstream::ControlsEnded() const {
  std::lock_guard lock(shared_->mu);
  return shared_->controlsEnded;
}

std::vector<std::pair<Bytes, udp::endpoint>> FakeUpstream::Datagrams() const {
  std::lock_guard lock(shared_->mu);
  return shared_->datagrams;
}

void FakeUpstream::SendFromRelay(const Bytes& datagram, const udp::endpoint& to) {
  shared_->onThread([shared = shared_.get(), datagram, to] {
    std::error_code ignored;
    if (shared->relay) shared->relay->send_to(asio::buffer(datagram), to, 0, ignored);
  });
}

void FakeUpstream::CutAll() {
  shared_->onThread([shared = shared_.get()] {
    for (const auto& weak : shared->conns) {
      if (auto socket = weak.lock()) {
        std::error_code ignored;
        socket->close(ignored);
      }
    }
  });
}

// ---- TestConn

TestConn::TestConn(int port) : socket_(io_) {
  std::error_code ec;
  socket_.connect({asio::ip::address_v4::loopback(), static_cast<std::uint16_t>(port)}, ec);
  connected_ = !ec;
}

void TestConn::Write(const Bytes& data) {
  std::error_code ignored;
  asio::write(socket_, asio::buffer(data), ignored);
}

Bytes TestConn::Read(std::size_t n, std::chrono::milliseconds within) {
  Bytes out(n);
  std::size_t got = 0;
  bool done = false;
  asio::async_read(socket_, asio::buffer(out), [&](std::error_code, std::size_t k) {
    got = k;
    done = true;
  });
  io_.restart();
  io_.run_for(within);
  if (!done) {
    std::error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
  }
  out.resize(got);
  return out;
}

bool TestConn::WaitEnd(std::chrono::milliseconds within, Bytes* rest) {
  const auto until = std::chrono::steady_clock::now() + within;
  Bytes buffer(4096);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left <= 0ms) return false;
    std::optional<std::error_code> result;
    std::size_t got = 0;
    socket_.async_read_some(asio::buffer(buffer), [&](std::error_code ec, std::size_t k) {
      result = ec;
      got = k;
    });
    io_.restart();
    io_.run_for(left);
    if (!result) {
      std::error_code ignored;
      socket_.cancel(ignored);
      io_.restart();
      io_.run();
      return false;
    }
    if (rest) {
      rest->insert(rest->end(), buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(got));
    }
    if (*result) return true;  // the end of the stream, or a reset: either way it ended
  }
}

void TestConn::CloseWrite() {
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

void TestConn::Close() {
  std::error_code ignored;
  socket_.close(ignored);
}

Bytes TestConn::Greet(const Bytes& methods) {
  Bytes greeting{0x05, static_cast<std::uint8_t>(methods.size())};
  greeting.insert(greeting.end(), methods.begin(), methods.end());
  Write(greeting);
  return Read(2);
}

Bytes TestConn::Request(std::uint8_t command, const Bytes& address_and_port) {
  Greet();
  Write(join({{0x05, command, 0x00}, address_and_port}));
  return Read(10);
}

// ---- TestUdp

TestUdp::TestUdp() : socket_(io_, {asio::ip::address_v4::loopback(), 0}) {}

void TestUdp::SendTo(const Bytes& datagram, const udp::endpoint& to) {
  std::error_code ignored;
  socket_.send_to(asio::buffer(datagram), to, 0, ignored);
}

std::optional<Bytes> TestUdp::Receive(std::chrono::milliseconds within) {
  Bytes buffer(65536);
  std::optional<std::error_code> result;
  std::size_t got = 0;
  udp::endpoint from;
  socket_.async_receive_from(asio::buffer(buffer), from, [&](std::error_code ec, std::size_t k) {
    result = ec;
    got = k;
  });
  io_.restart();
  io_.run_for(within);
  if (!result) {
    std::error_code ignored;
    socket_.cancel(ignored);
    io_.restart();
    io_.run();
    return std::nullopt;
  }
  if (*result) return std::nullopt;
  buffer.resize(got);
  return buffer;
}

// ---- addresses

Bytes v4Address(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d,
                std::uint16_t port) {
  return {0x01, a, b, c, d, static_cast<std::uint8_t>(port >> 8),
          static_cast<std::uint8_t>(port & 0xFF)};
}

Bytes nameAddress(const std::string& name, std::uint16_t port) {
  Bytes out;
  out.reserve(name.size() + 4);
  out.push_back(0x03);
  out.push_back(static_cast<std::uint8_t>(name.size()));
  for (const char c : name) out.push_back(static_cast<std::uint8_t>(c));
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
  return out;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
  return out;
}

}  // namespace brae::entry::testing
