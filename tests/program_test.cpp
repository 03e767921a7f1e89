// The real program, started as a process: flags, the control server on its fixed port, a second
// instance, the fallback port and the end on a signal.

#include <gtest/gtest.h>
#include <httplib.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "child_process.h"

namespace brae {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
namespace fs = std::filesystem;

constexpr auto kBound = 20s;  // generous: nothing here should take more than a second or two

std::string ReadAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a directory named from the process id and the test name, for example
    // brae-program-test-4242-HelpListsTheFlags, so tests never share a home or a browser log.
    dir_ = fs::temp_directory_path() /
           ("brae-program-test-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears anything left by an earlier run with the same pid and name before the tree is made
    // again.
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "bin");
    fs::create_directories(dir_ / "home");
    // A stand-in browser that records how it was started.
    const auto browser = dir_ / "bin" / "chromium";
    // The script appends its arguments as one line to browser.log. WaitForBrowser waits for that
    // line's newline, and tests treat a missing log as proof that no window was opened.
    std::ofstream(browser) << "#!/bin/sh\necho \"$@\" >> \"" << BrowserLog().string() << "\"\n";
    // owner_all replaces the file's permissions with read, write and execute for the owner, enough
    // for the program to run it.
    fs::permissions(browser, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path BrowserLog() const { return dir_ / "browser.log"; }

  std::map<std::string, std::string> Env() const {
    return {{"HOME", (dir_ / "home").string()},
            {"XDG_CONFIG_HOME", (dir_ / "home" / ".config").string()},
            {"PATH", (dir_ / "bin").string() + ":/usr/bin:/bin"}};
  }

  // Every start uses Env(), so all instances within one test share the same home and the same
  // browser log.
  std::unique_ptr<ChildProcess> Start(const std::vector<std::string>& args) const {
    return std::make_unique<ChildProcess>(BRAE_BINARY, args, Env());
  }

  // Waits until the stand-in browser has been started and returns what it recorded.
  std::string WaitForBrowser() const {
    const auto deadline = std::chrono::steady_clock::now() + kBound;
    while (std::chrono::steady_clock::now() < deadline) {
      if (const auto log = ReadAll(BrowserLog()); log.find('\n') != std::string::npos) return log;
      std::this_thread::sleep_for(20ms);
    }
    return {};
  }

  fs::path dir_;
};

std::string PortOf(const std::string& url) { return url.substr(url.rfind(':') + 1); }

TEST_F(ProgramTest, TunHelperWithAnArgumentEndsAtOnce) {
  // With an argument, --tun-helper exits 0 at once and writes nothing to stdout or stderr.
  auto brae = Start({"--tun-helper", "anything"});
  EXPECT_EQ(brae->Wait(kBound), 0);
  EXPECT_EQ(brae->ReadLine(1s), std::nullopt);
  EXPECT_EQ(brae->Stderr(), "");
}

TEST_F(ProgramTest, TunHelperAloneIsAnUnknownFlag) {
  // Alone, the flag is unknown to the parser. The program exits with status 2, and stderr holds
  // the error and the usage text.
  auto brae = Start({"--tun-helper"});
  EXPECT_EQ(brae->Wait(kBound), 2);
  const auto err = brae->Stderr();
  EXPECT_NE(err.find("flag provided but not defined: -tun-helper\n"), std::string::npos) << err;
  EXPECT_NE(err.find("Usage of"), std::string::npos) << err;
}

TEST_F(ProgramTest, HelpListsTheFlags) {
  // Help goes to stderr with exit status 0. The version line comes first, and each listed entry
  // must appear with exactly this description text.
  auto brae = Start({"-help"});
  EXPECT_EQ(brae->Wait(kBound), 0);
  const auto usage = brae->Stderr();
  EXPECT_TRUE(usage.starts_with("Brae " BRAE_VERSION "\nUsage of")) << usage;
  for (const char* entry :
       {"  -api string\n    \tcontrol plane; empty reads the remote config\n",
        "  -apis string\n    \tdevelopment: more control-plane origins on this machine to choose "
        "between, comma-separated\n",
        "  -mirror string\n    \tdevelopment: read the config blob from this loopback URL only\n",
        "  -window\n    \topen the app window on start (default true)\n",
        "  -quit\n    \task the running instance to quit and wait until it has ended",
        "  -remove-adapter\n    \tremove the TUN adapter and its driver"}) {
    EXPECT_NE(usage.find(entry), std::string::npos) << usage;
  }
  // Both checks expect the flags in alphabetical order: -api before -apis, and -mirror before
  // -window.
  EXPECT_LT(usage.find("-api "), usage.find("-apis"));
  EXPECT_LT(usage.find("-mirror"), usage.find("-window"));
}

TEST_F(ProgramTest, ServesTheStateBehindTheGuardAndEndsOnInterrupt) {
  auto brae = Start({"-window=false", "-mirror", "https://mirror.example.test/brae.bin"});
  const auto url = brae->ReadLine(kBound);
  // The first stdout line is the control URL on the fixed port 19731. Every later request in this
  // test goes there.
  ASSERT_EQ(url, "http://127.0.0.1:19731") << brae->Stderr();

  httplib::Client control("127.0.0.1", 19731);
  // Keep-alive lets every request below share one connection. The shutdown check at the end relies
  // on that connection still being open.
  control.set_keep_alive(true);
  const auto state = control.Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);
  EXPECT_EQ(state->get_header_value("Content-Type"), "application/json");
  // The document must end in a closing brace and a newline, and it must have exactly 18 top-level
  // keys. Adding or removing a key breaks this test.
  ASSERT_TRUE(state->body.ends_with("}\n"));
  const auto document = nlohmann::json::parse(state->body);
  EXPECT_EQ(document.size(), 18u);
  EXPECT_EQ(document["kill_switch"]["on"], false) << "off until the user turns it on";
  EXPECT_EQ(document["platform"], "linux");
  EXPECT_EQ(document["status"]["headline"], "未连接");

