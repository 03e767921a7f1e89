// The embedded page in headless Chromium, driven over the WebDriver protocol, against a stand-in
// control server that serves the page, a state document the test sets and canned answers for the
// actions, and once against the real control server with its guard. Skips when Chromium or its
// driver is not installed.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "app/fake_client_test.h"
#include "app/server.h"
#include "base/text.h"

namespace brae::embedded {
extern const std::string_view index_html;  // the same page the program serves
}

// Declared for posix_spawn in GroupProcess, which hands the test's own environment, PATH included,
// on to the driver.
extern char** environ;

namespace brae {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
namespace fs = std::filesystem;

constexpr auto kBound = 15s;  // generous: every step here takes well under a second
// The WebDriver standard's key for an element reference in a find result; Element reads the
// reference from it, and every element command names the element by that reference.
constexpr const char* kElementKey = "element-6066-11e4-a52e-4f735466cecf";
constexpr const char* kEnterKey = "\xEE\x80\x87";  // U+E007, the driver's Enter key

// Tries each PATH entry in order and returns the first executable match. An empty entry means the
// current directory, and an unset PATH falls back to /usr/bin then /bin.
std::optional<fs::path> FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path != nullptr ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Formats in UTC to whole seconds with a trailing Z, the form of period_end in the state documents
// here; gmtime_r keeps the result independent of the process's time zone and of shared static
// buffers.
std::string IsoTime(std::chrono::system_clock::time_point when) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm utc{};
  ::gmtime_r(&seconds, &utc);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return text;
}

// Counted from the wall clock, so a negative span gives a time already past, as the expired
// account in ThePaymentSheetPaysInUsdt needs.
std::string IsoIn(std::chrono::seconds from_now) {
  return IsoTime(std::chrono::system_clock::now() + from_now);
}

// Polls every 40 ms until the condition holds or kBound runs out, then checks once more after the
// deadline, so a condition that turns true during the last sleep still counts. With 15 s that
// comes to about 375 tries.
template <typename Condition>
bool Eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + kBound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(40ms);
  }
  return condition();
}

// ---- the stand-in control server ----

struct Call {
  // One request that FakeControl saw; query holds every parameter as key=value followed by an
  // ampersand, the last one included, so a single parameter reads as "text=...&".
  std::string method, path, contentType, body, query;
  // Parsing without exceptions gives a discarded value for a body that is not JSON, so a
  // comparison with an expected object fails instead of throwing.
  json Body() const { return json::parse(body, nullptr, false); }
};

