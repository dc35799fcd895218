#include "platform/config/loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include "platform/config/getters.h"
#include "support/temp_dir.h"

namespace relvane::platform::config {
namespace {

using relvane::testing::TempDir;

EnvLookup fakeEnv(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A loader over one file in a temp dir, with TELMIR_ lookups in `env`.
struct Fixture {
  TempDir dir;
  Loader loader;

  Status load(std::string_view name, std::string_view type, std::string_view text,
              std::map<std::string, std::string> env = {}) {
    dir.write(std::string(name) + "." + std::string(type), text);
    loader.setWorkingDir(dir.path());
    loader.setEnvLookup(fakeEnv(std::move(env)));
    loader.addConfigPath(dir.path().string());
    loader.setConfigName(std::string(name));
    loader.setEnvPrefix("TELMIR");
    loader.setEnvKeyReplacer(".", "_");
    loader.automaticEnv();
    return loader.readInConfig();
  }
};

TEST(Loader, PrecedenceEnvFileDefault) {
  Fixture f;
  ASSERT_TRUE(f.load("c", "json", R"({"http": {"LISTEN": "file"}, "SNMP.BaseOID": "dotted"})",
                     {{"TELMIR_HTTP_NET", "env"}, {"TELMIR_HTTP_LISTEN", ""}}));
  f.loader.setDefault("HTTP", Tree{{"Net", "default"}, {"Listen", "default"}, {"Other", "default"}});
  EXPECT_EQ(f.loader.get("HTTP.Net").tree, "env");
  EXPECT_EQ(f.loader.get("HTTP.Net").source, Source::kEnv);
  EXPECT_EQ(f.loader.get("Http.Listen").tree, "file");  // empty variable = unset
  EXPECT_EQ(f.loader.get("HTTP.Other").tree, "default");
  EXPECT_EQ(f.loader.get("snmp.baseoid").tree, "dotted");  // a key spelled with dots
  EXPECT_TRUE(f.loader.get("HTTP.Missing").missing());
  EXPECT_EQ(f.loader.envName("SNMP.Hostgroups.BaseOID"), "TELMIR_SNMP_HOSTGROUPS_BASEOID");
  EXPECT_EQ(f.loader.configFileUsed(), (f.dir.path() / "c.json").string());
}

// A second, older prefix is read when the first form is unset or empty;
// the value says which variable gave it.
TEST(Loader, LegacyPrefix) {
  TempDir dir;
  dir.write("c.json", "{}");
  Loader loader;
  loader.setWorkingDir(dir.path());
  loader.setEnvLookup(fakeEnv({{"NEW_A", "new"}, {"OLD_A", "old"}, {"OLD_B", "old"}, {"NEW_C", ""}, {"OLD_C", "old"}}));
  loader.addConfigPath(dir.path().string());
  loader.setConfigName("c");
  loader.setEnvPrefix("NEW");
  loader.setLegacyEnvPrefix("OLD");
  loader.setEnvKeyReplacer(".", "_");
  loader.automaticEnv();
  ASSERT_TRUE(loader.readInConfig());
  EXPECT_EQ(loader.get("a").tree, "new");
  EXPECT_EQ(loader.get("a").variable, "NEW_A");
  EXPECT_EQ(loader.get("b").tree, "old");
  EXPECT_EQ(loader.get("b").variable, "OLD_B");
  EXPECT_EQ(loader.get("c").tree, "old");
  EXPECT_TRUE(loader.get("d").missing());
  EXPECT_EQ(loader.legacyEnvName("x.y"), "OLD_X_Y");
  Loader plain;
  EXPECT_EQ(plain.legacyEnvName("x"), "");
}

TEST(Loader, GetterMessages) {
  Fixture f;
  ASSERT_TRUE(f.load("c", "yaml",
                     "b: yes\nn: \"60\"\nf: 2.9\nneg: -2.9\nt: 7\nl: [1, 2]\nm: {k: v}\nbig: 1e30\ns: \"  x  \"\n",
                     {{"TELMIR_E", "10"}, {"TELMIR_BADINT", "ten"}, {"TELMIR_BADBOOL", "on"}}));
  const Loader* l = &f.loader;
  EXPECT_EQ(getBool(l, "b").error().text(), "b key value yes is not a boolean");
  EXPECT_EQ(getInt(l, "n").error().text(), "n key value 60 is not a integer");
  EXPECT_EQ(*getInt(l, "f"), 2);
  EXPECT_EQ(*getInt(l, "neg"), -2);
  EXPECT_EQ(getInt(l, "big").error().text(), "big key value 1e+30 is not a integer");
  EXPECT_EQ(*getInt(l, "E"), 10);  // environment text converts like the untyped formats
  EXPECT_EQ(getInt(l, "BadInt").error().text(), "environment variable TELMIR_BADINT: \"ten\" is not a whole number (BadInt)");
  EXPECT_EQ(getBool(l, "BadBool").error().text(), "environment variable TELMIR_BADBOOL: \"on\" is not true or false (BadBool)");
  EXPECT_EQ(getString(l, "t").error().text(), "t key value 7 is not a string");
  EXPECT_EQ(getString(l, "l").error().text(), "l key value [1 2] is not a string");
  EXPECT_EQ(getString(l, "M").error().text(), "M key value map[k:v] is not a string");
  EXPECT_EQ(getString(l, "Missing").error().text(), "Missing key value <nil> is not a string");
  EXPECT_EQ(getString(l, "t", TextMode::kSecret).error().text(), "t key value <hidden> is not a string");
  EXPECT_EQ(getString(l, "Missing", TextMode::kSecret).error().text(),
            "Missing key value <nil> is not a string");
  EXPECT_EQ(*getString(l, "s"), "x");
  EXPECT_EQ(*getString(l, "s", TextMode::kRaw), "  x  ");
  EXPECT_EQ(getBool(l, "").error().text(), "key must be set");
  EXPECT_EQ(getInt(nullptr, "x").error().text(), "config instance not set");
}

TEST(Loader, UntypedTextConverts) {
  Fixture f;
  ASSERT_TRUE(f.load("c", "properties", "b = TRUE\nf = false \ni = -42\nd = 2.9\nx = 0x10\ne = 1e3\nbig = 9223372036854775808\n"));
  const Loader* l = &f.loader;
  EXPECT_EQ(*getBool(l, "b"), true);
  EXPECT_EQ(*getBool(l, "f"), false);
  EXPECT_EQ(*getInt(l, "i"), -42);
  EXPECT_EQ(*getInt(l, "d"), 2);
  EXPECT_EQ(getInt(l, "x").error().text(), "x key value 0x10 is not a integer");
  EXPECT_EQ(getInt(l, "e").error().text(), "e key value 1e3 is not a integer");
  EXPECT_EQ(getInt(l, "big").error().text(), "big key value 9223372036854775808 is not a integer");
  EXPECT_EQ(getBool(l, "i").error().text(), "i key value -42 is not a boolean");
}

TEST(Loader, TypedTextIsNotConverted) {
  Fixture f;
  ASSERT_TRUE(f.load("c", "toml", "b = \"true\"\ni = \"5\"\n"));
  EXPECT_EQ(getBool(&f.loader, "b").error().text(), "b key value true is not a boolean");
  EXPECT_EQ(getInt(&f.loader, "i").error().text(), "i key value 5 is not a integer");
}

TEST(Loader, UnreadableFiles) {
  TempDir dir;
  auto tryRead = [&](const std::string& name) {
    Loader l;
    l.addConfigPath(dir.path().string());
    l.setConfigName(name);
    auto r = l.readInConfig();
    return r ? std::string("ok") : r.error().text();
  };
  const std::string d = dir.path().string();

  std::filesystem::create_symlink("loop.json", dir.path() / "loop.json");
  EXPECT_EQ(tryRead("loop"), "open " + d + "/loop.json: too many levels of symbolic links");

  dir.write("big.json", std::string(kMaxFileSize + 1, ' '));
  EXPECT_EQ(tryRead("big"), "read " + d + "/big.json: file is larger than 1 MiB");

  ASSERT_EQ(::mkfifo((dir.path() / "fifo.json").c_str(), 0600), 0);
  EXPECT_EQ(tryRead("fifo"), "read " + d + "/fifo.json: not a regular file");

  dir.write("garbage.toml", std::string("\x7f" "ELF\x02\x01\x01\0\0\0", 10));
  EXPECT_EQ(tryRead("garbage"), "While parsing config: line 1: NUL byte: not a text file");

  // A directory of the searched name is passed over.
  std::filesystem::create_directory(dir.path() / "sub.json");
  EXPECT_EQ(tryRead("sub"), "Config File \"sub\" Not Found in \"[" + d + "]\"");
}

}  // namespace
}  // namespace relvane::platform::config
