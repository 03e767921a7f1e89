#include "appconfig/mirrors.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <future>
#include <map>
#include <thread>

#include "appconfig/signer_test.h"

namespace brae::appconfig {
namespace {

using namespace std::chrono_literals;

provisioning::Key BlobKey() {
  provisioning::Key key{};
  key.fill(0x42);
  return key;
}

// Loopback mirrors: each path serves a fixed answer; "/hang" answers only at the end.
class Mirrors {
 public:
  Mirrors() {
    server_.Get(R"(/(.+))", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/hang") {
        release_.wait();
        return;
      }
      const auto found = blobs_.find(req.path);
      if (found == blobs_.end()) {
        res.status = 404;
        return;
      }
      res.set_content(found->second, "application/octet-stream");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::jthread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost, and the loop would never end.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Mirrors() {
    released_.set_value();
    server_.stop();
  }

  void Serve(const std::string& path, std::string blob) { blobs_[path] = std::move(blob); }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

 private:
  httplib::Server server_;
  std::map<std::string, std::string> blobs_;  // set before the requests start
  std::promise<void> released_;
  std::shared_future<void> release_ = released_.get_future().share();
  int port_ = 0;
  std::jthread thread_;
};

class FetchTest : public ::testing::Test {
 protected:
  std::string Published(std::int64_t serial, const std::string& api, const Signer& by) const {
    Doc doc{.api = api, .invite = api + "/i/", .mirrors = {}, .notice = "n", .serial = serial};
    by.Sign(doc);
    return Seal(doc, BlobKey()).value();
  }

  Signer service;
  Signer stranger;
  Settings settings{.keys = {.blobKey = BlobKey(), .trustedKeys = {service.publicKey()}}};
  Mirrors mirrors;
  httpc::Client client{httpc::NewTransport(), 5s};
  base::Context ctx = base::Context::Background();
};

TEST_F(FetchTest, MajorityOfTheNewestMirrors) {
  mirrors.Serve("/a", Published(5, "https://a.test", service));
  mirrors.Serve("/b", Published(5, "https://a.test", service));
  mirrors.Serve("/c", Published(5, "https://evil.test", service));
  mirrors.Serve("/old", Published(4, "https://old.test", service));
  const auto doc = FetchNewer(&client, {mirrors.URL("/a"), mirrors.URL("/c"), mirrors.URL("/b"),
                                        mirrors.URL("/old"), mirrors.URL("/missing")},
                              5, settings, ctx);
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  EXPECT_EQ(doc->api, "https://a.test");
  EXPECT_EQ(doc->serial, 5);
}

TEST_F(FetchTest, FailuresOfSingleMirrors) {
  mirrors.Serve("/garbage", std::string(64, 'g'));
  mirrors.Serve("/stranger", Published(5, "https://a.test", stranger));
  const Keys& keys = settings.keys;

  const auto missing = fetchOne(client, mirrors.URL("/missing"), keys, ctx);
  EXPECT_EQ(missing.error().Text(), "appconfig: no blob: appconfig: 404 Not Found");
  EXPECT_TRUE(base::Is(missing.error(), ErrNoBlob));

  const auto garbage = fetchOne(client, mirrors.URL("/garbage"), keys, ctx);
  EXPECT_EQ(garbage.error().Text(), "appconfig: no blob: appconfig: not a brae blob");

  const auto unknown = fetchOne(client, mirrors.URL("/stranger"), keys, ctx);
  EXPECT_EQ(unknown.error().Text(), "appconfig: config is not signed by a trusted key");
  EXPECT_FALSE(base::Is(unknown.error(), ErrNoBlob));

  const httpc::Client impatient(httpc::NewTransport(), 200ms);
  const auto slow = fetchOne(impatient, mirrors.URL("/hang"), keys, ctx);
  EXPECT_TRUE(base::Is(slow.error(), ErrNoBlob)) << slow.error().Text();
}

TEST_F(FetchTest, NoMirrorCouldBeRead) {
  const auto none = FetchNewer(&client, {mirrors.URL("/x"), mirrors.URL("/y")}, 0, settings, ctx);
  ASSERT_FALSE(none.ok());
  EXPECT_TRUE(base::Is(none.error(), ErrNoMirrorRead));
  EXPECT_EQ(none.error().Text(),
            "appconfig: no mirror could be read (appconfig: no blob: appconfig: 404 Not Found)");

  // A mirror that answered with an untrusted document is not "unreadable".
  mirrors.Serve("/stranger", Published(5, "https://a.test", stranger));
  const auto untrusted = FetchNewer(&client, {mirrors.URL("/x"), mirrors.URL("/stranger")}, 0, settings, ctx);
  ASSERT_FALSE(untrusted.ok());
  EXPECT_FALSE(base::Is(untrusted.error(), ErrNoMirrorRead));
  EXPECT_EQ(untrusted.error().Text(), "appconfig: config is not signed by a trusted key");

  const auto empty = FetchNewer(&client, {}, 0, Settings{.keys = settings.keys}, ctx);
  EXPECT_EQ(empty.error().Text(), "appconfig: no mirror could be read (appconfig: no mirror reachable)");
}

}  // namespace
}  // namespace brae::appconfig
