#include "app/guard.h"

#include <gtest/gtest.h>

#include <optional>

namespace brae::app {
namespace {

struct Case {
  const char* name;
  std::string method = "GET";
  std::string path = "/api/state";
  std::string host = "127.0.0.1:19731";
  std::optional<std::string> fetch_site;
  std::optional<std::string> origin;
  std::string content_type;
  std::string want;  // refusal message; empty = admitted
};

TEST(Guard, ForeignTable) {
  const std::string kJSON = "application/json";
  const std::vector<Case> cases = {
      {.name = "plain page poll"},
      {.name = "other loopback address", .host = "127.0.0.2:19731"},
      {.name = "ipv6 loopback in brackets", .host = "[::1]:19731"},
      {.name = "localhost in capitals", .host = "LOCALHOST:19731"},
      {.name = "host without port", .host = "localhost"},
      {.name = "mapped loopback", .host = "[::ffff:127.0.0.1]:19731"},
      {.name = "private address", .host = "192.168.1.20:19731", .want = "not addressed to this computer"},
      {.name = "name resolving to loopback", .host = "localtest.me:19731",
       .want = "not addressed to this computer"},
      {.name = "empty host", .host = "", .want = "not addressed to this computer"},
      {.name = "same-site", .fetch_site = "same-site", .want = "request from another site"},
      {.name = "cross-site", .fetch_site = "cross-site", .want = "request from another site"},
      {.name = "empty fetch site", .fetch_site = "", .want = "request from another site"},
      {.name = "typed address", .fetch_site = "none"},
      {.name = "same origin", .fetch_site = "same-origin"},
      {.name = "origin null", .origin = "null", .want = "request from another origin"},
      {.name = "origin of the page", .origin = "http://127.0.0.1:19731"},
      {.name = "origin on other port", .origin = "http://127.0.0.1:8080", .want = "request from another origin"},
      {.name = "origin unparsable", .origin = "http://a\x01", .want = "request from another origin"},
      {.name = "origin differs only in case", .host = "localhost:19731", .origin = "http://LOCALHOST:19731",
       .want = "request from another origin"},
      {.name = "site check before origin", .fetch_site = "cross-site", .origin = "null",
       .want = "request from another site"},
      {.name = "GET action", .path = "/api/connect", .want = "this needs a POST"},
      {.name = "HEAD state", .method = "HEAD"},
      {.name = "GET favicon", .path = "/favicon.ico"},
      {.name = "GET qr", .path = "/api/qr"},
      {.name = "GET unknown path", .path = "/nope", .want = "this needs a POST"},
      {.name = "POST json", .method = "POST", .path = "/api/connect", .content_type = kJSON},
      {.name = "POST json capitals with charset", .method = "POST", .path = "/api/connect",
       .content_type = "APPLICATION/JSON; charset=utf-8"},
      {.name = "POST text", .method = "POST", .path = "/api/connect", .content_type = "text/plain",
       .want = "this needs a JSON body"},
      {.name = "POST without type", .method = "POST", .want = "this needs a JSON body"},
      {.name = "PUT", .method = "PUT", .content_type = kJSON, .want = "method not allowed"},
      {.name = "OPTIONS", .method = "OPTIONS", .want = "method not allowed"},
  };
  for (const auto& c : cases) {
    const GuardRequest request{c.method,
                               c.path,
                               c.host,
                               c.fetch_site ? &*c.fetch_site : nullptr,
                               c.origin ? &*c.origin : nullptr,
                               c.content_type};
    EXPECT_EQ(foreign(request), c.want) << c.name;
  }
}

TEST(Guard, LoopbackHostTable) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"127.0.0.1", true},      {"127.255.0.9:1", true}, {"[::1]", true},        {"::1", true},
      {"LocalHost", true},      {"10.0.0.1:19731", false}, {"[::2]:19731", false}, {"0.0.0.0:19731", false},
      {"127.0.0.1.nip.io:1", false}, {"", false},         {"[fe80::1]:1", false},
  };
  for (const auto& [host, want] : cases) EXPECT_EQ(loopbackHost(host), want) << host;
}

}  // namespace
}  // namespace brae::app
