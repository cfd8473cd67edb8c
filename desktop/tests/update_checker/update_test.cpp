/*
 * Drives the update check end to end: a TLS feed server run as a script, a fake installation in a
 * temporary folder and a recording app that answers the question. A check fetches the feed, reads
 * the local components, compares the two, asks, and on consent starts the maintenance tool and
 * requests exit. The tests look at the outside of that path: log lines, dialogs, exit codes, the
 * requests a proxy saw and the record the started tool writes about itself. Later tests cover
 * checks that overlap, the hourly loop and quitting while a check or its question is still open.
 */
#include "update_checker/update.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>

#include "app/shell_events.hpp"
#include "apphandle/recording_app.hpp"
#include "command/bodies.hpp"
#include "log/capture.hpp"
#include "support/connect_proxy.hpp"
#include "support/files.hpp"
#include "support/script_server.hpp"
#include "support/start_state.hpp"
#include "support/temp_dir.hpp"
#include "update_checker/charset.hpp"

namespace fs = std::filesystem;
namespace uc = pellam::update_checker;
using pellam::log::Capture;
using pellam::test_support::RecordingApp;
using pellam::test_support::TempDir;
using namespace std::chrono_literals;

namespace {

std::string pki(const std::string& f) { return std::string(PELLAM_TEST_PKI_DIR) + "/" + f; }

// The temporary stream is closed at the end of the statement, so a server or tool that opens the
// file afterwards finds all of its bytes.
void write(const fs::path& p, std::string_view bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// The feed stand-in over TLS with the test PKI, stopped with the object.
class FeedServer {
 public:
  // The default chain belongs to the test PKI's own root. Other names let a test present a
  // certificate from a foreign root.
  explicit FeedServer(const std::string& chain = "leaf-chain.pem", const std::string& key = "leaf.key")
      : server_(std::string(PELLAM_SOURCE_DIR) + "/desktop/tests/update_checker/feed_server.py",
                {dir.path.string(), pki(chain), pki(key)}) {}
  std::string url(const std::string& name, const std::string& query = "") const {
    return "https://127.0.0.1:" + std::to_string(server_.port()) + "/update/" + name + (query.empty() ? "" : "?" + query);
  }
  // Writes into the folder the running script was given, so documents can be added after the
  // server has started.
  void put(const std::string& name, std::string_view bytes) const { write(dir.path / name, bytes); }
  int port() const { return server_.port(); }
  // The headers of every request so far.
  std::vector<nlohmann::json> requests() const {
    // The server reports its own log over the same TLS port. Curl is given the test root here, as
    // it would not accept the certificate otherwise.
    auto out = pellam::test_support::run_shell("curl -s --cacert " + pki("root.pem") + " https://127.0.0.1:" +
                                               std::to_string(server_.port()) + "/_log")
                   .out;
    std::vector<nlohmann::json> r;
    std::size_t s = 0;
    // One JSON value per line. Only text closed by a newline is parsed, so empty output gives an
    // empty list.
    for (auto e = out.find('\n'); e != std::string::npos; s = e + 1, e = out.find('\n', s))
      r.push_back(nlohmann::json::parse(out.substr(s, e - s)));
    return r;
  }
  // Declared before the server: it exists when the constructor passes its path on, and it is
  // removed only after the server object is gone.
  TempDir dir{"pellam-feed"};

 private:
  pellam::test_support::ScriptServer server_;
};

// Names and versions go in unescaped, so they must not contain markup characters. The default
// element is the one of the feed; "Package" makes the same list a components.xml.
std::string feed(std::initializer_list<std::pair<const char*, const char*>> pkgs, const char* el = "PackageUpdate") {
  std::string s = "<Updates>";
  for (auto& [n, v] : pkgs)
    s += std::string("<") + el + "><Name>" + n + "</Name><Version>" + v + "</Version></" + el + ">";
  return s + "</Updates>";
}

// An installation: <root>/inst/bin/pellam, update.js beside it, and
// components.xml and the maintenance tool one folder up. The tool records
// how it was started, then stays a while.
struct Install {
  // The order of the members matters: each path below is built from one declared above it.
  TempDir root{"pellam-inst"};
  fs::path maint = root.path / "inst";
  fs::path bin = maint / "bin";
  fs::path exe = bin / "pellam";
  fs::path record = root.path / "tool.json";

  Install() {
    fs::create_directories(bin);
    write(exe, "");
    write(bin / "update.js", "// update\n");
    // The installed version is app 1.9. A feed with 1.10 or 2 therefore offers an update, and one
    // with 1.9 does not.
    write(maint / "components.xml", feed({{"app", "1.9"}}, "Package"));
    // The script writes its record under a temporary name and renames it, so tool_record, which
    // waits for the file to exist, cannot parse half of it. It lists the descriptors from 3 to
    // 1023 that it found open, and identifies its standard output by device and inode. The sleep
    // keeps the process alive, so the pid in the record can still be signalled.
    std::ofstream(maint / "maintenancetool")
        << "#!/usr/bin/python3\nimport json, os, sys, time\nfds = []\nfor fd in range(3, 1024):\n"
           "    try:\n        os.fstat(fd); fds.append(fd)\n    except OSError:\n        pass\n"
           "st = os.fstat(1)\n"
           "rec = {'argv': sys.argv[1:], 'cwd': os.getcwd(), 'sid': os.getsid(0), 'pid': os.getpid(), 'fds': fds,"
           " 'stdout': [st.st_dev, st.st_ino]}\n"
           "open('" << record.string() << ".tmp', 'w').write(json.dumps(rec))\n"
           "os.rename('" << record.string() << ".tmp', '" << record.string() << "')\ntime.sleep(20)\n";
    // Without the execute permission the tool could not be started.
    fs::permissions(maint / "maintenancetool", fs::perms::owner_all);
  }
  // Ends a tool that was started and would otherwise sleep on after the test. With a wait of 0 ms
  // the record is looked for once, so an installation whose tool did not run costs no time here.
  ~Install() {
    if (auto r = tool_record(0ms)) ::kill((*r)["pid"].get<int>(), SIGTERM);
  }
  // The deadline is checked after the look, so even a wait of zero looks once. Tests that expect
  // no start pass a short wait and require an empty result.
  std::optional<nlohmann::json> tool_record(std::chrono::milliseconds wait = 20s) const {
    const auto until = std::chrono::steady_clock::now() + wait;
    do {
      if (fs::exists(record)) return nlohmann::json::parse(pellam::test_support::read_file(record));
      std::this_thread::sleep_for(50ms);
    } while (std::chrono::steady_clock::now() < until);
    return std::nullopt;
  }
  // Sets the program path and the feed URL; the other settings keep their defaults. The
  // installation is found from the program path, two folders up.
  uc::CheckSettings settings(std::string url) const {
    uc::CheckSettings s;
    s.exe_path = exe;
    s.feed_url = std::move(url);
    return s;
  }
};

std::vector<std::string> messages(const Capture& cap) {
  std::vector<std::string> out;
  for (auto& l : cap.lines()) out.push_back(l.message);
  return out;
}

class UpdateCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // Checks in one process share a tool start, so each test of this fixture begins by forgetting
    // an earlier one.
    uc::detail::forget_tool_start_for_tests();
    // Our own temporary folder shows whether a check leaves a file behind.
    ::setenv("TMPDIR", tmp.path.c_str(), 1);
  }
  // Runs after the test body has returned and its local servers and installations are destroyed,
  // so what is still in the folder was left behind. ADD_FAILURE does not stop the loop, and each
  // leftover is named.
  void TearDown() override {
    for (auto& e : fs::directory_iterator(tmp.path)) ADD_FAILURE() << "left behind: " << e.path();
    ::unsetenv("TMPDIR");
  }
  TempDir tmp{"pellam-tmp"};
};