// A loopback HTTP server that takes the control server's place for the page: it serves the
// embedded page, a state document the test edits at will and canned answers, and it records each
// API request so that the test can wait for it. The server thread and the test thread share
// state_, answers_ and calls_ under mu_, and arrived_ wakes Take whenever a request is recorded.
class FakeControl {
 public:
  FakeControl() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(std::string(embedded::index_html), "text/html; charset=utf-8");
    });
    // Each poll is recorded, which is how Open knows the page's script has started; the document
    // is serialised under the lock, so an Edit is never seen half done.
    server_.Get("/api/state", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      std::lock_guard lock(mu_);
      res.set_content(state_.dump() + "\n", "application/json");
    });
    // A fixed tiny SVG is served for every QR request; the request is recorded so that a test can
    // check the text parameter the page asked for.
    server_.Get("/api/qr", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req);
      res.set_header("Cache-Control", "no-store");
      res.set_content(
          R"(<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 5 5" shape-rendering="crispEdges">)"
          R"(<rect width="5" height="5" fill="#fff"/><path fill="#000" d="M2 2h1v1h-1z"/></svg>)",
          "image/svg+xml");
    });
    // The offer goes through Answer like the posts do, so a test must set its answer or the page
    // gets the default {"ok":true}.
    server_.Get("/api/offer", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    // Every POST under /api, known or not, is recorded and answered from answers_ by its path.
    server_.Post(R"(/api/.*)", [this](const httplib::Request& req, httplib::Response& res) { Answer(req, res); });
    server_.set_keep_alive_timeout(1);  // so that Stop() does not wait on the browser's connections
    // The system picks a free port on loopback; a failed bind gives -1, which Listening reports as
    // false.
    port_ = server_.bind_to_any_port("127.0.0.1");
    // Requests are handled on this thread while the test thread drives the browser and waits in
    // Take.
    serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeControl() { Stop(); }
  FakeControl(const FakeControl&) = delete;
  FakeControl& operator=(const FakeControl&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }
  bool Listening() const { return port_ > 0; }

  // Returns at once when already stopped, so the destructor can still call it after a test such as
  // AStoppedServerAsksToReopen has stopped the server.
  void Stop() {
    if (!serving_.joinable()) return;
    server_.stop();
    serving_.join();
  }

  void SetState(json state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  // Changes the state document in place.
  void Edit(const std::function<void(json&)>& edit) {
    std::lock_guard lock(mu_);
    edit(state_);
  }
  json State() {
    std::lock_guard lock(mu_);
    return state_;
  }

  // Answers are keyed by path alone and serve every later request to that path until they are
  // replaced.
  void SetAnswer(const std::string& path, int status, const json& body) {
    std::lock_guard lock(mu_);
    answers_[path] = {status, body.dump()};
  }

  // The first request to `path` not yet taken, waiting for it.
  std::optional<Call> Take(const std::string& path) {
    // The predicate runs under the lock on every wake-up and erases the call it finds, so two
    // Takes of one path consume two requests in arrival order. When nothing arrives within kBound,
    // found stays empty.
    std::unique_lock lock(mu_);
    std::optional<Call> found;
    arrived_.wait_for(lock, kBound, [&] {
      for (auto it = calls_.begin(); it != calls_.end(); ++it) {
        if (it->path == path) {
          found = *it;
          calls_.erase(it);
          return true;
        }
      }
      return false;
    });
    return found;
  }

  // Counts only calls not yet taken: once Take has consumed the first connect, a zero here means
  // that no second connect was sent.
  int Count(const std::string& path) {
    std::lock_guard lock(mu_);
    int count = 0;
    for (const auto& call : calls_) count += call.path == path ? 1 : 0;
    return count;
  }

 private:
  // The query text is built before the lock is taken; notify_all wakes every waiting Take, and
  // each one looks for its own path.
  void Record(const httplib::Request& req) {
    std::string query;
    for (const auto& [key, value] : req.params) query += key + "=" + value + "&";
    std::lock_guard lock(mu_);
    calls_.push_back({req.method, req.path, req.get_header_value("Content-Type"), req.body, query});
    arrived_.notify_all();
  }

  // Record locks and unlocks on its own before this lock is taken, so the mutex is never held
  // twice. Without a canned answer a request gets status 200 and {"ok":true}; with one, it gets
  // that status and body with a newline appended.
  void Answer(const httplib::Request& req, httplib::Response& res) {
    Record(req);
    std::lock_guard lock(mu_);
    const auto found = answers_.find(req.path);
    if (found == answers_.end()) return res.set_content("{\"ok\":true}\n", "application/json");
    res.status = found->second.first;
    res.set_content(found->second.second + "\n", "application/json");
  }

  httplib::Server server_;
  int port_ = -1;
  std::thread serving_;
  std::mutex mu_;
  std::condition_variable arrived_;
  json state_ = json::object();
  std::map<std::string, std::pair<int, std::string>> answers_;
  std::vector<Call> calls_;
};

// ---- the browser ----

// A process in its own process group, its output in a file; the group is ended on destruction
// so that the browser the driver started goes with it.
class GroupProcess {
 public:
  // Standard input reads /dev/null, standard output creates or truncates the log with mode 0600,
  // and standard error is duplicated onto it, so the driver's startup line lands in the file
  // Launch reads. Process group 0 puts the child in a new group whose id is its pid, which the
  // destructor's kill(-pid_) relies on; a failed spawn leaves pid_ at -1.
  GroupProcess(const fs::path& program, const std::vector<std::string>& args, const fs::path& log) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attributes, 0);
    // argv only points into texts, so texts must live through the spawn call; the first argument
    // is the program's own path.
    std::vector<std::string> texts{program.string()};
    texts.insert(texts.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& text : texts) argv.push_back(text.data());
    argv.push_back(nullptr);
    if (::posix_spawn(&pid_, program.c_str(), &actions, &attributes, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
  }
  // Sends SIGTERM to the whole group, then checks for the leader's exit for up to 100 × 50 ms,
  // which is 5 s. If the leader exits in time, SIGKILL still goes to the group for any member left
  // behind; otherwise the group is killed and the leader is reaped with a blocking wait.
  ~GroupProcess() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        ::kill(-pid_, SIGKILL);  // whatever of the group is left
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  GroupProcess(const GroupProcess&) = delete;
  GroupProcess& operator=(const GroupProcess&) = delete;

  bool Started() const { return pid_ > 0; }

 private:
  pid_t pid_ = -1;
};

// A driver answer: status is 0 when no HTTP answer came at all, and value holds the WebDriver
// "value" member or an error object that Call made.
struct Reply {
  int status = 0;
  json value;
  // The empty string means success; a driver error object yields the text of its "error" member.
  std::string Error() const {
    if (status == 0) return "no answer from the driver";
    if (value.is_object() && value.contains("error")) return value["error"].get<std::string>();
    return "";
  }
};

class Browser {
 public:
  // Starts the driver and one headless browser session; nullptr with the reason on failure.
  static std::unique_ptr<Browser> Launch(const fs::path& dir, std::string& why) {
    const auto chromium = FindProgram("chromium");
    const auto driver = FindProgram("chromedriver");
    if (!chromium || !driver) {
      why = "chromium and chromedriver are not installed (scripts/install-deps.sh installs them)";
      return nullptr;
    }
    auto browser = std::unique_ptr<Browser>(new Browser());
    const auto log = dir / "chromedriver.log";
    // Port 0 lets the driver choose its own port, which it prints once started; the log is read
    // until that line appears.
    browser->process_ = std::make_unique<GroupProcess>(*driver, std::vector<std::string>{"--port=0"}, log);
    int port = 0;
    // The whole log is read again on each try, since the line may come after other output; port
    // stays 0 if it never appears within kBound.
    Eventually([&] {
      std::ifstream in(log);
      std::stringstream text;
      text << in.rdbuf();
      std::smatch match;
      const std::string all = text.str();
      if (std::regex_search(all, match, std::regex("started successfully on port (\\d+)"))) {
        port = std::stoi(match[1]);
      }
      return port > 0;
    });
    // Returning here destroys browser and, with it, the driver's process group.
    if (port == 0) {
      why = "chromedriver did not start";
      return nullptr;
    }
    browser->http_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    // A long read timeout, so that a slow session start or page load is waited for instead of
    // coming back as status 0.
    browser->http_->set_read_timeout(60s);
    // One window size for every screenshot; the profile goes under the suite's temporary
    // directory, which TearDownTestSuite removes, and reduced motion is the starting preference
    // that ReducedMotionStopsTheSpinningRing later changes.
    const json args = {"--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
                       "--disable-background-networking", "--disable-component-update", "--disable-sync",
                       "--disable-dev-shm-usage", "--window-size=500,960", "--force-prefers-reduced-motion",
                       "--user-data-dir=" + (dir / "profile").string()};
    const json capabilities = {
        {"capabilities",
         {{"alwaysMatch",
           {{"browserName", "chrome"},
            {"unhandledPromptBehavior", "ignore"},  // an alert stays open for the test to see
            {"goog:chromeOptions", {{"binary", chromium->string()}, {"args", args}}}}}}}};
    // Success needs both a reply without an error and a sessionId; every later command is sent
    // under session_.
    const auto session = browser->Call("POST", "/session", capabilities);
    if (!session.Error().empty() || !session.value.contains("sessionId")) {
      why = "no browser session: " + session.value.dump();
      return nullptr;
    }
    browser->session_ = "/session/" + session.value["sessionId"].get<std::string>();
    return browser;
  }

  // Ends the session only if Launch got one; the driver's process group goes afterwards, when
  // process_ is destroyed with the other members.
  ~Browser() {
    if (!session_.empty()) Call("DELETE", session_);
  }

  // Any method other than GET and DELETE is sent as a POST with a JSON body.
  Reply Call(const std::string& method, const std::string& path, const json& body = nullptr) {
    // WebDriver POST commands take a JSON object, so a missing body is sent as an empty one.
    const std::string text = body.is_null() ? "{}" : body.dump();
    const auto result = method == "GET"      ? http_->Get(path)
                        : method == "DELETE" ? http_->Delete(path)
                                             : http_->Post(path, text, "application/json");
    Reply reply;
    // With no HTTP answer, status stays 0, which Error reports.
    if (!result) return reply;
    reply.status = result->status;
    const auto parsed = json::parse(result->body, nullptr, false);
    if (parsed.is_object() && parsed.contains("value")) reply.value = parsed["value"];
    // A failure whose body has no object value is wrapped as {"error": body}, so Error still has
    // text to give.
    if (result->status != 200 && !reply.value.is_object()) reply.value = {{"error", result->body}};
    return reply;
  }

  Reply Session(const std::string& method, const std::string& path, const json& body = nullptr) {
    return Call(method, session_ + path, body);
  }

  // The empty string on success, or else the driver's error text, which ASSERT_EQ then prints.
  std::string Go(const std::string& url) { return Session("POST", "/url", {{"url", url}}).Error(); }

  // Script arguments reach the page as arguments[0] onwards. A failed script comes back as an
  // object under "script error", which matches no expected value and shows the driver's answer in
  // the failure message.
  json Run(const std::string& script, json args = json::array()) {
    const auto reply = Session("POST", "/execute/sync", {{"script", script}, {"args", std::move(args)}});
    return reply.Error().empty() ? reply.value : json{{"script error", reply.value}};
  }

  // The first match of a CSS selector, as the driver's reference; nullopt when nothing matches or
  // the reply lacks the element key.
  std::optional<std::string> Element(const std::string& css) {
    const auto reply = Session("POST", "/element", {{"using", "css selector"}, {"value", css}});
    if (!reply.Error().empty() || !reply.value.contains(kElementKey)) return std::nullopt;
    return reply.value[kElementKey].get<std::string>();
  }

  // A real click through the driver: the element must be there, visible and not covered.
  std::string Click(const std::string& css) {
    const auto element = Element(css);
    if (!element) return "no element " + css;
    const auto reply = Session("POST", "/element/" + *element + "/click", json::object());
    return reply.Error().empty() ? "" : reply.Error() + ": " + reply.value.dump();
  }

  // With clear set to false, the keys are added after the current text, which
  // SigningInFromTheRingWhenSignedOut uses to press Enter in a filled password field.
  std::string Type(const std::string& css, const std::string& text, bool clear = true) {
    const auto element = Element(css);
    if (!element) return "no element " + css;
    if (clear) Session("POST", "/element/" + *element + "/clear", json::object());
    return Session("POST", "/element/" + *element + "/value", {{"text", text}}).Error();
  }

  // Only an open alert gives a 200 with a string; any error reply, such as the one for no open
  // alert, gives nullopt.
  std::optional<std::string> AlertText() {
    const auto reply = Session("GET", "/alert/text");
    if (reply.status == 200 && reply.value.is_string()) return reply.value.get<std::string>();
    return std::nullopt;
  }

  // The driver returns the PNG base64-encoded; false when the reply or the decoding fails, and the
  // directory is created as needed.
  bool Screenshot(const fs::path& file) {
    const auto reply = Session("GET", "/screenshot");
    if (!reply.value.is_string()) return false;
    const auto png = base::Base64Decode(reply.value.get<std::string>());
    if (!png) return false;
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary) << *png;
    return true;
  }

  // Emulated "prefers-reduced-motion" through the browser's own protocol.
  std::string EmulateMotion(const std::string& value) {
    // Goes through the driver's passthrough for DevTools commands; the empty string on success.
    return Session("POST", "/goog/cdp/execute",
                   {{"cmd", "Emulation.setEmulatedMedia"},
                    {"params", {{"features", json::array({{{"name", "prefers-reduced-motion"}, {"value", value}}})}}}})
        .Error();
  }

 private:
  // Only Launch makes a Browser, so every Browser the tests hold has a running driver and a
  // session.
  Browser() = default;
  std::unique_ptr<GroupProcess> process_;
  std::unique_ptr<httplib::Client> http_;
  std::string session_;
};

