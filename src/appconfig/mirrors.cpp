#include "appconfig/mirrors.h"

#include <future>

#include "appconfig/choose.h"
#include "base/format.h"

namespace brae::appconfig {

const base::Error ErrNoBlob("appconfig: no blob");
const base::Error ErrNoMirrorRead("appconfig: no mirror could be read");

namespace {

constexpr std::size_t kMaxBlobBytes = 1 << 20;
constexpr auto kDefaultTimeout = std::chrono::seconds(4);

base::Error noBlob(const base::Error& cause) {
  return base::Error::Wrap(ErrNoBlob.Text() + ": " + cause.Text(), ErrNoBlob);
}

}  // namespace

base::Result<Doc> fetchOne(const httpc::Client& client, const std::string& url, const Keys& keys,
                           const base::Context& ctx) {
  const auto response = client.Do(
      {.url = url, .headers = {{"Cache-Control", "no-cache"}}, .bodyLimit = kMaxBlobBytes}, ctx);
  if (!response.ok()) return noBlob(response.error());
  if (response->status != 200) return noBlob(base::Error("appconfig: " + response->statusText));
  auto doc = Open(response->body, keys.blobKey);
  if (!doc.ok()) return noBlob(doc.error());
  return trusted(*doc, keys.trustedKeys);
}

base::Result<Doc> FetchNewer(const httpc::Client* client, std::vector<std::string> mirrors,
                             std::int64_t min_serial, const Settings& settings,
                             const base::Context& ctx) {
  std::optional<httpc::Client> fallback;
  if (client == nullptr) client = &fallback.emplace(httpc::NewTransport(), kDefaultTimeout);
  if (mirrors.empty()) mirrors = settings.defaultMirrors;

  std::vector<std::future<base::Result<Doc>>> fetches;
  fetches.reserve(mirrors.size());
  for (const auto& url : mirrors) {
    fetches.push_back(std::async(std::launch::async, [client, &url, &settings, &ctx] {
      return fetchOne(*client, url, settings.keys, ctx);
    }));
  }
  std::vector<MirrorResult> results;
  bool every_one_without_blob = true;
  for (auto& fetch : fetches) {
    auto result = fetch.get();
    if (result.ok()) {
      results.push_back({std::move(result).value(), {}});
      every_one_without_blob = false;
    } else {
      every_one_without_blob = every_one_without_blob && base::Is(result.error(), ErrNoBlob);
      results.push_back({{}, result.error()});
    }
  }
  auto chosen = Choose(results, min_serial);
  if (chosen.ok() || !every_one_without_blob) return chosen;
  return base::Error::Wrap(ErrNoMirrorRead.Text() + " (" + chosen.error().Text() + ")", ErrNoMirrorRead);
}

}  // namespace brae::appconfig