// The expected texts are prefixes, because what follows a failed connection depends on the client
// and the system. A 304 is an error like any other status here, and 599, which has no standard
// reason phrase, gets a placeholder. The body of 9000000 bytes is over the limit of 8388608, which
// is 8 * 1024 * 1024.
TEST_F(UpdateCheck, FeedErrorsAndTexts) {
  FeedServer server;
  server.put("Updates.xml", feed({{"app", "2"}}));
  struct Case {
    std::string url;
    std::string want;
  } cases[] = {
      {server.url("missing.xml"), "Update server returned error: 404 Not Found"},
      {server.url("Updates.xml", "status=599"), "Update server returned error: 599 <unknown status code>"},
      {server.url("Updates.xml", "status=304"), "Update server returned error: 304 Not Modified"},
      {server.url("Updates.xml", "redirect=http://127.0.0.1:9/x"), "Failed to connect to update server: "},
      {"http://127.0.0.1:9/Updates.xml", "Failed to connect to update server: "},
      {"https://127.0.0.1:1/Updates.xml", "Failed to connect to update server: "},
      {"127.0.0.1:9/Updates.xml?key=secret",
       "Failed to connect to update server: not an absolute http or https URL: 127.0.0.1:9/Updates.xml"},
      {server.url("Updates.xml", "size=9000000"), "Update feed larger than 8388608 bytes"},
      {server.url("bad.xml"), "XML read error: "},
  };
  // Early enough although the table already names it: the rows hold only URLs, and the requests
  // are made in the loop below.
  server.put("bad.xml", "<Updates><PackageUpdate></Updates>");
  for (const auto& c : cases) {
    auto r = uc::fetch_server_packages(c.url);
    ASSERT_FALSE(r) << c.url;
    EXPECT_TRUE(r.error().starts_with(c.want)) << c.url << ": " << r.error();
  }
  // A redirect to a working https URL is followed, in contrast to the row above that leads to a
  // port without a server.
  auto ok = uc::fetch_server_packages(server.url("Updates.xml", "redirect=" + server.url("Updates.xml")));
  ASSERT_TRUE(ok) << ok.error();
  ASSERT_EQ(ok->size(), 1u);
  EXPECT_EQ((*ok)[0].version.text, "2");

  // Only Accept: */* of our own; no user agent, no compression offered.
  for (auto& req : server.requests()) {
    std::vector<std::string> names;
    for (auto& h : req["headers"]) names.push_back(h[0].get<std::string>());
    // The whole list is compared, so an additional header or another order fails as well.
    EXPECT_EQ(names, (std::vector<std::string>{"host", "accept"})) << req.dump();
    EXPECT_EQ(req["headers"][1][1], "*/*");
  }
}