// ---- the tests ----

json Lines() {
  // The ids are lower case; the line sheet is expected to show each one upper-cased as its row's
  // description, "jp1" as "JP1".
  return json::array({{{"id", "jp1"}, {"title", "日本 · 东京"}}, {{"id", "us2"}, {"title", "美国 · 洛杉矶"}}});
}

// A signed-in guest on a trial with a day and a half left, not connected.
json BaseState() {
  // period_end is 36 hours ahead, so the chip starts with one whole day left, as
  // HomeShowsTheConnectedState checks.
  return {
      {"status", {{"state", "idle"}, {"headline", "未连接"}, {"reason", ""}, {"place", ""}, {"node", ""}, {"latency_ms", 0}}},
      {"traffic", {{"up", 0}, {"down", 0}, {"conns", 0}, {"errors", 0}}},
      {"account",
       {{"subscription", "trialing"},
        {"blocked", false},
        {"period_end", IsoIn(36h)},
        {"guest", true},
        {"email_bonus", false},
        {"email_verify", false},
        {"invite_code", "K7Q2"},
        {"invited", false},
        {"rebate_cents", 0},
        {"devices", json::array()}}},
      {"email", ""},
      {"signed_in", true},
      {"can_log_out", false},
      {"proxy_port", 0},
      {"order", nullptr},
      {"message", ""},
      {"line", ""},
      {"lines", Lines()},
      {"seconds", 0},
      {"invite_base", "https://brae.invalid/i/"},
      {"platform", "windows"},
      {"notice", ""},
      {"notice_url", ""},
      {"notice_level", ""},
  };
}

// The figures are picked for the expected texts: 3723 s is 1 h 2 min 3 s, shown as "01:02:03", and
// 1024 × 1024 bytes up plus 512 × 1024 bytes down make 1.5 MiB, shown as "1.5 MB"; a latency of 87
// shows as "87 ms" in both the ring and the stats.
json Connected() {
  json state = BaseState();
  state["status"] = {{"state", "connected"}, {"headline", "已连接 · 东京"}, {"reason", ""}, {"place", "东京"},
                     {"node", "jp1"}, {"latency_ms", 87}};
  state["seconds"] = 3723;
  state["traffic"] = {{"up", 1024 * 1024}, {"down", 512 * 1024}, {"conns", 3}, {"errors", 0}};
  return state;
}

// BRAE_ARTIFACTS, when set and not empty, chooses where the screenshots go.
fs::path ArtifactDir() {
  if (const char* dir = std::getenv("BRAE_ARTIFACTS"); dir != nullptr && *dir != '\0') return dir;
  return fs::current_path() / "page-screenshots";
}

class PageTest : public ::testing::Test {
 protected:
  // One driver and one browser serve the whole suite; release hands ownership to the static
  // pointer, which TearDownTestSuite deletes. A failed launch leaves the pointer null with the
  // reason in why_, and each test then skips.
  static void SetUpTestSuite() {
    dir_ = fs::temp_directory_path() / ("brae-page-test-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    browser_ = Browser::Launch(dir_, why_).release();
  }
  static void TearDownTestSuite() {
    delete browser_;
    browser_ = nullptr;
    fs::remove_all(dir_);
  }

  // Each test gets a fresh FakeControl on a new port, starting from BaseState, so no recorded
  // calls or canned answers carry over between tests.
  void SetUp() override {
    if (browser_ == nullptr) GTEST_SKIP() << why_;
    server_ = std::make_unique<FakeControl>();
    ASSERT_TRUE(server_->Listening());
    server_->SetState(BaseState());
  }
  // A leftover alert fails the test that opened it. Going to about:blank stops the page's polling
  // before its server is destroyed.
  void TearDown() override {
    if (browser_ != nullptr) {
      EXPECT_EQ(browser_->AlertText(), std::nullopt) << "a script alert opened";
      browser_->Go("about:blank");
    }
    server_.reset();
  }

  // Loads the page and waits for its first poll to be drawn.
  void Open() {
    ASSERT_EQ(browser_->Go(server_->Url()), "");
    // The first recorded state request shows that the page's script is running.
    ASSERT_TRUE(server_->Take("/api/state"));
    // Waits for that poll's result to be drawn: the chip leaves its signed-out text, unless the
    // state is signed out, in which case that text is the drawn result.
    ASSERT_TRUE(Eventually([&] { return Text("#chip-text") != "未登录" || !server_->State()["signed_in"]; }));
  }

  std::string Text(const std::string& css) {
    const auto value = browser_->Run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;",
                                     {css});
    return value.is_string() ? value.get<std::string>() : "<none>";
  }

  // Visible means the element exists, has layout boxes (there are none under display:none) and is
  // not visibility:hidden; being off screen or covered does not count against it.
  bool Visible(const std::string& css) {
    return browser_->Run(
               "const e = document.querySelector(arguments[0]);"
               "return !!e && e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';",
               {css}) == json(true);
  }

