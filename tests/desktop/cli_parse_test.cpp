// The command line's words: what selects it, what each argument means, the usage texts and the progress line.
#include "desktop/cli_parse.h"

#include <gtest/gtest.h>

#include "service/control.h"

namespace zd {
namespace {

using Args = std::vector<std::string>;

// Only the first word counts and it has to match exactly: "Send" and "./send" are not command
// words, and "send" after "--share" no longer counts. The lone "-h" does not select the command
// line either, although "ping -h" in the next test is a request for help.
TEST(CliSelection, OnlyACommandWordInFrontSelectsTheCommandLine) {
  const std::vector<std::pair<Args, bool>> cases = {
      {{"devices"}, true},
      {{"send", "a"}, true},
      {{"ping"}, true},
      {{"clip", "x"}, true},
      {{"help"}, true},
      {{"--help"}, true},
      {{}, false},
      {{"--share", "send"}, false},
      {{"--background", "ping"}, false},
      {{"frobnicate"}, false},
      {{"--version"}, false},
      {{"Send"}, false},
      {{"-h"}, false},
      {{"./send"}, false},
  };
  for (const auto& [args, selected] : cases) {
    std::string shown;
    // Brackets around each word keep the word borders visible in a failure message, since words
    // may contain spaces.
    for (const auto& a : args) shown += "[" + a + "]";
    EXPECT_EQ(selects_command_line(args), selected) << shown;
  }
}

TEST(CliParse, ReadsOptionsAndOperandsOfEachCommand) {
  // One call and the parse expected of it. An empty `to` means that no device was named, which
  // differs from "--to=" with nothing behind it: the parser refuses that form.
  struct Case {
    Args args;
    std::string name;
    std::optional<std::string> to;
    Args operands;
    bool json;
    bool help;
  };
  // A "--" ends the options, so "--to" and "-x" behind it become operands, and a lone "-" is an
  // operand as well. "pair" accepts "-456" as part of a code without "--", while the name
  // "-Handy-" is given behind one. Once help is asked for, a surplus word such as "extra" is no
  // error, and "--help" drops the words after it where "help" keeps its topic.
  const std::vector<Case> cases = {
      {{"devices"}, "devices", std::nullopt, {}, false, false},
      {{"devices", "--json"}, "devices", std::nullopt, {}, true, false},
      {{"send", "a", "--to", "Tablet", "b"}, "send", "Tablet", {"a", "b"}, false, false},
      {{"send", "--to=Tablet", "--json", "a"}, "send", "Tablet", {"a"}, true, false},
      {{"send", "--", "--to", "-x"}, "send", std::nullopt, {"--to", "-x"}, false, false},
      {{"send", "-"}, "send", std::nullopt, {"-"}, false, false},
      {{"ping", "--to", "t-1"}, "ping", "t-1", {}, false, false},
      {{"clip"}, "clip", std::nullopt, {}, false, false},
      {{"clip", "Hallo Welt", "--to", "Handy"}, "clip", "Handy", {"Hallo Welt"}, false, false},
      {{"clip", "--", "-n"}, "clip", std::nullopt, {"-n"}, false, false},
      {{"send", "--help"}, "send", std::nullopt, {}, false, true},
      {{"ping", "-h", "extra"}, "ping", std::nullopt, {"extra"}, false, true},
      {{"help"}, "help", std::nullopt, {}, false, false},
      {{"help", "clip"}, "help", std::nullopt, {"clip"}, false, false},
      {{"--help", "whatever"}, "help", std::nullopt, {}, false, false},
      {{"code", "--json"}, "code", std::nullopt, {}, true, false},
      {{"pair", "Handy", "123", "-456"}, "pair", std::nullopt, {"Handy", "123", "-456"}, false, false},
      {{"pair", "--json", "--", "-Handy-", "123456"}, "pair", std::nullopt, {"-Handy-", "123456"}, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CliParse parsed = parse_command_line(c.args);
    // The fatal check stands before the field checks because those dereference the optional
    // command. It also ends the whole test, so the rows after a failing one do not run.
    ASSERT_TRUE(parsed.command) << parsed.error;
    EXPECT_EQ(parsed.command->name, c.name);
    EXPECT_EQ(parsed.command->to, c.to);
    EXPECT_EQ(parsed.command->operands, c.operands);
    EXPECT_EQ(parsed.command->json, c.json);
    EXPECT_EQ(parsed.command->help, c.help);
    // No row of the table passes "--new", so the flag has to stay off in each; the call below the
    // loop covers the other value.
    EXPECT_FALSE(parsed.command->renew);
  }
  const CliParse renew = parse_command_line({"code", "--new"});
  ASSERT_TRUE(renew.command) << renew.error;
  EXPECT_TRUE(renew.command->renew);
}

TEST(CliParse, RefusesWrongCallsWithOneGermanLine) {
  // The hint at the end depends on where the mistake lies: an error within a command points to
  // that command's help, while errors of "help" itself point to the general text. A value missing
  // after "--to" and an empty one after "--to=" give the same message, and naming the device twice
  // is refused even when the two spellings are mixed.
  const std::vector<std::pair<Args, std::string>> cases = {
      {{"help", "frobnicate"}, "zephyrdrop: Unbekannter Befehl „frobnicate“. Siehe „zephyrdrop --help“."},
      {{"send", "--force", "a"}, "zephyrdrop send: Unbekannte Option „--force“. Siehe „zephyrdrop help send“."},
      {{"send", "-v", "a"}, "zephyrdrop send: Unbekannte Option „-v“. Siehe „zephyrdrop help send“."},
      {{"devices", "--to", "x"}, "zephyrdrop devices: Unbekannte Option „--to“. Siehe „zephyrdrop help devices“."},
      {{"help", "--json"}, "zephyrdrop help: Unbekannte Option „--json“. Siehe „zephyrdrop --help“."},
      {{"send"}, "zephyrdrop send: Keine Datei angegeben. Siehe „zephyrdrop help send“."},
      {{"send", "a", "--to"}, "zephyrdrop send: Option „--to“ braucht einen Wert. Siehe „zephyrdrop help send“."},
      {{"ping", "--to="}, "zephyrdrop ping: Option „--to“ braucht einen Wert. Siehe „zephyrdrop help ping“."},
      {{"ping", "--to", "a", "--to=b"},
       "zephyrdrop ping: Option „--to“ ist doppelt angegeben. Siehe „zephyrdrop help ping“."},
      {{"ping", "Tablet"}, "zephyrdrop ping: Unerwartetes Argument „Tablet“. Siehe „zephyrdrop help ping“."},
      {{"devices", "x"}, "zephyrdrop devices: Unerwartetes Argument „x“. Siehe „zephyrdrop help devices“."},
      {{"pair"}, "zephyrdrop pair: Gerät und Code fehlen. Siehe „zephyrdrop help pair“."},
      {{"pair", "Handy"}, "zephyrdrop pair: Code fehlt. Siehe „zephyrdrop help pair“."},
      {{"pair", "--to", "Handy", "1"}, "zephyrdrop pair: Unbekannte Option „--to“. Siehe „zephyrdrop help pair“."},
      {{"ping", "--new"}, "zephyrdrop ping: Unbekannte Option „--new“. Siehe „zephyrdrop help ping“."},
      {{"code", "123456"}, "zephyrdrop code: Unerwartetes Argument „123456“. Siehe „zephyrdrop help code“."},
      {{"help", "send", "ping"}, "zephyrdrop help: Unerwartetes Argument „ping“. Siehe „zephyrdrop --help“."},
      {{"clip", "Hallo", "Welt"},
       "zephyrdrop clip: Unerwartetes Argument „Welt“ (ein Text mit Leerzeichen gehört in Anführungszeichen). "
       "Siehe „zephyrdrop help clip“."},
  };
  for (const auto& [args, error] : cases) {
    SCOPED_TRACE(testing::PrintToString(args));
    const CliParse parsed = parse_command_line(args);
    EXPECT_FALSE(parsed.command);
    EXPECT_EQ(parsed.error, error);
    // The error comes without a line break of its own. The process tests count exactly one break
    // on standard error, so one inside the text would break them too.
    EXPECT_EQ(parsed.error.find('\n'), std::string::npos);
  }
}

TEST(CliUsage, EveryCommandHasItsTextAndTheOverviewDocumentsEveryExitCode) {
  for (const char* command : {"devices", "send", "ping", "clip", "help"}) {
    const auto text = usage_text(command);
    ASSERT_TRUE(text) << command;
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix check.
    EXPECT_EQ(text->rfind(std::string("Aufruf: zephyrdrop ") + command, 0), 0u) << *text;
  }
  EXPECT_FALSE(usage_text("frobnicate"));
  const std::string overview = *usage_text("");
  // The two spaces in front belong to the search, so a command name that merely follows a single
  // space in a sentence is not enough.
  for (const char* command : {"devices", "send", "ping", "clip", "help"})
    EXPECT_NE(overview.find(std::string("  ") + command), std::string::npos) << command;
  for (int code : {cli_exit::OK, cli_exit::FAILED, cli_exit::USAGE, cli_exit::DATA, cli_exit::NO_INPUT,
                   cli_exit::NO_TARGET, cli_exit::UNREACHABLE}) {
    // The width of two aligns the numbers: 1 is searched as three spaces and "1", 64 as two spaces
    // and "64". The leading line break ties the match to the start of a line. At most seven
    // characters and the closing zero are needed, so 16 bytes suffice.
    char line[16];
    std::snprintf(line, sizeof line, "\n  %2d  ", code);
    EXPECT_NE(overview.find(line), std::string::npos) << code;
  }
}

TEST(CliUsage, EachFailureKindHasItsOwnExitCode) {
  // The codes are written as plain numbers instead of the cli_exit constants, so that changing a
  // constant fails here. Scripts that call the program depend on these values.
  const std::vector<std::pair<std::string, int>> cases = {
      {control_kind::USAGE, 64},       {control_kind::DATA, 65},
      {control_kind::INPUT, 66},       {control_kind::TARGET, 68},
      {control_kind::UNREACHABLE, 69}, {control_kind::FAILED, 1},
      {control_kind::DENIED, 77},      {"", 1},
  };
  for (const auto& [kind, code] : cases) EXPECT_EQ(exit_code_of_kind(kind), code) << kind;
}

TEST(CliProgress, ShowsPercentRateAndTimeLeft) {
  // Rounding comes before the split into minutes, so 59.6 s becomes 60 s and shows as "1:00", not
  // "0:60". Negative times count as zero, and the hours appear from 3600 s on.
  const std::vector<std::pair<double, std::string>> durations = {
      {0.0, "0:00"}, {9.4, "0:09"}, {59.6, "1:00"}, {3599.0, "59:59"}, {3600.0, "1:00:00"}, {-3.0, "0:00"}};
  for (const auto& [seconds, text] : durations) EXPECT_EQ(duration_text(seconds), text) << seconds;

  // The meter remembers its samples, so the calls below build on each other and must stay in order
  // of time.
  ProgressMeter meter(10 * 1048576);
  // A single sample spans no time, hence dashes for the rate and the time left.
  EXPECT_EQ(meter.line(0.0, 0, "1/2 a.bin"), "1/2 a.bin · 0 % · – /s · noch –");
  // 1 MiB per second: nine MiB left after the first.
  EXPECT_EQ(meter.line(1.0, 1048576, "1/2 a.bin"), "1/2 a.bin · 10 % · 1.0 MiB/s · noch 0:09");
  // The rate counts from the last sample at or before three seconds ago: 5 MiB in 4 s, then 4 MiB in 4 s
  // (the start of the run no longer counts).
  meter.line(4.0, 2 * 1048576, "x");
  // At 5 s the window reaches back to 2 s, so the sample of 1 s is the base: 5 MiB in 4 s is 1.25,
  // printed as 1.2. The remaining 4 MiB need 3.2 s, shown as "0:03".
  EXPECT_EQ(meter.line(5.0, 6 * 1048576, "2/2 b.bin"), "2/2 b.bin · 60 % · 1.2 MiB/s · noch 0:03");
  // At 9 s the window reaches back to 6 s and the base is the sample of 5 s, giving 4 MiB in 4 s.
  EXPECT_EQ(meter.line(9.0, 10 * 1048576, "2/2 b.bin"), "2/2 b.bin · 100 % · 1.0 MiB/s · noch 0:00");
  // A total of zero counts as complete; computing the share from it would divide by zero.
  EXPECT_EQ(ProgressMeter(0).line(0.0, 0, "leer"), "leer · 100 % · – /s · noch –");
  // The rate alone, as the window shows it while receiving, also of an upload of unknown length.
  ProgressMeter receiving(-1);
  EXPECT_EQ(receiving.rate_text(0.0, 0), "– /s");
  // 4 MiB in 2 s, counted from the first sample because none is three seconds old yet.
  EXPECT_EQ(receiving.rate_text(2.0, 4 * 1048576), "2.0 MiB/s");
}

}  // namespace
}  // namespace zd
