#include "policy/policy.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/addr.h"
#include "base/format.h"
#include "base/json.h"
#include "base/text.h"

namespace brae::policy {

const base::Error ErrSchemaInvalid{"policy: schema invalid"};
const base::Error ErrSignatureInvalid{"policy: signature invalid"};

namespace {

using Json = nlohmann::ordered_json;

constexpr std::int64_t kSecondsPerDay = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t daysFromCivil(std::int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const std::int64_t era = (year >= 0 ? year : year - 399) / 400;
  const auto year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<std::int64_t>(day_of_era) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civilFromDays(std::int64_t days) {
  days += 719468;
  const std::int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

bool daysInMonthOk(std::int64_t year, unsigned month, unsigned day) {
  static constexpr std::array<unsigned, 12> kDays{31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month < 1 || month > 12 || day < 1 || day > kDays[month - 1]) return false;
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return month != 2 || day <= 28 || leap;
}

// Reads exactly `width` decimal digits at `pos`.
std::optional<unsigned> digits(std::string_view text, std::size_t pos, std::size_t width) {
  if (pos + width > text.size()) return std::nullopt;
  unsigned value = 0;
  for (std::size_t i = pos; i < pos + width; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(text[i] - '0');
  }
  return value;
}

std::string twoDigits(unsigned value) {
  return {static_cast<char>('0' + value / 10 % 10), static_cast<char>('0' + value % 10)};
}

std::string sha256(std::string_view data) {
  std::string digest(32, '\0');
  unsigned int size = 0;
  EVP_Digest(data.data(), data.size(), reinterpret_cast<unsigned char*>(digest.data()), &size, EVP_sha256(), nullptr);
  return digest;
}

bool ed25519Verify(std::string_view public_key, std::string_view message, std::string_view signature) {
  if (public_key.size() != 32 || signature.size() != 64) return false;
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(public_key.data()), public_key.size()),
      EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!key || !ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1) return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                          reinterpret_cast<const unsigned char*>(message.data()), message.size()) == 1;
}

Json stringsOrNull(const std::optional<std::vector<std::string>>& list) {
  return list ? Json(*list) : Json(nullptr);
}

Json canonicalNode(const Node& node) {
  Json out{{"id", node.id}, {"entry", node.entry}, {"proto", stringsOrNull(node.protocols)}, {"w", node.weight}};
  base::PutIfNotEmpty(out, "region", node.region);
  base::PutIfNotEmpty(out, "asn", node.asn);
  if (!node.scenario_bias.empty()) {
    Json bias = Json::object();
    for (const auto& [scenario, value] : node.scenario_bias) bias[scenario] = value;
    out["bias"] = std::move(bias);
  }
  return out;
}

// Decoding -----------------------------------------------------------------------------------

base::Error readTime(const nlohmann::json& object, std::string_view name, Time& field) {
  const nlohmann::json* member = base::FindMember(object, name);
  if (member == nullptr || member->is_null()) return {};
  if (!member->is_string()) return base::Error("policy: " + std::string(name) + " is not a time");
  auto parsed = Time::Parse(member->get<std::string>());
  if (!parsed.ok()) return parsed.error();
  field = *parsed;
  return {};
}

// A list of strings that remembers whether it was there at all.
base::Error readOptionalTexts(const nlohmann::json& object, std::string_view name,
                              std::optional<std::vector<std::string>>& field) {
  const nlohmann::json* member = base::FindMember(object, name);
  if (member == nullptr || member->is_null()) return {};
  std::vector<std::string> texts;
  if (auto err = base::FieldReader(object).Texts(name, texts).error()) return err;
  field = std::move(texts);
  return {};
}

const nlohmann::json* objectMember(const nlohmann::json& object, std::string_view name, base::Error& err) {
  const nlohmann::json* member = base::FindMember(object, name);
  if (member == nullptr || member->is_null()) return nullptr;
  if (!member->is_object()) {
    err = base::Error("json: cannot decode " + std::string(member->type_name()) + " into member \"" +
                      std::string(name) + "\" of type object");
    return nullptr;
  }
  return member;
}

base::Error readNode(const nlohmann::json& value, Node& node) {
  if (!value.is_object()) return base::Error("json: cannot decode " + std::string(value.type_name()) + " into a node");
  base::FieldReader reader(value);
  reader.Text("id", node.id).Text("entry", node.entry).Number("w", node.weight).Text("region", node.region).Text(
      "asn", node.asn);
  if (auto err = reader.error()) return err;
  if (auto err = readOptionalTexts(value, "proto", node.protocols)) return err;
  base::Error err;
  if (const nlohmann::json* bias = objectMember(value, "bias", err)) {
    for (const auto& [scenario, weight] : bias->items()) {
      if (!weight.is_number()) return base::Error("json: bias of " + scenario + " is not a number");
      node.scenario_bias[scenario] = weight.get<double>();
    }
  }
  return err;
}

base::Error readPack(const nlohmann::json& object, Pack& pack) {
  base::FieldReader reader(object);
  reader.Int("version", pack.version).Text("signature", pack.signature);
  if (auto err = reader.error()) return err;
  if (auto err = readTime(object, "issued_at", pack.issued_at)) return err;
  if (auto err = readTime(object, "expires_at", pack.expires_at)) return err;
  if (const nlohmann::json* nodes = base::FindMember(object, "nodes"); nodes != nullptr && !nodes->is_null()) {
    std::vector<Node> list;
    if (auto err = base::FieldReader(object).List("nodes", list, readNode).error()) return err;
    pack.nodes = std::move(list);
  }
  base::Error err;
  if (const nlohmann::json* rules = objectMember(object, "rules", err)) {
    base::FieldReader rules_reader(*rules);
    rules_reader.Bool("direct_cn", pack.rules.direct_cn)
        .Bool("block_p2p", pack.rules.block_p2p)
        .Text("dns", pack.rules.dns)
        .Text("prefer", pack.rules.prefer)
        .Texts("bypass", pack.rules.bypass);
    if (auto rules_err = rules_reader.error()) return rules_err;
  }
  if (const nlohmann::json* telemetry = objectMember(object, "telemetry", err)) {
    if (auto t_err = base::FieldReader(*telemetry)
                         .Text("level", pack.telemetry.level)
                         .Int("interval_s", pack.telemetry.interval_s)
                         .error()) {
      return t_err;
    }
  }
  if (const nlohmann::json* ab = objectMember(object, "ab", err)) {
    if (auto ab_err = base::FieldReader(*ab).Text("cohort", pack.ab.cohort).error()) return ab_err;
    if (auto ab_err = readOptionalTexts(*ab, "features", pack.ab.features)) return ab_err;
  }
  return err;
}

// Bypass ranges ------------------------------------------------------------------------------

struct Range {
  base::IP network;
  int prefix = 0;
  std::string String() const { return network.String() + "/" + std::to_string(prefix); }
};

std::optional<Range> parseCIDR(std::string_view text) {
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const std::string_view address = text.substr(0, slash);
  const std::string_view bits = text.substr(slash + 1);
  const auto ip = base::IP::Parse(address);
  const bool v6_text = address.find(':') != std::string_view::npos;
  const int max_bits = v6_text ? 128 : 32;
  int prefix = -1;
  if (bits.empty() || bits.size() > 3 || (bits.size() > 1 && bits[0] == '0')) return std::nullopt;
  const auto [end, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), prefix);
  if (!ip || ec != std::errc() || end != bits.data() + bits.size() || prefix < 0 || prefix > max_bits) {
    return std::nullopt;
  }
  auto bytes = ip->Bytes();
  const int skipped = v6_text ? 0 : 96;  // IPv4 sits in the last four of the 16 bytes
  for (int bit = skipped + prefix; bit < 128; ++bit) {
    bytes[static_cast<std::size_t>(bit / 8)] &= static_cast<std::uint8_t>(~(0x80u >> (bit % 8)));
  }
  return Range{base::IP::V6(bytes), prefix};
}

}  // namespace

