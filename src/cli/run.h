// The run of tessarine-cli: parse, check, language, plan, convert each track
// with a progress thread beside it, copy the extras, report.
//
// Standard output gets the memory summary, the numbered track lines, the
// engine's lines (two leading blanks), the skip and result lines and the
// progress line; standard error the per-track failure lines and the final
// error. Exit statuses: 0 when every track was converted or skipped (and after
// help or version), 2 for a usage error, 1 for every other failure. An
// internal failure (a broken invariant) ends with status 101, never 0, 1 or
// 2. A shortage of memory fails the track it hits ("Nicht genug
// Arbeitsspeicher für diesen Titel"), and the run goes on; a progress thread
// that the system refuses to start leaves the track without its progress
// line. Ctrl-C or SIGTERM cancels the running conversion, which cleans up
// after itself, ends the run with "Error: abgebrochen" and then the process
// through that signal; a second one ends it at once (cli/interrupt.h). At
// start the run removes the stage-1 folders that killed runs left behind
// and says how many.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "cli/options.h"

namespace tessarine::cli {

// Name of the setup file whose `sprache` picks the message language.
inline constexpr const char* kSetupFileName = "tessarine-einrichtung.json";

// Exit status of an internal failure.
inline constexpr int kInternalFailureStatus = 101;

// Setup files larger than this are not read (a setup file holds a few
// kilobytes).
inline constexpr std::uint64_t kSetupFileMaxBytes = 1 << 20;

// The text value of the top-level key "sprache" of the JSON file at `path`;
// nothing when the file cannot be read, is no regular file (a folder, a FIFO,
// a device: never read, never waited on) or larger than kSetupFileMaxBytes,
// is not valid UTF-8 or not JSON, is no object, lacks the key, or the value
// is no string. Never fails.
std::optional<std::string> read_language(const std::filesystem::path& path);

// The setup file beside an executable (the empty path for a bare name).
std::filesystem::path setup_file_beside(const std::filesystem::path& executable);

// The LogSink handed to the engine: "  {line}\n" on standard output.
void print_log_line(std::string line);

// "{jobs} Titel, RAM {total:.0} GB, davon frei {avail:.1} GB" (or English),
// without the line feed; GB of 10^9 bytes.
std::string memory_summary(std::size_t jobs, std::uint64_t total_bytes,
                           std::uint64_t available_bytes);

// The whole run after the parse; throws base::Error for the final error.
void cli_main(const Args& args);

// The program: parse (help, version and a usage error end it with their own
// status), run, print "Error: " and the long form of a failure; returns the
// exit status.
int run_program(int argc, const char* const* argv);

}  // namespace tessarine::cli
