#include "platform/http_connection_budget.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/captured_log.h"

namespace relvane::platform {
namespace {

// A connection that records its closing, as a session's close() would.
struct Conn final : ConnectionBudget::Member {
  Conn(ConnectionBudget& b, std::string n, std::vector<std::string>& closedLog)
      : budget(b), name(std::move(n)), closed(closedLog) {}
  void close() override {
    closed.push_back(name);
    budget.leave(*this);
  }
  ConnectionBudget& budget;
  std::string name;
  std::vector<std::string>& closed;
};

// Drives a budget through a script: "+name" a connection arrives (waiting,
// as a session does at once), "bname" it has a request in hand, "wname" it
// waits again, "-name" it closes itself. What each arrival met is noted.
struct Script {
  explicit Script(std::size_t bound) : budget(bound) {}
  ConnectionBudget budget;
  std::vector<std::string> closed;
  std::vector<std::unique_ptr<Conn>> conns;
  std::vector<std::string> refusedNames;

  Conn& find(const std::string& name) {
    for (auto& c : conns)
      if (c->name == name) return *c;
    throw std::runtime_error("no connection " + name);
  }
  void run(const std::vector<std::string>& steps) {
    for (const auto& s : steps) {
      std::string name = s.substr(1);
      switch (s[0]) {
        case '+':
          if (!budget.admit()) {
            refusedNames.push_back(name);
            break;
          }
          conns.push_back(std::make_unique<Conn>(budget, name, closed));
          budget.join(*conns.back());
          budget.waiting(*conns.back());
          break;
        case 'b': budget.busy(find(name)); break;
        case 'w': budget.waiting(find(name)); break;
        case '-': find(name).close(); break;
      }
    }
  }
};

TEST(ConnectionBudget, EvictionOrder) {
  struct Case {
    const char* name;
    std::size_t bound;
    std::vector<std::string> steps;
    std::vector<std::string> displaced;  // in order
    std::vector<std::string> refused;
    std::size_t open;
  };
  const std::vector<Case> cases = {
      {"under the bound nothing is closed", 3, {"+a", "+b", "+c"}, {}, {}, 3},
      {"the longest waiting goes first", 2, {"+a", "+b", "+c", "+d"}, {"a", "b"}, {}, 2},
      {"waiting again starts a new turn", 2, {"+a", "+b", "ba", "wa", "+c"}, {"b"}, {}, 2},
      {"a request in hand is never displaced", 2, {"+a", "+b", "ba", "+c", "+d"}, {"b", "c"}, {}, 2},
      {"all busy: the new one is refused", 2, {"+a", "+b", "ba", "bb", "+c", "+d"}, {}, {"c", "d"}, 2},
      {"a closed one makes room", 2, {"+a", "+b", "-a", "+c"}, {}, {}, 2},
      {"busy twice, waiting twice", 2, {"+a", "+b", "ba", "ba", "wb", "wb", "+c"}, {"b"}, {}, 2},
      {"a bound of one", 1, {"+a", "+b", "bb", "+c"}, {"a"}, {"c"}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::CapturedLog log;
    Script s(c.bound);
    s.run(c.steps);
    std::vector<std::string> displaced;
    for (const auto& n : s.closed)
      if (std::find(c.steps.begin(), c.steps.end(), "-" + n) == c.steps.end()) displaced.push_back(n);
    EXPECT_EQ(displaced, c.displaced);
    EXPECT_EQ(s.refusedNames, c.refused);
    EXPECT_EQ(s.budget.open(), c.open);
    EXPECT_EQ(s.budget.displaced(), c.displaced.size());
    EXPECT_EQ(s.budget.refused(), c.refused.size());
  }
}

TEST(ConnectionBudget, WaitingNowFollowsTheMembers) {
  Script s(4);
  s.run({"+a", "+b", "+c"});
  EXPECT_EQ(s.budget.waitingNow(), 3u);
  s.run({"ba", "bb", "ba"});
  EXPECT_EQ(s.budget.waitingNow(), 1u);
  s.run({"wa", "wa", "-c"});
  EXPECT_EQ(s.budget.waitingNow(), 1u);
}

// One line when the bound is reached, one with the counts when the open
// connections fall to three quarters of it; displacing at the bound does
// not end the episode.
TEST(ConnectionBudget, EpisodesAreLoggedOnceWithTheirCounts) {
  testing::CapturedLog log;
  Script s(4);
  s.run({"+a", "+b", "+c", "+d", "ba", "bb"});
  EXPECT_EQ(log.count("HTTP connection"), 0u);
  // c and d make room for e and f; then everyone is busy and g, h are refused.
  s.run({"+e", "+f", "be", "bf", "+g", "+h"});
  EXPECT_EQ(s.closed, (std::vector<std::string>{"c", "d"}));
  EXPECT_EQ(s.refusedNames, (std::vector<std::string>{"g", "h"}));
  EXPECT_EQ(log.count("HTTP connection limit of 4 reached: closing the connections that wait longest"), 1u)
      << log.dump();
  EXPECT_EQ(log.count("below the limit"), 0u);
  // Three open is three quarters of the bound: the episode ends.
  s.run({"-a"});
  EXPECT_EQ(log.count("HTTP connections below the limit again: 2 closed to make room, 2 refused"), 1u) << log.dump();
  // A new episode counts afresh.
  s.run({"+i", "bi", "+j"});
  EXPECT_EQ(log.count("HTTP connection limit of 4 reached"), 2u);
  s.run({"-b"});
  EXPECT_EQ(log.count("HTTP connections below the limit again: 0 closed to make room, 1 refused"), 1u) << log.dump();
  EXPECT_EQ(log.count("HTTP connection"), 4u) << log.dump();
}

TEST(ConnectionBudget, CloseAllClosesEveryMember) {
  Script s(8);
  s.run({"+a", "+b", "bb", "+c", "-c"});
  s.budget.closeAll();
  EXPECT_EQ(s.closed, (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(s.budget.open(), 0u);
  // Leaving twice is harmless (a session closed by the budget, then gone).
  s.find("a").budget.leave(s.find("a"));
  EXPECT_EQ(s.budget.open(), 0u);
}

}  // namespace
}  // namespace relvane::platform
