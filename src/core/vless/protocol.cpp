#include "core/vless/protocol.h"

#include <algorithm>

#include "base/addr.h"

namespace brae::core::vless {
namespace {

constexpr std::size_t kFrameCapacity = 8192 - 21;

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::size_t RandomBelow(std::size_t bound) {
  const Bytes r = RandomBytes(4);
  const std::uint32_t v = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) |
                          (std::uint32_t{r[2]} << 8) | r[3];
  return v % bound;
}

bool Contains(ByteView haystack, ByteView needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

}  // namespace

base::Result<Uuid> ParseUuid(std::string_view text) {
  Uuid out{};
  std::size_t n = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '-' && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    const int hi = HexDigit(text[i]);
    const int lo = i + 1 < text.size() ? HexDigit(text[i + 1]) : -1;
    if (hi < 0 || lo < 0 || n == out.size()) return base::Error("not a UUID");
    out[n++] = static_cast<std::uint8_t>(hi * 16 + lo);
    ++i;
  }
  if (n != out.size()) return base::Error("not a UUID");
  return out;
}

base::Error EncodeAddress(const Address& to, Bytes& out) {
  if (const auto ip = base::IP::Parse(to.host)) {
    const auto& b = ip->Bytes();
    if (ip->IsV4()) {
      out.push_back(1);
      out.insert(out.end(), b.begin() + 12, b.end());
    } else {
      out.push_back(3);
      out.insert(out.end(), b.begin(), b.end());
    }
    return {};
  }
  if (to.host.empty() || to.host.size() > 255) return base::Error("vless: bad destination host");
  out.push_back(2);
  out.push_back(static_cast<std::uint8_t>(to.host.size()));
  out.insert(out.end(), to.host.begin(), to.host.end());
  return {};
}

Bytes EncodeRequest(const Uuid& user, std::string_view flow, std::uint8_t command,
                    const Address& to) {
  Bytes out;
  out.push_back(0);
  out.insert(out.end(), user.begin(), user.end());
  if (flow.empty()) {
    out.push_back(0);
  } else {
    out.push_back(static_cast<std::uint8_t>(2 + flow.size()));
    out.push_back(0x0a);
    out.push_back(static_cast<std::uint8_t>(flow.size()));
    out.insert(out.end(), flow.begin(), flow.end());
  }
  out.push_back(command);
  out.push_back(static_cast<std::uint8_t>(to.port >> 8));
  out.push_back(static_cast<std::uint8_t>(to.port));
  if (EncodeAddress(to, out)) out.push_back(0);  // callers check the address first
  return out;
}

base::Result<std::string> ParseAddonsFlow(ByteView addons) {
  const base::Error bad("vless: malformed request addons");
  std::string flow;
  std::size_t at = 0;
  auto varint = [&](std::uint64_t& v) {
    v = 0;
    for (int shift = 0; shift < 64 && at < addons.size(); shift += 7) {
      const std::uint8_t b = addons[at++];
      v |= std::uint64_t{b & 0x7fu} << shift;
      if ((b & 0x80) == 0) return true;
    }
    return false;
  };
  while (at < addons.size()) {
    std::uint64_t key = 0;
    if (!varint(key)) return bad;
    const auto wire = key & 7;
    if (wire == 0) {
      std::uint64_t ignored = 0;
      if (!varint(ignored)) return bad;
    } else if (wire == 2) {
      std::uint64_t length = 0;
      if (!varint(length) || length > addons.size() - at) return bad;
      if ((key >> 3) == 1) {
        flow.assign(addons.begin() + static_cast<std::ptrdiff_t>(at),
                    addons.begin() + static_cast<std::ptrdiff_t>(at + length));
      }
      at += length;
    } else {
      return bad;
    }
  }
  return flow;
}

void VisionTraffic::Filter(ByteView data) {
  if (packets_to_filter <= 0) return;
  --packets_to_filter;
  if (data.size() >= 6) {
    if (data[0] == 0x16 && data[1] == 0x03 && data[2] == 0x03 && data[5] == 0x02) {
      remaining_server_hello = ((data[3] << 8) | data[4]) + 5;
      is_tls12_or_above = true;
      is_tls = true;
      if (data.size() >= 79 && remaining_server_hello >= 79) {
        const std::size_t session_len = data[43];
        if (data.size() >= 43 + session_len + 3) {
          cipher = static_cast<std::uint16_t>((data[43 + session_len + 1] << 8) |
                                              data[43 + session_len + 2]);
        }
      }
    } else if (data[0] == 0x16 && data[1] == 0x03 && data[5] == 0x01) {
      is_tls = true;
    }
  }
  if (remaining_server_hello > 0) {
    const std::size_t end = std::min(static_cast<std::size_t>(remaining_server_hello), data.size());
    remaining_server_hello -= static_cast<int>(std::min<std::size_t>(data.size(), 1 << 20));
    static constexpr std::array<std::uint8_t, 6> kTls13 = {0x00, 0x2b, 0x00, 0x02, 0x03, 0x04};
    if (Contains(data.first(end), kTls13)) {
      // CCM_8 has a short tag; leave such traffic inside the outer TLS.
      enable_direct = cipher >= 0x1301 && cipher <= 0x1304;
      packets_to_filter = 0;
    } else if (remaining_server_hello <= 0) {
      packets_to_filter = 0;
    }
  }
}

