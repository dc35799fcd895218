#include "zabbix/call_observer.h"

#include <atomic>

namespace relvane::zabbix {
namespace {

std::atomic<CallObserver*> observer{nullptr};

}  // namespace

void setCallObserver(CallObserver* o) { observer.store(o, std::memory_order_release); }

void observeCall(std::string_view method, std::chrono::steady_clock::time_point started, CallOutcome outcome,
                 std::size_t answerBytes) {
  if (CallObserver* o = observer.load(std::memory_order_acquire))
    o->callDone(method, outcome, std::chrono::steady_clock::now() - started, answerBytes);
}

void observeRelogin() {
  if (CallObserver* o = observer.load(std::memory_order_acquire)) o->relogin();
}

CallOutcome failureOutcome(const Error& error) {
  return error.kind() == ErrorKind::kTimeout ? CallOutcome::kTimeout : CallOutcome::kTransportError;
}

}  // namespace relvane::zabbix
