// The real `pellam` process with private XDG/HOME folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

#include "check_fixtures.hpp"
#include "log_output/log_output.hpp"
#include "platform/process.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace pellam::testing;
using pellam::test_support::read_file;
using pellam::test_support::shell_quote;

namespace {

// Gives each test its own temporary tree and its own child environment. A test first plants files
// or edits `env`, then calls run(), and afterwards reads exit code, captured output and the files
// left behind. `work` is the child's current folder and lies beside `home`, directly under
// `tmp.path`, so a .env placed in `tmp.path` is in a parent of the folder where the program
// starts.
class EntryProcess : public ::testing::Test {
 protected:
  TempDir tmp;
  fs::path home, data, config, work;
  std::vector<std::string> env;  // NAME=value, the whole environment of the run

  // `data` and `config` are only named here, not created, so whatever appears below `data` was
  // made by the program under test.
  void SetUp() override {
    home = tmp.path / "home";
    data = home / "data";
    config = home / "config";
    work = tmp.path / "work";
    fs::create_directories(work);
    fs::create_directories(home);
    // The order matters: tests replace env[1] (XDG_DATA_HOME) and env[3] (PATH) by position. Leak
    // detection is turned off so that a build with AddressSanitizer does not change the exit code
    // because of leaks.
    env = {"HOME=" + home.string(), "XDG_DATA_HOME=" + data.string(), "XDG_CONFIG_HOME=" + config.string(),
           "PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin", "ASAN_OPTIONS=detect_leaks=0"};
  }

  // Runs pellam in `work` with exactly `env`, under the common umask 022.
  pellam::platform::RunOutput run(const std::vector<std::string>& args) {
    // The umask is fixed so that permission checks measure the program itself: under 022 a plainly
    // created folder would be 0755 and a file 0644. The && keeps the program from running in the
    // wrong folder, and exec leaves no shell in between, so the exit code is the program's own.
    // Every part is quoted because the paths and values may hold spaces.
    std::string cmd = "umask 022 && cd " + shell_quote(work.string()) + " && exec env -i";
    for (auto& e : env) cmd += " " + shell_quote(e);
    cmd += " " + shell_quote(PELLAM_EXE);
    for (auto& a : args) cmd += " " + shell_quote(a);
    // A run that cannot be started or exceeds 120 seconds is recorded as a failure here, and the
    // caller gets an empty RunOutput. EXPECT is used since ASSERT cannot return from a function
    // with a result.
    auto r = pellam::platform::run_captured("sh", {"-c", cmd}, 120s);
    EXPECT_TRUE(r) << r.error();
    return r ? *r : pellam::platform::RunOutput{};
  }

  // Returns the single dated log in `dir`, for example pellam.2024-05-06.log. With no match the
  // test is marked failed and the path is empty, so callers need no check of their own.
  fs::path only_log_file(const fs::path& dir) {
    std::vector<fs::path> logs;
    std::error_code ec;
    // The error_code overload turns a missing folder into an empty listing instead of an
    // exception; the count below then reports it.
    for (auto& e : fs::directory_iterator(dir, ec))
      if (std::regex_match(e.path().filename().string(), std::regex(R"(pellam\.\d{4}-\d{2}-\d{2}\.log)")))
        logs.push_back(e.path());
    EXPECT_EQ(logs.size(), 1u) << dir;
    return logs.empty() ? fs::path() : logs[0];
  }

  // Replaces any earlier settings file. `scanner` goes into the JSON text unescaped, so it must
  // hold no quotes or backslashes.
  void write_settings(const std::string& scanner) {
    fs::create_directories(config / "Norvik" / "Pellam");
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the next run() reads it.
    std::ofstream(config / "Norvik" / "Pellam" / "settings.json")
        << "{\"scannerAppPath\":\"" << scanner
        << "\",\"ioscannerAppPath\":\"\",\"dentalCadAppPath\":\"\",\"partialCadAppPath\":\"\","
           "\"projectsPath\":\"/p\"}";
  }
};

// These runs have no display: start-up goes all the way to the window, which
// cannot open, and the program ends with 1.
constexpr int kNoDisplay = 1;

}  // namespace

