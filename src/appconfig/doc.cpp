#include "appconfig/doc.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

#include "base/format.h"
#include "base/json.h"
#include "base/text.h"
#include "base/url.h"

namespace brae::appconfig {

const base::Error ErrNotBlob("appconfig: not a brae blob");

namespace {

using nlohmann::ordered_json;

constexpr std::string_view kMagic = "BRAE";
constexpr unsigned char kVersion = 1;
constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;
constexpr std::size_t kHeaderSize = kMagic.size() + 1 + kNonceSize;
constexpr std::size_t kMinBlobSize = 33;  // "longer than 32 bytes"
constexpr std::size_t kMaxAPIs = 8;

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct DigestContextFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

const unsigned char* Bytes(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

void AppendLengthValue(std::string& out, std::string_view value) {
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += '\n';
}

ordered_json LineJSON(const Line& line) {
  ordered_json object{{"id", line.id}, {"entry", line.entry}};
  base::PutIfNotEmpty(object, "region", line.region);
  base::PutIfNotEmpty(object, "name", line.name);
  object["protocols"] = line.protocols;
  base::PutIfNotEmpty(object, "password", line.password);
  base::PutIfNotEmpty(object, "obfs_password", line.obfsPassword);
  base::PutIfNotEmpty(object, "public_key", line.publicKey);
  base::PutIfNotEmpty(object, "short_id", line.shortID);
  base::PutIfNotEmpty(object, "sni", line.sni);
  base::PutIfNotEmpty(object, "tls_cert", line.tlsCert);
  return object;
}

base::Error ReadLine(const nlohmann::json& object, Line& line) {
  if (!object.is_object()) return base::Error("json: cannot decode a line from " + std::string(object.type_name()));
  return base::FieldReader(object)
      .Text("id", line.id)
      .Text("entry", line.entry)
      .Text("region", line.region)
      .Text("name", line.name)
      .Texts("protocols", line.protocols)
      .Text("password", line.password)
      .Text("obfs_password", line.obfsPassword)
      .Text("public_key", line.publicKey)
      .Text("short_id", line.shortID)
      .Text("sni", line.sni)
      .Text("tls_cert", line.tlsCert)
      .error();
}

base::Error ReadDoc(const nlohmann::json& object, Doc& doc) {
  return base::FieldReader(object)
      .Text("api", doc.api)
      .Text("invite", doc.invite)
      .Texts("mirrors", doc.mirrors)
      .Text("notice", doc.notice)
      .Text("notice_url", doc.noticeURL)
      .Text("notice_level", doc.noticeLevel)
      .Text("x", doc.extra)
      .Int("serial", doc.serial)
      .Text("sig", doc.sig)
      .error();
}

struct ExtraDoc {
  std::vector<std::string> revoked;
  std::vector<Line> lines;
  std::vector<std::string> apis;
};

ExtraDoc ReadExtra(std::string_view extra) {
  const auto decoded = base::DecodeRecord<ExtraDoc>(extra, [](const nlohmann::json& object, ExtraDoc& doc) {
    return base::FieldReader(object)
        .Texts("revoked", doc.revoked)
        .List("lines", doc.lines, ReadLine)
        .Texts("apis", doc.apis)
        .error();
  });
  return decoded.ok() ? decoded.value() : ExtraDoc{};
}

bool VerifyEd25519(const provisioning::Key& public_key, std::string_view message,
                   const std::string& signature) {
  const std::unique_ptr<EVP_PKEY, KeyFree> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(), public_key.size()));
  const std::unique_ptr<EVP_MD_CTX, DigestContextFree> ctx(EVP_MD_CTX_new());
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
    return false;
  }
  return EVP_DigestVerify(ctx.get(), Bytes(signature), signature.size(), Bytes(message), message.size()) == 1;
}

}  // namespace

std::string signedBytes(const Doc& doc) {
  std::string out = "brae-config/1\n";
  AppendLengthValue(out, doc.api);
  AppendLengthValue(out, doc.invite);
  out += std::to_string(doc.mirrors.size());
  out += '\n';
  for (const auto& mirror : doc.mirrors) AppendLengthValue(out, mirror);
  AppendLengthValue(out, doc.notice);
  AppendLengthValue(out, doc.noticeURL);
  AppendLengthValue(out, doc.noticeLevel);
  AppendLengthValue(out, doc.extra);
  out += std::to_string(doc.serial);
  out += '\n';
  return out;
}

std::string EncodeDoc(const Doc& doc) {
  ordered_json object{{"api", doc.api}, {"invite", doc.invite}, {"mirrors", doc.mirrors}};
  base::PutIfNotEmpty(object, "notice", doc.notice);
  base::PutIfNotEmpty(object, "notice_url", doc.noticeURL);
  base::PutIfNotEmpty(object, "notice_level", doc.noticeLevel);
  base::PutIfNotEmpty(object, "x", doc.extra);
  if (doc.serial != 0) object["serial"] = doc.serial;
  base::PutIfNotEmpty(object, "sig", doc.sig);
  return base::EncodeJSON(object);
}

