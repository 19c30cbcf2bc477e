// The server log: the memory log's bound, and standard output that never
// blocks the caller.
#include "server/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "support/server_state.h"

namespace tessarine::server {
namespace {

TEST(Log, KeepsTheNewest200Lines) {
  const SharedState state = test::fresh_state("unused");
  for (int i = 1; i <= 201; ++i) log_line(*state, "line " + std::to_string(i));
  ASSERT_EQ(state->log.size(), 200u);
  EXPECT_EQ(state->log.front(), "line 2");
  EXPECT_EQ(state->log.back(), "line 201");
}

std::string read_available(int fd) {
  std::string text;
  char buffer[65536];
  while (true) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return text;
    text.append(buffer, static_cast<std::size_t>(n));
  }
}

TEST(Log, AFullOutputNeverBlocksTheCallerAndKeepsTheOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const int read_end = fds[0];
  ASSERT_EQ(::fcntl(fds[1], F_SETFL, 0), 0);  // the writer's end blocks, like a full stdout
  ::signal(SIGPIPE, SIG_IGN);
  {
    OutputBacklog backlog(fds[1], 1000);
    const std::string long_line(1000, 'x');
    const auto start = std::chrono::steady_clock::now();
    // Far more than the pipe holds: the writer blocks, the callers do not.
    for (int i = 0; i < 5000; ++i) backlog.push(std::to_string(i) + " " + long_line);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_FALSE(backlog.flush(std::chrono::milliseconds(50)));
    // The reader comes back: what was kept arrives in order, with the note
    // about the dropped lines before what follows them.
    std::string text;
    while (!backlog.flush(std::chrono::milliseconds(10))) text += read_available(read_end);
    backlog.push("after");
    ASSERT_TRUE(backlog.flush(std::chrono::seconds(5)));
    text += read_available(read_end);
    // Whole lines numbered 0, 1, 2 … in order; where lines were dropped, a
    // note with their count stands in their place (the writer may empty the
    // backlog while the callers still push, so a note can come between
    // numbered lines); last the line pushed after the reader came back.
    std::istringstream lines(text);
    std::string line;
    std::size_t next = 0;
    std::size_t printed = 0;
    std::size_t notes = 0;
    const std::string note_end = " Zeilen nicht ausgegeben: die Ausgabe nahm nichts an)";
    while (std::getline(lines, line) && line != "after") {
      if (line.starts_with("(") && line.ends_with(note_end)) {
        next += std::stoul(line.substr(1));
        ++notes;
        continue;
      }
      ASSERT_EQ(line, std::to_string(next) + " " + long_line);
      ++next;
      ++printed;
    }
    EXPECT_EQ(line, "after");
    EXPECT_FALSE(std::getline(lines, line)) << line;
    EXPECT_EQ(next, 5000u);
    EXPECT_GE(printed, 1000u);
    EXPECT_LT(printed, 5000u);
    EXPECT_GE(notes, 1u);
  }
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST(Log, ClosedOutputDropsLinesWithoutFailing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  ::close(fds[0]);
  ::signal(SIGPIPE, SIG_IGN);
  {
    OutputBacklog backlog(fds[1], 10);
    for (int i = 0; i < 100; ++i) backlog.push("lost");
    EXPECT_TRUE(backlog.flush(std::chrono::seconds(5)));
  }
  ::close(fds[1]);
}

}  // namespace
}  // namespace tessarine::server
