/*
 * Checks how received names become file names and where the program's folders lie. Table-driven
 * cases feed raw names to safe_filename and compare the cleaned text, then its length in code
 * points and in file system units. The unique_path tests create files first, because the index in
 * its answer depends on what already exists in the folder. The folder tests steer app_data_dir,
 * receive_dir and home_dir through environment variables. Those variables and the umask belong to
 * the whole process, so a test that changes them has to leave them as later tests expect.
 */
#include "storage/files.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "common/clock.h"
#include "common/utf8.h"
#include "support/test_support.h"

namespace zd {
namespace {
namespace fs = std::filesystem;

// Counts pieces, not bytes: repeat("文", 85) is 85 characters but 255 bytes. Zero or fewer times
// gives an empty string.
std::string repeat(const std::string& piece, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += piece;
  return out;
}

#ifndef _WIN32
// Masks away the file type bits, so a folder compares directly with 0700. A failed stat is
// recorded without ending the test, and the zeroed struct then gives mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}
#endif

TEST(SafeFilename, CleansNamesSentByOtherDevices) {
  // The wall clock has a fraction on purpose: the fallback name must cut it, not round it.
  ManualClock clock(1700000123.9);
  struct Case {
    std::string raw;
    std::string expected;
  };
  // Only the last path component counts: "a/b?.txt" loses "a/", then "?" becomes "_", giving
  // "b_.txt". White space at the ends goes before control characters are replaced, so
  // "\tname.txt\n" gives "name.txt" and not "_name.txt_", while the tab inside "a\tb" does become
  // "_". The literal with \x01 is split because "\x01b" would be read as the single character
  // 0x1b.
  const std::vector<Case> cases = {
      {"a/b?.txt", "b_.txt"},
      {"..\\..\\Bericht:Q3.pdf", "Bericht_Q3.pdf"},
      {"  Notiz . .", "Notiz"},
      {"   Plan.docx   ", "Plan.docx"},
      {"..", "Datei-1700000123"},
      {"", "Datei-1700000123"},
      {"a/../..", "Datei-1700000123"},
      {" . . ", "Datei-1700000123"},
      {"///", "Datei-1700000123"},
      {"a\nb.txt", "a_b.txt"},
      {"a\x01"
       "b\x1f"
       "c",
       "a_b_c"},
      {"a/b/", "b"},
      {"a/b/.", "b"},
      {"a/b/./", "b"},
      {"x\\y\\", "y"},
      {"\tname.txt\n", "name.txt"},
      {"\u00a0Bild.png\u00a0", "Bild.png"},
      {"\u3000x\u2003\u2028", "x"},
      {"x\u200b", "x\u200b"},  // a zero-width space is no white space
      {"<>:|?*\"", "_______"},
      {"del\x7f", "del\x7f"},
      {"Grüße ✓ 😀.txt", "Grüße ✓ 😀.txt"},
      {"...versteckt", "...versteckt"},
      {".bashrc", ".bashrc"},
      {"Name. . ", "Name"},
      {"a\tb", "a_b"},
      {"\xff\xfe.txt", "\uFFFD\uFFFD.txt"},  // broken UTF-8 never reaches the file system
#ifdef _WIN32
      {"C:evil.txt", "evil.txt"},
      {"C:", "Datei-1700000123"},
      {"\\\\server\\share", "Datei-1700000123"},
      {"\\\\server\\share\\x.txt", "x.txt"},
      {"NUL.txt", "_NUL.txt"},
#else
      {"C:evil.txt", "C_evil.txt"},
      {"\\\\server\\share", "share"},
      {"\\\\server\\share\\x.txt", "x.txt"},
      {"NUL.txt", "NUL.txt"},
#endif
  };
  // One table serves both functions: an expected name that starts with "Datei-" stands for the
  // fallback, and the stable variant must then be empty. A new case whose own name starts with
  // "Datei-" would therefore get the wrong stable expectation.
  for (const Case& c : cases) {
    EXPECT_EQ(safe_filename(c.raw, clock), c.expected) << "raw: " << c.raw;
    // Without the time a name that cleans up to nothing stays empty, so that every attempt of its upload
    // knows it alike; every other name is the same.
    const std::string stable = c.expected.rfind("Datei-", 0) == 0 ? std::string() : c.expected;
    EXPECT_EQ(stable_safe_filename(c.raw), stable) << "raw: " << c.raw;
  }
}

TEST(SafeFilename, CutsLongNamesToTwoHundredTwentyCodePoints) {
  ManualClock clock;
  struct Case {
    std::string label;
    std::string raw;
    std::string expected;
  };
  // A suffix counts with its dot and is kept up to 16 characters; the stem gets what remains of
  // 220. For ".txt" that is 220 - 4 = 216 letters; a dot with 19 letters is cut to 16, leaving
  // 204. Leading dots belong to the stem and start no suffix, so "." with 230 letters keeps 1 +
  // 219. The case with "é" ends at 220 code points although it takes 240 bytes.
  const std::vector<Case> cases = {
      {"230 letters + .txt", repeat("a", 230) + ".txt", repeat("a", 216) + ".txt"},
      {"suffix longer than 16", repeat("n", 220) + "." + repeat("x", 19), repeat("n", 204) + "." + repeat("x", 15)},
      {"exactly 220", repeat("b", 216) + ".txt", repeat("b", 216) + ".txt"},
      {"221 without suffix", repeat("c", 221), repeat("c", 220)},
      {"counted in code points", repeat("é", 20) + repeat("a", 210) + ".txt",
       repeat("é", 20) + repeat("a", 196) + ".txt"},
      {"only leading dots", "." + repeat("d", 230), "." + repeat("d", 219)},
      {"leading dots then suffix", ".." + repeat("e", 230) + ".md", ".." + repeat("e", 215) + ".md"},
      {"non-ASCII suffix", repeat("f", 230) + ".äöü", repeat("f", 216) + ".äöü"},
  };
  for (const Case& c : cases) {
    std::string got = safe_filename(c.raw, clock);
    EXPECT_EQ(got, c.expected) << c.label;
  }
  // Exactly 220 characters after cutting, whatever the suffix.
  std::string cut = safe_filename(repeat("g", 300) + "." + repeat("h", 40), clock);
  EXPECT_EQ(cut, repeat("g", 204) + "." + repeat("h", 15));
}

// Bytes on Linux, UTF-16 units on Windows.
std::size_t name_units(const std::string& utf8) {
#ifdef _WIN32
  std::size_t units = 0;
  // Continuation bytes (10xxxxxx) add nothing, the lead byte of a four-byte sequence adds 2 for
  // its surrogate pair, and other lead bytes add 1. "😀" gives 2 + 0 + 0 + 0 = 2 and "文" gives 1 +
  // 0 + 0 = 1. This holds for valid UTF-8 only.
  for (unsigned char c : utf8) units += (c & 0xC0) != 0x80 ? ((c & 0xF8) == 0xF0 ? 2 : 1) : 0;
  return units;
#else
  return utf8.size();
#endif
}

// Every name a peer can send must be one the file system takes; the byte limit is what counts, not the
// number of characters.
TEST(SafeFilename, FitsTheFileSystemsNameLimitKeepingSuffixAndWholeCharacters) {
#ifdef _WIN32
  GTEST_SKIP()
      << "Wine keeps names on a Linux file system, which cuts them at 255 bytes where Windows allows 255 UTF-16 units";
#endif
  ManualClock clock;
  struct Case {
    std::string label;
    std::string raw;
    std::string expected;  // on Linux; on Windows only the general checks below apply
  };
  const std::string cjk = "文";   // 3 bytes
  const std::string emoji = "😀";  // 4 bytes, 2 UTF-16 units
  // The suffix is taken off the 255 bytes first, then whole characters fill the rest: with ".txt"
  // 251 bytes remain, which hold 83 characters of 3 bytes (249). Both limits apply: 225 emoji
  // exceed 220 characters, and the 220 left would still need 880 bytes, so 63 of them (252 bytes)
  // stay. "Notiz." shows the suffix limit alone: the dot and 15 characters remain, 51 bytes in all
  // with the stem.
  const std::vector<Case> cases = {
      {"100 CJK characters and .txt: 304 bytes", repeat(cjk, 100) + ".txt", repeat(cjk, 83) + ".txt"},
      {"CJK without a suffix", repeat(cjk, 100), repeat(cjk, 85)},
      {"exactly 255 bytes stay", repeat(cjk, 85), repeat(cjk, 85)},
      {"256 bytes lose a whole character", repeat(cjk, 85) + "a", repeat(cjk, 85)},
      {"never half a character", "ab" + repeat(cjk, 100) + ".pdf", "ab" + repeat(cjk, 83) + ".pdf"},
      {"emoji past 220 characters", repeat(emoji, 225), repeat(emoji, 63)},
      {"two-byte letters past 220 characters", repeat("ä", 230) + ".txt", repeat("ä", 125) + ".txt"},
      {"long non-ASCII suffix is cut to 16 characters", "Notiz." + repeat(cjk, 100), "Notiz." + repeat(cjk, 15)},
      {"leading dot without suffix", "." + repeat(cjk, 100), "." + repeat(cjk, 84)},
  };
  // The cases share this folder, and three of them clean up to the same 85 characters, so
  // unique_path also has to go past index 1 here.
  test::TempDir folder;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string got = safe_filename(c.raw, clock);
#ifndef _WIN32
    EXPECT_EQ(got, c.expected);
#endif
    EXPECT_LE(name_units(got), 255u);
    // Half a character would be turned into U+FFFD, so text that comes back unchanged was cut
    // between characters.
    EXPECT_EQ(utf8_with_replacement(got), got) << "not valid UTF-8";
    // The file system takes it, and unique_path's index still fits next to it.
    test::write_file(folder.path() / path_from_utf8(got), "x");
    // The plain name was written just before, so the answer must carry an index, and room for it
    // has to come out of a stem that may already fill the limit.
    const fs::path next = unique_path(folder.path(), got);
    EXPECT_LE(name_units(path_to_utf8(next.filename())), 255u);
    test::write_file(next, "y");
    // Still "x" after "y" was written, so the indexed name really was a different file and not the
    // first one cut to the same name.
    EXPECT_EQ(test::read_file(folder.path() / path_from_utf8(got)), "x");
  }
}

class UniquePathTest : public test::TempHome {};

TEST_F(UniquePathTest, IndexOnANameAtTheLimitShortensTheStemNotTheSuffix) {
#ifdef _WIN32
  GTEST_SKIP() << "counts the limit in bytes, as Linux does; Windows counts UTF-16 units (and Wine cuts at bytes)";
#endif
  const std::string cjk = "文";
  const std::string name = repeat("n", 251) + ".txt";  // 255 bytes
  test::write_file(home / name, "x");
  // 255 bytes less 4 for ".txt" and 2 for "_1" leave 249 for the stem.
  EXPECT_EQ(unique_path(home, name), home / (repeat("n", 249) + "_1.txt"));
  // Multi-byte stems lose whole characters: with "_1" the stem of 250 bytes may keep 249, which is 247 in
  // whole characters.
  const std::string wide = "a" + repeat(cjk, 83) + ".txt";
  test::write_file(home / path_from_utf8(wide), "x");
  EXPECT_EQ(unique_path(home, wide), home / path_from_utf8("a" + repeat(cjk, 82) + "_1.txt"));
  test::write_file(home / path_from_utf8("a" + repeat(cjk, 82) + "_1.txt"), "x");
  // The shortened name is itself taken now. "_2" is as long as "_1", so the stem stays at 82
  // characters and only the index moves on.
  EXPECT_EQ(unique_path(home, wide), home / path_from_utf8("a" + repeat(cjk, 82) + "_2.txt"));
}

TEST_F(UniquePathTest, CountsUpUntilNothingExists) {
  struct Case {
    std::vector<std::string> existing;
    std::string name;
    std::string expected;
  };
  // The index goes before the last dot, so "archiv.tar.gz" becomes "archiv.tar_1.gz". Leading dots
  // start no suffix, which puts the index of ".bashrc" at the end. The lowest gap wins: with
  // Foto.jpg and Foto_2.jpg present the answer is Foto_1.jpg.
  const std::vector<Case> cases = {
      {{}, "Foto.jpg", "Foto.jpg"},
      {{"Foto.jpg"}, "Foto.jpg", "Foto_1.jpg"},
      {{"Foto.jpg", "Foto_1.jpg"}, "Foto.jpg", "Foto_2.jpg"},
      {{"Foto.jpg", "Foto_2.jpg"}, "Foto.jpg", "Foto_1.jpg"},
      {{"archiv.tar.gz"}, "archiv.tar.gz", "archiv.tar_1.gz"},
      {{".bashrc"}, ".bashrc", ".bashrc_1"},
      {{"..conf"}, "..conf", "..conf_1"},
      {{"README"}, "README", "README_1"},
      {{"Grüße.txt"}, "Grüße.txt", "Grüße_1.txt"},
      {{"x.txt", "x_1.txt", "x_2.txt", "x_3.txt", "x_4.txt", "x_5.txt", "x_6.txt", "x_7.txt", "x_8.txt", "x_9.txt"},
       "x.txt",
       "x_10.txt"},
  };
  int round = 0;
  for (const Case& c : cases) {
    // A folder for each case, since files left by an earlier case would shift the index.
    fs::path folder = home / ("case" + std::to_string(round++));
    fs::create_directories(folder);
    for (const std::string& name : c.existing) test::write_file(folder / path_from_utf8(name), "x");
    EXPECT_EQ(unique_path(folder, c.name), folder / path_from_utf8(c.expected)) << c.name;
  }
}

// Repeated searches for one name start where the last one found a free index, yet the result is always the
// first free one: whatever goes away in the folder (deleted, moved out, the folder itself replaced) counts.
TEST_F(UniquePathTest, RepeatedSearchesStayTheFirstFreeNameAfterDeletionsAndMoves) {
  const fs::path folder = home / "Empfang";
  fs::create_directories(folder);
  // Writes a file at the path found, which is what makes the name taken; unique_path by itself
  // reserves nothing.
  const auto take = [&](const std::string& name) {
    const fs::path path = unique_path(folder, name);
    test::write_file(path, "x");
    return path.filename().string();
  };
  for (int i = 0; i < 6; ++i) take("same.bin");  // same.bin, same_1.bin … same_5.bin
  // Asked without writing, so same_6.bin stays free and can be handed out further down.
  EXPECT_EQ(unique_path(folder, "same.bin").filename(), "same_6.bin");

  // The gap lies below the index where the last search ended, so a search that merely went on from
  // there would miss it. Once it is filled, 3 to 5 still exist and the next free index is 6 again.
  fs::remove(folder / "same_2.bin");
  EXPECT_EQ(take("same.bin"), "same_2.bin");
  EXPECT_EQ(take("same.bin"), "same_6.bin");

  fs::rename(folder / "same_1.bin", home / "weg.bin");
  EXPECT_EQ(take("same.bin"), "same_1.bin");

  // Other names keep their own counts; a new file of another name frees nothing.
  take("other.txt");
  EXPECT_EQ(take("other.txt"), "other_1.txt");
  // The plain name and indexes 1 to 6 are all present again, so 7 follows, untouched by the two
  // files named other.
  EXPECT_EQ(unique_path(folder, "same.bin").filename(), "same_7.bin");

  // The folder replaced by a fresh one: everything is free again.
  fs::remove_all(folder);
  fs::create_directories(folder);
  EXPECT_EQ(take("same.bin"), "same.bin");
  EXPECT_EQ(take("same.bin"), "same_1.bin");
}

TEST_F(UniquePathTest, FoldersAndDanglingLinksCountAsTaken) {
  fs::create_directory(home / "Ordner");
  EXPECT_EQ(unique_path(home, "Ordner"), home / "Ordner_1");
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows, and the C++ runtime here cannot make them";
#endif
  fs::create_symlink(home / "gibt-es-nicht", home / "link.txt");
  // The link's target does not exist, so a check that follows links would call link.txt free, and
  // writing to it would create the target instead of a new file.
  EXPECT_EQ(unique_path(home, "link.txt"), home / "link_1.txt");
}

// Clears XDG_CONFIG_HOME after each test, so that a value set by one cannot redirect the settings
// folder of the next. The base TearDown has to be called explicitly, because the override replaces
// it.
class FoldersTest : public test::TempHome {
 protected:
  void TearDown() override {
    test::unset_env("XDG_CONFIG_HOME");
    test::TempHome::TearDown();
  }
};

#ifdef _WIN32
// Does the same for LOCALAPPDATA, which decides the settings folder here.
class WindowsFoldersTest : public test::TempHome {
 protected:
  void TearDown() override {
    test::unset_env("LOCALAPPDATA");
    test::TempHome::TearDown();
  }
};

TEST_F(WindowsFoldersTest, SettingsFolderUnderLocalAppDataElseUnderTheProfile) {
  struct Case {
    const char* label;
    std::optional<fs::path> local;  // nullopt: not set
    fs::path expected;
  };
  const fs::path fallback = home / "AppData" / "Local" / "Zephyrdrop";
  const fs::path local = home / "Lokal \u00e4\u00f6";
  const std::vector<Case> cases = {
      {"unset", std::nullopt, fallback},
      {"empty", fs::path(), fallback},
      {"set, with non-ASCII", local, local / "Zephyrdrop"},
  };
  // The variable changes between calls within one process, so app_data_dir must read it afresh; a
  // remembered folder would fail from the first differing case on.
  for (const Case& c : cases) {
    if (!c.local)
      test::unset_env("LOCALAPPDATA");
    else
      test::set_env("LOCALAPPDATA", test::utf8_of(*c.local));
    EXPECT_EQ(app_data_dir(), c.expected) << c.label;
    EXPECT_TRUE(fs::is_directory(c.expected)) << c.label;
  }
  // XDG_CONFIG_HOME means nothing on Windows.
  test::unset_env("LOCALAPPDATA");
  test::set_env("XDG_CONFIG_HOME", test::utf8_of(home / "xdg"));
  EXPECT_EQ(app_data_dir(), fallback);
  test::unset_env("XDG_CONFIG_HOME");
}

TEST_F(WindowsFoldersTest, HomeIsTheProfileElseHomeDriveAndPath) {
  EXPECT_EQ(home_dir(), home);
  EXPECT_EQ(receive_dir(), home / "Downloads" / "Zephyrdrop");
  // The fixture's TearDown above does not restore these two, so the test keeps their old values
  // itself. An absent variable is kept as absent and later unset again, not set to an empty
  // string.
  const auto drive = test::get_env("HOMEDRIVE");
  const auto rest = test::get_env("HOMEPATH");
  test::set_env("HOMEDRIVE", "Q:");
  test::set_env("HOMEPATH", "\\Benutzer\\J\u00f6rg");
  // An empty profile counts as not set, which makes home_dir fall back to joining drive and path.
  test::set_env("USERPROFILE", "");
  EXPECT_EQ(path_to_utf8(home_dir()), "Q:\\Benutzer\\J\u00f6rg");
  if (drive)
    test::set_env("HOMEDRIVE", *drive);
  else
    test::unset_env("HOMEDRIVE");
  if (rest)
    test::set_env("HOMEPATH", *rest);
  else
    test::unset_env("HOMEPATH");
}
#else
TEST_F(FoldersTest, SettingsFolderFollowsAbsoluteXdgConfigHomeOnly) {
  struct Case {
    const char* xdg;  // nullptr: not set
    fs::path expected;
  };
  const fs::path absolute = home / "xdg" / "cfg";
  // Empty and relative values both lead to the default folder under home. The last entry holds a
  // pointer into absolute, which must therefore outlive the table.
  const std::vector<Case> cases = {
      {nullptr, test::settings_dir_in(home)},       {"", test::settings_dir_in(home)},
      {"relativ/cfg", test::settings_dir_in(home)}, {"./cfg", test::settings_dir_in(home)},
      {absolute.c_str(), absolute / "Zephyrdrop"},
  };
  for (const Case& c : cases) {
    if (c.xdg)
      test::set_env("XDG_CONFIG_HOME", c.xdg);
    else
      test::unset_env("XDG_CONFIG_HOME");
    EXPECT_EQ(app_data_dir(), c.expected) << (c.xdg ? c.xdg : "(unset)");
    EXPECT_TRUE(fs::is_directory(c.expected));
  }
  // A relative value must not have made anything relative to the working folder.
  EXPECT_FALSE(fs::exists(fs::current_path() / "relativ"));
}

TEST_F(FoldersTest, CreatedSettingsFoldersArePrivateExistingOnesKeepTheirMode) {
  mode_t old_umask = ::umask(0);  // a permissive umask must not widen the folders
  fs::path existing = home / "xdg";
  // With umask 0 this folder starts as 0777, so the chmod gives it a known mode that the later
  // check can find unchanged.
  fs::create_directory(existing);
  ::chmod(existing.c_str(), 0755);
  test::set_env("XDG_CONFIG_HOME", test::utf8_of(existing / "a" / "b"));
  // One call has to create three levels: a, b and Zephyrdrop. With umask 0 a plain mkdir with mode
  // 0777 would leave them open to everybody, so 0700 can only come from a mode set on purpose.
  fs::path folder = app_data_dir();
  ::umask(old_umask);

  EXPECT_EQ(folder, existing / "a" / "b" / "Zephyrdrop");
  EXPECT_EQ(mode_of(existing), 0755u);
  EXPECT_EQ(mode_of(existing / "a"), 0700u);
  EXPECT_EQ(mode_of(existing / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(folder), 0700u);

  // Computing it again leaves a folder alone that the user opened up.
  ::chmod(folder.c_str(), 0750);
  app_data_dir();
  EXPECT_EQ(mode_of(folder), 0750u);
}

TEST_F(FoldersTest, SettingsFolderThatCannotBeCreatedFailsWithTheSystemMessage) {
  // A regular file stands where the path needs a folder, so creating anything below it fails with
  // ENOTDIR, even for root, whom missing permissions would not stop.
  test::write_file(home / "datei", "kein Ordner");
  test::set_env("XDG_CONFIG_HOME", test::utf8_of(home / "datei" / "cfg"));
  try {
    app_data_dir();
    FAIL() << "no failure";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::not_a_directory);
    // The expected text comes from the error category and is not typed out, so the check does not
    // depend on the system's exact wording.
    EXPECT_NE(std::string(e.what()).find(std::generic_category().message(ENOTDIR)), std::string::npos) << e.what();
  }
}

#endif

TEST_F(FoldersTest, ReceiveFolderIsCreatedAgainWhenDeleted) {
  fs::path expected = home / "Downloads" / "Zephyrdrop";
  EXPECT_EQ(receive_dir(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
  // Deletes the parent as well, so the second call must create both levels again and cannot rely
  // on having done so before.
  fs::remove_all(home / "Downloads");
  EXPECT_EQ(receive_dir(), expected);
  EXPECT_TRUE(fs::is_directory(expected));
}

#ifndef _WIN32
TEST_F(FoldersTest, HomeComesFromHomeOrElseFromThePasswordDatabase) {
  EXPECT_EQ(home_dir(), home);
  // An empty HOME must count like a missing one; taken literally it would give an empty path.
  test::set_env("HOME", "");
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  EXPECT_EQ(home_dir(), fs::path(pw->pw_dir));
}
#endif

TEST(PathText, KeepsUtf8BytesExactly) {
  // The name mixes sequences of two bytes (ü), three (the quotation marks) and four (the emoji),
  // so a conversion through a narrower character set would show up as changed text.
  const std::string name = "/tmp/Grüße „Süd“ 😀.txt";
  fs::path p = path_from_utf8(name);
  EXPECT_EQ(path_to_utf8(p), name);
  EXPECT_EQ(path_to_utf8(p.filename()), "Grüße „Süd“ 😀.txt");
}

}  // namespace
}  // namespace zd
