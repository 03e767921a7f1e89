#include "probe/probe.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "base/json.h"
#include "nodedial/test_certs.h"

namespace brae::probe {
namespace {

using namespace std::chrono_literals;
using nodedial::testing::CertOptions;
using nodedial::testing::MakeCert;
using nodedial::testing::testKey;

// A raw TCP listener on 127.0.0.1 with a free port.
class RawListener {
 public:
  RawListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd_, 16);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  ~RawListener() { Close(); }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }
  int fd() const { return fd_; }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Accepts connections on its own thread and hands each to `serve` (which owns the socket).
class RawServer {
 public:
  explicit RawServer(std::function<void(int)> serve) : serve_(std::move(serve)) {
    thread_ = std::thread([this] {
      while (true) {
        const int conn = ::accept(listener_.fd(), nullptr, nullptr);
        if (conn < 0 || stop_) {
          if (conn >= 0) ::close(conn);
          return;
        }
        serve_(conn);
      }
    });
  }
  ~RawServer() {
    stop_ = true;
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_.join();
  }
  int port() const { return listener_.port(); }

 private:
  RawListener listener_;
  std::function<void(int)> serve_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A TLS server answering 200 "ok" with a certificate for `alt`.
class TLSServer {
 public:
  explicit TLSServer(const std::string& alt)
      : certPEM_(MakeCert(CertOptions{.cn = "probe test", .alt = {alt}})),
        ctx_(SSL_CTX_new(TLS_server_method()), SSL_CTX_free),
        server_([this](int conn) { serve(conn); }) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(certPEM_.data(), static_cast<int>(certPEM_.size())), BIO_free);
    X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_.get(), cert);
    X509_free(cert);
    SSL_CTX_use_PrivateKey(ctx_.get(), testKey());
  }
  int port() const { return server_.port(); }
  const std::string& certPEM() const { return certPEM_; }

 private:
  void serve(int conn) {
    SSL* ssl = SSL_new(ctx_.get());
    SSL_set_fd(ssl, conn);
    if (SSL_accept(ssl) == 1) {
      char buf[4096];
      SSL_read(ssl, buf, sizeof buf);
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      SSL_write(ssl, answer.data(), static_cast<int>(answer.size()));
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ::close(conn);
  }

  std::string certPEM_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx_;
  RawServer server_;  // last: its thread uses the members above
};

class HTTPServer {
 public:
  HTTPServer() {
    server_.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(req.get_header_value("Cache-Control"), "text/plain");
    });
    server_.Get("/empty", [](const httplib::Request&, httplib::Response& res) { res.status = 204; });
    server_.Get("/moved", [](const httplib::Request&, httplib::Response& res) {
      res.status = 301;
      res.set_header("Location", "/ok");
    });
    server_.Get("/down", [](const httplib::Request&, httplib::Response& res) {
      res.status = 503;
      res.set_content("down", "text/plain");
    });
    server_.Get("/big", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(100000, 'x'), "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(1ms);  // stop() before this is lost
  }
  ~HTTPServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

std::string urlOf(int port, const std::string& path, const std::string& scheme = "http") {
  return scheme + "://127.0.0.1:" + std::to_string(port) + path;
}

