/*
 * Checks that system errors and caught exceptions turn into German sentences for the user. The
 * first test feeds error codes of the generic, the system and a foreign category to
 * system_error_text. The second wraps such codes in exceptions and checks that failure_text puts
 * the paths or the subject in front of the same sentences. A code without a sentence of its own
 * must show its number and not the English message of its category.
 */
#include "common/system_text.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace zd {
namespace {

namespace fs = std::filesystem;

// Builds a code from an errno value in the portable category, so these rows read the same on Linux
// and Windows.
std::error_code generic(int value) { return std::error_code(value, std::generic_category()); }

// What the system itself reports for "access denied" and "connection refused": errno values on Linux, Win32 and
// Winsock codes on Windows.
#ifdef _WIN32
constexpr int SYSTEM_ACCESS_DENIED = 5;  // ERROR_ACCESS_DENIED
constexpr int SYSTEM_REFUSED = 10061;    // WSAECONNREFUSED
#else
// EPERM and not EACCES, which has a row of its own in the table: both must read "Zugriff
// verweigert."
constexpr int SYSTEM_ACCESS_DENIED = EPERM;
constexpr int SYSTEM_REFUSED = ECONNREFUSED;
#endif

// A category of someone else's (a library's), whose numbers mean something else than the system's.
class LibraryCategory : public std::error_category {
 public:
  // The name ends up in the fallback text, as in "Systemfehler 1 (library).", so that the number
  // can be looked up in the right place.
  const char* name() const noexcept override { return "library"; }
  // Must not show up in a result; the expected text for this category holds its number and name
  // alone.
  std::string message(int) const override { return "English words"; }
};

TEST(SystemText, KnownCausesAreGermanAndOthersCarryTheirNumber) {
  // Static because an error_code merely points to its category, which has to outlive the codes
  // made from it. The value 1 used with it below is EPERM on Linux, so a lookup by number alone
  // would wrongly answer "Zugriff verweigert."
  static const LibraryCategory library_category;
  struct Case {
    std::error_code code;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {generic(ENOENT), "Datei oder Ordner nicht gefunden."},
      {generic(EACCES), "Zugriff verweigert."},
      {std::error_code(SYSTEM_ACCESS_DENIED, std::system_category()), "Zugriff verweigert."},
      {generic(ENOTDIR), "Ein Teil des Pfads ist kein Ordner."},
      {generic(ENOSPC), "Kein Speicherplatz mehr auf dem Datenträger."},
      {std::error_code(SYSTEM_REFUSED, std::system_category()), "Verbindung abgelehnt."},
      {generic(EHOSTUNREACH), "Gerät nicht erreichbar."},
      {generic(EADDRINUSE), "Die Adresse wird bereits verwendet."},
      {generic(EROFS), "Der Datenträger ist schreibgeschützt."},
      {generic(ENAMETOOLONG), "Der Name ist zu lang."},
      {generic(EMFILE), "Zu viele offene Dateien."},
      {generic(EIO), "Ein- oder Ausgabefehler des Datenträgers."},
      {generic(ECONNRESET), "Die Verbindung wurde von der Gegenseite zurückgesetzt."},
      {generic(ETIMEDOUT), "Zeitüberschreitung."},
      {generic(EXDEV), "Verschieben auf einen anderen Datenträger ist so nicht möglich."},
#ifdef EDQUOT
      {generic(EDQUOT), "Das Speicherkontingent auf dem Datenträger ist aufgebraucht."},
#endif
      // No German sentence for it: never the system's English words, but the number to look it up by.
      {generic(EDOM), "Systemfehler " + std::to_string(EDOM) + "."},
      {std::error_code(987654, std::system_category()), "Systemfehler 987654."},
      {std::error_code(1, library_category), "Systemfehler 1 (library)."},
  };
  for (const Case& c : cases) EXPECT_EQ(system_error_text(c.code), c.expected) << c.code.value();
}

TEST(SystemText, FailureTextKeepsThePathAndOurOwnMessages) {
  struct Case {
    const char* label;
    std::exception_ptr failure;
    std::string expected;
  };
  // The words "cannot create" and "cannot rename" are missing from the expected texts: what
  // remains of a file system failure is its paths and the German cause. The filesystem_error is
  // itself a system_error, so it has to be told apart from one to get at its paths.
  const std::vector<Case> cases = {
      {"file system, one path",
       std::make_exception_ptr(fs::filesystem_error("cannot create", "/home/a/x", generic(EACCES))),
       "/home/a/x: Zugriff verweigert."},
      {"file system, two paths",
       std::make_exception_ptr(
           fs::filesystem_error("cannot rename", "/a/config.tmp", "/a/config.json", generic(EROFS))),
       "/a/config.tmp \u2192 /a/config.json: Der Datenträger ist schreibgeschützt."},
      {"file system, no path", std::make_exception_ptr(fs::filesystem_error("x", generic(ENOSPC))),
       "Kein Speicherplatz mehr auf dem Datenträger."},
      {"system error with a subject",
       std::make_exception_ptr(std::system_error(generic(ENOTDIR), "/home/a/Downloads/Zephyrdrop")),
       "/home/a/Downloads/Zephyrdrop: Ein Teil des Pfads ist kein Ordner."},
      {"system error without a subject", std::make_exception_ptr(std::system_error(generic(ENOENT))),
       "Datei oder Ordner nicht gefunden."},
      {"our own message", std::make_exception_ptr(std::runtime_error("Gerät ist nicht gekoppelt.")),
       "Gerät ist nicht gekoppelt."},
  };
  for (const Case& c : cases) {
    try {
      // Rethrowing brings back the exception with its real type. Catching it by reference keeps
      // that type, which failure_text needs to reach the code and the paths behind the
      // std::exception.
      std::rethrow_exception(c.failure);
    } catch (const std::exception& error) {
      EXPECT_EQ(failure_text(error), c.expected) << c.label;
    }
  }
}

}  // namespace
}  // namespace zd
