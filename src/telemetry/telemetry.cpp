#include "telemetry/telemetry.h"

#include <charconv>
#include <cstdlib>
#include <limits>

#include "base/json.h"

namespace brae::telemetry {
namespace {

using Json = nlohmann::ordered_json;

// A 32-bit float as the double with the same shortest digits, so that 0.1f is written "0.1"
// and not as the digits of its exact binary value.
double widen(float value) {
  char digits[32];
  const auto written = std::to_chars(std::begin(digits), std::end(digits), value);
  if (written.ec != std::errc()) return static_cast<double>(value);
  *written.ptr = '\0';
  return std::strtod(digits, nullptr);
}

Json toJSON(const Peak& peak) { return Json{{"p50", peak.P50}, {"p95", peak.P95}, {"max", peak.Max}}; }

// A FieldReader that also reads int and 32-bit float fields; a value outside the range of int
// is an error.
class Fields {
 public:
  explicit Fields(const nlohmann::json& object) : reader_(object) {}

  Fields& Int(std::string_view name, int& field) {
    std::int64_t value = field;
    reader_.Int(name, value);
    if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
      if (!overflow_) overflow_ = base::Error("json: number " + std::to_string(value) + " overflows member \"" + std::string(name) + "\"");
      return *this;
    }
    field = static_cast<int>(value);
    return *this;
  }
  Fields& Int64(std::string_view name, std::int64_t& field) {
    reader_.Int(name, field);
    return *this;
  }
  Fields& Float(std::string_view name, float& field) {
    double value = field;
    reader_.Number(name, value);
    field = static_cast<float>(value);
    return *this;
  }
  Fields& Text(std::string_view name, std::string& field) {
    reader_.Text(name, field);
    return *this;
  }
  Fields& Bool(std::string_view name, bool& field) {
    reader_.Bool(name, field);
    return *this;
  }
  template <typename T, typename Decode>
  Fields& List(std::string_view name, std::vector<T>& field, Decode decode) {
    reader_.List(name, field, decode);
    return *this;
  }
  base::Error error() const { return reader_.error() ? reader_.error() : overflow_; }

 private:
  base::FieldReader reader_;
  base::Error overflow_;
};

// Reads a nested object member through `read`; absent or null leaves the field.
template <typename T, typename Read>
base::Error readObject(const nlohmann::json& object, std::string_view name, T& field, Read read) {
  const nlohmann::json* member = base::FindMember(object, name);
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_object()) {
    return base::Error("json: cannot decode " + std::string(member->type_name()) + " into member \"" +
                       std::string(name) + "\" of type object");
  }
  return read(*member, field);
}

base::Error readPeak(const nlohmann::json& object, Peak& peak) {
  return Fields(object).Int("p50", peak.P50).Int("p95", peak.P95).Int("max", peak.Max).error();
}

base::Error readErrors(const nlohmann::json& object, Errors& errors) {
  return Fields(object).Int("timeout", errors.Timeout).Int("reset", errors.Reset).Int("dns", errors.DNS).error();
}

base::Error readNode(const nlohmann::json& object, NodeAgg& node) {
  if (!object.is_object()) return base::Error("json: cannot decode " + std::string(object.type_name()) + " into a node");
  const auto fields = Fields(object)
                       .Text("node", node.Node)
                       .Text("proto", node.Proto)
                       .Text("scenario", node.Scenario)
                       .Int("conns", node.Conns)
                       .Float("loss", node.Loss)
                       .Float("jitter", node.Jitter)
                       .Float("retrans", node.Retrans)
                       .Int64("up", node.UpBytes)
                       .Int64("down", node.DownBytes)
                       .Text("censor", node.Censor)
                       .error();
  if (fields) return fields;
  if (auto err = readObject(object, "rtt", node.RTT, readPeak)) return err;
  if (auto err = readObject(object, "ttfb", node.TTFB, readPeak)) return err;
  return readObject(object, "errors", node.Errors, readErrors);
}

base::Error readWindow(const nlohmann::json& object, Window& window) {
  return Fields(object).Int64("start", window.Start).Int64("end", window.End).error();
}

base::Error readLocal(const nlohmann::json& object, Local& local) {
  return Fields(object)
      .Text("iface", local.Iface)
      .Int("rssi", local.RSSI)
      .Text("phy", local.PHY)
      .Int("channel", local.Channel)
      .Float("local_loss", local.LocalLoss)
      .Int("switches", local.Switches)
      .error();
}

