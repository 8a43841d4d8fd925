#include "storage/incoming_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "storage/files.h"
#include "support/test_support.h"

namespace zd {
namespace {
namespace fs = std::filesystem;
using test::folder_names;

const std::string HEX32 = "0123456789abcdef0123456789abcdef";
std::string ours(const std::string& digits = HEX32) { return ".zephyrdrop-" + digits + ".part"; }

TEST(IncomingFile, HasNoRealNameUntilPublishedAndLeavesNothingWhenDropped) {
  test::TempDir dir;
  {
    IncomingFile file(dir.path());
    file.write("hel", 3);
    file.write("lo", 2);
    const auto names = folder_names(dir.path());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(is_partial_upload_name(names[0])) << names[0];
    EXPECT_EQ(file.temporary_path(), dir.path() / names[0]);
    EXPECT_EQ(file.publish("a.txt"), dir.path() / "a.txt");
  }
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(test::read_file(dir.path() / "a.txt"), "hello");

  {
    IncomingFile dropped(dir.path());
    dropped.write("half", 4);
  }  // a failed upload
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"a.txt"});

  IncomingFile later(dir.path());
  later.write("b", 1);
  EXPECT_EQ(later.publish("a.txt"), dir.path() / "a_1.txt");
  later.withdraw();  // the history could not be saved
  EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"a.txt"});
  EXPECT_EQ(test::read_file(dir.path() / "a.txt"), "hello");
}

TEST(IncomingFile, PartsAreWrittenInOrderHoweverManyAndLarge) {
  // More parts than one system call takes, empty ones among them, and parts of several MiB.
  struct Layout {
    const char* what;
    std::vector<std::size_t> sizes;
  };
  std::vector<std::size_t> many;
  // Every seventh part is empty, starting with the first; the others grow from 14 bytes at i = 1
  // to 3888 at i = 299.
  for (std::size_t i = 0; i < 300; ++i) many.push_back(i % 7 == 0 ? 0 : 1 + i * 13 % 5000);
  const std::vector<Layout> layouts = {
      {"one part", {12345}},
      {"nothing", {0, 0}},
      {"more parts than one call takes", many},
      {"large parts", {3 << 20, 1, (2 << 20) + 7, 0, 65536}},
  };
  for (const Layout& layout : layouts) {
    SCOPED_TRACE(layout.what);
    test::TempDir dir;
    std::string all;
    std::vector<std::string> storage;
    for (const std::size_t size : layout.sizes) {
      std::string part(size, '\0');
      // The letter depends on the position in the whole stream, not in the part: all still lacks
      // this part here, so all.size() is its offset. Positions 0, 1, 2, 3, 4 give a, h, o, v, c,
      // so a lost byte shows as a break in the sequence.
      for (std::size_t i = 0; i < size; ++i) part[i] = static_cast<char>('a' + (all.size() + i) * 7 % 26);
      all += part;
      storage.push_back(std::move(part));
    }
    // The views are taken only once storage has stopped growing: a reallocation moves the strings,
    // and views into short ones, which hold their text inside the object, would dangle.
    const std::vector<std::string_view> parts(storage.begin(), storage.end());
    IncomingFile file(dir.path());
    // The single bytes around the parts show that write_parts() continues where write() stopped
    // and leaves the position at its end.
    file.write("<", 1);
    file.write_parts(parts);
    file.write(">", 1);
    ASSERT_EQ(test::read_file(file.publish("p.bin")), "<" + all + ">");
  }
}

TEST(IncomingFile, CreationFailsWithTheSystemsTextAndNoPath) {
  test::TempDir dir;
  try {
    IncomingFile file(dir.path() / "fehlt");
    FAIL() << "created in a missing folder";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    // Equality with the bare message is what rules out a path: text passed to a std::system_error
    // would appear in what() beside it.
    EXPECT_EQ(std::string(e.what()), e.code().message());
  }
}

// Uploads of one name that finish at the same moment: each gets a name of its own, nothing is replaced,
// whichever way the file system lets us name a file without replacing.
TEST(IncomingFile, SameNameAtOnceGetsOneNameEachWithEveryNaming) {
  using Naming = IncomingFile::Naming;
  constexpr std::size_t UPLOADS = 8;
  for (const Naming naming : {Naming::best, Naming::rename_noreplace, Naming::hard_link, Naming::reserve_then_rename}) {
    SCOPED_TRACE(static_cast<int>(naming));
    test::TempDir dir;
    test::write_file(dir.path() / "same.bin", "old");
    std::vector<std::unique_ptr<IncomingFile>> files;
    for (std::size_t i = 0; i < UPLOADS; ++i) {
      files.push_back(std::make_unique<IncomingFile>(dir.path(), naming));
      const std::string content = "content " + std::to_string(i);
      files.back()->write(content.data(), content.size());
    }
    std::vector<fs::path> published(UPLOADS);
    std::atomic<std::size_t> ready{0};
    std::vector<std::thread> threads;
    threads.reserve(UPLOADS);
    for (std::size_t i = 0; i < UPLOADS; ++i)
      threads.emplace_back([&, i] {
        ++ready;
        while (ready.load() < UPLOADS) std::this_thread::yield();
        published[i] = files[i]->publish("same.bin");
      });
    for (auto& t : threads) t.join();
    files.clear();

    std::set<fs::path> distinct(published.begin(), published.end());
    EXPECT_EQ(distinct.size(), UPLOADS);
    for (std::size_t i = 0; i < UPLOADS; ++i) EXPECT_EQ(test::read_file(published[i]), "content " + std::to_string(i));
    EXPECT_EQ(test::read_file(dir.path() / "same.bin"), "old");
    EXPECT_EQ(folder_names(dir.path()).size(), static_cast<std::size_t>(UPLOADS + 1)) << "temporary files left";
  }
}

