#include "appconfig/choose.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string>

#include "base/format.h"

namespace brae::appconfig {

base::Result<Doc> Choose(const std::vector<MirrorResult>& results, std::int64_t min_serial) {
  if (results.empty()) return base::Error("appconfig: no mirror reachable");
  std::optional<std::int64_t> best;
  for (const auto& result : results) {
    if (!result.err) best = std::max(best.value_or(result.doc.serial), result.doc.serial);
  }
  if (!best) {
    // Every mirror failed: the last failure in list order speaks for them.
    return results.back().err;
  }
  if (*best < min_serial) return base::Error("appconfig: only an older config could be fetched");

  std::vector<const Doc*> newest;  // mirrors that are not superseded
  for (const auto& result : results) {
    if (!result.err && result.doc.serial == *best) newest.push_back(&result.doc);
  }
  std::map<std::string, int> votes;
  for (const Doc* doc : newest) ++votes[doc->api];
  const auto winner = std::max_element(votes.begin(), votes.end(),
                                       [](const auto& a, const auto& b) { return a.second < b.second; });
  const int n = static_cast<int>(newest.size());
  if (2 * winner->second <= n) {
    return base::Errorf("appconfig: mirrors disagree on api at serial %d (best %d of %d)", *best,
                        winner->second, n);
  }
  std::vector<Doc> agreeing;
  for (const Doc* doc : newest) {
    if (doc->api == winner->first) agreeing.push_back(*doc);
  }
  return pickDoc(agreeing);
}

Doc pickDoc(const std::vector<Doc>& candidates) {
  struct Group {
    std::string encoding;
    const Doc* doc;
    int members;
  };
  std::vector<Group> groups;  // in order of first appearance
  for (const auto& doc : candidates) {
    std::string encoding = EncodeDoc(doc);
    const auto found = std::find_if(groups.begin(), groups.end(),
                                    [&](const Group& group) { return group.encoding == encoding; });
    if (found != groups.end()) {
      ++found->members;
    } else {
      groups.push_back({std::move(encoding), &doc, 1});
    }
  }
  const Group* chosen = &groups.front();
  for (const auto& group : groups) {
    const bool more_members = group.members > chosen->members;
    const bool more_mirrors = group.members == chosen->members &&
                              group.doc->mirrors.size() > chosen->doc->mirrors.size();
    if (more_members || more_mirrors) chosen = &group;
  }
  return *chosen->doc;
}

}  // namespace brae::appconfig
