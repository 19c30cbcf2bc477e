/*
 * Tests the command-line parser against one sample command: defaults, the accepted spellings of
 * values, the messages and exit status of usage errors, help and version output, where
 * print_unless_parsed writes each outcome, and the strict number readers. Every parse goes through
 * run, which passes only the arguments, never a program name. Message checks look for substrings,
 * so surrounding text may change without failing them.
 */
#include "base/cmdline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace tessarine::base::cmdline {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

Command test_command() {
  Command c;
  c.name = "prog";
  c.version = "1.2.3";
  c.about = "Does things.";
  // Required and repeated: shown as "<INPUTS>..." in the usage line and in the missing-argument
  // message.
  c.positionals = {{"inputs", "INPUTS", Presence::Required, Repeat::Many, "input files"}};
  // Output is required, so the usage line names it even though it is an option; bits is bounded at
  // 4294967295 inclusive (4294967296 fails below); only gain takes values starting with a hyphen,
  // so "--bits -1" reads -1 as an option; the format values' descriptions appear only in the long
  // help.
  c.options = {
      make_option("output", 'o', "output", "OUTPUT", ValueKind::Path)
          .required()
          .described("output folder"),
      make_option("bits", 'b', "bits", "BITS", ValueKind::Unsigned)
          .defaults_to("24")
          .at_most(4294967295u),
      make_option("gain", 'g', "gain", "GAIN", ValueKind::Text).defaults_to("auto").hyphen_values(),
      make_option("hinf", 0, "hinf", "HINF", ValueKind::Float).defaults_to("1.45"),
      make_option("format", 'f', "format", "FORMAT", ValueKind::Choice)
          .defaults_to("flac")
          .one_of({{"flac", ""}, {"wav", ""}, {"dsf", "DSD as DSF"}}),
      make_option("gapless", 0, "gapless", "", ValueKind::Flag).described("album mode"),
      make_option("library", 'l', "library", "LIBRARY", ValueKind::Path).repeatable(),
  };
  return c;
}

ParseOutcome run(std::vector<std::string> args) { return parse(test_command(), args); }

TEST(Cmdline, DefaultsAndValues) {
  // Positionals on both sides of an option collect into one list in order.
  const ParseOutcome out = run({"a.flac", "-o", "/out", "b.flac"});
  ASSERT_EQ(out.kind, ParseOutcome::Kind::Parsed) << out.output;
  EXPECT_EQ(out.args.texts("inputs"), (std::vector<std::string>{"a.flac", "b.flac"}));
  EXPECT_EQ(out.args.text("output"), "/out");
  EXPECT_EQ(out.args.unsigned_value("bits"), 24u);
  EXPECT_EQ(out.args.text("gain"), "auto");
  EXPECT_DOUBLE_EQ(out.args.float_value("hinf"), 1.45);
  EXPECT_EQ(out.args.text("format"), "flac");
  EXPECT_FALSE(out.args.flag("gapless"));
  EXPECT_TRUE(out.args.texts("library").empty());
}

TEST(Cmdline, AcceptedForms) {
  struct Case {
    std::vector<std::string> args;
    std::string id;
    std::string value;
  };
  // Among these: "-oo" is -o with its value attached, "--" ends option parsing so "-weird.flac" is
  // an input, a lone "-" is an input, and a flag takes no value, so "y" after --gapless becomes
  // the second input.
  const std::vector<Case> cases = {
      {{"x", "-o", "o", "-g", "-3"}, "gain", "-3"},
      {{"x", "-o", "o", "--gain", "-3"}, "gain", "-3"},
      {{"x", "-o", "o", "--gain=-3"}, "gain", "-3"},
      {{"x", "-o", "o", "-g-3"}, "gain", "-3"},
      {{"x", "--output=o"}, "output", "o"},
      {{"x", "-oo"}, "output", "o"},
      {{"x", "-o", "o", "--bits", "4294967295"}, "bits", "4294967295"},
      {{"x", "-o", "o", "--bits", "16"}, "bits", "16"},
      {{"x", "-o", "o", "--hinf=-1"}, "hinf", "-1"},
      {{"x", "-o", "o", "--hinf", "+1.5e1"}, "hinf", "+1.5e1"},
      {{"x", "-o", "o", "--hinf", "INF"}, "hinf", "INF"},
      {{"x", "-o", "o", "--format", "dsf"}, "format", "dsf"},
      {{"-o", "o", "--", "-weird.flac"}, "inputs", "-weird.flac"},
      {{"-o", "o", "-"}, "inputs", "-"},
      {{"x", "-o", "o", "--gapless", "y"}, "inputs", "y"},
  };
  for (const Case& c : cases) {
    const ParseOutcome out = run(c.args);
    ASSERT_EQ(out.kind, ParseOutcome::Kind::Parsed) << c.args.back() << "\n" << out.output;
    // For a repeated positional, text gives the last value: inputs x and y give "y".
    EXPECT_EQ(out.args.text(c.id), c.value) << c.args.back();
  }
  const ParseOutcome gapless = run({"x", "-o", "o", "--gapless", "y"});
  EXPECT_TRUE(gapless.args.flag("gapless"));
  EXPECT_EQ(gapless.args.texts("inputs"), (std::vector<std::string>{"x", "y"}));
  const ParseOutcome many = run({"x", "-o", "o", "-l", "a", "--library", "b"});
  EXPECT_EQ(many.args.texts("library"), (std::vector<std::string>{"a", "b"}));
}