TEST_F(UpdateCheck, StalledFeedEndsWithTheClientsText) {
  FeedServer server;
  server.put("Updates.xml", feed({{"app", "2"}}));
  // The limit must outlast the TLS handshake, which a loaded machine can
  // stretch past a short one: it grows while the time runs out before the
  // stalled head arrived.
  std::string error;
  for (auto limit : {500ms, 2000ms, 8000ms, 30000ms}) {
    uc::FeedLimits limits;
    limits.request = limit;
    auto r = uc::fetch_server_packages(server.url("Updates.xml", "stall=60"), limits);
    ASSERT_FALSE(r);
    error = r.error();
    // Any other text means that the connection stood and the wait for the answer ran out, which is
    // the case wanted here. If 500 ms end during the handshake, the next round tries 2000 ms. When
    // all four limits end too early, the check after the loop fails with the last error.
    if (!error.starts_with("Failed to connect")) break;
  }
  EXPECT_FALSE(error.starts_with("Failed to connect")) << error;
  EXPECT_NE(error.find("timed out"), std::string::npos) << error;
}

// The two variables are the ones OpenSSL reads to find its default roots. They name the foreign
// root, so a client that used those defaults would accept this server. The expected failure shows
// that they have no influence on the feed.
TEST_F(UpdateCheck, OnlyTheBuiltInRootsAreTrusted) {
  FeedServer foreign("foreign-chain.pem", "foreign-leaf.key");
  foreign.put("Updates.xml", feed({{"app", "2"}}));
  ::setenv("SSL_CERT_FILE", pki("foreign-root.pem").c_str(), 1);
  ::setenv("SSL_CERT_DIR", pki("").c_str(), 1);
  auto r = uc::fetch_server_packages(foreign.url("Updates.xml"));
  ::unsetenv("SSL_CERT_FILE");
  ::unsetenv("SSL_CERT_DIR");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("Failed to connect to update server: ")) << r.error();
}

TEST_F(UpdateCheck, BodiesAreDecodedByCharsetAndBom) {
  FeedServer server;
  const std::string xml = feed({{"\xe2\x82\xac", "1"}});  // the euro sign
  std::string utf16le = "\xFF\xFE";
  // The braces build a string of two characters, the letter and a zero byte, which is ASCII in
  // little-endian UTF-16: 'A' becomes 41 00. The FF FE in front is the byte order mark.
  for (char c : feed({{"A", "1"}})) utf16le += std::string{c, '\0'};
  server.put("le.xml", utf16le);
  server.put("cp.xml", "<U><PackageUpdate><Name>\x80</Name><Version>1</Version></PackageUpdate></U>");
  server.put("bom.xml", "\xEF\xBB\xBF" + xml);
  server.put("bad.xml", "<U><PackageUpdate><Name>a\xff</Name><Version>1</Version></PackageUpdate></U>");
  // Byte 0x80 is the euro sign in windows-1252, and the label latin1 means that same encoding. A
  // byte order mark wins over the charset of the header. Without a charset, or with an unknown
  // one, the body is read as UTF-8, and the stray FF becomes U+FFFD instead of failing the parse.
  struct Case {
    std::string url;
    std::string name;
  } cases[] = {
      {server.url("le.xml"), "A"},
      {server.url("cp.xml", "ctype=text/xml;%20charset=%22windows-1252%22"), "\xe2\x82\xac"},
      {server.url("cp.xml", "ctype=text/xml;charset=latin1"), "\xe2\x82\xac"},
      {server.url("bom.xml", "ctype=text/xml;charset=windows-1252"), "\xe2\x82\xac"},
      {server.url("bad.xml"), "a\xef\xbf\xbd"},
      {server.url("bad.xml", "ctype=text/xml;charset=no-such-label"), "a\xef\xbf\xbd"},
  };
  for (const auto& c : cases) {
    auto r = uc::fetch_server_packages(c.url);
    ASSERT_TRUE(r) << c.url << ": " << r.error();
    ASSERT_EQ(r->size(), 1u) << c.url;
    EXPECT_EQ((*r)[0].name, c.name) << c.url;
  }
}

TEST(Charset, LabelsAndDecoders) {
  EXPECT_EQ(uc::encoding_for_label(" Latin1 "), "windows-1252");
  EXPECT_EQ(uc::encoding_for_label("utf-16"), "UTF-16LE");
  EXPECT_EQ(uc::encoding_for_label("iso-8859-9"), "windows-1254");
  EXPECT_EQ(uc::encoding_for_label("bogus"), std::nullopt);
  EXPECT_EQ(uc::charset_of("text/xml; foo=bar; Charset=\"UTF-8\""), "UTF-8");
  EXPECT_EQ(uc::charset_of("text/xml"), std::nullopt);
  // Unmapped bytes of legacy tables are U+FFFD, not ICU's U+001A.
  EXPECT_EQ(uc::decode_body("\x80\x81", "windows-1252"), "\xe2\x82\xac\xc2\x81");
  // The lead byte has no trail byte left, so it is replaced by one U+FFFD.
  EXPECT_EQ(uc::decode_body("a\xff", "shift_jis"), "a\xef\xbf\xbd");
  // The length is given because the literal contains a zero byte, which would end a plain C
  // string. The mark FE FF selects big-endian UTF-16 against the label, so 00 41 is "A".
  EXPECT_EQ(uc::decode_body(std::string_view("\xFE\xFF\x00\x41", 4), "windows-1252"), "A");
  // 41 00 is "A"; the single byte left over cannot form a unit and becomes U+FFFD.
  EXPECT_EQ(uc::decode_body(std::string_view("\x41\x00\x42", 3), "utf-16le"), "A\xef\xbf\xbd");
  // E2 82 starts a three-byte character that x does not continue. The cut sequence gives one
  // U+FFFD, and x is kept.
  EXPECT_EQ(uc::decode_body("\xe2\x82x", std::nullopt), "\xef\xbf\xbdx");
  // The Encoding Standard maps this label to its replacement encoding, which gives a single U+FFFD
  // for a whole non-empty body.
  EXPECT_EQ(uc::decode_body("abc", "iso-2022-kr"), "\xef\xbf\xbd");
  EXPECT_EQ(uc::decode_body("\xa4", "iso-8859-16"), "\xe2\x82\xac");
}

