/*
 * Exercises the stored device key and the file of pinned peer keys against real files in temporary
 * folders. The device key tests load twice from one folder to show that the pair is created once
 * and then read back, and then put unacceptable files at the key's path and expect an exception.
 * The pinned key tests write through one PinnedKeys object and read through a newly built one, so
 * what they see must have gone through the file.
 */
#include "service/device_keys.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <stdexcept>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;

TEST(DeviceKey, IsMadeOncePrivateAndItsPublicHalfFollowsFromTheSeed) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "settings";
  const DeviceKeyPair first = load_or_create_device_key(folder);
  const DeviceKeyPair again = load_or_create_device_key(folder);
  EXPECT_EQ(first.seed, again.seed);
  EXPECT_EQ(first.public_key, again.public_key);
  EXPECT_TRUE(is_key_hex(first.public_hex()));
  // A signature made with the seed checks against the public half (the key TLS proves is the one pinned).
  unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
  unsigned char secret[crypto_sign_SECRETKEYBYTES];
  crypto_sign_seed_keypair(public_key, secret, first.seed.data());
  // sodium_memcmp returns 0 for equal bytes, so this holds only if the stored public half is the
  // one libsodium derives from the seed.
  EXPECT_EQ(0, sodium_memcmp(public_key, first.public_key.data(), sizeof public_key));
#ifndef _WIN32
  struct stat info {};
  ASSERT_EQ(::stat((folder / DEVICE_KEY_FILE).c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
#endif
  // Another folder, another device.
  EXPECT_NE(load_or_create_device_key(dir.path() / "other").public_key, first.public_key);
}

TEST(DeviceKey, RefusesAFileThatIsNotAPrivateKeyOfThisUser) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> prepare;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const fs::path& file) { test::write_file(file, "not a key"); }},
#ifndef _WIN32
      {"readable by the group",
       [](const fs::path& file) {
         test::write_file(file, std::string(64, 'a'));
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
       }},
      {"a link elsewhere",
       [](const fs::path& file) {
         test::write_file(file.parent_path() / "elsewhere", std::string(64, 'a'));
         fs::permissions(file.parent_path() / "elsewhere", fs::perms::owner_read | fs::perms::owner_write);
         fs::create_symlink(file.parent_path() / "elsewhere", file);
       }},
      {"another owner",
       [](const fs::path& file) {
         test::write_file(file, std::string(64, 'a'));
         fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
         // Giving a file to another user takes root, so without it this case can't be set up.
         if (::geteuid() == 0) {
           ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
         } else {
           GTEST_SKIP() << "needs root to give the file away";
         }
       }},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    c.prepare(dir.path() / DEVICE_KEY_FILE);
    // GTEST_SKIP in a prepare function returns only from that lambda, so the loop has to ask for
    // the result itself. The skipped state then lasts for the rest of the test, which is why the
    // case that may skip stands last: a case after it would be passed over too.
    if (::testing::Test::IsSkipped()) continue;
    EXPECT_THROW(load_or_create_device_key(dir.path()), std::runtime_error);
  }
}

TEST(PinnedKeys, PinsSurviveARestartAndCanBeReplacedOrDropped) {
  test::TempDir dir;
  const fs::path file = dir.path() / PINNED_KEYS_FILE;
  const std::string one(64, 'a');
  const std::string two(64, 'b');
  {
    // The inner scope destroys this object before the file is read again.
    PinnedKeys keys(file);
    EXPECT_FALSE(keys.key_of("dev-1"));
    keys.pin("dev-1", one);
    keys.pin("dev-2", one);
    keys.pin("dev-2", two);
    EXPECT_THROW(keys.pin("dev-3", "ABC"), std::runtime_error);
  }
  PinnedKeys reloaded(file);
  EXPECT_EQ(reloaded.key_of("dev-1"), one);
  EXPECT_EQ(reloaded.key_of("dev-2"), two);
  EXPECT_FALSE(reloaded.key_of("dev-3"));
  reloaded.forget("dev-1");
  // A fresh object reads the file while reloaded is still alive, so forget must have written its
  // change by the time it returned.
  EXPECT_FALSE(PinnedKeys(file).key_of("dev-1"));
  EXPECT_EQ(test::folder_names(dir.path()), std::vector<std::string>{PINNED_KEYS_FILE});
}

TEST(PinnedKeys, ADamagedFileOrKeyPinsNothing) {
  for (const char* text : {"{", "[]", "{\"keys\": {\"dev-1\": \"zz\"}}", "{\"keys\": {\"dev-1\": 5}}"}) {
    SCOPED_TRACE(text);
    test::TempDir dir;
    test::write_file(dir.path() / PINNED_KEYS_FILE, text);
    PinnedKeys keys(dir.path() / PINNED_KEYS_FILE);
    EXPECT_FALSE(keys.key_of("dev-1"));
    // Pinning after a damaged load must leave a file that loads again.
    keys.pin("dev-1", std::string(64, 'c'));
    EXPECT_EQ(PinnedKeys(dir.path() / PINNED_KEYS_FILE).key_of("dev-1"), std::string(64, 'c'));
  }
}

}  // namespace
}  // namespace zd
