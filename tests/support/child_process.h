// Running the built programs and shell tools from tests: quoting, capturing
// standard output and standard error, and the exit status.
//
// Each run goes through /bin/sh (std::system); its two streams are captured
// through files in a folder the caller owns. Not thread-safe: runs that share
// a capture folder must not overlap.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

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

// The whole file as bytes; empty when it cannot be read.
inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

}  // namespace tessarine::test
