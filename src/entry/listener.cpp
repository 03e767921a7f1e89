#include "entry/listener.h"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cstdio>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <unordered_map>

#include "base/format.h"
#include "base/io_runtime.h"
#include "entry/io.h"
#include "entry/relay.h"
#include "entry/socks.h"

namespace brae::entry {

void to_json(nlohmann::ordered_json& out, const Counters& counters) {
  out = nlohmann::ordered_json{{"up", counters.Up},
                               {"down", counters.Down},
                               {"conns", counters.Conns},
                               {"errors", counters.Errors}};
}

namespace {

using namespace std::chrono_literals;

constexpr auto kAcceptRetry = 20ms;
constexpr auto kAssociateTimeout = 10s;
// Prints the start and failed end of every CONNECT flow; a debugging aid, off in every build.
constexpr bool kTraceFlows = false;


// One CONNECT flow. Its sockets are used only on `executor`, the flow's strand.
struct Flow {
  Flow(tcp::socket from_client, tcp::socket to_upstream)
      : executor(from_client.get_executor()),
        client(std::move(from_client)),
        upstream(std::move(to_upstream)) {}

  const asio::any_io_executor executor;
  tcp::socket client;
  tcp::socket upstream;
};

void closeQuietly(tcp::socket& socket) {
  std::error_code ignored;
  socket.close(ignored);
}

// What the accept loop and the flows share; it outlives the Listener while flows run.
struct ListenerState {
  ListenerState(asio::io_context& context, Settings chosen)
      : io(context), settings(chosen), acceptor(asio::make_strand(context)) {}

  asio::io_context& io;
  const Settings settings;
  tcp::acceptor acceptor;  // used on its own strand once accepting has started
  int port = 0;            // set before accepting starts
  std::atomic<int> upstream{0};
  std::atomic<bool> closed{false};
  Meters meters;
  std::atomic<std::int64_t> takenUp{0};
  std::atomic<std::int64_t> takenDown{0};
  std::atomic<std::int64_t> takenConns{0};
  std::atomic<std::int64_t> takenErrs{0};

  // Enters a flow so that Close can cut it; false once the listener is closed.
  bool addFlow(const std::shared_ptr<Flow>& flow) {
    std::lock_guard lock(flowMu);
    if (closed.load()) return false;
    flows.emplace(flow.get(), flow);
    return true;
  }

  void removeFlow(const Flow* flow) {
    std::lock_guard lock(flowMu);
    flows.erase(flow);
  }

  std::unordered_map<const Flow*, std::shared_ptr<Flow>> takeFlows() {
    std::lock_guard lock(flowMu);
    return std::exchange(flows, {});
  }

