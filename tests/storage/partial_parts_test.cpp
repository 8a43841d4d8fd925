// Kept parts of cut uploads: what is kept, for whom, for how long, and that nothing of it ever looks received.
#include "storage/partial_parts.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>

#include "storage/files.h"
#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;

constexpr double NOW = 1'800'000'000.0;

class PartialParts : public ::testing::Test {
 protected:
  PartIdentity version(const std::string& transfer, const std::string& sender = "sender-1",
                       const std::string& name = "film.mkv") {
    return {sender, transfer, name, 1000, 1234};
  }
  // One cut attempt that wrote `bytes` bytes.
  void cut_after(const PartIdentity& id, const std::string& bytes, double now = NOW, std::int64_t offset = 0) {
    auto part = ResumablePart::open(dir.path(), id, offset, now);
    ASSERT_TRUE(part);
    part->file().write(bytes.data(), bytes.size());
    part->written(bytes.size());
  }
  std::set<std::string> names() const {
    std::set<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir.path(), ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
      if (it->is_regular_file()) out.insert(path_to_utf8(it->path().filename()));
    return out;
  }

  test::TempDir dir;
  const std::string id_a = std::string(32, 'a');
  const std::string id_b = std::string(32, 'b');
};

TEST_F(PartialParts, ACutPartIsOfferedToTheSameVersionOnlyAndGoesOnFromItsEnd) {
  cut_after(version(id_a), std::string(300, 'x'));
  EXPECT_EQ(kept_part_bytes(dir.path(), version(id_a), NOW + 60), 300);
  // Another sender with the same file name and id is someone else.
  EXPECT_EQ(kept_part_bytes(dir.path(), version(id_a, "sender-2"), NOW + 60), 0);
  // Going on from anything but its end fails; from its end the file grows on.
  EXPECT_FALSE(ResumablePart::open(dir.path(), version(id_a), 299, NOW + 60));
  cut_after(version(id_a), std::string(200, 'y'), NOW + 60, 300);
  EXPECT_EQ(kept_part_bytes(dir.path(), version(id_a), NOW + 120), 500);
  {
    auto part = ResumablePart::open(dir.path(), version(id_a), 500, NOW + 120);
    ASSERT_TRUE(part);
    part->file().write(std::string(500, 'z').data(), 500);
    part->written(500);
    EXPECT_EQ(part->publish("film.mkv"), dir.path() / "film.mkv");
  }
  EXPECT_EQ(test::read_file(dir.path() / "film.mkv"),
            std::string(300, 'x') + std::string(200, 'y') + std::string(500, 'z'));
  EXPECT_EQ(names(), std::set<std::string>{"film.mkv"});
}