TEST(Decision, LinesAndOutcomes) {
  // Versions go through parse_version, so text and parts belong together as they do in a parsed
  // document.
  auto list = [](std::initializer_list<std::pair<const char*, const char*>> l) {
    std::vector<uc::PackageInfo> out;
    for (auto& [n, v] : l) out.push_back({n, uc::parse_version(v)});
    return out;
  };
  // The lines are the complete log of one decision. Two server packages against one local one mean
  // an update without a line, so the counts are compared before any version. Names are
  // case-sensitive, and the first newer package ends the search: of a, b and c only a is logged.
  // With two local entries named a, versions 1 and 5, the first is used for both server entries.
  struct Case {
    std::vector<uc::PackageInfo> server, local;
    bool update;
    std::vector<std::string> lines;
  } cases[] = {
      {list({{"a", "1"}, {"b", "1"}}), list({{"a", "1"}}), true, {}},
      {{}, {}, false, {}},
      {list({{"App", "1"}}), list({{"app", "1"}}), true, {"Local package does not contain server package: App!"}},
      {list({{"app", "1.10"}}), list({{"app", "1.9"}}), true, {"Package app (server v1.10) > (local v1.9)"}},
      {list({{"a", "2"}, {"b", "2"}, {"c", "2"}}), list({{"a", "1"}, {"b", "1"}, {"c", "1"}}), true,
       {"Package a (server v2) > (local v1)"}},
      {list({{"a", "1"}, {"b", "1"}}), list({{"a", "2"}, {"b", "1"}}), false,
       {"Package a (server v1) - (local v2)", "Package b (server v1) - (local v1)"}},
      {list({{"a", "1.2.3.4.9"}}), list({{"a", "1.2.3.4.1"}}), false, {"Package a (server v1.2.3.4.9) - (local v1.2.3.4.1)"}},
      {list({{"a", "1"}, {"a", "1"}}), list({{"a", "1"}, {"a", "5"}}), false,
       {"Package a (server v1) - (local v1)", "Package a (server v1) - (local v1)"}},
  };
  for (const auto& c : cases) {
    // A new capture for each row, so lines of the previous decision do not count.
    Capture cap;
    EXPECT_EQ(uc::decide_update(c.server, c.local), c.update);
    EXPECT_EQ(messages(cap), c.lines);
  }
}

// Follows one accepted update to its end. 1.10 is newer than the installed 1.9 only when the parts
// compare as numbers, so the feed checks that on the way.
TEST_F(UpdateCheck, ConsentStartsTheToolAndExits) {
  FeedServer server;
  server.put("Updates.xml", feed({{"app", "1.10"}}));
  Install inst;
  auto app = std::make_shared<RecordingApp>();
  app->set_main_window(true);
  // The answer is set before the check, because run_update_check asks and acts on it within the
  // one call.
  app->script_dialog_answers({true});
  Capture cap;
  uc::run_update_check(*app, inst.settings(server.url("Updates.xml")));
  const auto lines = messages(cap);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Updates available"), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Updater path: " + (inst.maint / "maintenancetool").string()),
            lines.end());
  ASSERT_EQ(app->dialogs().size(), 1u);
  EXPECT_EQ(app->dialogs()[0].title, "Pellam");
  EXPECT_EQ(app->dialogs()[0].message, "An update is available");
  EXPECT_EQ(app->dialogs()[0].button, "Update");
  EXPECT_EQ(app->focused(), std::vector<std::string>{"main"});
  EXPECT_EQ(app->exit_codes(), std::vector<int>{0});

  // The tool runs on its own after the check has returned, so its record has to be waited for.
  auto rec = inst.tool_record();
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["argv"], nlohmann::json({"--updater", "--script", (inst.bin / "update.js").string()}));
  // The working directory is the program's own, not the folder of the installation.
  EXPECT_EQ((*rec)["cwd"], fs::current_path().string());
  // A session of its own separates the tool from the session of the program that is about to exit.
  EXPECT_NE((*rec)["sid"].get<int>(), ::getsid(0));
  // Nothing above the three standard descriptors reached the tool, so it holds no socket or file
  // of the program.
  EXPECT_EQ((*rec)["fds"], nlohmann::json::array());
  struct stat st {};
  ::fstat(1, &st);
  // Device and inode together identify a file, so equal pairs mean that the tool writes to the
  // same standard output as this process.
  EXPECT_EQ((*rec)["stdout"], nlohmann::json({st.st_dev, st.st_ino}));
}

