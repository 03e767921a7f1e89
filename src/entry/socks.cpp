#include "entry/socks.h"

#include <array>
#include <cstring>

#include "base/format.h"

namespace brae::entry {

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t kVersion = 0x05;
constexpr std::uint8_t kAtypV4 = 0x01;
constexpr std::uint8_t kAtypName = 0x03;
constexpr std::uint8_t kAtypV6 = 0x04;
constexpr std::array<std::uint8_t, 3> kGreeting{kVersion, 0x01, 0x00};  // one method: none
constexpr auto kUpstreamConnectTimeout = 10s;

void appendPort(std::vector<std::uint8_t>& out, std::uint16_t port) {
  out.push_back(static_cast<std::uint8_t>(port >> 8));
  out.push_back(static_cast<std::uint8_t>(port & 0xFF));
}

void appendIP(std::vector<std::uint8_t>& out, const base::IP& ip) {
  const auto& bytes = ip.Bytes();
  if (ip.IsV4()) {
    out.push_back(kAtypV4);
    out.insert(out.end(), bytes.begin() + 12, bytes.end());
  } else {
    out.push_back(kAtypV6);
    out.insert(out.end(), bytes.begin(), bytes.end());
  }
}

std::string loopbackText(int port) { return "127.0.0.1:" + std::to_string(port); }

// Connects `socket` to 127.0.0.1:port, giving up at `deadline`.
asio::awaitable<base::Error> connectLoopback(tcp::socket& socket, int port,
                                             std::optional<Clock::time_point> deadline) {
  auto done = co_await untilDeadline(socket.async_connect(loopback(port), kNoThrow), deadline);
  if (!done) co_return netError("dial", "tcp", loopbackText(port), asio::error::timed_out);
  if (const auto [ec] = *done; ec) co_return netError("dial", "tcp", loopbackText(port), ec);
  co_return base::Error{};
}

// The method exchange of a client that offers only "no authentication".
asio::awaitable<base::Error> greet(tcp::socket& socket, std::string_view rejected) {
  if (auto err = co_await writeAll(socket, kGreeting)) co_return err;
  std::array<std::uint8_t, 2> chosen{};
  if (auto err = co_await readExact(socket, chosen)) co_return err;
  if (chosen[1] != 0x00) co_return base::Error(std::string(rejected));
  co_return base::Error{};
}

struct ConnectTexts {
  std::string_view noAuthRejected;
  std::string_view refused;  // with %d for the reply code
};

// Greeting, request and reply of one command on a connected socket.
asio::awaitable<base::Error> requestCommand(tcp::socket& socket, std::uint8_t command,
                                            const std::string& host, std::uint16_t port,
                                            ConnectTexts texts) {
  if (auto err = co_await greet(socket, texts.noAuthRejected)) co_return err;
  auto request = encodeRequest(command, host, port);
  if (!request) co_return request.error();
  if (auto err = co_await writeAll(socket, *request)) co_return err;
  auto bind = co_await readBind(socket);
  if (!bind) co_return bind.error();
  if (bind->reply != kReplySucceeded) co_return base::Errorf(texts.refused, bind->reply);
  co_return base::Error{};
}

asio::awaitable<base::Error> requestAssociate(tcp::socket& socket, UdpAddr& relay) {
  if (auto err = co_await greet(socket, "entry: upstream rejected no-auth")) co_return err;
  // DST.ADDR 0.0.0.0 and DST.PORT 0: the sender is not known in advance.
  constexpr std::array<std::uint8_t, 10> kRequest{kVersion, kCommandAssociate, 0x00, kAtypV4,
                                                  0, 0, 0, 0, 0, 0};
  if (auto err = co_await writeAll(socket, kRequest)) co_return err;
  auto bind = co_await readBind(socket);
  if (!bind) co_return bind.error();
  if (bind->reply != kReplySucceeded) {
    co_return base::Errorf("entry: upstream udp associate rejected: %d", bind->reply);
  }
  relay = bind->address;
  co_return base::Error{};
}

bool unspecified(const std::optional<base::IP>& ip) {
  return !ip || toAddress(*ip).is_unspecified();
}

}  // namespace

