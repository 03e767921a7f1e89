#pragma once
// The signed configuration document: where the control plane is, the mirrors that carry the
// document, the operator broadcast and the extra document. It travels sealed in a blob and is
// trusted only when one of the service's keys signed it.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "provisioning/provisioning.h"

namespace brae::appconfig {

// A rescue line of the extra document.
struct Line {
  std::string id;
  std::string entry;
  std::string region;
  std::string name;
  std::vector<std::string> protocols;
  std::string password;
  std::string obfsPassword;
  std::string publicKey;
  std::string shortID;
  std::string sni;
  std::string tlsCert;

  friend bool operator==(const Line&, const Line&) = default;
};

struct Doc {
  std::string api;
  std::string invite;
  std::vector<std::string> mirrors;
  std::string notice;
  std::string noticeURL;
  std::string noticeLevel;
  std::string extra;  // "x": the extra document as JSON text
  std::int64_t serial = 0;
  std::string sig;  // Ed25519 signature over signedBytes, hexadecimal

  // True when the signature verifies under one of `trusted_keys`.
  bool Signed(const std::vector<provisioning::Key>& trusted_keys) const;
  // Empty, or the error about `api`.
  base::Error Valid() const;

  friend bool operator==(const Doc&, const Doc&) = default;
};

// The keys a client reads documents with.
struct Keys {
  provisioning::Key blobKey{};
  std::vector<provisioning::Key> trustedKeys;
};

// "appconfig: not a brae blob".
extern const base::Error ErrNotBlob;

// The canonical text that the signature covers.
std::string signedBytes(const Doc& doc);

std::string EncodeDoc(const Doc& doc);
base::Result<Doc> DecodeDoc(std::string_view json);
std::string EncodeLines(const std::vector<Line>& lines);

// Decrypts and decodes a blob; does not check the signature.
base::Result<Doc> Open(std::string_view blob, const provisioning::Key& blob_key);
// Seals a document into a blob under a fresh random nonce (the publisher's side).
base::Result<std::string> Seal(const Doc& doc, const provisioning::Key& blob_key);
// Seals any text as a blob's content, unchecked: for trying readers against hostile mirrors.
base::Result<std::string> SealText(std::string_view plaintext, const provisioning::Key& blob_key);

// The document when it is signed and valid, else an error.
base::Result<Doc> trusted(const Doc& doc, const std::vector<provisioning::Key>& trusted_keys);

// Whether a text is acceptable as a control-plane origin to call.
bool ValidAPI(std::string_view text);
// Trimmed, without trailing "/", valid, distinct, at most eight.
std::vector<std::string> cleanAPIs(const std::vector<std::string>& texts);

// Parts of the extra document; a missing or malformed extra text reads as empty.
std::vector<std::string> RevokedIn(std::string_view extra);
std::vector<Line> LinesIn(std::string_view extra);
std::vector<std::string> APIsIn(std::string_view extra);

}  // namespace brae::appconfig
