#pragma once
// Choosing one configuration document among what the mirrors served: the newest serial, on
// which a strict majority of the newest mirrors agree about the control-plane origin.

#include <cstdint>
#include <vector>

#include "appconfig/doc.h"
#include "base/error.h"

namespace brae::appconfig {

// What one mirror gave: a trusted document, or an error.
struct MirrorResult {
  Doc doc;
  base::Error err;
};

// The chosen document, or why none could be chosen. `results` are in mirror order.
base::Result<Doc> Choose(const std::vector<MirrorResult>& results, std::int64_t min_serial);

// The document that most of `candidates` (in mirror order, not empty) are, byte for byte.
Doc pickDoc(const std::vector<Doc>& candidates);

}  // namespace brae::appconfig
