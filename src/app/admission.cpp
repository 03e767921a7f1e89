#include "app/admission.h"

#include <httplib.h>

#include <cstddef>
#include <string>

#include "app/guard.h"
#include "app/respond.h"

namespace brae::app {
namespace {

using httplib::Request;
using httplib::Response;

// The page sends small JSON documents; nothing it posts comes near this.
constexpr std::size_t kMaxBodyBytes = 64 * 1024;

const std::string* optionalHeader(const Request& req, const char* name) {
  const auto found = req.headers.find(name);
  return found == req.headers.end() ? nullptr : &found->second;
}

std::string foreignRequest(const Request& req) {
  const std::string host = req.get_header_value("Host");
  const std::string content_type = req.get_header_value("Content-Type");
  return foreign(GuardRequest{req.method, req.path, host, optionalHeader(req, "Sec-Fetch-Site"),
                              optionalHeader(req, "Origin"), content_type});
}

}  // namespace

void admitLocalRequests(httplib::Server& server) {
  server.set_payload_max_length(kMaxBodyBytes);
  server.set_pre_routing_handler([](const Request& req, Response& res) {
    // Two Host headers make the guard's check ambiguous: which one did a proxy or cache read?
    if (req.get_header_value_count("Host") > 1) {
      plainError(res, 400, "more than one Host header");
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    if (auto refusal = foreignRequest(req); !refusal.empty()) {
      plainError(res, 403, refusal);
      // The refused request's body is never read, so the connection cannot carry another.
      res.set_header("Connection", "close");
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });
}

}  // namespace brae::app
