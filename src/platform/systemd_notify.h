// Start-up progress for systemd's Type=notify: "STATUS=" lines while the
// daemon comes up and "READY=1" once it serves. Outside systemd
// (NOTIFY_SOCKET unset) every call does nothing. Failures to deliver are
// ignored: the notification is advice to the service manager, never a
// reason to stop.
#pragma once

#include <string_view>

namespace relvane::platform {

// "STATUS=<text>": what start-up is doing now (shown by systemctl status).
void notifyStatus(std::string_view text);

// "READY=1" with "STATUS=<text>": start-up is complete.
void notifyReady(std::string_view text);

}  // namespace relvane::platform
