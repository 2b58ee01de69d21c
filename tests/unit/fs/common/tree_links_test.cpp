// The shared linker: one table of placements per case and the tree it must give, drawn as
// "record[children...]" from each record that is nobody's child; the loop rule (self-parents,
// loops of two and three, a loop at the top of a long chain), orphan folders, both chain orders,
// a stop part-way; and the bounded walk along a chain.
#include "fs/common/tree_links.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace quillon {
namespace {

using P = Placement;

// The linked tree drawn from every record that is nobody's child, in position order. A record
// met twice is drawn as "!" and ends its chain (the links would loop).
std::string draw(const LinkedTree &tree) {
  const std::size_t n = tree.links.size();
  const auto chain = [&](std::size_t folder) {
    std::vector<std::size_t> out;
    for (LinkKey c = tree.links[folder].firstChild; c != kNoLink && out.size() <= n;
         c = tree.links[static_cast<std::size_t>(c)].nextSibling) {
      out.push_back(static_cast<std::size_t>(c));
    }
    return out;
  };
  std::vector<bool> isChild(n, false);
  for (std::size_t k = 0; k < n; ++k) {
    for (const std::size_t c : chain(k)) {
      isChild[c] = true;
    }
  }
  std::vector<bool> drawn(n, false);
  std::function<std::string(std::size_t)> one = [&](std::size_t k) -> std::string {
    if (drawn[k]) {
      return "!";
    }
    drawn[k] = true;
    std::string inner;
    for (const std::size_t c : chain(k)) {
      const std::string child = one(c);
      inner += (inner.empty() ? "" : " ") + child;
      if (child == "!") {
        break;
      }
    }
    return std::to_string(k) + (inner.empty() ? "" : "[" + inner + "]");
  };
  std::string out;
  for (std::size_t k = 0; k < n; ++k) {
    if (!isChild[k]) {
      out += (out.empty() ? "" : " ") + one(k);
    }
  }
  return out;
}

std::vector<std::size_t> cutOnes(const LinkedTree &tree) {
  std::vector<std::size_t> out;
  for (std::size_t k = 0; k < tree.cut.size(); ++k) {
    if (tree.cut[k]) {
      out.push_back(k);
    }
  }
  return out;
}

struct LinkCase {
  const char *what;
  std::vector<Placement> placements;
  ChildOrder order;
  std::optional<std::size_t> orphanFolder;
  std::string shape;
  std::vector<std::size_t> cut;
};

void PrintTo(const LinkCase &c, std::ostream *os) { *os << c.what; }

class TreeLinksTest : public ::testing::TestWithParam<LinkCase> {};

TEST_P(TreeLinksTest, GivesTheShape) {
  LinkRules rules;
  rules.order = GetParam().order;
  rules.orphanFolder = GetParam().orphanFolder;
  const LinkedTree tree = linkTree(GetParam().placements, rules);
  EXPECT_EQ(draw(tree), GetParam().shape);
  EXPECT_EQ(cutOnes(tree), GetParam().cut);
}

// A chain of eight folders, each under the next, whose top names the bottom: a loop at the end of
// a long walk. Record 9 is the orphan folder.
std::vector<Placement> longLoop() {
  std::vector<Placement> p = {P::none()};
  for (std::size_t k = 1; k < 8; ++k) {
    p.push_back(P::childOf(k + 1));
  }
  p.push_back(P::childOf(1));
  p.push_back(P::childOf(0));
  return p;
}

constexpr auto kVisit = ChildOrder::Visit;
constexpr auto kReverse = ChildOrder::Reverse;

INSTANTIATE_TEST_SUITE_P(
    Shapes, TreeLinksTest,
    ::testing::Values(
        LinkCase{"plain_tree",
                 {P::none(), P::childOf(0), P::childOf(0), P::childOf(1)},
                 kVisit,
                 {},
                 "0[1[3] 2]",
                 {}},
        LinkCase{"plain_tree_reversed",
                 {P::none(), P::childOf(0), P::childOf(0), P::childOf(1)},
                 kReverse,
                 {},
                 "0[2 1[3]]",
                 {}},
        LinkCase{"children_of_one_folder",
                 {P::none(), P::childOf(0), P::childOf(0), P::childOf(0), P::inFront(0)},
                 kVisit,
                 {},
                 "0[4 1 2 3]",
                 {}},
        LinkCase{"orphans_newest_first",
                 {P::none(), P::childOf(0), P::inFront(4), P::inFront(4), P::childOf(0)},
                 kVisit,
                 4,
                 "0[1 4[3 2]]",
                 {}},
        LinkCase{"parent_outside_the_table",
                 {P::none(), P::childOf(99), P::inFront(42)},
                 kVisit,
                 {},
                 "0 1 2",
                 {}},
        LinkCase{
            "own_parent", {P::none(), P::childOf(1), P::childOf(0)}, kVisit, 2, "0[2[1]]", {1}},
        LinkCase{"own_parent_without_orphan_folder",
                 {P::none(), P::childOf(1), P::childOf(1)},
                 kReverse,
                 {},
                 "0 1[2]",
                 {1}},
        LinkCase{"loop_of_two",
                 {P::none(), P::childOf(2), P::childOf(1), P::childOf(1), P::childOf(0)},
                 kVisit,
                 4,
                 "0[4[1[2 3]]]",
                 {1}},
        LinkCase{
            "loop_of_three_with_a_tail",
            {P::none(), P::childOf(3), P::childOf(4), P::childOf(2), P::childOf(3), P::childOf(0)},
            kVisit,
            5,
            "0[5[3[1 4[2]]]]",
            {3}},
        LinkCase{"loop_at_the_top_of_a_long_chain",
                 longLoop(),
                 kVisit,
                 9,
                 "0[9[1[8[7[6[5[4[3[2]]]]]]]]]",
                 {1}},
        LinkCase{"orphan_folder_below_a_loop",
                 {P::none(), P::childOf(2), P::childOf(1), P::childOf(1)},
                 kVisit,
                 3,
                 "0 1[2 3]",
                 {1}},
        LinkCase{"loop_through_a_front_placement",
                 {P::none(), P::inFront(2), P::childOf(1), P::childOf(0)},
                 kReverse,
                 3,
                 "0[3[1[2]]]",
                 {1}}),
    [](const auto &info) { return std::string(info.param.what); });

TEST(TreeLinks, AStopLeavesTheRestUnlinked) {
  LinkRules rules;
  std::vector<std::size_t> visited;
  rules.visit = [&](std::size_t k) {
    visited.push_back(k);
    return k < 2;
  };
  const std::vector<Placement> p = {P::none(), P::childOf(0), P::childOf(0), P::childOf(1)};
  EXPECT_EQ(draw(linkTree(p, rules)), "0[1] 2 3");
  EXPECT_EQ(visited, (std::vector<std::size_t>{0, 1, 2}));
}

// A chain a million records deep is walked without recursion, and its far end closing a loop is
// still found.
TEST(TreeLinks, AVeryLongChainIsLinkedWhole) {
  constexpr std::size_t kDepth = 1'000'000;
  std::vector<Placement> p(kDepth);
  for (std::size_t k = 1; k < kDepth; ++k) {
    p[k] = P::childOf(k - 1);
  }
  p[0] = P::childOf(kDepth - 1);
  const LinkedTree tree = linkTree(p, LinkRules{});
  EXPECT_EQ(cutOnes(tree), std::vector<std::size_t>{0});
  EXPECT_EQ(tree.links[0].firstChild, 1);
  EXPECT_EQ(tree.links[kDepth - 2].firstChild, static_cast<LinkKey>(kDepth - 1));
  EXPECT_EQ(tree.links[kDepth - 1].firstChild, kNoLink); // the cut record is not linked below it
}

TEST(TreeLinks, ChainWalksEndAtTheEndAnUnknownKeyARepeatOrTheBound) {
  const std::map<LinkKey, LinkKey> next = {{10, 11}, {11, 12}, {12, kNoLink},
                                           {20, 21}, {21, 20}, {30, 99}};
  const auto nextOf = [&](LinkKey k) -> std::optional<LinkKey> {
    const auto it = next.find(k);
    return it == next.end() ? std::nullopt : std::optional<LinkKey>(it->second);
  };
  EXPECT_EQ(chainKeys(10, 100, nextOf), (std::vector<LinkKey>{10, 11, 12}));
  EXPECT_EQ(chainKeys(20, 100, nextOf), (std::vector<LinkKey>{20, 21}));
  EXPECT_EQ(chainKeys(30, 100, nextOf), std::vector<LinkKey>{30});
  EXPECT_EQ(chainKeys(10, 2, nextOf), (std::vector<LinkKey>{10, 11}));
  EXPECT_TRUE(chainKeys(kNoLink, 100, nextOf).empty());
}

} // namespace
} // namespace quillon