base::Error readClock(const nlohmann::json& object, Clock& clock) {
  return Fields(object).Int64("mono_ms", clock.MonoMs).Int64("srv_offset_ms", clock.ServerOffMs).error();
}

}  // namespace

Json ToJSON(const NodeAgg& node) {
  Json out{{"node", node.Node},
           {"proto", node.Proto},
           {"scenario", node.Scenario},
           {"conns", node.Conns},
           {"rtt", toJSON(node.RTT)},
           {"ttfb", toJSON(node.TTFB)},
           {"loss", widen(node.Loss)},
           {"jitter", widen(node.Jitter)},
           {"retrans", widen(node.Retrans)},
           {"up", node.UpBytes},
           {"down", node.DownBytes},
           {"errors", Json{{"timeout", node.Errors.Timeout}, {"reset", node.Errors.Reset}, {"dns", node.Errors.DNS}}}};
  base::PutIfNotEmpty(out, "censor", node.Censor);
  return out;
}

Json ToJSON(const Batch& batch) {
  Json nodes = nullptr;
  if (!batch.Nodes.empty()) {
    nodes = Json::array();
    for (const auto& node : batch.Nodes) nodes.push_back(ToJSON(node));
  }
  return Json{{"v", batch.V},
              {"device", batch.Device},
              {"window", Json{{"start", batch.Window.Start}, {"end", batch.Window.End}}},
              {"nodes", std::move(nodes)},
              {"local", Json{{"iface", batch.Local.Iface},
                             {"rssi", batch.Local.RSSI},
                             {"phy", batch.Local.PHY},
                             {"channel", batch.Local.Channel},
                             {"local_loss", widen(batch.Local.LocalLoss)},
                             {"switches", batch.Local.Switches}}},
              {"clock", Json{{"mono_ms", batch.Clock.MonoMs}, {"srv_offset_ms", batch.Clock.ServerOffMs}}}};
}

Json ToJSON(const TelemetryAck& ack) {
  Json out{{"accepted", ack.Accepted},
           {"events_found", ack.EventsFound},
           {"next_interval_s", ack.NextIntervalS},
           {"used_bytes", ack.UsedBytes},
           {"quota_bytes", ack.QuotaBytes},
           {"throttle_mbps", ack.ThrottleMbps},
           {"over_quota", ack.OverQuota},
           {"blocked", ack.Blocked},
           {"subscription", ack.Subscription},
           {"usage_source", ack.UsageSource}};
  base::PutIfNotEmpty(out, "period_end", ack.PeriodEnd);
  if (ack.ProbeIntervalS != 0) out["probe_interval_s"] = ack.ProbeIntervalS;
  if (ack.ProbeEpoch != 0) out["probe_epoch"] = ack.ProbeEpoch;
  return out;
}

base::Result<Batch> DecodeBatch(std::string_view text) {
  return base::DecodeRecord<Batch>(text, [](const nlohmann::json& object, Batch& batch) -> base::Error {
    const auto fields =
        Fields(object).Int("v", batch.V).Text("device", batch.Device).List("nodes", batch.Nodes, readNode).error();
    if (fields) return fields;
    if (auto err = readObject(object, "window", batch.Window, readWindow)) return err;
    if (auto err = readObject(object, "local", batch.Local, readLocal)) return err;
    return readObject(object, "clock", batch.Clock, readClock);
  });
}

base::Result<TelemetryAck> DecodeTelemetryAck(std::string_view text) {
  return base::DecodeRecord<TelemetryAck>(text, [](const nlohmann::json& object, TelemetryAck& ack) {
    return Fields(object)
        .Bool("accepted", ack.Accepted)
        .Int("events_found", ack.EventsFound)
        .Int("next_interval_s", ack.NextIntervalS)
        .Int64("used_bytes", ack.UsedBytes)
        .Int64("quota_bytes", ack.QuotaBytes)
        .Int("throttle_mbps", ack.ThrottleMbps)
        .Bool("over_quota", ack.OverQuota)
        .Bool("blocked", ack.Blocked)
        .Text("subscription", ack.Subscription)
        .Text("usage_source", ack.UsageSource)
        .Text("period_end", ack.PeriodEnd)
        .Int("probe_interval_s", ack.ProbeIntervalS)
        .Int64("probe_epoch", ack.ProbeEpoch)
        .error();
  });
}

}  // namespace brae::telemetry