 private:
  std::mutex flowMu;
  std::unordered_map<const Flow*, std::shared_ptr<Flow>> flows;  // guarded by flowMu
};

using State = std::shared_ptr<ListenerState>;

void traceStart(const Request& request, int upstream) {
  if constexpr (kTraceFlows) {
    std::fputs(base::Sprintf("brae flow start %s via %d\n", request.host, upstream).c_str(),
               stdout);
  }
}

void traceEnd(const Request& request, const std::error_code& ec) {
  if constexpr (kTraceFlows) {
    std::fputs(base::Sprintf("brae entry flow %s ended: %v\n", request.host, errorText(ec)).c_str(),
               stdout);
  }
}

// Client to upstream; its end only half-closes the upstream, the other direction ends the flow.
asio::awaitable<void> sendUpstream(State state, std::shared_ptr<Flow> flow) {
  co_await copyStream(flow->client, flow->upstream, state->meters.up);
  std::error_code ignored;
  flow->upstream.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> handleConnect(State state, tcp::socket client, Request request) {
  const int upstream = state->upstream.load();
  if (upstream == 0) {  // no node yet
    co_await writeReply(client, kReplyGeneralFailure);
    co_return;
  }
  auto dialed = co_await dialUpstream(upstream, request.command, request.host, request.port);
  if (!dialed) {
    state->meters.errs.fetch_add(1, std::memory_order_relaxed);
    co_await writeReply(client, kReplyGeneralFailure);
    co_return;
  }
  if (auto err = co_await writeReply(client, kReplySucceeded)) co_return;  // both close here

  auto flow = std::make_shared<Flow>(std::move(client), std::move(*dialed));
  if (!state->addFlow(flow)) co_return;  // closed meanwhile: Close could not have cut it
  state->meters.conns.fetch_add(1, std::memory_order_relaxed);
  traceStart(request, upstream);

  asio::co_spawn(flow->executor, sendUpstream(state, flow), asio::detached);
  const std::error_code ec = co_await copyStream(flow->upstream, flow->client, state->meters.down);
  state->removeFlow(flow.get());
  closeQuietly(flow->upstream);
  closeQuietly(flow->client);
  if (ec) {
    state->meters.errs.fetch_add(1, std::memory_order_relaxed);
    traceEnd(request, ec);
  }
}

asio::awaitable<void> handleAssociate(State state, tcp::socket client) {
  const int upstream = state->upstream.load();
  if (upstream == 0) {
    co_await writeReply(client, kReplyGeneralFailure);
    co_return;
  }
  auto association = co_await associateFor(upstream, Clock::now() + kAssociateTimeout);
  if (!association) {
    co_await writeReply(client, kReplyGeneralFailure);
    co_return;
  }
  udp::socket local(client.get_executor());
  std::error_code ec;
  local.open(udp::v4(), ec);
  if (!ec) local.bind({asio::ip::address_v4::loopback(), 0}, ec);
  const auto bound = ec ? udp::endpoint{} : local.local_endpoint(ec);
  if (ec) {
    association->Close();
    co_await writeReply(client, kReplyGeneralFailure);
    co_return;
  }
  ignoreUdpConnReset(local);
  if (auto err = co_await writeReply(client, kReplySucceeded, fromEndpoint(bound))) {
    association->Close();
    co_return;  // the local socket and the client close here
  }
  state->meters.conns.fetch_add(1, std::memory_order_relaxed);

  co_await relayDatagrams(local, *association, client, state->meters);
  local.close(ec);
  association->Close();
  closeQuietly(client);
}

// One accepted connection, on its own strand.
asio::awaitable<void> handle(State state, tcp::socket client) {
  auto request = co_await untilDeadline(readRequest(client),
                                        Clock::now() + state->settings.negotiation);
  if (!request || !request->ok()) co_return;  // closed without a reply
  switch ((*request)->command) {
    case kCommandConnect:
      co_await handleConnect(state, std::move(client), std::move(request->value()));
      break;
    case kCommandAssociate:
      co_await handleAssociate(state, std::move(client));
      break;
    default:
      co_await writeReply(client, kReplyCommandNotSupported);
      break;
  }
}

asio::awaitable<void> serve(State state) {
  for (;;) {
    // Each connection gets its own strand: its coroutines never run on two threads at once.
    auto [ec, client] = co_await state->acceptor.async_accept(
        asio::any_io_executor(asio::make_strand(state->io)), kNoThrow);
    if (state->closed.load()) co_return;
    if (ec) {
      asio::steady_timer pause(co_await asio::this_coro::executor, kAcceptRetry);
      co_await pause.async_wait(kNoThrow);
      continue;
    }
    const auto executor = client.get_executor();
    asio::co_spawn(executor, handle(state, std::move(client)), asio::detached);
  }
}

}  // namespace

struct Listener::State : ListenerState {
  using ListenerState::ListenerState;
};

Listener::Listener(std::shared_ptr<State> state) : state_(std::move(state)) {}

Listener::~Listener() { Close(); }

base::Result<std::unique_ptr<Listener>> Listener::Listen(int port, Settings settings) {
  const std::string address = "127.0.0.1:" + std::to_string(port);
  if (port < 0 || port > 65535) return base::Errorf("listen tcp %s: invalid port", address);
  auto state = std::make_shared<State>(base::IoRuntime::Shared().context(), settings);
  tcp::acceptor& acceptor = state->acceptor;
  std::error_code ec;
  acceptor.open(tcp::v4(), ec);
  if (ec) return netError("listen", "tcp", address, ec);
#ifndef _WIN32
  // Rebinding a fixed port right after a close; on Windows the option would let others steal it.
  acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
#endif
  acceptor.bind(loopback(port), ec);
  if (ec) return netError("listen", "tcp", address + ": bind", ec);
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return netError("listen", "tcp", address + ": listen", ec);
  state->port = acceptor.local_endpoint(ec).port();
  if (ec) return netError("listen", "tcp", address, ec);

  asio::co_spawn(acceptor.get_executor(), serve(state), asio::detached);
  return std::unique_ptr<Listener>(new Listener(std::move(state)));
}

int Listener::Port() const { return state_->port; }

base::Error Listener::SetUpstream(int port) {
  if (port < 1 || port > 65535) return base::Errorf("entry: bad upstream port %d", port);
  state_->upstream.store(port);
  return {};
}

int Listener::Upstream() const { return state_->upstream.load(); }

Counters Listener::Take() {
  const Meters& m = state_->meters;
  const std::int64_t up = m.up.load();
  const std::int64_t down = m.down.load();
  const std::int64_t conns = m.conns.load();
  const std::int64_t errs = m.errs.load();
  return {up - state_->takenUp.exchange(up), down - state_->takenDown.exchange(down),
          conns - state_->takenConns.exchange(conns), errs - state_->takenErrs.exchange(errs)};
}

base::Error Listener::Close() {
  State& state = *state_;
  if (state.closed.exchange(true)) return {};

  // The acceptor belongs to the accept loop's strand; close it there and wait for the answer.
  auto closed = std::make_shared<std::promise<std::error_code>>();
  auto result = closed->get_future();
  asio::dispatch(state.acceptor.get_executor(), [state = state_, closed] {
    std::error_code ec;
    state->acceptor.close(ec);
    closed->set_value(ec);
  });
  const std::error_code ec = result.get();

  for (auto& [key, flow] : state.takeFlows()) {
    const auto executor = flow->executor;
    asio::post(executor, [flow = std::move(flow)] {
      closeQuietly(flow->client);
      closeQuietly(flow->upstream);
    });
  }
  if (ec) return netError("close", "tcp", "127.0.0.1:" + std::to_string(state.port), ec);
  return {};
}

}  // namespace brae::entry
