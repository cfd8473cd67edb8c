#include "platform/signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <initializer_list>

namespace pellam::platform {

void take_over_signals() {
  struct sigaction act {};
  sigemptyset(&act.sa_mask);
  act.sa_handler = SIG_DFL;
  for (int sig : {SIGTERM, SIGHUP, SIGINT, SIGCHLD}) (void)sigaction(sig, &act, nullptr);
  act.sa_handler = SIG_IGN;
  (void)sigaction(SIGPIPE, &act, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)pthread_sigmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace pellam::platform
