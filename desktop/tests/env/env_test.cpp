/*
 * Checks the choice of a server configuration, the mode argument and the reading of .env files by
 * calling the functions directly in the test process. select_config turns table text and a mode
 * into a configuration or a stop message; loadenv_init keeps one choice for the whole process and
 * loadenv_get returns a reference to it. That state outlives a test, so wrong uses run in death
 * tests, which fork a child. The .env tests change the process environment and therefore set or
 * clear the variables they look at first.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "env/app_mode.hpp"
#include "env/dotenv.hpp"
#include "env/environments.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using namespace pellam::env;

namespace {

struct TempDir : pellam::test_support::TempDir {
  TempDir() : pellam::test_support::TempDir("pellam-env") {}
};

// Apart from the valid entries, each mode breaks one rule. "array" gives the fields by position,
// in the same order as the named ones, and the unknown "extra" in "live" must be ignored.
const char* kDoc = R"({
  "local": {"grpc_url": "https://l:80", "grpc_url_raw": "l:80", "app_update_server_url": "a", "quillon_update_server_url": "q"},
  "live": {"grpc_url": "https://h:80", "grpc_url_raw": "h:80", "app_update_server_url": "u", "quillon_update_server_url": "q", "extra": 5},
  "array": ["https://x:80", "x:80", "u", "q"],
  "short": {"grpc_url": "https://h:80", "grpc_url_raw": "h:80", "app_update_server_url": "u"},
  "badtype": {"grpc_url": 5, "grpc_url_raw": "h:80", "app_update_server_url": "u", "quillon_update_server_url": "q"},
  "null": null
})";

}  // namespace

TEST(EnvTable, SelectsModesAndGivesTheStopMessages) {
  struct Case {
    const char* doc;
    const char* mode;
    std::string expect;  // grpc_url_raw, or the stop message
  } cases[] = {
      {kDoc, "live", "h:80"},
      {kDoc, "array", "x:80"},
      {kDoc, "Live", "Mode not found in environments.json"},
      {kDoc, "short", "Failed to deserialize config for mode: missing field `quillon_update_server_url`"},
      {kDoc, "badtype", "Failed to deserialize config for mode: invalid type: integer `5`, expected a string"},
      {kDoc, "null", "Failed to deserialize config for mode: invalid type: null, expected struct Config"},
  };
  for (auto& c : cases) {
    auto r = select_config(c.doc, c.mode);
    // Success and failure share one string, so a case that wrongly succeeds shows its URL instead
    // of the message and fails. "Live" against "live" shows that mode names are case-sensitive.
    EXPECT_EQ(r ? r->grpc_url_raw : r.error(), c.expect) << c.mode;
  }
  auto bad = select_config("{ not json", "live");
  ASSERT_FALSE(bad);
  // Only the prefix is fixed; the rest describes the parse error itself.
  EXPECT_TRUE(bad.error().starts_with("Failed to parse environments.json: ")) << bad.error();
}

// The test build embeds the loopback table; every URL keeps its shape.
TEST(EnvTable, BuiltinTableHasFourWellFormedModes) {
  for (const char* mode : {"local", "dev", "staging", "live"}) {
    auto c = select_config(builtin_environments(), mode);
    ASSERT_TRUE(c) << mode << ": " << c.error();
    EXPECT_EQ(c->grpc_url, "https://" + c->grpc_url_raw) << mode;
    EXPECT_TRUE(c->app_update_server_url.ends_with("/Updates.xml")) << mode;
    EXPECT_NE(c->app_update_server_url.find("/update/pellam/"), std::string::npos) << mode;
    EXPECT_NE(c->quillon_update_server_url.find("/update/quillon/beta/"), std::string::npos) << mode;
  }
  // The one call to loadenv_init outside a death test. A second one in this process would end it.
  loadenv_init("live");
  EXPECT_EQ(loadenv_get().grpc_url_raw, "127.0.0.1:47443");
  // Equal addresses: callers share one stored configuration.
  EXPECT_EQ(&loadenv_get(), &loadenv_get());
  EXPECT_EQ(builtin_cloud_host("live"), "127.0.0.1");
}

// GoogleTest runs suites whose names end in DeathTest before the others. The first check relies on
// that, as loadenv_get stops only while nothing is initialised.
TEST(EnvTableDeathTest, StopsOnMisuse) {
  EXPECT_DEATH(loadenv_get(), "Config not initialized");
  EXPECT_DEATH(loadenv_init("Live"), "Mode not found in environments.json");
  // Both calls happen in the child, so the parent stays uninitialised. The message is a regular
  // expression, hence the escaped brace.
  EXPECT_DEATH(
      {
        loadenv_init("live");
        loadenv_init("live");
      },
      "Config already initialized: Config \\{ grpc_url: \"https://127.0.0.1:47443\"");
}

// Without an argument that begins exactly with "mode=" the result is "s3". Otherwise it is all the
// text after the sign, unchanged, even when empty or padded with spaces.
TEST(EnvAppMode, FirstModeArgumentWins) {
  struct Case {
    std::vector<std::string> args;
    std::string mode;
  } cases[] = {
      {{"/bin/pellam"}, "s3"},
      {{"/bin/pellam", "/data", "mode=local"}, "local"},
      {{"/bin/pellam", "/data", "mode=one", "mode=two"}, "one"},
      {{"/bin/pellam", "/data", "mode="}, ""},
      {{"/bin/pellam", "/data", "Mode=local"}, "s3"},
      {{"mode=x", "/data"}, "x"},  // the program path counts too
      {{"/bin/pellam", "/data", "mode= padded "}, " padded "},
  };
  for (auto& c : cases) EXPECT_EQ(app_mode_from_args(c.args), c.mode);
}

TEST(EnvDotenv, ParsesLinesAndRefusesMalformedFiles) {
  // Unquoted values are trimmed and end before " #"; single quotes keep the text as it is; double
  // quotes resolve escapes, so D becomes q, a quote, x and a line break. The last line ends in
  // CRLF, which must not reach the value.
  auto ok = parse_dotenv(
      "# comment\n\nA=1\nexport B = two words \nC='single # kept'\nD=\"q\\\"x\\n\"\nE=v # note\nF=\r\n");
  ASSERT_TRUE(ok) << ok.error();
  EnvPairs want{{"A", "1"}, {"B", "two words"}, {"C", "single # kept"}, {"D", "q\"x\n"}, {"E", "v"}, {"F", ""}};
  EXPECT_EQ(*ok, want);
  for (const char* bad : {"NOEQUALS\n", "=v\n", "A B=1\n", "A='open\n", "A=\"open\n", "A='x' y\n"})
    EXPECT_FALSE(parse_dotenv(bad)) << bad;
}

TEST(EnvDotenv, LoadsFromAParentFolderWithoutOverwriting) {
  TempDir t;
  fs::create_directories(t.path / "a" / "b");
  std::ofstream(t.path / ".env") << "PELLAM_T_NEW=from-file\nPELLAM_T_SET=from-file\n";
  fs::permissions(t.path / ".env", fs::perms(0600));
  setenv("PELLAM_T_SET", "kept", 1);
  unsetenv("PELLAM_T_NEW");
  // The search starts two levels below the file and has to climb to it.
  auto r = load_dotenv_from(t.path / "a" / "b");
  ASSERT_TRUE(r) << r.error();
  // Counts variables actually set: the file has two, but one already had a value.
  EXPECT_EQ(*r, 1u);
  EXPECT_STREQ(std::getenv("PELLAM_T_NEW"), "from-file");
  EXPECT_STREQ(std::getenv("PELLAM_T_SET"), "kept");
}

// A file others may write is not trusted; nothing of it is loaded.
TEST(EnvDotenv, RefusesFilesOthersCanWriteAndMalformedFiles) {
  // The first two files are well formed and fail by mode alone. The third has an acceptable mode
  // but a bad second line, and even its valid first line must not be loaded.
  struct Case {
    const char* text;
    unsigned mode;
  } cases[] = {{"PELLAM_T_REFUSED=1\n", 0622}, {"PELLAM_T_REFUSED=1\n", 0660}, {"PELLAM_T_REFUSED=1\nbad line\n", 0600}};
  for (auto& c : cases) {
    TempDir t;
    std::ofstream(t.path / ".env") << c.text;
    // chmod is not subject to the umask, so the group and other write bits really get set.
    chmod((t.path / ".env").c_str(), c.mode);
    unsetenv("PELLAM_T_REFUSED");
    EXPECT_FALSE(load_dotenv_from(t.path)) << std::oct << c.mode;
    EXPECT_EQ(std::getenv("PELLAM_T_REFUSED"), nullptr);
  }
  TempDir t;
  fs::create_directories(t.path / ".env");
  EXPECT_FALSE(check_dotenv_file(t.path / ".env"));  // a folder
}
