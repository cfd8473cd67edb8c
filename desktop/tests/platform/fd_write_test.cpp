#include "platform/fd_write.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

using namespace std::chrono_literals;
using pellam::platform::write_all_within;

TEST(FdWrite, AWriteWithinABoundIsLeftToItsThreadByAReaderThatDoesNotRead) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  EXPECT_TRUE(write_all_within(fds[1], "read at once\n", 60s));
  char buf[65536];
  ASSERT_EQ(::read(fds[0], buf, sizeof buf), 13);
  EXPECT_EQ(std::string(buf, 13), "read at once\n");

  // Full, and blocking again for the write, as a console no one reads is.
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, O_NONBLOCK), 0);
  std::size_t filled = 0;
  for (ssize_t n; (n = ::write(fds[1], buf, sizeof buf)) > 0;) filled += static_cast<std::size_t>(n);
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);
  EXPECT_FALSE(write_all_within(fds[1], "the last line\n", 200ms));

  // Read again: the line left to its thread comes whole, after what filled the pipe.
  std::string got;
  while (got.size() < filled + 14) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.substr(filled), "the last line\n");
  ::close(fds[0]);
  // A descriptor that refuses the write (EPIPE, the program ignoring SIGPIPE as it does): false.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &old);
  EXPECT_FALSE(write_all_within(fds[1], "to no reader", 60s));
  ::sigaction(SIGPIPE, &old, nullptr);
  ::close(fds[1]);
}
