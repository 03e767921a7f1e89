#include "client/credentials.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <system_error>

#include "base/files.h"
#include "base/format.h"
#include "base/json.h"
#include "engine/node_json.h"

namespace brae::client {
namespace {

constexpr std::size_t kNonceSize = 12;
constexpr std::size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx newCipher() { return CipherCtx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free); }

const unsigned char* bytesOf(std::string_view text) {
  return reinterpret_cast<const unsigned char*>(text.data());
}

base::Result<std::string> seal(const provisioning::Key& key, std::string_view plain) {
  std::string nonce(kNonceSize, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(nonce.data()), static_cast<int>(kNonceSize)) != 1) {
    return base::Error("client: no random nonce for the fleet cache");
  }
  const CipherCtx ctx = newCipher();
  std::string out = nonce;
  out.resize(kNonceSize + plain.size() + kTagSize);
  auto* cipher = reinterpret_cast<unsigned char*>(out.data()) + kNonceSize;
  int written = 0;
  int final_written = 0;
  if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytesOf(nonce)) != 1 ||
      EVP_EncryptUpdate(ctx.get(), cipher, &written, bytesOf(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), cipher + written, &final_written) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize),
                          cipher + plain.size()) != 1) {
    return base::Error("client: fleet cache: sealing failed");
  }
  return out;
}

base::Result<std::string> open(const provisioning::Key& key, std::string_view sealed) {
  if (sealed.size() < kNonceSize) return base::Error("client: fleet cache truncated");
  const std::string_view nonce = sealed.substr(0, kNonceSize);
  std::string_view body = sealed.substr(kNonceSize);
  if (body.size() < kTagSize) return base::Error("client: fleet cache: message authentication failed");
  std::string tag(body.substr(body.size() - kTagSize));
  body.remove_suffix(kTagSize);
  const CipherCtx ctx = newCipher();
  std::string plain(body.size(), '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  int final_written = 0;
  if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), bytesOf(nonce)) != 1 ||
      EVP_DecryptUpdate(ctx.get(), out, &written, bytesOf(body), static_cast<int>(body.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out + written, &final_written) != 1) {
    return base::Error("client: fleet cache: message authentication failed");
  }
  return plain;
}

base::Error readNode(const nlohmann::json& value, engine::NodeSpec& node) {
  auto decoded = engine::NodeSpecFromJSON(value);
  if (!decoded) return decoded.error();
  node = std::move(*decoded);
  return {};
}

base::Error readCredentialMap(const nlohmann::json& value, CredentialMap& out) {
  if (!value.is_object()) return base::Error("client: credentials are not a JSON object");
  CredentialMap creds;
  for (const auto& [id, item] : value.items()) {
    Credentials cred;
    if (!item.is_null()) {
      if (auto err = FromJSON(item, cred)) return base::Errorf("client: credentials of %q: %w", id, err);
    }
    creds[id] = std::move(cred);
  }
  out = std::move(creds);
  return {};
}

nlohmann::ordered_json credentialMapJSON(const CredentialMap& creds) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [id, cred] : creds) out[id] = ToJSON(cred);  // std::map: sorted keys
  return out;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Credentials& cred) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  base::PutIfNotEmpty(out, "password", cred.Password);
  base::PutIfNotEmpty(out, "obfs_password", cred.ObfsPassword);
  base::PutIfNotEmpty(out, "public_key", cred.PublicKey);
  base::PutIfNotEmpty(out, "short_id", cred.ShortID);
  base::PutIfNotEmpty(out, "sni", cred.SNI);
  base::PutIfNotEmpty(out, "tls_cert", cred.TLSCert);
  return out;
}

base::Error FromJSON(const nlohmann::json& value, Credentials& cred) {
  if (!value.is_object()) return base::Error("client: credentials entry is not an object");
  return base::FieldReader(value)
      .Text("password", cred.Password)
      .Text("obfs_password", cred.ObfsPassword)
      .Text("public_key", cred.PublicKey)
      .Text("short_id", cred.ShortID)
      .Text("sni", cred.SNI)
      .Text("tls_cert", cred.TLSCert)
      .error();
}

