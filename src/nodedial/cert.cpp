#include "nodedial/cert.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>
#include <vector>

#include "base/addr.h"
#include "base/format.h"

namespace brae::nodedial {
namespace {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const { Free(p); }
};
using BioPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using StorePtr = std::unique_ptr<X509_STORE, Deleter<X509_STORE_free>>;
using StoreCtxPtr = std::unique_ptr<X509_STORE_CTX, Deleter<X509_STORE_CTX_free>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, Deleter<GENERAL_NAMES_free>>;

struct PemBlock {
  std::string type;
  std::vector<unsigned char> bytes;
};

// Reads the next PEM block from `bio`, skipping text before it.
std::optional<PemBlock> readPem(BIO* bio) {
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  const int ok = PEM_read_bio(bio, &name, &header, &data, &len);
  ERR_clear_error();
  if (ok != 1) return std::nullopt;
  PemBlock block{name, std::vector<unsigned char>(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return block;
}

std::string opensslReason() {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return "malformed certificate";
  const char* reason = ERR_reason_error_string(code);
  return reason != nullptr ? reason : "malformed certificate";
}

base::Result<X509Ptr> parseCert(const std::vector<unsigned char>& der) {
  const unsigned char* p = der.data();
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  if (!cert) return base::Error("x509: " + opensslReason());
  if (p != der.data() + der.size()) return base::Error("x509: trailing data");
  return cert;
}

base::Error verifySelf(X509* cert) {
  StorePtr store(X509_STORE_new());
  StoreCtxPtr ctx(X509_STORE_CTX_new());
  if (!store || !ctx || X509_STORE_add_cert(store.get(), cert) != 1 ||
      X509_STORE_CTX_init(ctx.get(), store.get(), cert, nullptr) != 1) {
    ERR_clear_error();
    return base::Error("x509: cannot set up verification");
  }
  // The pin is the anchor even when it is not self-issued.
  X509_STORE_CTX_set_flags(ctx.get(), X509_V_FLAG_PARTIAL_CHAIN);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  const int ok = X509_verify_cert(ctx.get());
  ERR_clear_error();
  if (ok == 1) return {};
  const int code = X509_STORE_CTX_get_error(ctx.get());
  return base::Error(std::string("x509: ") + X509_verify_cert_error_string(code));
}

struct AltNames {
  std::vector<std::string> dns;
  std::vector<std::string> ips;
  bool empty() const { return dns.empty() && ips.empty(); }
};

AltNames altNames(X509* cert) {
  AltNames out;
  NamesPtr names(static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr)));
  if (!names) return out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names.get(), i);
    if (name->type == GEN_DNS) {
      const ASN1_IA5STRING* s = name->d.dNSName;
      out.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                           static_cast<std::size_t>(ASN1_STRING_length(s)));
    } else if (name->type == GEN_IPADD) {
      const ASN1_OCTET_STRING* s = name->d.iPAddress;
      const unsigned char* b = ASN1_STRING_get0_data(s);
      if (ASN1_STRING_length(s) == 4) {
        out.ips.push_back(base::IP::V4(b[0], b[1], b[2], b[3]).String());
      } else if (ASN1_STRING_length(s) == 16) {
        std::array<std::uint8_t, 16> bytes{};
        std::copy(b, b + 16, bytes.begin());
        out.ips.push_back(base::IP::V6(bytes).String());
      }
    }
  }
  return out;
}

std::string joinNames(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ", ") + n;
  return out;
}

// Host-name matching of the alternative names: an IP name matches IP entries only; a DNS
// name matches DNS entries without regard to case, with a wildcard in the leftmost label.
base::Error matchAltNames(X509* cert, const AltNames& names, const std::string& serverName) {
  if (const auto ip = base::IP::Parse(serverName)) {
    for (const auto& candidate : names.ips) {
      if (base::IP::Parse(candidate) == ip) return {};
    }
    if (names.ips.empty()) {
      return base::Errorf("x509: cannot validate certificate for %s because it doesn't contain any IP SANs",
                          serverName);
    }
    return base::Errorf("x509: certificate is valid for %s, not %s", joinNames(names.ips), serverName);
  }
  const unsigned flags = X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS;
  if (X509_check_host(cert, serverName.data(), serverName.size(), flags, nullptr) == 1) return {};
  ERR_clear_error();
  if (names.dns.empty()) {
    return base::Errorf("x509: certificate is not valid for any names, but wanted to match %s",
                        serverName);
  }
  return base::Errorf("x509: certificate is valid for %s, not %s", joinNames(names.dns), serverName);
}

std::string commonName(X509* cert) {
  const X509_NAME* subject = X509_get_subject_name(cert);
  std::string cn;
  // The last common name counts when there are several.
  for (int i = X509_NAME_get_index_by_NID(subject, NID_commonName, -1); i >= 0;
       i = X509_NAME_get_index_by_NID(subject, NID_commonName, i)) {
    const ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, i));
    cn.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
              static_cast<std::size_t>(ASN1_STRING_length(s)));
  }
  return cn;
}

}  // namespace

base::Error TrustedCert(std::string_view pem, std::string_view serverNameView) {
  const std::string serverName(serverNameView);
  if (serverName.empty()) return base::Error("nodedial: tls pin needs a server name");

  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  if (!bio) return base::Error("nodedial: tls pin is not a PEM certificate");
  const auto block = readPem(bio.get());
  if (!block || block->type != "CERTIFICATE") {
    return base::Error("nodedial: tls pin is not a PEM certificate");
  }
  if (readPem(bio.get())) return base::Error("nodedial: tls pin must be a single certificate");

  auto cert = parseCert(block->bytes);
  if (!cert) return base::Errorf("nodedial: tls pin: %w", cert.error());
  if (auto err = verifySelf(cert->get())) {
    return base::Errorf("nodedial: tls pin is not a trust anchor: %w", err);
  }
  const AltNames names = altNames(cert->get());
  if (!names.empty()) {
    if (auto err = matchAltNames(cert->get(), names, serverName)) {
      return base::Errorf("nodedial: tls pin does not authenticate %s: %w", serverName, err);
    }
    return {};
  }
  const std::string cn = commonName(cert->get());
  if (cn != serverName) {
    return base::Errorf("nodedial: tls pin common name is %q, want %q", cn, serverName);
  }
  return {};
}

}  // namespace brae::nodedial
