/*
 * Settles the process's signal state at start-up and keeps the first end signal in one atomic, to
 * be polled or raised again later.
 */
#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <initializer_list>

namespace pellam::platform {
namespace {

constexpr int kEndSignals[] = {SIGTERM, SIGHUP, SIGINT};

std::atomic<int> g_held{0};
static_assert(std::atomic<int>::is_always_lock_free, "read and written in a signal handler");

extern "C" void hold_end_signal(int sig) {
  // The exchange succeeds only from 0, so SIGTERM followed by SIGINT leaves SIGTERM recorded.
  int none = 0;
  (void)g_held.compare_exchange_strong(none, sig);
}

void set_end_signals(void (*handler)(int)) {
  struct sigaction act {};
  sigfillset(&act.sa_mask);
  act.sa_handler = handler;
  // Start-up's reads and waits go on as if nothing came.
  act.sa_flags = SA_RESTART;
  for (int sig : kEndSignals) (void)sigaction(sig, &act, nullptr);
}

}  // namespace

void take_over_signals() {
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  act.sa_handler = SIG_DFL;
  (void)sigaction(SIGCHLD, &act, nullptr);
  act.sa_handler = SIG_IGN;
  (void)sigaction(SIGPIPE, &act, nullptr);
  set_end_signals(hold_end_signal);
  // Unblocked last, so an end signal already pending meets the holding handler, not its default
  // action.
  sigset_t none;
  sigemptyset(&none);
  (void)pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

int held_end_signal() noexcept { return g_held.load(); }

void release_end_signals() {
  // Defaults come first, or the raise would only reach hold_end_signal again.
  set_end_signals(SIG_DFL);
  if (int sig = g_held.load()) (void)raise(sig);
}

}  // namespace pellam::platform
