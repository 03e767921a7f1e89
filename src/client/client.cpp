#include "client/client.h"

#include <map>

#include <nlohmann/json.hpp>

#include "base/json.h"

namespace brae::client {

// The connection engine, dialers and entry listener are not wired in yet, so the client answers
// as a client with no connection, no fleet and no account facts.

std::shared_ptr<Client> Client::New(const provisioning::Values& /*values*/) {
  return std::shared_ptr<Client>(new Client());
}

base::Error Client::checkInit() const { return base::Error("client: not initialised"); }

base::Error Client::SetCredentials(std::string_view credentials_json) {
  if (!base::DecodeJSONObject(credentials_json)) {
    return base::Error("client: credentials are not a JSON object");
  }
  return {};
}

base::Error Client::SetCredentialCache(const std::string& path) {
  if (path.empty()) return base::Error("client: empty credential cache path");
  return {};
}

base::Error Client::SeedNodes(std::string_view /*nodes_json*/) { return {}; }

std::string Client::Lines() const { return "[]"; }

std::vector<engine::NodeSpec> Client::fleetSnapshot() const { return {}; }

std::pair<std::string, base::Error> Client::ConnectLine(const std::string& /*line_id*/) {
  return {Status(), checkInit()};
}

std::string Client::Status() const {
  return R"({"state":"idle","node":"","protocol":"","rtt_ms":0,"reason":"","mode":"auto",)"
         R"("socks_port":0,"tcp_connect_ms":0,"tls_handshake_ms":0,"first_byte_ms":0})";
}

std::string Client::Traffic() const { return R"({"up":0,"down":0,"conns":0,"errors":0})"; }

std::pair<int, base::Error> Client::ListenEntry() { return {0, checkInit()}; }

int Client::SystemProxyPort() const { return 0; }

void Client::SetProtectInterface(const std::string& /*interface_name*/) {}

void Client::DetachTun() {}

std::string Client::Disconnect() { return Status(); }

int Client::tunnelPort() const { return 0; }

base::Error Client::StartReporting(const std::string& /*origin*/, const std::string& /*device*/,
                                   const std::string& /*token*/) {
  return {};
}

void Client::StopReporting() {}

std::string Client::Account() const {
  return R"({"signed_in":false,"used_bytes":0,"quota_bytes":0,"throttle_mbps":0,)"
         R"("over_quota":false,"blocked":false,"subscription":"","usage_source":""})";
}

void Client::SetExtraAPIs(const std::string& /*origins*/) {}

void Client::ApplyConfigExtra(const std::string& /*extra*/) {}

base::Result<std::string> SeedCredentials(const provisioning::Values& values) {
  // A map of rows: keys in sorted order, each row's members in field order.
  std::map<std::string, nlohmann::ordered_json> rows;
  for (const auto& node : values.seed_nodes) {
    if (node.tls_cert.empty()) return base::Error("client: missing node certificate for " + node.id);
    rows[node.id] = nlohmann::ordered_json{{"password", node.password},
                                           {"obfs_password", node.obfs_password},
                                           {"tls_cert", node.tls_cert}};
  }
  nlohmann::ordered_json document = nlohmann::ordered_json::object();
  for (auto& [id, row] : rows) document[id] = std::move(row);
  return base::EncodeJSON(document);
}

}  // namespace brae::client
