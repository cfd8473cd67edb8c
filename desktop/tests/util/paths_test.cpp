#include <gtest/gtest.h>

#include "util/paths.hpp"

using pellam::util::format_epoch_millis;
using pellam::util::join_path_with_forward_slashes;

TEST(JoinPath, Cases) {
  struct C { const char* folder; const char* name; const char* joined; };
  const C table[] = {
      {"/data/projects", "a.stl", "/data/projects/a.stl"},
      {"/data/projects/", "x", "/data/projects/x"},
      {"", "a\\b", "a/b"},
      {"/data", "sub\\a.stl", "/data/sub/a.stl"},
      {"/data", "/abs/f.stl", "/abs/f.stl"},
      {"/data", "\\abs\\f.stl", "/abs/f.stl"},
      {"/data", "a//b/../c", "/data/a//b/../c"},
      // A backslash in the folder is part of a real folder name here.
      {"/home/a\\b", "f", "/home/a\\b/f"},
      {"/data", "bad\xff.stl", "/data/bad\xEF\xBF\xBD.stl"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(std::string(c.folder) + " + " + c.name);
    EXPECT_EQ(join_path_with_forward_slashes(c.folder, std::string_view(c.name)).native(), c.joined);
    EXPECT_EQ(join_path_with_forward_slashes(c.folder, std::string(c.name)).native(), c.joined);
    EXPECT_EQ(join_path_with_forward_slashes(c.folder, std::filesystem::path(c.name)).native(), c.joined);
  }
}

TEST(FormatEpochMillis, Cases) {
  struct C { const char* in; const char* out; };
  const C table[] = {
      {"0", "1970-01-01T00:00:00.000+00:00"},
      {"1700000000123", "2023-11-14T22:13:20.000+00:00"},
      {"-1000", "1969-12-31T23:59:59.000+00:00"},
      {"-1500", "1969-12-31T23:59:59.000+00:00"},
      {"+5000", "1970-01-01T00:00:05.000+00:00"},
      {"999", "1970-01-01T00:00:00.000+00:00"},
      {"-1", "1970-01-01T00:00:00.000+00:00"},
      {"951782400000", "2000-02-29T00:00:00.000+00:00"},
      {"253402300799999", "9999-12-31T23:59:59.000+00:00"},
      {"-62135596800000", "0001-01-01T00:00:00.000+00:00"},
      // Not a decimal integer, or outside years 1..9999: the epoch.
      {"", "1970-01-01T00:00:00.000+00:00"},
      {"-", "1970-01-01T00:00:00.000+00:00"},
      {"12a", "1970-01-01T00:00:00.000+00:00"},
      {" 12", "1970-01-01T00:00:00.000+00:00"},
      {"1.5", "1970-01-01T00:00:00.000+00:00"},
      {"+-1", "1970-01-01T00:00:00.000+00:00"},
      {"9223372036854775808", "1970-01-01T00:00:00.000+00:00"},
      {"9223372036854775807", "1970-01-01T00:00:00.000+00:00"},
      {"-9223372036854775808", "1970-01-01T00:00:00.000+00:00"},
      {"253402300800000", "1970-01-01T00:00:00.000+00:00"},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(format_epoch_millis(c.in), c.out);
  }
}
