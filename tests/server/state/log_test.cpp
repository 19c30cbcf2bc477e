// The server log: the memory log's bound, and standard output that never
// blocks the caller.
#include "server/state/log.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <sstream>
#include <string>

#include "base/unique_fd.h"
#include "support/server_state.h"

namespace tessarine::server {
namespace {

TEST(Log, KeepsTheNewest200Lines) {
  const SharedState state = test::fresh_state("unused");
  for (int i = 1; i <= 201; ++i) log_line(*state, "line " + std::to_string(i));
  ASSERT_EQ(state->log.lines().size(), 200u);
  EXPECT_EQ(state->log.lines().front(), "line 2");
  EXPECT_EQ(state->log.lines().back(), "line 201");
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

// Reads what the pipe holds until `backlog` reports everything queued so far
// as written; a write that blocked on the full pipe can only finish while
// this reads.
std::string read_until_flushed(OutputBacklog& backlog, int read_end) {
  std::string text;
  for (int round = 0; round < 6000; ++round) {  // a minute at the most
    const bool flushed = backlog.flush(std::chrono::milliseconds(10));
    text += read_available(read_end);
    if (flushed) return text;
  }
  ADD_FAILURE() << "the backlog was never written";
  return text;
}

TEST(Log, AFullOutputNeverBlocksTheCallerAndKeepsTheOrder) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const base::UniqueFd write_end(fds[1]);
  ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, 0), 0);  // the writer's end blocks, like a full stdout
  ::signal(SIGPIPE, SIG_IGN);
  OutputBacklog backlog(write_end.get(), 1000);
  // Declared after the backlog, so closed before it on every way out of the
  // test: a writer blocked on the full pipe then fails with EPIPE and the
  // backlog's destructor can join it.
  const base::UniqueFd read_end(fds[0]);

  const std::string long_line(1000, 'x');
  // Far more than the pipe holds: the writer blocks, the callers do not
  // (a blocking push would never get past this loop).
  for (int i = 0; i < 5000; ++i) backlog.push(std::to_string(i) + " " + long_line);
  EXPECT_FALSE(backlog.flush(std::chrono::milliseconds(50)));
  // The reader comes back: what was kept arrives in order, with the note
  // about the dropped lines before what follows them.
  std::string text = read_until_flushed(backlog, read_end.get());
  backlog.push("after");
  text += read_until_flushed(backlog, read_end.get());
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

TEST(Log, FlushWaitsForTheWriteNotOnlyForAnEmptyBacklog) {
  // The writer takes the one line off the backlog and blocks on the full
  // pipe: the line is not written, so flush says so.
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const base::UniqueFd write_end(fds[1]);
  ::signal(SIGPIPE, SIG_IGN);
  const std::string filler(65536, 'f');
  while (::write(write_end.get(), filler.data(), filler.size()) > 0) {
  }
  ASSERT_EQ(::fcntl(write_end.get(), F_SETFL, 0), 0);
  OutputBacklog backlog(write_end.get(), 10);
  const base::UniqueFd read_end(fds[0]);  // closed first, see above
  backlog.push("one");
  EXPECT_FALSE(backlog.flush(std::chrono::milliseconds(100)));
  const std::string text = read_until_flushed(backlog, read_end.get());
  EXPECT_TRUE(text.ends_with("one\n"));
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