TEST_F(PartialParts, AChangedSourceOrADayWithoutTheSenderRemovesThePart) {
  struct Case {
    std::string label;
    PartIdentity asked;
    double at;
  };
  PartIdentity other_size = version(id_a);
  other_size.size = 999;
  const std::vector<Case> cases = {
      {"the file changed at the sender: another id for the same name", version(id_b), NOW + 60},
      {"the same id with another size", other_size, NOW + 60},
      {"a day and a second later", version(id_a), NOW + PART_LIFETIME + 1},
      {"the clock went back more than a day", version(id_a), NOW - PART_LIFETIME - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    cut_after(version(id_a), std::string(100, 'x'));
    ASSERT_EQ(names().size(), 2u);
    EXPECT_EQ(kept_part_bytes(dir.path(), c.asked, c.at), 0);
    EXPECT_TRUE(names().empty());
  }
  // The sweep at start does the same without being asked.
  cut_after(version(id_a), std::string(100, 'x'));
  EXPECT_EQ(sweep_parts(dir.path(), NOW + 3600), 0u);
  EXPECT_EQ(sweep_parts(dir.path(), NOW + PART_LIFETIME + 1), 1u);
  EXPECT_FALSE(fs::exists(parts_folder(dir.path())));
}

TEST_F(PartialParts, OnlyTheNewestPartsAreKeptAndBrokenOnesGo) {
  for (std::size_t i = 0; i <= MAX_KEPT_PARTS; ++i) {
    std::string transfer(32, '0');
    transfer[31] = static_cast<char>('0' + i);
    cut_after(version(transfer, "sender-1", "datei" + std::to_string(i)), std::string(64, 'x'), NOW + i);
  }
  EXPECT_EQ(names().size(), 2 * MAX_KEPT_PARTS);
  std::string oldest(32, '0');
  EXPECT_EQ(kept_part_bytes(dir.path(), version(oldest, "sender-1", "datei0"), NOW + 100), 0);
  std::string newest(32, '0');
  newest[31] = static_cast<char>('0' + MAX_KEPT_PARTS);
  EXPECT_EQ(
      kept_part_bytes(dir.path(), version(newest, "sender-1", "datei" + std::to_string(MAX_KEPT_PARTS)), NOW + 100),
      64);
  // A note without its bytes, bytes without a note, a note that claims more than there is: all go.
  for (const auto& entry : fs::directory_iterator(parts_folder(dir.path())))
    if (entry.path().extension() == ".part") {
      fs::resize_file(entry.path(), 10);
      break;
    }
  test::write_file(parts_folder(dir.path()) / "0123.part", "ohne Notiz");
  test::write_file(parts_folder(dir.path()) / "4567.json", "{kaputt");
  sweep_parts(dir.path(), NOW + 100);
  EXPECT_EQ(names().size(), 2 * (MAX_KEPT_PARTS - 1));
}

TEST_F(PartialParts, APartThatAnUploadWritesIsNeitherOfferedNorSwept) {
  auto part = ResumablePart::open(dir.path(), version(id_a), 0, NOW);
  ASSERT_TRUE(part);
  part->file().write("abc", 3);
  part->written(3);
  EXPECT_EQ(sweep_parts(dir.path(), NOW + 2 * PART_LIFETIME), 0u);
  EXPECT_TRUE(fs::exists(part->data_path()));
  // A drop (its bytes proved wrong) leaves nothing.
  part->drop();
  part.reset();
  EXPECT_TRUE(names().empty());
}

// A sender asks again while the cut attempt still holds the part (its connection has not ended yet): the
// answer waits for it and offers what it kept.
TEST_F(PartialParts, AnOfferWaitsForTheCutAttemptToLetGo) {
  auto part = ResumablePart::open(dir.path(), version(id_a), 0, NOW);
  ASSERT_TRUE(part);
  part->file().write(std::string(128, 'x').data(), 128);
  part->written(128);
  std::thread ends([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    part.reset();
  });
  EXPECT_EQ(kept_part_bytes(dir.path(), version(id_a), NOW + 1), 128);
  ends.join();
}

// Whatever has the folder's name without being a folder of its own (a link, perhaps from an unpacked archive, or a
// file received before that name was kept free) stays exactly as it is, and so does what a link points to:
// nothing is kept, offered, dropped or swept there.
TEST_F(PartialParts, SomethingElseInThePlaceOfTheFolderIsLeftAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "symbolic links need a privilege on Windows, and the C++ runtime here cannot make them";
#endif
  // A real folder of parts elsewhere: a kept part old enough to be swept, and leftovers that a sweep takes.
  test::TempDir elsewhere;
  {
    auto part = ResumablePart::open(elsewhere.path(), version(id_a), 0, NOW);
    ASSERT_TRUE(part);
    part->file().write("abc", 3);
    part->written(3);
  }
  const fs::path target = parts_folder(elsewhere.path());
  test::write_file(target / "0123.part", "ohne Notiz");
  test::write_file(target / "4567.json.tmp", "{");
  const auto contents = [](const fs::path& folder) {
    std::map<std::string, std::string> out;
    for (const auto& entry : fs::directory_iterator(folder))
      out[path_to_utf8(entry.path().filename())] = test::read_file(entry.path());
    return out;
  };
  const auto before = contents(target);
  ASSERT_EQ(before.size(), 4u);

  struct Case {
    std::string label;
    std::function<void(const fs::path&)> make;
  };
  const std::vector<Case> cases = {
      {"a link to a folder of parts", [&](const fs::path& at) { fs::create_directory_symlink(target, at); }},
      {"a dangling link", [&](const fs::path& at) { fs::create_directory_symlink(elsewhere.path() / "fehlt", at); }},
      {"a file", [](const fs::path& at) { test::write_file(at, "empfangen"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    test::TempDir receive;
    const fs::path at = parts_folder(receive.path());
    c.make(at);
    const fs::file_status status = fs::symlink_status(at);
    EXPECT_EQ(kept_part_bytes(receive.path(), version(id_a), NOW + 60), 0);
    EXPECT_FALSE(ResumablePart::open(receive.path(), version(id_a), 3, NOW + 60));
    EXPECT_FALSE(ResumablePart::open(receive.path(), version(id_a), 0, NOW + 60));
    drop_kept_part(receive.path(), version(id_a));
    EXPECT_EQ(sweep_parts(receive.path(), NOW + 2 * PART_LIFETIME), 0u);
    EXPECT_EQ(fs::symlink_status(at).type(), status.type());
    EXPECT_EQ(contents(target), before);
    if (fs::is_regular_file(fs::symlink_status(at))) {
      EXPECT_EQ(test::read_file(at), "empfangen");
    }
    EXPECT_EQ(test::folder_names(receive.path()), std::vector<std::string>{std::string(KEPT_PARTS_FOLDER)});
  }
}

}  // namespace
}  // namespace zd
