#include "core/hysteria2/wire.h"

#include <openssl/rand.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>

#include "base/text.h"

namespace brae::core::hysteria2 {

std::size_t VarintLength(std::uint64_t value) {
  if (value < (1ULL << 6)) return 1;
  if (value < (1ULL << 14)) return 2;
  if (value < (1ULL << 30)) return 4;
  return 8;
}

void AppendVarint(Bytes& out, std::uint64_t value) {
  const std::size_t length = VarintLength(value);
  const std::uint8_t prefix = length == 1 ? 0x00 : length == 2 ? 0x40 : length == 4 ? 0x80 : 0xC0;
  for (std::size_t i = 0; i < length; ++i) {
    auto byte = static_cast<std::uint8_t>(value >> (8 * (length - 1 - i)));
    if (i == 0) byte |= prefix;
    out.push_back(byte);
  }
}

std::optional<Varint> ReadVarint(std::span<const std::uint8_t> data) {
  if (data.empty()) return std::nullopt;
  const std::size_t length = std::size_t{1} << (data[0] >> 6);
  if (data.size() < length) return std::nullopt;
  std::uint64_t value = data[0] & 0x3F;
  for (std::size_t i = 1; i < length; ++i) value = (value << 8) | data[i];
  return Varint{value, length};
}

void RandomFill(std::span<std::uint8_t> out) {
  if (out.empty()) return;
  if (RAND_bytes(out.data(), static_cast<int>(out.size())) != 1) std::abort();
}

std::size_t RandomLength(std::size_t low, std::size_t high) {
  std::uint32_t r = 0;
  RandomFill(std::span(reinterpret_cast<std::uint8_t*>(&r), sizeof r));
  return low + r % (high - low + 1);
}

std::string RandomPaddingText(std::size_t low, std::size_t high) {
  static constexpr std::string_view kAlphabet =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  Bytes raw(RandomLength(low, high));
  RandomFill(raw);
  std::string text(raw.size(), 'a');
  for (std::size_t i = 0; i < raw.size(); ++i) text[i] = kAlphabet[raw[i] % kAlphabet.size()];
  return text;
}

namespace {

void appendPadding(Bytes& out, std::size_t length) {
  AppendVarint(out, length);
  const std::size_t at = out.size();
  out.resize(at + length);
  RandomFill(std::span(out).subspan(at));
}

// Reads a varint-prefixed byte string no longer than `limit` at `pos`.
Parse readString(std::span<const std::uint8_t> data, std::size_t& pos, std::size_t limit,
                 std::string* out) {
  const auto length = ReadVarint(data.subspan(pos));
  if (!length) return Parse::kNeedMore;
  if (length->value > limit) return Parse::kBad;
  if (data.size() - pos - length->length < length->value) return Parse::kNeedMore;
  pos += length->length;
  if (out != nullptr) out->assign(reinterpret_cast<const char*>(data.data() + pos), length->value);
  pos += length->value;
  return Parse::kDone;
}

}  // namespace

Bytes EncodeTCPRequest(std::string_view address, std::size_t paddingLength) {
  Bytes out;
  out.reserve(16 + address.size() + paddingLength);
  AppendVarint(out, kTCPRequestID);
  AppendVarint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  appendPadding(out, paddingLength);
  return out;
}

Parse ParseTCPRequest(std::span<const std::uint8_t> data, TCPRequest& out) {
  const auto type = ReadVarint(data);
  if (!type) return Parse::kNeedMore;
  if (type->value != kTCPRequestID) return Parse::kBad;
  std::size_t pos = type->length;
  if (const Parse p = readString(data, pos, kMaxAddressLength, &out.address); p != Parse::kDone) {
    return p;
  }
  if (out.address.empty()) return Parse::kBad;
  if (const Parse p = readString(data, pos, kMaxPaddingLength, nullptr); p != Parse::kDone) {
    return p;
  }
  out.consumed = pos;
  return Parse::kDone;
}

Bytes EncodeTCPResponse(bool ok, std::string_view message, std::size_t paddingLength) {
  Bytes out;
  out.push_back(ok ? 0x00 : 0x01);
  AppendVarint(out, message.size());
  out.insert(out.end(), message.begin(), message.end());
  appendPadding(out, paddingLength);
  return out;
}

Parse ParseTCPResponse(std::span<const std::uint8_t> data, TCPResponse& out) {
  if (data.empty()) return Parse::kNeedMore;
  if (data[0] > 1) return Parse::kBad;
  out.ok = data[0] == 0;
  std::size_t pos = 1;
  if (const Parse p = readString(data, pos, kMaxMessageLength, &out.message); p != Parse::kDone) {
    return p;
  }
  if (const Parse p = readString(data, pos, kMaxPaddingLength, nullptr); p != Parse::kDone) {
    return p;
  }
  out.consumed = pos;
  return Parse::kDone;
}

std::size_t UDPMessage::HeaderSize() const {
  return 4 + 2 + 1 + 1 + VarintLength(address.size()) + address.size();
}

Bytes UDPMessage::Encode() const {
  Bytes out;
  out.reserve(HeaderSize() + payload.size());
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(session >> shift));
  out.push_back(static_cast<std::uint8_t>(packet >> 8));
  out.push_back(static_cast<std::uint8_t>(packet));
  out.push_back(fragment);
  out.push_back(fragments);
  AppendVarint(out, address.size());
  out.insert(out.end(), address.begin(), address.end());
  out.insert(out.end(), payload.begin(), payload.end());
  return out;
}

