#include "core/service.h"


#include <asio/post.hpp>
#include <cctype>
#include <exception>
#include <filesystem>

#include "base/addr.h"
#include "base/format.h"
#include "base/threads.h"
#include "core/core.h"
#include "core/socks_inbound.h"

namespace brae::core {
namespace {

using namespace std::chrono_literals;

// How long the flows get to end after the close before the thread is stopped regardless.
constexpr auto kDrainLimit = 5s;

std::string upper(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

std::string logName(std::string_view kind, const nlohmann::json& config) {
  return base::Sprintf("%s/%s[%s]", kind, config.value("type", std::string()),
                       config.value("tag", std::string()));
}

}  // namespace

Service::Service(std::shared_ptr<const Registry> registry, Config config,
                 std::shared_ptr<corehost::Host> host)
    : registry_(std::move(registry)),
      config_(std::move(config)),
      host_(std::move(host)),
      work_(asio::make_work_guard(io_)),
      drainedFuture_(drained_.get_future()) {
  thread_ = std::thread([this] {
    base::NameThread("core");
    for (;;) {
      try {
        io_.run();
        break;
      } catch (const std::exception& e) {
        // A handler's failure must not take the other flows down.
        log("error", std::string("core: ") + e.what());
      }
    }
    drained_.set_value();
  });
}

Service::~Service() { Close(); }

void Service::log(std::string_view level, std::string_view message) const {
  if (!host_ || !LogLevelPasses(level, config_.logLevel)) return;
  host_->WriteLog(upper(level) + " " + std::string(message));
}

base::Error Service::Start() {
  std::lock_guard lock(mu_);
  if (state_ == State::closed) return base::Error("core: service is closed");
  if (state_ == State::started) return base::Error("core: service already started");
  std::promise<base::Error> started;
  auto result = started.get_future();
  asio::post(io_, [this, &started] { started.set_value(startOnThread()); });
  base::Error err = result.get();
  if (err) {
    // Nothing may stay behind: what did start is closed again.
    state_ = State::closed;
    stop();
    log("error", err.Text());
    return err;
  }
  state_ = State::started;
  return {};
}

namespace {

// The outbound as it is created. A node on a loopback address is reached only through the
// loopback interface, and its traffic never enters a tunnel: tying its sockets to the physical
// interface ("bind_interface") would only make it unreachable, so that member is dropped.
nlohmann::json outboundAsRun(const nlohmann::json& outbound) {
  nlohmann::json copy = outbound;
  if (const auto server = base::IP::Parse(outbound.value("server", std::string())); server && server->IsLoopback()) {
    copy.erase("bind_interface");
  }
  return copy;
}

}  // namespace

base::Error Service::startOnThread() {
  const LogFunc logFunc = [this](std::string_view level, std::string_view message) {
    log(level, message);
  };
  const nlohmann::json first = outboundAsRun(config_.outbounds.front());
  const OutboundType* outboundType = registry_->Outbound(first.at("type").get<std::string>());
  const Environment outboundEnv{io_.get_executor(), logFunc, first.value("bind_interface", std::string())};
  auto outbound = outboundType->create(first, outboundEnv);
  if (!outbound) return base::Errorf("core: outbounds[0]: %w", outbound.error());
  outbound_ = std::move(*outbound);
  router_ = std::make_shared<Router>(*outbound_, logName("outbound", first), logFunc);

  const Environment inboundEnv{io_.get_executor(), logFunc, std::string()};
  for (std::size_t i = 0; i < config_.inbounds.size(); ++i) {
    const nlohmann::json& config = config_.inbounds[i];
    const InboundType* type = registry_->Inbound(config.at("type").get<std::string>());
    auto inbound = type->create(config, inboundEnv, router_);
    if (!inbound) return base::Errorf("core: inbounds[%d]: %w", i, inbound.error());
    inbounds_.push_back(std::move(*inbound));
    if (auto err = inbounds_.back()->Start()) return base::Errorf("core: inbounds[%d]: %w", i, err);
    const auto* listening = dynamic_cast<const ListeningInbound*>(inbounds_.back().get());
    ports_.push_back(listening != nullptr ? listening->Port() : 0);
  }
  return {};
}

void Service::closeOnThread() {
  for (auto& inbound : inbounds_) inbound->Close();
  if (router_) router_->CloseAll();
  if (outbound_) outbound_->Close();
}

void Service::stop() {
  asio::post(io_, [this] { closeOnThread(); });
  work_.reset();
  if (drainedFuture_.wait_for(kDrainLimit) != std::future_status::ready) {
    log("warn", base::Sprintf("core: flows still open %v after close; stopping them", kDrainLimit));
    io_.stop();
  }
  thread_.join();
  // Handlers a forced stop left behind go while the objects they refer to still exist.
  io_.shutdown();
  inbounds_.clear();
  router_.reset();
  outbound_.reset();
}

base::Error Service::Close() {
  std::lock_guard lock(mu_);
  if (state_ == State::closed) return {};
  state_ = State::closed;
  stop();
  return {};
}

int Service::InboundPort(std::size_t index) const {
  return index < ports_.size() ? ports_[index] : 0;
}

Core::Core() : Core(std::make_shared<const Registry>(DefaultRegistry())) {}

Core::Core(std::shared_ptr<const Registry> registry) : registry_(std::move(registry)) {}

base::Error Core::Setup(const corehost::SetupOptions& options) {
  std::error_code ec;
  if (options.workingPath.empty() || !std::filesystem::is_directory(options.workingPath, ec)) {
    return base::Errorf("core: setup: working path %q is not a directory", options.workingPath);
  }
  std::lock_guard lock(mu_);
  workingPath_ = options.workingPath;
  return {};
}

base::Error Core::CheckConfig(std::string_view config) {
  return ParseConfig(config, *registry_).error();
}

base::Result<std::unique_ptr<nodedial::Service>> Core::NewService(
    std::string_view text, std::shared_ptr<corehost::Host> host) {
  auto config = ParseConfig(text, *registry_);
  if (!config) return config.error();
  // The cache file is checked and its path resolved, but nothing is cached yet, so no file
  // is written.
  if (config->cacheFile.enabled && !config->cacheFile.path.empty()) {
    std::lock_guard lock(mu_);
    const std::filesystem::path path(config->cacheFile.path);
    if (path.is_relative() && !workingPath_.empty()) {
      config->cacheFile.path = (std::filesystem::path(workingPath_) / path).string();
    }
  }
  return std::unique_ptr<nodedial::Service>(
      std::make_unique<Service>(registry_, std::move(*config), std::move(host)));
}

}  // namespace brae::core
