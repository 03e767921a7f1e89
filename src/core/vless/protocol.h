#pragma once
// VLESS framing and the "xtls-rprx-vision" flow, without I/O.
//
// Request: version 0, the 16-byte user id, addons (a protobuf whose field 1 is the flow),
// command (1 TCP, 2 UDP), port, address type (1 IPv4, 2 domain, 3 IPv6) and address.
// Response: version 0 and empty addons. UDP payloads travel as 2-byte length + datagram.
//
// Vision pads the first writes of each direction into frames: the user id (first frame only),
// command (0 more padding follows, 1 padding ends, 2 padding ends and the sender leaves the
// outer TLS), content length, padding length, content, padding. It watches the carried traffic
// for a TLS 1.3 handshake; once the inner TLS sends application data, the outer encryption is
// redundant and the sender switches to copying raw bytes.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "core/adapter.h"
#include "core/vless/crypto.h"

namespace brae::core::vless {

inline constexpr std::string_view kFlowVision = "xtls-rprx-vision";
inline constexpr std::uint8_t kCommandTcp = 1;
inline constexpr std::uint8_t kCommandUdp = 2;

using Uuid = std::array<std::uint8_t, 16>;
base::Result<Uuid> ParseUuid(std::string_view text);

Bytes EncodeRequest(const Uuid& user, std::string_view flow, std::uint8_t command,
                    const Address& to);
// Appends the address type and address.
base::Error EncodeAddress(const Address& to, Bytes& out);

// The addons' flow (protobuf field 1); other fields are skipped.
base::Result<std::string> ParseAddonsFlow(ByteView addons);

// What one side of a Vision connection has seen of the carried traffic; shared by its reader
// and its writer.
struct VisionTraffic {
  int packets_to_filter = 8;
  bool is_tls = false;
  bool is_tls12_or_above = false;
  bool enable_direct = false;
  std::uint16_t cipher = 0;
  int remaining_server_hello = -1;

  void Filter(ByteView data);
};

class VisionWriter {
 public:
  VisionWriter(const Uuid& user, VisionTraffic& traffic) : user_(user), traffic_(traffic) {}
  // Whether writes are still padded.
  bool padding() const { return padding_; }
  struct Out {
    Bytes frames;              // to send through the outer TLS
    bool switch_to_raw = false;  // after sending them, write raw from now on
  };
  Out Wrap(ByteView data);

 private:
  void Frame(ByteView content, std::uint8_t command, bool long_padding, Bytes& out);

  Uuid user_;
  VisionTraffic& traffic_;
  bool uuid_sent_ = false;
  bool padding_ = true;
};

class VisionReader {
 public:
  VisionReader(const Uuid& user, VisionTraffic& traffic) : user_(user), traffic_(traffic) {}
  // Appends the carried bytes of `in` to `out`. Returns true when the peer left the outer TLS:
  // whatever follows in `in` (already in `out`) and on the connection is raw.
  bool Unwrap(ByteView in, Bytes& out);
  bool padding() const { return state_ != State::kDone; }

 private:
  enum class State { kStart, kHeader, kContent, kPadding, kDone };
  Uuid user_;
  VisionTraffic& traffic_;
  State state_ = State::kStart;
  std::size_t start_have_ = 0;
  std::array<std::uint8_t, 5> header_{};
  std::size_t header_have_ = 0;
  std::uint8_t command_ = 0;
  std::size_t content_left_ = 0;
  std::size_t padding_left_ = 0;
};

}  // namespace brae::core::vless