  const auto page = control.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_EQ(page->get_header_value("Content-Type"), "text/html; charset=utf-8");

  // Each case is a request the guard or a handler must turn down, with the exact status and body
  // expected.
  struct Refusal {
    std::string method, path;
    httplib::Headers headers;
    int status;
    std::string body;
  };
  // The cases cover the method check, a foreign or doubled Host, a cross-site Sec-Fetch-Site and a
  // foreign Origin. They also include unknown paths and two handler errors after the guard passes:
  // connect without a login, and a line id that names no line.
  const std::vector<Refusal> refusals = {
      {"GET", "/api/connect", {}, 403, "this needs a POST\n"},
      {"GET", "/api/state", {{"Host", "192.168.1.2:19731"}}, 403, "not addressed to this computer\n"},
      {"GET", "/api/state", {{"Host", "127.0.0.1:19731"}, {"Host", "127.0.0.1:19731"}}, 400,
       "more than one Host header\n"},
      {"GET", "/api/state", {{"Sec-Fetch-Site", "cross-site"}}, 403, "request from another site\n"},
      {"POST", "/api/connect", {{"Origin", "null"}}, 403, "request from another origin\n"},
      {"PUT", "/api/state", {}, 403, "method not allowed\n"},
      {"GET", "/favicon.ico", {}, 404, "404 page not found\n"},
      {"POST", "/api/connect", {}, 400, R"({"code":"need_login","message":"请先登录"})" "\n"},
      {"POST", "/nope", {}, 404, "404 page not found\n"},
      {"POST", "/api/line", {}, 400, R"({"code":"error","message":"没有这条线路"})" "\n"},
      // No web page may end the program: a quit request passes the same guard.
      {"GET", "/api/quit", {}, 403, "this needs a POST\n"},
      {"POST", "/api/quit", {{"Sec-Fetch-Site", "cross-site"}}, 403, "request from another site\n"},
      {"POST", "/api/quit", {{"Origin", "http://quit.example"}}, 403, "request from another origin\n"},
      {"POST", "/api/quit", {{"Host", "quit.example"}}, 403, "not addressed to this computer\n"},
  };
  for (const auto& r : refusals) {
    httplib::Request request;
    request.method = r.method;
    request.path = r.path;
    request.headers = r.headers;
    // Only POST and PUT carry a JSON body. /api/line gets an id matching no line, so that case
    // reaches the no-such-line answer.
    if (r.method == "POST" || r.method == "PUT") {
      request.body = r.path == "/api/line" ? R"({"id":"xx-99"})" : "{}";
      request.set_header("Content-Type", "application/json");
    }
    // Headers is a multimap, so both Host entries of the doubled-Host case stay in the request.
    const auto answer = control.send(request);
    ASSERT_TRUE(answer) << r.method << " " << r.path;
    EXPECT_EQ(answer->status, r.status) << r.method << " " << r.path;
    EXPECT_EQ(answer->body, r.body) << r.method << " " << r.path;
  }