TEST(ProbeHTTP, OutcomesByClass) {
  HTTPServer http;
  RawListener closed;
  const int refusedPort = closed.port();
  closed.Close();
  RawListener silent;  // accepts (through the backlog) and never answers
  RawServer resetter([](int conn) {
    char buf[4096];
    [[maybe_unused]] const auto n = ::read(conn, buf, sizeof buf);
    linger hard{.l_onoff = 1, .l_linger = 0};
    ::setsockopt(conn, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    ::close(conn);
  });
  TLSServer wrongName("DNS:other.example");
  TLSServer rightName("IP:127.0.0.1");

  struct Case {
    std::string name;
    HTTPOptions options;
    std::string cls;
    int status = 0;
    bool tcp = true;   // TCPMs set
    bool tls = false;  // TLSMs set
    bool ttfb = false;
    std::size_t body = 0;
  };
  const std::vector<Case> cases = {
      {"200", {.URL = http.url("/ok")}, "ok", 200, true, false, true, 8},
      {"204", {.URL = http.url("/empty")}, "http_status", 204, true, false, true},
      {"301 not followed", {.URL = http.url("/moved")}, "http_status", 301, true, false, true},
      {"503", {.URL = http.url("/down")}, "http_status", 503, true, false, true, 4},
      {"body over the limit", {.URL = http.url("/big")}, "ok", 200, true, false, true, 65536},
      {"body limit given", {.URL = http.url("/big"), .MaxBody = 1000}, "ok", 200, true, false, true, 1000},
      {"refused", {.URL = urlOf(refusedPort, "/")}, "tcp_refused", 0, false},
      {"never answers", {.URL = urlOf(silent.port(), "/"), .Timeout = 300ms}, "http_timeout", 0, true},
      {"reset after the request", {.URL = urlOf(resetter.port(), "/")}, "http_reset", 0, true},
      {"TLS name mismatch",
       {.URL = urlOf(wrongName.port(), "/", "https"), .RootCAs = wrongName.certPEM()}, "tls_cert", 0, true},
      {"TLS unknown authority", {.URL = urlOf(rightName.port(), "/", "https"), .RootCAs = wrongName.certPEM()},
       "tls_cert", 0, true},
      {"TLS 200",
       {.URL = urlOf(rightName.port(), "/", "https"), .RootCAs = rightName.certPEM()}, "ok", 200, true, true, true, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = std::chrono::system_clock::now();
    const auto outcome = HTTP(base::Context::Background(), c.options);
    const Result& r = outcome.result;
    EXPECT_EQ(r.Class, c.cls) << r.Detail;
    EXPECT_EQ(r.OK, c.cls == "ok");
    EXPECT_EQ(r.Status, c.status);
    EXPECT_EQ(r.DNSMs, 0) << "an address needs no name resolution";
    EXPECT_EQ(r.TCPMs > 0, c.tcp);
    EXPECT_EQ(r.TLSMs > 0, c.tls);
    EXPECT_EQ(r.TTFBMs > 0, c.ttfb);
    EXPECT_GT(r.TotalMs, 0);
    EXPECT_EQ(outcome.Body.size(), c.body);
    EXPECT_NEAR(static_cast<double>(r.At),
                static_cast<double>(std::chrono::duration_cast<std::chrono::seconds>(before.time_since_epoch()).count()), 1);
    EXPECT_EQ(r.Detail.empty(), c.status != 0);
    if (c.tcp) {
      EXPECT_EQ(r.IPs, std::vector<std::string>{"127.0.0.1"});
    }
  }
}

TEST(ProbeHTTP, SendsNoCacheAndHonoursTheTimeout) {
  HTTPServer http;
  const auto outcome = HTTP(base::Context::Background(), {.URL = http.url("/ok")});
  EXPECT_EQ(outcome.Body, "no-cache");

  RawListener silent;
  const auto start = std::chrono::steady_clock::now();
  const auto slow = HTTP(base::Context::Background(), {.URL = urlOf(silent.port(), "/"), .Timeout = 200ms});
  EXPECT_EQ(slow.result.Class, "http_timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST(ProbeHTTP, NameThatDoesNotResolve) {
  const auto outcome = HTTP(base::Context::Background(), {.URL = "http://no-such-host.invalid/", .Timeout = 5s});
  const Result& r = outcome.result;
  // Without any resolver on the machine the lookup times out instead; both are name failures.
  EXPECT_TRUE(r.Class == "dns" || r.Class == "dns_timeout") << r.Class << " " << r.Detail;
  EXPECT_FALSE(r.OK);
  EXPECT_EQ(r.TCPMs, 0);
  EXPECT_TRUE(r.IPs.empty());
}

TEST(ProbeHTTP, ControlHookSeesEverySocketAndCanRefuse) {
  HTTPServer http;
  std::vector<std::string> seen;
  const auto outcome = HTTP(base::Context::Background(),
                            {.URL = http.url("/ok"), .Control = [&seen](std::string_view network, std::string_view address, Socket) {
                               seen.push_back(std::string(network) + " " + std::string(address));
                               return base::Error("bind: no such interface");
                             }});
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].starts_with("tcp4 127.0.0.1:")) << seen[0];
  EXPECT_FALSE(outcome.result.OK);
  EXPECT_EQ(outcome.result.Detail, "bind: no such interface");
}

TEST(ProbeDial, ConnectRefusedAndTimeout) {
  RawListener open;
  auto ok = DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(open.port()), 0s, nullptr);
  EXPECT_EQ(ok.cls, "ok");
  EXPECT_FALSE(ok.err);
  EXPECT_GE(ok.ms, 1);

  RawListener closed;
  const int port = closed.port();
  closed.Close();
  auto refused = DialTCP(base::Context::Background(), "127.0.0.1:" + std::to_string(port), 0s, nullptr);
  EXPECT_EQ(refused.cls, "tcp_refused");
  EXPECT_TRUE(base::Is(refused.err, ErrRefused)) << refused.err.Text();
  EXPECT_GE(refused.ms, 1);
}

TEST(ProbeDial, Classification) {
  struct Case {
    base::Error err;
    std::string cls;
  };
  const std::vector<Case> cases = {
      {{}, "ok"},
      {base::Error::Wrap("dial: connection refused", ErrRefused), "tcp_refused"},
      {base::Error::Wrap("dial: no route", ErrUnreachable), "unreachable"},
      {base::Error::Wrap("dial", ErrTimedOut), "tcp_timeout"},
      {base::Error::Wrap("dial", base::ErrDeadlineExceeded), "tcp_timeout"},
      {base::Error("read: i/o timeout"), "tcp_timeout"},
      {base::Error::Wrap("dial", ErrReset), "tcp_refused"},
      {base::Error("An existing connection was forcibly closed by the remote host"), "tcp_refused"},
      {base::Error("wsarecv: connection reset"), "tcp_refused"},
      {base::Error("something odd"), "other"},
      {OSError(EHOSTUNREACH), "unreachable"},
      {OSError(ENETDOWN), "unreachable"},
      {OSError(EADDRNOTAVAIL), "unreachable"},
      {OSError(EPIPE), "tcp_refused"},
  };
  for (const auto& c : cases) EXPECT_EQ(ClassifyDial(c.err), c.cls) << c.err.Text();
}

