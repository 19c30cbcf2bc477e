// Start-up of tessarine-server: the command line, the setup file, the
// language, the sound settings, the folder checks, the host name, the shared
// state, the removal of leftover stage-1 folders (and, on a thread of its own,
// of leftover part and copy files, leftovers.h), the listener, the banner and
// the accept loop.
//
// Problems found at start are reported on standard error and never stop it
// (an unreadable setup file gives the defaults, an unreachable or refused
// folder is left out); notes and the banner go to standard output (log.h).
// Nothing writes the setup file at start. The banner's first line names the
// bound address, so with `--port 0` it tells the port the kernel chose.
//
// Exit statuses: 0 after --help and --version; 2 for a usage error; 1 when
// the listener cannot be opened or accepting fails for good (with
// "Error: …" on standard error).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "server/state/app_state.h"

namespace tessarine::server {

struct Args {
  std::vector<std::filesystem::path> library;   // --library, in order
  std::optional<std::filesystem::path> output;  // --output
  std::optional<std::filesystem::path> config;  // --config
  std::uint16_t port = 8484;
  std::string bind = "0.0.0.0";
  std::optional<std::string> host_name;
  std::vector<std::string> allow_hosts;  // --allow-host, in order
};

const base::cmdline::Command& build_server_command();

Args args_from_parsed(const base::cmdline::ParsedArgs& parsed);

// The setup-file path: the --config value unchanged, else the file beside the
// running program, else the bare file name.
std::filesystem::path setup_file_path(const Args& args);

// The name shown at the top of the page: --host-name, else /etc/hostname
// (trimmed, when not empty), else COMPUTERNAME, else HOSTNAME, else
// "Tessarine".
std::string host_name(const Args& args,
                      const std::filesystem::path& hostname_file = "/etc/hostname");

// The names a request's Host may carry besides IP literals and "localhost":
// the machine's own names, the --host-name value and the --allow-host names.
std::vector<std::string> allowed_host_names(const Args& args);

// Reads the setup file and resolves its folders into a fresh state (the
// steps before any thread starts), printing what it finds through `print`,
// which the state's log prints through too. Sets the language.
SharedState build_state(const Args& args, const LinePrinter& print);

// The whole program after the command line: returns the exit status.
int run_server(const Args& args, const LinePrinter& print);

// The program: parses the command line (help, version and a usage error end
// it with their own status) and runs the server, printing standard output
// through `print`; returns the exit status.
int server_main(int argc, const char* const* argv, const LinePrinter& print);

}  // namespace tessarine::server
