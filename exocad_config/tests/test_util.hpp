/*
 * Turns XML text held in a test into a record of the asked type, or into the reader's failure
 * text. error_of goes through read_as, which lays a pull reader over the bytes and hands it to
 * read_record.
 */
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "exocad_config/records.hpp"
#include "exocad_config/xml_reader.hpp"
#include "support/files.hpp"
#include "support/temp_dir.hpp"

namespace pellam::exocad_config::test {

inline std::span<const unsigned char> bytes(std::string_view s) {
  // The span only points into the caller's text, so that text must outlive it.
  return {reinterpret_cast<const unsigned char*>(s.data()), s.size()};
}

template <class T>
std::expected<T, ReadError> read_as(std::string_view xml, std::size_t chunk = XmlPullReader::kDefaultChunk) {
  // Passing a small chunk makes the reader take the text in smaller pieces.
  XmlPullReader rd(bytes(xml), chunk);
  return read_record<T>(rd);
}

// Failure text of reading `xml` as T, or "" when it reads.
template <class T>
std::string error_of(std::string_view xml) {
  auto r = read_as<T>(xml);
  return r ? std::string() : r.error().message;
}

using pellam::test_support::read_file;
using pellam::test_support::run_shell;

inline std::string fixture_path(std::string_view name) {
  return std::string(PELLAM_SOURCE_DIR) + "/exocad_config/tests/" + std::string(name);
}

// A private folder of the tests.
struct TempDir : pellam::test_support::TempDir {
  TempDir() : pellam::test_support::TempDir("exocad-test") {}
};

}  // namespace pellam::exocad_config::test