std::string EncodeLines(const std::vector<Line>& lines) {
  ordered_json list = ordered_json::array();
  for (const auto& line : lines) list.push_back(LineJSON(line));
  return base::EncodeJSON(list);
}

base::Result<Doc> DecodeDoc(std::string_view json) { return base::DecodeRecord<Doc>(json, ReadDoc); }

bool Doc::Signed(const std::vector<provisioning::Key>& trusted_keys) const {
  const auto signature = base::HexDecode(sig);
  if (!signature || signature->size() != 64 || serial <= 0) return false;
  const std::string message = signedBytes(*this);
  for (const auto& key : trusted_keys) {
    if (VerifyEd25519(key, message, *signature)) return true;
  }
  return false;
}

base::Error Doc::Valid() const {
  const auto url = base::ParseURL(base::TrimSpace(api));
  if (url.ok() && url->scheme == "https" && !url->host.empty()) return {};
  return base::Errorf("appconfig: api must be an absolute https url, got %q", api);
}

base::Result<Doc> Open(std::string_view blob, const provisioning::Key& blob_key) {
  if (blob.size() < kMinBlobSize || !blob.starts_with(kMagic) ||
      static_cast<unsigned char>(blob[kMagic.size()]) != kVersion) {
    return ErrNotBlob;
  }
  const std::string_view nonce = blob.substr(kMagic.size() + 1, kNonceSize);
  const std::string_view sealed = blob.substr(kHeaderSize);
  if (sealed.size() < kTagSize) return base::Error("cipher: message authentication failed");
  const std::string_view ciphertext = sealed.substr(0, sealed.size() - kTagSize);
  std::string tag(sealed.substr(ciphertext.size()));

  const CipherContext ctx(EVP_CIPHER_CTX_new());
  std::string plaintext(ciphertext.size(), '\0');
  int length = 0;
  int final_length = 0;
  auto* out = reinterpret_cast<unsigned char*>(plaintext.data());
  const bool opened =
      ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, blob_key.data(), Bytes(nonce)) == 1 &&
      EVP_DecryptUpdate(ctx.get(), nullptr, &length, Bytes(kMagic), static_cast<int>(kMagic.size())) == 1 &&
      EVP_DecryptUpdate(ctx.get(), out, &length, Bytes(ciphertext), static_cast<int>(ciphertext.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) == 1 &&
      EVP_DecryptFinal_ex(ctx.get(), out + length, &final_length) == 1;
  if (!opened) return base::Error("cipher: message authentication failed");
  plaintext.resize(static_cast<std::size_t>(length + final_length));
  return DecodeDoc(plaintext);
}

base::Result<std::string> Seal(const Doc& doc, const provisioning::Key& blob_key) {
  return SealText(EncodeDoc(doc), blob_key);
}

base::Result<std::string> SealText(std::string_view plaintext, const provisioning::Key& blob_key) {
  std::string blob(kMagic);
  blob += static_cast<char>(kVersion);
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(nonce.size())) != 1) {
    return base::Error("appconfig: no random nonce");
  }
  blob += nonce;

  const CipherContext ctx(EVP_CIPHER_CTX_new());
  std::string sealed(plaintext.size() + kTagSize, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  int length = 0;
  int final_length = 0;
  const bool ok =
      ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceSize), nullptr) == 1 &&
      EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, blob_key.data(), Bytes(nonce)) == 1 &&
      EVP_EncryptUpdate(ctx.get(), nullptr, &length, Bytes(kMagic), static_cast<int>(kMagic.size())) == 1 &&
      EVP_EncryptUpdate(ctx.get(), out, &length, Bytes(plaintext), static_cast<int>(plaintext.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), out + length, &final_length) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          out + length + final_length) == 1;
  if (!ok) return base::Error("appconfig: sealing failed");
  return blob + sealed;
}

base::Result<Doc> trusted(const Doc& doc, const std::vector<provisioning::Key>& trusted_keys) {
  if (!doc.Signed(trusted_keys)) return base::Error("appconfig: config is not signed by a trusted key");
  if (auto err = doc.Valid()) return err;
  return doc;
}

bool ValidAPI(std::string_view text) {
  const auto url = base::ParseURL(base::TrimSpace(text));
  return url.ok() && url->scheme == "https" && !url->host.empty() && !url->user &&
         (url->path.empty() || url->path == "/") && url->raw_query.empty() && !url->fragment;
}

std::vector<std::string> cleanAPIs(const std::vector<std::string>& texts) {
  std::vector<std::string> kept;
  for (const auto& text : texts) {
    std::string origin(base::TrimSpace(text));
    while (origin.ends_with('/')) origin.pop_back();
    if (!ValidAPI(origin) || std::find(kept.begin(), kept.end(), origin) != kept.end()) continue;
    kept.push_back(std::move(origin));
    if (kept.size() == kMaxAPIs) break;
  }
  return kept;
}

std::vector<std::string> RevokedIn(std::string_view extra) { return ReadExtra(extra).revoked; }
std::vector<Line> LinesIn(std::string_view extra) { return ReadExtra(extra).lines; }
std::vector<std::string> APIsIn(std::string_view extra) { return cleanAPIs(ReadExtra(extra).apis); }

}  // namespace brae::appconfig
