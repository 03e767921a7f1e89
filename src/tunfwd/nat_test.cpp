#include "tunfwd/nat.h"

#include <gtest/gtest.h>

#include <set>

#include "tunfwd/frag.h"

namespace brae::tunfwd {
namespace {

using namespace std::chrono_literals;

struct FakeClock {
  Clock::time_point now = Clock::time_point{} + 1000h;
  NowFunc fn() {
    return [this] { return now; };
  }
};

const TcpFlowKey kFlow{{Ipv4(172, 19, 0, 1), 40000}, {Ipv4(203, 0, 113, 5), 443}};
const TcpFlowKey kOther{{Ipv4(172, 19, 0, 1), 40001}, {Ipv4(203, 0, 113, 5), 443}};
constexpr TcpFlags kSyn{.syn = true};
constexpr TcpFlags kAck{.ack = true};
constexpr TcpFlags kFinAck{.ack = true, .fin = true};
constexpr TcpFlags kRst{.rst = true};

TEST(TcpNat, OnlyASynCreatesAnEntry) {
  struct Case {
    const char* name;
    TcpFlags flags;
    TcpNat::Verdict verdict;
  } cases[] = {
      {"syn", kSyn, TcpNat::Verdict::Forward},
      {"syn-ack", {.syn = true, .ack = true}, TcpNat::Verdict::Reset},
      {"ack", kAck, TcpNat::Verdict::Reset},
      {"fin", kFinAck, TcpNat::Verdict::Reset},
      {"rst is never answered", kRst, TcpNat::Verdict::Drop},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    TcpNat nat({}, clock.fn());
    EXPECT_EQ(nat.FromApplication(kFlow, c.flags).verdict, c.verdict) << c.name;
    EXPECT_EQ(nat.Size(), c.verdict == TcpNat::Verdict::Forward ? 1u : 0u) << c.name;
  }
}

TEST(TcpNat, TranslatesBothWaysAndKeepsFlowsApart) {
  FakeClock clock;
  TcpNat nat({}, clock.fn());
  const auto first = nat.FromApplication(kFlow, kSyn);
  const auto second = nat.FromApplication(kOther, kSyn);
  ASSERT_EQ(first.verdict, TcpNat::Verdict::Forward);
  ASSERT_EQ(second.verdict, TcpNat::Verdict::Forward);
  EXPECT_NE(first.mappedPort, second.mappedPort);
  EXPECT_EQ(nat.FromApplication(kFlow, kAck).mappedPort, first.mappedPort);
  EXPECT_EQ(nat.FromListener(first.mappedPort, kAck), kFlow);
  EXPECT_EQ(nat.Lookup(second.mappedPort), kOther);
  EXPECT_FALSE(nat.FromListener(1, kAck));
  // A retransmitted SYN of a live flow keeps its port.
  EXPECT_EQ(nat.FromApplication(kFlow, kSyn).mappedPort, first.mappedPort);
}

TEST(TcpNat, EndedPortRestsBeforeReuse) {
  FakeClock clock;
  TcpNat nat({.firstPort = 20000, .lastPort = 20000, .cooldown = 60s}, clock.fn());
  const auto port = nat.FromApplication(kFlow, kSyn).mappedPort;
  // The only port is taken: another flow is reset.
  EXPECT_EQ(nat.FromApplication(kOther, kSyn).verdict, TcpNat::Verdict::Reset);

  nat.FromApplication(kFlow, kFinAck);
  nat.FromListener(port, kFinAck);
  clock.now += 59s;
  EXPECT_EQ(nat.Expire(), 0u);
  EXPECT_EQ(nat.FromListener(port, kAck), kFlow) << "last segments still translate";
  EXPECT_EQ(nat.FromApplication(kOther, kSyn).verdict, TcpNat::Verdict::Reset);
  clock.now += 1s;
  EXPECT_EQ(nat.Expire(), 1u);
  EXPECT_EQ(nat.FromApplication(kFlow, kAck).verdict, TcpNat::Verdict::Reset) << "unknown after expiry";
  EXPECT_EQ(nat.FromApplication(kOther, kSyn).mappedPort, port);
}

TEST(TcpNat, ResetEndsAFlowAndIdleFlowsExpire) {
  FakeClock clock;
  TcpNat nat({.firstPort = 20000, .lastPort = 20001, .cooldown = 60s, .idle = 1h}, clock.fn());
  const auto reset_port = nat.FromApplication(kFlow, kSyn).mappedPort;
  const auto idle_port = nat.FromApplication(kOther, kSyn).mappedPort;
  nat.FromListener(reset_port, kRst);
  clock.now += 60s;
  EXPECT_EQ(nat.Expire(), 1u);
  EXPECT_EQ(nat.Lookup(idle_port), kOther);
  clock.now += 1h;
  EXPECT_EQ(nat.Expire(), 1u);
  // The idle flow's listener side may still be in TIME_WAIT: its port rests from now, while
  // the reset flow's port is free at once.
  const TcpFlowKey third{{Ipv4(172, 19, 0, 1), 40002}, kFlow.dst};
  const TcpFlowKey fourth{{Ipv4(172, 19, 0, 1), 40003}, kFlow.dst};
  EXPECT_EQ(nat.FromApplication(third, kSyn).mappedPort, reset_port);
  EXPECT_EQ(nat.FromApplication(fourth, kSyn).verdict, TcpNat::Verdict::Reset);
  clock.now += 60s;
  EXPECT_EQ(nat.FromApplication(fourth, kSyn).mappedPort, idle_port);
}

TEST(TcpNat, NewConnectionOverEndedFlowGetsAFreshPort) {
  FakeClock clock;
  TcpNat nat({}, clock.fn());
  const auto old_port = nat.FromApplication(kFlow, kSyn).mappedPort;
  nat.FromApplication(kFlow, kRst);
  const auto fresh = nat.FromApplication(kFlow, kSyn);
  ASSERT_EQ(fresh.verdict, TcpNat::Verdict::Forward);
  EXPECT_NE(fresh.mappedPort, old_port);
  EXPECT_EQ(nat.FromApplication(kFlow, kAck).mappedPort, fresh.mappedPort);
  clock.now += 61s;
  nat.Expire();
  EXPECT_FALSE(nat.Lookup(old_port));
  EXPECT_EQ(nat.Lookup(fresh.mappedPort), kFlow) << "the old entry's expiry leaves the new one";
}

TEST(UdpFlowTable, IdleExpiry) {
  FakeClock clock;
  UdpFlowTable flows(300s, clock.fn());
  const Endpoint a{Ipv4(172, 19, 0, 1), 5353};
  const Endpoint b{Ipv4(172, 19, 0, 1), 5354};
  EXPECT_TRUE(flows.Touch(a));
  EXPECT_FALSE(flows.Touch(a));
  clock.now += 200s;
  EXPECT_TRUE(flows.Touch(b));
  clock.now += 100s;
  EXPECT_EQ(flows.Expire(), std::vector<Endpoint>{a});
  EXPECT_TRUE(flows.Expire().empty());
  flows.Remove(b);
  EXPECT_EQ(flows.Size(), 0u);
}

// Fragments of one UDP datagram as the kernel would cut it.
std::vector<Bytes> fragmentsOf(const Bytes& packet, std::size_t piece) {
  std::vector<Bytes> out;
  const std::size_t payload = packet.size() - 20;
  for (std::size_t offset = 0; offset < payload; offset += piece) {
    const auto size = std::min(piece, payload - offset);
    Bytes fragment(packet.begin(), packet.begin() + 20);
    fragment.insert(fragment.end(), packet.begin() + 20 + static_cast<std::ptrdiff_t>(offset),
                    packet.begin() + 20 + static_cast<std::ptrdiff_t>(offset + size));
    const bool more = offset + size < payload;
    const auto field = static_cast<std::uint16_t>((more ? 0x2000 : 0) | (offset / 8));
    fragment[2] = static_cast<std::uint8_t>(fragment.size() >> 8);
    fragment[3] = static_cast<std::uint8_t>(fragment.size());
    fragment[4] = 0x12;
    fragment[6] = static_cast<std::uint8_t>(field >> 8);
    fragment[7] = static_cast<std::uint8_t>(field);
    fragment[10] = fragment[11] = 0;
    const auto sum = Checksum(std::span<const std::uint8_t>(fragment).first(20));
    fragment[10] = static_cast<std::uint8_t>(sum >> 8);
    fragment[11] = static_cast<std::uint8_t>(sum);
    out.push_back(std::move(fragment));
  }
  return out;
}

TEST(Reassembler, OrdersAndRejects) {
  const Bytes payload(3000, 0x33);
  const auto whole = BuildUdp({Ipv4(172, 19, 0, 1), 5000}, {Ipv4(198, 51, 100, 1), 53}, payload);
  const auto pieces = fragmentsOf(whole, 1232);
  ASSERT_EQ(pieces.size(), 3u);
  struct Case {
    const char* name;
    std::vector<int> order;  // indexes into pieces; -1 a duplicate of the first, shifted to overlap
    bool complete;
  } cases[] = {
      {"in order", {0, 1, 2}, true},
      {"reversed", {2, 1, 0}, true},
      {"last first", {2, 0, 1}, true},
      {"one missing", {0, 2}, false},
      {"overlap drops the datagram", {0, -1, 1, 2}, false},
  };
  for (const auto& c : cases) {
    FakeClock clock;
    Reassembler reassembler({}, clock.fn());
    std::optional<Bytes> result;
    for (const int index : c.order) {
      Bytes piece = index >= 0 ? pieces[static_cast<std::size_t>(index)] : pieces[1];
      if (index < 0) piece[7] = static_cast<std::uint8_t>(piece[7] - 1);  // 8 bytes earlier
      auto parsed = ParseIpv4(piece);
      ASSERT_TRUE(parsed && parsed->IsFragment()) << c.name;
      if (auto done = reassembler.Add(*parsed)) result = std::move(done);
    }
    EXPECT_EQ(result.has_value(), c.complete) << c.name;
    if (!result) continue;
    auto packet = ParseIpv4(*result);
    ASSERT_TRUE(packet) << c.name;
    EXPECT_FALSE(packet->IsFragment());
    EXPECT_EQ(Checksum(packet->bytes.first(20)), 0);
    EXPECT_EQ(Bytes(packet->TransportPayload().begin(), packet->TransportPayload().end()), payload) << c.name;
    EXPECT_EQ(packet->dstPort, 53);
    EXPECT_EQ(reassembler.Pending(), 0u);
  }
}

TEST(Reassembler, IncompleteDatagramsExpireAndAreBounded) {
  FakeClock clock;
  Reassembler reassembler({.timeout = 30s, .maxDatagrams = 2}, clock.fn());
  const auto whole = BuildUdp({Ipv4(172, 19, 0, 1), 5000}, {Ipv4(198, 51, 100, 1), 53}, Bytes(2000, 1));
  auto pieces = fragmentsOf(whole, 1000);
  auto add = [&](Bytes piece, std::uint8_t id) {
    piece[5] = id;
    piece[10] = piece[11] = 0;
    const auto sum = Checksum(std::span<const std::uint8_t>(piece).first(20));
    piece[10] = static_cast<std::uint8_t>(sum >> 8);
    piece[11] = static_cast<std::uint8_t>(sum);
    auto parsed = ParseIpv4(piece);
    return reassembler.Add(*parsed);
  };
  EXPECT_FALSE(add(pieces[0], 1));
  EXPECT_FALSE(add(pieces[0], 2));
  EXPECT_FALSE(add(pieces[0], 3));
  EXPECT_EQ(reassembler.Pending(), 2u);
  EXPECT_FALSE(add(pieces[1], 3)) << "a third datagram found no room";
  clock.now += 30s;
  EXPECT_FALSE(add(pieces[1], 1)) << "its first piece expired";
  EXPECT_EQ(reassembler.Pending(), 1u);
}

}  // namespace
}  // namespace brae::tunfwd
