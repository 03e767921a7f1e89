#pragma once
// Certificates made on the fly for the tests.

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

namespace brae::nodedial::testing {

struct CertOptions {
  std::string cn = "node.example";
  std::vector<std::string> alt;  // "DNS:h" or "IP:1.2.3.4"
  long notBefore = -3600;        // seconds from now
  long notAfter = 86400;
  std::string extKeyUsage;       // e.g. "clientAuth"; empty for none
};

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  const long len = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<std::size_t>(len));
}

inline EVP_PKEY* testKey() {
  static EVP_PKEY* key = EVP_EC_gen("P-256");
  return key;
}

// A self-signed certificate in PEM form.
inline std::string MakeCert(const CertOptions& o) {
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), o.notBefore);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), o.notAfter);
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (!o.cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(o.cn.c_str()), -1, -1, 0);
  }
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), testKey());
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const auto addExt = [&](int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
    X509_add_ext(cert.get(), ext, -1);
    X509_EXTENSION_free(ext);
  };
  if (!o.alt.empty()) {
    std::string alt;
    for (const auto& a : o.alt) alt += (alt.empty() ? "" : ",") + a;
    addExt(NID_subject_alt_name, alt);
  }
  if (!o.extKeyUsage.empty()) addExt(NID_ext_key_usage, o.extKeyUsage);
  X509_sign(cert.get(), testKey(), EVP_sha256());
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509(bio.get(), cert.get());
  return bioText(bio.get());
}

inline std::string MakeKeyPEM() {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_PrivateKey(bio.get(), testKey(), nullptr, nullptr, 0, nullptr, nullptr);
  return bioText(bio.get());
}

}  // namespace brae::nodedial::testing