TEST(Cmdline, UsageErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // Integers accept only plain decimal digits: no hex, sign or spaces, and not the empty string;
  // floats reject hex forms, trailing spaces and an exponent without digits before it; choices
  // match case-sensitively.
  const std::vector<Case> cases = {
      {{},
       "the following required arguments were not provided:\n  --output <OUTPUT>\n  "
       "<INPUTS>..."},
      {{"x"}, "the following required arguments were not provided:\n  --output <OUTPUT>\n"},
      {{"-o", "o"}, "not provided:\n  <INPUTS>..."},
      {{"x", "-o", "o", "--bits", "-1"}, "a value is required for '--bits <BITS>'"},
      {{"x", "-o", "o", "--bits=-1"}, "invalid value '-1' for '--bits <BITS>'"},
      {{"x", "-o", "o", "--bits", "0x10"}, "invalid value '0x10'"},
      {{"x", "-o", "o", "--bits", " 24"}, "invalid value ' 24'"},
      {{"x", "-o", "o", "--bits", "+24"}, "invalid value '+24'"},
      {{"x", "-o", "o", "--bits", "4294967296"}, "invalid value '4294967296'"},
      {{"x", "-o", "o", "--bits", ""}, "invalid value ''"},
      {{"x", "-o", "o", "--hinf", "0x1p3"}, "invalid value '0x1p3'"},
      {{"x", "-o", "o", "--hinf", "1.5 "}, "invalid value '1.5 '"},
      {{"x", "-o", "o", "--hinf", "e5"}, "invalid value 'e5'"},
      {{"x", "-o", "o", "--format", "FLAC"},
       "invalid value 'FLAC' for '--format <FORMAT>'\n  [possible values: flac, wav, dsf]"},
      {{"x", "-o", "o", "--nope"}, "unexpected argument '--nope' found"},
      {{"x", "-o", "o", "-z"}, "unexpected argument '-z' found"},
      {{"x", "-o", "o", "--gapless=yes"}, "unexpected value 'yes' for '--gapless'"},
      {{"x", "-o", "o", "-o", "p"}, "'--output <OUTPUT>' cannot be used multiple times"},
      {{"x", "-o"}, "a value is required for '--output <OUTPUT>'"},
  };
  for (const Case& c : cases) {
    const ParseOutcome out = run(c.args);
    ASSERT_EQ(out.kind, ParseOutcome::Kind::UsageError) << c.message;
    // Every usage error ends with status 2 and the short usage line after a blank line.
    EXPECT_EQ(out.exit_status, 2);
    EXPECT_THAT(out.output, HasSubstr(c.message));
    EXPECT_THAT(out.output, HasSubstr("\n\nUsage: prog [OPTIONS] --output <OUTPUT> <INPUTS>...\n"));
    EXPECT_THAT(out.output, HasSubstr("For more information, try '--help'."));
  }
}

