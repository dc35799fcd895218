#include "platform/semver.h"

#include <optional>
#include <vector>

namespace relvane::platform {
namespace {

struct Parsed {
  std::string_view major, minor, patch;  // digit runs, no leading zeros
  std::vector<std::string_view> prerelease;
};

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isIdentChar(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

// Reads a numeric component without a leading zero; empty result on failure.
std::string_view takeNumber(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && isDigit(s[n])) ++n;
  if (n == 0 || (n > 1 && s[0] == '0')) return {};
  std::string_view num = s.substr(0, n);
  s.remove_prefix(n);
  return num;
}

// Dot-separated identifiers of a pre-release or build suffix.
bool takeIdentifiers(std::string_view& s, bool numericNoLeadingZero,
                     std::vector<std::string_view>* out) {
  while (true) {
    std::size_t n = 0;
    bool allDigits = true;
    while (n < s.size() && isIdentChar(s[n])) {
      allDigits = allDigits && isDigit(s[n]);
      ++n;
    }
    if (n == 0) return false;
    if (numericNoLeadingZero && allDigits && n > 1 && s[0] == '0') return false;
    if (out) out->push_back(s.substr(0, n));
    s.remove_prefix(n);
    if (s.empty() || s[0] != '.') return true;
    s.remove_prefix(1);
  }
}

std::optional<Parsed> parse(std::string_view v) {
  if (v.empty() || v[0] != 'v') return std::nullopt;
  v.remove_prefix(1);
  Parsed p;
  p.major = takeNumber(v);
  if (p.major.empty()) return std::nullopt;
  p.minor = "0";
  p.patch = "0";
  if (v.empty()) return p;  // "v1"
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  p.minor = takeNumber(v);
  if (p.minor.empty()) return std::nullopt;
  if (v.empty()) return p;  // "v1.2"
  if (v[0] != '.') return std::nullopt;
  v.remove_prefix(1);
  p.patch = takeNumber(v);
  if (p.patch.empty()) return std::nullopt;
  if (!v.empty() && v[0] == '-') {
    v.remove_prefix(1);
    if (!takeIdentifiers(v, true, &p.prerelease)) return std::nullopt;
  }
  if (!v.empty() && v[0] == '+') {
    v.remove_prefix(1);
    if (!takeIdentifiers(v, false, nullptr)) return std::nullopt;
  }
  if (!v.empty()) return std::nullopt;
  return p;
}

// Digit runs without leading zeros compare by length, then bytewise.
int compareNumeric(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
  int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

int comparePrerelease(const std::vector<std::string_view>& a,
                      const std::vector<std::string_view>& b) {
  // A release ranks above any of its pre-releases.
  if (a.empty() || b.empty()) {
    if (a.empty() && b.empty()) return 0;
    return a.empty() ? 1 : -1;
  }
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = allDigits(a[i]), bn = allDigits(b[i]);
    int c;
    if (an && bn) {
      c = compareNumeric(a[i], b[i]);
    } else if (an != bn) {
      c = an ? -1 : 1;  // numeric identifiers rank below alphanumeric ones
    } else {
      int r = a[i].compare(b[i]);
      c = r < 0 ? -1 : (r > 0 ? 1 : 0);
    }
    if (c != 0) return c;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

}  // namespace

bool IsValidSemver(std::string_view v) { return parse(v).has_value(); }

int CompareSemver(std::string_view a, std::string_view b) {
  auto pa = parse(a), pb = parse(b);
  if (!pa || !pb) {
    if (!pa && !pb) return 0;
    return pa ? 1 : -1;
  }
  if (int c = compareNumeric(pa->major, pb->major)) return c;
  if (int c = compareNumeric(pa->minor, pb->minor)) return c;
  if (int c = compareNumeric(pa->patch, pb->patch)) return c;
  return comparePrerelease(pa->prerelease, pb->prerelease);
}

}  // namespace relvane::platform
