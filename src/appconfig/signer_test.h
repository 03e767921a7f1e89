#pragma once
// Signing documents in tests with a key pair made for the test.

#include <openssl/evp.h>

#include <memory>
#include <string>

#include "appconfig/doc.h"
#include "base/text.h"

namespace brae::appconfig {

// An Ed25519 key pair made for the test.
class Signer {
 public:
  Signer() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), EVP_PKEY_free) {
    std::size_t size = publicKey_.size();
    EVP_PKEY_get_raw_public_key(key_.get(), publicKey_.data(), &size);
  }

  const provisioning::Key& publicKey() const { return publicKey_; }

  void Sign(Doc& doc) const {
    const std::string message = signedBytes(doc);
    std::string signature(64, '\0');
    std::size_t size = signature.size();
    const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key_.get());
    EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                   reinterpret_cast<const unsigned char*>(message.data()), message.size());
    doc.sig = base::HexEncode(signature);
  }

 private:
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key_;
  provisioning::Key publicKey_{};
};

}  // namespace brae::appconfig
