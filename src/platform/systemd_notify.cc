#include "platform/systemd_notify.h"

#include <systemd/sd-daemon.h>

#include <string>

namespace relvane::platform {
namespace {

void send(const std::string& state) {
  // unset_environment 0: child processes are not ours to care about, and a
  // later call must still find the socket.
  (void)sd_notify(0, state.c_str());
}

// A newline would start another assignment; status texts are one line.
std::string oneLine(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '\n' || c == '\r') c = ' ';
  return out;
}

}  // namespace

void notifyStatus(std::string_view text) { send("STATUS=" + oneLine(text)); }

void notifyStep(std::string_view text, std::chrono::microseconds bound) {
  send("STATUS=" + oneLine(text) + "\nEXTEND_TIMEOUT_USEC=" + std::to_string(bound.count()));
}

void notifyReady(std::string_view text) { send("READY=1\nSTATUS=" + oneLine(text)); }

}  // namespace relvane::platform
