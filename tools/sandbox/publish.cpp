// Publishes a configuration document for development mirrors: signs it with a development
// signing key and seals it with the development blob key.
//
//   brae-publish -doc doc.json -key keys/config-signing-a.pem -blob-key keys/blob.key -out brae.bin
//
// The document's "sig" is replaced by the new signature. With -raw the file's bytes are sealed
// as they are, neither checked nor signed: a hostile mirror's blob, for trying clients.

#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <iostream>
#include <memory>

#include "appconfig/doc.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/text.h"

namespace {

using brae::base::Error;
using brae::base::Result;

Result<std::string> SignWithPEM(const std::string& pem_path, const std::string& message) {
  const auto pem = brae::base::ReadFile(pem_path);
  if (!pem.ok()) return pem.error();
  const std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size())),
                                                      BIO_free);
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
  if (!key || EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519) {
    return Error("publish: " + pem_path + " is not an Ed25519 private key");
  }
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(message.data()), message.size()) != 1) {
    return Error("publish: signing failed");
  }
  return brae::base::HexEncode(signature);
}

Result<brae::provisioning::Key> ReadBlobKey(const std::string& path) {
  const auto text = brae::base::ReadFile(path);
  if (!text.ok()) return text.error();
  const auto bytes = brae::base::HexDecode(brae::base::TrimSpace(*text));
  brae::provisioning::Key key{};
  if (!bytes || bytes->size() != key.size()) return Error("publish: " + path + " is not a 32-byte hex key");
  std::copy(bytes->begin(), bytes->end(), key.begin());
  return key;
}

Error PublishRaw(const std::string& doc_path, const std::string& blob_key_path, const std::string& out_path) {
  const auto text = brae::base::ReadFile(doc_path);
  if (!text.ok()) return text.error();
  const auto blob_key = ReadBlobKey(blob_key_path);
  if (!blob_key.ok()) return blob_key.error();
  const auto blob = brae::appconfig::SealText(*text, *blob_key);
  if (!blob.ok()) return blob.error();
  return brae::base::WriteFileAtomic(out_path, *blob);
}

Error Publish(const std::string& doc_path, const std::string& key_path, const std::string& blob_key_path,
              const std::string& out_path) {
  const auto text = brae::base::ReadFile(doc_path);
  if (!text.ok()) return text.error();
  auto doc = brae::appconfig::DecodeDoc(*text);
  if (!doc.ok()) return doc.error();
  const auto signature = SignWithPEM(key_path, brae::appconfig::signedBytes(*doc));
  if (!signature.ok()) return signature.error();
  doc->sig = *signature;
  const auto blob_key = ReadBlobKey(blob_key_path);
  if (!blob_key.ok()) return blob_key.error();
  const auto blob = brae::appconfig::Seal(*doc, *blob_key);
  if (!blob.ok()) return blob.error();
  return brae::base::WriteFileAtomic(out_path, *blob);
}

}  // namespace

int main(int argc, char** argv) {
  std::string doc, key, blob_key, out;
  bool raw = false;
  brae::base::FlagSet flags(argc > 0 ? argv[0] : "brae-publish");
  flags.String(&doc, "doc", "", "the configuration document (JSON)");
  flags.String(&key, "key", "", "Ed25519 signing key (PEM)");
  flags.String(&blob_key, "blob-key", "", "file with the 32-byte blob key in hexadecimal");
  flags.String(&out, "out", "brae.bin", "where to write the sealed blob");
  flags.Bool(&raw, "raw", false, "seal the file's bytes unchecked and unsigned (a hostile mirror's blob)");
  const auto parsed = flags.Parse({argv + std::min(argc, 1), argv + argc});
  if (parsed.outcome != brae::base::FlagSet::Outcome::kOk || doc.empty() || (key.empty() && !raw) ||
      blob_key.empty()) {
    if (parsed.outcome == brae::base::FlagSet::Outcome::kError) std::cerr << parsed.error << '\n';
    std::cerr << flags.Usage();
    return parsed.outcome == brae::base::FlagSet::Outcome::kHelp ? 0 : 2;
  }
  if (const auto err = raw ? PublishRaw(doc, blob_key, out) : Publish(doc, key, blob_key, out)) {
    std::cerr << err.Text() << '\n';
    return 1;
  }
  return 0;
}
