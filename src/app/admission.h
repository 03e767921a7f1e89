#pragma once
// What the control server admits before any handler runs: bodies up to a cap, one Host
// header, and only what the loopback guard lets in.

namespace httplib {
class Server;
}  // namespace httplib

namespace brae::app {

void admitLocalRequests(httplib::Server& server);

}  // namespace brae::app
