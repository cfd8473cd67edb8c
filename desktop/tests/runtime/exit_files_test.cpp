// Files registered for removal go away on every way out of the process.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "runtime/exit_files.hpp"
#include "runtime/fatal.hpp"

namespace fs = std::filesystem;

namespace {

// Forks a child for each way out, has it register two of three files and stop, then checks in the
// parent how the child ended and which files are left.
fs::path make_file(const fs::path& dir, const char* name) {
  fs::path p = dir / name;
  // The temporary stream closes at the end of this statement, so the file exists before the fork.
  std::ofstream(p) << "x";
  return p;
}

TEST(ExitFiles, RemovedAtExitAndAtAFatalStop) {
  const fs::path dir = fs::temp_directory_path() / ("pellam-exit-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  for (int way : {0, 1}) {
    const fs::path a = make_file(dir, "a.sock"), b = make_file(dir, "b.png"), kept = make_file(dir, "kept");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // Registered in the child only, after the fork, so the parent's own list stays as it was.
      pellam::runtime::remove_at_exit(a);
      pellam::runtime::remove_at_exit(b);
      if (way == 0) std::exit(0);
      pellam::runtime::fatal("stopping on purpose");
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    if (way == 0) {
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    } else {
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
    }
    EXPECT_FALSE(fs::exists(a)) << way;
    EXPECT_FALSE(fs::exists(b)) << way;
    // Never registered: shows that removal takes the named files, not their whole directory.
    EXPECT_TRUE(fs::exists(kept)) << way;
    fs::remove(kept);
  }
  fs::remove_all(dir);
}

}  // namespace
