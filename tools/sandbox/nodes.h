#pragma once
// The sandbox's real nodes: the four seed nodes of the development provisioning (Hysteria2 on
// 127.0.0.1-4, UDP port 8443, with the certificates and passwords of tools/sandbox/keys) and one
// Reality node on 127.0.0.5, TCP port 8443, with a key made at start. They run in one proxy-core
// service whose outbound is "direct".

#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/error.h"
#include "control_plane.h"

namespace brae::sandbox {

// A node whose public entry is fronted by a gate: the core serves it on `target_port`, on TCP
// (Reality) or UDP (Hysteria2).
struct GatedEntry {
  std::string id;
  std::string host;
  int port = 0;
  int target_port = 0;
  bool udp = false;
};

struct NodePlan {
  std::vector<SandboxNode> nodes;  // what the control plane hands out
  std::string config;              // the core configuration that serves them
  std::vector<GatedEntry> gated;   // entries a test can make refuse or stall
};

// The front of a node's entry port: while up it relays everything to the node; a refusing gate
// listens on nothing, so connections are refused (TCP) or answered with "port unreachable"
// (UDP); a stalling gate takes everything and never answers, as a path that drops the
// traffic does. Changing the mode cuts what it relays.
class Gate {
 public:
  enum class Mode { kUp, kRefuse, kStall };

  virtual ~Gate() = default;
  virtual base::Error Set(Mode mode) = 0;
  static std::optional<Mode> ParseMode(std::string_view text);
};

// The gate of a TCP entry.
class EntryGate final : public Gate {
 public:
  EntryGate(std::string host, int port, int target_port);
  ~EntryGate() override;
  EntryGate(const EntryGate&) = delete;
  EntryGate& operator=(const EntryGate&) = delete;

  base::Error Set(Mode mode) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The gate of a UDP entry: each client address gets its own socket towards the node.
class DatagramGate final : public Gate {
 public:
  DatagramGate(std::string host, int port, int target_port);
  ~DatagramGate() override;
  DatagramGate(const DatagramGate&) = delete;
  DatagramGate& operator=(const DatagramGate&) = delete;

  base::Error Set(Mode mode) override;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

std::unique_ptr<Gate> MakeGate(const GatedEntry& entry);

// `hysteria2` says whether the build's core speaks Hysteria2; without it only Reality runs.
base::Result<NodePlan> PlanNodes(const std::filesystem::path& keys, bool hysteria2);

}  // namespace brae::sandbox
