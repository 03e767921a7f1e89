#include "core/vless/tls13.h"

#include <algorithm>

#include "base/addr.h"

namespace brae::core::vless::tls {
namespace {

constexpr std::uint16_t kTls12 = 0x0303;
constexpr std::uint16_t kTls13 = 0x0304;
constexpr std::uint16_t kX25519 = 0x001d;

constexpr std::uint16_t kExtServerName = 0;
constexpr std::uint16_t kExtSupportedVersions = 43;
constexpr std::uint16_t kExtKeyShare = 51;

constexpr std::array<std::uint8_t, 32> kRetryRandom = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Reserved values that keep peers tolerant of unknown ones (RFC 8701): 0x?a?a.
std::uint16_t Grease(std::uint8_t seed) {
  const std::uint8_t nibble = seed & 0x0f;
  const auto byte = static_cast<std::uint16_t>((nibble << 4) | 0x0a);
  return static_cast<std::uint16_t>((byte << 8) | byte);
}

void Extension(Writer& w, std::uint16_t type, ByteView body) {
  w.U16(type);
  w.U16(static_cast<std::uint16_t>(body.size()));
  w.Raw(body);
}

template <typename Fill>
void ExtensionWith(Writer& w, std::uint16_t type, Fill fill) {
  w.U16(type);
  const auto mark = w.Open(2);
  fill(w);
  w.Close(mark);
}

}  // namespace

std::optional<CipherSuite> SuiteById(std::uint16_t id) {
  switch (id) {
    case 0x1301: return CipherSuite{id, AeadAlg::kAes128Gcm, HashAlg::kSha256};
    case 0x1302: return CipherSuite{id, AeadAlg::kAes256Gcm, HashAlg::kSha384};
    case 0x1303: return CipherSuite{id, AeadAlg::kChaCha20Poly1305, HashAlg::kSha256};
    default: return std::nullopt;
  }
}

void Writer::U16(std::uint16_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

void Writer::U24(std::uint32_t v) {
  out_.push_back(static_cast<std::uint8_t>(v >> 16));
  out_.push_back(static_cast<std::uint8_t>(v >> 8));
  out_.push_back(static_cast<std::uint8_t>(v));
}

std::size_t Writer::Open(int width) {
  marks_.emplace_back(out_.size(), width);
  out_.insert(out_.end(), static_cast<std::size_t>(width), 0);
  return marks_.size() - 1;
}

void Writer::Close(std::size_t mark) {
  const auto [at, width] = marks_[mark];
  const std::size_t length = out_.size() - at - static_cast<std::size_t>(width);
  for (int i = 0; i < width; ++i) {
    out_[at + static_cast<std::size_t>(i)] =
        static_cast<std::uint8_t>(length >> (8 * (width - 1 - i)));
  }
}

std::uint8_t Reader::U8() {
  const ByteView b = Take(1);
  return b.empty() ? 0 : b[0];
}

std::uint16_t Reader::U16() {
  const ByteView b = Take(2);
  return b.empty() ? 0 : static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}

std::uint32_t Reader::U24() {
  const ByteView b = Take(3);
  return b.empty() ? 0 : (std::uint32_t{b[0]} << 16) | (std::uint32_t{b[1]} << 8) | b[2];
}

ByteView Reader::Take(std::size_t n) {
  if (!ok_ || data_.size() < n) {
    ok_ = false;
    return {};
  }
  const ByteView out = data_.first(n);
  data_ = data_.subspan(n);
  return out;
}

ByteView Reader::Vec(int width) {
  std::size_t length = 0;
  if (width == 1) length = U8();
  if (width == 2) length = U16();
  if (width == 3) length = U24();
  return Take(length);
}

Bytes ExpandLabel(HashAlg hash, ByteView secret, std::string_view label, ByteView context,
                  std::size_t length) {
  Writer info;
  info.U16(static_cast<std::uint16_t>(length));
  const auto label_mark = info.Open(1);
  info.Raw(std::string_view("tls13 "));
  info.Raw(label);
  info.Close(label_mark);
  const auto context_mark = info.Open(1);
  info.Raw(context);
  info.Close(context_mark);
  return HkdfExpand(hash, secret, info.bytes(), length);
}

Bytes DeriveSecret(HashAlg hash, ByteView secret, std::string_view label, ByteView transcript) {
  return ExpandLabel(hash, secret, label, Digest(hash, transcript), HashSize(hash));
}

Schedule Schedule::Start(HashAlg hash, ByteView shared_secret, ByteView hello_transcript) {
  Schedule s{hash, {}, {}, {}, {}, {}, {}};
  const Bytes zeros(HashSize(hash), 0);
  const Bytes early = HkdfExtract(hash, {}, zeros);
  const Bytes derived = DeriveSecret(hash, early, "derived", {});
  s.handshake_secret = HkdfExtract(hash, derived, shared_secret);
  s.client_handshake = DeriveSecret(hash, s.handshake_secret, "c hs traffic", hello_transcript);
  s.server_handshake = DeriveSecret(hash, s.handshake_secret, "s hs traffic", hello_transcript);
  const Bytes derived2 = DeriveSecret(hash, s.handshake_secret, "derived", {});
  s.master_secret = HkdfExtract(hash, derived2, zeros);
  return s;
}

void Schedule::Finish(ByteView transcript_to_server_finished) {
  client_application = DeriveSecret(hash, master_secret, "c ap traffic",
                                    transcript_to_server_finished);
  server_application = DeriveSecret(hash, master_secret, "s ap traffic",
                                    transcript_to_server_finished);
}

Bytes Schedule::FinishedMac(ByteView base_secret, ByteView transcript) const {
  const Bytes key = ExpandLabel(hash, base_secret, "finished", {}, HashSize(hash));
  return Hmac(hash, key, Digest(hash, transcript));
}

RecordProtector::RecordProtector(const CipherSuite& suite, ByteView secret)
    : suite_(suite), secret_(secret.begin(), secret.end()) {
  Install();
}

void RecordProtector::Install() {
  const Bytes key = ExpandLabel(suite_.hash, secret_, "key", {}, AeadKeySize(suite_.aead));
  iv_ = ExpandLabel(suite_.hash, secret_, "iv", {}, kAeadNonceSize);
  aead_ = std::make_unique<Aead>(suite_.aead, key);
  sequence_ = 0;
}

void RecordProtector::Update() {
  secret_ = ExpandLabel(suite_.hash, secret_, "traffic upd", {}, HashSize(suite_.hash));
  Install();
}

std::array<std::uint8_t, kAeadNonceSize> RecordProtector::Nonce() const {
  std::array<std::uint8_t, kAeadNonceSize> nonce{};
  std::copy_n(iv_.begin(), kAeadNonceSize, nonce.begin());
  for (std::size_t i = 0; i < 8; ++i) {
    nonce[kAeadNonceSize - 1 - i] ^= static_cast<std::uint8_t>(sequence_ >> (8 * i));
  }
  return nonce;
}

void RecordProtector::Seal(std::uint8_t type, std::span<const ByteView> content,
                           std::span<std::uint8_t> out) {
  const std::size_t sealed_size = out.size() - kRecordHeader;
  out[0] = kApplicationData;
  out[1] = 0x03;
  out[2] = 0x03;
  out[3] = static_cast<std::uint8_t>(sealed_size >> 8);
  out[4] = static_cast<std::uint8_t>(sealed_size);
  aead_->BeginSeal(Nonce(), out.first(kRecordHeader));
  std::size_t at = kRecordHeader;
  for (const ByteView piece : content) {
    aead_->SealPiece(piece, out.subspan(at, piece.size()));
    at += piece.size();
  }
  const std::array<std::uint8_t, 1> inner_type = {type};
  aead_->SealPiece(inner_type, out.subspan(at, 1));
  aead_->FinishSeal(out.subspan(at + 1).first<kAeadTagSize>());
  ++sequence_;
}

void RecordProtector::Seal(std::uint8_t type, ByteView content, Bytes& out) {
  const std::size_t start = out.size();
  out.resize(start + content.size() + kRecordOverhead);
  const std::array<ByteView, 1> pieces = {content};
  Seal(type, pieces, std::span(out).subspan(start));
}

base::Result<RecordProtector::Opened> RecordProtector::Open(ByteView header, ByteView body,
                                                            std::span<std::uint8_t> out) {
  // Unpadded records, the usual kind, open whole into room for their content alone: the inner
  // content type lands here.
  std::array<std::uint8_t, 1> spill{};
  if (!aead_->Open(Nonce(), header, body, out, spill)) return base::Error("tls: bad record MAC");
  ++sequence_;
  // The inner plaintext is content, type, then zero padding.
  const std::size_t size = body.size() - kAeadTagSize;
  const auto inner = [&](std::size_t i) { return i < out.size() ? out[i] : spill[0]; };
  std::size_t end = size;
  while (end > 0 && inner(end - 1) == 0) --end;
  if (end == 0) return base::Error("tls: record without content type");
  return Opened{inner(end - 1), end - 1};
}

base::Result<std::pair<std::uint8_t, Bytes>> RecordProtector::Open(ByteView header,
                                                                    ByteView body) {
  Bytes plain(body.size() < kAeadTagSize ? 0 : body.size() - kAeadTagSize);
  auto opened = Open(header, body, plain);
  if (!opened) return opened.error();
  plain.resize(opened->size);
  return std::make_pair(opened->type, std::move(plain));
}

Bytes HandshakeMessage(std::uint8_t type, ByteView body) {
  Writer w;
  w.U8(type);
  w.U24(static_cast<std::uint32_t>(body.size()));
  w.Raw(body);
  return std::move(w.bytes());
}

Bytes ChromeClientHello(std::string_view server_name, ByteView random, ByteView x25519_public) {
  const Bytes seeds = RandomBytes(4);
  const std::uint16_t grease_suite = Grease(seeds[0]);
  const std::uint16_t grease_group = Grease(seeds[1]);
  const std::uint16_t grease_version = Grease(seeds[2]);
  const std::uint16_t grease_first = Grease(seeds[3]);
  std::uint16_t grease_last = Grease(static_cast<std::uint8_t>(seeds[3] + 1));
  if (grease_last == grease_first) grease_last ^= 0x1010;

  Writer w;
  w.U8(kClientHello);
  const auto body = w.Open(3);
  w.U16(kTls12);
  w.Raw(random);
  w.U8(32);
  w.Raw(Bytes(32, 0));
  const auto suites = w.Open(2);
  for (const std::uint16_t s : {grease_suite, std::uint16_t{0x1301}, std::uint16_t{0x1302},
                                std::uint16_t{0x1303}, std::uint16_t{0xc02b}, std::uint16_t{0xc02f},
                                std::uint16_t{0xc02c}, std::uint16_t{0xc030}, std::uint16_t{0xcca9},
                                std::uint16_t{0xcca8}, std::uint16_t{0xc013}, std::uint16_t{0xc014},
                                std::uint16_t{0x009c}, std::uint16_t{0x009d}, std::uint16_t{0x002f},
                                std::uint16_t{0x0035}}) {
    w.U16(s);
  }
  w.Close(suites);
  w.U8(1);
  w.U8(0);
  const auto extensions = w.Open(2);
  Extension(w, grease_first, ByteView{});
  if (!server_name.empty() && !base::IP::Parse(server_name)) {
    ExtensionWith(w, kExtServerName, [&](Writer& e) {
      const auto list = e.Open(2);
      e.U8(0);
      const auto name = e.Open(2);
      e.Raw(server_name);
      e.Close(name);
      e.Close(list);
    });
  }
  Extension(w, 23, ByteView{});
  Extension(w, 0xff01, Bytes{0});
  ExtensionWith(w, 10, [&](Writer& e) {
    const auto list = e.Open(2);
    for (const std::uint16_t g : {grease_group, kX25519, std::uint16_t{23}, std::uint16_t{24}}) {
      e.U16(g);
    }
    e.Close(list);
  });
  Extension(w, 11, Bytes{1, 0});
  Extension(w, 35, ByteView{});
  ExtensionWith(w, 16, [&](Writer& e) {
    const auto list = e.Open(2);
    for (const std::string_view proto : {"h2", "http/1.1"}) {
      e.U8(static_cast<std::uint8_t>(proto.size()));
      e.Raw(proto);
    }
    e.Close(list);
  });
  Extension(w, 5, Bytes{1, 0, 0, 0, 0});
  ExtensionWith(w, 13, [&](Writer& e) {
    const auto list = e.Open(2);
    for (const std::uint16_t a : {0x0403, 0x0804, 0x0401, 0x0503, 0x0805, 0x0501, 0x0806, 0x0601}) {
      e.U16(static_cast<std::uint16_t>(a));
    }
    e.Close(list);
  });
  Extension(w, 18, ByteView{});
  ExtensionWith(w, kExtKeyShare, [&](Writer& e) {
    const auto list = e.Open(2);
    e.U16(grease_group);
    e.U16(1);
    e.U8(0);
    e.U16(kX25519);
    e.U16(static_cast<std::uint16_t>(x25519_public.size()));
    e.Raw(x25519_public);
    e.Close(list);
  });
  Extension(w, 45, Bytes{1, 1});
  ExtensionWith(w, kExtSupportedVersions, [&](Writer& e) {
    const auto list = e.Open(1);
    e.U16(grease_version);
    e.U16(kTls13);
    e.U16(kTls12);
    e.Close(list);
  });
  Extension(w, 27, Bytes{2, 0, 2});
  ExtensionWith(w, 17513, [&](Writer& e) {
    const auto list = e.Open(2);
    e.U8(2);
    e.Raw(std::string_view("h2"));
    e.Close(list);
  });
  Extension(w, grease_last, Bytes{0});
  // Like BoringSSL, keep the hello out of the 256..511 byte range that some middleboxes choke on.
  const std::size_t length = w.bytes().size();
  if (length > 0xff && length < 0x200) {
    std::size_t pad = 0x200 - length;
    pad = pad >= 5 ? pad - 4 : 1;
    Extension(w, 21, Bytes(pad, 0));
  }
  w.Close(extensions);
  w.Close(body);
  return std::move(w.bytes());
}

base::Result<ClientHelloInfo> ParseClientHello(ByteView message) {
  const base::Error bad("tls: malformed ClientHello");
  Reader r(message);
  if (r.U8() != kClientHello) return base::Error("tls: expected ClientHello");
  Reader body(r.Vec(3));
  if (!r.ok()) return bad;
  ClientHelloInfo info;
  body.U16();
  const ByteView random = body.Take(32);
  info.random.assign(random.begin(), random.end());
  const ByteView session = body.Vec(1);
  info.session_id.assign(session.begin(), session.end());
  Reader suites(body.Vec(2));
  while (suites.ok() && !suites.empty()) info.cipher_suites.push_back(suites.U16());
  body.Vec(1);
  Reader extensions(body.Vec(2));
  if (!body.ok()) return bad;
  while (extensions.ok() && !extensions.empty()) {
    const std::uint16_t type = extensions.U16();
    Reader ext(extensions.Vec(2));
    if (type == kExtServerName) {
      Reader list(ext.Vec(2));
      while (list.ok() && !list.empty()) {
        const std::uint8_t kind = list.U8();
        const ByteView name = list.Vec(2);
        if (kind == 0) info.server_name.assign(name.begin(), name.end());
      }
    } else if (type == kExtSupportedVersions) {
      Reader list(ext.Vec(1));
      while (list.ok() && !list.empty()) info.offers_tls13 |= list.U16() == kTls13;
    } else if (type == kExtKeyShare) {
      Reader list(ext.Vec(2));
      while (list.ok() && !list.empty()) {
        const std::uint16_t group = list.U16();
        const ByteView key = list.Vec(2);
        if (group == kX25519 && key.size() == 32) info.x25519_share.assign(key.begin(), key.end());
      }
    }
  }
  if (!extensions.ok()) return bad;
  return info;
}

base::Result<ServerHelloInfo> ParseServerHello(ByteView message) {
  const base::Error bad("tls: malformed ServerHello");
  Reader r(message);
  if (r.U8() != kServerHello) return base::Error("tls: expected ServerHello");
  Reader body(r.Vec(3));
  ServerHelloInfo info;
  info.version = body.U16();
  const ByteView random = body.Take(32);
  info.random.assign(random.begin(), random.end());
  const ByteView session = body.Vec(1);
  info.session_id.assign(session.begin(), session.end());
  info.cipher_suite = body.U16();
  body.U8();
  Reader extensions(body.Vec(2));
  if (!r.ok() || !body.ok()) return bad;
  if (std::equal(kRetryRandom.begin(), kRetryRandom.end(), info.random.begin())) {
    return base::Error("tls: server asked for another key share (HelloRetryRequest)");
  }
  while (extensions.ok() && !extensions.empty()) {
    const std::uint16_t type = extensions.U16();
    Reader ext(extensions.Vec(2));
    if (type == kExtSupportedVersions) {
      info.version = ext.U16();
    } else if (type == kExtKeyShare) {
      info.group = ext.U16();
      const ByteView key = ext.Vec(2);
      info.key_share.assign(key.begin(), key.end());
    }
  }
  if (!extensions.ok()) return bad;
  if (info.version != kTls13) return base::Error("tls: server does not speak TLS 1.3");
  if (info.group != kX25519 || info.key_share.size() != 32) {
    return base::Error("tls: server chose a key share other than X25519");
  }
  return info;
}

Bytes BuildServerHello(ByteView random, ByteView session_id, std::uint16_t suite,
                       ByteView x25519_public) {
  Writer w;
  w.U8(kServerHello);
  const auto body = w.Open(3);
  w.U16(kTls12);
  w.Raw(random);
  const auto session = w.Open(1);
  w.Raw(session_id);
  w.Close(session);
  w.U16(suite);
  w.U8(0);
  const auto extensions = w.Open(2);
  ExtensionWith(w, kExtKeyShare, [&](Writer& e) {
    e.U16(kX25519);
    const auto key = e.Open(2);
    e.Raw(x25519_public);
    e.Close(key);
  });
  ExtensionWith(w, kExtSupportedVersions, [&](Writer& e) { e.U16(kTls13); });
  w.Close(extensions);
  w.Close(body);
  return std::move(w.bytes());
}

Bytes ServerVerifyContent(ByteView transcript_hash) {
  Bytes content;
  content.reserve(64 + 34 + transcript_hash.size());
  content.resize(64, 0x20);
  const std::string_view label = "TLS 1.3, server CertificateVerify";
  content.insert(content.end(), label.begin(), label.end());
  content.push_back(0);
  content.insert(content.end(), transcript_hash.begin(), transcript_hash.end());
  return content;
}

}  // namespace brae::core::vless::tls
