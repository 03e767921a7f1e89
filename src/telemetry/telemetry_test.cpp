#include "telemetry/telemetry.h"

#include <gtest/gtest.h>

#include "base/json.h"

namespace brae::telemetry {
namespace {

NodeAgg liveNode() {
  NodeAgg node{.Node = "jp-01", .Proto = "hy2", .Conns = 3, .RTT = {41, 41, 41}, .TTFB = {41, 41, 41},
               .UpBytes = 1200, .DownBytes = 56000};
  node.Errors.Timeout = 2;
  node.Censor = "udp";
  return node;
}

TEST(Batch, EncodesEveryMemberInOrder) {
  Batch batch{.Device = "dev-1", .Window = {1'800'000'000, 1'800'000'015}, .Nodes = {liveNode()},
              .Clock = {.MonoMs = 1'800'000'015'123}};
  EXPECT_EQ(base::EncodeJSON(ToJSON(batch)),
            R"({"v":1,"device":"dev-1","window":{"start":1800000000,"end":1800000015},)"
            R"("nodes":[{"node":"jp-01","proto":"hy2","scenario":"S1","conns":3,)"
            R"("rtt":{"p50":41,"p95":41,"max":41},"ttfb":{"p50":41,"p95":41,"max":41},)"
            R"("loss":0,"jitter":0,"retrans":0,"up":1200,"down":56000,)"
            R"("errors":{"timeout":2,"reset":0,"dns":0},"censor":"udp"}],)"
            R"("local":{"iface":"unknown","rssi":0,"phy":"","channel":0,"local_loss":0,"switches":0},)"
            R"("clock":{"mono_ms":1800000015123,"srv_offset_ms":0}})");
}

TEST(Batch, NoNodeIsNullAndAnEmptyHintIsLeftOut) {
  const Batch idle{.Device = "d", .Window = {5, 20}};
  EXPECT_EQ(base::EncodeJSON(ToJSON(idle)),
            R"({"v":1,"device":"d","window":{"start":5,"end":20},"nodes":null,)"
            R"("local":{"iface":"unknown","rssi":0,"phy":"","channel":0,"local_loss":0,"switches":0},)"
            R"("clock":{"mono_ms":0,"srv_offset_ms":0}})");
  const std::string node = base::EncodeJSON(ToJSON(NodeAgg{.Node = "a"}));
  EXPECT_EQ(node.find("censor"), std::string::npos) << node;
}

TEST(Batch, SinglePrecisionFloatsKeepTheirShortDigits) {
  const NodeAgg node{.Loss = 0.1F, .Jitter = 1e-7F, .Retrans = 2.5F};
  const auto encoded = base::EncodeJSON(ToJSON(node));
  EXPECT_NE(encoded.find(R"("loss":0.1,"jitter":1e-7,"retrans":2.5,)"), std::string::npos) << encoded;
}

TEST(Batch, DecodesWhatItEncodes) {
  Batch batch{.Device = "dev", .Window = {1, 2}, .Nodes = {liveNode()}, .Clock = {7, 0}};
  batch.Nodes[0].Loss = 0.25F;
  const auto back = DecodeBatch(base::EncodeJSON(ToJSON(batch)));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, batch);
}

TEST(TelemetryAck, OptionalMembersAreLeftOutWhenEmpty) {
  TelemetryAck ack{.Accepted = true, .NextIntervalS = 15, .UsedBytes = 5, .QuotaBytes = 10,
                   .Subscription = "trial", .UsageSource = "sandbox"};
  EXPECT_EQ(base::EncodeJSON(ToJSON(ack)),
            R"({"accepted":true,"events_found":0,"next_interval_s":15,"used_bytes":5,"quota_bytes":10,)"
            R"("throttle_mbps":0,"over_quota":false,"blocked":false,"subscription":"trial","usage_source":"sandbox"})");
  ack.PeriodEnd = "2027-01-01T00:00:00Z";
  ack.ProbeIntervalS = 600;
  ack.ProbeEpoch = 9;
  const std::string full = base::EncodeJSON(ToJSON(ack));
  EXPECT_TRUE(full.ends_with(R"("usage_source":"sandbox","period_end":"2027-01-01T00:00:00Z","probe_interval_s":600,"probe_epoch":9})"))
      << full;
  const auto back = DecodeTelemetryAck(full);
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, ack);
}

TEST(TelemetryAck, DecodingAsDocumentsFromOutside) {
  // Letter case does not matter, unknown members and nulls are ignored.
  const auto loose = DecodeTelemetryAck(R"({"Next_Interval_S":60,"USED_BYTES":7,"blocked":null,"extra":[1]})");
  ASSERT_TRUE(loose.ok()) << loose.error().Text();
  EXPECT_EQ(loose->NextIntervalS, 60);
  EXPECT_EQ(loose->UsedBytes, 7);
  EXPECT_FALSE(loose->Blocked);

  for (const char* bad : {R"({"used_bytes":"7"})", R"({"next_interval_s":1.5})", R"({"blocked":1})",
                          R"({"next_interval_s":3000000000})", "[]", "not json", ""}) {
    EXPECT_FALSE(DecodeTelemetryAck(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace brae::telemetry