  ::testing::AssertionResult ShowsText(const std::string& css, const std::string& expected) {
    // last keeps the final text read, so a failure shows what the page said as well as what was
    // expected.
    std::string last;
    if (Eventually([&] { return (last = Text(css)) == expected; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << css << " reads \"" << last << "\", expected \"" << expected << "\"";
  }

  ::testing::AssertionResult Toasts(const std::string& expected) { return ShowsText("#toast", expected); }

  // The visible button whose text, or the text of its label, is exactly `label`, clicked
  // through the driver.
  std::string ClickButton(const std::string& label) {
    // The script finds the button, removes the marker from any earlier one and marks this one, so
    // the driver's click, which needs the element visible and uncovered, reaches exactly that
    // button. Matching either the whole trimmed text or a .label or .name child lets a button with
    // extra content, such as a price or a tag, be chosen by its name.
    const auto marked = browser_->Run(
        "const named = (b) => b.textContent.trim() === arguments[0] ||"
        "  (b.querySelector('.label, .name') || {}).textContent === arguments[0];"
        "const b = [...document.querySelectorAll('#frame button')]"
        "  .find(b => named(b) && b.getClientRects().length > 0 && getComputedStyle(b).visibility !== 'hidden');"
        "if (!b) return false; document.querySelectorAll('[data-test-target]').forEach(e => e.removeAttribute('data-test-target'));"
        "b.setAttribute('data-test-target', ''); return true;",
        {label});
    if (marked != json(true)) return "no button \"" + label + "\"";
    return browser_->Click("[data-test-target]");
  }

  // A failed screenshot is only an EXPECT, so the rest of the test still runs.
  void Shot(const std::string& name) { EXPECT_TRUE(browser_->Screenshot(ArtifactDir() / (name + ".png"))); }

  static inline Browser* browser_ = nullptr;
  static inline std::string why_;
  static inline fs::path dir_;
  std::unique_ptr<FakeControl> server_;
};

TEST_F(PageTest, HomeShowsTheConnectedState) {
  server_->SetState(Connected());
  Open();
  EXPECT_TRUE(ShowsText("#headline", "已连接 · 东京"));
  EXPECT_EQ(Text("#detail"), "这台电脑的流量正在走 Brae");
  EXPECT_EQ(Text("#ring-word"), "断开");
  EXPECT_EQ(Text("#ring-metric"), "87 ms");
  EXPECT_EQ(Text("#line-name"), "自动 · 东京");
  EXPECT_EQ(Text("#stat-latency"), "87 ms");
  EXPECT_EQ(Text("#stat-time"), "01:02:03");
  EXPECT_EQ(Text("#stat-traffic"), "1.5 MB");
  EXPECT_EQ(browser_->Run("return document.getElementById('ring').dataset.state"), "connected");
  EXPECT_EQ(browser_->Run("return document.title"), "Brae");
  EXPECT_EQ(browser_->Run("return document.documentElement.lang"), "zh-CN");
  // Only the start is fixed, because the rest depends on how much of the 36 hours has passed.
  EXPECT_TRUE(Text("#chip-text").starts_with("试用中 · 剩余 1天")) << Text("#chip-text");
  EXPECT_FALSE(Visible("#nudge"));
  EXPECT_FALSE(Visible("#notice"));
  Shot("home-connected");
}

TEST_F(PageTest, HomeShowsEachRingState) {
  struct Case {
    std::string state, headline, word, detail;
    bool disabled;
  };
  // Switching names the line from s["line"], where "jp1" gives its title from Lines; the ring is
  // disabled only while connecting or switching, and only the failed case marks the detail as an
  // alert.
  const std::vector<Case> cases = {
      {"idle", "未连接", "连接", "点一下开始连接", false},
      {"connecting", "正在连接…", "连接中", "正在建立加密连接", true},
      {"switching", "正在切换…", "连接中", "正在换到 日本 · 东京", true},
      {"failed", "连接失败", "重试", "节点都连不上，请换条线路", false},
  };
  Open();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    server_->Edit([&](json& s) {
      s["status"]["state"] = c.state;
      s["status"]["headline"] = c.headline;
      s["status"]["reason"] = c.state == "failed" ? "节点都连不上，请换条线路" : "";
      s["line"] = "jp1";
    });
    EXPECT_TRUE(ShowsText("#headline", c.headline));
    EXPECT_EQ(Text("#ring-word"), c.word);
    EXPECT_EQ(Text("#detail"), c.detail);
    // None of these states is connected and seconds stays 0, so the time shows a dash.
    EXPECT_EQ(Text("#stat-time"), "—");
    EXPECT_EQ(browser_->Run("return document.getElementById('ring').disabled"), c.disabled);
    EXPECT_EQ(browser_->Run("return document.getElementById('detail').classList.contains('alert')"),
              c.state == "failed");
    Shot("home-" + c.state);
  }
}

TEST_F(PageTest, ReducedMotionStopsTheSpinningRing) {
  server_->Edit([](json& s) { s["status"]["state"] = "connecting"; });
  Open();
  // The animation name of the spinner inside the ring; "none" means it does not spin.
  const std::string spin = "return getComputedStyle(document.querySelector('#ring .spin')).animationName";
  ASSERT_TRUE(ShowsText("#ring-word", "连接中"));
  // The browser was started with reduced motion forced, so at first the spinner is still.
  EXPECT_EQ(browser_->Run(spin), "none");
  ASSERT_EQ(browser_->EmulateMotion("no-preference"), "");
  EXPECT_EQ(browser_->Run(spin), "spin");
  ASSERT_EQ(browser_->EmulateMotion("reduce"), "");
  EXPECT_EQ(browser_->Run(spin), "none");
}

TEST_F(PageTest, TheRingConnectsAndDisconnects) {
  Open();
  ASSERT_EQ(browser_->Click("#ring"), "");
  const auto connect = server_->Take("/api/connect");
  ASSERT_TRUE(connect);
  EXPECT_EQ(connect->method, "POST");
  EXPECT_EQ(connect->contentType, "application/json");
  EXPECT_EQ(connect->Body(), json::object());
  // The ring changes only after a later poll shows the new state; FakeControl does not change the
  // state by itself.
  server_->Edit([](json& s) { s["status"]["state"] = "connected"; });
  EXPECT_TRUE(ShowsText("#ring-word", "断开"));

  ASSERT_EQ(browser_->Click("#ring"), "");
  ASSERT_TRUE(server_->Take("/api/disconnect"));
  server_->Edit([](json& s) { s["status"]["state"] = "idle"; });
  EXPECT_TRUE(ShowsText("#ring-word", "连接"));
  // Zero because the first connect was already taken: the disconnect click sent no connect.
  EXPECT_EQ(server_->Count("/api/connect"), 0);
}

TEST_F(PageTest, TheKillSwitchCardSendsTheSettingAndShowsTheBlock) {
  Open();
  EXPECT_TRUE(ShowsText("#kill-state", "关"));
  ASSERT_EQ(browser_->Click("#kill-card"), "");
  const auto sent = server_->Take("/api/killswitch");
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->method, "POST");
  EXPECT_EQ(sent->Body(), (json{{"on", true}}));
  // A failed line with the switch on and active is the case the block text is expected for.
  server_->Edit([](json& s) {
    s["status"]["state"] = "failed";
    s["kill_switch"] = {{"on", true}, {"active", true}, {"error", ""}};
  });
  EXPECT_TRUE(ShowsText("#kill-state", "开"));
  EXPECT_TRUE(ShowsText("#kill-sub", "隧道未连通，已阻止其他流量"));

  // The filter's refusal is shown as text.
  const std::string hostile = "<b id=injected>坏了</b>";
  // Markup in the filter's error must come out as literal text, so no element with that id may
  // appear.
  server_->Edit([&hostile](json& s) { s["kill_switch"] = {{"on", true}, {"active", false}, {"error", hostile}}; });
  EXPECT_TRUE(ShowsText("#kill-sub", "无法启用断网保护：" + hostile));
  EXPECT_EQ(browser_->Run("return document.getElementById('injected') === null"), true);

  ASSERT_EQ(browser_->Click("#kill-card"), "");
  const auto off = server_->Take("/api/killswitch");
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Body(), (json{{"on", false}}));
}

TEST_F(PageTest, ConnectAnsweredNeedPayOpensThePaymentSheet) {
  // need_pay with status 400 is expected to open the payment sheet instead of printing the
  // message; an offer with no plans is enough for the sheet to open.
  server_->SetAnswer("/api/connect", 400, {{"code", "need_pay"}, {"message", "试用已结束"}});
  server_->SetAnswer("/api/offer", 200, {{"plans", json::array()}});
  Open();
  ASSERT_EQ(browser_->Click("#ring"), "");
  ASSERT_TRUE(server_->Take("/api/connect"));
  EXPECT_TRUE(ShowsText("#sheet-title", "开通会员"));
  EXPECT_TRUE(Visible("#sheet"));
  EXPECT_EQ(Text("#home-msg"), "");
}

