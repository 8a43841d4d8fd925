/*
 * Turns the program's arguments into a checked command, supplies the German usage and error texts,
 * and formats the progress shown during a transfer. A caller first asks selects_command_line;
 * arguments it accepts may go to parse_command_line, which returns either a command or one
 * finished error line. For other starts, mistyped_command can suggest the nearest command word.
 * Nothing here prints or ends the process: texts and exit codes go back to the caller. Only
 * ProgressMeter keeps state between calls, a short list of samples that its rate is worked out
 * from.
 */
#include "desktop/cli_parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>

#include "common/labels.h"
#include "service/control.h"

namespace zd {

namespace {

// The order counts: when two words are equally close to a typo, mistyped_command suggests the one
// listed first. A new command also needs an entry in USAGES and, if it takes operands, a branch in
// parse_command_line, whose last branch refuses them.
const char* const COMMANDS[] = {"devices", "send", "ping", "clip", "code", "pair", "help"};

bool is_command_word(const std::string& word) {
  return std::find(std::begin(COMMANDS), std::end(COMMANDS), word) != std::end(COMMANDS);
}

// The exit codes in this text repeat the values of cli_exit by hand, so a change there has to be
// made here too.
const char* const GENERAL_USAGE =
    "Aufruf: zephyrdrop BEFEHL [OPTIONEN] [ARGUMENTE]\n"
    "\n"
    "Befehle:\n"
    "  devices                    gekoppelte und gesehene Geräte: Name, Plattform, Adresse, Erreichbarkeit\n"
    "  send [--to GERÄT] DATEI…   Dateien an ein gekoppeltes Gerät senden\n"
    "  ping [--to GERÄT]          ein gekoppeltes Gerät anpingen\n"
    "  clip [--to GERÄT] [TEXT]   Text in die Zwischenablage eines Geräts senden (ohne TEXT: die\n"
    "                             Standardeingabe)\n"
    "  code [--new]               den eigenen Kopplungscode zeigen (mit --new: einen neuen)\n"
    "  pair GERÄT-ODER-IP CODE    mit einem Gerät koppeln, dessen Code CODE ist\n"
    "  help [BEFEHL]              diese Hilfe oder die eines Befehls\n"
    "\n"
    "Optionen:\n"
    "  --to GERÄT   Name oder ID des Zielgeräts; ohne --to das einzige gekoppelte Gerät\n"
    "  --json       das Ergebnis als JSON auf der Standardausgabe\n"
    "  -h, --help   die Hilfe des Befehls\n"
    "  --           alles Weitere ist Datei oder Text, auch wenn es mit „-“ beginnt\n"
    "\n"
    "Läuft Zephyrdrop schon, erledigt das laufende Programm den Befehl, sonst dieser Aufruf selbst.\n"
    "Ohne Befehl startet das Fenster (--share DATEI…, --background, --quit-running, --version, --self-test),\n"
    "mit --headless Zephyrdrop ohne Fenster: empfangen, koppeln und diese Befehle, bis SIGTERM oder Strg+C.\n"
    "\n"
    "Exit-Codes:\n"
    "   0  erledigt\n"
    "   1  fehlgeschlagen: das Gerät hat abgelehnt oder die Verbindung brach ab\n"
    "  64  falscher Aufruf: unbekannter Befehl, unbekannte Option, fehlendes Argument\n"
    "  65  ungültiger Text: leer, kein UTF-8 oder größer als 1 MiB\n"
    "  66  Datei nicht gefunden, nicht lesbar oder keine gewöhnliche Datei\n"
    "  68  Zielgerät fehlt, ist unbekannt oder nicht eindeutig\n"
    "  69  Zielgerät nicht erreichbar; nichts wurde gesendet\n"
    "  77  das laufende Zephyrdrop lehnt den Befehl ab, oder ein fremdes Programm belegt seinen Port\n";

struct Usage {
  const char* command;
  const char* text;
};
// Searched from the top by usage_text. Each word in COMMANDS has its entry here; without one,
// usage_text would return nothing for a valid command.
const Usage USAGES[] = {
    {"devices",
     "Aufruf: zephyrdrop devices [--json]\n"
     "\n"
     "Zeigt die gekoppelten und die im Netz gesehenen Geräte mit Name, Plattform, Adresse und Erreichbarkeit.\n"
     "Ohne laufendes Zephyrdrop: nur die gekoppelten, jedes gerade eben angefragt.\n"},
    {"send",
     "Aufruf: zephyrdrop send [--to GERÄT] [--json] DATEI…\n"
     "\n"
     "Sendet die Dateien nacheinander an das Gerät. Vorher wird einmal geprüft, ob es erreichbar ist; beim\n"
     "ersten Fehler endet die Übertragung, die übrigen Dateien bleiben ungesendet. Auf einem Terminal zeigt\n"
     "eine Zeile den Fortschritt (Prozent, Rate, Restzeit).\n"
     "Ohne --to: das einzige gekoppelte Gerät.\n"},
    {"ping",
     "Aufruf: zephyrdrop ping [--to GERÄT] [--json]\n"
     "\n"
     "Pingt das Gerät an und zeigt die Antwortzeit in Millisekunden.\n"
     "Ohne --to: das einzige gekoppelte Gerät.\n"},
    {"clip",
     "Aufruf: zephyrdrop clip [--to GERÄT] [--json] [TEXT]\n"
     "\n"
     "Sendet TEXT in die Zwischenablage des Geräts (höchstens 1 MiB, UTF-8). Ohne TEXT wird die\n"
     "Standardeingabe bis zu ihrem Ende gelesen; ein einzelner Zeilenumbruch am Ende fällt dabei weg.\n"
     "Ohne --to: das einzige gekoppelte Gerät.\n"},
    {"code",
     "Aufruf: zephyrdrop code [--new] [--json]\n"
     "\n"
     "Zeigt den eigenen Kopplungscode des laufenden Zephyrdrop, wie lange er noch gilt und ob er nach zu\n"
     "vielen Fehlversuchen gesperrt ist. Mit --new gilt von da an ein neuer Code (wie „Neuer Code“).\n"
     "Ohne laufendes Zephyrdrop gibt es keinen Code: dann endet der Befehl mit 1.\n"},
    {"pair",
     "Aufruf: zephyrdrop pair [--json] GERÄT-ODER-IP CODE\n"
     "\n"
     "Koppelt mit einem Gerät wie „Gerät koppeln“ im Fenster. GERÄT ist Name oder ID eines im Netz gesehenen\n"
     "Geräts, IP eine private IPv4-Adresse (wie „IP direkt“), auch mit „:PORT“. CODE ist der sechsstellige\n"
     "Code, den das andere Gerät zeigt; Leerzeichen und Bindestriche darin fallen weg.\n"
     "Ohne laufendes Zephyrdrop koppelt dieser Aufruf selbst; er kennt dann nur Adressen und gekoppelte Geräte.\n"},
    {"help",
     "Aufruf: zephyrdrop help [BEFEHL]\n"
     "\n"
     "Zeigt die Übersicht oder die Hilfe eines Befehls.\n"},
};

// For the other commands parse_command_line reports "--to" as an unknown option.
bool takes_target(const std::string& command) { return command == "send" || command == "ping" || command == "clip"; }

std::string in_quotes(const std::string& text) { return "„" + text + "“"; }

// Builds the error half of a CliParse. For "send" and "Keine Datei angegeben." the line reads:
// zephyrdrop send: Keine Datei angegeben. Siehe „zephyrdrop help send“. An empty command, or help
// itself, points to "zephyrdrop --help" instead.
CliParse failed(const std::string& command, const std::string& message) {
  const std::string hint =
      command.empty() || command == "help" ? std::string("zephyrdrop --help") : "zephyrdrop help " + command;
  return {std::nullopt, "zephyrdrop" + (command.empty() ? std::string() : " " + command) + ": " + message + " Siehe " +
                            in_quotes(hint) + "."};
}

}  // namespace

// Only the long "--help" counts in front; "-h" is understood only after a command word.
bool selects_command_line(const std::vector<std::string>& args) {
  return !args.empty() && (is_command_word(args.front()) || args.front() == "--help");
}

std::optional<std::string> mistyped_command(const std::vector<std::string>& args) {
  if (args.empty()) return std::nullopt;
  const std::string& word = args.front();
  // Exact command words are no typos, and anything with a leading dash is left to the program's
  // switches.
  if (word.empty() || word.front() == '-' || is_command_word(word)) return std::nullopt;
  // A path is no command, however close its name comes to one.
  if (word.find_first_of("/\\") != std::string::npos) return std::nullopt;
  constexpr std::size_t MOST_EDITS = 2;
  std::optional<std::string> nearest;
  // One more than allowed, so a word three or more edits away never replaces it and the result
  // stays empty.
  std::size_t nearest_edits = MOST_EDITS + 1;
  for (const char* command : COMMANDS) {
    const std::string_view target(command);
    // Levenshtein distance, one row at a time.
    std::vector<std::size_t> row(target.size() + 1);
    // Turning an empty word into the first j letters of the target takes j insertions.
    for (std::size_t j = 0; j < row.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= word.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= target.size(); ++j) {
        // The value from the previous row is saved before it is overwritten, because the next
        // column needs it as its diagonal.
        const std::size_t above = row[j];
        const std::size_t swap = diagonal + (word[i - 1] == target[j - 1] ? 0 : 1);
        row[j] = std::min({above + 1, row[j - 1] + 1, swap});
        diagonal = above;
      }
    }
    // Strictly less, so a tie keeps the earlier command: "pan" is two edits from both "ping" and
    // "pair" and yields "ping". Swapped letters cost two edits, which is why "devcies" still finds
    // "devices".
    if (row.back() < nearest_edits) {
      nearest_edits = row.back();
      nearest = std::string(target);
    }
  }
  return nearest;
}

