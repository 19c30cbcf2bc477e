/*
 * Declares the tessarine-cli command line and turns a successful parse of it into `Args`, then
 * `Args` into `engine::Settings`. `cli_command` builds the declaration once; `args_from_parsed`
 * reads each value by the option id used in `build_command`; `settings_from_args` copies the
 * result onto the engine's record. Because the parser has already limited every choice to its
 * declared values, a value that no mapping knows is treated as an internal error, not a user
 * error.
 */
#include "cli/options.h"

#include <string_view>

#include "base/assert.h"

namespace tessarine::cli {
namespace {

using base::cmdline::ChoiceValue;
using base::cmdline::Command;
using base::cmdline::make_option;
using base::cmdline::ParsedArgs;
using base::cmdline::PositionalSpec;
using base::cmdline::Presence;
using base::cmdline::Repeat;
using base::cmdline::ValueKind;

// 2^32 − 1: the declared upper bound of --bits and --dsd, so that `u32` can narrow their values
// without loss.
constexpr std::uint64_t kU32Max = 4294967295u;

Command build_command() {
  Command c;
  c.name = "tessarine-cli";
  c.version = "0.1.0";
  c.about = "Rechnet Audiodateien offline mit einem Sinc-Filter über den ganzen Titel hoch.";
  // Required and repeatable; `args_from_parsed` reads every given path under the id "inputs".
  c.positionals = {
      PositionalSpec{"inputs", "INPUTS", Presence::Required, Repeat::Many,
                     "Audiodateien oder Ordner (Ordner werden mit Unterordnern verarbeitet)"},
  };
  // The first argument of each option is the id that `args_from_parsed` reads it by, so renaming
  // one means renaming both. The choice names listed here must match the strings compared below
  // (`filter_from_name`, the dither, ns and existing tests) and the engine's format and family
  // lookups.
  c.options = {
      make_option("output", 'o', "output", "OUTPUT", ValueKind::Path)
          .required()
          .described("Zielordner. Die Ordnerstruktur der Eingabe wird darin nachgebildet"),
      make_option("target", 't', "target", "TARGET", ValueKind::Text)
          .defaults_to("dxd")
          .described("Zielrate (PCM): 2fs (88,2/96 kHz), 4fs (176,4/192), 8fs oder dxd "
                     "(352,8/384), 16fs (705,6/768), 32fs (1411,2/1536) oder eine Rate in Hz"),
      make_option("format", 'f', "format", "FORMAT", ValueKind::Choice)
          .defaults_to("flac")
          .one_of({{"flac", ""}, {"wav", ""}, {"dsf", "DSD als DSF-Datei (Rate über --dsd)"}}),
      make_option("bits", 'b', "bits", "BITS", ValueKind::Unsigned)
          .defaults_to("24")
          .at_most(kU32Max)
          .described("Bittiefe der Ausgabe (FLAC: 24, WAV: 24 oder 32)"),
      make_option("filter", 0, "filter", "FILTER", ValueKind::Choice)
          .defaults_to("nyquist")
          .one_of({
              {"steep", "Sehr schmaler Übergang knapp unter der alten Grenzfrequenz"},
              {"nyquist",
               "Schmaler Übergang mittig um die alte Grenzfrequenz; erhält die Originalwerte"},
              {"gentle", "Weicher, apodisierender Übergang (ab ca. 90 % der alten Grenzfrequenz)"},
              {"brickwall", "Idealer Sinc ohne Übergangsband"},
          }),
      make_option("gain", 'g', "gain", "GAIN", ValueKind::Text)
          .defaults_to("auto")
          .hyphen_values()
          .described("Pegel: auto (nur absenken, wenn es sonst übersteuert), none oder fester "
                     "Wert in dB, z. B. -3"),
      make_option("dither", 0, "dither", "DITHER", ValueKind::Choice)
          .defaults_to("tpdf")
          .one_of({{"tpdf", ""}, {"none", ""}}),
      make_option("ns", 0, "ns", "NS", ValueKind::Choice)
          .defaults_to("on")
          .one_of({{"on", ""}, {"off", ""}})
          .described("Noise Shaping für PCM (ab 352,8 kHz): schiebt das Rundungsrauschen über "
                     "den Hörbereich"),
      make_option("dsd", 0, "dsd", "DSD", ValueKind::Unsigned)
          .defaults_to("128")
          .at_most(kU32Max)
          .described("DSD-Rate bei --format dsf: 64, 128, 256 oder 512"),
      make_option("family", 0, "family", "FAMILY", ValueKind::Choice)
          .defaults_to("auto")
          .one_of({{"auto", ""}, {"44k1", ""}, {"48k", ""}})
          .described("Ratenfamilie des Ziels: auto (wie die Quelle), 44k1 (immer 44,1er) oder "
                     "48k (immer 48er). Ein Familienwechsel (z. B. CD → 384 kHz) wird ohne "
                     "Zwischenschritt in einem Zug gerechnet"),
      make_option("dsd_order", 0, "dsd-order", "DSD_ORDER", ValueKind::Unsigned)
          .defaults_to("7")
          .described("Ordnung des DSD-Modulators"),
      make_option("dsd_hinf", 0, "dsd-hinf", "DSD_HINF", ValueKind::Float)
          .defaults_to("1.45")
          .described("Maximale Rauschverstärkung des Modulators außerhalb des Hörbereichs "
                     "(Stabilität)"),
      make_option("gapless", 0, "gapless", "", ValueKind::Flag)
          .described("Album am Stück (gapless): jedes Stück mit seinen Nachbarn im Ordner "
                     "rechnen, ein gemeinsamer Pegel fürs ganze Album, nahtlose Übergänge"),
      make_option("existing", 0, "existing", "EXISTING", ValueKind::Choice)
          .defaults_to("skip")
          .one_of({{"skip", ""}, {"overwrite", ""}})
          .described("Was tun, wenn die Zieldatei schon existiert"),
  };
  return c;
}

// Reached only when a declared choice and its mapping disagree.
[[noreturn]] void unknown_value() {
  base::internal_error("command-line value outside its declared choices");
}

// A choice that the parser has already checked against the declared values.
template <class T>
T known(std::optional<T> value) {
  // Empty when the engine's lookup does not know a value that the parser accepted.
  if (!value) unknown_value();
  return *value;
}

// Compares against the exact --filter choice names: "gentle" gives Gentle; any other text ends the
// program through `unknown_value`.
FilterOption filter_from_name(std::string_view name) {
  if (name == "steep") return FilterOption::Steep;
  if (name == "nyquist") return FilterOption::Nyquist;
  if (name == "gentle") return FilterOption::Gentle;
  if (name == "brickwall") return FilterOption::Brickwall;
  unknown_value();
}

// The parser has already refused values above `at_most(kU32Max)`; `ensure` still checks before the
// narrowing cast, so 4294967296 could never wrap to 0.
std::uint32_t u32(const ParsedArgs& parsed, std::string_view id) {
  const std::uint64_t value = parsed.unsigned_value(id);
  base::ensure(value <= kU32Max, "command-line value above its declared limit");
  return static_cast<std::uint32_t>(value);
}

}  // namespace

// Built on the first call (a function-local static, initialised once even with concurrent callers)
// and kept for the rest of the process.
const Command& cli_command() {
  static const Command command = build_command();
  return command;
}

Args args_from_parsed(const ParsedArgs& parsed) {
  Args args;
  for (const std::string& input : parsed.texts("inputs")) args.inputs.emplace_back(input);
  args.output = parsed.text("output");
  args.target = parsed.text("target");
  args.format = known(engine::format_from_value(parsed.text("format")));
  args.bits = u32(parsed, "bits");
  args.filter = filter_from_name(parsed.text("filter"));
  args.gain = parsed.text("gain");
  // Any text other than "tpdf" gives None; this relies on the parser allowing only "tpdf" and
  // "none". The ns and existing tests below work the same way.
  args.dither = parsed.text("dither") == "tpdf" ? DitherMode::Tpdf : DitherMode::None;
  args.ns = parsed.text("ns") == "on" ? OnOff::On : OnOff::Off;
  args.dsd = u32(parsed, "dsd");
  args.family = known(engine::family_from_value(parsed.text("family")));
  // Kept at 64 bits with no declared limit; its range is left to the settings check.
  args.dsd_order = parsed.unsigned_value("dsd_order");
  args.dsd_hinf = parsed.float_value("dsd_hinf");
  args.gapless = parsed.flag("gapless") ? GaplessMode::On : GaplessMode::Off;
  args.existing =
      parsed.text("existing") == "overwrite" ? ExistingAction::Overwrite : ExistingAction::Skip;
  return args;
}

// The switch names every enumerator, so the fall-through below is reached only by a value outside
// the enum.
engine::Filter engine_filter(FilterOption option) {
  switch (option) {
    case FilterOption::Steep:
      return engine::Filter::Steep;
    case FilterOption::Nyquist:
      return engine::Filter::Nyquist;
    case FilterOption::Gentle:
      return engine::Filter::Gentle;
    case FilterOption::Brickwall:
      return engine::Filter::Brickwall;
  }
  unknown_value();
}

// `inputs`, `output` and `existing` stay out of the settings: the run uses them for planning and
// for the skip test of each job. `target` and `gain` are passed on as text, for the engine to
// parse and check.
engine::Settings settings_from_args(const Args& args) {
  engine::Settings settings;
  settings.format = args.format;
  settings.target = args.target;
  settings.family = args.family;
  settings.dsd = args.dsd;
  settings.filter = engine_filter(args.filter);
  settings.gain = args.gain;
  settings.dither = args.dither == DitherMode::Tpdf;
  settings.noise_shaping = args.ns == OnOff::On;
  settings.bits = args.bits;
  settings.dsd_order = args.dsd_order;
  settings.dsd_hinf = args.dsd_hinf;
  settings.gapless = args.gapless == GaplessMode::On;
  return settings;
}

}  // namespace tessarine::cli