base::Result<Time> Time::Parse(std::string_view text) {
  const auto fail = [&] { return base::Error("policy: bad time " + base::Quote(text)); };
  const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
  const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      text[10] != 'T' || text[13] != ':' || text[16] != ':') {
    return fail();
  }
  if (!daysInMonthOk(*year, *month, *day) || *hour > 23 || *minute > 59 || *second > 59) return fail();
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < text.size() && text[pos] == '.') {
    std::size_t count = 0;
    for (++pos; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos, ++count) {
      if (count < 9) nanos = nanos * 10 + (text[pos] - '0');
    }
    if (count == 0) return fail();
    for (; count < 9; ++count) nanos *= 10;
  }
  std::int32_t offset = 0;
  if (pos < text.size() && text[pos] == 'Z') {
    ++pos;
  } else {
    const auto oh = digits(text, pos + 1, 2), om = digits(text, pos + 4, 2);
    if (pos >= text.size() || (text[pos] != '+' && text[pos] != '-') || !oh || !om || text[pos + 3] != ':' ||
        *oh > 23 || *om > 59) {
      return fail();
    }
    offset = static_cast<std::int32_t>((*oh * 60 + *om) * 60) * (text[pos] == '-' ? -1 : 1);
    pos += 6;
  }
  if (pos != text.size()) return fail();
  const std::int64_t local = daysFromCivil(*year, *month, *day) * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second;
  return Time{local - offset, nanos, offset};
}

