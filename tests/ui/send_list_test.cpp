// The send list's rules without a window: what joins, what a run takes, what a status does, the summary.
#include "ui/send_list.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>  // mkfifo
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zd {
namespace {

namespace fs = std::filesystem;

// Exercises the send list alone: real files in a temporary folder go in through add_paths, states
// are set with apply_status as a run would report them, and the entries, the sendable set and the
// summary text are read back. The fixture's fill() does the first two steps in one go, and id()
// turns a position into the item id by which entries are addressed. Positions shift when entries
// are removed, so an id needed later has to be read before the removal. Tests that loop over cases
// share one list and clear it at the start of each pass. The last test checks the state texts and
// names without a list.
class SendListRules : public ::testing::Test {
 protected:
  // The stream is a temporary, so the bytes are written and the file closed before canonical()
  // runs, which needs an existing file. The canonical form makes the path comparable with the
  // resolved one in the entry, even when the temporary folder itself lies behind a link.
  fs::path file(const std::string& name, std::size_t size = 10) {
    const fs::path path = dir.path() / name;
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    return fs::canonical(path);
  }
  // One entry per state, in this order; the files stay unless `keep_files` is false.
  void fill(const std::vector<std::pair<EntryState, std::size_t>>& states, bool keep_files = true) {
    std::vector<fs::path> paths;
    for (std::size_t i = 0; i < states.size(); ++i) paths.push_back(file("f" + std::to_string(i), states[i].second));
    std::vector<std::string> raw;
    for (const fs::path& path : paths) raw.push_back(path.string());
    // The list has to be empty before this call, because the next step addresses the entries from
    // position 0. A failed ASSERT leaves fill() but not the calling test.
    ASSERT_EQ(list.add_paths(raw).added, static_cast<int>(states.size()));
    for (std::size_t i = 0; i < states.size(); ++i) list.apply_status(list.entries()[i].item_id, states[i].first, {});
    // The files go last, since adding needs them on disk; what the entries recorded about them
    // then has to stand without them.
    if (!keep_files)
      for (const fs::path& path : paths) fs::remove(path);
  }
  std::string id(std::size_t index) const { return list.entries().at(index).item_id; }

  test::TempDir dir;
  SendList list;
};

TEST_F(SendListRules, AddingResolvesTheFileOnceAndCountsWhatItRefuses) {
#ifdef _WIN32
  GTEST_SKIP() << "needs a FIFO, which Windows has not";
#else
  const fs::path a = file("a.txt");
  fs::create_symlink(a, dir.path() / "link");
  fs::create_directory(dir.path() / "folder");
  ASSERT_EQ(::mkfifo((dir.path() / "pipe").c_str(), 0600), 0);
  // Six paths, three of them counted below: the file, its link and the folder. The pipe, the
  // missing path and the empty string appear in none of the three counters and create no entry.
  const AddCounts counts = list.add_paths({a.string(), (dir.path() / "link").string(), (dir.path() / "folder").string(),
                                           (dir.path() / "pipe").string(), (dir.path() / "missing").string(), ""});
  EXPECT_EQ(counts.added, 1);
  EXPECT_EQ(counts.duplicates, 1);  // the link is the same file
  EXPECT_EQ(counts.folders, 1);
  ASSERT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(list.entries()[0].path, a);
  EXPECT_EQ(list.entries()[0].size, 10);
  EXPECT_EQ(list.entries()[0].state, EntryState::pending);
  EXPECT_EQ(list.entries()[0].item_id.size(), 32u);
#endif
}

TEST_F(SendListRules, OnlyASentEntryLetsTheSameFileJoinAgain) {
  struct Case {
    EntryState state;
    bool joins_again;
  };
  const Case cases[] = {{EntryState::pending, false},
                        {EntryState::sending, false},
                        {EntryState::failed, false},
                        {EntryState::done, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(state_text(c.state).toStdString());
    // Empties the list so that id(0) is the entry of this pass; a leftover from the pass before
    // would take position 0.
    list.clear();
    const fs::path path = file("same.txt");
    list.add_paths({path.string()});
    list.apply_status(id(0), c.state, {});
    // open() is the exact opposite of joining again: an open entry blocks its file, a sent one
    // does not.
    EXPECT_EQ(list.entries()[0].open(), !c.joins_again);
    const AddCounts counts = list.add_paths({path.string()});
    EXPECT_EQ(counts.added, c.joins_again ? 1 : 0);
    EXPECT_EQ(counts.duplicates, c.joins_again ? 0 : 1);
    EXPECT_EQ(list.entries()[0].state, c.state);  // the old entry stays as it was
  }
}

TEST_F(SendListRules, SendableMeansWaitingOrFailedWithTheFileStillThere) {
  struct Case {
    EntryState state;
    bool file_kept;
    bool sendable;
  };
  // The state and the file both have to agree: a failed or cancelled entry is sendable while its
  // file exists, whereas a sending or done one is not even with the file there.
  const Case cases[] = {{EntryState::pending, true, true},   {EntryState::failed, true, true},
                        {EntryState::sending, true, false},  {EntryState::done, true, false},
                        {EntryState::pending, false, false}, {EntryState::failed, false, false},
                        {EntryState::cancelled, true, true}, {EntryState::cancelled, false, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(state_text(c.state).toStdString() + (c.file_kept ? "" : ", file gone"));
    list.clear();
    fill({{c.state, 1}}, c.file_kept);
    EXPECT_EQ(list.entries()[0].sendable(), c.sendable);
    EXPECT_EQ(list.has_sendable(), c.sendable);
    EXPECT_EQ(list.sendable_ids(), c.sendable ? std::vector<std::string>{id(0)} : std::vector<std::string>{});
  }
}

TEST_F(SendListRules, ARunTakesTheNamedWaitingAndFailedEntriesAndForgetsTheirOldError) {
  fill({{EntryState::pending, 1},
        {EntryState::failed, 2},
        {EntryState::done, 3},
        {EntryState::sending, 4},
        {EntryState::pending, 5}});
  list.apply_status(id(1), EntryState::failed, "kaputt");
  // The last one was added after the press; it is not part of this run.
  const std::vector<SendEntry> run = list.begin_run({id(1), id(0), id(2), id(3), "not-in-the-list"});
  ASSERT_EQ(run.size(), 2u);
  EXPECT_EQ(run[0].item_id, id(0));  // list order, not the order asked
  EXPECT_EQ(run[1].item_id, id(1));
  // Taking a failed entry into a run sets it back to pending and clears "kaputt", so no stale
  // error shows while it waits for its turn.
  EXPECT_EQ(list.entries()[1].state, EntryState::pending);
  EXPECT_TRUE(list.entries()[1].error.empty());
  EXPECT_EQ(list.entries()[2].state, EntryState::done);
  EXPECT_EQ(list.entries()[3].state, EntryState::sending);
  EXPECT_EQ(list.entries()[4].state, EntryState::pending);
}

TEST_F(SendListRules, AStatusReachesItsEntryOnlyAndRemovingTakesTheNamedOnes) {
  fill({{EntryState::pending, 1}, {EntryState::pending, 1}, {EntryState::pending, 1}});
  EXPECT_TRUE(list.apply_status(id(1), EntryState::failed, "Zeitüberschreitung"));
  // An unknown id returns false and changes nothing, so a status that arrives after its entry was
  // removed does no harm.
  EXPECT_FALSE(list.apply_status("gone", EntryState::done, {}));
  EXPECT_EQ(list.entries()[0].state, EntryState::pending);
  EXPECT_EQ(list.entries()[1].state, EntryState::failed);
  EXPECT_EQ(list.entries()[1].error, "Zeitüberschreitung");
  // Read before the removal: the entry at position 1 moves to position 0 once its neighbours are
  // gone.
  const std::string kept = id(1);
  list.remove({id(0), id(2), "gone"});
  ASSERT_EQ(list.entries().size(), 1u);
  EXPECT_EQ(id(0), kept);
}

TEST_F(SendListRules, TheSummaryCountsWaitingFailedAndSentEntriesWhetherOrNotTheirFileIsThere) {
  struct Case {
    std::vector<std::pair<EntryState, std::size_t>> entries;
    const char* expected;
  };
  // 1.5 MiB, or 1,572,864 bytes. A pending and a failed entry of this size give "2 bereit · 3.0
  // MiB"; the 5 bytes of the sent one stay out of the sum.
  const std::size_t mib15 = 3 * 512 * 1024;
  const std::vector<Case> cases = {
      {{}, "Keine Dateien in der Liste."},
      {{{EntryState::pending, mib15}, {EntryState::failed, mib15}, {EntryState::done, 5}},
       "2 bereit · 3.0 MiB · 1 bereits übertragen"},
      {{{EntryState::done, 1}, {EntryState::done, 2}}, "2 bereits übertragen"},
      {{{EntryState::pending, 0}}, "1 bereit · 0 B"},
      {{{EntryState::sending, 100}}, "Keine Dateien in der Liste."},
  };
  for (const Case& c : cases) {
    list.clear();
    // The files are deleted before the summary is read, so the sizes must come from the entries
    // and not from the disk.
    fill(c.entries, false);
    EXPECT_EQ(list.summary_text().toStdString(), c.expected);
  }
}

TEST(EntryStates, TextsAndTheWorkersNames) {
  struct Case {
    EntryState state;
    const char* name;
    const char* text;
  };
  const Case cases[] = {{EntryState::pending, "pending", "Bereit"},
                        {EntryState::sending, "sending", "Wird übertragen …"},
                        {EntryState::done, "done", "Übertragen"},
                        {EntryState::failed, "failed", "Fehler – erneut versuchen"},
                        {EntryState::cancelled, "cancelled", "Abgebrochen"}};
  for (const Case& c : cases) {
    EXPECT_EQ(state_text(c.state).toStdString(), c.text);
    EXPECT_EQ(state_from_name(c.name), c.state);
  }
  // Names are matched with their case, and an unknown or empty one gives no state instead of a
  // default.
  EXPECT_EQ(state_from_name("Done"), std::nullopt);
  EXPECT_EQ(state_from_name(""), std::nullopt);
}

}  // namespace
}  // namespace zd