asio::awaitable<base::Result<Request>> readRequest(tcp::socket& client) {
  std::array<std::uint8_t, 2> greeting{};
  if (auto err = co_await readExact(client, greeting)) co_return err;
  if (greeting[0] != kVersion) {
    co_return base::Errorf("entry: unsupported socks version %d", greeting[0]);
  }
  std::array<std::uint8_t, 255> methods{};
  if (auto err = co_await readExact(client, std::span(methods).first(greeting[1]))) co_return err;
  // No authentication, whatever the client offered.
  constexpr std::array<std::uint8_t, 2> kChosen{kVersion, 0x00};
  if (auto err = co_await writeAll(client, kChosen)) co_return err;

  std::array<std::uint8_t, 4> head{};
  if (auto err = co_await readExact(client, head)) co_return err;
  if (head[0] != kVersion) co_return base::Errorf("entry: bad request version %d", head[0]);
  Request request;
  request.command = head[1];
  std::array<std::uint8_t, 255> address{};
  switch (head[3]) {
    case kAtypV4: {
      if (auto err = co_await readExact(client, std::span(address).first(4))) co_return err;
      request.host = base::IP::V4(address[0], address[1], address[2], address[3]).String();
      break;
    }
    case kAtypV6: {
      if (auto err = co_await readExact(client, std::span(address).first(16))) co_return err;
      std::array<std::uint8_t, 16> bytes{};
      std::copy_n(address.begin(), 16, bytes.begin());
      request.host = base::IP::V6(bytes).String();
      break;
    }
    case kAtypName: {
      std::array<std::uint8_t, 1> length{};
      if (auto err = co_await readExact(client, length)) co_return err;
      const auto name = std::span(address).first(length[0]);
      if (auto err = co_await readExact(client, name)) co_return err;
      request.host.assign(name.begin(), name.end());
      break;
    }
    default:
      co_return base::Errorf("entry: bad address type %d", head[3]);
  }
  std::array<std::uint8_t, 2> port{};
  if (auto err = co_await readExact(client, port)) co_return err;
  request.port = static_cast<std::uint16_t>((port[0] << 8) | port[1]);
  co_return request;
}

base::Result<std::vector<std::uint8_t>> encodeRequest(std::uint8_t command, std::string_view host,
                                                      std::uint16_t port) {
  std::vector<std::uint8_t> out{kVersion, command, 0x00};
  if (const auto ip = base::IP::Parse(host)) {
    appendIP(out, *ip);
  } else {
    if (host.size() >= 256) return base::Error("entry: host too long");
    out.push_back(kAtypName);
    out.push_back(static_cast<std::uint8_t>(host.size()));
    out.insert(out.end(), host.begin(), host.end());
  }
  appendPort(out, port);
  return out;
}

std::vector<std::uint8_t> encodeReply(std::uint8_t code, const std::optional<UdpAddr>& bound) {
  std::vector<std::uint8_t> out{kVersion, code, 0x00};
  if (!bound || !bound->ip) {
    out.insert(out.end(), {kAtypV4, 0, 0, 0, 0, 0, 0});
    return out;
  }
  appendIP(out, *bound->ip);
  appendPort(out, bound->port);
  return out;
}

asio::awaitable<base::Error> writeReply(tcp::socket& socket, std::uint8_t code,
                                        const std::optional<UdpAddr>& bound) {
  co_return co_await writeAll(socket, encodeReply(code, bound));
}

asio::awaitable<base::Result<Bind>> readBind(tcp::socket& socket) {
  std::array<std::uint8_t, 4> head{};
  if (auto err = co_await readExact(socket, head)) co_return err;
  if (head[0] != kVersion) co_return base::Errorf("entry: bad reply version %d", head[0]);
  std::array<std::uint8_t, 16 + 2> rest{};
  std::size_t address_size = 0;
  switch (head[3]) {
    case kAtypV4:
      address_size = 4;
      break;
    case kAtypV6:
      address_size = 16;
      break;
    default:
      co_return base::Errorf("entry: unexpected bind type %d", head[3]);
  }
  if (auto err = co_await readExact(socket, std::span(rest).first(address_size + 2))) {
    co_return err;
  }
  Bind bind;
  bind.reply = head[1];
  if (address_size == 4) {
    bind.address.ip = base::IP::V4(rest[0], rest[1], rest[2], rest[3]);
  } else {
    std::array<std::uint8_t, 16> bytes{};
    std::copy_n(rest.begin(), 16, bytes.begin());
    bind.address.ip = base::IP::V6(bytes);
  }
  bind.address.port =
      static_cast<std::uint16_t>((rest[address_size] << 8) | rest[address_size + 1]);
  co_return bind;
}

