// Where the time of one batched "trigger.get" goes against a real Zabbix:
// the whole call as the value handlers make it (Connection::GetTriggersByIDs),
// the HTTP exchange alone with the same request (the server's part, with our
// few microseconds of sending and receiving), and our decoding of the answer
// (simdjson into Trigger records) alone, in wall time and in this thread's
// CPU time. Medians over the repetitions.
//
//   zabbix_call_profile URL USER PASSWORD REPS N... < trigger-ids
//
// Reads trigger ids, one a line, from standard input; profiles a call of the
// first N ids for each N. Prints one JSON object a line per N. Run by
// bench/real_zabbix_size.py.
#include <fmt/format.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "zabbix/conn.h"
#include "zabbix/parameters.h"
#include "zabbix/result.h"
#include "zabbix/transport.h"

namespace {

using Clock = std::chrono::steady_clock;
using relvane::zabbix::Auth;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// CPU time of this thread: the decoding figure must not count the time
// other processes of a shared machine take.
double threadCPU() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The token from a user.login answer; the answer is small and fixed in form.
std::string tokenOf(const std::string& body) {
  auto at = body.find("\"result\":\"");
  if (at == std::string::npos) return {};
  at += 10;
  return body.substr(at, body.find('"', at) - at);
}

// Servers below 6.4 take the token in the body, later ones in a header.
bool oldToken(const std::string& version) {
  int major = std::atoi(version.c_str());
  auto dot = version.find('.');
  int minor = dot == std::string::npos ? 0 : std::atoi(version.c_str() + dot + 1);
  return major < 6 || (major == 6 && minor < 4);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: zabbix_call_profile URL USER PASSWORD REPS N... < trigger-ids\n";
    return 2;
  }
  const std::string url = argv[1], user = argv[2], password = argv[3];
  const int reps = std::atoi(argv[4]);
  std::vector<std::string> ids;
  for (std::string line; std::getline(std::cin, line);)
    if (!line.empty()) ids.push_back(line);
  const auto timeout = std::chrono::seconds(60);

  auto conn = relvane::zabbix::Connection::NewConnection(url, user, password, timeout);
  if (!conn) {
    std::cerr << conn.error().text() << "\n";
    return 1;
  }
  auto login = relvane::zabbix::doPostRequest(
      url, "user.login", std::nullopt, timeout, fmt::format(R"({{"username":"{}","password":"{}"}})", user, password));
  if (!login) {
    std::cerr << login.error().text() << "\n";
    return 1;
  }
  Auth auth{tokenOf(login->body), oldToken((*conn)->ZBXVersion())};

  for (int a = 5; a < argc; ++a) {
    const std::size_t n = std::min<std::size_t>(std::strtoul(argv[a], nullptr, 10), ids.size());
    std::vector<std::string> batch(ids.begin(), ids.begin() + static_cast<std::ptrdiff_t>(n));
    // The request GetTriggersByIDs sends.
    relvane::zabbix::parameters p;
    p.ExpandDescription = p.ExpandExpression = true;
    p.SelectTags = "extend";
    p.SelectHosts = {"host"};
    p.TriggerIDs = batch;
    std::vector<double> whole, exchange, decode, decodeCPU;
    std::size_t bytes = 0, records = 0;
    for (int r = 0; r < reps; ++r) {
      auto t0 = Clock::now();
      auto list = (*conn)->GetTriggersByIDs(batch, false);
      whole.push_back(seconds(Clock::now() - t0));
      if (!list || list->size() != n) {
        std::cerr << "trigger.get of " << n << " failed\n";
        return 1;
      }
      t0 = Clock::now();
      auto answer = relvane::zabbix::doPostRequest(url, "trigger.get", auth, timeout, p.toJSON());
      exchange.push_back(seconds(Clock::now() - t0));
      if (!answer) {
        std::cerr << answer.error().text() << "\n";
        return 1;
      }
      bytes = answer->body.size();
      // Decoding is fast: several rounds per sample for a steady figure.
      constexpr int kRounds = 5;
      t0 = Clock::now();
      double c0 = threadCPU();
      for (int k = 0; k < kRounds; ++k) {
        std::string body = answer->body;  // unmarshal may pad the text it is given
        relvane::zabbix::triggerResponse resp;
        if (!resp.unmarshal(body)) return 1;
        records = resp.Value.size();
      }
      decode.push_back(seconds(Clock::now() - t0) / kRounds);
      decodeCPU.push_back((threadCPU() - c0) / kRounds);
    }
    double w = median(whole), e = median(exchange), d = median(decode), dc = median(decodeCPU);
    std::cout << fmt::format(
        R"({{"triggers":{},"records":{},"bytes":{},"reps":{},"call_s":{:.4f},"exchange_s":{:.4f},"decode_s":{:.5f},)"
        R"("decode_cpu_s":{:.5f},"decode_share":{:.4f}}})",
        n, records, bytes, reps, w, e, d, dc, w > 0 ? d / w : 0.0)
              << std::endl;
  }
  return 0;
}