std::optional<UDPMessage> DecodeUDPMessage(std::span<const std::uint8_t> data) {
  if (data.size() < 8) return std::nullopt;
  UDPMessage m;
  m.session = (std::uint32_t{data[0]} << 24) | (std::uint32_t{data[1]} << 16) |
              (std::uint32_t{data[2]} << 8) | data[3];
  m.packet = static_cast<std::uint16_t>((data[4] << 8) | data[5]);
  m.fragment = data[6];
  m.fragments = data[7];
  if (m.fragments == 0 || m.fragment >= m.fragments) return std::nullopt;
  std::size_t pos = 8;
  if (readString(data, pos, kMaxAddressLength, &m.address) != Parse::kDone) return std::nullopt;
  if (m.address.empty()) return std::nullopt;
  m.payload.assign(data.begin() + static_cast<std::ptrdiff_t>(pos), data.end());
  return m;
}

std::vector<UDPMessage> Fragment(const UDPMessage& message, std::size_t maxDatagram) {
  const std::size_t header = message.HeaderSize();
  if (header + message.payload.size() <= maxDatagram) {
    UDPMessage whole = message;
    whole.fragment = 0;
    whole.fragments = 1;
    return {std::move(whole)};
  }
  if (maxDatagram <= header) return {};
  const std::size_t room = maxDatagram - header;
  const std::size_t count = (message.payload.size() + room - 1) / room;
  if (count > 255) return {};
  std::vector<UDPMessage> parts;
  parts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    UDPMessage part;
    part.session = message.session;
    part.packet = message.packet;
    part.fragment = static_cast<std::uint8_t>(i);
    part.fragments = static_cast<std::uint8_t>(count);
    part.address = message.address;
    const std::size_t from = i * room;
    const std::size_t to = std::min(message.payload.size(), from + room);
    part.payload.assign(message.payload.begin() + static_cast<std::ptrdiff_t>(from),
                        message.payload.begin() + static_cast<std::ptrdiff_t>(to));
    parts.push_back(std::move(part));
  }
  return parts;
}

std::optional<UDPMessage> Defragger::Feed(UDPMessage fragment) {
  if (fragment.fragments <= 1) return fragment;
  if (fragment.packet != packet_ || fragment.fragments != count_ || parts_.empty()) {
    packet_ = fragment.packet;
    count_ = fragment.fragments;
    received_ = 0;
    parts_.assign(count_, std::nullopt);
  }
  auto& slot = parts_[fragment.fragment];
  if (slot) return std::nullopt;  // a duplicate
  slot = std::move(fragment.payload);
  if (++received_ < count_) return std::nullopt;
  UDPMessage whole = std::move(fragment);
  whole.fragment = 0;
  whole.fragments = 1;
  whole.payload.clear();
  for (auto& part : parts_) whole.payload.insert(whole.payload.end(), part->begin(), part->end());
  parts_.clear();
  count_ = 0;
  return whole;
}

Salamander::Salamander(std::string password) : password_(std::move(password)) {}

std::array<std::uint8_t, 32> Salamander::keyFor(std::span<const std::uint8_t> salt) const {
  std::array<std::uint8_t, 32> key{};
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, key.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(password_.data()),
                            password_.size());
  crypto_generichash_update(&state, salt.data(), salt.size());
  crypto_generichash_final(&state, key.data(), key.size());
  return key;
}

namespace {

// Whole key-sized blocks first: a fixed-length inner loop the compiler vectorises.
void applyKey(std::span<std::uint8_t> bytes, const std::array<std::uint8_t, 32>& key) {
  std::size_t at = 0;
  for (; at + key.size() <= bytes.size(); at += key.size()) {
    for (std::size_t k = 0; k < key.size(); ++k) bytes[at + k] ^= key[k];
  }
  for (std::size_t k = 0; at < bytes.size(); ++at, ++k) bytes[at] ^= key[k];
}

}  // namespace

void Salamander::Obfuscate(std::span<const std::uint8_t> packet, Bytes& out) const {
  out.resize(kSaltSize + packet.size());
  std::copy(packet.begin(), packet.end(), out.begin() + kSaltSize);
  Hide(out);
}

bool Salamander::Deobfuscate(std::span<const std::uint8_t> packet, Bytes& out) const {
  out.assign(packet.begin(), packet.end());
  const auto revealed = Reveal(out);
  if (revealed.empty()) return false;
  out.erase(out.begin(), out.begin() + kSaltSize);
  return true;
}

void Salamander::Hide(std::span<std::uint8_t> packet) const {
  const auto salt = packet.first(kSaltSize);
  RandomFill(salt);
  applyKey(packet.subspan(kSaltSize), keyFor(salt));
}

std::span<std::uint8_t> Salamander::Reveal(std::span<std::uint8_t> packet) const {
  if (packet.size() <= kSaltSize) return {};
  const auto body = packet.subspan(kSaltSize);
  applyKey(body, keyFor(packet.first(kSaltSize)));
  return body;
}

void AuthAnswer::Header(std::string_view name, std::string_view value) {
  if (base::EqualFoldASCII(name, ":status")) {
    const bool digits = value.size() == 3 && std::all_of(value.begin(), value.end(),
                                                         [](char c) { return c >= '0' && c <= '9'; });
    status = digits ? (value[0] - '0') * 100 + (value[1] - '0') * 10 + (value[2] - '0') : -1;
  } else if (base::EqualFoldASCII(name, "hysteria-udp")) {
    udp = base::EqualFoldASCII(value, "true");
  }
}

}  // namespace brae::core::hysteria2
