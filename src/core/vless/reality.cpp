#include "core/vless/reality.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <memory>

namespace brae::core::vless::reality {
namespace {

constexpr std::string_view kInfo = "REALITY";
// Sent in the session id's first bytes; servers may bound the versions they accept.
constexpr std::array<std::uint8_t, 3> kClientVersion = {25, 9, 11};

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-' || c == '+') return 62;
  if (c == '_' || c == '/') return 63;
  return -1;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Bytes Aad(ByteView hello_message) {
  Bytes aad(hello_message.begin(), hello_message.end());
  std::fill_n(aad.begin() + static_cast<std::ptrdiff_t>(tls::kSessionIdOffset), 32, 0);
  return aad;
}

}  // namespace

base::Result<Bytes> DecodeKey(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  Bytes out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    const int v = Base64Value(c);
    if (v < 0) return base::Error("not base64url");
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>(acc >> bits));
    }
  }
  if (out.size() != 32) return base::Error("must be 32 bytes in base64url");
  return out;
}

std::string EncodeKey(ByteView key) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const std::uint8_t b : key) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 63]);
  return out;
}

base::Result<ShortId> ParseShortId(std::string_view text) {
  if (text.size() > 2 * kShortIdSize || text.size() % 2 != 0) {
    return base::Error("must be an even number of hex digits, at most 16");
  }
  ShortId id{};
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = HexValue(text[i]);
    const int lo = HexValue(text[i + 1]);
    if (hi < 0 || lo < 0) return base::Error("must be hex digits");
    id[i / 2] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return id;
}

base::Result<Bytes> AuthKey(ByteView own_private, ByteView peer_public, ByteView hello_random) {
  auto shared = X25519Shared(own_private, peer_public);
  if (!shared) return shared.error();
  const Bytes prk = HkdfExtract(HashAlg::kSha256, hello_random.first(20), *shared);
  const Bytes info(kInfo.begin(), kInfo.end());
  return HkdfExpand(HashAlg::kSha256, prk, info, 32);
}

base::Result<ClientSeal> Seal(ByteView hello, ByteView own_private, ByteView server_public,
                              const ShortId& short_id, std::uint32_t unix_time) {
  const ByteView random = hello.subspan(6, 32);
  auto key = AuthKey(own_private, server_public, random);
  if (!key) return key.error();
  Bytes plain(16, 0);
  std::copy(kClientVersion.begin(), kClientVersion.end(), plain.begin());
  for (int i = 0; i < 4; ++i) {
    plain[4 + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(unix_time >> (24 - 8 * i));
  }
  std::copy(short_id.begin(), short_id.end(), plain.begin() + 8);
  ClientSeal out;
  Aead aead(AeadAlg::kAes256Gcm, *key);
  aead.Seal(random.subspan(20, 12), Aad(hello), plain, out.session_id);
  out.auth_key = std::move(*key);
  return out;
}

base::Result<Opened> Open(ByteView hello_message, const tls::ClientHelloInfo& hello,
                          ByteView server_private) {
  if (hello.session_id.size() != 32 || hello.x25519_share.size() != 32 ||
      hello.random.size() != 32) {
    return base::Error("reality: hello without a sealed session id or an X25519 share");
  }
  auto key = AuthKey(server_private, hello.x25519_share, hello.random);
  if (!key) return key.error();
  Aead aead(AeadAlg::kAes256Gcm, *key);
  auto plain = aead.Open(ByteView(hello.random).subspan(20, 12), Aad(hello_message),
                         hello.session_id);
  if (!plain || plain->size() != 16) return base::Error("reality: session id does not open");
  Opened out;
  out.auth_key = std::move(*key);
  std::copy_n(plain->begin(), 3, out.client_version.begin());
  out.unix_time = (std::uint32_t{(*plain)[4]} << 24) | (std::uint32_t{(*plain)[5]} << 16) |
                  (std::uint32_t{(*plain)[6]} << 8) | (*plain)[7];
  std::copy_n(plain->begin() + 8, kShortIdSize, out.short_id.begin());
  return out;
}

TemporaryCertificate::TemporaryCertificate() : key_(Ed25519Generate()) {
  const std::unique_ptr<EVP_PKEY, PkeyFree> pkey(EVP_PKEY_new_raw_private_key(
      EVP_PKEY_ED25519, nullptr, key_.private_key.data(), key_.private_key.size()));
  const std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!pkey || !cert) throw std::bad_alloc();
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3600L * 24 * 365);
  X509_set_pubkey(cert.get(), pkey.get());
  if (X509_sign(cert.get(), pkey.get(), nullptr) <= 0) throw std::bad_alloc();
  const int size = i2d_X509(cert.get(), nullptr);
  der_.resize(static_cast<std::size_t>(std::max(size, 0)));
  unsigned char* p = der_.data();
  i2d_X509(cert.get(), &p);
}

Bytes TemporaryCertificate::For(ByteView auth_key) const {
  // An Ed25519 signature is the last 64 bytes of the DER; the HMAC takes its place.
  Bytes der = der_;
  const Bytes mac = Hmac(HashAlg::kSha512, auth_key, key_.public_key);
  std::copy(mac.begin(), mac.end(), der.end() - 64);
  return der;
}

base::Error VerifyChain(const std::vector<Bytes>& chain, ByteView auth_key) {
  const base::Error refused(
      "reality: the server did not prove the key (it sent an ordinary certificate: wrong "
      "public key, or not a Reality server)");
  if (chain.empty()) return refused;
  const unsigned char* p = chain.front().data();
  const std::unique_ptr<X509, X509Free> cert(
      d2i_X509(nullptr, &p, static_cast<long>(chain.front().size())));
  if (!cert) return refused;
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  if (key == nullptr || EVP_PKEY_get_id(key) != EVP_PKEY_ED25519) return refused;
  Bytes public_key(32);
  std::size_t size = public_key.size();
  if (EVP_PKEY_get_raw_public_key(key, public_key.data(), &size) != 1 || size != 32) {
    return refused;
  }
  const ASN1_BIT_STRING* signature = nullptr;
  const X509_ALGOR* algorithm = nullptr;
  X509_get0_signature(&signature, &algorithm, cert.get());
  if (signature == nullptr) return refused;
  const ByteView sig(ASN1_STRING_get0_data(signature),
                     static_cast<std::size_t>(ASN1_STRING_length(signature)));
  const Bytes mac = Hmac(HashAlg::kSha512, auth_key, public_key);
  if (!ConstantTimeEqual(sig, mac)) return refused;
  return {};
}

}  // namespace brae::core::vless::reality