std::string Time::String() const {
  const std::int64_t local = unix_seconds + offset_seconds;
  const std::int64_t days = (local >= 0 ? local : local - (kSecondsPerDay - 1)) / kSecondsPerDay;
  const auto of_day = static_cast<unsigned>(local - days * kSecondsPerDay);
  const Civil date = civilFromDays(days);
  std::string year = std::to_string(date.year);
  year.insert(0, year.size() < 4 ? 4 - year.size() : 0, '0');
  std::string out = year + "-" + twoDigits(date.month) + "-" + twoDigits(date.day) + "T" + twoDigits(of_day / 3600) +
                    ":" + twoDigits(of_day / 60 % 60) + ":" + twoDigits(of_day % 60);
  if (nanos != 0) {
    std::string fraction = std::to_string(nanos);
    fraction.insert(0, 9 - fraction.size(), '0');
    while (fraction.ends_with('0')) fraction.pop_back();
    out += "." + fraction;
  }
  if (offset_seconds == 0) return out + "Z";
  const unsigned magnitude = static_cast<unsigned>(offset_seconds < 0 ? -offset_seconds : offset_seconds) / 60;
  return out + (offset_seconds < 0 ? "-" : "+") + twoDigits(magnitude / 60) + ":" + twoDigits(magnitude % 60);
}

base::Result<std::string> canonicalBody(const Pack& pack) {
  Json nodes(nullptr);
  if (pack.nodes) {
    std::vector<Node> sorted = *pack.nodes;
    std::stable_sort(sorted.begin(), sorted.end(), [](const Node& a, const Node& b) { return a.id < b.id; });
    nodes = Json::array();
    for (const Node& node : sorted) nodes.push_back(canonicalNode(node));
  }
  Json rules{{"direct_cn", pack.rules.direct_cn}, {"block_p2p", pack.rules.block_p2p}, {"dns", pack.rules.dns}};
  base::PutIfNotEmpty(rules, "prefer", pack.rules.prefer);
  if (!pack.rules.bypass.empty()) rules["bypass"] = pack.rules.bypass;
  const Json body{{"version", pack.version},
                  {"issued_at", pack.issued_at.String()},
                  {"expires_at", pack.expires_at.String()},
                  {"nodes", std::move(nodes)},
                  {"rules", std::move(rules)},
                  {"telemetry", {{"level", pack.telemetry.level}, {"interval_s", pack.telemetry.interval_s}}},
                  {"ab", {{"cohort", pack.ab.cohort}, {"features", stringsOrNull(pack.ab.features)}}}};
  return base::EncodeJSON(body);
}

base::Error Verify(std::string_view public_key, const Pack& pack) {
  if (pack.signature.empty()) return ErrSignatureInvalid;
  const auto signature = base::Base64Decode(pack.signature);
  if (!signature) return base::Errorf("%w: bad base64", ErrSignatureInvalid);
  auto body = canonicalBody(pack);
  if (!body.ok()) return body.error();
  if (!ed25519Verify(public_key, sha256(*body), *signature)) return ErrSignatureInvalid;
  return {};
}

base::Result<std::string> Sign(const Pack& pack, std::string_view private_seed) {
  auto body = canonicalBody(pack);
  if (!body.ok()) return body.error();
  const std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(private_seed.data()), private_seed.size()),
      EVP_PKEY_free);
  const std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  const std::string digest = sha256(*body);
  std::string signature(64, '\0');
  std::size_t size = signature.size();
  if (!key || !ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &size,
                     reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) != 1) {
    return base::Error("policy: cannot sign with this key");
  }
  return base::Base64Encode(signature);
}

base::Result<Pack> Unmarshal(std::string_view data, std::string_view public_key) {
  if (data.size() > kMaxPackBytes) {
    return base::Errorf("policy: pack is %d bytes, exceeds %d", data.size(), kMaxPackBytes);
  }
  const auto decoded = base::DecodeJSON(data);
  if (!decoded) return base::Error("policy: pack is not valid JSON");
  Pack pack;
  if (!decoded->is_null()) {
    if (!decoded->is_object()) return base::Error("policy: pack is not a JSON object");
    if (auto err = readPack(*decoded, pack)) return err;
  }
  if (auto err = Verify(public_key, pack)) return err;
  return pack;
}

base::Result<std::vector<std::string>> NormalizeBypass(const std::vector<std::string>& list) {
  if (list.empty()) return std::vector<std::string>{"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"};
  if (list.size() > kMaxBypass) return base::Errorf("%w: bypass list longer than %d", ErrSchemaInvalid, kMaxBypass);
  std::vector<std::string> out;
  for (const std::string& entry : list) {
    const auto range = parseCIDR(entry);
    if (!range) return base::Errorf("%w: bad bypass %q", ErrSchemaInvalid, entry);
    const std::string canonical = range->String();
    if (range->prefix < kMinBypassPrefix) {
      return base::Errorf("%w: bypass %s is too broad", ErrSchemaInvalid, canonical);
    }
    if (std::find(out.begin(), out.end(), canonical) == out.end()) out.push_back(canonical);
  }
  return out;
}

}  // namespace brae::policy
