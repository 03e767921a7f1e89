#pragma once
// A client whose answers the test sets, for the shell's tests.

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "client/client.h"

namespace brae::app::testing {

class FakeClient : public client::Client {
 public:
  FakeClient() = default;

  std::string status = R"({"state":"idle","node":"","reason":"","mode":"auto"})";
  std::string traffic = R"({"up":0,"down":0,"conns":0,"errors":0})";
  std::string account = R"({"signed_in":false,"blocked":false})";
  std::string lineList = "[]";
  std::string bypass = "null";  // the policy pack's bypass entries as JSON
  std::vector<engine::NodeSpec> fleet;
  std::vector<std::string> entries;  // every node entry the client may dial
  base::Error connectError;
  base::Error entryError;
  int connects = 0;
  std::string lastLine;
  int tunnel = 0;               // the live tunnel's SOCKS port; 0: none
  int service = 0;              // the SOCKS port a service line opens on; 0: none can be opened
  std::atomic<int> serviceOpens{0};
  mutable std::mutex tokensMu;
  std::vector<std::string> reportTokens;  // guarded by tokensMu; every SetReportToken, in order

  std::string Status() const override { return status; }
  std::string Traffic() const override { return traffic; }
  std::string Account() const override { return account; }
  std::string Lines() const override { return lineList; }
  std::string Bypass() const override { return bypass; }
  std::vector<engine::NodeSpec> fleetSnapshot() const override { return fleet; }
  std::vector<std::string> nodeEntries() const override { return entries; }
  std::pair<int, base::Error> ListenEntry() override { return {entryError ? 0 : 1080, entryError}; }
  int tunnelPort() const override { return tunnel; }
  int servicePort(const base::Context&) override {
    ++serviceOpens;
    return service;
  }
  void lineFailed(int) override {}
  void SetReportToken(const std::string& token) override {
    std::lock_guard lock(tokensMu);
    reportTokens.push_back(token);
  }
  std::vector<std::string> ReportTokens() const {
    std::lock_guard lock(tokensMu);
    return reportTokens;
  }
  std::pair<std::string, base::Error> ConnectLine(const std::string& line) override {
    ++connects;
    lastLine = line;
    return {status, connectError};
  }
};

}  // namespace brae::app::testing
