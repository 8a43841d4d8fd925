/*
 * Turns error codes and exceptions into German text for the user. An error code is first reduced
 * to a portable errno-style condition, which is then looked up in a fixed table of sentences; a
 * miss falls back to the bare number. failure_text() sits on top: it digs the subject (paths or
 * the what() argument) out of the exception and puts the looked-up cause behind it. Nothing here
 * keeps state, so the functions can be called in any order.
 */
#include "common/system_text.h"

#include <cerrno>
#include <filesystem>
#include <string>

#ifdef _WIN32
#include <winsock2.h>
#endif

namespace zd {

namespace {

const char* known_cause(const std::error_condition& condition) {
  // The switch below compares bare numbers, and another category may use the same number for
  // something else: 2 means a missing file only among errno values.
  if (condition.category() != std::generic_category()) return nullptr;
#ifdef EDQUOT
  // Not among std::errc.
  if (condition.value() == EDQUOT) return "Das Speicherkontingent auf dem Datenträger ist aufgebraucht.";
#endif
  // A number without an enumerator is fine here; it ends in the default branch.
  switch (static_cast<std::errc>(condition.value())) {
    case std::errc::no_such_file_or_directory:
      return "Datei oder Ordner nicht gefunden.";
    // EACCES and EPERM differ for the system but share one sentence for the user.
    case std::errc::permission_denied:
    case std::errc::operation_not_permitted:
      return "Zugriff verweigert.";
    case std::errc::not_a_directory:
      return "Ein Teil des Pfads ist kein Ordner.";
    case std::errc::is_a_directory:
      return "Das ist ein Ordner, keine Datei.";
    case std::errc::file_exists:
      return "Es gibt dort bereits eine Datei oder einen Ordner.";
    case std::errc::directory_not_empty:
      return "Der Ordner ist nicht leer.";
    case std::errc::no_space_on_device:
      return "Kein Speicherplatz mehr auf dem Datenträger.";
    case std::errc::read_only_file_system:
      return "Der Datenträger ist schreibgeschützt.";
    case std::errc::filename_too_long:
      return "Der Name ist zu lang.";
    // The first is the limit of this process, the second that of the whole system.
    case std::errc::too_many_files_open:
    case std::errc::too_many_files_open_in_system:
      return "Zu viele offene Dateien.";
    case std::errc::io_error:
      return "Ein- oder Ausgabefehler des Datenträgers.";
    case std::errc::not_enough_memory:
      return "Nicht genügend Arbeitsspeicher.";
    case std::errc::file_too_large:
      return "Die Datei ist zu groß für den Datenträger.";
    // A rename cannot cross file systems; the data would have to be copied.
    case std::errc::cross_device_link:
      return "Verschieben auf einen anderen Datenträger ist so nicht möglich.";
    case std::errc::device_or_resource_busy:
      return "Die Datei oder das Gerät wird gerade verwendet.";
    case std::errc::too_many_symbolic_link_levels:
      return "Zu viele symbolische Verknüpfungen im Pfad.";
    case std::errc::invalid_argument:
      return "Ungültiges Argument.";
    // EWOULDBLOCK has the same number on Linux, so a case of its own would be a duplicate label
    // there.
    case std::errc::resource_unavailable_try_again:
      return "Vorübergehend nicht verfügbar.";
    case std::errc::no_buffer_space:
      return "Kein Pufferspeicher mehr frei.";
    case std::errc::executable_format_error:
      return "Die Datei ist kein ausführbares Programm.";
    case std::errc::connection_refused:
      return "Verbindung abgelehnt.";
    case std::errc::connection_reset:
      return "Die Verbindung wurde von der Gegenseite zurückgesetzt.";
    case std::errc::connection_aborted:
      return "Die Verbindung wurde abgebrochen.";
    case std::errc::broken_pipe:
      return "Die Verbindung wurde unterbrochen.";
    case std::errc::timed_out:
      return "Zeitüberschreitung.";
    case std::errc::not_connected:
      return "Keine Verbindung.";
    case std::errc::host_unreachable:
      return "Gerät nicht erreichbar.";
    case std::errc::network_unreachable:
      return "Netzwerk nicht erreichbar.";
    case std::errc::network_down:
      return "Das Netzwerk ist nicht verfügbar.";
    case std::errc::address_in_use:
      return "Die Adresse wird bereits verwendet.";
    case std::errc::address_not_available:
      return "Die Adresse ist auf diesem Gerät nicht verfügbar.";
    // Null tells system_error_text() to show the number instead.
    default:
      return nullptr;
  }
}

#ifdef _WIN32
// The runtime maps Windows' file errors to their portable meaning but leaves the Winsock ones as they are.
std::error_condition portable_condition(const std::error_code& code) {
  // Winsock numbers are meaningful only in the system category; in the generic one the value is an
  // errno.
  if (code.category() == std::system_category()) {
    switch (code.value()) {
      case WSAECONNREFUSED:
        return std::make_error_condition(std::errc::connection_refused);
      case WSAECONNRESET:
        return std::make_error_condition(std::errc::connection_reset);
      case WSAECONNABORTED:
        return std::make_error_condition(std::errc::connection_aborted);
      // Sending after the socket was shut down is what POSIX reports as EPIPE.
      case WSAESHUTDOWN:
        return std::make_error_condition(std::errc::broken_pipe);
      case WSAETIMEDOUT:
        return std::make_error_condition(std::errc::timed_out);
      case WSAEHOSTUNREACH:
        return std::make_error_condition(std::errc::host_unreachable);
      case WSAENETUNREACH:
        return std::make_error_condition(std::errc::network_unreachable);
      case WSAENETDOWN:
        return std::make_error_condition(std::errc::network_down);
      case WSAEADDRINUSE:
        return std::make_error_condition(std::errc::address_in_use);
      case WSAEADDRNOTAVAIL:
        return std::make_error_condition(std::errc::address_not_available);
      default:
        break;
    }
  }
  return code.default_error_condition();
}
#else
// Here the system category's numbers are errno values already, and the library maps the known ones
// to the generic category.
std::error_condition portable_condition(const std::error_code& code) { return code.default_error_condition(); }
#endif

// u8string() gives UTF-8 on every platform, while string() would use the native narrow encoding on
// Windows. Its char8_t elements have to be copied one by one into a std::string.
std::string utf8(const std::filesystem::path& path) {
  const std::u8string text = path.u8string();
  return std::string(text.begin(), text.end());
}

}  // namespace

std::string system_error_text(const std::error_code& code) {
  if (const char* text = known_cause(portable_condition(code))) return text;
  // The system's own words would be English on most machines; the number lets a cause be looked up.
  std::string text = "Systemfehler " + std::to_string(code.value());
  // Numbers repeat between categories, so a foreign one is named: value 1 of the iostream category
  // becomes "Systemfehler 1 (iostream)."
  if (code.category() != std::system_category() && code.category() != std::generic_category())
    text += std::string(" (") + code.category().name() + ")";
  return text + ".";
}

std::string failure_text(const std::exception& error) {
  // filesystem_error derives from system_error, so it must be tested first; the branch below would
  // have to take the paths from what().
  if (const auto* fs_error = dynamic_cast<const std::filesystem::filesystem_error*>(&error)) {
    std::string subject = utf8(fs_error->path1());
    // A rename carries two paths and reads "a → b: cause". With only the second path set, the
    // arrow is left out.
    if (!fs_error->path2().empty()) subject += (subject.empty() ? "" : " \u2192 ") + utf8(fs_error->path2());
    const std::string cause = system_error_text(fs_error->code());
    return subject.empty() ? cause : subject + ": " + cause;
  }
  if (const auto* sys_error = dynamic_cast<const std::system_error*>(&error)) {
    // what() is "{what_arg}: {system message}"; the argument (a path, a program) is kept.
    const std::string what = sys_error->what();
    const std::string suffix = sys_error->code().message();
    std::string subject;
    // The argument can be cut out only if what() really ends in the system's message. "open
    // /tmp/x: Permission denied" leaves "open /tmp/x: ", and the loop strips the colon and blank,
    // giving "open /tmp/x: Zugriff verweigert." Without a match the cause stands alone.
    if (what.size() > suffix.size() && what.compare(what.size() - suffix.size(), suffix.size(), suffix) == 0) {
      subject = what.substr(0, what.size() - suffix.size());
      while (!subject.empty() && (subject.back() == ' ' || subject.back() == ':')) subject.pop_back();
    }
    const std::string cause = system_error_text(sys_error->code());
    return subject.empty() ? cause : subject + ": " + cause;
  }
  return error.what();
}

}  // namespace zd
