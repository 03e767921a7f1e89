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

// A TCP node whose public entry is fronted by an EntryGate: the core serves it on `target_port`.
struct GatedEntry {
  std::string id;
  std::string host;
  int port = 0;
  int target_port = 0;
};

struct NodePlan {
  std::vector<SandboxNode> nodes;  // what the control plane hands out
  std::string config;              // the core configuration that serves them
  std::vector<GatedEntry> gated;   // entries a test can make refuse or stall
};

// The front of a TCP node's entry port: while up it relays every connection to the node; a
// refusing gate listens on nothing, so connects are refused; a stalling gate accepts and then
// neither reads nor answers. Changing the mode cuts the connections it holds.
class EntryGate {
 public:
  enum class Mode { kUp, kRefuse, kStall };

  EntryGate(std::string host, int port, int target_port);
  ~EntryGate();
  EntryGate(const EntryGate&) = delete;
  EntryGate& operator=(const EntryGate&) = delete;

  base::Error Set(Mode mode);
  static std::optional<Mode> ParseMode(std::string_view text);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// `hysteria2` says whether the build's core speaks Hysteria2; without it only Reality runs.
base::Result<NodePlan> PlanNodes(const std::filesystem::path& keys, bool hysteria2);

}  // namespace brae::sandbox
