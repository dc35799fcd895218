// One description per configuration key: its dotted name, its default, how
// it is read (by the type of the member it fills), its check and how the
// status page shows it. Defaults, reading, the environment overrides, the
// JSON form and validation all walk this one table (keys.cc), so a new key is
// one row beside its member of Configuration.
#pragma once

#include <functional>
#include <string_view>
#include <vector>

#include "platform/config/loader.h"
#include "platform/error.h"
#include "platform/json_writer.h"
#include "relvane/config/configuration.h"

namespace relvane {

// Which form of a value is written.
enum class KeyForm {
  kPage,   // as the status page shows it: secrets left out, credentials cut
  kWhole,  // the value as read (tests compare records by it)
};

// A key read or checked where the table puts it, after the ranked ones.
inline constexpr int kUnranked = 1 << 20;
// Where the OIDs' uniqueness is checked among the keys' own checks.
inline constexpr int kUniqueOIDsRank = 9;

struct ConfigKey {
  // Dotted, as the files and the documents spell it ("SNMP.TrapTimer").
  std::string_view name;
  // Null for a key without a default (it must be given).
  platform::config::Tree defaultValue;
  // False for a member that is no key (ConfigFile: the file loadConf read).
  bool read = true;
  // False for secrets: never in the JSON form of the page.
  bool shown = true;
  // Keys are read in passes by type (booleans, text, durations, integers,
  // lists); within a pass by readRank, then in the order of the table. The
  // first wrong value gives the error.
  int pass = 0;
  int readRank = kUnranked;
  // Checks run by checkRank, then in the order of the table; the first that
  // fails is the error. The ranked ones are the documented rules before
  // the uniqueness of the OIDs (kUniqueOIDsRank).
  int checkRank = kUnranked;
  std::function<Status(const platform::config::Loader&, Configuration&)> load;
  // Empty when every value read is valid.
  std::function<Status(const Configuration&)> check;
  // The value as JSON; with kPage the caller has already left out what is
  // not shown.
  std::function<void(platform::JSONWriter&, const Configuration&, KeyForm)> write;
};

// Every key, in the order of the JSON form: a section's keys side by side.
const std::vector<ConfigKey>& configurationKeys();

// The same keys in the order they are read (by pass, then readRank) and
// in the order their checks run (by checkRank); keys without a check are
// left out of the latter.
const std::vector<const ConfigKey*>& keysInReadingOrder();
const std::vector<const ConfigKey*>& keysInCheckingOrder();

// The number of reading passes (ConfigKey::pass is below it).
inline constexpr int kKeyPasses = 5;

}  // namespace relvane
