#include "relvane/config/flags.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <string>

#include "relvane/config/version.h"

namespace relvane {
namespace {

TEST(Flags, ConfigPathSyntaxes) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"relvane"}, "relvane.json"},
      {{"relvane", "-c", "a.yaml"}, "a.yaml"},
      {{"relvane", "-c=b.toml"}, "b.toml"},
      {{"relvane", "--c", "c.ini"}, "c.ini"},
      {{"relvane", "--c=d.env"}, "d.env"},
      {{"relvane", "-c", "e.json", "ignored", "-x"}, "e.json"},
      {{"relvane", "extra", "-c", "f.json"}, "relvane.json"},
      {{"relvane", "-c="}, ""},
  };
  for (const auto& c : cases) {
    auto r = parseFlags(c.args);
    EXPECT_EQ(r.outcome, FlagsOutcome::kRun) << c.args.size();
    EXPECT_EQ(r.flags.configPath, c.want);
  }
}

TEST(Flags, HelpAndErrors) {
  EXPECT_EQ(parseFlags({"relvane", "-h"}).outcome, FlagsOutcome::kHelp);
  EXPECT_EQ(parseFlags({"relvane", "-help"}).outcome, FlagsOutcome::kHelp);
  EXPECT_EQ(parseFlags({"relvane", "--help"}).outcome, FlagsOutcome::kHelp);

  auto unknown = parseFlags({"relvane", "-x"});
  EXPECT_EQ(unknown.outcome, FlagsOutcome::kError);
  EXPECT_EQ(unknown.message, "flag provided but not defined: -x");

  auto missing = parseFlags({"relvane", "-c"});
  EXPECT_EQ(missing.outcome, FlagsOutcome::kError);
  EXPECT_EQ(missing.message, "flag needs an argument: -c");
}

TEST(Flags, UsageText) {
  EXPECT_EQ(usageText("./relvane"),
            std::string("./relvane version 1.9\nBuilt ") + buildDate(BUILD_TIME) +
                "\nUsage:\n  -c string\n    \tConfig file (default \"relvane.json\")\n"
                "  -version\n    \tPrint the version and exit\n");
  EXPECT_EQ(versionText("relvane"), "relvane version 1.9\n");
}

TEST(Flags, BuildTimeAsADate) {
  EXPECT_EQ(buildDate("1757683605"), "2025-09-12 13:26:45 UTC");
  EXPECT_EQ(buildDate("0"), "1970-01-01 00:00:00 UTC");
  EXPECT_EQ(buildDate("unknown"), "unknown");  // a build that supplied text of its own
  EXPECT_EQ(buildDate(""), "");
}

TEST(Flags, Version) {
  for (const char* form : {"-version", "--version"}) {
    EXPECT_EQ(parseFlags({"relvane", form}).outcome, FlagsOutcome::kVersion) << form;
  }
  EXPECT_EQ(parseFlags({"relvane", "-c", "x.json", "--version"}).outcome, FlagsOutcome::kVersion);
  EXPECT_EQ(parseFlags({"relvane", "-v"}).outcome, FlagsOutcome::kError);
}

// The binary itself: exit statuses and what reaches standard error.
std::pair<int, std::string> run(const std::string& args) {
  std::string cmd = std::string(RELVANE_BINARY) + " " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  std::string out;
  std::array<char, 4096> buf;
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), p)) out.append(buf.data(), n);
  int status = ::pclose(p);
  return {WEXITSTATUS(status), out};
}

TEST(Flags, BinaryExitStatuses) {
  auto [helpCode, helpOut] = run("-h");
  EXPECT_EQ(helpCode, 0);
  EXPECT_EQ(helpOut, usageText(RELVANE_BINARY));

  for (const char* form : {"--version", "-version"}) {
    auto [versionCode, versionOut] = run(form);
    EXPECT_EQ(versionCode, 0) << form;
    EXPECT_EQ(versionOut, versionText(RELVANE_BINARY)) << form;
  }

  auto [badCode, badOut] = run("-x");
  EXPECT_EQ(badCode, 2);
  EXPECT_EQ(badOut, "flag provided but not defined: -x\n" + usageText(RELVANE_BINARY));
}

}  // namespace
}  // namespace relvane