  // A body far beyond anything the page sends is refused before it is read.
  const auto huge = control.Post("/api/line", std::string(5 << 20, ' '), "application/json");
  // The body is 5 << 20 bytes, which is 5 MiB. An answer must still arrive, and it must be 413.
  ASSERT_TRUE(huge);
  EXPECT_EQ(huge->status, 413);

  // The keep-alive connection above stays open; the server must still stop within its grace.
  brae->Signal(SIGINT);
  // Exit status 0 after SIGINT is what counts here as a clean end.
  EXPECT_EQ(brae->Wait(kBound), 0);
  EXPECT_FALSE(fs::exists(BrowserLog())) << "-window=false must open no window";
}

TEST_F(ProgramTest, QuitEndsTheRunningInstanceAndWaitsForIt) {
  // Nothing running: nothing to do, and a status that says so.
  auto idle = Start({"-quit"});
  // Status 3 lets a caller tell that no instance was running apart from a completed quit, which
  // exits 0, and a flag error, which exits 2.
  EXPECT_EQ(idle->Wait(kBound), 3) << idle->Stderr();

  auto running = Start({"-window=false"});
  ASSERT_EQ(running->ReadLine(kBound), "http://127.0.0.1:19731") << running->Stderr();
  auto quitter = Start({"-quit"});
  EXPECT_EQ(quitter->Wait(kBound), 0) << quitter->Stderr();
  // -quit returned only once the instance had ended: its exit is there at once.
  EXPECT_EQ(running->Wait(5s), 0) << running->Stderr();
  EXPECT_FALSE(fs::exists(BrowserLog()));
}

TEST_F(ProgramTest, RemoveAdapterHasNothingToDoHere) {
  // In this Linux environment, -remove-adapter exits 0 and prints nothing.
  auto brae = Start({"-remove-adapter"});
  EXPECT_EQ(brae->Wait(kBound), 0);
  EXPECT_EQ(brae->ReadLine(1s), std::nullopt);
}

TEST_F(ProgramTest, SecondInstanceOpensTheFirstInstancesWindowAndExits) {
  auto first = Start({"-window=false"});
  ASSERT_EQ(first->ReadLine(kBound), "http://127.0.0.1:19731") << first->Stderr();

  // A second instance with -window=false finds the first instance, exits 0 without printing, and
  // opens nothing.
  auto quiet = Start({"-window=false"});
  EXPECT_EQ(quiet->Wait(kBound), 0);
  EXPECT_EQ(quiet->ReadLine(1s), std::nullopt);
  EXPECT_FALSE(fs::exists(BrowserLog()));

  // With no flags, -window defaults to true, so this instance has the browser opened at the first
  // instance's URL and then exits.
  auto second = Start({});
  EXPECT_EQ(second->Wait(kBound), 0);
  EXPECT_EQ(WaitForBrowser(), "--app=http://127.0.0.1:19731 --window-size=440,820\n");

  // SIGTERM ends the first instance with status 0, just as SIGINT does elsewhere.
  first->Signal(SIGTERM);
  EXPECT_EQ(first->Wait(kBound), 0);
}

