#include "relvane/config/keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <type_traits>

#include "agentx/value/oid.h"
#include "platform/address_set.h"
#include "platform/config/getters.h"
#include "platform/config/go_text.h"
#include "platform/decimal.h"
#include "platform/url_query.h"

namespace relvane {

namespace cfg = platform::config;

namespace {

// ---- readers ----

// Whole seconds as a duration; counts past the range of the nanosecond
// clock (about 292 years) are refused rather than wrapped.
Result<Duration> seconds(const cfg::Loader& loader, std::string_view key) {
  auto n = cfg::getInt(&loader, key);
  if (!n) return fail(std::move(n.error()));
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max() / 1'000'000'000;
  if (*n > kMax || *n < -kMax) {
    return failf("{} key value {} is too large for a duration in seconds", key, *n);
  }
  return std::chrono::seconds(*n);
}

// An object with only decimal keys, as the untyped formats spell a list
// ("SNMP.OIDGroups.1.Name = ..."), read as the list in the order of the keys.
std::optional<cfg::Tree> indexedList(const cfg::Tree& obj) {
  std::vector<std::pair<std::uint64_t, const cfg::Tree*>> items;
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    const std::string& k = it.key();
    if (k.empty() || k.size() > 18) return std::nullopt;
    auto n = platform::parseUnsignedDecimal64(k);
    if (!n) return std::nullopt;
    items.emplace_back(*n, &*it);
  }
  std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  cfg::Tree list = cfg::Tree::array();
  for (const auto& [n, v] : items) list.push_back(*v);
  return list;
}

// Why a member of a list entry cannot be used, if it cannot.
std::optional<Error> memberError(std::string_view key, std::size_t n, const cfg::Tree& entry, std::string_view member) {
  auto it = entry.find(std::string(member));
  if (it == entry.end() || it->is_null()) return errorf("{} entry {}: member \"{}\" is missing", key, n, member);
  if (!it->is_string()) {
    return errorf("{} entry {}: member \"{}\" is {}, not text; write it in quotes", key, n, member,
                  cfg::plainText(*it));
  }
  return std::nullopt;
}

// A list key: objects with the text members "name" and `member`, into a map
// from name to member (both trimmed; a later entry wins).
Result<std::map<std::string, std::string>> listKey(const cfg::Loader& loader, std::string_view key,
                                                   std::string_view member) {
  std::map<std::string, std::string> out;
  cfg::Value v = loader.get(key);
  if (v.missing()) return out;
  cfg::Tree list = v.tree;
  if (v.untypedText && list.is_object()) {
    if (auto l = indexedList(list)) list = std::move(*l);
  }
  if (!list.is_array()) {
    return failf("{} must be a list of objects with the text members \"name\" and \"{}\"", key, member);
  }
  std::size_t n = 0;
  for (const auto& entry : list) {
    ++n;
    if (!entry.is_object()) return failf("{} entry {} is not an object with \"name\" and \"{}\"", key, n, member);
    auto name = entry.find("name");
    if (auto bad = memberError(key, n, entry, "name")) return fail(std::move(*bad));
    auto value = entry.find(std::string(member));
    if (auto bad = memberError(key, n, entry, member)) return fail(std::move(*bad));
    out[cfg::trimSpace(name->get_ref<const std::string&>())] = cfg::trimSpace(value->get_ref<const std::string&>());
  }
  return out;
}

// A list of texts: a list in the typed formats, or one text of entries
// separated by commas or blanks (the environment and the untyped formats).
Result<std::vector<std::string>> textListKey(const cfg::Loader& loader, std::string_view key) {
  std::vector<std::string> out;
  cfg::Value v = loader.get(key);
  if (v.missing() || v.tree.is_null()) return out;
  cfg::Tree list = v.tree;
  if (v.untypedText && list.is_object()) {
    if (auto l = indexedList(list)) list = std::move(*l);
  }
  if (list.is_string()) {
    const std::string& text = list.get_ref<const std::string&>();
    std::size_t i = 0;
    while (i < text.size()) {
      std::size_t end = text.find_first_of(", \t\r\n", i);
      if (end == std::string::npos) end = text.size();
      if (end > i) out.push_back(text.substr(i, end - i));
      i = end + 1;
    }
    return out;
  }
  if (!list.is_array()) return failf("{} must be a list of texts, or one text of entries separated by commas", key);
  std::size_t n = 0;
  for (const auto& entry : list) {
    ++n;
    if (!entry.is_string()) {
      return failf("{} entry {} is {}, not text; write it in quotes", key, n, cfg::plainText(entry));
    }
    std::string e = cfg::trimSpace(entry.get_ref<const std::string&>());
    if (!e.empty()) out.push_back(std::move(e));
  }
  return out;
}

// ---- how a row is described ----

enum class Text {
  kTrimmed,  // blanks around dropped
  kSecret,   // taken unchanged, never shown in a message
  kToken,    // never shown in a message, blanks around dropped
};

struct Spec {
  std::string_view name;
  cfg::Tree def = nullptr;  // no default
  Text text = Text::kTrimmed;
  std::string_view member = {};  // of each entry of a list of pairs, beside "name"
  bool shown = true;
  bool withoutUserInfo = false;  // a URL shown without its credentials
  // May be left out when this holds (Secret beside an API token).
  bool (*mayBeMissing)(const Configuration&) = nullptr;
  bool read = true;
};

// The part after the last dot, as most error texts name a key.
std::string_view lastPart(std::string_view name) { return name.substr(name.rfind('.') + 1); }

using Pairs = std::map<std::string, std::string>;

// `at` is a generic lambda giving the member: at(conf) for the record being
// filled and for a const one.
template <class At, class Check = std::nullptr_t>
ConfigKey bind(Spec s, At at, Check check = nullptr) {
  using T = std::remove_cvref_t<decltype(at(std::declval<Configuration&>()))>;
  ConfigKey k;
  k.name = s.name;
  k.defaultValue = std::move(s.def);
  k.read = s.read;
  k.shown = s.shown;
  if constexpr (std::is_same_v<T, bool>) {
    k.pass = 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    k.pass = 1;
  } else if constexpr (std::is_same_v<T, Duration>) {
    k.pass = 2;
  } else if constexpr (std::is_same_v<T, std::int64_t>) {
    k.pass = 3;
  } else {
    static_assert(std::is_same_v<T, std::vector<std::string>> || std::is_same_v<T, Pairs>, "no reader for this type");
    k.pass = 4;
  }
  if (s.read) {
    k.load = [s, at](const cfg::Loader& loader, Configuration& c) -> Status {
      if (s.mayBeMissing && s.mayBeMissing(c) && loader.get(s.name).missing()) return {};
      auto v = [&] {
        if constexpr (std::is_same_v<T, bool>) {
          return cfg::getBool(&loader, s.name);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return cfg::getString(&loader, s.name, s.text == Text::kTrimmed ? cfg::TextMode::kTrimmed : cfg::TextMode::kSecret);
        } else if constexpr (std::is_same_v<T, Duration>) {
          return seconds(loader, s.name);
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return cfg::getInt(&loader, s.name);
        } else if constexpr (std::is_same_v<T, Pairs>) {
          return listKey(loader, s.name, s.member);
        } else {
          return textListKey(loader, s.name);
        }
      }();
      if (!v) return fail(std::move(v.error()));
      if constexpr (std::is_same_v<T, std::string>) {
        // Blanks around a token are a slip of the pen, never part of it.
        if (s.text == Text::kToken) *v = cfg::trimSpace(*v);
      }
      at(c) = std::move(*v);
      return {};
    };
  }
  if constexpr (!std::is_same_v<Check, std::nullptr_t>) {
    k.check = [name = s.name, at, check](const Configuration& c) -> Status { return check(name, at(c)); };
  }
  k.write = [at, cut = s.withoutUserInfo](platform::JSONWriter& w, const Configuration& c, KeyForm form) {
    (void)cut;  // read by text keys only
    const T& v = at(c);
    if constexpr (std::is_same_v<T, bool>) {
      w.boolean(v);
    } else if constexpr (std::is_same_v<T, std::string>) {
      w.string(cut && form == KeyForm::kPage ? platform::withoutUserInfo(v) : v);
    } else if constexpr (std::is_same_v<T, Duration>) {
      w.integer(v.count());
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      w.integer(v);
    } else if constexpr (std::is_same_v<T, Pairs>) {
      w.beginObject();
      for (const auto& [name, value] : v) w.key(name).string(value);  // std::map: ascending keys
      w.endObject();
    } else {
      w.beginArray();
      for (const auto& e : v) w.string(e);
      w.endArray();
    }
  };
  return k;
}

// ---- checks ----

bool validOID(const std::string& text) { return agentx::ParseOID(text).has_value(); }

Status anOID(std::string_view key, const std::string& v) {
  if (!validOID(v)) return failf("Invalid {}: {}", lastPart(key), v);
  return {};
}

Status emptyOrOID(std::string_view key, const std::string& v) {
  if (!v.empty() && !validOID(v)) return failf("Invalid {}: {}", lastPart(key), v);
  return {};
}

Status notNegative(std::string_view key, std::int64_t v) {
  if (v < 0) return failf("Invalid {}: {}", lastPart(key), v);
  return {};
}

Status notNegativeSeconds(std::string_view key, Duration v) {
  if (v.count() < 0) {
    return failf("Invalid {}: {}", lastPart(key), std::chrono::duration_cast<std::chrono::seconds>(v).count());
  }
  return {};
}

// 0 to max.
auto upTo(std::int64_t max) {
  return [max](std::string_view key, std::int64_t v) -> Status {
    if (v < 0 || v > max) return failf("Invalid {}: {} (0 to {})", lastPart(key), v, max);
    return {};
  };
}

// It travels in an HTTP header; the token itself is never shown.
Status noBlanksOrControls(std::string_view key, const std::string& v) {
  for (unsigned char ch : v) {
    if (ch <= 0x20 || ch == 0x7f) return failf("Invalid {}: spaces and control characters are not allowed", lastPart(key));
  }
  return {};
}

Status headerToken(std::string_view key, const std::string& v) {
  if (!isHeaderWord(v)) return failf("Invalid {}: spaces and control characters are not allowed", key);
  return {};
}

// ---- the table ----

std::vector<ConfigKey> makeKeys() {
  using Tree = cfg::Tree;
  std::vector<ConfigKey> keys;
  // Ranks: the documented order of reading within a pass and of the
  // validation rules; keys added since come after, in table order.
  auto add = [&](ConfigKey k, int readRank = kUnranked, int checkRank = kUnranked) {
    k.readRank = readRank;
    k.checkRank = checkRank;
    keys.push_back(std::move(k));
  };

  add(bind({"AgentX.Address", "/var/agentx/master"}, [](auto& c) -> auto& { return c.AgentX.Address; }), 4);
  add(bind({"AgentX.Net", "unix"}, [](auto& c) -> auto& { return c.AgentX.Net; }), 5);
  add(bind({"AgentX.ReconnectInterval", 1}, [](auto& c) -> auto& { return c.AgentX.ReconnectInterval; }), 5);
  add(bind({"AgentX.Timeout", 15}, [](auto& c) -> auto& { return c.AgentX.Timeout; }), 4);
  add(bind({"AgentX.AnswerDeadline", 4}, [](auto& c) -> auto& { return c.AgentX.AnswerDeadline; },
           [](std::string_view key, Duration v) -> Status {
             if (v.count() < 0) {
               return failf("Invalid {}: {} (0 or more seconds)", lastPart(key),
                            std::chrono::duration_cast<std::chrono::seconds>(v).count());
             }
             return {};
           }));

  add(bind({"HTTP.Net", "tcp4"}, [](auto& c) -> auto& { return c.HTTP.Net; }), 2);
  add(bind({"HTTP.Listen", "127.0.0.1:3000"}, [](auto& c) -> auto& { return c.HTTP.Listen; }), 3);
  add(bind({"HTTP.Token", "", Text::kToken, {}, false}, [](auto& c) -> auto& { return c.HTTP.Token; }, headerToken));
  add(bind({"HTTP.AllowFrom", Tree::array()}, [](auto& c) -> auto& { return c.HTTP.AllowFrom; },
           [](std::string_view key, const std::vector<std::string>& v) -> Status {
             if (auto set = platform::AddressSet::parse(v); !set) return failf("Invalid {}: {}", key, set.error().text());
             return {};
           }));
  // The token is never published; its file's path is no secret.
  add(bind({"HTTP.TokenFile", ""}, [](auto& c) -> auto& { return c.HTTP.TokenFile; }));

  add(bind({.name = "ConfigFile", .read = false}, [](auto& c) -> auto& { return c.ConfigFile; }));
  add(bind({"CacheLifeTime", 5}, [](auto& c) -> auto& { return c.CacheLifeTime; }), 3);
  add(bind({"StateDirectory", kDefaultStateDirectory}, [](auto& c) -> auto& { return c.StateDirectory; },
           [](std::string_view key, const std::string& v) -> Status {
             if (v.empty()) return failf("Invalid {}: empty", key);
             return {};
           }));

  add(bind({"MappingTable.RebuildInterval", 3600}, [](auto& c) -> auto& { return c.MappingTable.RebuildInterval; }), 1);
  add(bind({"MappingTable.ProblemTriggerInterval", 5},
           [](auto& c) -> auto& { return c.MappingTable.ProblemTriggerInterval; }), 2);
  add(bind({"MappingTable.AllowManualRebuild", true},
           [](auto& c) -> auto& { return c.MappingTable.AllowManualRebuild; }), 3);

  add(bind({"InternalStatus.Enabled", true}, [](auto& c) -> auto& { return c.InternalStatus.Enabled; }), 1);
  add(bind({"InternalStatus.ShowConf", true}, [](auto& c) -> auto& { return c.InternalStatus.ShowConf; }), 2);
  add(bind({"InternalStatus.Endpoint", "/debug/vars"}, [](auto& c) -> auto& { return c.InternalStatus.Endpoint; }), 1);

  add(bind({"SNMP.BaseOID", "1.3.6.1.4.1.3043.7.55"}, [](auto& c) -> auto& { return c.SNMP.BaseOID; }, anOID), 11, 5);
  add(bind({"SNMP.TrapOID", "1.3.6.1.4.1.3043.0"}, [](auto& c) -> auto& { return c.SNMP.TrapOID; }), 12);
  add(bind({"SNMP.ProblemTrapOID", "1.3.6.1.4.1.3049.7.55"}, [](auto& c) -> auto& { return c.SNMP.ProblemTrapOID; },
           emptyOrOID), 13, 2);
  add(bind({"SNMP.ClearTrapOID", ""}, [](auto& c) -> auto& { return c.SNMP.ClearTrapOID; }, emptyOrOID));
  add(bind({"SNMP.ProblemBaseOID", ""}, [](auto& c) -> auto& { return c.SNMP.ProblemBaseOID; },
           [](std::string_view, const std::string& v) -> Status {
             if (!v.empty() && !validOID(v)) return failf("Invalid ProblemOID: {}", v);  // the text it always had
             return {};
           }), 9, 1);
  add(bind({"SNMP.ProblemMinSeverity", 0}, [](auto& c) -> auto& { return c.SNMP.ProblemMinSeverity; }), 1);
  add(bind({"SNMP.ProblemHideAck", false}, [](auto& c) -> auto& { return c.SNMP.ProblemHideAck; }), 5);
  add(bind({"SNMP.ProblemTagFilter", ""}, [](auto& c) -> auto& { return c.SNMP.ProblemTagFilter; },
           [](std::string_view key, const std::string& v) -> Status {
             if (v.size() > 255) return failf("Invalid {}: {}", lastPart(key), v);
             return {};
           }), 10, 3);
  add(bind({"SNMP.TrapTimer", 0}, [](auto& c) -> auto& { return c.SNMP.TrapTimer; }, notNegative), 2, 4);
  add(bind({"SNMP.NotificationLogSize", 1000}, [](auto& c) -> auto& { return c.SNMP.NotificationLogSize; },
           upTo(kMaxNotificationLogSize)));
  add(bind({"SNMP.HeartbeatInterval", 0}, [](auto& c) -> auto& { return c.SNMP.HeartbeatInterval; },
           notNegativeSeconds));
  add(bind({"SNMP.StatusBaseOID", "1.3.6.1.4.1.3043.8.4"}, [](auto& c) -> auto& { return c.SNMP.StatusBaseOID; },
           anOID));
  add(bind({"SNMP.OIDGroups", Tree::array(), Text::kTrimmed, "baseoid"},
           [](auto& c) -> auto& { return c.SNMP.OIDGroups; },
           [](std::string_view, const Pairs& groups) -> Status {
             for (const auto& [name, oid] : groups) {
               if (!validOID(oid)) return failf("Invalid OID for group {}: {}", name, oid);
             }
             return {};
           }), 1, 6);
  add(bind({"SNMP.Hostgroups.CountUnknown", false}, [](auto& c) -> auto& { return c.SNMP.Hostgroups.CountUnknown; }), 7);
  add(bind({"SNMP.Hostgroups.CountAcknowledgeStatus", "all"},
           [](auto& c) -> auto& { return c.SNMP.Hostgroups.CountAcknowledgeStatus; },
           [](std::string_view key, const std::string& v) -> Status {
             if (auto ok = validateCountAck(v); !ok) return failf("Invalid {}: {}", lastPart(key), ok.error().text());
             return {};
           }), 15, 8);
  add(bind({"SNMP.Hostgroups.BaseOID", "1.3.6.1.4.1.3046.7.55"},
           [](auto& c) -> auto& { return c.SNMP.Hostgroups.BaseOID; }), 14);
  add(bind({"SNMP.Hostgroups.Groups", Tree::array(), Text::kTrimmed, "oidsuffix"},
           [](auto& c) -> auto& { return c.SNMP.Hostgroups.Groups; },
           [](std::string_view, const Pairs& groups) -> Status {
             // An optional sign and one or more digits, within the signed 64-bit range.
             for (const auto& [name, suffix] : groups) {
               if (!platform::parseSignedDecimal(suffix)) return failf("Invalid OIDSuffix for group {}: {}", name, suffix);
             }
             return {};
           }), 2, 7);
  add(bind({"SNMP.ProblemTrapsEnabled", false}, [](auto& c) -> auto& { return c.SNMP.ProblemTrapsEnabled; }), 4);
  add(bind({"SNMP.OIDSuffixTrapsEnabled", false}, [](auto& c) -> auto& { return c.SNMP.OIDSuffixTrapsEnabled; }), 6);

  // Secret, Token and User are never published, nor credentials written
  // into the endpoint. With an API token the password may be left out.
  add(bind({"ZabbixAPI.Token", "", Text::kSecret, {}, false}, [](auto& c) -> auto& { return c.ZabbixAPI.Token; },
           noBlanksOrControls), 0);
  add(bind({.name = "ZabbixAPI.Secret",
            .text = Text::kSecret,
            .shown = false,
            .mayBeMissing = [](const Configuration& c) { return !c.ZabbixAPI.Token.empty(); }},
           [](auto& c) -> auto& { return c.ZabbixAPI.Secret; }), 6);
  add(bind({"ZabbixAPI.User", "Admin", Text::kTrimmed, {}, false}, [](auto& c) -> auto& { return c.ZabbixAPI.User; }), 8);
  add(bind({"ZabbixAPI.Timeout", 10}, [](auto& c) -> auto& { return c.ZabbixAPI.Timeout; }), 6);
  add(bind({.name = "ZabbixAPI.Endpoint", .def = "http://127.0.0.1/zabbix/api_jsonrpc.php", .withoutUserInfo = true},
           [](auto& c) -> auto& { return c.ZabbixAPI.Endpoint; }), 7);
  add(bind({"ZabbixAPI.PrefetchBatch", 100}, [](auto& c) -> auto& { return c.ZabbixAPI.PrefetchBatch; },
           upTo(kMaxPrefetchBatch)));
  add(bind({"ZabbixAPI.BuildPageSize", 2000}, [](auto& c) -> auto& { return c.ZabbixAPI.BuildPageSize; },
           upTo(kMaxBuildPageSize)));
  // Checked last of all: it opens a file.
  add(bind({"ZabbixAPI.CAFile", ""}, [](auto& c) -> auto& { return c.ZabbixAPI.CAFile; },
           [](std::string_view, const std::string& v) -> Status { return v.empty() ? Status{} : checkCAFile(v); }));
  return keys;
}

}  // namespace