TEST_F(PageTest, ConnectErrorsShowOnTheHomeScreenAsText) {
  const std::string hostile = "<b id=injected>坏了</b>";
  server_->SetAnswer("/api/connect", 400, {{"code", "error"}, {"message", hostile}});
  Open();
  ASSERT_EQ(browser_->Click("#ring"), "");
  // Any other error code shows its message on the home screen, as text, and opens no sheet.
  EXPECT_TRUE(ShowsText("#home-msg", hostile));
  EXPECT_EQ(browser_->Run("return document.getElementById('injected') === null"), true);
  EXPECT_FALSE(Visible("#sheet"));
}

TEST_F(PageTest, SigningInFromTheRingWhenSignedOut) {
  server_->Edit([](json& s) { s["signed_in"] = false; });
  Open();
  EXPECT_EQ(Text("#chip-text"), "未登录");
  // Signed out, the ring opens the sign-in sheet and sends no connect.
  ASSERT_EQ(browser_->Click("#ring"), "");
  ASSERT_TRUE(ShowsText("#sheet-title", "登录或注册"));
  EXPECT_EQ(server_->Count("/api/connect"), 0);
  EXPECT_TRUE(Visible("#sheet-body .btn.text"));  // the guest button while signed out
  EXPECT_EQ(ClickButton("注册"), "");
  EXPECT_TRUE(ShowsText("#sheet-body .btn.main", "注册并开始试用"));
  EXPECT_EQ(ClickButton("登录"), "");
  EXPECT_TRUE(ShowsText("#sheet-body .btn.main", "登录"));
  ASSERT_EQ(browser_->Type("input[type=email]", "me@example.com"), "");
  ASSERT_EQ(browser_->Type("input[type=password]", "secret-pass"), "");
  // clear is false so that the typed password stays in the field.
  ASSERT_EQ(browser_->Type("input[type=password]", kEnterKey, false), "");  // presses the main button
  const auto session = server_->Take("/api/session");
  ASSERT_TRUE(session);
  // register is false because the last mode chosen was 登录.
  EXPECT_EQ(session->Body(), (json{{"email", "me@example.com"}, {"password", "secret-pass"}, {"register", false}}));
  server_->Edit([](json& s) { s["signed_in"] = true; });
  EXPECT_TRUE(Toasts("已登录"));
  EXPECT_TRUE(Eventually([&] { return !Visible("#sheet"); }));
}