TEST_F(ProgramTest, FallsBackToAFreePortWhenTheControlPortIsTaken) {
  // Something else holds the port and answers without a platform: not a running instance.
  httplib::Server other;
  // Address reuse as the program itself has it, so the port's closed connections never keep
  // a later test from binding it.
  other.set_socket_options([](socket_t sock) {
    const int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
  });
  // The empty platform in the answer marks the port's holder as not an instance. The program
  // therefore falls back to another port instead of handing over to it.
  other.Get("/api/state", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(R"({"platform":""})", "application/json");
  });
  // Binding before the program starts means the port is already taken when the program tries it.
  ASSERT_TRUE(other.bind_to_port("127.0.0.1", 19731));
  // The jthread joins when it goes out of scope. other.stop() at the end makes listen_after_bind
  // return so that the join can finish.
  std::jthread serving([&other] { other.listen_after_bind(); });

  auto brae = Start({});
  const auto url = brae->ReadLine(kBound);
  ASSERT_TRUE(url) << brae->Stderr();
  ASSERT_TRUE(url->starts_with("http://127.0.0.1:")) << *url;
  // The fallback URL names a port other than 19731. The client below connects to it through
  // PortOf.
  EXPECT_NE(PortOf(*url), "19731");
  // With the window on by default, the browser is opened at the fallback URL, not at the fixed
  // port.
  EXPECT_EQ(WaitForBrowser(), "--app=" + *url + " --window-size=440,820\n");

  httplib::Client control("127.0.0.1", std::stoi(PortOf(*url)));
  const auto state = control.Get("/api/state");
  ASSERT_TRUE(state);
  EXPECT_EQ(state->status, 200);

  brae->Signal(SIGTERM);
  EXPECT_EQ(brae->Wait(kBound), 0);
  other.stop();
}

TEST_F(ProgramTest, FollowsTheMirrorAndKeepsTheSavedDocument) {
  // The document holds a notice, an invite base, and an x field whose string value lists us-01 as
  // revoked. publish turns it into brae.bin using the keys named by -key and -blob-key.
  const auto doc = dir_ / "doc.json";
  const auto blob = dir_ / "brae.bin";
  std::ofstream(doc) << R"({"api":"https://cp.example.test","invite":"https://cp.example.test/i/",)"
                     << R"("mirrors":[],"notice":"维护中","notice_level":"warn",)"
                     << R"("x":"{\"revoked\":[\"us-01\"]}","serial":5})";
  ChildProcess publish(BRAE_PUBLISH, {"-doc", doc.string(), "-key", BRAE_SANDBOX_KEYS "/config-signing-b.pem",
                                      "-blob-key", BRAE_SANDBOX_KEYS "/blob.key", "-out", blob.string()});
  ASSERT_EQ(publish.Wait(kBound), 0) << publish.Stderr();

  // The sandbox serves the blob and prints two lines, "api: " with its origin and then "mirror: "
  // with the URL that is passed to -mirror.
  auto mirror = std::make_unique<ChildProcess>(BRAE_SANDBOX, std::vector<std::string>{"-blob", blob.string()});
  const auto origin = mirror->ReadLine(kBound);
  ASSERT_TRUE(origin && origin->starts_with("api: ")) << mirror->Stderr();
  const auto announced = mirror->ReadLine(kBound);
  ASSERT_TRUE(announced && announced->starts_with("mirror: ")) << mirror->Stderr();
  const std::string mirror_url = announced->substr(std::string("mirror: ").size());

  // One full run: start the program with the mirror, read the state once, and end it on SIGINT. If
  // the state request got no answer, the result is a null document.
  const auto state_of_a_run = [&] {
    auto brae = Start({"-window=false", "-mirror", mirror_url});
    const auto url = brae->ReadLine(kBound);
    EXPECT_EQ(url, "http://127.0.0.1:19731") << brae->Stderr();
    httplib::Client control("127.0.0.1", 19731);
    const auto state = control.Get("/api/state");
    brae->Signal(SIGINT);
    EXPECT_EQ(brae->Wait(kBound), 0);
    return state ? nlohmann::json::parse(state->body) : nlohmann::json();
  };

  const auto fresh = state_of_a_run();
  EXPECT_EQ(fresh["notice"], "维护中");
  EXPECT_EQ(fresh["notice_level"], "warn");
  EXPECT_EQ(fresh["invite_base"], "https://cp.example.test/i/");
  // The document's extras: a revoked seed line is never offered.
  const auto lineIds = [](const nlohmann::json& state) {
    std::vector<std::string> ids;
    for (const auto& line : state.value("lines", nlohmann::json::array())) ids.push_back(line.value("id", ""));
    return ids;
  };
  // us-01, which the x field revokes, must be absent. The other three ids must come in exactly
  // this order.
  EXPECT_EQ(lineIds(fresh), (std::vector<std::string>{"jp-01", "th-01", "tcn-01"})) << fresh["lines"].dump();

  // Once the mirror is stopped, the second run's notice, invite base and lines can only come from
  // what the first run kept in the test's home.
  mirror->Signal(SIGTERM);
  EXPECT_EQ(mirror->Wait(kBound), 0);
  const auto saved = state_of_a_run();  // no mirror answers now
  EXPECT_EQ(saved["notice"], "维护中");
  EXPECT_EQ(saved["invite_base"], "https://cp.example.test/i/");
  EXPECT_EQ(lineIds(saved), (std::vector<std::string>{"jp-01", "th-01", "tcn-01"})) << saved["lines"].dump();
}

