#include "base/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace brae::base {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

TEST(EncodeJSONTest, Strings) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"<a&b>", R"("\u003ca\u0026b\u003e")"},
      {"\u2028\u2029", R"("\u2028\u2029")"},
      {"a\xff" "b", R"("a\ufffdb")"},
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // a surrogate is three bad bytes
      {"\xe4\xb8", R"("\ufffd\ufffd")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\"\\\n\r\t\b\f", R"("\"\\\n\r\t\b\f")"},
      {"\x7f/'", "\"\x7f/'\""},
      {"中文 é 😀", "\"中文 é 😀\""},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeJSON(json(c.text)), c.want) << c.text;
}

TEST(EncodeJSONTest, Floats) {
  struct Case {
    double value;
    std::string want;
  };
  const Case cases[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {3.14159, "3.14159"},
      {123456789.0, "123456789"},
      {1e20, "100000000000000000000"},
      {123456789012345678.0, "123456789012345680"},
      {0.000001, "0.000001"},
      {0.0000012345, "0.0000012345"},
      {1e-7, "1e-7"},
      {-1.5e-9, "-1.5e-9"},
      {1e-100, "1e-100"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {std::nan(""), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeJSON(json(c.value)), c.want) << c.want;
}

TEST(EncodeJSONTest, ScalarsAndContainers) {
  struct Case {
    json value;
    std::string want;
  };
  const Case cases[] = {
      {nullptr, "null"},
      {true, "true"},
      {false, "false"},
      {-5, "-5"},
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {json::array(), "[]"},
      {json::object(), "{}"},
      {json::array({1, "a", nullptr, json::array({2.5})}), R"([1,"a",null,[2.5]])"},
      {json{{"b", 1}, {"a", json{{"z", true}, {"<k>", 0}}}, {"B", 3}},
       R"({"B":3,"a":{"\u003ck\u003e":0,"z":true},"b":1})"},
      {json::binary({0x00, 0x01, 0x02, 0xff}), R"("AAEC/w==")"},
      {json::binary({0xff, 0xff}), R"("//8=")"},
      {json::binary({1, 2, 3}), R"("AQID")"},
      {json::binary({}), R"("")"},
  };
  for (const Case& c : cases) EXPECT_EQ(EncodeJSON(c.value), c.want) << c.want;
}

TEST(EncodeJSONTest, OrderedKeepsInsertionOrder) {
  ordered_json value;
  value["zeta"] = 1;
  value["alpha"] = ordered_json{{"y", "<"}, {"x", 2}};
  value["Mid"] = ordered_json::array({0.5});
  EXPECT_EQ(EncodeJSON(value), R"({"zeta":1,"alpha":{"y":"\u003c","x":2},"Mid":[0.5]})");
}

TEST(DecodeJSONTest, NeverThrows) {
  struct Case {
    std::string text;
    bool valid;
    bool object;
  };
  const Case cases[] = {
      {R"({"a": [1, 2.5, "x"]})", true, true},
      {" [1] ", true, false},
      {"null", true, false},
      {"", false, false},
      {"{", false, false},
      {"{} x", false, false},
      {"{\"a\": \"\xff\"}", false, false},
      {"[1,]", false, false},
      {"{'a': 1}", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeJSON(c.text).has_value(), c.valid) << c.text;
    EXPECT_EQ(DecodeJSONObject(c.text).has_value(), c.object) << c.text;
  }
}

TEST(DecodeJSONTest, RefusesDeepNestingBeforeBuildingAnything) {
  const auto arrays = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  const auto objects = [](int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += R"({"a":)";
    return text + "1" + std::string(depth, '}');
  };
  const std::string too_deep = "json: nested deeper than 32 levels";
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"32 arrays", arrays(32), ""},
      {"33 arrays", arrays(33), too_deep},
      {"32 objects", objects(32), ""},
      {"33 objects", objects(33), too_deep},
      {"brackets inside strings do not count", R"(["[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"[["])", ""},
      {"an escaped backslash ends no string early", R"(["\\", "{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{{"])", ""},
      {"closing brackets first do not hide depth", "]]]]" + arrays(40), too_deep},
      // The mirror blob of the review: half a million levels inside "serial".
      {"half a million levels", R"({"serial":)" + arrays(500'000) + "}", too_deep},
  };
  for (const Case& c : cases) {
    const auto parsed = ParseJSON(c.text);
    EXPECT_EQ(parsed.ok() ? std::string() : parsed.error().Text(), c.error) << c.name;
    EXPECT_EQ(DecodeJSON(c.text).has_value(), c.error.empty()) << c.name;
  }
  struct Record {
    std::int64_t serial = 0;
  };
  const auto record = DecodeRecord<Record>(R"({"serial":)" + arrays(100'000) + "}", [](const json& object, Record& r) {
    return FieldReader(object).Int("serial", r.serial).error();
  });
  ASSERT_FALSE(record.ok());
  EXPECT_EQ(record.error().Text(), too_deep);
}

TEST(DecodeJSONTest, EncodedFormReadsBack) {
  const json value = {{"text", "<\u2028 中 \x01>"}, {"n", -7}, {"f", 1e-7}, {"list", {1.5, true}}};
  const auto decoded = DecodeJSON(EncodeJSON(value));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, value);
}

TEST(FindMemberTest, ExactThenLastCaseInsensitive) {
  const json object = {{"Name", 1}, {"nAme", 2}, {"name", 3}, {"x", "s"}, {"É", 4}};
  struct Case {
    std::string name;
    std::optional<int> want;
  };
  const Case cases[] = {
      {"name", 3}, {"Name", 1}, {"nAme", 2},
      {"NAME", 3},  // no exact match: the last of "Name", "nAme", "name" in member order
      {"é", {}},    // only ASCII letters fold
      {"missing", {}},
  };
  for (const Case& c : cases) {
    const json* member = FindMember(object, c.name);
    if (!c.want) {
      EXPECT_EQ(member, nullptr) << c.name;
      continue;
    }
    ASSERT_NE(member, nullptr) << c.name;
    EXPECT_EQ(*member, *c.want) << c.name;
  }

  const json other = {{"Key", 1}, {"kEY", 2}};  // sorted: "Key" < "kEY"
  ASSERT_NE(FindMember(other, "key"), nullptr);
  EXPECT_EQ(*FindMember(other, "key"), 2);
  EXPECT_EQ(FindMember(json::array({1}), "0"), nullptr);
  EXPECT_EQ(FindMember(json("name"), "name"), nullptr);
}

TEST(StringMemberTest, OnlyStrings) {
  const json object = {{"Host", "example.com"}, {"port", 443}, {"empty", ""}};
  EXPECT_EQ(StringMember(object, "host"), "example.com");
  EXPECT_EQ(StringMember(object, "port"), "");
  EXPECT_EQ(StringMember(object, "absent"), "");
  EXPECT_EQ(StringMember(json::array(), "host"), "");
}

}  // namespace
}  // namespace brae::base

namespace brae::base {
namespace {

struct Record {
  std::string name = "kept";
  std::int64_t serial = 7;
  bool on = false;
  double weight = 0;
  std::vector<std::string> tags{"old"};
};

Error ReadRecord(const nlohmann::json& object, Record& record) {
  return FieldReader(object)
      .Text("name", record.name)
      .Int("serial", record.serial)
      .Bool("on", record.on)
      .Number("weight", record.weight)
      .Texts("tags", record.tags)
      .error();
}

TEST(FieldReader, DecodesTheWayOutsideDocumentsAreRead) {
  const auto record = DecodeRecord<Record>(
      R"({"NAME":"a","name":"b","Serial":9,"on":true,"weight":1,"tags":["x",null],"other":[1]})",
      ReadRecord);
  ASSERT_TRUE(record.ok()) << record.error().Text();
  EXPECT_EQ(record->name, "b");  // the exact match wins
  EXPECT_EQ(record->serial, 9);
  EXPECT_TRUE(record->on);
  EXPECT_EQ(record->weight, 1.0);
  EXPECT_EQ(record->tags, (std::vector<std::string>{"x", ""}));

  const auto nulls = DecodeRecord<Record>(R"({"name":null,"tags":null})", ReadRecord);
  ASSERT_TRUE(nulls.ok());
  EXPECT_EQ(nulls->name, "kept");
  EXPECT_EQ(nulls->tags, (std::vector<std::string>{"old"}));
}

TEST(FieldReader, WrongTypesAreErrors) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"name":5})", "json: cannot decode number into member \"name\" of type string"},
      {R"({"serial":1.5})", "json: cannot decode 1.5 into member \"serial\" of type integer"},
      {R"({"serial":"1"})", "json: cannot decode \"1\" into member \"serial\" of type integer"},
      // Other values are named by their type: an error text never carries a whole outside value.
      {R"({"serial":[[[1]]]})", "json: cannot decode array into member \"serial\" of type integer"},
      {R"({"serial":{"a":1}})", "json: cannot decode object into member \"serial\" of type integer"},
      {R"({"serial":")" + std::string(33, 'x') + R"("})",
       "json: cannot decode string into member \"serial\" of type integer"},
      {R"({"serial":18446744073709551615})", "json: number 18446744073709551615 overflows member \"serial\""},
      {R"({"on":"yes"})", "json: cannot decode string into member \"on\" of type bool"},
      {R"({"tags":"x"})", "json: cannot decode string into member \"tags\" of type array"},
      {R"({"tags":[1]})", "json: cannot decode number into an element of \"tags\" of type string"},
      {R"([])", "json: cannot decode array into an object"},
      {R"({)", "json: not a valid JSON text"},
  };
  for (const auto& [text, want] : cases) {
    const auto record = DecodeRecord<Record>(text, ReadRecord);
    ASSERT_FALSE(record.ok()) << text;
    EXPECT_EQ(record.error().Text(), want) << text;
  }
}

}  // namespace
}  // namespace brae::base
