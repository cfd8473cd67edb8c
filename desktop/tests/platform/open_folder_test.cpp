// The folder opener against a desktop of the test's own: XDG folders with
// one handler of inode/directory, a stand-in that records how it started.
// A binary of its own: GIO reads the XDG variables once per process.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "platform/process.hpp"
#include "support/files.hpp"
#include "support/start_state.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using pellam::platform::DesktopExecFields;
using pellam::platform::expand_desktop_exec;

namespace {

using Args = std::vector<std::string>;

// The wanted lists hold whole arguments, so "/p/a b" standing as one element shows that a blank in
// the path does not split it, even when the code sits inside a word as in --select=%f. The codes
// %d %D %n %N %v %m leave no argument behind, not even an empty one.
TEST(DesktopExec, FieldCodes) {
  const DesktopExecFields f{.path = "/p/a b", .uri = "file:///p/a%20b", .name = "Files", .icon = "folder",
                            .desktop_file = "/apps/files.desktop"};
  struct Case {
    const char* exec;
    Args want;
  } cases[] = {
      {"files %U", {"files", "file:///p/a%20b"}},
      {"files --new-window %f", {"files", "--new-window", "/p/a b"}},
      {"files %F %u", {"files", "/p/a b", "file:///p/a%20b"}},
      {"files --select=%f 100%%", {"files", "--select=/p/a b", "100%"}},
      {"files %i %c %k", {"files", "--icon", "folder", "Files", "/apps/files.desktop"}},
      {"files %d %D %n %N %v %m %f", {"files", "/p/a b"}},
      {"\"/opt/my files/run\" \"a \\\"quoted\\\" word\" %u", {"/opt/my files/run", "a \"quoted\" word", "file:///p/a%20b"}},
      {"files", {"files"}},
  };
  for (const auto& c : cases) {
    auto got = expand_desktop_exec(c.exec, f);
    ASSERT_TRUE(got) << c.exec << ": " << got.error();
    EXPECT_EQ(*got, c.want) << c.exec;
  }
  // With no icon, %i must vanish together with its --icon flag. The name is unset as well, which
  // is why "%c %f" stands among the failing lines below: it leaves no usable program name.
  const DesktopExecFields no_icon{.path = "/p", .uri = "file:///p"};
  EXPECT_EQ(*expand_desktop_exec("files %i %f", no_icon), (Args{"files", "/p"}));
  for (const char* bad : {"", "   ", "\"unclosed %f", "%c %f"}) EXPECT_FALSE(expand_desktop_exec(bad, no_icon)) << bad;
}

// Started from a program whose parent ignored and blocked signals (as nohup,
// a job-control shell or a service manager do), the file manager still
// starts with no ignored or blocked signal, at the program's priority, with
// the folder as given.
TEST(OpenFolder, StartsTheDesktopsHandlerCleanly) {
  pellam::test_support::TempDir t("pellam-open-folder");
  // sys stays empty and serves as both system-wide search lists, so no handler installed on the
  // machine can be chosen over the one written here.
  const fs::path data = t.path / "data", config = t.path / "config", sys = t.path / "sys";
  fs::create_directories(data / "applications");
  fs::create_directories(config);
  fs::create_directories(sys);
  ::setenv("XDG_DATA_HOME", data.c_str(), 1);
  ::setenv("XDG_DATA_DIRS", sys.c_str(), 1);
  ::setenv("XDG_CONFIG_HOME", config.c_str(), 1);
  ::setenv("XDG_CONFIG_DIRS", sys.c_str(), 1);
  ::unsetenv("XDG_CURRENT_DESKTOP");

  // The blank in "my tools" makes the quotes in the Exec line matter: unquoted, the path would
  // fall into two words.
  const fs::path start = t.path / "start", args = t.path / "args", handler = t.path / "my tools" / "open-files";
  fs::create_directories(handler.parent_path());
  // The arguments go to a .tmp name first and are then moved, so once args exists it is complete.
  // The wait further down relies on that.
  pellam::test_support::write_script(
      handler, pellam::test_support::record_start_state(start) +
                   "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > " + pellam::test_support::shell_quote(args.string() + ".tmp") +
                   "\nmv " + pellam::test_support::shell_quote(args.string() + ".tmp") + " " +
                   pellam::test_support::shell_quote(args.string()) + "\n");
  // The temporary stream closes at the end of the statement, so the entry is on disk before the
  // folder is opened.
  std::ofstream(data / "applications" / "pellam-test-files.desktop")
      << "[Desktop Entry]\nType=Application\nName=Test Files\nIcon=folder-test\n"
         "Exec=\"" << handler.string() << "\" --path %f %U\nMimeType=inode/directory;\n";
  std::ofstream(config / "mimeapps.list") << "[Default Applications]\ninode/directory=pellam-test-files.desktop\n";

  // Blank, apostrophe and double quotes would each change the argument if the path were split
  // again or passed through a shell unquoted.
  const fs::path folder = t.path / "Lab cases" / "Ann's \"crown\"";
  fs::create_directories(folder);

  struct sigaction ign {};
  ign.sa_handler = SIG_IGN;
  // Ignored signals and the blocked mask both survive an exec. The two sets here share no signal,
  // and each is checked on its own below.
  const int ignored[] = {SIGQUIT, SIGUSR2, SIGHUP, SIGINT};
  struct sigaction old[4];
  for (int i = 0; i < 4; ++i) ::sigaction(ignored[i], &ign, &old[i]);
  sigset_t blocked, before;
  sigemptyset(&blocked);
  for (int sig : {SIGUSR1, SIGALRM, SIGTSTP, SIGWINCH}) sigaddset(&blocked, sig);
  ::pthread_sigmask(SIG_BLOCK, &blocked, &before);
  auto r = pellam::platform::open_folder(folder);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // Put back before the first assertion, because a failing ASSERT leaves the function and the test
  // process would go on ignoring these signals.
  for (int i = 0; i < 4; ++i) ::sigaction(ignored[i], &old[i], nullptr);
  ASSERT_TRUE(r) << r.error();

  const auto state = pellam::test_support::read_start_state(start);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->sig_ign, "0000000000000000");
  EXPECT_EQ(state->sig_blk, "0000000000000000");
  EXPECT_EQ(state->nice, pellam::test_support::program_nice());

  // The handler runs on its own after open_folder returns, so its output has to be waited for.
  const auto end = std::chrono::steady_clock::now() + 120s;
  while (!fs::exists(args) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  std::istringstream in(pellam::test_support::read_file(args));
  Args lines;
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // Three lines: --path, the plain path from %f and the URI from %U. The count is asserted first
  // because the lines are indexed next.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "--path");
  EXPECT_EQ(lines[1], folder.string());
  EXPECT_TRUE(lines[2].starts_with("file://") && lines[2].find("/Lab%20cases/") != std::string::npos) << lines[2];
}

}  // namespace
