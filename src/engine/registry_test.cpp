#include "engine/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "engine/engine.h"
#include "engine/engine_fakes_test.h"
#include "engine/node_json.h"

namespace brae::engine {
namespace {

using testing::Node;

std::vector<std::string> Ids(const std::vector<NodeSpec>& nodes) {
  std::vector<std::string> ids;
  for (const auto& node : nodes) ids.push_back(node.id);
  return ids;
}

std::vector<std::pair<std::string, std::string>> NodeProtocols(const std::vector<Cand>& cands) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& cand : cands) out.emplace_back(cand.node, cand.protocol);
  return out;
}

TEST(RegistryTest, SetRefusesTheFirstInvalidEntryAndKeepsTheOldContents) {
  auto no_entry = Node("a", 0.5);
  no_entry.entry.clear();
  no_entry.protocols.clear();  // the entry is checked first
  auto no_protocols = Node("a", 0.5);
  no_protocols.protocols.clear();

  struct Case {
    std::vector<NodeSpec> nodes;
    std::string want;
  };
  const std::vector<Case> cases = {
      {{Node("", 0.5)}, "engine: node without id"},
      {{no_entry}, R"(engine: node "a" without entry)"},
      {{no_protocols}, R"(engine: node "a" has no protocols)"},
      {{Node("a", 0.5), Node("b", 0.5), Node("a", 2)}, R"(engine: duplicate node "a")"},
      {{Node("a", 1.5)}, R"(engine: node "a" weight 1.5 out of range)"},
      {{Node("a", -0.25)}, R"(engine: node "a" weight -0.25 out of range)"},
      {{Node("a", std::numeric_limits<double>::quiet_NaN())},
       R"(engine: node "a" weight NaN out of range)"},
      {{Node("ok", 0.5), Node("x\ty", 7)}, R"(engine: node "x\ty" weight 7 out of range)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    NodeRegistry registry;
    ASSERT_FALSE(registry.Set({Node("old", 0.3)}));
    const base::Error err = registry.Set(c.nodes);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_THAT(Ids(registry.List()), ::testing::ElementsAre("old"));
    EXPECT_EQ(registry.Version(), 1);
  }
}

TEST(RegistryTest, BoundaryWeightsAndEmptyListsAreValid) {
  NodeRegistry registry;
  EXPECT_FALSE(registry.Set({Node("zero", 0), Node("one", 1)}));
  EXPECT_THAT(Ids(registry.List()), ::testing::ElementsAre("zero", "one"));
  EXPECT_FALSE(registry.Set({}));
  EXPECT_TRUE(registry.List().empty());
  EXPECT_EQ(registry.Version(), 2);
}

TEST(RegistryTest, CandidatesUseThePreferredProtocolWhereServed) {
  NodeRegistry registry;
  ASSERT_FALSE(registry.Set({Node("hy", 0.5, {"hy2"}), Node("both", 0.5, {"hy2", "reality"}),
                             Node("re", 0.5, {"reality", "hy2"})}));
  using P = std::pair<std::string, std::string>;
  struct Case {
    std::string prefer;
    std::vector<P> want;
  };
  for (const Case& c : {Case{"", {P{"both", "hy2"}, P{"hy", "hy2"}, P{"re", "reality"}}},
                        Case{"reality", {P{"both", "reality"}, P{"hy", "hy2"}, P{"re", "reality"}}},
                        Case{"hy2", {P{"both", "hy2"}, P{"hy", "hy2"}, P{"re", "hy2"}}},
                        Case{"quic", {P{"both", "hy2"}, P{"hy", "hy2"}, P{"re", "reality"}}}}) {
    SCOPED_TRACE(c.prefer);
    EXPECT_EQ(NodeProtocols(registry.Candidates(c.prefer)), c.want);
  }
}

TEST(RegistryTest, CandidatesByWeightThenNodeId) {
  NodeRegistry registry;
  ASSERT_FALSE(registry.Set({Node("m", 0.2), Node("z", 0.7), Node("b", 0.2), Node("a", 0.7),
                             Node("c", 0.9)}));
  std::vector<std::string> order;
  for (const auto& cand : registry.Candidates("")) order.push_back(cand.node);
  EXPECT_THAT(order, ::testing::ElementsAre("c", "a", "z", "b", "m"));
  EXPECT_THAT(Ids(registry.List()), ::testing::ElementsAre("m", "z", "b", "a", "c"));
}

bandit::Snapshot ArmsOf(const std::string& node, double alpha, double beta, std::int64_t samples) {
  bandit::Snapshot arms;
  arms[node].emplace("S1", bandit::Arm{.node = node,
                                        .scenario = "S1",
                                                          .alpha = alpha,
                                                          .beta = beta,
                                                          .samples = samples});
  return arms;
}

TEST(RegistryTest, RankLowersNodesWithAPoorRecord) {
  struct Case {
    const char* name;
    double weight;
    double alpha, beta;
    std::int64_t samples;
    double want;
  };
  const std::vector<Case> cases = {
      {"mean 0.2 scales", 0.5, 1, 4, 5, 0.1},
      {"floor of 0.01", 0.03, 1, 4, 5, 0.01},
      {"zero is raised to the floor", 0, 1, 4, 5, 0.01},
      {"too few samples", 0.5, 1, 4, 4, 0.5},
      {"mean 0.8 is good enough", 0.5, 4, 1, 9, 0.5},
      {"empty arm counts as 0.5", 0.5, 0, 0, 5, 0.25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto ranked = Rank({{"x", "hy2", c.weight}, {"y", "hy2", 0.001}},
                             ArmsOf("x", c.alpha, c.beta, c.samples));
    ASSERT_EQ(ranked.size(), 2u);
    EXPECT_EQ(ranked[0].node, "x");
    EXPECT_DOUBLE_EQ(ranked[0].weight, c.want);
  }
}

TEST(RegistryTest, RankReordersAndLeavesSinglesAlone) {
  const auto arms = ArmsOf("a", 1, 4, 5);
  const auto ranked = Rank({{"a", "hy2", 0.9}, {"c", "hy2", 0.3}, {"b", "hy2", 0.3}}, arms);
  ASSERT_EQ(ranked.size(), 3u);
  EXPECT_EQ(ranked[0].node, "b");
  EXPECT_EQ(ranked[1].node, "c");
  EXPECT_EQ(ranked[2].node, "a");
  EXPECT_DOUBLE_EQ(ranked[2].weight, 0.9 * 0.2);

  const auto single = Rank({{"a", "hy2", 0.9}}, arms);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].weight, 0.9);
  EXPECT_TRUE(Rank({}, arms).empty());
}

