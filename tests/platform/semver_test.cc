#include "platform/semver.h"

#include <gtest/gtest.h>

namespace relvane::platform {
namespace {

struct Case {
  const char* a;
  const char* b;
  int want;
};

TEST(SemverTest, Precedence) {
  const Case cases[] = {
      // Missing numbers count as 0.
      {"v6", "v6.0.0", 0},
      {"v6.4", "v6.4.0", 0},
      {"v6.0.0", "v6", 0},
      {"v5.4.0", "v6", -1},
      {"v6.2.0", "v6.4", -1},
      {"v6.4.0", "v6.4", 0},
      {"v6.4.1", "v6.4", 1},
      {"v7.2.0", "v6.4", 1},
      {"v10.0.0", "v9.9.9", 1},  // numeric, not textual
      {"v6.10.0", "v6.4", 1},
      // Pre-releases rank below their release and by identifiers.
      {"v6.4.0-rc1", "v6.4", -1},
      {"v6.4.0-rc1", "v6.3.9", 1},
      {"v1.0.0-alpha", "v1.0.0-alpha.1", -1},
      {"v1.0.0-alpha.1", "v1.0.0-alpha.beta", -1},
      {"v1.0.0-alpha.beta", "v1.0.0-beta", -1},
      {"v1.0.0-beta.2", "v1.0.0-beta.11", -1},
      {"v1.0.0-beta.11", "v1.0.0-rc.1", -1},
      {"v1.0.0-rc.1", "v1.0.0", -1},
      // Build metadata is ignored.
      {"v6.4.0+build.5", "v6.4", 0},
      // Unparsable texts are below every valid version, equal to each other.
      {"v6.4.0alpha1", "v6", -1},
      {"v", "v0.0.0", -1},
      {"vbanana", "v0", -1},
      {"v6.", "v6", -1},
      {"v06.4.0", "v6", -1},
      {"v6.4-rc1", "v1", -1},  // pre-release needs all three numbers
      {"v1.0.0-01", "v1", -1}, // numeric identifier with a leading zero
      {"6.4.0", "v1", -1},     // no "v"
      {"v6.4.0 ", "v1", -1},
      {"vx", "vy", 0},
      {"v7.0.0", "vnot", 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CompareSemver(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareSemver(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(SemverTest, Validity) {
  for (const char* ok : {"v0", "v1.2", "v1.2.3", "v1.2.3-a.b-c.0", "v1.2.3+x.01", "v1.2.3-1+2"})
    EXPECT_TRUE(IsValidSemver(ok)) << ok;
  for (const char* bad : {"", "v", "1.2.3", "v1.2.3.4", "v1..2", "v1.2.3-", "v1.2.3+", "v1.2.3-a..b",
                          "v1.2-a", "v01", "v1.2.3-é"})
    EXPECT_FALSE(IsValidSemver(bad)) << bad;
}

}  // namespace
}  // namespace relvane::platform
