// Prints every configuration key the daemon reads, one a line, for the
// checks of the documents that must name them all (check_manpage.sh).
#include <cstdio>

#include "relvane/config/env_names.h"

int main() {
  for (const auto& key : relvane::configKeys()) std::printf("%s\n", key.c_str());
  return 0;
}
