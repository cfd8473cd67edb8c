#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <string_view>

#include "exocad_config/records.hpp"
#include "exocad_config/xml_reader.hpp"

namespace exocad::test {

inline std::span<const unsigned char> bytes(std::string_view s) {
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

template <class T>
std::expected<T, ReadError> read_as(std::string_view xml, std::size_t chunk = XmlPullReader::kDefaultChunk) {
  XmlPullReader rd(bytes(xml), chunk);
  return read_record<T>(rd);
}

// Failure text of reading `xml` as T, or "" when it reads.
template <class T>
std::string error_of(std::string_view xml) {
  auto r = read_as<T>(xml);
  return r ? std::string() : r.error().message;
}

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string fixture_path(std::string_view name) {
  return std::string(PELLAM_SOURCE_DIR) + "/exocad_config/tests/" + std::string(name);
}

// Runs a shell command and returns its standard output.
inline std::string run(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int st = ::pclose(p);
  if (status) *status = st;
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() / ("exocad-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace exocad::test