// A lab's proxy for https: the check tunnels through it and reads the feed.
TEST_F(UpdateCheck, TheFeedIsReadThroughAnHttpsProxy) {
  FeedServer server;
  server.put("Updates.xml", feed({{"app", "2"}}));
  TempDir folder{"pellam-proxy"};
  const fs::path record = folder.path / "requests.txt";
  pellam::test_support::ScriptServer proxy(
      std::string(PELLAM_SOURCE_DIR) + "/desktop/tests/support/connect_proxy.py", {record.string()});
  Install inst;
  auto app = std::make_shared<RecordingApp>();
  // A refusal is enough here: the question can be asked only after the feed was read, and no tool
  // is started.
  app->script_dialog_answers({false});
  Capture cap;
  ::setenv("https_proxy", ("http://127.0.0.1:" + std::to_string(proxy.port())).c_str(), 1);
  uc::run_update_check(*app, inst.settings(server.url("Updates.xml")));
  ::unsetenv("https_proxy");
  // If the proxy was not asked, there is no record. The empty string then fails the comparison
  // below instead of the read.
  const std::string asked = fs::exists(record) ? pellam::test_support::read_file(record) : "";
  EXPECT_FALSE(cap.contains("Error in getting update configs")) << asked;
  // The proxy is used even though the feed is on a loopback address, and it is asked for exactly
  // one tunnel.
  EXPECT_EQ(asked, "CONNECT 127.0.0.1:" + std::to_string(server.port()) + " HTTP/1.1\n");
  EXPECT_EQ(app->dialogs().size(), 1u);
}

// However a lab sets its proxy, the feed takes the road every https peer of
// the program takes, and a failing proxy is named without its credentials.
TEST_F(UpdateCheck, ProxyVariablesAreReadAsForEveryHttpsPeer) {
  using pellam::test_support::ConnectProxy;
  using pellam::test_support::ProxyEnv;
  FeedServer server;
  server.put("Updates.xml", feed({{"app", "2"}}));
  // The rows below are made for the host name localhost, so the URL uses that instead of the
  // address url() would give.
  const std::string url = "https://localhost:" + std::to_string(server.port()) + "/update/Updates.xml";
  ConnectProxy proxy;
  Install inst;
  // The proxy keeps all its requests, and seen counts those that belong to earlier rows. With 2
  // seen and 3 recorded, the current row made the last one.
  std::size_t seen = 0, dialogs = 0;
  const auto rows = pellam::test_support::proxy_rows(proxy, "localhost");
  for (const auto& row : rows) {
    auto app = std::make_shared<RecordingApp>();
    app->script_dialog_answers({false});
    Capture cap;
    {
      // The braces limit the row's variables to the check itself.
      ProxyEnv env(row.vars);
      uc::run_update_check(*app, inst.settings(url));
    }
    EXPECT_FALSE(cap.contains("Error in getting update configs")) << row.what;
    EXPECT_EQ(app->dialogs().size(), 1u) << row.what;
    auto all = proxy.requests();
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    // Stays empty for a row that goes direct, so a request reaching the proxy by mistake fails the
    // row. The authorization is expected only where the row uses the proxy and states one.
    std::vector<std::string> expected;
    if (row.proxied) expected.push_back("CONNECT localhost:" + std::to_string(server.port()) + " HTTP/1.1");
    if (row.proxied && row.authorization) expected.push_back(*row.authorization);
    EXPECT_EQ(fresh, expected) << row.what;
    dialogs += app->dialogs().size();
  }
  EXPECT_EQ(dialogs, rows.size());

  // Answers with 403, so the tunnel fails. The message may name the proxy's address, but the
  // password from its URL must not appear anywhere in the log.
  ConnectProxy refusing(403);
  auto app = std::make_shared<RecordingApp>();
  Capture cap;
  {
    ProxyEnv env({{"HTTPS_PROXY", "http://lab:s3cret@" + refusing.address()}});
    uc::run_update_check(*app, inst.settings(url));
  }
  EXPECT_TRUE(cap.contains("Error in getting update configs: Failed to connect to update server: proxy " +
                           refusing.address() + " failed: "))
      << (messages(cap).empty() ? "" : messages(cap).back());
  EXPECT_FALSE(cap.contains("s3cret"));
  EXPECT_TRUE(app->dialogs().empty());
}

// Each redirect hop of the feed takes the road its own URL takes, no_proxy
// and its port form included, as curl decides it hop by hop.
TEST_F(UpdateCheck, EveryRedirectHopOfTheFeedTakesTheRoadOfItsOwnUrl) {
  using pellam::test_support::ConnectProxy;
  using pellam::test_support::ProxyEnv;
  FeedServer server;
  server.put("Updates.xml", feed({{"app", "2"}}));
  ConnectProxy proxy;
  const std::string port = std::to_string(server.port());
  const std::string by_name = "https://localhost:" + port + "/update/Updates.xml?redirect=" + server.url("Updates.xml");
  const std::string by_address = server.url("Updates.xml", "redirect=https://localhost:" + port + "/update/Updates.xml");
  struct Row {
    std::string what;
    std::string no_proxy;
    std::string url;
    // What the proxy must have been asked. With localhost in no_proxy, by_name goes direct and
    // then through the proxy; by_address uses the proxy first and then goes direct. Both leave one
    // CONNECT for 127.0.0.1. A decision made once for the whole chain would give none or two.
    std::vector<std::string> asked;
  } rows[] = {
      {"a name in no_proxy, redirected outside it", "localhost", by_name, {"CONNECT 127.0.0.1:" + port + " HTTP/1.1"}},
      {"an address outside no_proxy, redirected into it", "localhost", by_address,
       {"CONNECT 127.0.0.1:" + port + " HTTP/1.1"}},
      {"a port-qualified entry for the second hop only", "127.0.0.1:" + port, by_name,
       {"CONNECT localhost:" + port + " HTTP/1.1"}},
  };
  std::size_t seen = 0;
  for (const auto& row : rows) {
    {
      ProxyEnv env({{"https_proxy", "http://" + proxy.address()}, {"no_proxy", row.no_proxy}});
      auto got = uc::fetch_server_packages(row.url);
      ASSERT_TRUE(got) << row.what << ": " << got.error();
      EXPECT_EQ(got->size(), 1u) << row.what;
    }
    auto all = proxy.requests();
    // The proxy object is shared by the rows, so only the requests added since the previous row
    // are compared.
    std::vector<std::string> fresh(all.begin() + static_cast<std::ptrdiff_t>(seen), all.end());
    seen = all.size();
    EXPECT_EQ(fresh, row.asked) << row.what;
  }
}

