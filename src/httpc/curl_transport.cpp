#include <curl/curl.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/addr.h"
#include "base/format.h"
#include "base/text.h"
#include "base/threads.h"
#include "base/url.h"
#include "httpc/httpc.h"

namespace brae::httpc {

const base::Error ErrRequestSent{"request sent"};

namespace {

using namespace std::chrono_literals;

constexpr auto kPollInterval = 1000ms;  // the worker also wakes on every submission
constexpr long kKeepAliveSeconds = 30;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyFree {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListFree {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

Duration Micros(CURL* easy, CURLINFO info) {
  curl_off_t value = 0;
  curl_easy_getinfo(easy, info, &value);
  return std::chrono::microseconds(value);
}

// One request in flight. It lives on the caller's stack until `done`.
struct Job {
  const Request* request = nullptr;
  std::unique_ptr<CURL, EasyFree> easy;
  std::unique_ptr<curl_slist, ListFree> headerList;
  Response response;
  char errorText[CURL_ERROR_SIZE] = {};
  CURLcode code = CURLE_OK;
  base::Error cancelError;  // why the caller gave up, when it did

  std::mutex mu;
  std::condition_variable finished;
  bool done = false;  // guarded by mu
};

std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& job = *static_cast<Job*>(user);
  const std::size_t length = size * count;
  const std::size_t limit = job.request->bodyLimit;
  std::string& body = job.response.body;
  if (limit > 0 && body.size() + length > limit) {
    body.append(data, limit - body.size());
    job.response.truncated = true;
    return 0;  // stop reading; the rest is left unread
  }
  body.append(data, length);
  return length;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& response = static_cast<Job*>(user)->response;
  const std::size_t length = size * count;
  std::string_view line(data, length);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (line.starts_with("HTTP/")) {
    response.headers.clear();  // a new block: after 1xx answers or a proxy's
  } else if (const auto colon = line.find(':'); colon != std::string_view::npos) {
    response.headers.emplace_back(std::string(base::TrimSpace(line.substr(0, colon))),
                                  std::string(base::TrimSpace(line.substr(colon + 1))));
  }
  return length;
}

std::string FailureText(const Job& job) {
  switch (job.code) {
    case CURLE_OPERATION_TIMEDOUT:
      return "i/o timeout (client timeout exceeded)";
    case CURLE_COULDNT_CONNECT: {
      long os_errno = 0;
      curl_easy_getinfo(job.easy.get(), CURLINFO_OS_ERRNO, &os_errno);
      if (os_errno == ECONNREFUSED) return "connect: connection refused";
      break;
    }
    default:
      break;
  }
  return job.errorText[0] != '\0' ? std::string(job.errorText) : curl_easy_strerror(job.code);
}

class CurlTransport final : public Transport {
 public:
  explicit CurlTransport(TransportOptions options) : options_(std::move(options)) {
    GlobalInit();
    multi_ = curl_multi_init();
    curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, static_cast<long>(options_.maxIdle));
    worker_ = std::jthread([this] {
      base::NameThread("http");
      Run();
    });
  }

  ~CurlTransport() override {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    curl_multi_wakeup(multi_);
    worker_.join();
    curl_multi_cleanup(multi_);
  }

  base::Result<Response> RoundTrip(const Request& request, Duration timeout,
                                   const base::Context& ctx) override {
    if (auto err = ctx.Err()) return Failure(request, err);
    Job job;
    job.request = &request;
    if (auto err = Prepare(job, timeout)) return Failure(request, err);

    auto cancel = ctx.OnCancel([this, &job, &ctx] {
      std::lock_guard lock(mu_);
      job.cancelError = ctx.Err();
      cancelled_.push_back(&job);
      curl_multi_wakeup(multi_);
    });
    {
      std::lock_guard lock(mu_);
      if (stopping_) return Failure(request, base::Error("transport closed"));
      submitted_.push_back(&job);
    }
    curl_multi_wakeup(multi_);
    {
      std::unique_lock lock(job.mu);
      job.finished.wait(lock, [&job] { return job.done; });
    }
    cancel.Stop();
    {
      // A cancellation that came after the end must not outlive this job.
      std::lock_guard lock(mu_);
      std::erase(cancelled_, &job);
    }
    return Finish(job);
  }

 private:
  static base::Error Failure(const Request& request, const base::Error& cause) {
    return base::Errorf("httpc: %s %q: %w", request.method, request.url, cause);
  }

  base::Error Prepare(Job& job, Duration timeout) const {
    const Request& request = *job.request;
    job.easy.reset(curl_easy_init());
    CURL* easy = job.easy.get();
    if (easy == nullptr) return base::Error("cannot create a request");
    curl_easy_setopt(easy, CURLOPT_PRIVATE, &job);
    curl_easy_setopt(easy, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, job.errorText);
    curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(easy, CURLOPT_WRITEDATA, &job);
    curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(easy, CURLOPT_HEADERDATA, &job);
    curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, Millis(options_.connectTimeout));
    if (timeout > Duration::zero()) curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, std::max(1L, Millis(timeout)));
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPIDLE, kKeepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_TCP_KEEPINTVL, kKeepAliveSeconds);
    curl_easy_setopt(easy, CURLOPT_MAXAGE_CONN,
                     static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(options_.maxIdleAge).count()));
    curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, options_.http2 ? CURL_HTTP_VERSION_2TLS : CURL_HTTP_VERSION_1_1);
    if (!options_.keepAlive) {
      curl_easy_setopt(easy, CURLOPT_FORBID_REUSE, 1L);
      curl_easy_setopt(easy, CURLOPT_FRESH_CONNECT, 1L);
    }
    if (!options_.proxy.empty()) curl_easy_setopt(easy, CURLOPT_PROXY, options_.proxy.c_str());
    if (!options_.interfaceName.empty()) {
      curl_easy_setopt(easy, CURLOPT_INTERFACE, ("if!" + options_.interfaceName).c_str());
    }
    if (!options_.caPEM.empty()) {
      curl_blob roots{const_cast<char*>(options_.caPEM.data()), options_.caPEM.size(), CURL_BLOB_COPY};
      curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &roots);
    }
