#include "nodedial/dialer.h"

#include "corehost/platform.h"
#include "corehost/prepare.h"
#include "nodedial/config.h"
#include "nodedial/probe.h"

namespace brae::nodedial {
namespace {

using namespace std::chrono_literals;
using Clock = base::Context::Clock;

constexpr base::Duration kDefaultTimeout = 15s;

// Serialises instance construction across every dialer of the process.
std::mutex& constructionMu() {
  static std::mutex mu;
  return mu;
}

bool isBindConflict(const base::Error& err) {
  return err.Text().find("address already in use") != std::string::npos;
}

}  // namespace

base::Duration dialTimeout(base::Duration specTimeout, base::Duration dialerTimeout) {
  const base::Duration dialer = dialerTimeout > base::Duration::zero() ? dialerTimeout : kDefaultTimeout;
  if (specTimeout > base::Duration::zero() && specTimeout < dialer) return specTimeout;
  return dialer;
}

Conn::Conn(nodedial::Spec spec, std::unique_ptr<Service> svc)
    : spec_(std::move(spec)), svc_(std::move(svc)) {}

Conn::~Conn() {
  // An owner that forgets to close must not leave an instance running.
  Close();
}

base::Error Conn::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return {};
  closed_ = true;
  return svc_ ? svc_->Close() : base::Error();
}

race::Timings Conn::Timings() const {
  std::lock_guard lock(mu_);
  return timings_;
}

void Conn::setTimings(const race::Timings& timings) {
  std::lock_guard lock(mu_);
  timings_ = timings;
}

Dialer::Dialer(std::shared_ptr<Core> core, DialerOptions options)
    : core_(std::move(core)), options_(std::move(options)) {}

std::shared_ptr<Dialer> Dialer::Sibling(base::Duration timeout) const {
  DialerOptions options = options_;
  options.timeout = timeout;
  return std::make_shared<Dialer>(core_, std::move(options));
}

base::Error Dialer::Register(const nodedial::Spec& spec) {
  if (spec.Node.empty()) return base::Error("nodedial: spec requires node");
  if (spec.Server.empty() || spec.Port == 0) {
    return base::Errorf("nodedial: node %q requires server and port", spec.Node);
  }
  if (spec.Protocol != "hy2" && spec.Protocol != "reality") {
    return base::Errorf("nodedial: node %q unknown protocol %q", spec.Node, spec.Protocol);
  }
  std::unique_lock lock(mu_);
  specs_[spec.Node] = spec;
  return {};
}

std::optional<Spec> Dialer::Spec(const std::string& node) const {
  std::shared_lock lock(mu_);
  const auto it = specs_.find(node);
  if (it == specs_.end()) return std::nullopt;
  return it->second;
}

void Dialer::SetProtectInterface(const std::string& name) {
  std::unique_lock lock(mu_);
  protectIF_ = name;
}

base::Result<std::string> Dialer::config(const nodedial::Spec& spec) const {
  std::string protectIF;
  {
    std::shared_lock lock(mu_);
    protectIF = protectIF_;
  }
  return instanceConfig(protectIF, spec);
}

base::Result<std::unique_ptr<Service>> Dialer::construct(const nodedial::Spec& spec) const {
  std::lock_guard lock(constructionMu());
  auto cfg = config(spec);
  if (!cfg) return base::Errorf("nodedial: %s config: %w", spec.Node, cfg.error());
  if (auto err = core_->CheckConfig(*cfg)) {
    return base::Errorf("nodedial: %s config rejected: %w", spec.Node, err);
  }
  auto svc = core_->NewService(*cfg, std::make_shared<corehost::Platform>(true));
  if (!svc) return base::Errorf("nodedial: %s service: %w", spec.Node, svc.error());
  return std::move(*svc);
}

base::Error Dialer::setup() {
  std::call_once(setupOnce_, [this] {
    auto work = corehost::Prepare(options_.workDir, [this](const corehost::SetupOptions& o) {
      return core_->Setup(o);
    });
    if (work) {
      workDir_ = *work;
    } else {
      setupErr_ = base::Errorf("nodedial: prepare: %w", work.error());
    }
  });
  return setupErr_;
}

base::Result<race::ConnPtr> Dialer::Dial(const base::Context& ctx, const race::Candidate& candidate) {
  auto found = Spec(candidate.node);
  if (!found) return base::Errorf("nodedial: no spec for %q", candidate.node);
  nodedial::Spec spec = std::move(*found);
  if (!spec.Protocol.empty() && !candidate.protocol.empty() && spec.Protocol != candidate.protocol) {
    return base::Errorf("nodedial: %s serves %q, candidate asked %q", spec.Node, spec.Protocol,
                        candidate.protocol);
  }
  if (auto err = setup()) return err;

  // Bounds the port wait and the probe, not construction and start.
  auto [dialCtx, cancel] =
      base::Context::WithTimeout(ctx, dialTimeout(spec.Timeout, options_.timeout));
  struct CancelOnExit {
    base::CancelFunc cancel;
    ~CancelOnExit() { cancel(); }
  } cancelOnExit{cancel};

  if (spec.SocksPort == 0) spec.SocksPort = ports_.Next();

  const auto now = [this] { return options_.now ? options_.now() : Clock::now(); };
  const auto start = now();
  auto svc = construct(spec);
  if (!svc) return svc.error();
  auto built = now();
  auto conn = std::make_shared<Conn>(spec, std::move(*svc));
  // From here until success every failure closes the current instance.
  const auto fail = [&conn](base::Error err) -> base::Result<race::ConnPtr> {
    conn->Close();
    return err;
  };

  if (auto err = conn->start()) {
    if (!isBindConflict(err)) return fail(base::Errorf("nodedial: %s start: %w", spec.Node, err));
    conn->Close();
    spec.SocksPort = ports_.Next();
    auto retry = construct(spec);
    if (!retry) return retry.error();
    conn = std::make_shared<Conn>(spec, std::move(*retry));
    built = now();
    if (auto again = conn->start()) {
      return fail(base::Errorf("nodedial: %s start after port retry: %w", spec.Node, again));
    }
  }

  if (auto err = waitPort(dialCtx, spec.SocksPort, options_.portWait)) {
    return fail(base::Errorf("nodedial: %s listen: %w", spec.Node, err));
  }
  const auto listening = now();
  if (!spec.ProbeURL.empty()) {
    if (auto err = ProbeThrough(dialCtx, spec.SocksPort, spec.ProbeURL)) {
      return fail(base::Errorf("nodedial: %s probe: %w", spec.Node, err));
    }
  }
  const auto probed = now();

  conn->setTimings(race::Timings{
      .tcpConnect = built - start,
      .tlsHandshake = listening - built,
      .firstByte = probed - listening,
      .total = probed - start,
  });
  return race::ConnPtr(std::move(conn));
}

}  // namespace brae::nodedial