TEST_F(EntryProcess, WindowModeStartsUpToRunWithDefaults) {
  auto r = run({});
  EXPECT_EQ(r.exit_code, kNoDisplay) << r.err;
  EXPECT_NE(r.err.find("error while running the application: Failed to initialize GTK"), std::string::npos) << r.err;
  const fs::path logs = data / "Norvik" / "Pellam" / "logs";
  auto log = read_file(only_log_file(logs));
  // ThreadId(01) is part of the expected text, so this record must come from that thread. The
  // checks below leave the thread out.
  EXPECT_NE(log.find(" INFO ThreadId(01) pellam: Logging initialised — mode: dev, dir: " + logs.string() + "\n"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("pellam: Connect Host URL set to: 127.0.0.1:47443\n"), std::string::npos) << log;
  // Read on the task that starts the scanner program, whichever thread runs it.
  EXPECT_NE(log.find(" desktop_lib::settings: Can't get settings: can't read settings file at " +
                     (config / "Norvik" / "Pellam" / "settings.json").string()),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("\x1b["), std::string::npos);  // no colours in the file
  EXPECT_NE(r.out.find("\x1b[32m INFO\x1b[0m"), std::string::npos) << r.out;
  // Failing to read absent settings must not leave a default file in their place.
  EXPECT_FALSE(fs::exists(config / "Norvik" / "Pellam" / "settings.json"));

  // A second start the same day appends to the same file.
  auto size = fs::file_size(only_log_file(logs));
  EXPECT_EQ(run({}).exit_code, kNoDisplay);
  // only_log_file also fails if the second start made another file, so growth here means the same
  // file was extended.
  EXPECT_GT(fs::file_size(only_log_file(logs)), size);
}

// The order is the point of this test: run, check that `done` is absent, wait for `record`, and
// only then create `release`. Releasing earlier would let the stub finish, and `done` would no
// longer tell whether the program had waited.
TEST_F(EntryProcess, StartsTheDesktopScannerHiddenInItsOwnFolder) {
  fs::create_directories(tmp.path / "scanner dir");
  auto stub = tmp.path / "scanner dir" / "scannerlauncher";
  // The stub fills record.tmp and renames it at the end. A rename shows the whole file at once, so
  // the wait loop below cannot read a half-written record.
  auto record = tmp.path / "record";
  auto release = tmp.path / "release";
  // The stub lets go of the inherited stderr so the harness sees pellam end,
  // then stays until the test releases it (10 minutes at most): pellam ending
  // while it still runs shows it was not waited for, however slow the machine.
  write_script(stub, "exec 2>/dev/null\necho \"args=$*\" > " + shell_quote(record.string() + ".tmp") + "\necho \"cwd=$(pwd)\" >> " +
                         shell_quote(record.string() + ".tmp") + "\necho stub-stdout\nmv " +
                         shell_quote(record.string() + ".tmp") + " " + shell_quote(record.string()) +
                         "\ni=0\nwhile [ ! -e " + shell_quote(release.string()) +
                         " ] && [ $i -lt 6000 ]; do sleep 0.1; i=$((i+1)); done\ntouch " +
                         shell_quote((tmp.path / "done").string()) + "\n");
  write_settings(stub.string());
  // The path in front keeps this in window mode. With mode=local as the sole argument the program
  // reports an unknown subcommand instead, as CommandLineTextsAndExitCodes shows.
  auto r = run({"/some/path", "mode=local"});
  EXPECT_EQ(r.exit_code, kNoDisplay) << r.err;
  EXPECT_FALSE(fs::exists(tmp.path / "done"));  // not waited for
  // The stub runs on its own, so its record may appear after the program has ended. 12000 steps of
  // 10 ms allow at least 120 seconds.
  for (int i = 0; i < 12000 && !fs::exists(record); ++i) std::this_thread::sleep_for(10ms);
  // The stub only tests that this file exists; its content does not matter.
  std::ofstream(release.string()).put('\n');
  // The working folder must be the scanner's own, not `work` from which the program was started,
  // and --hidden must be the only argument.
  EXPECT_EQ(read_file(record), "args=--hidden\ncwd=" + (tmp.path / "scanner dir").string() + "\n");
  EXPECT_EQ(r.out.find("stub-stdout"), std::string::npos);

  // A folder as the scanner path: nothing starts and start-up goes on.
  write_settings((tmp.path / "scanner dir").string());
  EXPECT_EQ(run({}).exit_code, kNoDisplay);
}

// Three runs separate the sources of the filter: the .env file alone, the file against a variable
// already set, and a file that is ignored because of its mode.
TEST_F(EntryProcess, DotenvSetsTheFilterWithoutOverridingTheEnvironment) {
  std::ofstream(tmp.path / ".env") << "PELLAM_LOG=info,desktop_lib=debug\n";
  // Set explicitly, since the mode of a new file depends on the umask of the test runner and a
  // file that others may write would be ignored.
  chmod((tmp.path / ".env").c_str(), 0600);
  auto r = run({});
  EXPECT_EQ(r.exit_code, kNoDisplay);
  // The placeholder run logs at INFO under the library's target.
  EXPECT_NE(r.out.find("desktop_lib:\x1b[0m Application run reached"), std::string::npos) << r.out;

  // The variable must win over the file. At warn level both INFO records vanish, although the file
  // asks for info.
  env.push_back("PELLAM_LOG=warn");
  r = run({});
  EXPECT_EQ(r.out.find("Application run reached"), std::string::npos);
  EXPECT_EQ(r.out.find("Logging initialised"), std::string::npos);
  // Takes the variable out again, so that in the last run only the file could change the filter.
  env.pop_back();

  // A file others may write is ignored.
  chmod((tmp.path / ".env").c_str(), 0666);
  r = run({});
  // The default filter hides this record but shows "Logging initialised". Seeing the second
  // without the first means the file had no effect, rather than that logging failed.
  EXPECT_EQ(r.out.find("Application run reached"), std::string::npos);
  EXPECT_NE(r.out.find("Logging initialised"), std::string::npos);
}

TEST_F(EntryProcess, LogFallsBackToTheTemporaryFolder) {
  // Replaces the whole environment: with neither HOME nor XDG_DATA_HOME set, the program falls
  // back to TMPDIR. The folder there is Norvik/logs, without the Pellam level used under the data
  // folder.
  env = {"TMPDIR=" + tmp.path.string(), "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
  auto r = run({});
  EXPECT_EQ(r.exit_code, kNoDisplay);
  EXPECT_NE(r.err.find("Warning: Could not find local data dir, using temp\n"), std::string::npos) << r.err;
  auto log = read_file(only_log_file(tmp.path / "Norvik" / "logs"));
  EXPECT_NE(log.find("Logging initialised — mode: dev, dir: " + (tmp.path / "Norvik" / "logs").string()),
            std::string::npos);
}

TEST_F(EntryProcess, LogFolderAndFilesArePrivate) {
  auto r = run({});
  EXPECT_EQ(r.exit_code, kNoDisplay) << r.err;
  const fs::path logs = data / "Norvik" / "Pellam" / "logs";
  // Each level the program made must be 0700, not just the last one. A plain create would give
  // 0755 under the umask set by run().
  for (auto p : {data / "Norvik", data / "Norvik" / "Pellam", logs})
    EXPECT_EQ(fs::status(p).permissions() & fs::perms::all, fs::perms::owner_all) << p;
  EXPECT_EQ(fs::status(only_log_file(logs)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

// Under the shared temporary folder another user may have made the folder or
// planted links: the log goes to the console only and nothing is written
// through them.
TEST_F(EntryProcess, FallBackLogFolderIsPrivateAndFollowsNoPlantedLink) {
  env = {"TMPDIR=" + tmp.path.string(), "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0"};
  const fs::path victim = tmp.path / "victim";
  // The target of the planted links. It holds exactly one file with known text, so both a new file
  // and a changed one can be noticed.
  fs::create_directories(victim);
  std::ofstream(victim / "file") << "keep";
  // Each `make` starts without a Norvik folder and plants a single obstacle; `what` names it in
  // failure messages.
  struct Plant {
    const char* what;
    std::function<void()> make;
  } plants[] = {
      {"folder link", [&] { fs::create_directory_symlink(victim, tmp.path / "Norvik"); }},
      {"logs link", [&] {
         // Norvik itself is a real folder, set to 0700 below, so the refusal has to come from the
         // link at the logs level.
         fs::create_directory(tmp.path / "Norvik", victim);
         ::chmod((tmp.path / "Norvik").c_str(), 0700);
         fs::create_directory_symlink(victim, tmp.path / "Norvik" / "logs");
       }},
      {"file link", [&] {
         fs::create_directories(tmp.path / "Norvik" / "logs");
         ::chmod((tmp.path / "Norvik").c_str(), 0700);
         ::chmod((tmp.path / "Norvik" / "logs").c_str(), 0700);
         // Links for yesterday, today and tomorrow, because the program picks the date itself: a
         // run that passes midnight would otherwise miss the planted name.
         for (int day = -1; day <= 1; ++day) {
           auto t = std::chrono::system_clock::now() + std::chrono::hours(24 * day);
           fs::create_symlink(victim / "file", tmp.path / "Norvik" / "logs" /
                                                   pellam::log_output::daily_file_name("pellam", "log", t));
         }
       }},
      {"open folder", [&] {
         // No link here: a folder that everyone may write to must be refused for its mode alone.
         fs::create_directories(tmp.path / "Norvik" / "logs");
         ::chmod((tmp.path / "Norvik").c_str(), 0777);
       }},
  };
  for (auto& p : plants) {
    // remove_all deletes a symbolic link itself and does not follow it, so `victim` survives the
    // clean-up between cases.
    fs::remove_all(tmp.path / "Norvik");
    p.make();
    auto r = run({});
    EXPECT_EQ(r.exit_code, kNoDisplay) << p.what;
    EXPECT_NE(r.err.find("Warning: File logging unavailable: "), std::string::npos) << p.what << r.err;
    EXPECT_NE(r.out.find("Connect Host URL set to: "), std::string::npos) << p.what;
    // Still one entry means no log was created through a folder link; the unchanged text below
    // means nothing was appended through the file link.
    EXPECT_EQ(std::distance(fs::directory_iterator(victim), fs::directory_iterator()), 1) << p.what;
    EXPECT_EQ(read_file(victim / "file"), "keep") << p.what;
  }
  // Made by this run: private, and used.
  fs::remove_all(tmp.path / "Norvik");
  EXPECT_EQ(run({}).exit_code, kNoDisplay);
  EXPECT_EQ(fs::status(tmp.path / "Norvik").permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(tmp.path / "Norvik" / "logs").permissions() & fs::perms::all, fs::perms::owner_all);
  // Only root can give a folder away, so this part is left out for other users. Mode bits do not
  // stop root, so the refusal must come from the owner check.
  if (::getuid() == 0) {
    // A folder of another user is refused too.
    ASSERT_EQ(::chown((tmp.path / "Norvik").c_str(), 65534, 65534), 0);
    auto r = run({});
    EXPECT_NE(r.err.find("belongs to another user"), std::string::npos) << r.err;
  }
}

TEST_F(EntryProcess, FileLoggingUnavailableKeepsTheConsole) {
  // A regular file where the data folder should be makes creating folders below it fail, even for
  // root, whom permissions would not stop.
  std::ofstream(home / "blocker") << "x";
  env[1] = "XDG_DATA_HOME=" + (home / "blocker").string();
  auto r = run({});
  EXPECT_EQ(r.exit_code, kNoDisplay);
  EXPECT_NE(r.err.find("Warning: Failed to create log directory: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Warning: File logging unavailable: "), std::string::npos) << r.err;
  // Without a log file this record is missing from the console too, while later records still
  // arrive there.
  EXPECT_EQ(r.out.find("Logging initialised"), std::string::npos);
  EXPECT_NE(r.out.find("Connect Host URL set to: 127.0.0.1:47443"), std::string::npos);
}

// Error texts are expected on standard output, and the exit code depends on the kind of error: an
// unknown argument gives 1, a port out of range gives 0.
TEST_F(EntryProcess, CommandLineTextsAndExitCodes) {
  struct Case {
    // Must not be empty: args[0] labels failures and selects the exact comparison below.
    std::vector<std::string> args;
    int code;
    std::string out_prefix;
  } cases[] = {
      {{"-v"}, 0, "\nPellam 1.9.0\n\n"},
      {{"mode=local"}, 1, "\nerror: unrecognized subcommand 'mode=local'\n\nFor more information, try '--help'.\n"},
      {{"check", "-x"}, 1, "\nerror: unexpected argument '-x' found\n"},
      {{"check", "--port", "70000"}, 0,
       "\nerror: invalid value '70000' for '--port <PORT>': 70000 is not in 0..=65535\n\nFor more information, try "
       "'--help'.\n\n"},
      {{"check", "--help"}, 0, "\n\nPerforms the following checks:\n"},
      {{"-h"}, 0, "\nPellam CLI - Network Diagnostic Tool\n\nUsage: pellam [OPTIONS] <COMMAND>\n"},
  };
  for (auto& c : cases) {
    auto r = run(c.args);
    EXPECT_EQ(r.exit_code, c.code) << c.args[0];
    EXPECT_TRUE(r.out.starts_with(c.out_prefix)) << r.out;
    // For these two the expected text is the whole output; the other cases fix only its beginning.
    if (c.args[0] == "-v" || c.args[0] == "mode=local") {
      EXPECT_EQ(r.out, c.out_prefix);
    }
  }
  // Command-line mode sets up no logging.
  EXPECT_FALSE(fs::exists(data / "Norvik"));
}

// A listener that accepts and closes at once: the certificate step writes to
// a closed connection. The run still ends with its summary and 0.
TEST_F(EntryProcess, DiagnosticSurvivesAPeerThatClosesAtOnce) {
  Listener listener;
  // Shared by the two threads, hence atomic.
  std::atomic<bool> stop{false};
  std::thread acceptor([&] {
    while (!stop) {
      pollfd p{listener.fd, POLLIN, 0};
      // Waiting at most 100 ms at a time lets the loop notice `stop`; a bare accept() would block
      // for good once no client comes.
      if (poll(&p, 1, 100) <= 0) continue;
      int c = accept(listener.fd, nullptr, nullptr);
      if (c >= 0) close(c);
    }
  });
  fs::create_directories(tmp.path / "bin");
  write_script(tmp.path / "bin" / "ping", "echo '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.04 ms'\n");
  // Takes the place of the real openssl for anything that looks it up through PATH, and reports
  // failure.
  write_script(tmp.path / "bin" / "openssl", "exit 1\n");
  // The folder with the stubs comes first, so they are found before the system's programs.
  env[3] = "PATH=" + (tmp.path / "bin").string() + ":/usr/bin:/bin";
  auto r = run({"check", "-u", "127.0.0.1", "-p", std::to_string(listener.port), "--no-trace"});
  stop = true;
  // The thread uses `listener` and `stop` and must be joined before they go out of scope;
  // destroying a joinable std::thread would also end the test process.
  acceptor.join();
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("[*] Traceroute: Skipped (--no-trace)\n\n[*] SSL/TLS Certificate:\n"), std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("[+] Diagnostic Summary"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("    [FAIL] Certificate\n"), std::string::npos) << r.out;
}

// `pellam check -u 127.0.0.1 -p <port> --no-trace` against a TLS server
// whose certificate the run trusts, with canned ping output.
TEST_F(EntryProcess, DiagnosticGoldenAgainstALocalTlsServer) {
  // The certificate names the very address given with -u, so that the host check can succeed.
  make_cert(tmp.path, "srv", "IP:127.0.0.1");
  TlsServer server(tmp.path / "srv.pem", tmp.path / "srv.key");
  ASSERT_NE(server.port, 0);
  fs::create_directories(tmp.path / "bin");
  write_script(tmp.path / "bin" / "ping", "echo '64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.04 ms'\n");
  env[3] = "PATH=" + (tmp.path / "bin").string() + ":/usr/bin:/bin";
  // OpenSSL reads its default trusted certificates from the file named here, so the server's own
  // certificate serves as the trust anchor.
  env.push_back("SSL_CERT_FILE=" + (tmp.path / "srv.pem").string());
  const std::string p = std::to_string(server.port);
  auto r = run({"check", "-u", "127.0.0.1", "-p", p, "--no-trace"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The time differs on each run, so it is replaced before comparing: "Connected in 1.2ms" becomes
  // "Connected in T".
  auto out = std::regex_replace(r.out, std::regex("Connected in [0-9.]+(s|ms|µs|ns)\n"), "Connected in T\n");
  const std::string rule(51, '=');
  // Compares the complete output, so any change to the version, spacing, step order or tips has to
  // be repeated here.
  EXPECT_EQ(out, "\n" + rule + "\n  Pellam Connection Diagnostic Tool v1.9.0\n" + rule + "\n\n" +
                     "[i] Connection Information:\n    URL:     127.0.0.1\n    Port:    " + p +
                     "\n    Address: 127.0.0.1:" + p + "\n    Mode:    Quick\n\n" +
                     "[*] DNS Resolution:\n    [OK] Resolved to 1 address(es)\n    - 127.0.0.1\n\n" +
                     "[*] Ping Test:\n    [OK] Host is reachable\n"
                     "    64 bytes from 127.0.0.1: icmp_seq=1 ttl=64 time=0.04 ms\n\n" +
                     "[*] Port Connectivity:\n    [OK] Port " + p + " is OPEN\n    Connected in T\n\n" +
                     "[*] Traceroute: Skipped (--no-trace)\n\n" +
                     "[*] SSL/TLS Certificate:\n    [OK] TLS handshake with 127.0.0.1:" + p +
                     " successful, certificate verified\n\n" +
                     rule + "\n[+] Diagnostic Summary\n" + rule + "\n\n" +
                     "    [OK]   DNS Resolution\n    [OK]   Ping Test\n    [OK]   Port Connectivity\n"
                     "    [SKIP] Traceroute\n    [OK]   Certificate\n\n" +
                     "[?] Tips:\n    Pellam.exe check --full        Detailed diagnostics\n"
                     "    Pellam.exe check --no-trace    Faster (skip traceroute)\n"
                     "    Pellam.exe check -p 443        Try different port\n");
}
