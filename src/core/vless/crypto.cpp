#include "core/vless/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <stdexcept>

namespace brae::core::vless {
namespace {

const EVP_MD* MdOf(HashAlg alg) {
  switch (alg) {
    case HashAlg::kSha256: return EVP_sha256();
    case HashAlg::kSha384: return EVP_sha384();
    case HashAlg::kSha512: return EVP_sha512();
  }
  return EVP_sha256();
}

const EVP_CIPHER* CipherOf(AeadAlg alg) {
  switch (alg) {
    case AeadAlg::kAes128Gcm: return EVP_aes_128_gcm();
    case AeadAlg::kAes256Gcm: return EVP_aes_256_gcm();
    case AeadAlg::kChaCha20Poly1305: return EVP_chacha20_poly1305();
  }
  return EVP_aes_128_gcm();
}

struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// libcrypto fails these only when memory runs out; treat that like any allocation failure.
void Require(bool ok) {
  if (!ok) throw std::bad_alloc();
}

Pkey GenerateKey(int type) {
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(type, nullptr));
  Require(ctx != nullptr && EVP_PKEY_keygen_init(ctx.get()) == 1);
  EVP_PKEY* key = nullptr;
  Require(EVP_PKEY_keygen(ctx.get(), &key) == 1);
  return Pkey(key);
}

Bytes RawPrivate(EVP_PKEY* key) {
  Bytes out(32);
  std::size_t size = out.size();
  Require(EVP_PKEY_get_raw_private_key(key, out.data(), &size) == 1);
  out.resize(size);
  return out;
}

Bytes RawPublic(EVP_PKEY* key) {
  Bytes out(32);
  std::size_t size = out.size();
  Require(EVP_PKEY_get_raw_public_key(key, out.data(), &size) == 1);
  out.resize(size);
  return out;
}

}  // namespace

std::size_t HashSize(HashAlg alg) { return static_cast<std::size_t>(EVP_MD_get_size(MdOf(alg))); }

Bytes Digest(HashAlg alg, ByteView data) {
  Bytes out(HashSize(alg));
  unsigned int size = 0;
  Require(EVP_Digest(data.data(), data.size(), out.data(), &size, MdOf(alg), nullptr) == 1);
  return out;
}

Bytes Hmac(HashAlg alg, ByteView key, ByteView data) {
  Bytes out(HashSize(alg));
  unsigned int size = 0;
  static const std::uint8_t kEmpty = 0;
  Require(HMAC(MdOf(alg), key.empty() ? &kEmpty : key.data(), static_cast<int>(key.size()),
               data.data(), data.size(), out.data(), &size) != nullptr);
  return out;
}

Bytes HkdfExtract(HashAlg alg, ByteView salt, ByteView ikm) {
  if (salt.empty()) {
    const Bytes zeros(HashSize(alg), 0);
    return Hmac(alg, zeros, ikm);
  }
  return Hmac(alg, salt, ikm);
}

Bytes HkdfExpand(HashAlg alg, ByteView prk, ByteView info, std::size_t length) {
  Bytes out;
  Bytes block;
  for (std::uint8_t counter = 1; out.size() < length; ++counter) {
    Bytes input = block;
    input.insert(input.end(), info.begin(), info.end());
    input.push_back(counter);
    block = Hmac(alg, prk, input);
    out.insert(out.end(), block.begin(), block.end());
  }
  out.resize(length);
  return out;
}

Bytes RandomBytes(std::size_t count) {
  Bytes out(count);
  if (count > 0) Require(RAND_bytes(out.data(), static_cast<int>(count)) == 1);
  return out;
}

bool ConstantTimeEqual(ByteView a, ByteView b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

X25519Pair X25519Generate() {
  const Pkey key = GenerateKey(EVP_PKEY_X25519);
  return {RawPrivate(key.get()), RawPublic(key.get())};
}

base::Result<Bytes> X25519PublicOf(ByteView private_key) {
  if (private_key.size() != 32) return base::Error("x25519: private key must be 32 bytes");
  const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                              private_key.size()));
  if (!key) return base::Error("x25519: bad private key");
  return RawPublic(key.get());
}

base::Result<Bytes> X25519Shared(ByteView private_key, ByteView peer_public) {
  if (private_key.size() != 32 || peer_public.size() != 32) {
    return base::Error("x25519: keys must be 32 bytes");
  }
  const Pkey own(EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(),
                                              private_key.size()));
  const Pkey peer(EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer_public.data(),
                                              peer_public.size()));
  if (!own || !peer) return base::Error("x25519: bad key");
  std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(own.get(), nullptr));
  Bytes secret(32);
  std::size_t size = secret.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer(ctx.get(), peer.get()) != 1 ||
      EVP_PKEY_derive(ctx.get(), secret.data(), &size) != 1 || size != 32) {
    return base::Error("x25519: key agreement failed");
  }
  return secret;
}

Ed25519Pair Ed25519Generate() {
  const Pkey key = GenerateKey(EVP_PKEY_ED25519);
  return {RawPrivate(key.get()), RawPublic(key.get())};
}