// Started from a worker of a program that ignores SIGPIPE, the maintenance
// tool still gets the program's priority, no ignored and no blocked signal.
TEST_F(UpdateCheck, TheToolStartsAtTheProgramsPriorityWithDefaultSignals) {
  FeedServer server;
  server.put("Updates.xml", feed({{"app", "1.10"}}));
  Install inst;
  const fs::path tool = inst.maint / "maintenancetool", start = inst.root.path / "start";
  // A shell script takes the tool's name, records its start state and then replaces itself with
  // the Python tool through exec. The process stays the same, so the tool's usual record and its
  // pid remain valid.
  fs::rename(tool, inst.maint / "maintenancetool.py");
  pellam::test_support::write_script(tool, pellam::test_support::record_start_state(start) + "exec " +
                                               pellam::test_support::shell_quote(tool.string() + ".py") +
                                               " \"$@\"\n");
  auto app = std::make_shared<RecordingApp>();
  app->set_main_window(true);
  app->script_dialog_answers({true});
  pellam::test_support::run_as_a_task([&] { uc::run_update_check(*app, inst.settings(server.url("Updates.xml"))); });
  // The wrapper records the state before exec, so once the tool's own record exists, the state can
  // be read.
  ASSERT_TRUE(inst.tool_record());
  const auto state = pellam::test_support::read_start_state(start);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->nice, pellam::test_support::program_nice());
  // Signal masks as 16 hex digits, one bit per signal; all zeros mean that no signal is ignored,
  // or blocked in the line below.
  EXPECT_EQ(state->sig_ign, "0000000000000000");
  EXPECT_EQ(state->sig_blk, "0000000000000000");
}

TEST_F(UpdateCheck, RefusalAndFailuresStartNothing) {
  FeedServer server;
  server.put("Updates.xml", feed({{"app", "2"}}));
  server.put("Same.xml", feed({{"app", "1.9"}}));
  server.put("Empty.xml", "<Updates/>");
  {
    Install inst;
    auto app = std::make_shared<RecordingApp>();
    // The window exists, but focusing it fails with this text. The failure is logged and the
    // question is asked all the same.
    app->set_main_window(true, "no display");
    app->script_dialog_answers({false});
    Capture cap;
    uc::run_update_check(*app, inst.settings(server.url("Updates.xml")));
    EXPECT_TRUE(cap.contains("Main window focus failed! no display"));
    EXPECT_EQ(app->dialogs().size(), 1u);
    EXPECT_TRUE(app->exit_codes().empty());
    // Only a short wait, since the record is expected to stay missing.
    EXPECT_FALSE(inst.tool_record(300ms));
  }
  struct Case {
    std::string url;
    // Left empty where the installation's own program path is used. For "/pellam" there is no
    // folder two levels up that could be the maintenance directory, so the check ends there.
    std::optional<fs::path> exe;
    std::string line;
  } cases[] = {
      {server.url("Same.xml"), {}, "No updates available."},
      {server.url("Empty.xml"), {}, "Error in getting update configs: Update feed lists no packages"},
      {server.url("gone.xml"), {}, "Error in getting update configs: Update server returned error: 404 Not Found"},
      {server.url("Updates.xml"), fs::path("/pellam"), "Could not get maintenance directory"},
  };
  for (const auto& c : cases) {
    Install inst;
    auto app = std::make_shared<RecordingApp>();
    auto s = inst.settings(c.url);
    if (c.exe) s.exe_path = c.exe;
    Capture cap;
    uc::run_update_check(*app, s);
    EXPECT_TRUE(cap.contains(c.line)) << c.url;
    EXPECT_TRUE(app->dialogs().empty());
    // An unreachable feed means components.xml is never read.
    if (c.url.find("gone") != std::string::npos) {
      // The feed is fetched before the local list is read, and a failed fetch ends the check.
      EXPECT_FALSE(cap.contains("Reading update components.xml from "));
    }
  }
  {
    // Consent without update.js: the reason goes to standard error, we run on.
    Install inst;
    fs::remove(inst.bin / "update.js");
    auto app = std::make_shared<RecordingApp>();
    app->script_dialog_answers({true});
    ::testing::internal::CaptureStderr();
    // The log capture does not see this message, so standard error is caught around the call. The
    // whole text is compared, so nothing else may be printed there.
    uc::run_update_check(*app, inst.settings(server.url("Updates.xml")));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Updater failed: Maintenance update file not found\n");
    EXPECT_TRUE(app->exit_codes().empty());
  }
}

