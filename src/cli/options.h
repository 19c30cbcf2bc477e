// The command line of tessarine-cli: its declaration, the parsed record `Args`
// and the mapping of `Args` onto the engine's `Settings`.
//
// Only the type of each value is checked here; ranges and combinations are the
// settings check's (a refused value ends the run with status 1, not 2). The
// help texts are German only. Pure functions.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "engine/settings.h"

namespace tessarine::cli {

// The --filter values in the option's own order (steep first); the engine's
// `Filter` starts with Nyquist, so the two are mapped by name, never by position.
enum class FilterOption { Steep, Nyquist, Gentle, Brickwall };
enum class DitherMode { Tpdf, None };
enum class OnOff { On, Off };
enum class ExistingAction { Skip, Overwrite };
enum class GaplessMode { Off, On };

struct Args {
  std::vector<std::filesystem::path> inputs;
  std::filesystem::path output;
  std::string target;
  engine::Format format = engine::Format::Flac;
  std::uint32_t bits = 24;
  FilterOption filter = FilterOption::Nyquist;
  std::string gain;
  DitherMode dither = DitherMode::Tpdf;
  OnOff ns = OnOff::On;
  std::uint32_t dsd = 128;
  engine::Family family = engine::Family::Auto;
  std::uint64_t dsd_order = 7;
  double dsd_hinf = 1.45;
  GaplessMode gapless = GaplessMode::Off;
  ExistingAction existing = ExistingAction::Skip;
};

// The declaration: name, version, about text, the arguments in help order.
const base::cmdline::Command& cli_command();

// Reads a successful parse of `cli_command()` into `Args`.
Args args_from_parsed(const base::cmdline::ParsedArgs& parsed);

// The engine's filter for an option value, by name.
engine::Filter engine_filter(FilterOption option);

// The settings of every track of the run.
engine::Settings settings_from_args(const Args& args);

}  // namespace tessarine::cli
