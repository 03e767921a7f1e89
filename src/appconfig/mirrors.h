#pragma once
// Fetching the configuration document from all mirrors at once.

#include <cstdint>
#include <string>
#include <vector>

#include "appconfig/doc.h"
#include "base/context.h"
#include "httpc/httpc.h"

namespace brae::appconfig {

// "appconfig: no blob": a mirror gave nothing that opened as a blob.
extern const base::Error ErrNoBlob;
// "appconfig: no mirror could be read": no mirror gave a blob at all.
extern const base::Error ErrNoMirrorRead;

// What reading documents needs besides the network: the keys and the built-in mirrors.
struct Settings {
  Keys keys;
  std::vector<std::string> defaultMirrors;
};

// The trusted document that one mirror serves.
base::Result<Doc> fetchOne(const httpc::Client& client, const std::string& url, const Keys& keys,
                           const base::Context& ctx);

// Fetches every mirror at once (the built-in ones when `mirrors` is empty; a client with a
// 4 s timeout when `client` is null) and chooses a document with at least `min_serial`.
base::Result<Doc> FetchNewer(const httpc::Client* client, std::vector<std::string> mirrors,
                             std::int64_t min_serial, const Settings& settings,
                             const base::Context& ctx);

}  // namespace brae::appconfig