// The expected errors show the order of the steps: the tool is looked for first, then the update
// file, and only then is anything started. A missing tool is reported before the path is logged.
TEST(LaunchUpdater, MissingFilesAndAFolderAsTool) {
  Install inst;
  fs::remove(inst.maint / "maintenancetool");
  {
    Capture cap;
    EXPECT_EQ(uc::launch_updater(inst.maint, inst.bin).error(), "Maintenance tool not found");
    EXPECT_TRUE(cap.lines().empty());
  }
  // A folder of the right name passes the search for the tool, so the failure comes from the start
  // itself.
  fs::create_directory(inst.maint / "maintenancetool");
  EXPECT_EQ(uc::launch_updater(inst.maint, inst.bin).error(), "Failed to launch updater: Permission denied (os error 13)");
  fs::remove(inst.bin / "update.js");
  Capture cap;
  // The tool is still a folder here, yet the missing update file is what gets reported, because it
  // is checked before the start.
  EXPECT_EQ(uc::launch_updater(inst.maint, inst.bin).error(), "Maintenance update file not found");
  EXPECT_TRUE(cap.contains("Updater path: "));
  // The tool would block on a FIFO for ever, after we exited.
  ASSERT_EQ(::mkfifo((inst.bin / "update.js").c_str(), 0600), 0);
  EXPECT_EQ(uc::launch_updater(inst.maint, inst.bin).error(), "Maintenance update file is not a regular file");
}

// A newer feed, an installation, and a user who gives `answer` once released.
struct HeldQuestion {
  // The callback runs in the thread of the check and holds it there until release is set. It uses
  // members declared further down, which is fine because a constructor's body runs after all of
  // them are built. A check using this object has to end before the object is destroyed.
  explicit HeldQuestion(bool answer) {
    server.put("Updates.xml", feed({{"app", "2"}}));
    app->on_dialog([this, answer](const pellam::AppHandle::MessageDialog&) {
      while (!release) std::this_thread::sleep_for(20ms);
      return answer;
    });
  }
  uc::CheckSettings settings() const { return inst.settings(server.url("Updates.xml")); }
  FeedServer server;
  Install inst;
  std::shared_ptr<RecordingApp> app = std::make_shared<RecordingApp>();
  // Atomic because the test sets it from one thread while the callback polls it in another.
  std::atomic<bool> release{false};
};

TEST_F(UpdateCheck, ConcurrentChecksShareOnePromptAndOneToolStart) {
  HeldQuestion q(true);
  auto& app = q.app;
  auto& inst = q.inst;
  auto& release = q.release;
  std::thread first([&] { uc::run_update_check(*app, q.settings()); });
  while (!uc::update_prompt_open()) std::this_thread::sleep_for(20ms);
  // Started only when the first question is open, so this check meets a prompt that is already on
  // the screen.
  std::thread second([&] { uc::run_update_check(*app, q.settings()); });
  // The second check focuses the window right before it asks.
  while (app->focused().size() < 2) std::this_thread::sleep_for(20ms);
  // Gives the second check time to get from focusing the window to waiting for the open question.
  std::this_thread::sleep_for(200ms);
  release = true;
  first.join();
  second.join();
  // One dialog served both checks. Each of them still acted on the answer, which gives two exit
  // requests with code 0.
  EXPECT_EQ(app->dialogs().size(), 1u);
  EXPECT_EQ(app->exit_codes(), (std::vector<int>{0, 0}));
  ASSERT_TRUE(inst.tool_record());
  EXPECT_FALSE(uc::update_prompt_open());
}