TEST(Probe, MillisecondRule) {
  const std::vector<std::pair<Duration, int>> cases = {
      {Duration(-5), 0}, {Duration::zero(), 0}, {1ns, 1}, {999us, 1}, {1ms, 1}, {1999us, 1}, {2ms, 2}, {8s, 8000},
  };
  for (const auto& [d, ms] : cases) EXPECT_EQ(Millis(d), ms) << d.count();
}

TEST(Probe, Shorten) {
  const std::string ellipsis = "\xE2\x80\xA6";
  std::string long200(200, 'a');
  long200.replace(200 - 157, 157, std::string(157, 'b'));
  std::string multi = std::string(100, 'x') + std::string(60, 'y');  // 160 bytes: kept
  // A 3-byte character straddling the cut (bytes 42..44 of 200): its tail is dropped.
  std::string straddle = std::string(42, 'a') + "\xE4\xB8\xAD" + std::string(155, 'c');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"  short  ", "short"},
      {"", ""},
      {long200, ellipsis + std::string(157, 'b')},
      {multi, multi},
      {"\n" + multi + " \t", multi},
      {straddle, ellipsis + std::string(155, 'c')},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(Shorten(in), out) << in;
  EXPECT_EQ(Shorten(long200).size(), 160u);
}

TEST(Probe, ResultEncodingIsExact) {
  Result full{.At = 1700000000, .Kind = "api", .Target = "https://a.example", .Proto = "hy2", .Path = "direct",
              .Source = "sweep", .OK = true, .Class = "ok", .DNSMs = 1, .TCPMs = 2, .TLSMs = 3, .TTFBMs = 4,
              .TotalMs = 5, .Status = 200, .IPs = {"1.2.3.4"}, .Detail = "d<"};
  EXPECT_EQ(base::EncodeJSON(ToJSON(full)),
            R"({"t":1700000000,"kind":"api","target":"https://a.example","proto":"hy2","path":"direct",)"
            R"("src":"sweep","ok":true,"class":"ok","dns_ms":1,"tcp_ms":2,"tls_ms":3,"ttfb_ms":4,)"
            R"("total_ms":5,"status":200,"ips":["1.2.3.4"],"detail":"d\u003c"})");
  Result bare{.At = 1, .Kind = "node", .Target = "jp-01", .Path = "direct", .Class = "tcp_refused"};
  EXPECT_EQ(base::EncodeJSON(ToJSON(bare)),
            R"({"t":1,"kind":"node","target":"jp-01","path":"direct","ok":false,"class":"tcp_refused"})");

  Result back;
  ASSERT_FALSE(ReadResult(*base::DecodeJSON(base::EncodeJSON(ToJSON(full))), back));
  EXPECT_EQ(back, full);
}

TEST(Probe, ExchangeRecords) {
  Report report{.Device = "dev1", .Where = "JP", .Chosen = "http://127.0.0.1:1",
                .Results = {Result{.At = 2, .Kind = "mirror", .Target = "m", .Path = "bound", .Class = "dns"}}};
  EXPECT_EQ(base::EncodeJSON(ToJSON(report)),
            R"({"v":1,"device":"dev1","platform":"windows","where":"JP","chosen":"http://127.0.0.1:1",)"
            R"("results":[{"t":2,"kind":"mirror","target":"m","path":"bound","ok":false,"class":"dns"}]})");
  EXPECT_EQ(base::EncodeJSON(ToJSON(Report{})), R"({"v":1,"device":"","platform":"windows","results":[]})");
  EXPECT_EQ(base::EncodeJSON(ToJSON(Pong{.Brae = 1, .T = 9, .policy = {.IntervalS = 60, .Epoch = 3}})),
            R"({"brae":1,"t":9,"interval_s":60,"epoch":3})");
  EXPECT_EQ(base::EncodeJSON(ToJSON(Ack{.Accepted = 4, .policy = {.IntervalS = 0, .Epoch = -1}})),
            R"({"accepted":4,"interval_s":0,"epoch":-1})");

  const auto pong = DecodePong(R"({"brae":1,"t":5,"where":"TH","interval_s":120,"epoch":7})");
  ASSERT_TRUE(pong.ok());
  EXPECT_EQ(pong->Where, "TH");
  EXPECT_EQ(pong->policy, (Policy{120, 7}));
  EXPECT_FALSE(DecodePong("[1]").ok());
  const auto decoded = DecodeReport(base::EncodeJSON(ToJSON(report)));
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(decoded->Results, report.Results);
  EXPECT_EQ(decoded->Chosen, report.Chosen);
}

}  // namespace
}  // namespace brae::probe