Bytes Ed25519Sign(ByteView private_key, ByteView message) {
  const Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(),
                                              private_key.size()));
  Require(key != nullptr);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  Bytes signature(64);
  std::size_t size = signature.size();
  Require(ctx && EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
          EVP_DigestSign(ctx.get(), signature.data(), &size, message.data(), message.size()) == 1);
  return signature;
}

bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature) {
  const Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, public_key.data(),
                                             public_key.size()));
  if (!key) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  return ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), signature.data(), signature.size(), message.data(),
                          message.size()) == 1;
}

std::size_t AeadKeySize(AeadAlg alg) { return alg == AeadAlg::kAes128Gcm ? 16 : 32; }

struct Aead::State {
  EVP_CIPHER_CTX* encrypt = nullptr;
  EVP_CIPHER_CTX* decrypt = nullptr;
  ~State() {
    EVP_CIPHER_CTX_free(encrypt);
    EVP_CIPHER_CTX_free(decrypt);
  }
};

Aead::Aead(AeadAlg alg, ByteView key) : state_(std::make_unique<State>()) {
  state_->encrypt = EVP_CIPHER_CTX_new();
  state_->decrypt = EVP_CIPHER_CTX_new();
  Require(state_->encrypt != nullptr && state_->decrypt != nullptr);
  Require(key.size() == AeadKeySize(alg));
  const EVP_CIPHER* cipher = CipherOf(alg);
  Require(EVP_EncryptInit_ex(state_->encrypt, cipher, nullptr, key.data(), nullptr) == 1);
  Require(EVP_DecryptInit_ex(state_->decrypt, cipher, nullptr, key.data(), nullptr) == 1);
}

Aead::~Aead() = default;

void Aead::BeginSeal(ByteView nonce, ByteView aad) {
  EVP_CIPHER_CTX* ctx = state_->encrypt;
  Require(EVP_EncryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) == 1);
  if (!aad.empty()) {
    int len = 0;
    Require(EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1);
  }
}

void Aead::SealPiece(ByteView piece, std::span<std::uint8_t> out) {
  if (piece.empty()) return;
  Require(out.size() >= piece.size());
  int written = 0;
  Require(EVP_EncryptUpdate(state_->encrypt, out.data(), &written, piece.data(),
                            static_cast<int>(piece.size())) == 1 &&
          static_cast<std::size_t>(written) == piece.size());
}

void Aead::FinishSeal(std::span<std::uint8_t, kAeadTagSize> tag) {
  EVP_CIPHER_CTX* ctx = state_->encrypt;
  // AEAD modes have nothing left over for the final step.
  std::array<std::uint8_t, 16> rest{};
  int len = 0;
  Require(EVP_EncryptFinal_ex(ctx, rest.data(), &len) == 1 && len == 0);
  Require(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagSize, tag.data()) == 1);
}

void Aead::Seal(ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + plaintext.size() + kAeadTagSize);
  const std::span<std::uint8_t> sealed = std::span(out).subspan(start);
  BeginSeal(nonce, aad);
  SealPiece(plaintext, sealed);
  FinishSeal(sealed.subspan(plaintext.size()).first<kAeadTagSize>());
}

bool Aead::Open(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> out,
                std::span<std::uint8_t> spill) {
  if (sealed.size() < kAeadTagSize) return false;
  const std::size_t size = sealed.size() - kAeadTagSize;
  const std::size_t head = std::min(size, out.size());
  if (spill.size() < size - head) return false;
  EVP_CIPHER_CTX* ctx = state_->decrypt;
  // The tag is copied out first: opening in place may overwrite the bytes before it only, but
  // libcrypto wants a writable tag.
  std::array<std::uint8_t, kAeadTagSize> tag{};
  std::copy_n(sealed.begin() + static_cast<std::ptrdiff_t>(size), kAeadTagSize, tag.begin());
  int len = 0;
  if (EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, nonce.data()) != 1) return false;
  if (!aad.empty() &&
      EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
    return false;
  }
  const auto decrypt = [&](ByteView in, std::uint8_t* to) {
    int written = 0;
    return in.empty() || (EVP_DecryptUpdate(ctx, to, &written, in.data(),
                                            static_cast<int>(in.size())) == 1 &&
                          static_cast<std::size_t>(written) == in.size());
  };
  if (!decrypt(sealed.first(head), out.data()) ||
      !decrypt(sealed.subspan(head, size - head), spill.data())) {
    return false;
  }
  if (EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagSize, tag.data()) != 1) {
    return false;
  }
  std::array<std::uint8_t, 16> rest{};
  return EVP_DecryptFinal_ex(ctx, rest.data(), &len) == 1 && len == 0;
}

std::optional<Bytes> Aead::Open(ByteView nonce, ByteView aad, ByteView sealed) {
  if (sealed.size() < kAeadTagSize) return std::nullopt;
  Bytes out(sealed.size() - kAeadTagSize);
  if (!Open(nonce, aad, sealed, out)) return std::nullopt;
  return out;
}

}  // namespace brae::core::vless