TEST(Triggers, HourlyTaskChecksAtOnceAndCommandAnswersNull) {
  auto app = std::make_shared<RecordingApp>();
  std::atomic<int> checks{0};
  pellam::runtime::CancellationToken stop;
  // The loop blocks until it is cancelled, so it needs a thread of its own. With an interval of
  // one hour, a check within the 20 seconds below can only be the immediate one.
  std::thread t([&] {
    uc::run_periodic_update_check(app, std::chrono::hours(1), [&](const pellam::AppHandlePtr&) { ++checks; }, stop);
  });
  const auto until = std::chrono::steady_clock::now() + 20s;
  while (checks == 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Ends the wait for the next tick; without it join would last for an hour.
  stop.cancel();
  t.join();
  EXPECT_EQ(checks, 1);

  pellam::command::CommandBodies bodies;
  uc::register_update_commands(bodies);
  EXPECT_TRUE(static_cast<bool>(bodies.check_for_updates));
}

TEST(Triggers, HourlyLoopRunsItsNextTickAfterACheckThatThrew) {
  auto app = std::make_shared<RecordingApp>();
  pellam::runtime::ManualClock clock;
  pellam::runtime::CancellationToken stop;
  int checks = 0;
  Capture cap;
  // Runs in the test's own thread, so the loop has to be ended from inside a check. The manual
  // clock records the waits instead of sitting through them.
  uc::run_periodic_update_check(
      app, std::chrono::hours(1),
      [&](const pellam::AppHandlePtr&) {
        // The first check throws, the second just counts, and the third cancels the loop.
        if (++checks == 1) throw std::runtime_error("boom");
        if (checks == 3) stop.cancel();
      },
      stop, clock);
  EXPECT_EQ(checks, 3);
  // Three checks have two waits between them. The cancel in the third ends the loop before another
  // wait, and the check that threw does not shorten the interval.
  EXPECT_EQ(clock.waits(), (std::vector<pellam::runtime::Clock::duration>{std::chrono::hours(1), std::chrono::hours(1)}));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_EQ(cap.lines()[0].level, pellam::log::Level::Error);
  EXPECT_EQ(cap.lines()[0].message, "Update check failed: boom");
}

// Something other than a file where components.xml belongs (a folder, a
// FIFO another program made, with or without a writer that never writes):
// one ERROR line, the check ends as any failed one does, quit goes on at
// once, and the next check runs just the same.
TEST_F(UpdateCheck, ComponentsXmlThatIsNoFileIsOneErrorAndQuitGoesOn) {
  FeedServer server;
  server.put("Updates.xml", feed({{"app", "2"}}));
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    std::string error;
  } cases[] = {
      {"folder", [](const fs::path& p) { fs::create_directory(p); },
       "Error in getting update configs: XML read error: Is a directory (os error 21)"},
      {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Error in getting update configs: XML read error: not a regular file"},
      {"fifo with a silent writer",
       [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "Error in getting update configs: XML read error: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Install inst;
    const fs::path components = inst.maint / "components.xml";
    fs::remove(components);
    c.make(components);
    // Stays -1 for the rows without a writer, so there is nothing to close for them.
    int writer = -1;
    if (std::string_view(c.what).ends_with("writer")) {
      // Opened read-write so the open itself does not wait for a reader.
      writer = ::open(components.c_str(), O_RDWR | O_CLOEXEC);
      // The descriptor stays open until both checks are done and writes nothing, so a reader
      // waiting for data would hang.
      ASSERT_GE(writer, 0);
    }
    auto app = std::make_shared<RecordingApp>();
    Capture cap;
    // The callback refers to the installation and server of this scope, so it is taken out again
    // before the row ends.
    pellam::app::set_update_check(
        [&](const pellam::AppHandlePtr& a) { uc::run_update_check(*a, inst.settings(server.url("Updates.xml"))); });
    // Quitting runs the check set above. The limit of 60 s is generous, so the check should end by
    // its own error and not by the limit.
    pellam::app::quit_from_tray(app, 60s);
    uc::run_update_check(*app, inst.settings(server.url("Updates.xml")));
    pellam::app::set_update_check({});
    if (writer >= 0) ::close(writer);
    std::vector<std::string> errors;
    for (const auto& l : cap.lines())
      if (l.level == pellam::log::Level::Error) errors.push_back(l.message);
    // One line from the check during quit and the same one from the direct call, so the first
    // failure neither repeats itself nor stops the second check.
    EXPECT_EQ(errors, (std::vector<std::string>{c.error, c.error}));
    EXPECT_FALSE(cap.contains("Update check still running"));
    EXPECT_TRUE(app->dialogs().empty());
    // The one exit comes from quitting; the failed checks request none.
    EXPECT_EQ(app->exit_codes(), std::vector<int>{0});
  }
}

TEST_F(UpdateCheck, QuitWaitsForAnOpenPromptPastItsLimit) {
  // The prompt must open within quit's limit and be answered well after it.
  // A loaded machine may take longer than a short limit to fetch the feed,
  // so the limit grows until the prompt opened in time.
  auto eventually = [](auto pred) {
    // Bounds the wait so that a prompt that stays away fails the test instead of hanging it. The
    // condition is evaluated once more at the end, and that result is returned.
    const auto end = std::chrono::steady_clock::now() + 120s;
    while (!pred() && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return pred();
  };
  for (auto limit : {2s, 8s, 30s}) {
    HeldQuestion q(false);
    auto& app = q.app;
    // The settings are copied into the callback, but the question still belongs to q, which has to
    // outlive the check.
    const auto settings = q.settings();
    pellam::app::set_update_check([settings](const pellam::AppHandlePtr& a) { uc::run_update_check(*a, settings); });
    // Lets quit find out that a question is open, which is its reason to wait past the limit.
    pellam::app::set_update_prompt_probe(uc::update_prompt_open);
    const auto start = std::chrono::steady_clock::now();
    bool in_time = false;
    // Plays the user while quit blocks this thread. It notes whether the prompt opened within the
    // limit and answers 2 s after the limit: with 2 s, that is 4 s after the start.
    std::thread user([&] {
      const bool open = eventually([] { return uc::update_prompt_open(); });
      in_time = open && std::chrono::steady_clock::now() < start + limit;
      std::this_thread::sleep_until(start + limit + 2s);
      q.release = true;
    });
    pellam::app::quit_from_tray(app, limit);
    // Has to come before in_time is read, because the other thread writes it without a lock.
    user.join();
    pellam::app::set_update_check({});
    pellam::app::set_update_prompt_probe({});
    if (!in_time) {
      // Too late to tell: let that check end before the next try.
      ASSERT_TRUE(eventually([&] { return app->dialogs().size() == 1 && !uc::update_prompt_open(); }));
      continue;
    }
    EXPECT_EQ(app->dialogs().size(), 1u);
    // The answer came before the exit request: nothing else is left running.
    EXPECT_FALSE(uc::update_prompt_open());
    EXPECT_EQ(app->exit_codes(), std::vector<int>{0});
    // One round in which the prompt opened in time is enough; longer limits are for slow machines
    // only.
    return;
  }
  FAIL() << "the prompt never opened within quit's limit";
}

}  // namespace
