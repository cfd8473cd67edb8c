// Shared by the fuzz targets: a broken contract stops the run with a message,
// so libFuzzer keeps the input that broke it.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#define FUZZ_CHECK(cond)                                                             \
  do {                                                                               \
    if (!(cond)) {                                                                   \
      std::fprintf(stderr, "contract broken at %s:%d: %s\n", __FILE__, __LINE__, #cond); \
      std::abort();                                                                  \
    }                                                                                \
  } while (0)

inline std::string_view fuzz_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A file or folder of the run's own under /tmp, removed (with what it holds)
// when the run ends; targets that read through the file system use one.

inline std::string fuzz_scratch(const char* name, bool folder) {
  static std::filesystem::path made;
  std::string tmpl = std::string("/tmp/") + name + ".XXXXXX";
  if (folder) {
    FUZZ_CHECK(::mkdtemp(tmpl.data()) != nullptr);
  } else {
    const int fd = ::mkstemp(tmpl.data());
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
  }
  made = tmpl;
  std::atexit([] {
    std::error_code ec;
    std::filesystem::remove_all(made, ec);
  });
  return tmpl;
}

// Replaces the file's content with `text`.
inline void fuzz_write_file(const std::string& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  FUZZ_CHECK(fd >= 0);
  FUZZ_CHECK(::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()));
  ::close(fd);
}
