#pragma once
// Dialling a node: a private proxy-core instance per connection, with one SOCKS inbound on
// 127.0.0.1 and one outbound to the node, started, waited for and proved by a probe.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"
#include "nodedial/core.h"
#include "nodedial/ports.h"
#include "nodedial/outbound.h"
#include "race/conn.h"

namespace brae::nodedial {

// One running instance. Closing it stops the instance, once.
class Conn final : public race::TimingConn, public race::WithSocksPort {
 public:
  Conn(nodedial::Spec spec, std::unique_ptr<Service> svc);
  ~Conn() override;

  base::Error Close() override;
  std::string Node() const override { return spec_.Node; }
  std::string Protocol() const override { return spec_.Protocol; }
  race::Timings Timings() const override;
  int SocksPort() const override { return spec_.SocksPort; }
  std::string ProbeURL() const { return spec_.ProbeURL; }

 private:
  friend class Dialer;
  base::Error start() { return svc_->Start(); }
  void setTimings(const race::Timings& timings);

  const nodedial::Spec spec_;
  std::unique_ptr<Service> svc_;
  mutable std::mutex mu_;
  bool closed_ = false;      // guarded by mu_
  race::Timings timings_{};  // guarded by mu_
};

struct DialerOptions {
  // Default dial timeout; 0 or less means 15 s.
  base::Duration timeout{};
  // How long a started instance's port may take to open.
  base::Duration portWait = std::chrono::seconds(5);
  // Given to the core's one-time preparation; empty means a fresh temporary directory.
  std::string workDir;
  // The clock the dial's phase timings are read from; empty means the steady clock.
  std::function<base::Context::Clock::time_point()> now;
};

class Dialer {
 public:
  explicit Dialer(std::shared_ptr<Core> core, DialerOptions options = {});

  // Replaces any spec of the same node.
  base::Error Register(const nodedial::Spec& spec);
  std::optional<nodedial::Spec> Spec(const std::string& node) const;
  // Every configuration generated afterwards binds its outbound to `name`.
  void SetProtectInterface(const std::string& name);

  // A race::DialFunc: a started and proved instance for the candidate's node.
  base::Result<race::ConnPtr> Dial(const base::Context& ctx, const race::Candidate& candidate);

  // A dialer of its own over the same core and options, with `timeout` as its default dial
  // timeout: no specs and no protect interface are shared.
  std::shared_ptr<Dialer> Sibling(base::Duration timeout) const;

 private:
  base::Result<std::string> config(const nodedial::Spec& spec) const;
  base::Result<std::unique_ptr<Service>> construct(const nodedial::Spec& spec) const;
  base::Error setup();

  const std::shared_ptr<Core> core_;
  const DialerOptions options_;

  mutable std::shared_mutex mu_;
  std::map<std::string, nodedial::Spec> specs_;  // guarded by mu_
  std::string protectIF_;                        // guarded by mu_

  std::once_flag setupOnce_;
  std::string workDir_;  // written once under setupOnce_
  base::Error setupErr_;  // written once under setupOnce_

  portAllocator ports_;
};

// The timeout of one dial: the node's own when it is positive and shorter than the dialer's
// (`dialerTimeout`, or 15 s when 0 or less).
base::Duration dialTimeout(base::Duration specTimeout, base::Duration dialerTimeout);

}  // namespace brae::nodedial
