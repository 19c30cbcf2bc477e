// Running the built programs and shell tools from tests: quoting, capturing
// standard output and standard error, and the exit status.
//
// Every run goes through /bin/sh. `run_shell` captures the two streams apart,
// through files in a folder the caller owns (runs that share a capture folder
// must not overlap); `run` reads them together through a pipe; `run_quietly`
// discards them.
#pragma once

#include <stdio.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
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

}  // namespace tessarine::test