#ifdef _WIN32
    else {
      curl_easy_setopt(easy, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_NATIVE_CA));
    }
#endif
    SetMethod(easy, request);

    curl_slist* list = curl_slist_append(nullptr, "Expect:");  // no 100-continue round trip
    for (const auto& [name, value] : request.headers) {
      list = curl_slist_append(list, (name + ": " + value).c_str());
    }
    job.headerList.reset(list);
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, list);
    return {};
  }

  static void SetMethod(CURL* easy, const Request& request) {
    if (request.method == "GET") {
      curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
    } else if (request.method == "HEAD") {
      curl_easy_setopt(easy, CURLOPT_NOBODY, 1L);
    } else {
      curl_easy_setopt(easy, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    }
    if (!request.body.empty() || request.method == "POST" || request.method == "PUT") {
      curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
      curl_easy_setopt(easy, CURLOPT_POSTFIELDS, request.body.data());
    }
  }

  static long Millis(Duration d) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
  }

  static base::Result<Response> Finish(Job& job) {
    const Request& request = *job.request;
    if (job.cancelError) return Failure(request, job.cancelError);
    const bool stopped_at_limit = job.code == CURLE_WRITE_ERROR && job.response.truncated;
    if (job.code != CURLE_OK && !stopped_at_limit) {
      long sent = 0;
      curl_easy_getinfo(job.easy.get(), CURLINFO_REQUEST_SIZE, &sent);
      if (sent > 0) return Failure(request, base::Error::Wrap(FailureText(job), ErrRequestSent));
      return Failure(request, base::Error(FailureText(job)));
    }

    CURL* easy = job.easy.get();
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    Response& response = job.response;
    response.status = static_cast<int>(status);
    response.statusText = base::StatusText(response.status);
    response.timings = {Micros(easy, CURLINFO_NAMELOOKUP_TIME_T), Micros(easy, CURLINFO_CONNECT_TIME_T),
                        Micros(easy, CURLINFO_APPCONNECT_TIME_T), Micros(easy, CURLINFO_STARTTRANSFER_TIME_T),
                        Micros(easy, CURLINFO_TOTAL_TIME_T)};
    char* ip = nullptr;
    long port = 0;
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_IP, &ip);
    curl_easy_getinfo(easy, CURLINFO_PRIMARY_PORT, &port);
    if (ip != nullptr && *ip != '\0') response.remoteAddress = base::JoinHostPort(ip, std::to_string(port));
    return std::move(response);
  }

  static void Complete(Job& job) {
    std::lock_guard lock(job.mu);
    job.done = true;
    job.finished.notify_one();
  }

  // The worker: adds submitted requests, drops cancelled ones, drives libcurl, completes.
  void Run() {
    int running = 0;
    while (true) {
      std::vector<Job*> submitted;
      std::vector<Job*> cancelled;
      bool stopping = false;
      {
        std::lock_guard lock(mu_);
        submitted.swap(submitted_);
        cancelled.swap(cancelled_);
        stopping = stopping_;
      }
      for (Job* job : submitted) {
        curl_multi_add_handle(multi_, job->easy.get());
        active_.insert(job);
      }
      for (Job* job : cancelled) Remove(job);
      if (stopping) break;

      curl_multi_perform(multi_, &running);
      int queued = 0;
      while (CURLMsg* message = curl_multi_info_read(multi_, &queued)) {
        if (message->msg != CURLMSG_DONE) continue;
        Job* job = nullptr;
        curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &job);
        job->code = message->data.result;
        Remove(job);
      }
      curl_multi_poll(multi_, nullptr, 0, static_cast<int>(kPollInterval.count()), nullptr);
    }
    for (Job* job : std::vector<Job*>(active_.begin(), active_.end())) {
      job->cancelError = base::Error("transport closed");
      Remove(job);
    }
  }

  void Remove(Job* job) {
    if (active_.erase(job) == 0) return;  // already completed
    curl_multi_remove_handle(multi_, job->easy.get());
    Complete(*job);
  }

  const TransportOptions options_;
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::vector<Job*> submitted_;  // guarded by mu_
  std::vector<Job*> cancelled_;  // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  std::unordered_set<Job*> active_;  // worker thread only
  std::jthread worker_;
};

}  // namespace

bool Request::Idempotent() const {
  return method == "GET" || method == "HEAD" || method == "OPTIONS" || method == "TRACE";
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (base::EqualFoldASCII(key, name)) return value;
  }
  return {};
}

std::shared_ptr<Transport> NewTransport(TransportOptions options) {
  return std::make_shared<CurlTransport>(std::move(options));
}

std::shared_ptr<Transport> NewSocksTransport(int port, TransportOptions options) {
  options.proxy = "socks5h://127.0.0.1:" + std::to_string(port);
  return std::make_shared<CurlTransport>(std::move(options));
}

}  // namespace brae::httpc
