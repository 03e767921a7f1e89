#pragma once
// The connection types that the whole connection subsystem passes around.
//
// Ownership: whoever receives a Conn from a dial owns it and closes it exactly once. Closing a
// wrapped connection may recycle it instead of tearing it down.
//
// Optional operations: a connection may implement any of the small With* interfaces below
// beside Conn. Users discover them at run time with As<...>() and must work with connections
// that lack them.

#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"
#include "base/format.h"

namespace brae::race {

// One node to dial.
struct Candidate {
  std::string node;      // the fleet's node id
  std::string protocol;  // "hy2", "reality", or empty for whatever the node serves
  double weight = 0;     // preference, higher first
};

// Phases of the dial that produced a connection; all zero when the dialer does not measure them.
struct Timings {
  base::Duration tcpConnect{};
  base::Duration tlsHandshake{};
  base::Duration firstByte{};
  base::Duration total{};
  // A warm spare: the phases are those of its earlier dial.
  bool spare = false;
};

// An established tunnel to one node.
class Conn {
 public:
  virtual ~Conn() = default;
  virtual base::Error Close() = 0;
  virtual std::string Node() const = 0;
  virtual std::string Protocol() const = 0;
};

using ConnPtr = std::shared_ptr<Conn>;

class WithTimings {
 public:
  virtual ~WithTimings() = default;
  virtual race::Timings Timings() const = 0;
};

// The local SOCKS port of the node's proxy-core instance.
class WithSocksPort {
 public:
  virtual ~WithSocksPort() = default;
  virtual int SocksPort() const = 0;
};

// The connection a wrapper holds.
class WithUnwrap {
 public:
  virtual ~WithUnwrap() = default;
  virtual ConnPtr Unwrap() const = 0;
};

// Closes the underlying connection even where Close would recycle it.
class WithCloseReal {
 public:
  virtual ~WithCloseReal() = default;
  virtual base::Error CloseReal() = 0;
};

// A connection that reports the timings of its dial.
class TimingConn : public Conn, public WithTimings {};

// The optional operation `Op` of `conn`, or nullptr when it does not offer it.
template <typename Op>
Op* As(Conn& conn) {
  return dynamic_cast<Op*>(&conn);
}
template <typename Op>
const Op* As(const Conn& conn) {
  return dynamic_cast<const Op*>(&conn);
}

// Dials one candidate. It must stop soon after the context is cancelled, and be safe to call
// concurrently for different candidates. A value that holds no connection counts as a failure.
using DialFunc = std::function<base::Result<ConnPtr>(const base::Context&, const Candidate&)>;

}  // namespace brae::race