TEST(PartialUploadNames, OnlyOurOwnPattern) {
  struct Case {
    std::string name;
    bool ours;
  };
  const std::vector<Case> cases = {
      {ours(), true},
      {ours("ffffffffffffffffffffffffffffffff"), true},
      {ours("0123456789ABCDEF0123456789abcdef"), false},  // upper case is never made
      {ours(HEX32.substr(1)), false},
      {ours(HEX32 + "0"), false},
      {ours("0123456789abcdef0123456789abcdeg"), false},
      {"zephyrdrop-" + HEX32 + ".part", false},
      {ours() + ".txt", false},
      {".zephyrdrop-" + HEX32 + ".partial", false},
      {".Zephyrdrop-" + HEX32 + ".part", false},
      {"Bericht.part", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_partial_upload_name(c.name), c.ours) << c.name;

  test::TempDir dir;
  IncomingFile file(dir.path());
  EXPECT_TRUE(is_partial_upload_name(path_to_utf8(file.temporary_path().filename())));
}

TEST(RemovePartialUploads, TakesOnlyAbandonedFilesOfOurs) {
  test::TempDir dir;
  test::TempDir outside;
  const fs::path folder = dir.path();
  const std::string left1 = ours(), left2 = ours("ffffffffffffffffffffffffffffffff");
  test::write_file(folder / left1, "partial");
  test::write_file(folder / left2, "");
  std::vector<std::string> kept_files = {
      "keep.txt",
      ours() + ".txt",
      "zephyrdrop-" + HEX32 + ".part",
  };
#ifndef _WIN32
  // Windows names ignore case: there this would be the abandoned upload itself.
  kept_files.push_back(ours("0123456789ABCDEF0123456789ABCDEF"));
#endif
  for (const auto& name : kept_files) test::write_file(folder / name, "user data");
  const std::string folder_like_ours = ours("11111111111111111111111111111111");
  fs::create_directory(folder / folder_like_ours);
  test::write_file(folder / folder_like_ours / "inner", "x");
  const std::string link_like_ours = ours("22222222222222222222222222222222");
  test::write_file(outside.path() / "target", "elsewhere");
  // Windows lets only privileged users make links (and Wine not at all): there the link case is left out.
  std::error_code link_error;
  fs::create_symlink(outside.path() / "target", folder / link_like_ours, link_error);
#ifndef _WIN32
  ASSERT_FALSE(link_error) << link_error.message();
#endif

  // An upload that is still running (of another instance that shares the folder) is left alone.
  IncomingFile running(folder);
  running.write("live", 4);
  const std::string running_name = path_to_utf8(running.temporary_path().filename());

  EXPECT_EQ(remove_partial_uploads(folder), 2u);
  std::vector<std::string> expected = kept_files;
  expected.insert(expected.end(), {folder_like_ours, running_name});
  if (!link_error) expected.push_back(link_like_ours);
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(folder_names(folder), expected);
  EXPECT_EQ(test::read_file(outside.path() / "target"), "elsewhere");
  EXPECT_TRUE(fs::exists(folder / folder_like_ours / "inner"));

  EXPECT_EQ(running.publish("live.txt"), folder / "live.txt");
  EXPECT_EQ(test::read_file(folder / "live.txt"), "live");

  // A missing folder is nothing to clean and is not created.
  EXPECT_EQ(remove_partial_uploads(folder / "fehlt"), 0u);
  EXPECT_FALSE(fs::exists(folder / "fehlt"));
}

TEST(RemovePartialUploads, ReceivedFileNamedLikeOursIsStoredApartAndKept) {
  test::TempDir dir;
  IncomingFile file(dir.path());
  file.write("x", 1);
  const fs::path stored = file.publish(ours());
  // The underscore in front takes the name out of the pattern; under its own name the received
  // file would look like an abandoned upload and a later sweep could delete it.
  EXPECT_EQ(stored, dir.path() / ("_" + ours()));
  EXPECT_EQ(remove_partial_uploads(dir.path()), 0u);
  EXPECT_EQ(test::read_file(stored), "x");
}

// The folder of kept parts must stay free for them: a received file of its name, in any case (as a file system
// that ignores case sees it), is stored under another one. Names that only resemble it keep theirs.
TEST(IncomingFile, TheNameOfTheKeptPartsFolderIsNeverGivenToAReceivedFile) {
  struct Case {
    std::string name, stored;
  };
  const std::vector<Case> cases = {
      {".zephyrdrop-parts", "_.zephyrdrop-parts"},        {".ZephyrDrop-PARTS", "_.ZephyrDrop-PARTS"},
      {".zephyrdrop-parts.txt", ".zephyrdrop-parts.txt"}, {"zephyrdrop-parts", "zephyrdrop-parts"},
      {"_.zephyrdrop-parts", "_.zephyrdrop-parts"},       {".zephyrdrop-part", ".zephyrdrop-part"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    IncomingFile file(dir.path());
    file.write("x", 1);
    EXPECT_EQ(file.publish(c.name), dir.path() / c.stored);
  }
  // A second one of the name: the next free name after the first, counted as unique_path counts.
  test::TempDir dir;
  for (const char* expected : {"_.zephyrdrop-parts", "__1.zephyrdrop-parts"}) {
    IncomingFile file(dir.path());
    EXPECT_EQ(file.publish(".zephyrdrop-parts"), dir.path() / expected);
  }
}

}  // namespace
}  // namespace zd
