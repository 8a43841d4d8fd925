/*
 * Compares the texts shown for sizes, platforms and seen devices with fixed tables. The size text
 * is checked a second time under a German locale, because number formatting in C follows a setting
 * of the whole process. That test therefore changes global state and restores it before it can end
 * with a failed assertion.
 */
#include "common/labels.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "common/records.h"
#include "support/test_support.h"

namespace zd {
namespace {

TEST(HumanSize, TableOfSizes) {
  const struct {
    std::int64_t size;
    const char* text;
  } cases[] = {
      {-1, "unbekannt"},
      {-42, "unbekannt"},
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1536, "1.5 KiB"},
      {1048575, "1024.0 KiB"},
      {1048576, "1.0 MiB"},
      {21474836480LL, "20.0 GiB"},
      {1099511627776LL, "1.0 TiB"},
      {1125899906842624LL, "1024.0 TiB"},
  };
  for (const auto& c : cases) EXPECT_EQ(human_size(c.size), c.text) << c.size;
}

// The GUI toolkit sets the C locale from the environment; a German desktop writes decimals with a comma.
TEST(HumanSize, KeepsTheDecimalPointUnderAGermanLocale) {
#ifdef _WIN32
  // Windows carries its locales; the C runtime takes Windows' own names.
  const bool german = std::setlocale(LC_ALL, "German_Germany.1252") != nullptr;
#else
  test::TempDir locales;
  const std::string build =
      "localedef -i de_DE -f UTF-8 '" + (locales.path() / "de_DE.UTF-8").string() + "' 2>/dev/null";
  if (std::system(build.c_str()) != 0) GTEST_SKIP() << "no de_DE locale source (Debian package locales)";
  // Set before setlocale, which looks in this folder for the locale just built.
  test::set_env("LOCPATH", locales.path().string());
  const bool german = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
#endif
  if (german) {
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5") << "the locale does not use a comma; this test would prove nothing";
    EXPECT_EQ(human_size(1536), "1.5 KiB");
    EXPECT_EQ(human_size(1048575), "1024.0 KiB");
    EXPECT_EQ(human_size(1023), "1023 B");
  }
  // Locale and LOCPATH would outlast this test, so both go back before the assertion below can
  // leave it.
  std::setlocale(LC_ALL, "C");
  test::unset_env("LOCPATH");
  ASSERT_TRUE(german) << "the locale just built could not be loaded";
}

// A key without a label comes back unchanged, which is how "Android" passes; an empty one gives
// "Gerät".
TEST(PlatformLabel, MapsOnlyTheLowerCaseKeys) {
  const struct {
    const char* key;
    const char* label;
  } cases[] = {{"android", "Android"}, {"windows", "Windows"}, {"linux", "Linux"},
               {"Android", "Android"}, {"macos", "macos"},     {"", "Gerät"}};
  for (const auto& c : cases) EXPECT_EQ(platform_label(c.key), c.label) << c.key;
}

// Last seen at 100, the device is online at 130.0, exactly thirty seconds later, but not at 130.5.
// Without a last sighting it is offline.
TEST(SeenDevice, OnlineWithinThirtySecondsAndLabel) {
  SeenDevice device{"id", "Handy", "android", "android", "192.168.1.30", 8765, true, false, 100.0, std::nullopt};
  EXPECT_TRUE(device.online(130.0));
  EXPECT_FALSE(device.online(130.5));
  device.last_seen.reset();
  EXPECT_FALSE(device.online(0.0));
  EXPECT_EQ(device.label(), "Handy · Android · 192.168.1.30 · gekoppelt");
  device.paired = false;
  device.platform = "";
  EXPECT_EQ(device.label(), "Handy · Gerät · 192.168.1.30 · nicht gekoppelt");
}

}  // namespace
}  // namespace zd