asio::awaitable<base::Result<tcp::socket>> dialUpstream(int upstream, std::uint8_t command,
                                                        std::string host, std::uint16_t port) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto err = co_await connectLoopback(socket, upstream,
                                          Clock::now() + kUpstreamConnectTimeout)) {
    co_return err;
  }
  // No deadline here: the upstream is our own core on loopback.
  if (auto err = co_await requestCommand(socket, command, host, port,
                                         {"entry: upstream rejected no-auth",
                                          "entry: upstream connect failed: %d"})) {
    co_return err;
  }
  co_return std::move(socket);
}

asio::awaitable<base::Result<tcp::socket>> dialStream(int server, std::string host,
                                                      std::uint16_t port,
                                                      std::optional<Clock::time_point> deadline) {
  tcp::socket socket(co_await asio::this_coro::executor);
  if (auto err = co_await connectLoopback(socket, server, deadline)) co_return err;
  auto done = co_await untilDeadline(
      requestCommand(socket, kCommandConnect, host, port,
                     {"entry: no-auth rejected", "entry: connect rejected: %d"}),
      deadline);
  if (!done) co_return netError("read", "tcp", loopbackText(server), asio::error::timed_out);
  if (*done) co_return *done;
  co_return std::move(socket);
}

Association::Association(tcp::socket control, udp::socket relay)
    : control_(std::move(control)), relay_(std::move(relay)) {}

asio::awaitable<base::Result<Association::Datagram>> Association::ReadFrom(
    std::span<std::uint8_t> buffer) {
  auto [ec, n] = co_await relay_.async_receive(asio::buffer(buffer.data(), buffer.size()),
                                               kNoThrow);
  if (ec) co_return netError("read", "udp", "", ec);
  auto parsed = ParseFrame(buffer.first(n));
  if (!parsed) co_return parsed.error();
  const std::size_t size = parsed->payload.size();
  std::memmove(buffer.data(), parsed->payload.data(), size);
  co_return Datagram{size, parsed->from};
}

asio::awaitable<base::Result<std::size_t>> Association::WriteTo(
    std::span<const std::uint8_t> payload, const UdpAddr& to) {
  auto framed = Frame(to, payload);
  if (!framed) co_return framed.error();
  auto [ec, n] = co_await relay_.async_send(asio::buffer(*framed), kNoThrow);
  if (ec) co_return netError("write", "udp", "", ec);
  co_return payload.size();
}

base::Error Association::Close() {
  std::error_code ignored;
  relay_.close(ignored);
  std::error_code ec;
  control_.close(ec);
  if (ec) return netError("close", "tcp", "", ec);
  return {};
}

UdpAddr Association::LocalAddr() const {
  std::error_code ec;
  const auto local = relay_.local_endpoint(ec);
  if (ec) return {};
  return fromEndpoint(local);
}

asio::awaitable<base::Result<Association>> associateFor(
    int port, std::optional<Clock::time_point> deadline) {
  if (port < 1 || port > 65535) co_return base::Errorf("entry: bad upstream port %d", port);
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket control(executor);
  if (auto err = co_await connectLoopback(control, port, deadline)) co_return err;

  UdpAddr relay;
  auto done = co_await untilDeadline(requestAssociate(control, relay), deadline);
  if (!done) co_return netError("read", "tcp", loopbackText(port), asio::error::timed_out);
  if (*done) co_return *done;

  // A relay announced as 0.0.0.0 or :: is reached at the server's own address, 127.0.0.1.
  if (unspecified(relay.ip)) relay.ip = base::IP::V4(127, 0, 0, 1);
  const udp::endpoint target = toEndpoint(relay);
  udp::socket socket(executor);
  std::error_code ec;
  socket.open(target.protocol(), ec);
  if (!ec) socket.connect(target, ec);
  if (ec) co_return netError("dial", "udp", relay.String(), ec);
  ignoreUdpConnReset(socket);
  co_return Association(std::move(control), std::move(socket));
}

}  // namespace brae::entry
