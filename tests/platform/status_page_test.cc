#include "platform/status_page.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace relvane::platform {
namespace {

TEST(StatusPage, FormatAndOrder) {
  StatusPage page({"relvane", "-c", "<x>.json"});
  int calls = 0;
  page.publishString("Version", "1.9");
  page.publishFunc("Cache", [&] {
    ++calls;
    return std::string(R"({"HitRatio":"0.00","Hits":0})");
  });
  page.publishString("BuildTime", "1757683605");
  std::string out = page.render();
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(out.starts_with("{\n\"BuildTime\": \"1757683605\",\n\"Cache\": {\"HitRatio\":\"0.00\",\"Hits\":0},\n"
                              "\"Version\": \"1.9\",\n\"cmdline\": [\"relvane\",\"-c\",\"\\u003cx\\u003e.json\"],\n"
                              "\"memstats\": {"))
      << out;
  EXPECT_TRUE(out.ends_with("}\n}\n")) << out;
  auto doc = nlohmann::json::parse(out);
  EXPECT_GT(doc["memstats"]["RSS"].get<long long>(), 0);
  EXPECT_GE(doc["memstats"]["Threads"].get<long long>(), 1);
  page.render();
  EXPECT_EQ(calls, 2);  // computed afresh each time
}

TEST(StatusPage, TaskCountIsAtLeastOne) { EXPECT_GE(taskCount(), 1); }

}  // namespace
}  // namespace relvane::platform