// Works in two passes: the loop sorts the arguments into options and operands, then the number of
// operands is checked for the command. The first argument is taken as the name without a check, so
// selects_command_line must have accepted it.
CliParse parse_command_line(const std::vector<std::string>& args) {
  CliCommand command;
  if (args.empty()) return failed("", "Befehl fehlt.");
  if (args.front() == "--help") {
    // "zephyrdrop --help [...]" is the overview; anything after it is ignored like after any help.
    command.name = "help";
    return {command, {}};
  }
  command.name = args.front();
  bool operands_only = false;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A code typed as "123 -456" is digits, not an option.
    const bool code_part = command.name == "pair" && arg.size() > 1 && arg[1] >= '0' && arg[1] <= '9';
    // The empty test has to come before front(), which needs at least one character. Empty
    // arguments and a lone "-" are kept as operands.
    if (operands_only || arg.empty() || arg == "-" || arg.front() != '-' || code_part) {
      command.operands.push_back(arg);
      continue;
    }
    if (arg == "--") {
      operands_only = true;
    } else if (arg == "--help" || arg == "-h") {
      command.help = true;
    } else if (arg == "--json" && command.name != "help") {
      command.json = true;
    } else if (arg == "--new" && command.name == "code") {
      command.renew = true;
    } else if ((arg == "--to" || arg.rfind("--to=", 0) == 0) && takes_target(command.name)) {
      if (command.to) return failed(command.name, "Option „--to“ ist doppelt angegeben.");
      if (arg == "--to") {
        if (i + 1 >= args.size()) return failed(command.name, "Option „--to“ braucht einen Wert.");
        // Takes the next argument as it stands, even if it begins with a dash, and moves i on so
        // that it isn't read again as an option or operand.
        command.to = args[++i];
      } else {
        // 5 is the length of "--to=".
        command.to = arg.substr(5);
      }
      // Catches both "--to=" and an empty argument after "--to".
      if (command.to->empty()) return failed(command.name, "Option „--to“ braucht einen Wert.");
    } else {
      return failed(command.name, "Unbekannte Option " + in_quotes(arg) + ".");
    }
  }
  // Help wins over the operand checks, so "send --help" needs no file. An unknown option has
  // already failed in the loop, even when "--help" follows it.
  if (command.help) return {command, {}};
  const std::size_t n = command.operands.size();
  if (command.name == "help") {
    if (n > 1) return failed("help", "Unerwartetes Argument " + in_quotes(command.operands[1]) + ".");
    // The word has no usage text of its own, so the error is made without a command and points to
    // the general help.
    if (n == 1 && !is_command_word(command.operands[0]))
      return failed("", "Unbekannter Befehl " + in_quotes(command.operands[0]) + ".");
  } else if (command.name == "send") {
    if (n == 0) return failed("send", "Keine Datei angegeben.");
  } else if (command.name == "pair") {
    if (n == 0) return failed("pair", "Gerät und Code fehlen.");
    // More than two operands pass, so a code typed as "123 -456" arrives in two pieces after the
    // device.
    if (n == 1) return failed("pair", "Code fehlt.");
  } else if (command.name == "clip") {
    if (n > 1)
      return failed("clip", "Unerwartetes Argument " + in_quotes(command.operands[1]) +
                                " (ein Text mit Leerzeichen gehört in Anführungszeichen).");
  } else if (n > 0) {
    return failed(command.name, "Unerwartetes Argument " + in_quotes(command.operands[0]) + ".");
  }
  return {command, {}};
}