// The blob key ships in every client, so anyone can seal a blob: its content is read before
// its signature can be checked. A mirror serving half a million nested brackets must not take
// the program down.
TEST_F(ProgramTest, SurvivesAHostileMirror) {
  const auto doc = dir_ / "hostile.json";
  const auto blob = dir_ / "brae.bin";
  // The document is a serial of 500,000 opening brackets followed by 500,000 closing ones, about a
  // megabyte of nesting.
  std::ofstream(doc) << R"({"serial":)" << std::string(500'000, '[') << std::string(500'000, ']') << "}";
  // -raw with no -key seals the document as it is, using only the blob key.
  ChildProcess publish(BRAE_PUBLISH, {"-raw", "-doc", doc.string(), "-blob-key", BRAE_SANDBOX_KEYS "/blob.key",
                                      "-out", blob.string()});
  ASSERT_EQ(publish.Wait(kBound), 0) << publish.Stderr();
  // Confirms the blob really carries the nesting, at more than 1,000,000 bytes.
  ASSERT_GT(fs::file_size(blob), 1'000'000u);

  ChildProcess mirror(BRAE_SANDBOX, {"-blob", blob.string()});
  ASSERT_TRUE(mirror.ReadLine(kBound)) << mirror.Stderr();  // the control-plane origin
  const auto announced = mirror.ReadLine(kBound);
  ASSERT_TRUE(announced && announced->starts_with("mirror: ")) << mirror.Stderr();

  // The program must start, answer its state with 200, and end with status 0 on SIGINT after
  // reading this blob from the mirror.
  auto brae = Start({"-window=false", "-mirror", announced->substr(std::string("mirror: ").size())});
  ASSERT_EQ(brae->ReadLine(kBound), "http://127.0.0.1:19731") << brae->Stderr();
  httplib::Client control("127.0.0.1", 19731);
  const auto state = control.Get("/api/state");
  ASSERT_TRUE(state) << brae->Stderr();
  EXPECT_EQ(state->status, 200);
  brae->Signal(SIGINT);
  EXPECT_EQ(brae->Wait(kBound), 0) << brae->Stderr();
  mirror.Signal(SIGTERM);
  EXPECT_EQ(mirror.Wait(kBound), 0);
}

}  // namespace
}  // namespace brae
