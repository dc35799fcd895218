// Damaged configuration files: whatever the file holds, the daemon ends with
// one clear error and exit code 1, within a bounded time, never a crash or
// a hang.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <random>
#include <string>

#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace relvane {
namespace {

using relvane::testing::RunProcess;
using relvane::testing::TempDir;

// A full, valid configuration, so that cutting it anywhere is a real cut.
constexpr const char* kJSON =
    R"({"ZabbixAPI": {"Secret": "s3cr3t-config", "Endpoint": "http://127.0.0.1:1/api_jsonrpc.php", "Timeout": 2},)"
    R"( "SNMP": {"BaseOID": "1.3.6.1.4.1.99999"}, "CacheLifeTime": 60})";
constexpr const char* kYAML =
    "ZabbixAPI:\n  Secret: s3cr3t-config\n  Endpoint: http://127.0.0.1:1/api_jsonrpc.php\n"
    "SNMP:\n  BaseOID: 1.3.6.1.4.1.99999\n";
constexpr const char* kTOML =
    "CacheLifeTime = 60\n[ZabbixAPI]\nSecret = \"s3cr3t-config\"\nEndpoint = \"http://127.0.0.1:1/api_jsonrpc.php\"\n";

std::string binaryBytes(std::size_t n) {
  std::mt19937 gen(12);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen());
  return s;
}

struct Case {
  std::string name;  // file name; its extension picks the reader
  std::string want;  // part of the error output
};

class ConfigurationFaults : public ::testing::Test {
 protected:
  // The daemon on `-c file`, at most a minute (a hang fails the case).
  void expectClearFailure(const Case& c) {
    auto r = RunProcess({"env", "-u", "TELMIR_ZABBIXAPI_SECRET", "-u", "TELMIR_ZABBIXAPI_TOKEN", "-u",
                         "TELMIR_HTTP_LISTEN", "-u", "RELVANE_ZABBIXAPI_SECRET", "-u", "RELVANE_ZABBIXAPI_TOKEN", "-u",
                         "RELVANE_HTTP_LISTEN", RELVANE_BINARY, "-c", (dir_.path() / c.name).string()},
                        {}, std::chrono::seconds(60));
    std::string all = r.out + r.err;
    EXPECT_FALSE(r.timedOut) << c.name;
    EXPECT_EQ(r.exitCode, 1) << c.name << ": " << all;
    EXPECT_NE(all.find(c.want), std::string::npos) << c.name << ": " << all;
    // One error line, not a dump of the file or a crash report.
    EXPECT_LE(std::count(all.begin(), all.end(), '\n'), 2) << c.name << ": " << all;
    EXPECT_LT(all.size(), 1024u) << c.name;
    EXPECT_EQ(all.find("s3cr3t-config"), std::string::npos) << c.name << ": " << all;
  }

  TempDir dir_;
};

TEST_F(ConfigurationFaults, TruncatedFiles) {
  std::string json = kJSON, yaml = kYAML, toml = kTOML;
  // Cut inside a string, after a key, and inside a table header.
  dir_.write("cut1.json", json.substr(0, json.find("s3cr3t") + 3));
  dir_.write("cut2.json", json.substr(0, json.find("\"SNMP\"") + 6));
  dir_.write("cut.toml", toml.substr(0, toml.find("[ZabbixAPI]") + 5));
  dir_.write("cut.yaml", yaml.substr(0, yaml.find("Endpoint")) + "  Endpoint: \"http://127");
  for (const Case& c : {Case{"cut1.json", "While parsing config"}, Case{"cut2.json", "While parsing config"},
                        Case{"cut.toml", "While parsing config"}, Case{"cut.yaml", "While parsing config"}})
    expectClearFailure(c);
}

TEST_F(ConfigurationFaults, BinaryFiles) {
  std::string junk = binaryBytes(4096);
  for (const char* ext : {"json", "toml", "yaml", "ini", "properties", "env", "hcl"})
    dir_.write(std::string("junk.") + ext, junk);
  // A valid start, then binary bytes with NULs.
  dir_.write("tail.json", std::string(kJSON).substr(0, 40) + junk);
  for (const char* name : {"junk.json", "junk.toml", "junk.yaml", "junk.ini", "junk.properties", "junk.env",
                           "junk.hcl", "tail.json"})
    expectClearFailure({name, ""});
}

TEST_F(ConfigurationFaults, HugeFileIsRefusedUnread) {
  // 100 MB, sparse: the size alone must refuse it.
  auto path = dir_.path() / "huge.json";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "{", 1), 1);
  ASSERT_EQ(::ftruncate(fd, 100 << 20), 0);
  ::close(fd);
  expectClearFailure({"huge.json", "file is larger than 1 MiB"});
}

TEST_F(ConfigurationFaults, SymlinkLoopFifoAndDirectory) {
  std::filesystem::create_symlink("loop_b.json", dir_.path() / "loop_a.json");
  std::filesystem::create_symlink("loop_a.json", dir_.path() / "loop_b.json");
  // A FIFO with no writer would block a plain open() for ever.
  ASSERT_EQ(::mkfifo((dir_.path() / "fifo.json").c_str(), 0600), 0);
  std::filesystem::create_directory(dir_.path() / "dir.json");
  expectClearFailure({"loop_a.json", "loop_a.json"});
  expectClearFailure({"fifo.json", "not a regular file"});
  expectClearFailure({"dir.json", "Not Found"});
}

}  // namespace
}  // namespace relvane
