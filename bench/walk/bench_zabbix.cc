// The walk bench's Zabbix: the tests' fake JSON-RPC server serving the
// tagged triggers of a generated data set (gen_data.py's triggers.tsv).
// Prints its API URL on the first line of standard output, then reads
// commands on standard input, one a line, and answers each on one line:
//   count      the number of trigger.get calls since the last reset
//   reset      forget the recorded calls ("ok")
//   delay <ms> hold every trigger.get answer back that long ("ok")
// Ends at the end of its input. Login: Admin / zabbix.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_zabbix.h"

using namespace relvane::testsupport;

namespace {

std::vector<std::string> split(const std::string& line, char sep) {
  std::vector<std::string> out;
  std::string cur;
  std::istringstream in(line);
  while (std::getline(in, cur, sep)) out.push_back(cur);
  return out;
}

std::vector<FakeHost> hosts(const std::string& list) {
  std::vector<FakeHost> out;
  int n = 0;
  for (auto& h : split(list, ',')) out.push_back({std::to_string(10000 + ++n), h});
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: bench_zabbix triggers.tsv\n");
    return 2;
  }
  std::ifstream in(argv[1]);
  if (!in) {
    std::fprintf(stderr, "bench_zabbix: cannot read %s\n", argv[1]);
    return 1;
  }
  std::vector<FakeTrigger> triggers;
  std::string line;
  while (std::getline(in, line)) {
    auto f = split(line, '\t');
    if (f.size() != 10) {
      std::fprintf(stderr, "bench_zabbix: bad line: %s\n", line.c_str());
      return 1;
    }
    FakeTrigger t;
    t.triggerid = f[0];
    t.tags = {{"OIDSuffix", f[1]}, {"service", "bench"}};
    t.expression = f[2];
    t.description = f[3];
    t.priority = std::stoi(f[4]);
    t.state = std::stoi(f[5]);
    t.status = f[6];
    t.value = std::stoi(f[7]);
    t.lastchange = std::stoll(f[8]);
    t.hosts = hosts(f[9]);
    t.groupids = {"2"};
    triggers.push_back(std::move(t));
  }

  FakeZabbix::Options options;
  options.version = "7.0.0";
  FakeZabbix zbx(options);
  zbx.setHostGroups({{"2", "Bench servers"}});
  zbx.setTriggers(std::move(triggers));
  std::printf("%s\n", zbx.url().c_str());
  std::fflush(stdout);

  while (std::getline(std::cin, line)) {
    auto words = split(line, ' ');
    if (words.empty()) continue;
    if (words[0] == "count") {
      std::printf("%d\n", zbx.calls("trigger.get"));
    } else if (words[0] == "reset") {
      zbx.clearRecords();
      std::printf("ok\n");
    } else if (words[0] == "delay" && words.size() == 2) {
      zbx.setAnswerDelay("trigger.get", std::chrono::milliseconds(std::stoi(words[1])));
      std::printf("ok\n");
    } else {
      std::printf("error: unknown command\n");
    }
    std::fflush(stdout);
  }
  return 0;
}
