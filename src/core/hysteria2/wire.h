#pragma once
// The Hysteria2 wire formats: QUIC variable-length integers, the TCP request and response
// frames of a proxied stream, the UDP messages carried in QUIC datagrams (with fragmentation),
// the headers of the authentication answer, and the "salamander" packet obfuscation. No I/O
// here.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace brae::core::hysteria2 {

using Bytes = std::vector<std::uint8_t>;

// Frame type that opens a proxied TCP stream.
inline constexpr std::uint64_t kTCPRequestID = 0x401;
// Upper bounds on what a peer may send us, so a hostile peer cannot make us buffer much.
inline constexpr std::size_t kMaxAddressLength = 2048;
inline constexpr std::size_t kMaxMessageLength = 2048;
inline constexpr std::size_t kMaxPaddingLength = 4096;

struct Varint {
  std::uint64_t value = 0;
  std::size_t length = 0;  // bytes it took
};
std::size_t VarintLength(std::uint64_t value);
void AppendVarint(Bytes& out, std::uint64_t value);
// nullopt when `data` holds only part of the integer.
std::optional<Varint> ReadVarint(std::span<const std::uint8_t> data);

// Random bytes from the system's secure source.
void RandomFill(std::span<std::uint8_t> out);
// A random length in [low, high].
std::size_t RandomLength(std::size_t low, std::size_t high);
// Printable random text of a random length in [low, high] (for header padding).
std::string RandomPaddingText(std::size_t low, std::size_t high);

// Outcome of parsing a frame from the start of a buffer that may still be growing.
enum class Parse { kNeedMore, kDone, kBad };

// Request: varint 0x401, varint address length, address "host:port", varint padding length,
// padding. The frame type is included.
Bytes EncodeTCPRequest(std::string_view address, std::size_t paddingLength);
struct TCPRequest {
  std::string address;
  std::size_t consumed = 0;
};
Parse ParseTCPRequest(std::span<const std::uint8_t> data, TCPRequest& out);

// Response: status byte (0 ok, 1 error), varint message length, message, varint padding
// length, padding.
Bytes EncodeTCPResponse(bool ok, std::string_view message, std::size_t paddingLength);
struct TCPResponse {
  bool ok = false;
  std::string message;
  std::size_t consumed = 0;
};
Parse ParseTCPResponse(std::span<const std::uint8_t> data, TCPResponse& out);

// One QUIC datagram: u32 session id, u16 packet id, u8 fragment id, u8 fragment count,
// varint address length, address, payload. Big-endian integers.
struct UDPMessage {
  std::uint32_t session = 0;
  std::uint16_t packet = 0;
  std::uint8_t fragment = 0;
  std::uint8_t fragments = 1;
  std::string address;
  Bytes payload;

  std::size_t HeaderSize() const;
  Bytes Encode() const;
};
std::optional<UDPMessage> DecodeUDPMessage(std::span<const std::uint8_t> data);

// Splits `message` into messages whose encoding fits `maxDatagram` bytes, all with the
// message's packet id. Empty when even one payload byte per fragment cannot fit or more than
// 255 fragments would be needed. A message that fits is returned alone with count 1.
std::vector<UDPMessage> Fragment(const UDPMessage& message, std::size_t maxDatagram);

// Reassembles the fragments of one session. Like the datagram channel itself it is lossy:
// fragments of a newer packet drop an unfinished older one.
class Defragger {
 public:
  // The whole message once its last fragment arrives; nullopt while incomplete or invalid.
  std::optional<UDPMessage> Feed(UDPMessage fragment);

 private:
  std::uint16_t packet_ = 0;
  std::uint8_t count_ = 0;
  std::size_t received_ = 0;
  std::vector<std::optional<Bytes>> parts_;
};

// The server's answer to the authentication request, read one HTTP/3 header at a time
// (names in any case). Status 233 admits us; "hysteria-udp: true" says the server relays UDP.
struct AuthAnswer {
  int status = 0;  // -1 when the status is not three digits
  bool udp = false;

  void Header(std::string_view name, std::string_view value);
  bool admitted() const { return status == 233; }
};

// "salamander": each packet becomes an 8-byte random salt followed by the packet XOR the
// BLAKE2b-256 hash of (password || salt), repeated.
class Salamander {
 public:
  static constexpr std::size_t kSaltSize = 8;
  explicit Salamander(std::string password);
  // `packet` in, salt + obfuscated bytes out.
  void Obfuscate(std::span<const std::uint8_t> packet, Bytes& out) const;
  // false when the input is too short to hold a salt and at least one byte.
  bool Deobfuscate(std::span<const std::uint8_t> packet, Bytes& out) const;
  // In place: `packet` holds kSaltSize bytes of room, then the bytes to hide.
  void Hide(std::span<std::uint8_t> packet) const;
  // In place: the revealed bytes within `packet`, or nothing when it is too short.
  std::span<std::uint8_t> Reveal(std::span<std::uint8_t> packet) const;

 private:
  std::array<std::uint8_t, 32> keyFor(std::span<const std::uint8_t> salt) const;
  std::string password_;
};

}  // namespace brae::core::hysteria2
