// The shipped snmp_exporter module (examples/snmp_exporter/snmp.yml) against
// the daemon behind a real snmpd: Debian's prometheus-snmp-exporter scrapes
// without an error, and its relvane samples are exactly the walk of the
// three subtrees, each row labelled by its index and by the trigger's
// description or the group's name.
#include <filesystem>
#include <map>
#include <set>

#include "e2e_fixture.h"
#include "support/mib_reader.h"
#include "support/subprocess.h"
#include "support/temp_dir.h"

namespace relvane::e2e {
namespace {

using namespace std::chrono_literals;
using testing::ProcessResult;
using testing::RunProcess;

constexpr const char* kExporter = "/usr/bin/prometheus-snmp-exporter";
// The MIB's example base for SNMP.ProblemBaseOID, which the module walks.
constexpr const char* kMibProblemBase = "1.3.6.1.4.1.3043.8.1.1";

// Per base: the index label, the naming label and its field, and the
// metric name of each field (from RELVANE-MIB).
struct Layout {
  std::string base;
  std::string indexLabel;
  std::string nameLabel;
  int nameField;
  std::map<int, std::string> fields;
  std::set<int> texts;
};

// The trigger fields of place from the table, named as RELVANE-MIB names
// the objects under parent.
void addTriggerFields(Layout& l, FieldPlace place, const std::string& parent) {
  static const testing::Mib mib = testing::readMib(std::string(RELVANE_SOURCE_DIR) + "/mib/RELVANE-MIB.txt");
  const auto names = mib.under(parent);
  for (const auto& row : kTriggerFields) {
    if (!row.isIn(place)) continue;
    auto it = names.find(row.number);
    l.fields[row.number] = it == names.end() ? "?" : it->second;
    if (row.type == SnmpType::kOctetString) l.texts.insert(row.number);
  }
}

const std::vector<Layout>& layouts() {
  static const std::vector<Layout> l = [] {
    std::vector<Layout> out = {
        {kBase, "relvaneTriggerOIDSuffix", "relvaneTriggerDescription", 4, {}, {}},
        {kMibProblemBase, "relvaneProblemTriggerId", "relvaneProblemDescription", 4, {}, {}},
        {kHostgroupBase, "relvaneHostgroupOIDSuffix", "relvaneHostgroupName", 3,
         {{1, "relvaneHostgroupOIDSuffix"}, {2, "relvaneHostgroupId"}, {3, "relvaneHostgroupName"},
          {4, "relvaneHostgroupDisaster"}, {5, "relvaneHostgroupHigh"}, {6, "relvaneHostgroupAverage"},
          {7, "relvaneHostgroupWarning"}, {8, "relvaneHostgroupInformation"}, {9, "relvaneHostgroupNotClassified"}},
         {3}},
    };
    addTriggerFields(out[0], kTriggerSubtree, "relvaneTriggers");
    addTriggerFields(out[1], kProblemSubtree, "relvaneProblemEntry");
    return out;
  }();
  return l;
}

// "44 69 73 6B\n..." -> the bytes.
std::string fromHex(const std::string& hex) {
  std::string out, digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (std::size_t i = 0; i + 1 < digits.size(); i += 2)
    out += static_cast<char>(std::stoi(digits.substr(i, 2), nullptr, 16));
  return out;
}

// One sample in a canonical text: name{labels sorted, values unescaped} value.
// Values as numbers: the exporter writes 1700000000 as 1.7e+09.
std::string canonical(const std::string& name, std::map<std::string, std::string> labels, const std::string& value) {
  std::string out = name + "{";
  for (const auto& [k, v] : labels) out += k + "=" + v + ";";
  return out + "} " + std::to_string(static_cast<long long>(std::stod(value)));
}

// The samples only one side has, for a readable failure.
std::string difference(const std::set<std::string>& got, const std::set<std::string>& want) {
  std::string out;
  for (const auto& g : got)
    if (!want.count(g)) out += "  unexpected: " + g + "\n";
  for (const auto& w : want)
    if (!got.count(w)) out += "  missing:    " + w + "\n";
  return out;
}

// The relvane samples of an exposition text, canonical.
std::set<std::string> parseSamples(const std::string& text) {
  std::set<std::string> out;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.starts_with("relvane")) continue;
    auto brace = line.find('{');
    std::string name = line.substr(0, std::min(brace, line.find(' ')));
    std::map<std::string, std::string> labels;
    std::size_t i = brace == std::string::npos ? line.find(' ') : brace + 1;
    if (brace != std::string::npos) {
      while (line[i] != '}') {
        auto eq = line.find('=', i);
        std::string key = line.substr(i, eq - i);
        std::string value;
        std::size_t j = eq + 2;  // after ="
        for (; line[j] != '"'; ++j) {
          if (line[j] == '\\') {
            ++j;
            value += line[j] == 'n' ? '\n' : line[j];
          } else {
            value += line[j];
          }
        }
        labels[key] = value;
        i = j + 1;
        if (line[i] == ',') ++i;
      }
      ++i;
    }
    std::string value = line.substr(i + 1);
    out.insert(canonical(name, labels, value));
  }
  return out;
}