TEST_F(PageTest, TheLineSheetShowsHostileNamesAsText) {
  // An image with an error handler: parsed as markup, it would create an img element and open an
  // alert, which the checks below rule out.
  const std::string hostile = "<img src=x onerror=alert(1)>";
  server_->SetState(Connected());
  server_->Edit([&](json& s) {
    s["lines"] = json::array({{{"id", "jp1"}, {"title", hostile}}, {{"id", "us2"}, {"title", "美国 · 洛杉矶"}}});
    s["notice"] = hostile;
    s["message"] = hostile;
  });
  Open();
  ASSERT_TRUE(ShowsText("#home-msg", hostile));
  EXPECT_EQ(Text("#notice-text"), hostile);
  ASSERT_EQ(browser_->Click("#line-card"), "");
  ASSERT_TRUE(ShowsText("#sheet-title", "线路"));
  EXPECT_EQ(Text("#sheet-sub"), "选一条，马上切过去。");
  const auto rows = browser_->Run(
      "return [...document.querySelectorAll('#sheet-body .opt')].map(r => ["
      "  r.querySelector('.name').textContent, r.querySelector('.desc').textContent,"
      "  [...r.querySelectorAll('.tag')].map(t => t.textContent).join(), r.getAttribute('aria-pressed')])");
  // The auto row is pressed because line is empty, while jp1 is tagged current because the status
  // node is jp1.
  EXPECT_EQ(rows, json::parse(R"([["自动", "按延迟自动选最快的一条", "推荐", "true"],)"
                              R"( ["<img src=x onerror=alert(1)>", "JP1", "当前", "false"],)"
                              R"( ["美国 · 洛杉矶", "US2", "", "false"]])"));
  // No img element anywhere on the page shows that the title was never parsed as markup.
  EXPECT_EQ(browser_->Run("return document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(browser_->AlertText(), std::nullopt);

  ASSERT_EQ(ClickButton("美国 · 洛杉矶"), "");
  const auto line = server_->Take("/api/line");
  ASSERT_TRUE(line);
  EXPECT_EQ(line->Body(), (json{{"id", "us2"}}));
  EXPECT_TRUE(Toasts("已切到 美国 · 洛杉矶"));
  EXPECT_FALSE(Visible("#sheet"));

  // With line set to jp1, the line name shows jp1's title, still as plain text.
  server_->Edit([](json& s) { s["line"] = "jp1"; });
  EXPECT_TRUE(ShowsText("#line-name", hostile));
  EXPECT_EQ(browser_->Run("return document.querySelectorAll('img').length"), 0);
  EXPECT_EQ(browser_->AlertText(), std::nullopt);
}

TEST_F(PageTest, NoticeLinksOpenOnlyOverHttp) {
  server_->Edit([](json& s) {
    // The padding is expected to be trimmed, and the javascript: address must not become a link.
    s["notice"] = "  今晚维护  ";
    s["notice_url"] = "javascript:alert(document.domain)";
    s["notice_level"] = "warn";
  });
  Open();
  ASSERT_TRUE(ShowsText("#notice-text", "今晚维护"));
  EXPECT_TRUE(browser_->Run("return document.getElementById('notice').className") == "notice warn");
  EXPECT_FALSE(Visible("#notice-link"));
  // No href at all, so neither the hidden link nor a click on the notice text can run the script
  // or open a window; a single window handle means no window opened.
  EXPECT_EQ(browser_->Run("return document.getElementById('notice-link').hasAttribute('href')"), false);
  ASSERT_EQ(browser_->Click("#notice-text"), "");
  EXPECT_EQ(browser_->AlertText(), std::nullopt);
  EXPECT_EQ(browser_->Session("GET", "/window/handles").value.size(), 1u);

  server_->Edit([](json& s) {
    s["notice_url"] = "https://brae.invalid/notice";
    s["notice_level"] = "critical";
  });
  // An https address is shown as a link that opens in a new tab with neither opener nor referrer.
  ASSERT_TRUE(Eventually([&] { return Visible("#notice-link"); }));
  EXPECT_EQ(browser_->Run("const a = document.getElementById('notice-link'); return [a.href, a.target, a.rel]"),
            (json{"https://brae.invalid/notice", "_blank", "noopener noreferrer"}));
  EXPECT_EQ(browser_->Run("return document.getElementById('notice').className"), "notice critical");

  ASSERT_EQ(browser_->Click("#notice-close"), "");
  EXPECT_FALSE(Visible("#notice"));
  // After closing, a notice with different text shows again, so the close holds only for the text
  // that was closed.
  server_->Edit([](json& s) { s["notice"] = "维护改到明晚"; });
  EXPECT_TRUE(Eventually([&] { return Visible("#notice"); }));
  EXPECT_EQ(Text("#notice-text"), "维护改到明晚");
}

TEST_F(PageTest, AStoppedServerAsksToReopen) {
  server_->SetState(Connected());
  Open();
  ASSERT_TRUE(ShowsText("#headline", "已连接 · 东京"));
  // With the server gone the page's polls fail; the last drawn state stays and only the message
  // changes.
  server_->Stop();
  EXPECT_TRUE(ShowsText("#home-msg", "Brae 已退出，请重新打开"));
  EXPECT_EQ(Text("#headline"), "已连接 · 东京");
  EXPECT_EQ(Text("#stat-time"), "01:02:03");
  Shot("home-server-stopped");
}

json Offer() {
  return {{"plans", json::array({
                        {{"code", "platinum-3day"}, {"name", "铂金 3 天"}, {"price_cents", 900}, {"days", 3}},
                        {{"code", "platinum-month"}, {"name", "铂金月付"}, {"price_cents", 6900}, {"days", 30},
                         {"price_cny", "49"}},
                        {{"code", "bronze-month"}, {"name", "青铜月付"}, {"price_cents", 2900}, {"days", 30}},
                    })}};
}

TEST_F(PageTest, ThePaymentSheetPaysInUsdt) {
  server_->SetAnswer("/api/offer", 200, Offer());
  server_->Edit([](json& s) {
    s["account"]["subscription"] = "expired";
    // Expired two hours ago, so the chip reads expired and the nudge asks the user to pay.
    s["account"]["period_end"] = IsoIn(-2h);
  });
  Open();
  ASSERT_TRUE(ShowsText("#nudge-title", "试用已结束"));
  EXPECT_EQ(Text("#detail"), "开通后就能继续连接");
  EXPECT_EQ(Text("#chip-text"), "已到期");
  ASSERT_EQ(browser_->Click("#nudge"), "");
  ASSERT_TRUE(ShowsText("#sheet-title", "开通会员"));
  EXPECT_EQ(Text("#sheet-sub"), "选好套餐，付完自动到账。");
  ASSERT_TRUE(Eventually([&] { return Text("#sheet-body .plans") != "<none>"; }));
  // The expected tier labels are the leading words of the plan names in Offer.
  EXPECT_EQ(browser_->Run("return [...document.querySelectorAll('#sheet-body .seg')[0].children].map(b => b.textContent)"),
            (json{"铂金", "青铜"}));
  const auto cards = browser_->Run(
      "return [...document.querySelectorAll('#sheet-body .plan')].map(c => [c.querySelector('.name').textContent,"
      " c.querySelector('.price').textContent, c.querySelector('.sub').textContent, c.getAttribute('aria-pressed')])");
  // The 3-day plan is 900 cents over 3 days, $3.00 a day; the month plan is 6900 cents over 30
  // days, $2.30 a day, which is 23.3% less and shows as 省 23%. It has a price_cny of 49, so it
  // shows ¥49 and ¥1.63 a day (49 / 30 = 1.633), and it is chosen by default with aria-pressed
  // true.
  EXPECT_EQ(cards, json::parse(R"([[" 3 天 ", "$9.00", "3 天 · 每天 $3.00", "false"],)"
                               R"( ["月付 省 23%", "¥49", "30 天 · 每天 ¥1.63", "true"]])"));
  // textContent joins the name, the yuan price and the dollar price with no separators.
  EXPECT_TRUE(ShowsText("#sheet-body .total", "铂金月付¥49$69.00"));

  ASSERT_EQ(ClickButton("USDT"), "");
  ASSERT_TRUE(ShowsText("#sheet-body .btn.main", "获取 USDT 收款地址"));
  // Choosing USDT drops the yuan figure: 6900 cents gives 69.00.
  EXPECT_EQ(Text("#sheet-body .total"), "铂金月付69.00 USDT");
  const std::string address = "TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE";
  server_->SetAnswer("/api/checkout", 200, {{"order_id", "o-1"}, {"address", address}, {"price_usdt", "69.00"}});
  ASSERT_EQ(ClickButton("获取 USDT 收款地址"), "");
  const auto checkout = server_->Take("/api/checkout");
  ASSERT_TRUE(checkout);
  // The USDT channel is sent as an empty string, together with the chosen plan's code.
  EXPECT_EQ(checkout->Body(), (json{{"channel", ""}, {"plan", "platinum-month"}}));

  ASSERT_TRUE(ShowsText("#sheet-sub", "USDT 转账"));
  EXPECT_NE(Text("#sheet-body").find("69.00 USDT"), std::string::npos);
  EXPECT_NE(Text("#sheet-body").find("TRC20"), std::string::npos);
  EXPECT_NE(Text("#sheet-body").find(address), std::string::npos);
  const auto qr = server_->Take("/api/qr");
  ASSERT_TRUE(qr);
  // The QR image is requested with the address as its text parameter.
  EXPECT_EQ(qr->query, "text=" + address + "&");
  // A naturalWidth above zero means that the SVG loaded and was decoded.
  EXPECT_TRUE(Eventually([&] { return browser_->Run("return document.querySelector('#sheet-body img.qr').naturalWidth > 0") == json(true); }));
  Shot("pay-usdt");

  const std::string hash(64, 'a');
  server_->SetAnswer("/api/confirm", 200, {{"ok", true}, {"period_end", "2027-03-15T12:00:00Z"}});
  // The hash is typed with spaces around it, and the request body must carry it trimmed.
  ASSERT_EQ(browser_->Type("#sheet-body input", "  " + hash + " "), "");
  ASSERT_EQ(ClickButton("提交交易哈希"), "");
  const auto confirm = server_->Take("/api/confirm");
  ASSERT_TRUE(confirm);
  EXPECT_EQ(confirm->Body(), (json{{"order_id", "o-1"}, {"txid", hash}}));
  // The date in the toast is the date part of period_end from the confirm answer.
  EXPECT_TRUE(Toasts("已开通，有效期至 2027-03-15"));
  EXPECT_FALSE(Visible("#sheet"));
}

TEST_F(PageTest, ThePaymentSheetWaitsForTheWalletAndFinishesByItself) {
  server_->SetAnswer("/api/offer", 200, Offer());
  Open();
  ASSERT_EQ(browser_->Click("#chip"), "");
  ASSERT_TRUE(ShowsText("#sheet-title", "我的"));
  EXPECT_EQ(Text("#sheet-sub"), "游客账号 · 只认这台电脑");
  EXPECT_EQ(Text("#sheet-body .avatar"), "游");
  Shot("me");
  ASSERT_EQ(ClickButton("开通会员"), "");
  ASSERT_TRUE(ShowsText("#sheet-title", "开通会员"));
  ASSERT_TRUE(Eventually([&] { return Text("#sheet-body .plans") != "<none>"; }));
  Shot("pay-pick");
  ASSERT_EQ(ClickButton("青铜"), "");  // the month plan stays chosen across tiers
  // Bronze month is 2900 cents, or $29.00, and has no yuan price in Offer, so none is shown.
  EXPECT_TRUE(ShowsText("#sheet-body .total", "青铜月付$29.00"));
  ASSERT_EQ(ClickButton("微信"), "");
  ASSERT_TRUE(ShowsText("#sheet-body .btn.main", "用微信支付"));

  const std::string wallet = "weixin://wxpay/bizpayurl?pr=abc&x=1";
  server_->SetAnswer("/api/checkout", 200, {{"order_id", "o-2"}, {"qrcode", wallet}, {"price_cny", "19.9"}});
  ASSERT_EQ(ClickButton("用微信支付"), "");
  const auto checkout = server_->Take("/api/checkout");
  ASSERT_TRUE(checkout);
  EXPECT_EQ(checkout->Body(), (json{{"channel", "wxpay"}, {"plan", "bronze-month"}}));
  ASSERT_TRUE(ShowsText("#sheet-sub", "等待支付完成"));
  EXPECT_EQ(Text("#sheet-body h3"), "用手机扫码支付");
  EXPECT_EQ(Text("#sheet-body .note"), "应付 ¥19.9。付完回到这里。到账后这个窗口会自己更新。");
  // The wallet link is passed percent-encoded as the QR text, ':' as %3A, '/' as %2F, '?' as %3F,
  // '=' as %3D and '&' as %26, so its own query does not spill into the QR request's parameters.
  EXPECT_EQ(browser_->Run("return document.querySelector('#sheet-body img.qr').getAttribute('src')"),
            "/api/qr?text=weixin%3A%2F%2Fwxpay%2Fbizpayurl%3Fpr%3Dabc%26x%3D1");
  Shot("pay-wallet");

  // No press of "我已支付": the account's period moves a month on, and the sheet finishes.
  server_->Edit([](json& s) {
    s["account"]["subscription"] = "active";
    s["account"]["plan"] = "bronze-month";
    s["account"]["period_end"] = "2027-03-15T12:00:00Z";
  });
  EXPECT_TRUE(Toasts("已开通，有效期至 2027-03-15"));
  EXPECT_FALSE(Visible("#sheet"));
  // The sheet finished from the polled state alone, with no sync request.
  EXPECT_EQ(server_->Count("/api/sync"), 0);
  EXPECT_TRUE(Eventually([&] { return Text("#chip-text").starts_with("青铜会员 · 剩 "); })) << Text("#chip-text");
}

TEST_F(PageTest, PaidPressSyncsTheOrder) {
  server_->SetAnswer("/api/offer", 200, Offer());
  server_->Edit([](json& s) { s["account"]["blocked"] = true; });
  Open();
  ASSERT_EQ(browser_->Click("#ring"), "");  // a blocked account goes to payment, not connect
  ASSERT_TRUE(ShowsText("#sheet-title", "开通会员"));
  EXPECT_EQ(server_->Count("/api/connect"), 0);
  ASSERT_TRUE(Eventually([&] { return Text("#sheet-body .plans") != "<none>"; }));
  // A pay_url answer is expected to show the opened-page view, with a button to open the page
  // again.
  server_->SetAnswer("/api/checkout", 200, {{"order_id", "o-3"}, {"pay_url", "https://pay.brae.invalid/o-3"}});
  ASSERT_EQ(ClickButton("用支付宝支付"), "");
  ASSERT_TRUE(ShowsText("#sheet-body h3", "支付页已在浏览器打开"));
  EXPECT_TRUE(Visible("#sheet-body .btn.ghost"));  // "重新打开支付页"
  server_->SetAnswer("/api/sync", 200, {{"period_end", "2027-03-15T12:00:00Z"}});
  ASSERT_EQ(ClickButton("我已支付"), "");
  const auto sync = server_->Take("/api/sync");
  ASSERT_TRUE(sync);
  // The sync names the order from the checkout answer.
  EXPECT_EQ(sync->Body(), (json{{"order_id", "o-3"}}));
  EXPECT_TRUE(Toasts("已开通，有效期至 2027-03-15"));
}

TEST_F(PageTest, PaymentErrorsAppearAboveTheButton) {
  server_->SetAnswer("/api/offer", 200, Offer());
  server_->SetAnswer("/api/checkout", 400, {{"code", "error"}, {"message", "收款地址还没配置，暂时不能用 USDT 付款"}});
  Open();
  ASSERT_EQ(browser_->Click("#chip"), "");
  ASSERT_EQ(ClickButton("开通会员"), "");
  ASSERT_TRUE(Eventually([&] { return Text("#sheet-body .plans") != "<none>"; }));
  ASSERT_EQ(ClickButton("USDT"), "");
  ASSERT_EQ(ClickButton("获取 USDT 收款地址"), "");
  EXPECT_TRUE(ShowsText("#sheet-body .errbox", "收款地址还没配置，暂时不能用 USDT 付款"));
  // The error box must sit directly before the main button.
  EXPECT_EQ(browser_->Run("const e = document.querySelector('#sheet-body .errbox');"
                          "return e.nextElementSibling.classList.contains('main')"),
            true);
  EXPECT_EQ(Text("#sheet-sub"), "选好套餐，付完自动到账。");
}

TEST_F(PageTest, RebateFigures) {
  struct Case {
    int cents;
    std::string balance, hint;
    bool canRedeem, canWithdraw;
  };
  // 699 cents is $6.99, enough both to redeem 30 days and to withdraw; 23 cents, $0.23, is
  // expected to allow neither.
  const std::vector<Case> cases = {
      {699, "$6.99", "现在可以换 30 天会员时长。", true, true},
      {23, "$0.23", "还不够换 1 天。好友开通后，返利会到这里。", false, false},
  };
  Open();
  ASSERT_EQ(browser_->Click("#chip"), "");
  ASSERT_EQ(ClickButton("返利余额"), "");
  ASSERT_TRUE(ShowsText("#sheet-title", "返利余额"));
  EXPECT_TRUE(Visible("#sheet-back"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cents);
    server_->Edit([&](json& s) { s["account"]["rebate_cents"] = c.cents; });
    EXPECT_TRUE(ShowsText("#sheet-body .balance .value", c.balance));
    EXPECT_EQ(Text("#sheet-body > .note"), c.hint);
    // The two row buttons, redeem then withdraw, must be enabled exactly as the case says.
    EXPECT_EQ(browser_->Run("return [...document.querySelectorAll('#sheet-body .row button')].map(b => !b.disabled)"),
              (json{c.canRedeem, c.canWithdraw}));
  }
  server_->Edit([](json& s) { s["account"]["rebate_cents"] = 699; });
  ASSERT_TRUE(ShowsText("#sheet-body .balance .value", "$6.99"));
  server_->SetAnswer("/api/redeem", 200, {{"days", 30}});
  ASSERT_EQ(ClickButton("兑换时长"), "");
  ASSERT_TRUE(server_->Take("/api/redeem"));
  EXPECT_TRUE(Toasts("已兑换 30 天"));

  server_->SetAnswer("/api/withdraw", 200, {{"cents", 699}});
  ASSERT_EQ(ClickButton("提现"), "");
  // The withdraw address is typed with spaces around it and expected trimmed in the request body.
  ASSERT_EQ(browser_->Type("#sheet-body input", " TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE "), "");
  ASSERT_EQ(ClickButton("提交提现申请"), "");
  const auto withdraw = server_->Take("/api/withdraw");
  ASSERT_TRUE(withdraw);
  EXPECT_EQ(withdraw->Body(), (json{{"address", "TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE"}}));
  EXPECT_TRUE(Toasts("提现申请已提交 $6.99"));
  EXPECT_FALSE(Visible("#sheet-body .form"));

  ASSERT_EQ(browser_->Click("#sheet-back"), "");
  EXPECT_TRUE(ShowsText("#sheet-title", "我的"));
}

TEST_F(PageTest, BindingAnEmailWaitsBeforeResending) {
  server_->Edit([](json& s) {
    s["account"]["email_bonus"] = true;
    s["account"]["email_verify"] = true;
  });
  Open();
  ASSERT_TRUE(ShowsText("#nudge-title", "绑定邮箱，再送 1 天试用"));
  ASSERT_EQ(browser_->Click("#nudge"), "");
  ASSERT_TRUE(ShowsText("#sheet-title", "邮箱账号"));
  EXPECT_EQ(Text("#sheet-body h3"), "绑定邮箱，再送 1 天");

  ASSERT_EQ(ClickButton("发送验证码"), "");
  // With the email still empty, the page shows an error before any code is sent.
  EXPECT_TRUE(ShowsText("#sheet-body .errbox", "请先填写邮箱"));
  server_->SetAnswer("/api/email-code", 200, {{"retry_in", 45}});
  ASSERT_EQ(browser_->Type("input[type=email]", "me@example.com"), "");
  ASSERT_EQ(ClickButton("发送验证码"), "");
  const auto code = server_->Take("/api/email-code");
  ASSERT_TRUE(code);
  EXPECT_EQ(code->Body(), (json{{"email", "me@example.com"}}));
  EXPECT_TRUE(Toasts("验证码已发到 me@example.com"));
  // retry_in 45 starts a countdown; the pattern allows 40 to 45 seconds for the time the checks
  // above take.
  EXPECT_TRUE(std::regex_match(Text("#sheet-body .with-btn .btn"), std::regex("4[0-5] 秒后重发")))
      << Text("#sheet-body .with-btn .btn");
  EXPECT_EQ(browser_->Run("return document.querySelector('#sheet-body .with-btn .btn').disabled"), true);

  ASSERT_EQ(browser_->Type("input[type=password]", "new-secret"), "");
  ASSERT_EQ(ClickButton("绑定并领取 1 天"), "");
  // Without the code, the page shows an error instead of binding.
  EXPECT_TRUE(ShowsText("#sheet-body .errbox", "请填写邮件里的 6 位验证码"));
  server_->SetAnswer("/api/bind", 200, {{"bonus", true}});
  ASSERT_EQ(browser_->Type("input[inputmode=numeric]", "123456"), "");
  ASSERT_EQ(ClickButton("绑定并领取 1 天"), "");
  const auto bind = server_->Take("/api/bind");
  ASSERT_TRUE(bind);
  EXPECT_EQ(bind->Body(), (json{{"email", "me@example.com"}, {"password", "new-secret"}, {"code", "123456"}}));
  EXPECT_TRUE(Toasts("已绑定，试用延长 1 天"));
}

TEST_F(PageTest, InviteShowsTheLinkAndItsQrCode) {
  Open();
  ASSERT_EQ(browser_->Click("#chip"), "");
  ASSERT_EQ(ClickButton("邀请好友"), "");
  ASSERT_TRUE(ShowsText("#sheet-title", "邀请好友"));
  EXPECT_NE(Text("#sheet-body").find("https://brae.invalid/i/K7Q2"), std::string::npos);
  // The QR image stays hidden until it is asked for.
  EXPECT_FALSE(Visible("#sheet-body img.qr"));
  ASSERT_EQ(ClickButton("显示二维码"), "");
  const auto qr = server_->Take("/api/qr");
  ASSERT_TRUE(qr);
  EXPECT_EQ(qr->query, "text=https://brae.invalid/i/K7Q2&");
  EXPECT_TRUE(Visible("#sheet-body img.qr"));
  EXPECT_TRUE(ShowsText("[aria-expanded]", "收起二维码"));
  Shot("invite");
  // Escape is sent as a synthetic keydown on the document, which is expected to close the sheet.
  ASSERT_EQ(browser_->Run("document.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape'})); return true"), true);
  EXPECT_FALSE(Visible("#sheet"));
}

TEST_F(PageTest, ControlsAreButtonsWithLabelsAndVisibleFocus) {
  server_->Edit([](json& s) {
    s["account"]["email_bonus"] = true;
    s["account"]["email_verify"] = true;
  });
  Open();
  // Counts the inputs in the sheet that have no label or only a blank one.
  const std::string unlabelled =
      "return [...document.querySelectorAll('#sheet-body input')].filter(i => !i.labels.length"
      " || !i.labels[0].textContent.trim()).length";
  const std::string inputs = "return document.querySelectorAll('#sheet-body input').length";
  // Nothing but buttons and the notice link takes a click.
  EXPECT_EQ(browser_->Run("return [...document.querySelectorAll('[onclick], [role=button], div[tabindex], span[tabindex]')].length"), 0);
  ASSERT_EQ(browser_->Click("#nudge"), "");
  ASSERT_TRUE(ShowsText("#sheet-title", "邮箱账号"));
  EXPECT_EQ(browser_->Run(inputs), 3);
  EXPECT_EQ(browser_->Run(unlabelled), 0);
  ASSERT_EQ(ClickButton("已有邮箱账号？去登录"), "");
  ASSERT_TRUE(ShowsText("#sheet-title", "登录或注册"));
  EXPECT_EQ(browser_->Run(inputs), 2);
  EXPECT_EQ(browser_->Run(unlabelled), 0);

  // One key press, keyDown then keyUp of the same key on a keyboard input source, sent as a
  // WebDriver action sequence.
  const json tab = {{"actions", json::array({{{"type", "key"}, {"id", "keyboard"},
                                              {"actions", json::array({{{"type", "keyDown"}, {"value", "\xEE\x80\x84"}},
                                                                       {{"type", "keyUp"}, {"value", "\xEE\x80\x84"}}})}}})}};
  ASSERT_EQ(browser_->Session("POST", "/actions", tab).Error(), "");
  // After each press, the focused element must be a button with a solid outline, so that focus is
  // visible.
  EXPECT_EQ(browser_->Run("const e = document.activeElement; return [e.tagName, getComputedStyle(e).outlineStyle]"),
            (json{"BUTTON", "solid"}));
  ASSERT_EQ(browser_->Session("POST", "/actions", tab).Error(), "");
  EXPECT_EQ(browser_->Run("const e = document.activeElement; return [e.tagName, getComputedStyle(e).outlineStyle]"),
            (json{"BUTTON", "solid"}));
}

// The browser's own request headers (origin, fetch site, content type) pass the loopback guard,
// and the page reads the real state document.
TEST_F(PageTest, TheRealControlServerAdmitsThePage) {
  // The connect error set here is expected to reach the page as "没有可用线路", as checked below.
  auto client = std::make_shared<app::testing::FakeClient>();
  client->connectError = base::Error("engine: no nodes registered");
  auto application = std::make_shared<app::App>(client, provisioning::Values{});
  {
    // token and kind are set under the app's own mutex, giving a guest that is already signed in.
    std::lock_guard lock(application->mu);
    application->token = "t";
    application->kind = "guest";
  }
  app::ControlServer control(application);
  // A port held here makes the server fall back to one the system chooses.
  httplib::Server holder;
  // Holding this port first means that Listen on the same port must come back with a different
  // one.
  const int held = holder.bind_to_any_port("127.0.0.1");
  ASSERT_GT(held, 0);
  const auto port = control.Listen("127.0.0.1", held);
  ASSERT_TRUE(port);
  ASSERT_NE(*port, held);
  control.Serve();

  ASSERT_EQ(browser_->Go("http://127.0.0.1:" + std::to_string(*port) + "/"), "");
  // The real state is expected to show the chip as syncing and the headline as not connected.
  EXPECT_TRUE(ShowsText("#chip-text", "同步中"));
  EXPECT_EQ(Text("#headline"), "未连接");
  ASSERT_EQ(browser_->Click("#ring"), "");
  EXPECT_TRUE(ShowsText("#home-msg", "没有可用线路"));  // the connect passed the guard

  // Shutdown is given 5 s; the open page then loses its server, just as it does when FakeControl
  // stops.
  EXPECT_TRUE(control.Shutdown(5s));
  EXPECT_TRUE(ShowsText("#home-msg", "Brae 已退出，请重新打开"));
  // The app is shut down only after its control server has been.
  application->shutdown();
}

}  // namespace
}  // namespace brae