TEST(Cmdline, HelpAndVersion) {
  // -V and --version print "name version\n"; --version wins even after a positional while the
  // required output is missing.
  const ParseOutcome version = run({"-V"});
  EXPECT_EQ(version.kind, ParseOutcome::Kind::Version);
  EXPECT_EQ(version.output, "prog 1.2.3\n");
  EXPECT_EQ(run({"x", "--version"}).output, "prog 1.2.3\n");

  // Short help lists possible values and the default but not their descriptions; long help lists
  // each value on its own line, with its description when it has one.
  const ParseOutcome short_form = run({"-h"});
  EXPECT_EQ(short_form.kind, ParseOutcome::Kind::Help);
  EXPECT_EQ(short_form.exit_status, 0);
  EXPECT_THAT(short_form.output, HasSubstr("Does things."));
  EXPECT_THAT(short_form.output, HasSubstr("Usage: prog [OPTIONS] --output <OUTPUT> <INPUTS>..."));
  EXPECT_THAT(short_form.output, HasSubstr("[default: flac] [possible values: flac, wav, dsf]"));
  EXPECT_THAT(short_form.output, Not(HasSubstr("DSD as DSF")));
  EXPECT_THAT(short_form.output, HasSubstr("--gapless"));

  const ParseOutcome long_form = run({"--help"});
  EXPECT_EQ(long_form.kind, ParseOutcome::Kind::Help);
  EXPECT_THAT(long_form.output, HasSubstr("- dsf:  DSD as DSF"));
  EXPECT_THAT(long_form.output, HasSubstr("- flac\n"));
  EXPECT_THAT(long_form.output, HasSubstr("album mode"));
}

// What a FILE stream received, read back from the start.
std::string written(std::FILE* stream) {
  // Writing left the position at the end; rewinding lets the reads start from the first byte.
  std::rewind(stream);
  std::string text;
  for (int c = std::fgetc(stream); c != EOF; c = std::fgetc(stream)) text += static_cast<char>(c);
  return text;
}

TEST(Cmdline, PrintUnlessParsedHandsTheStatusToTheCaller) {
  // Nothing here ends the process: main decides.
  struct Case {
    std::vector<std::string> args;
    std::optional<int> status;
    bool to_out;
  };
  // A parse yields no status and writes nothing; help and version give 0 on the out stream; a
  // usage error gives 2 on the error stream.
  const Case cases[] = {{{"a", "-o", "o"}, std::nullopt, false},
                        {{"-V"}, 0, true},
                        {{"--help"}, 0, true},
                        {{"-o"}, 2, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    std::FILE* out = std::tmpfile();
    std::FILE* err = std::tmpfile();
    ASSERT_NE(out, nullptr);
    ASSERT_NE(err, nullptr);
    const ParseOutcome outcome = run(c.args);
    EXPECT_EQ(print_unless_parsed(outcome, out, err), c.status);
    // Only the stream a case names expects the outcome's text; the other, and both when parsed,
    // must stay empty.
    const std::string expected_out = c.status && c.to_out ? outcome.output : "";
    const std::string expected_err = c.status && !c.to_out ? outcome.output : "";
    EXPECT_EQ(written(out), expected_out);
    EXPECT_EQ(written(err), expected_err);
    std::fclose(out);
    std::fclose(err);
  }
}

TEST(Cmdline, ArgumentsLeaveTheProgramNameOut) {
  const char* argv[] = {"prog", "a", "-o", "b"};
  // argv[0] is dropped; with argc 1 nothing is left.
  EXPECT_EQ(arguments_of(4, argv), (std::vector<std::string>{"a", "-o", "b"}));
  EXPECT_TRUE(arguments_of(1, argv).empty());
}

TEST(Cmdline, StrictNumbers) {
  // The second argument is an inclusive maximum: "11" fails against 10, and one past UINT64_MAX
  // fails rather than wrapping.
  EXPECT_EQ(read_unsigned("007", 10), 7u);
  EXPECT_EQ(read_unsigned("18446744073709551615", UINT64_MAX), UINT64_MAX);
  EXPECT_FALSE(read_unsigned("18446744073709551616", UINT64_MAX));
  EXPECT_FALSE(read_unsigned("11", 10));
  EXPECT_EQ(read_float("-2.5"), -2.5);
  EXPECT_EQ(read_float(".5"), 0.5);
  EXPECT_EQ(read_float("5."), 5.0);
  // Out-of-range magnitude gives infinity rather than failure; "NaN" and "Infinity" spellings are
  // read, but nan with a payload is not.
  EXPECT_EQ(read_float("1e400"), std::numeric_limits<double>::infinity());
  EXPECT_EQ(read_float("-Infinity"), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(*read_float("NaN")));
  EXPECT_FALSE(read_float("nan(1)"));
  EXPECT_FALSE(read_float("+-1"));
  EXPECT_FALSE(read_float("1e"));
  EXPECT_FALSE(read_float("."));
}

}  // namespace
}  // namespace tessarine::base::cmdline