std::optional<std::string> usage_text(const std::string& command) {
  if (command.empty()) return std::string(GENERAL_USAGE);
  for (const Usage& usage : USAGES)
    if (command == usage.command) return std::string(usage.text);
  return std::nullopt;
}

// A kind not listed here, including an empty one, counts as a plain failure with exit code 1.
int exit_code_of_kind(const std::string& kind) {
  if (kind == control_kind::USAGE) return cli_exit::USAGE;
  if (kind == control_kind::DATA) return cli_exit::DATA;
  if (kind == control_kind::INPUT) return cli_exit::NO_INPUT;
  if (kind == control_kind::TARGET) return cli_exit::NO_TARGET;
  if (kind == control_kind::UNREACHABLE) return cli_exit::UNREACHABLE;
  if (kind == control_kind::DENIED) return cli_exit::DENIED;
  if (kind == control_kind::CANCELLED) return cli_exit::INTERRUPTED;
  return cli_exit::FAILED;
}

std::string duration_text(double seconds) {
  // Rounded before it is split, so 3599.6 seconds become "1:00:00" and not "59:60". Negative
  // values count as zero.
  const auto total = static_cast<long long>(std::llround(std::max(0.0, seconds)));
  char text[32];
  if (total >= 3600)
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
  else
    std::snprintf(text, sizeof text, "%lld:%02lld", total / 60, total % 60);
  return text;
}

