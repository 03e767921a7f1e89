#pragma once
// Reality authentication on top of TLS 1.3. The client seals its short id and the time into
// the ClientHello's session id with a key derived from X25519 between its key share and the
// server's long-term public key; the server, recognising it, answers with a throwaway Ed25519
// certificate whose signature field is an HMAC under that same key instead of a CA signature.
// Anyone else is passed through to a real site, so the port looks like that site.

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/vless/crypto.h"
#include "core/vless/tls13.h"

namespace brae::core::vless::reality {

inline constexpr std::size_t kShortIdSize = 8;
using ShortId = std::array<std::uint8_t, kShortIdSize>;

// "public_key"/"private_key": 32 bytes in unpadded base64url (padding and the standard
// alphabet are accepted too).
base::Result<Bytes> DecodeKey(std::string_view text);
std::string EncodeKey(ByteView key);
// "short_id": up to 16 hex digits, an even number of them; zero-padded to 8 bytes.
base::Result<ShortId> ParseShortId(std::string_view text);

// The key both sides derive: HKDF-SHA256 of the X25519 secret, salted with the first 20
// bytes of the hello's random, info "REALITY".
base::Result<Bytes> AuthKey(ByteView own_private, ByteView peer_public, ByteView hello_random);

struct ClientSeal {
  Bytes session_id;
  Bytes auth_key;
};
// Seals the session id of `hello` (a ClientHello message with a zero session id).
base::Result<ClientSeal> Seal(ByteView hello, ByteView own_private, ByteView server_public,
                              const ShortId& short_id, std::uint32_t unix_time);

struct Opened {
  Bytes auth_key;
  ShortId short_id{};
  std::uint32_t unix_time = 0;
  std::array<std::uint8_t, 3> client_version{};
};
// Opens the session id of a ClientHello; fails for anyone not holding the server's public key.
base::Result<Opened> Open(ByteView hello_message, const tls::ClientHelloInfo& hello,
                          ByteView server_private);

// The server's throwaway certificate: made once, re-signed per client with its auth key.
class TemporaryCertificate {
 public:
  TemporaryCertificate();
  Bytes For(ByteView auth_key) const;
  // The certificate as made, with its genuine self-signature (an ordinary certificate).
  const Bytes& self_signed() const { return der_; }
  const Bytes& private_key() const { return key_.private_key; }

 private:
  Ed25519Pair key_;
  Bytes der_;
};

// Accepts only a leaf made by TemporaryCertificate::For with the same auth key.
base::Error VerifyChain(const std::vector<Bytes>& chain, ByteView auth_key);

}  // namespace brae::core::vless::reality
