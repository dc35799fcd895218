#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>

#include <thread>

namespace relvane::platform {
namespace {

sigset_t handledSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGUSR2);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

void blockSignalsInThisThread() {
  sigset_t set = handledSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void blockAsyncSignalsInThisThread() {
  sigset_t set;
  sigfillset(&set);
  for (int sync : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP}) sigdelset(&set, sync);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void ignoreSigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void startSignalListener(std::function<void()> onRebuild) {
  std::thread([onRebuild = std::move(onRebuild)] {
    sigset_t set = handledSet();
    while (true) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      if (sig == SIGUSR2) {
        if (onRebuild) onRebuild();
        continue;
      }
      // Die by the signal itself, as an unhandled one would.
      signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      raise(sig);
    }
  }).detach();
}

}  // namespace relvane::platform