TEST(RegistryTest, EngineWithoutRegistry) {
  const auto engine = Engine::New(nullptr);
  EXPECT_TRUE(engine->Nodes().empty());
  EXPECT_TRUE(engine->RegisteredCandidates("hy2").empty());
  auto [text, err] = engine->ExportConnectRegistered("");
  EXPECT_EQ(err.Text(), "engine: no nodes registered");
  EXPECT_EQ(text, engine->ExportStatus());
  EXPECT_EQ(text,
            R"({"state":"idle","node":"","protocol":"","rtt_ms":0,"reason":"","mode":"auto",)"
            R"("socks_port":0,"tcp_connect_ms":0,"tls_handshake_ms":0,"first_byte_ms":0})");

  EXPECT_FALSE(engine->SetNodes({Node("jp-01", 0.35), Node("us-01", 0.25)}));
  EXPECT_THAT(Ids(engine->Nodes()), ::testing::ElementsAre("jp-01", "us-01"));
  EXPECT_EQ(engine->SetNodes({Node("jp-01", 0.35), Node("jp-01", 0.25)}).Text(),
            R"(engine: duplicate node "jp-01")");
  EXPECT_THAT(Ids(engine->Nodes()), ::testing::ElementsAre("jp-01", "us-01"));
}

TEST(RegistryTest, NodeSpecJSON) {
  NodeSpec full = Node("jp-01", 0.35);
  full.region = "JP";
  full.asn = "AS16509";
  full.name = "东京";
  const std::vector<NodeSpec> nodes = {full, Node("us-01", 0.25, {"hy2", "reality"})};
  const std::string text = EncodeNodeSpecs(nodes);
  EXPECT_EQ(text,
            R"([{"id":"jp-01","entry":"203.0.113.1:8443","region":"JP","asn":"AS16509",)"
            R"("protocols":["hy2"],"weight":0.35,"name":"东京"},)"
            R"({"id":"us-01","entry":"203.0.113.1:8443","protocols":["hy2","reality"],"weight":0.25}])");
  const auto decoded = DecodeNodeSpecs(text);
  ASSERT_TRUE(decoded.ok()) << decoded.error().Text();
  EXPECT_EQ(EncodeNodeSpecs(*decoded), text);

  const auto loose = DecodeNodeSpecs(
      R"([{"ID":"a","Entry":"h:1","protocols":null,"weight":null,"extra":true,"region":null}])");
  ASSERT_TRUE(loose.ok()) << loose.error().Text();
  EXPECT_EQ((*loose)[0].id, "a");
  EXPECT_EQ((*loose)[0].entry, "h:1");
  EXPECT_TRUE((*loose)[0].protocols.empty());
  EXPECT_TRUE(DecodeNodeSpecs("null").ok());

  for (const char* bad : {R"([{"id":1}])", R"([{"weight":"0.5"}])", R"([{"protocols":"hy2"}])",
                          R"([{"protocols":[1]}])", R"({"id":"a"})", "[", R"([5])"}) {
    SCOPED_TRACE(bad);
    const auto result = DecodeNodeSpecs(bad);
    EXPECT_FALSE(result.ok());
    EXPECT_TRUE(result.error().Text().starts_with("engine: ")) << result.error().Text();
  }
  EXPECT_EQ(base::EncodeJSON(ToJSON(Cand{"jp-01", "hy2", 0.5})),
            R"({"node":"jp-01","protocol":"hy2","weight":0.5})");
}

}  // namespace
}  // namespace brae::engine