double ProgressMeter::rate(double seconds, std::int64_t sent) {
  // The rate over the last three seconds: fresh enough to follow a change, calm enough to read.
  constexpr double WINDOW = 3.0;
  // Each call adds a sample, whether it comes through line or rate_text, so `seconds` must not run
  // backwards between calls.
  samples_.push_back({seconds, sent});
  while (samples_.size() > 2 && samples_[1].seconds <= seconds - WINDOW) samples_.erase(samples_.begin());
  // The oldest sample kept is the latest one at least three seconds old, if there is one. With
  // samples at 0, 1, 2, 3 and 4 seconds, the one at 0 is dropped and the span runs from 1 to 4.
  // Two samples always stay once there are two, so after a ten-second stall the rate covers those
  // ten seconds.
  const Sample& first = samples_.front();
  const double span = seconds - first.seconds;
  // The first call has only its own sample and a span of zero, hence a rate of 0, which the
  // callers show as a dash.
  return span > 0 ? static_cast<double>(sent - first.sent) / span : 0.0;
}

std::string ProgressMeter::rate_text(double seconds, std::int64_t sent) {
  const double now = rate(seconds, sent);
  return now > 0 ? human_size(static_cast<std::int64_t>(now)) + "/s" : "– /s";
}

std::string ProgressMeter::line(double seconds, std::int64_t sent, const std::string& label) {
  // Asked once per line, because each call records a sample. The local variable hides the method,
  // hence `this->`.
  const double rate = this->rate(seconds, sent);

  // An empty transfer counts as complete, which also avoids dividing by zero.
  const double percent = total_ <= 0 ? 100.0 : 100.0 * static_cast<double>(sent) / static_cast<double>(total_);
  char percent_text[16];
  // Rounded down, so 99.9 still shows 99 and "100 %" waits for the last byte; the cap holds if
  // more than the total is reported.
  std::snprintf(percent_text, sizeof percent_text, "%d %%", static_cast<int>(std::floor(std::min(100.0, percent))));
  std::string out = label + " · " + percent_text;
  if (rate > 0) {
    out += " · " + human_size(static_cast<std::int64_t>(rate)) + "/s";
    // With 420000 of 1000000 bytes sent at 100000 bytes per second, 5.8 seconds remain, shown as
    // "0:06". The lower bound keeps the time at zero if more than the total was sent.
    out += " · noch " + duration_text(static_cast<double>(std::max<std::int64_t>(0, total_ - sent)) / rate);
  } else {
    out += " · – /s · noch –";
  }
  return out;
}

}  // namespace zd
