#pragma once
// The sandbox's control plane: every "/v1/..." endpoint the client calls, answering in the
// shapes the client reads, with all state in memory. It is a development stand-in for the
// service, not the service: accounts, orders and usage live as long as the process.

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/credentials.h"
#include "engine/node_spec.h"

namespace brae::sandbox {

// One node the sandbox runs, as the fleet lists it, with the credentials a client needs.
struct SandboxNode {
  engine::NodeSpec spec;
  client::Credentials credentials;
};

class ControlPlane {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;

  // `public_base` is the sandbox's own origin, used in the payment links it hands out;
  // `policy_seed` the 32-byte Ed25519 seed that signs policy packs (none: no packs).
  ControlPlane(std::vector<SandboxNode> nodes, std::string public_base, Clock now, std::string policy_seed = {});
  ControlPlane(const ControlPlane&) = delete;
  ControlPlane& operator=(const ControlPlane&) = delete;

  // Adds the routes to `server`; the object must outlive the server's serving.
  void Mount(httplib::Server& server);

  // Lets the payment page base change once the port is known.
  void SetPublicBase(std::string base);

  // Hands out one more node (or new values for a node of that id) from now on.
  void AddNode(SandboxNode node);
  // Every account's quota from now on; none: the plan's quota. An account at or over its
  // quota is blocked.
  void SetQuota(std::optional<std::int64_t> bytes);

 private:
  struct Device {
    std::string id;
    std::string platform;
    std::string model;
  };
  struct Account {
    std::string id;
    std::string email;  // empty for a guest
    std::string password_salt;
    std::string password_hash;
    std::string machine_id;  // guests only
    std::vector<Device> devices;
    std::chrono::system_clock::time_point period_end;
    std::string plan;
    std::string invite_code;
    bool invited = false;
    std::int64_t rebate_cents = 0;
    std::int64_t used_bytes = 0;
  };
  struct Order {
    std::string id;
    std::string account;
    std::string plan;
    std::string channel;
    bool paid = false;
  };
  struct Plan {
    std::string code;
    std::string name;
    int price_cents = 0;
    int days = 0;
    std::string price_cny;
  };

  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // The account of the request's bearer token, or none (and a 401 answer already written).
  Account* authorised(const httplib::Request& req, httplib::Response& res);
  nlohmann::ordered_json issueTokens(const Account& account);
  nlohmann::ordered_json accountView(const Account& account) const;
  std::int64_t quotaOf(const Account& account) const;  // mu_ held
  std::string newAccount(std::string email, std::string machine_id);
  void markPaid(Order& order);

  void guest(const httplib::Request& req, httplib::Response& res);
  void refresh(const httplib::Request& req, httplib::Response& res);
  void login(const httplib::Request& req, httplib::Response& res, bool register_new);
  void registerDevice(const httplib::Request& req, httplib::Response& res);
  void revokeDevice(const httplib::Request& req, httplib::Response& res);
  void me(const httplib::Request& req, httplib::Response& res);
  void bindProfile(const httplib::Request& req, httplib::Response& res);
  void acceptInvite(const httplib::Request& req, httplib::Response& res);
  void checkout(const httplib::Request& req, httplib::Response& res);
  void syncOrder(const httplib::Request& req, httplib::Response& res, bool confirm);
  void payPage(const httplib::Request& req, httplib::Response& res);
  void credentials(const httplib::Request& req, httplib::Response& res);
  void telemetry(const httplib::Request& req, httplib::Response& res);
  void policyPack(const httplib::Request& req, httplib::Response& res);
  void setPolicy(const httplib::Request& req, httplib::Response& res);
  void probeReport(const httplib::Request& req, httplib::Response& res);

  const std::vector<Plan> plans_;
  const Clock now_;
  const std::string policy_seed_;

  std::mutex mu_;
  std::string public_base_;
  std::vector<SandboxNode> nodes_;                 // in the order they were added
  std::optional<std::int64_t> quota_;              // set by a test
  std::map<std::string, Account> accounts_;        // by account id
  std::map<std::string, std::string> access_;      // access token -> account id
  std::map<std::string, std::string> refresh_;     // refresh token -> account id
  std::map<std::string, Order> orders_;            // by order id
  int next_id_ = 1;
  std::vector<nlohmann::ordered_json> probe_reports_;  // as received
  // What a test changed in the policy pack: its bypass ranges, node weights and preference.
  std::vector<std::string> policy_bypass_;
  std::map<std::string, double> policy_weights_;
  std::string policy_prefer_;
  int policy_pulls_ = 0;  // every GET of the pack, answered or not
};

}  // namespace brae::sandbox