std::string EncodeCredentials(const CredentialMap& creds) {
  return base::EncodeJSON(credentialMapJSON(creds));
}

base::Result<CredentialMap> DecodeCredentials(std::string_view text) {
  const auto decoded = base::DecodeJSON(text);
  if (!decoded) return base::Error("client: credentials are not valid JSON");
  CredentialMap creds;
  if (decoded->is_null()) return creds;
  if (auto err = readCredentialMap(*decoded, creds)) return err;
  return creds;
}

nlohmann::ordered_json ToJSON(const fallbackLine& line) {
  return nlohmann::ordered_json{
      {"node", engine::ToJSON(line.Node)}, {"cred", ToJSON(line.Cred)}, {"dropped", line.Dropped}};
}

base::Error FromJSON(const nlohmann::json& value, fallbackLine& line) {
  if (!value.is_object()) return base::Error("client: fallback line is not an object");
  if (const auto* node = base::FindMember(value, "node"); node != nullptr && !node->is_null()) {
    if (auto err = readNode(*node, line.Node)) return err;
  }
  if (const auto* cred = base::FindMember(value, "cred"); cred != nullptr && !cred->is_null()) {
    if (auto err = FromJSON(*cred, line.Cred)) return err;
  }
  return base::FieldReader(value).Int("dropped", line.Dropped).error();
}

std::string EncodeFleetDoc(const fleetDoc& doc) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["credentials"] = credentialMapJSON(doc.Credentials);
  if (!doc.Nodes.empty()) {
    nlohmann::ordered_json nodes = nlohmann::ordered_json::array();
    for (const auto& node : doc.Nodes) nodes.push_back(engine::ToJSON(node));
    out["nodes"] = std::move(nodes);
  }
  if (!doc.Fallback.empty()) {
    nlohmann::ordered_json lines = nlohmann::ordered_json::array();
    for (const auto& line : doc.Fallback) lines.push_back(ToJSON(line));
    out["fallback"] = std::move(lines);
  }
  return base::EncodeJSON(out);
}

base::Result<fleetDoc> DecodeFleetDoc(std::string_view text) {
  const auto decoded = base::DecodeJSON(text);
  if (!decoded) return base::Error("client: fleet document is not valid JSON");
  if (!decoded->is_object()) return base::Error("client: fleet document is not an object");
  fleetDoc doc;
  if (const auto* creds = base::FindMember(*decoded, "credentials"); creds != nullptr && !creds->is_null()) {
    if (auto err = readCredentialMap(*creds, doc.Credentials)) return err;
  }
  base::FieldReader reader(*decoded);
  reader.List("nodes", doc.Nodes, readNode)
      .List("fallback", doc.Fallback,
            [](const nlohmann::json& item, fallbackLine& line) { return FromJSON(item, line); });
  if (reader.error()) return reader.error();
  return doc;
}

base::Error saveSealedFleet(const std::filesystem::path& path, const provisioning::Key& key,
                            const CredentialMap& creds, const std::vector<engine::NodeSpec>& nodes,
                            const std::vector<fallbackLine>& fallback) {
  const std::string plain = EncodeFleetDoc(fleetDoc{creds, nodes, fallback});
  auto sealed = seal(key, plain);
  if (!sealed) return sealed.error();
  return base::WriteFileAtomic(path, *sealed);
}

base::Result<fleetDoc> loadSealedFleet(const std::filesystem::path& path,
                                       const provisioning::Key& key) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec) && !ec) return fleetDoc{};
  auto bytes = base::ReadFile(path);
  if (!bytes) return bytes.error();
  auto plain = open(key, *bytes);
  if (!plain) return plain.error();
  return DecodeFleetDoc(*plain);
}

}  // namespace brae::client
