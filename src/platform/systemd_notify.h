// Start-up progress for systemd's Type=notify: "STATUS=" lines while the
// daemon comes up and "READY=1" once it serves. Outside systemd
// (NOTIFY_SOCKET unset) every call does nothing. Failures to deliver are
// ignored: the notification is advice to the service manager, never a
// reason to stop.
#pragma once

#include <chrono>
#include <string_view>

namespace relvane::platform {

// "STATUS=<text>": what start-up is doing now (shown by systemctl status).
void notifyStatus(std::string_view text);

// "STATUS=<text>" and "EXTEND_TIMEOUT_USEC=<bound>": a start-up step that
// may take up to `bound`; systemd's start timeout does not run out before
// the step's bound does, whatever TimeoutStartSec says.
void notifyStep(std::string_view text, std::chrono::microseconds bound);

// "READY=1" with "STATUS=<text>": start-up is complete.
void notifyReady(std::string_view text);

}  // namespace relvane::platform
