// Running the built programs and shell tools from tests: quoting, capturing
// standard output and standard error, and the exit status.
//
// Every run goes through /bin/sh. `run_shell` captures the two streams apart,
// through files in a folder the caller owns (runs that share a capture folder
// must not overlap); `run` reads them together through a pipe; `run_quietly`
// discards them. `BackgroundChild` runs a program without a shell while the
// test goes on, for a test that acts on it meanwhile (sends it a signal).
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/file_bytes.h"

namespace tessarine::test {

// The outcome of one child process.
struct Outcome {
  int status = -1;  // exit status; -1 when the child did not exit normally
  std::string out;  // standard output
  std::string err;  // standard error
};

// The text as one single-quoted word of the shell.
inline std::string shell_quote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// The tessarine-cli of this build.
inline std::filesystem::path cli_binary() {
  return std::filesystem::path(TESSARINE_BINARY_DIR) / "src" / "cli" / "tessarine-cli";
}

// Runs a shell command line, its streams captured through "stdout.txt" and
// "stderr.txt" in `capture_folder`.
inline Outcome run_shell(const std::string& command, const std::filesystem::path& capture_folder) {
  const std::filesystem::path out_file = capture_folder / "stdout.txt";
  const std::filesystem::path err_file = capture_folder / "stderr.txt";
  const std::string full =
      command + " >" + shell_quote(out_file.string()) + " 2>" + shell_quote(err_file.string());
  const int raw = std::system(full.c_str());
  Outcome run;
  run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  run.out = read_file(out_file);
  run.err = read_file(err_file);
  return run;
}

// The outcome of a run whose two streams were read together.
struct CommandResult {
  int status = -1;     // exit status; -1 when the child did not exit normally
  std::string output;  // standard output and standard error together
};

// Runs a shell command line and collects both of its streams.
inline CommandResult run(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
  if (pipe == nullptr) return result;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) result.output.append(buffer, n);
  const int status = ::pclose(pipe);
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

// Runs a shell command line with its streams discarded; true on exit status 0.
inline bool run_quietly(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// A command line of `program` and `args`, each as one quoted word.
inline std::string command_line(const std::filesystem::path& program,
                                const std::vector<std::string>& args) {
  std::string command = shell_quote(program.string());
  for (const std::string& arg : args) command += " " + shell_quote(arg);
  return command;
}

// A program running beside the test: started with fork and exec (no shell),
// this process's environment with `environment` ("NAME=value", replacing
// entries of the same name; "NAME" alone removes one) and, when given, an
// address-space limit (RLIMIT_AS, bytes) set in the child before the exec.
// Its streams go to "stdout.txt" and "stderr.txt" in `capture_folder`. The
// destructor kills (SIGKILL) and reaps a child that still runs, so a failing
// test never leaves one behind. Not thread-safe.
class BackgroundChild {
 public:
  // How the child ended.
  struct Ended {
    int status = -1;  // exit status; -1 when a signal ended it
    int signal = 0;   // the signal that ended it, or 0
    std::string out;
    std::string err;
  };

  BackgroundChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  const std::filesystem::path& capture_folder,
                  std::optional<rlim_t> address_space = std::nullopt)
      : capture_(capture_folder) {
    std::vector<std::string> argv_text = argv;
    std::vector<char*> args;
    for (std::string& text : argv_text) args.push_back(text.data());
    args.push_back(nullptr);
    std::vector<std::string> env_text;
    for (char** entry = environ; *entry != nullptr; ++entry) {
      const std::string text = *entry;
      const std::string name = text.substr(0, text.find('='));
      bool replaced = false;
      for (const std::string& change : environment) {
        replaced = replaced || change.substr(0, change.find('=')) == name;
      }
      if (!replaced) env_text.push_back(text);
    }
    for (const std::string& change : environment) {
      if (change.find('=') != std::string::npos) env_text.push_back(change);
    }
    std::vector<char*> envp;
    for (std::string& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    const std::string out = (capture_ / "stdout.txt").string();
    const std::string err = (capture_ / "stderr.txt").string();
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) {
      const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0666);
      if (out_fd < 0 || err_fd < 0) ::_exit(126);
      ::dup2(out_fd, STDOUT_FILENO);
      ::dup2(err_fd, STDERR_FILENO);
      // The test runner's own dispositions are not the program's.
      ::signal(SIGINT, SIG_DFL);
      ::signal(SIGTERM, SIG_DFL);
      if (address_space) {
        const rlimit limit{*address_space, *address_space};
        if (::setrlimit(RLIMIT_AS, &limit) != 0) ::_exit(126);
      }
      ::execve(args[0], args.data(), envp.data());
      ::_exit(127);
    }
  }
  ~BackgroundChild() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BackgroundChild(const BackgroundChild&) = delete;
  BackgroundChild& operator=(const BackgroundChild&) = delete;

  pid_t pid() const { return pid_; }
  void send(int signal) const { ::kill(pid_, signal); }

  // The outcome once the child has ended, waiting up to `bound`; nothing
  // while it still runs.
  std::optional<Ended> wait(std::chrono::milliseconds bound) {
    const auto end = std::chrono::steady_clock::now() + bound;
    for (;;) {
      int raw = 0;
      const pid_t done = ::waitpid(pid_, &raw, WNOHANG);
      if (done == pid_) {
        ended_ = true;
        Ended outcome;
        outcome.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
        outcome.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
        outcome.out = read_file(capture_ / "stdout.txt");
        outcome.err = read_file(capture_ / "stderr.txt");
        return outcome;
      }
      if (done < 0 || std::chrono::steady_clock::now() >= end) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

 private:
  std::filesystem::path capture_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

}  // namespace tessarine::test
