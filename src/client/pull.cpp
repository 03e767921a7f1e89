// Credentials from the control plane and the sealed cache that keeps them between runs.

#include "base/log.h"
#include "client/client.h"
#include "httpc/httpc.h"

namespace brae::client {
namespace {

constexpr std::size_t kCredentialsBodyLimit = 262144;

}  // namespace

base::Error Client::SetCredentialCache(const std::string& path) {
  if (path.empty()) return base::Error("client: empty credential cache path");
  {
    std::lock_guard lock(mu_);
    credsCachePath_ = path;
  }
  auto cached = loadSealedFleet(path, fleetKey_);
  if (!cached) {
    // A damaged or foreign cache is not fatal: the seed values serve until the next pull.
    base::Diag("cred cache: " + cached.error().Text());
    return {};
  }
  std::lock_guard lock(mu_);
  for (auto& [id, cred] : cached->Credentials) creds_[id] = std::move(cred);
  cachedNodes_ = std::move(cached->Nodes);
  fallback_ = std::move(cached->Fallback);
  return {};
}

void Client::pullCredentials(const base::Context& ctx, const httpc::Client& http,
                             const std::string& origin) {
  httpc::Request request{.url = origin + "/v1/nodes/credentials", .bodyLimit = kCredentialsBodyLimit};
  {
    std::lock_guard lock(reportMu_);
    if (!reportToken_.empty()) request.headers.emplace_back("Authorization", "Bearer " + reportToken_);
  }
  request.headers.emplace_back("X-Brae-Protocols", realityEnabled ? "hy2,reality" : "hy2");
  const auto response = http.Do(request, ctx);
  if (!response || response->status != 200) return;
  const auto doc = DecodeFleetDoc(response->body);
  if (!doc || doc->Credentials.empty()) return;
  applyFleet(doc->Credentials, doc->Nodes);
}

}  // namespace brae::client