bool isHeaderWord(std::string_view token) {
  for (unsigned char ch : token) {
    if (ch <= 0x20 || ch >= 0x7f) return false;
  }
  return true;
}

const std::vector<ConfigKey>& configurationKeys() {
  static const std::vector<ConfigKey> keys = makeKeys();
  return keys;
}

const std::vector<const ConfigKey*>& keysInReadingOrder() {
  static const std::vector<const ConfigKey*> order = [] {
    std::vector<const ConfigKey*> v;
    for (const ConfigKey& k : configurationKeys()) v.push_back(&k);
    std::stable_sort(v.begin(), v.end(), [](const ConfigKey* a, const ConfigKey* b) {
      return std::pair(a->pass, a->readRank) < std::pair(b->pass, b->readRank);
    });
    return v;
  }();
  return order;
}

const std::vector<const ConfigKey*>& keysInCheckingOrder() {
  static const std::vector<const ConfigKey*> order = [] {
    std::vector<const ConfigKey*> v;
    for (const ConfigKey& k : configurationKeys()) {
      if (k.check) v.push_back(&k);
    }
    std::stable_sort(v.begin(), v.end(),
                     [](const ConfigKey* a, const ConfigKey* b) { return a->checkRank < b->checkRank; });
    return v;
  }();
  return order;
}

}  // namespace relvane
