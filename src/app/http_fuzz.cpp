// Raw bytes from any program on this computer, sent over a loopback connection to a server
// that admits requests as the control server does: request lines, headers, bodies (with or
// without a length, chunked), the body cap, the Host rule and the guard. The handlers behind
// it only decode the body, as the real ones do. Every answer must be a well-formed HTTP status
// line, and nothing that names no Host may get past the guard.
//
// To reach the size limits without slowing every run down, the bytes FF FF n stand for
// (n + 1) * 512 bytes of 'a' (up to 128 KiB).

#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "app/admission.h"
#include "app/respond.h"
#include "base/text.h"

namespace {

using namespace brae;

std::string expand(std::string_view input) {
  std::string out;
  for (std::size_t at = 0; at < input.size();) {
    if (input.substr(at, 2) == "\xff\xff" && at + 2 < input.size()) {
      out.append((static_cast<std::uint8_t>(input[at + 2]) + 1u) * 512u, 'a');
      at += 3;
    } else {
      out.push_back(input[at++]);
    }
  }
  return out;
}

// One server for the whole run, serving on a thread of its own.
struct Control {
  httplib::Server server;
  int port = 0;
  std::thread serving;

  Control() {
    app::admitLocalRequests(server);
    // Far shorter waits than the real server's, so that each input ends within milliseconds
    // once its requests are answered or stall. (httplib answers nothing to a client that has
    // ended its sending, so the connection stays open until the server closes it.)
    server.set_keep_alive_timeout(0);
    server.set_read_timeout(0, 20'000);
    const auto answer = [](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "POST" && !app::decodeBody(req.body)) return app::writeCode(res, "error", "bad body");
      app::writeOK(res);
    };
    for (const char* path : {"/api/state", "/api/connect", "/api/line", "/api/qr", "/api/offer"}) {
      server.Get(path, answer);
      server.Post(path, answer);
    }
    const auto page = [](const httplib::Request& req, httplib::Response& res) {
      if (req.path != "/") return app::plainError(res, 404, "404 page not found");
      res.set_content("<!doctype html>", "text/html; charset=utf-8");
    };
    server.Get(".*", page);
    server.Post(".*", page);
    port = server.bind_to_any_port("127.0.0.1");
    if (port <= 0) std::abort();
    serving = std::thread([this] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::yield();
  }
  ~Control() {
    server.stop();
    serving.join();
  }
};

int connectTo(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0) std::abort();
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
    // Out of local ports for a moment, say; not the server's fault.
    ::close(fd);
    return -1;
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  return fd;
}

// Sends `request` while reading the answers (a large request and large answers would fill
// both directions' buffers otherwise), and reads until the server closes.
std::string roundTrip(int port, std::string_view request) {
  const int fd = connectTo(port);
  std::string answer;
  if (fd < 0) return answer;
  std::size_t sent = 0;
  bool send_open = true;
  for (;;) {
    if (sent == request.size()) send_open = false;
    pollfd watch{fd, static_cast<short>(POLLIN | (send_open ? POLLOUT : 0)), 0};
    if (::poll(&watch, 1, -1) < 0 && errno != EINTR) std::abort();
    if (send_open && (watch.revents & (POLLOUT | POLLERR | POLLHUP)) != 0) {
      const auto n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
      if (n > 0) sent += static_cast<std::size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) send_open = false;  // the server gave up reading
    }
    if ((watch.revents & (POLLIN | POLLERR | POLLHUP)) != 0) {
      char buffer[16384];
      const auto n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        answer.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
        break;
      }
    }
  }
  ::close(fd);
  return answer;
}

// The status of the answer starting at `at` ("HTTP/1.1 ddd "), or -1 when it is malformed.
int statusAt(std::string_view answer, std::size_t at) {
  const auto line = answer.substr(at, 13);
  if (line.size() < 13 || !line.starts_with("HTTP/1.1 ") || line[12] != ' ') return -1;
  int status = 0;
  for (const char c : line.substr(9, 3)) {
    if (c < '0' || c > '9') return -1;
    status = status * 10 + (c - '0');
  }
  return status;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Control control;
  const std::string request = expand(std::string_view(reinterpret_cast<const char*>(data), size));
  const std::string answer = roundTrip(control.port, request);
  if (answer.empty()) return 0;
  int status = statusAt(answer, 0);
  if (status == 100) {
    // "100 Continue" comes alone, before the real answer.
    const auto end = answer.find("\r\n\r\n");
    if (end == std::string::npos) std::abort();
    if (end + 4 == answer.size()) return 0;  // the body never came
    status = statusAt(answer, end + 4);
  }
  if (status < 100 || status > 599) {
    std::fprintf(stderr, "malformed answer: %.200s\n", answer.c_str());
    std::abort();
  }
  // Without a Host header the guard refuses everything.
  if (status < 400 && base::ToLower(request).find("host") == std::string::npos) {
    std::fprintf(stderr, "admitted without a Host header: %d\n", status);
    std::abort();
  }
  return 0;
}
