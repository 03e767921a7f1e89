#pragma once
// The sandbox's real nodes: the four seed nodes of the development provisioning (Hysteria2 on
// 127.0.0.1-4, UDP port 8443, with the certificates and passwords of tools/sandbox/keys) and one
// Reality node on 127.0.0.5, TCP port 8443, with a key made at start. They run in one proxy-core
// service whose outbound is "direct".

#include <filesystem>
#include <string>
#include <vector>

#include "base/error.h"
#include "control_plane.h"

namespace brae::sandbox {

struct NodePlan {
  std::vector<SandboxNode> nodes;  // what the control plane hands out
  std::string config;              // the core configuration that serves them
};

// `hysteria2` says whether the build's core speaks Hysteria2; without it only Reality runs.
base::Result<NodePlan> PlanNodes(const std::filesystem::path& keys, bool hysteria2);

}  // namespace brae::sandbox
