#pragma once
// The primitives of the TLS 1.3 handshake and records, on libcrypto: hashes, HMAC, HKDF, AEAD
// ciphers, X25519 and Ed25519. Bad input is an error; only a failed allocation inside libcrypto
// throws (std::bad_alloc), like any allocation.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"

namespace brae::core::vless {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

enum class HashAlg { kSha256, kSha384, kSha512 };

std::size_t HashSize(HashAlg alg);
Bytes Digest(HashAlg alg, ByteView data);
Bytes Hmac(HashAlg alg, ByteView key, ByteView data);
Bytes HkdfExtract(HashAlg alg, ByteView salt, ByteView ikm);
Bytes HkdfExpand(HashAlg alg, ByteView prk, ByteView info, std::size_t length);
Bytes RandomBytes(std::size_t count);
bool ConstantTimeEqual(ByteView a, ByteView b);

// An X25519 key pair; both halves are 32 raw bytes.
struct X25519Pair {
  Bytes private_key;
  Bytes public_key;
};
X25519Pair X25519Generate();
base::Result<Bytes> X25519PublicOf(ByteView private_key);
// The shared secret; fails for a malformed or low-order peer key.
base::Result<Bytes> X25519Shared(ByteView private_key, ByteView peer_public);

struct Ed25519Pair {
  Bytes private_key;  // the 32-byte seed
  Bytes public_key;
};
Ed25519Pair Ed25519Generate();
Bytes Ed25519Sign(ByteView private_key, ByteView message);
bool Ed25519Verify(ByteView public_key, ByteView message, ByteView signature);

enum class AeadAlg { kAes128Gcm, kAes256Gcm, kChaCha20Poly1305 };
inline constexpr std::size_t kAeadTagSize = 16;
inline constexpr std::size_t kAeadNonceSize = 12;
std::size_t AeadKeySize(AeadAlg alg);

// One key of an AEAD; keeps its cipher context between records.
class Aead {
 public:
  Aead(AeadAlg alg, ByteView key);
  ~Aead();
  Aead(const Aead&) = delete;
  Aead& operator=(const Aead&) = delete;

  // Appends ciphertext and tag to `out`.
  void Seal(ByteView nonce, ByteView aad, ByteView plaintext, Bytes& out);
  // The plaintext, or nullopt when the tag does not match.
  std::optional<Bytes> Open(ByteView nonce, ByteView aad, ByteView sealed);

  // Sealing in steps, for plaintext that comes in pieces: each piece's ciphertext is as long as
  // the piece and may overwrite it (exactly, not shifted); the tag comes last.
  void BeginSeal(ByteView nonce, ByteView aad);
  void SealPiece(ByteView piece, std::span<std::uint8_t> out);
  void FinishSeal(std::span<std::uint8_t, kAeadTagSize> tag);
  // Opens `sealed` into `out` (may be the very bytes of `sealed`), what does not fit going on
  // into `spill`. False when the tag does not match; both then hold garbage.
  bool Open(ByteView nonce, ByteView aad, ByteView sealed, std::span<std::uint8_t> out,
            std::span<std::uint8_t> spill = {});

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brae::core::vless
