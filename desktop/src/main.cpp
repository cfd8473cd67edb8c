// Process entry: environment, endpoints, then either the diagnostic command
// line or window-mode start-up up to the application run.
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/run.hpp"
#include "app/shell_events.hpp"
#include "check/cli.hpp"
#include "cloud/channel.hpp"
#include "env/app_mode.hpp"
#include "env/dotenv.hpp"
#include "env/environments.hpp"
#include "log/log.hpp"
#include "log/targets.hpp"
#include "log_output/glib_messages.hpp"
#include "log_output/log_output.hpp"
#include "platform/signals.hpp"
#include "platform/standard_descriptors.hpp"
#include "shell/single_instance.hpp"
#include "exocad_config/config.hpp"

namespace {

constexpr std::string_view kTarget = pellam::log::targets::kProcess;

// The first initialisation, so it decides: OpenSSL frees its locks and
// tables at exit unless told not to, and a thread still in a TLS handshake
// then (a cloud call, a download) reads a lock that is gone.
bool install_crypto_provider(std::string* error) {
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS | OPENSSL_INIT_NO_ATEXIT,
                       nullptr) == 1)
    return true;
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  *error = buf;
  return false;
}

// Descriptors 0-2 that a launcher left closed are opened on /dev/null
// before any file is: from the executable's pre-initialisers, which run
// ahead of every library's initialisers and of our own static objects.
void open_standard_descriptors(int, char**, char**) { pellam::platform::open_closed_standard_descriptors(); }
[[gnu::used, gnu::section(".preinit_array")]] void (*const kOpenStandardDescriptors)(int, char**, char**) =
    &open_standard_descriptors;

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: whatever the parent blocked or ignored, the session's
  // end reaches us, and a peer that closes gives EPIPE instead of ending us.
  // SIGTERM / SIGHUP / SIGINT are held from here: window mode ends with 0
  // at the next point below where nothing is left behind.
  pellam::platform::take_over_signals();
  // The launcher's ids are for our window alone: out of the environment
  // before any thread (or program we start) can read it.
  const pellam::shell::LaunchIds launch = pellam::shell::take_launch_ids_from_environment();
  const auto session_ended = [] { return pellam::platform::held_end_signal() != 0; };
  (void)pellam::env::load_dotenv();

  pellam::env::loadenv_init("live");
  pellam::cloud::set_connect_host(pellam::env::loadenv_get().grpc_url_raw);

  std::vector<std::string> args(argv, argv + argc);
  if (pellam::check::is_cli_invocation(args)) {
    // The command line ends on these signals as any command does.
    pellam::platform::release_end_signals();
    pellam::check::run_command_line(args, pellam::cloud::get_connect_host());
  }
  if (session_ended()) return 0;

  pellam::env::set_app_mode(pellam::env::app_mode_from_args(args));

  std::string crypto_error;
  if (!install_crypto_provider(&crypto_error)) {
    std::fprintf(stderr, "Critical: Failed to install OpenSSL crypto provider: %s\n", crypto_error.c_str());
    std::fprintf(stderr, "The application cannot establish secure connections.\n");
    return 1;
  }

  auto log_guards = pellam::log_output::init_logging();
  // GTK's and WebKit's warnings on the main thread go to the log's queues,
  // not straight to a standard error that may not be read.
  pellam::log_output::take_glib_messages();
  pellam::log::info(kTarget, "Connect Host URL set to: {}",
                    pellam::cloud::get_connect_host().value_or("not set"));

  // Logs "Exocad config error: ..." or "Exocad config set successfully!".
  if (!pellam::exocad_config::install_builtin_exocad_config()) return 1;

  if (session_ended()) return 0;  // nothing started yet
  // On a task: the settings it reads may be on a share that answers late.
  pellam::app::start_scanner_application_soon("--hidden", kTarget);
  if (session_ended()) {
    pellam::app::quit_scanner_application();
    return 0;
  }

  const int code = pellam::app::run(pellam::app::StartupContext{args, launch});
  // A run that ended before its window (no display) may have the start
  // still reading the settings on its task.
  pellam::app::wait_for_scanner_starts();
  return code;
}