void VisionWriter::Frame(ByteView content, std::uint8_t command, bool long_padding, Bytes& out) {
  std::size_t padding = 0;
  if (content.size() < 900 && long_padding) {
    padding = RandomBelow(500) + 900 - content.size();
  } else {
    padding = RandomBelow(256);
  }
  padding = std::min(padding, kFrameCapacity - content.size());
  if (!uuid_sent_) {
    out.insert(out.end(), user_.begin(), user_.end());
    uuid_sent_ = true;
  }
  out.push_back(command);
  out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(content.size()));
  out.push_back(static_cast<std::uint8_t>(padding >> 8));
  out.push_back(static_cast<std::uint8_t>(padding));
  out.insert(out.end(), content.begin(), content.end());
  const Bytes filler = RandomBytes(padding);
  out.insert(out.end(), filler.begin(), filler.end());
}

VisionWriter::Out VisionWriter::Wrap(ByteView data) {
  Out out;
  if (!padding_) {
    out.frames.assign(data.begin(), data.end());
    return out;
  }
  traffic_.Filter(data);
  const bool long_padding = traffic_.is_tls;
  const bool app_data =
      traffic_.is_tls && data.size() >= 6 && data[0] == 0x17 && data[1] == 0x03 && data[2] == 0x03;
  const bool give_up = !traffic_.is_tls12_or_above && traffic_.packets_to_filter <= 1;
  const bool last = app_data || give_up;
  for (std::size_t at = 0; at < data.size() || at == 0; at += kFrameCapacity) {
    const ByteView chunk = data.subspan(at, std::min(kFrameCapacity, data.size() - at));
    const bool final_chunk = at + chunk.size() >= data.size();
    std::uint8_t command = 0;
    if (last && final_chunk) command = (app_data && traffic_.enable_direct) ? 2 : 1;
    Frame(chunk, command, long_padding && !app_data, out.frames);
    if (data.empty()) break;
  }
  if (last) {
    padding_ = false;
    out.switch_to_raw = app_data && traffic_.enable_direct;
  }
  return out;
}

bool VisionReader::Unwrap(ByteView in, Bytes& out) {
  std::size_t at = 0;
  while (at < in.size()) {
    switch (state_) {
      case State::kStart: {
        // The user id opens the first frame; it may arrive in pieces.
        while (at < in.size() && start_have_ < user_.size() && in[at] == user_[start_have_]) {
          ++start_have_;
          ++at;
        }
        if (start_have_ == user_.size()) {
          state_ = State::kHeader;
        } else if (at < in.size()) {
          out.insert(out.end(), user_.begin(), user_.begin() + static_cast<std::ptrdiff_t>(start_have_));
          state_ = State::kDone;
        }
        break;
      }
      case State::kHeader: {
        const std::size_t n = std::min(header_.size() - header_have_, in.size() - at);
        std::copy_n(in.begin() + static_cast<std::ptrdiff_t>(at), n, header_.begin() + static_cast<std::ptrdiff_t>(header_have_));
        header_have_ += n;
        at += n;
        if (header_have_ == header_.size()) {
          header_have_ = 0;
          command_ = header_[0];
          content_left_ = (std::size_t{header_[1]} << 8) | header_[2];
          padding_left_ = (std::size_t{header_[3]} << 8) | header_[4];
          state_ = State::kContent;
        }
        break;
      }
      case State::kContent: {
        const std::size_t n = std::min(content_left_, in.size() - at);
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at), in.begin() + static_cast<std::ptrdiff_t>(at + n));
        traffic_.Filter(in.subspan(at, n));
        content_left_ -= n;
        at += n;
        break;
      }
      case State::kPadding: {
        const std::size_t n = std::min(padding_left_, in.size() - at);
        padding_left_ -= n;
        at += n;
        break;
      }
      case State::kDone:
        out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
        if (traffic_.packets_to_filter > 0) traffic_.Filter(in.subspan(at));
        return false;
    }
    if (state_ == State::kContent && content_left_ == 0) state_ = State::kPadding;
    if (state_ == State::kPadding && padding_left_ == 0) {
      if (command_ == 0) {
        state_ = State::kHeader;
      } else {
        state_ = State::kDone;
        if (command_ == 2) {
          out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at), in.end());
          return true;
        }
      }
    }
  }
  return false;
}

}  // namespace brae::core::vless