class E2ESnmpExporter : public E2EFixture {
 protected:
  void TearDown() override {
    if (exporter_ > 0) testing::StopProcess(exporter_, 15);
  }

  // Starts the exporter with the shipped module; waits until it answers.
  void StartExporter() {
    port_ = testing::FreeTCPPort();
    log_ = (dir_.path() / "exporter.log").string();
    std::string config = std::string(RELVANE_SOURCE_DIR) + "/examples/snmp_exporter/snmp.yml";
    exporter_ = testing::SpawnProcess({kExporter, "--config.file=" + config,
                                       "--web.listen-address=127.0.0.1:" + std::to_string(port_)},
                                      {}, log_);
    ASSERT_GT(exporter_, 0);
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
      ProcessResult r = RunProcess({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", url("/")});
      if (r.out == "200") return;
      std::this_thread::sleep_for(100ms);
    }
    FAIL() << "exporter did not answer";
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  // What the module must give for the walk of the three subtrees.
  std::set<std::string> expected() const {
    std::set<std::string> out;
    for (const auto& l : layouts()) {
      // Strings in hex: the tools escape quotes and show UTF-8 as hex anyway.
      auto vbs = Walk(l.base, {"-Ox"});
      for (auto& v : vbs)
        if (v.type == "Hex-STRING") v.value = fromHex(v.value);
        else if (v.value == "\"\"") v.value.clear();  // an empty string
      std::map<std::string, std::string> names;  // index -> naming column
      for (const auto& v : vbs)
        if (v.oid.starts_with(l.base + "." + std::to_string(l.nameField) + ".")) names[v.oid.substr(v.oid.rfind('.') + 1)] = v.value;
      for (const auto& v : vbs) {
        std::string rest = v.oid.substr(l.base.size() + 1);
        int field = std::stoi(rest.substr(0, rest.find('.')));
        std::string index = rest.substr(rest.find('.') + 1);
        std::map<std::string, std::string> labels = {{l.indexLabel, index}, {l.nameLabel, names[index]}};
        const std::string& name = l.fields.at(field);
        if (l.texts.count(field)) {
          labels[name] = v.value;
          out.insert(canonical(name, labels, "1"));
        } else {
          out.insert(canonical(name, labels, v.value));
        }
      }
    }
    return out;
  }

  testing::TempDir dir_;
  pid_t exporter_ = -1;
  int port_ = 0;
  std::string log_;
};

TEST_F(E2ESnmpExporter, ShippedModuleScrapesTheWalk) {
  if (!std::filesystem::exists(kExporter)) GTEST_SKIP() << "prometheus-snmp-exporter is not installed";
  auto t1 = Tagged("101", "1");
  t1.description = "Disk \"/\" is full on höst-1";
  t1.priority = 4;
  t1.value = 1;
  auto t2 = Tagged("102", "17");
  t2.description = "Back\\slash\nnew line";
  t2.status = "1";
  auto t3 = Tagged("103", "2");
  t3.hosts = {};
  t3.state = 1;
  auto t4 = Tagged("104", "007");  // served at index 7
  t4.priority = 5;
  t4.value = 1;
  zbx_->setHostGroups({{"7", "Linux servers"}, {"8", "Databases"}});
  t1.groupids = {"7"};
  t4.groupids = {"7", "8"};
  zbx_->setTriggers({t1, t2, t3, t4});
  StartSnmpd();
  json conf = Config();
  conf["SNMP"]["ProblemBaseOID"] = kMibProblemBase;
  conf["SNMP"]["Hostgroups"]["Groups"] =
      json::array({{{"name", "Linux servers"}, {"oidsuffix", "1"}}, {{"name", "Databases"}, {"oidsuffix", "2"}}});
  StartDaemon(conf);
  StartExporter();

  auto want = expected();
  ASSERT_EQ(want.size(), 4 * kTriggerObjects + 2 * kProblemObjects + 2u * 9);

  ProcessResult r = RunProcess({"curl", "-s", "-w", "\n%{http_code}",
                                url("/snmp?module=relvane&target=" + snmpd_.agent())});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  auto nl = r.out.rfind('\n');
  ASSERT_EQ(r.out.substr(nl + 1), "200") << r.out;
  std::string body = r.out.substr(0, nl);
  EXPECT_NE(body.find("snmp_scrape_walk_duration_seconds"), std::string::npos) << body;
  auto got = parseSamples(body);
  EXPECT_TRUE(got == want) << difference(got, want);

  // The same once the values come from the caches, and with names only
  // from the lookups: a second scrape gives the same samples.
  r = RunProcess({"curl", "-s", url("/snmp?module=relvane&target=" + snmpd_.agent())});
  got = parseSamples(r.out);
  EXPECT_TRUE(got == want) << difference(got, want);
}

}  // namespace
}  // namespace relvane::e2e
