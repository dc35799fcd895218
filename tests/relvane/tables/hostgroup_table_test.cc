#include "relvane/tables/hostgroup_table.h"

#include <gtest/gtest.h>

namespace relvane {
namespace {

// Not read yet and read empty are two states; a reader keeps the table it
// took whatever is published after.
TEST(HostgroupTable, KnownAndPublishedWhole) {
  HostgroupTable table;
  EXPECT_FALSE(table.Known());
  ASSERT_NE(table.Get(), nullptr);
  EXPECT_TRUE(table.Get()->empty());

  table.Replace({});
  EXPECT_TRUE(table.Known());
  EXPECT_TRUE(table.Get()->empty());

  table.Replace(HostgroupTable::Build({{"Linux servers", "5"}, {"DB", "6"}}, {{"DB", "3"}, {"Absent", "4"}}));
  const auto held = table.Get();
  table.Replace({});
  ASSERT_EQ(held->size(), 2u);
  EXPECT_EQ(held->at("DB").ID, "6");
  EXPECT_EQ(held->at("DB").OIDSuffix, "3");
  EXPECT_EQ(held->at("Linux servers").OIDSuffix, "");
  EXPECT_TRUE(table.Get()->empty());
  EXPECT_TRUE(table.Known());
}

}  // namespace
}  // namespace relvane
