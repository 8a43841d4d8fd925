/*
 * Checks ConfigStore against real files: what it makes of old, damaged or hand-edited JSON, what
 * it writes back, and what is left after a failed save or a process that dies. The usual path is
 * to put a file into a temporary home, open a store on it, change something, and compare the
 * store's memory with the JSON parsed back from disk. Two tricks recur: a marker written over the
 * file shows whether the next operation saved, and a folder named config.tmp, standing where the
 * temporary file must go, makes saves fail. History entries may be saved late by a background
 * writer, so tests that look at the file first set a long interval, flush, end the store or poll.
 */
#include "storage/config_store.h"

#include <gtest/gtest.h>
#ifdef _WIN32
#include "support/sockets.h"  // gethostname; before windows.h, as Winsock wants

#include <windows.h>
#else
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#endif

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "common/clock.h"
#include "storage/files.h"
#include "support/test_support.h"

namespace zd {
namespace {
namespace fs = std::filesystem;
using ojson = nlohmann::ordered_json;

// Lowercase version-4 form: the third group starts with 4 and the fourth with 8, 9, a or b.
const std::regex UUID("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
// The same id without dashes, 32 digits: 12, then the version digit 4, 3 more, the variant digit
// and 15 more.
const std::regex HEX_ID("^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$");
// Matches UUID itself, so the pattern cannot tell a kept id from a new one; tests have to compare
// with this value.
constexpr const char* OLD_ID = "11111111-2222-4333-8444-555555555555";

// Gives each test its own home folder. Tests that loop over cases stay in that one home, so each
// round has to overwrite the file or remove the folder before it opens the next store.
class ConfigStoreTest : public test::TempHome {
 protected:
  // Must name the same folder that the store finds on its own, because open() passes only a clock
  // and no path.
  fs::path folder() const { return test::settings_dir_in(home); }
  fs::path config() const { return folder() / "config.json"; }

  // Creates the folder first, as it usually runs before any store has been opened. Takes raw text,
  // so it can also write bytes that are no valid JSON or UTF-8, which dump() would refuse with an
  // exception.
  void write_config(const std::string& text) {
    fs::create_directories(folder());
    test::write_file(config(), text);
  }
  // dump() without arguments gives one line without indentation. The store writes an indented
  // layout, so a rewrite by the store always shows in the bytes.
  void write_json(const ojson& doc) { write_config(doc.dump()); }
  // Throws when the file is no JSON, and the marker of mark_file() is none: check file_written()
  // before calling this. The ordered type keeps the keys as they stand in the file.
  ojson read_config() const { return ojson::parse(test::read_file(config())); }

  // Returned by pointer so that a test can end the store early with reset(), which writes the
  // entries still waiting.
  std::unique_ptr<ConfigStore> open() { return std::make_unique<ConfigStore>(clock); }

  // A protocol-5 file with the given lists, for the tests of single entries.
  std::unique_ptr<ConfigStore> open_with(const ojson& received, const ojson& peers) {
    // Protocol 5 matters: with another number the peers would be dropped and the file rewritten
    // before a test could look at single entries. The keys left out take their defaults.
    write_json(ojson{{"protocol", 5}, {"device_id", OLD_ID}, {"received_files", received}, {"peers", peers}});
    return open();
  }

  // How many history entries the file holds; 0 while it cannot be read: on Windows (and Wine) the moment of the
  // writer's replacement may refuse a reader, which is no fault of the file.
  std::size_t saved_entries() const {
    // Parsing throws on text that is no JSON, and that counts as 0 as well. An empty history gives
    // 0 too, so this only suits waiting for a count above zero.
    try {
      const std::string text = test::read_file(config());
      return text.empty() ? 0 : ojson::parse(text)["received_files"].size();
    } catch (const std::exception&) {
      return 0;
    }
  }

  // Replaces the file by a marker, so that a test can tell whether the next operation wrote it.
  void mark_file() { test::write_file(config(), "marker"); }
  // Mark the file only while a store is open. The open store saves its whole state from memory, so
  // the lost content comes back with the next save; a store opened on the marker would start with
  // a new identity.
  bool file_written() const { return test::read_file(config()) != "marker"; }

  // Shared by all stores a test opens through open(). It stands still until a test sets it,
  // whereas the waits for the history interval in these tests are real sleeps.
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>(1712345678.5);
};

// Opening alone must write the file, without any call to save(). The key order is part of the
// format, so a new setting has to be added to this list at its place.
TEST_F(ConfigStoreTest, FirstStartWritesFreshFileWithKeysInOrder) {
  auto store = open();
  ASSERT_TRUE(fs::exists(config()));
  ojson doc = read_config();
  std::vector<std::string> keys;
  // Only the ordered JSON type makes this check mean something: the plain one sorts its keys by
  // name.
  for (const auto& [key, value] : doc.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"protocol", "device_id", "device_name", "enabled", "autostart",
                                            "autostart_prompted", "autostart_prompt_generation", "clipboard_auto",
                                            "received_files", "peers"}));
  EXPECT_EQ(doc["protocol"], 5);
  EXPECT_TRUE(std::regex_match(doc["device_id"].get<std::string>(), UUID)) << doc["device_id"];
  EXPECT_EQ(doc["device_id"], store->identity().device_id);
  EXPECT_EQ(doc["device_name"], default_device_name());
  EXPECT_EQ(doc["enabled"], true);
  EXPECT_EQ(doc["autostart"], false);
  EXPECT_EQ(doc["autostart_prompted"], false);
  EXPECT_EQ(doc["autostart_prompt_generation"], "");
  EXPECT_EQ(doc["clipboard_auto"], true);
  // The raw text is needed for what parsing hides: indentation by two spaces, empty lists as [] on
  // one line, the system's line ends, and no line end after the last brace.
  const std::string text = test::read_file(config());
#ifdef _WIN32
  EXPECT_NE(text.find("\r\n  \"received_files\": [],\r\n  \"peers\": []\r\n}"), std::string::npos) << text;
#else
  EXPECT_NE(text.find("\n  \"received_files\": [],\n  \"peers\": []\n}"), std::string::npos) << text;
#endif
  EXPECT_EQ(text.back(), '}');

  // The id is kept from then on.
  auto again = open();
  // A different id here would mean that the second opening took the file for unusable or did not
  // read it.
  EXPECT_EQ(again->identity().device_id, store->identity().device_id);
}

// A file that is no JSON object in valid UTF-8 is given up as a whole: nothing is rescued from it,
// not even an id that could still be read, and a fresh file is written while opening.
TEST_F(ConfigStoreTest, UnusableFilesAreReplacedByFreshOnes) {
  // Valid JSON that even holds an object with the id, but the top level is an array.
  const ojson good_but_array = ojson::array({{{"device_id", OLD_ID}}});
  // The byte cases: \xc3 starts a two-byte character but the closing quote follows; \xfc is ü in
  // Latin-1 and no valid UTF-8; \xed\xa0\x80 would be the surrogate U+D800. The surrogate stands
  // under a key the store does not use, so the whole text has to be valid and not just the known
  // fields.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"array", good_but_array.dump()},
      {"invalid UTF-8 in a text", std::string("{\"device_id\": \"") + OLD_ID + "\", \"device_name\": \"ab\xc3\"}"},
      {"Latin-1 text", std::string("{\"device_id\": \"") + OLD_ID +
                           "\", \"device_name\": \"B\xfc"
                           "ro\"}"},
      {"encoded surrogate", std::string("{\"device_id\": \"") + OLD_ID + "\", \"x\": \"\xed\xa0\x80\"}"},
      {"broken JSON", std::string("{\"device_id\": \"") + OLD_ID + "\","},
      {"empty file", ""},
      {"text", "\"hallo\""},
      {"number", "42"},
      {"null", "null"},
  };
  for (const auto& [label, content] : cases) {
    SCOPED_TRACE(label);
    write_config(content);
    auto store = open();
    // Where the content can carry OLD_ID it does, so a different id proves that nothing was taken
    // over from the file.
    EXPECT_NE(store->identity().device_id, OLD_ID);
    EXPECT_TRUE(std::regex_match(store->identity().device_id, UUID));
    EXPECT_FALSE(store->has_peers());
    ojson doc = read_config();
    EXPECT_EQ(doc["protocol"], 5);
    EXPECT_EQ(doc["device_id"], store->identity().device_id);
    EXPECT_EQ(doc["peers"], ojson::array());
  }
}

TEST_F(ConfigStoreTest, ByteOrderMarkOfAnEditorDoesNotCostThePairings) {
  // The peer has just the three fields an entry cannot do without: device_id, name and token.
  ojson doc = {{"protocol", 5},
               {"device_id", OLD_ID},
               {"peers", {{{"device_id", "p1"}, {"name", "Handy"}, {"token", "geheim"}}}}};
  write_config("\xef\xbb\xbf" + doc.dump());
  auto store = open();
  EXPECT_EQ(store->identity().device_id, OLD_ID);
  EXPECT_TRUE(store->peer("p1").has_value());
}

// Peers survive only if the protocol reads as the integer 5, by the same conversion as other
// numbers: 5.9 is cut to 5 and the text "5" counts, while 4, 6, null, "abc" or no key at all drop
// them. All other fields stay, and the file is rewritten with protocol 5 during opening.
TEST_F(ConfigStoreTest, OtherProtocolDropsPeersAndRewritesTheRest) {
  struct Case {
    std::string label;
    // Keeps a missing key apart from a key with the value null, which is a case of its own.
    std::optional<ojson> protocol;  // nullopt: key missing
    bool peers_kept;
  };
  const std::vector<Case> cases = {
      {"protocol 4", ojson(4), false},         {"missing", std::nullopt, false}, {"text abc", ojson("abc"), false},
      {"null", ojson(nullptr), false},         {"protocol 6", ojson(6), false},  {"text 5", ojson("5"), true},
      {"real 5.9 cut to 5", ojson(5.9), true}, {"integer 5", ojson(5), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ojson doc = ojson::object();
    if (c.protocol) doc["protocol"] = *c.protocol;
    doc["device_id"] = OLD_ID;
    // This and the following settings differ from their defaults, for example enabled is false
    // where the default is true. A migration that reset one of them would be noticed.
    doc["device_name"] = "Alter Rechner";
    doc["enabled"] = false;
    doc["autostart"] = true;
    doc["autostart_prompted"] = true;
    doc["autostart_prompt_generation"] = "g7";
    doc["clipboard_auto"] = false;
    doc["received_files"] = {
        {{"item_id", "aa"}, {"path", "/x/a.txt"}, {"size", 3}, {"peer", "P"}, {"received_at", 1.5}}};
    doc["peers"] = {{{"device_id", "p1"}, {"name", "Eins"}, {"token", "t1"}},
                    {{"device_id", "p2"}, {"name", "Zwei"}, {"token", "t2"}}};
    write_json(doc);
    // Taken before opening, since opening may already rewrite the file.
    const std::string before = test::read_file(config());
    auto store = open();

    EXPECT_EQ(store->identity().device_id, OLD_ID);
    EXPECT_EQ(store->identity().device_name, "Alter Rechner");
    EXPECT_FALSE(store->snapshot().enabled);
    EXPECT_TRUE(store->snapshot().autostart);
    EXPECT_TRUE(store->snapshot().autostart_prompted);
    EXPECT_EQ(store->snapshot().autostart_prompt_generation, "g7");
    EXPECT_FALSE(store->snapshot().clipboard_auto);
    ASSERT_EQ(store->snapshot().received_files.size(), 1u);
    EXPECT_EQ(store->snapshot().received_files[0], (ReceivedItem{"aa", "/x/a.txt", 3, "P", 1.5}));
    EXPECT_EQ(store->peers_snapshot().size(), c.peers_kept ? 2u : 0u);

    if (c.peers_kept) {
      // The test wrote one compact line, so a save by the store would change the bytes even with
      // equal content.
      EXPECT_EQ(test::read_file(config()), before) << "a current file is not rewritten by loading";
    } else {
      // No save() was called: the rewrite must come from opening the store, so that the old
      // protocol number and the dropped peers do not stay on disk.
      ojson written = read_config();
      EXPECT_EQ(written["protocol"], 5);
      EXPECT_EQ(written["device_id"], OLD_ID);
      EXPECT_EQ(written["autostart_prompt_generation"], "g7");
      EXPECT_EQ(written["received_files"].size(), 1u);
      EXPECT_EQ(written["peers"], ojson::array());
    }
  }
}

// The rule: null, false, 0, "" and an empty object count as empty. An empty id or name gives way
// to a made one, and an empty switch is false. A missing switch is something else and takes its
// default, which is true for enabled and clipboard_auto.
TEST_F(ConfigStoreTest, ScalarFieldsFollowTheEmptyValueRule) {
  struct Case {
    std::string label;
    ojson fields;
    // Gets the store as well, because whether there are peers is asked through has_peers().
    std::function<void(const Settings&, const ConfigStore&)> check;
  };
  const std::vector<Case> cases = {
      {"empty id and name keep the made ones",
       {{"device_id", ""}, {"device_name", nullptr}},
       [](const Settings& s, const ConfigStore&) {
         EXPECT_TRUE(std::regex_match(s.device_id, UUID));
         EXPECT_EQ(s.device_name, default_device_name());
       }},
      {"false and 0 count as empty too",
       {{"device_id", false}, {"device_name", 0}},
       [](const Settings& s, const ConfigStore&) {
         // Emptiness must be tested before the conversion to text; the other way round false would
         // become the id "false" and 0 the name "0".
         EXPECT_NE(s.device_id, "false");
         EXPECT_EQ(s.device_name, default_device_name());
       }},
      {"non-text values as their JSON text",
       {{"device_name", 42}, {"autostart_prompt_generation", 7}},
       [](const Settings& s, const ConfigStore&) {
         // A number that is not 0 is not empty, so it becomes the text of its JSON form: 42 gives
         // "42".
         EXPECT_EQ(s.device_name, "42");
         EXPECT_EQ(s.autostart_prompt_generation, "7");
       }},
      {"missing switches take their defaults", ojson::object(),
       [](const Settings& s, const ConfigStore&) {
         EXPECT_TRUE(s.enabled);
         EXPECT_TRUE(s.clipboard_auto);
         EXPECT_FALSE(s.autostart);
         EXPECT_FALSE(s.autostart_prompted);
         EXPECT_EQ(s.autostart_prompt_generation, "");
       }},
      {"present switches are true unless empty",
       {{"enabled", 0}, {"clipboard_auto", ""}, {"autostart", "nein"}, {"autostart_prompted", ojson::array({0})}},
       [](const Settings& s, const ConfigStore&) {
         // Only emptiness decides, not the meaning: the text "nein" and an array holding a 0 both
         // switch on, while 0 and "" switch off.
         EXPECT_FALSE(s.enabled);
         EXPECT_FALSE(s.clipboard_auto);
         EXPECT_TRUE(s.autostart);
         EXPECT_TRUE(s.autostart_prompted);
       }},
      {"null switch is empty",
       {{"enabled", nullptr}, {"autostart", ojson::object()}},
       [](const Settings& s, const ConfigStore&) {
         // The key is there with null, so enabled becomes false although its default is true.
         EXPECT_FALSE(s.enabled);
         EXPECT_FALSE(s.autostart);
       }},
      {"lists that are no arrays count as empty",
       {{"received_files", {{"path", "/x"}}}, {"peers", "p1"}},
       [](const Settings& s, const ConfigStore& store) {
         // An object does not pass as a list, even when it looks like a single entry.
         EXPECT_TRUE(s.received_files.empty());
         EXPECT_FALSE(store.has_peers());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The current protocol keeps the peers from being dropped for that reason, so the last case
    // really tests the shape of the list.
    ojson doc = {{"protocol", 5}};
    for (const auto& [key, value] : c.fields.items()) doc[key] = value;
    write_json(doc);
    auto store = open();
    c.check(store->snapshot(), *store);
  }
}

// Only path has to be present. Missing or empty values are filled in: size and time with 0, peer
// with "Gerät", the id with a random one. A size or time that is there but cannot be read as a
// number drops the entry.
TEST_F(ConfigStoreTest, HistoryEntriesAreReadOneByOne) {
  struct Case {
    std::string label;
    ojson entry;
    std::optional<ReceivedItem> expected;  // item_id "*": a new random id
  };
  // Numbers: a real is cut toward zero (12.9 gives 12, -3.7 gives -3), but a text must be a whole
  // integer, so " 1234 " and "+7" pass and "12.5" does not. 18446744073709551615 is 2^64 - 1 and
  // too big for a signed 64-bit size; 21474836480 needs more than 32 bits and must pass. true is
  // no number, whereas false is empty and gives 0. "nan" is refused as a time. A path of null is
  // present and becomes an empty text.
  const std::vector<Case> cases = {
      {"complete",
       {{"item_id", "id1"}, {"path", "/a"}, {"size", 5}, {"peer", "P"}, {"received_at", 2.25}},
       ReceivedItem{"id1", "/a", 5, "P", 2.25}},
      {"only path", {{"path", "/nur/pfad"}}, ReceivedItem{"*", "/nur/pfad", 0, "Gerät", 0.0}},
      {"without path", {{"item_id", "x"}, {"size", 1}}, std::nullopt},
      {"size abc", {{"path", "/a"}, {"size", "abc"}}, std::nullopt},
      {"size 12.5 as text", {{"path", "/a"}, {"size", "12.5"}}, std::nullopt},
      {"size true", {{"path", "/a"}, {"size", true}}, std::nullopt},
      {"size as array", {{"path", "/a"}, {"size", ojson::array({1})}}, std::nullopt},
      {"size beyond 64 bits", {{"path", "/a"}, {"size", 18446744073709551615ull}}, std::nullopt},
      {"size beyond 64 bits as real", {{"path", "/a"}, {"size", 1e30}}, std::nullopt},
      {"size as text", {{"path", "/a"}, {"size", " 1234 "}}, ReceivedItem{"*", "/a", 1234, "Gerät", 0.0}},
      {"size with plus", {{"path", "/a"}, {"size", "+7"}}, ReceivedItem{"*", "/a", 7, "Gerät", 0.0}},
      {"size real cut toward zero", {{"path", "/a"}, {"size", 12.9}}, ReceivedItem{"*", "/a", 12, "Gerät", 0.0}},
      {"negative real cut toward zero", {{"path", "/a"}, {"size", -3.7}}, ReceivedItem{"*", "/a", -3, "Gerät", 0.0}},
      {"20 GiB", {{"path", "/a"}, {"size", 21474836480LL}}, ReceivedItem{"*", "/a", 21474836480LL, "Gerät", 0.0}},
      {"received_at as text", {{"path", "/a"}, {"received_at", "1.5e3"}}, ReceivedItem{"*", "/a", 0, "Gerät", 1500.0}},
      {"received_at integer", {{"path", "/a"}, {"received_at", 17}}, ReceivedItem{"*", "/a", 0, "Gerät", 17.0}},
      {"received_at word", {{"path", "/a"}, {"received_at", "gestern"}}, std::nullopt},
      {"received_at nan", {{"path", "/a"}, {"received_at", "nan"}}, std::nullopt},
      {"received_at false", {{"path", "/a"}, {"received_at", false}}, ReceivedItem{"*", "/a", 0, "Gerät", 0.0}},
      {"empty peer and id", {{"item_id", 0}, {"path", "/a"}, {"peer", ""}}, ReceivedItem{"*", "/a", 0, "Gerät", 0.0}},
      {"path null", {{"path", nullptr}}, ReceivedItem{"*", "", 0, "Gerät", 0.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The entry sits between two good ones: a bad entry is skipped alone.
    auto store = open_with({{{"item_id", "first"}, {"path", "/1"}}, c.entry, {{"item_id", "last"}, {"path", "/2"}}},
                           ojson::array());
    const auto files = store->snapshot().received_files;
    // Three entries if the middle one was taken, two if it was skipped; the neighbours must be
    // there either way and in their places.
    ASSERT_EQ(files.size(), c.expected ? 3u : 2u);
    EXPECT_EQ(files.front().item_id, "first");
    EXPECT_EQ(files.back().item_id, "last");
    if (!c.expected) continue;
    // A copy, so that a random id can be checked by its pattern and then replaced by "*"; after
    // that one comparison covers all fields.
    ReceivedItem got = files[1];
    if (c.expected->item_id == "*") {
      EXPECT_TRUE(std::regex_match(got.item_id, HEX_ID)) << got.item_id;
      got.item_id = "*";
    }
    EXPECT_EQ(got, *c.expected);
  }
  // Elements that are no objects are skipped.
  auto store = open_with({5, "x", nullptr, ojson::array(), {{"path", "/ok"}}}, ojson::array());
  // Four elements of other types fall away, and the one object behind them is still read.
  ASSERT_EQ(store->snapshot().received_files.size(), 1u);
  EXPECT_EQ(store->snapshot().received_files[0].path, "/ok");
}

// An entry needs device_id, name and token, and the token must not be empty. The other fields have
// defaults, but a port that cannot be read as an int drops the entry.
TEST_F(ConfigStoreTest, PeerEntriesAreReadOneByOne) {
  struct Case {
    std::string label;
    ojson entry;
    std::optional<Peer> expected;
  };
  const ojson base = {{"device_id", "d"}, {"name", "N"}, {"token", "t"}};
  // Adds keys to the base entry or overwrites them, so each case names only what it is about.
  auto with = [&](ojson extra) {
    ojson e = base;
    for (const auto& [k, v] : extra.items()) e[k] = v;
    return e;
  };
  // Removes the key altogether, which is a different case from a key set to null.
  auto without = [&](const char* key) {
    ojson e = base;
    e.erase(key);
    return e;
  };
  // A missing role becomes android, and a missing platform takes over the role: role desktop alone
  // gives platform desktop. Port 0 is empty and becomes 8765, 8766.9 is cut to 8766, and
  // 99999999999 does not fit an int and drops the entry. 70000 is no valid port but is kept on
  // loading; only update_peer_endpoint() checks the range.
  const std::vector<Case> cases = {
      {"complete", with({{"role", "desktop"}, {"platform", "windows"}, {"ip", "10.0.0.2"}, {"port", 9000}}),
       Peer{"d", "N", "t", "desktop", "windows", "10.0.0.2", 9000}},
      {"no role and platform", base, Peer{"d", "N", "t", "android", "android", "", 8765}},
      {"desktop role without platform", with({{"role", "desktop"}}),
       Peer{"d", "N", "t", "desktop", "desktop", "", 8765}},
      {"port 0", with({{"port", 0}}), Peer{"d", "N", "t", "android", "android", "", 8765}},
      {"port 70000 kept", with({{"port", 70000}}), Peer{"d", "N", "t", "android", "android", "", 70000}},
      {"port as text", with({{"port", "8800"}}), Peer{"d", "N", "t", "android", "android", "", 8800}},
      {"port as real", with({{"port", 8766.9}}), Peer{"d", "N", "t", "android", "android", "", 8766}},
      {"port word", with({{"port", "http"}}), std::nullopt},
      {"port beyond int", with({{"port", 99999999999LL}}), std::nullopt},
      {"ip null", with({{"ip", nullptr}}), Peer{"d", "N", "t", "android", "android", "", 8765}},
      {"without token", without("token"), std::nullopt},
      {"without name", without("name"), std::nullopt},
      {"without device_id", without("device_id"), std::nullopt},
      {"empty token", with({{"token", ""}}), std::nullopt},
      {"null token", with({{"token", nullptr}}), std::nullopt},
      {"numeric token", with({{"token", 12345}}), Peer{"d", "N", "12345", "android", "android", "", 8765}},
  };
  const ojson first = {{"device_id", "first"}, {"name", "A"}, {"token", "a"}};
  const ojson last = {{"device_id", "last"}, {"name", "B"}, {"token", "b"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // As with the history, the entry stands between two good ones to show that a bad one is
    // skipped alone.
    auto store = open_with(ojson::array(), {first, c.entry, last});
    auto peers = store->peers_snapshot();
    ASSERT_EQ(peers.size(), c.expected ? 3u : 2u);
    EXPECT_EQ(peers.front().device_id, "first");
    EXPECT_EQ(peers.back().device_id, "last");
    if (c.expected) {
      EXPECT_EQ(peers[1], *c.expected);
    }
  }
  auto store = open_with(ojson::array(), {1, "p", nullptr, first});
  EXPECT_EQ(store->peers_snapshot().size(), 1u);
}

// Traced: A "alt", B, A "neu" loads as A "neu", B. The later entry wins with all its fields, but
// the order of the list does not change.
TEST_F(ConfigStoreTest, SameDeviceIdTwiceKeepsTheSecondAtTheFirstPlace) {
  auto store = open_with(ojson::array(), {{{"device_id", "A"}, {"name", "alt"}, {"token", "1"}},
                                          {{"device_id", "B"}, {"name", "b"}, {"token", "2"}},
                                          {{"device_id", "A"}, {"name", "neu"}, {"token", "3"}}});
  auto peers = store->peers_snapshot();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0].device_id, "A");
  EXPECT_EQ(peers[0].name, "neu");
  EXPECT_EQ(peers[0].token, "3");
  EXPECT_EQ(peers[1].device_id, "B");
}

// The limit of 50 acts when writing and when adding, not when loading. Of old0 to old59 a save
// writes old0 to old49 and leaves memory alone; adding an entry puts it in front and cuts memory
// to 50 as well, so old48 becomes the last.
TEST_F(ConfigStoreTest, LongHandEditedHistoryStaysInMemoryButOnlyFiftyAreWritten) {
  ojson entries = ojson::array();
  for (int i = 0; i < 60; ++i) entries.push_back({{"item_id", "old" + std::to_string(i)}, {"path", "/f"}});
  auto store = open_with(entries, ojson::array());
  ASSERT_EQ(store->snapshot().received_files.size(), 60u);

  store->save();
  ojson written = read_config();
  ASSERT_EQ(written["received_files"].size(), 50u);
  EXPECT_EQ(written["received_files"][49]["item_id"], "old49");
  EXPECT_EQ(store->snapshot().received_files.size(), 60u);

  ReceivedItem item = store->add_received_file("/neu/datei.bin", 99, "Handy");
  ASSERT_EQ(store->snapshot().received_files.size(), 50u);
  // Newest first: index 0 is the entry just added, and the tail is what gets cut.
  EXPECT_EQ(store->snapshot().received_files[0], item);
  EXPECT_EQ(store->snapshot().received_files[49].item_id, "old48");
  store->flush();  // the entry came right after a save: its own save waits for the interval
  written = read_config();
  ASSERT_EQ(written["received_files"].size(), 50u);
  EXPECT_EQ(written["received_files"][0]["item_id"], item.item_id);
  EXPECT_EQ(written["received_files"][49]["item_id"], "old48");
}

TEST_F(ConfigStoreTest, AddReceivedFileRecordsTheClockTimeAndSaves) {
  auto store = open();
  // The six decimals are there for the round trip below. A number printed with too few digits,
  // such as 1.71235e+09, would come back as another time.
  clock->set_wall(1712345678.123456);
  ReceivedItem item =
      store->add_received_file(path_from_utf8("/home/u/Downloads/Zephyrdrop/Grüße.txt"), 21474836480LL, "Pixel · Anna");
  EXPECT_TRUE(std::regex_match(item.item_id, HEX_ID)) << item.item_id;
  EXPECT_EQ(item.path, "/home/u/Downloads/Zephyrdrop/Grüße.txt");
  // 20 GiB, more than 32 bits can hold.
  EXPECT_EQ(item.size, 21474836480LL);
  EXPECT_EQ(item.peer, "Pixel · Anna");
  EXPECT_EQ(item.received_at, 1712345678.123456);

  // The second store reads only the file, so nothing may still be waiting in the first one.
  store->flush();
  auto reopened = open();
  ASSERT_EQ(reopened->snapshot().received_files.size(), 1u);
  EXPECT_EQ(reopened->snapshot().received_files[0], item);  // the real survives the round trip exactly
}

// Received-history saves are coalesced: an entry that comes within the interval after a save waits for the
// background writer; every other change saves at once and takes the waiting entries along; flush() and the end
// of the store write them too.
TEST_F(ConfigStoreTest, HistorySavesWaitForTheIntervalButOtherChangesDoNot) {
  auto store = open();
  // An hour keeps the background writer out of this test: what reaches the file comes from the
  // calls below.
  store->set_history_save_interval(std::chrono::hours(1));
  mark_file();
  // The fresh file written while opening does not start the interval; otherwise this entry would
  // have to wait too.
  const ReceivedItem first = store->add_received_file("/f/1", 1, "x");
  ASSERT_TRUE(file_written()) << "the first entry of a burst is saved at once";
  mark_file();
  store->add_received_file("/f/2", 2, "x");
  EXPECT_FALSE(file_written()) << "history entries within the interval are written together later";

  // Each save writes the complete state, so the entry that waited goes to disk together with the
  // peer.
  store->add_peer(Peer{"A", "a", "t", "android", "android", "", 8765});
  ASSERT_TRUE(file_written()) << "a pairing is saved at once";
  EXPECT_EQ(read_config()["received_files"].size(), 2u) << "and takes the waiting entries along";

  store->add_received_file("/f/3", 3, "x");
  // Set after the entry was added: it only waits, since the pairing has just been saved, so the
  // marker stays until flush().
  mark_file();
  store->flush();
  ASSERT_TRUE(file_written());
  EXPECT_EQ(read_config()["received_files"].size(), 3u);
  mark_file();
  store->flush();
  EXPECT_FALSE(file_written()) << "nothing waits, nothing is written";

  store->add_received_file("/f/4", 4, "x");
  store->update([](Settings& settings) { settings.clipboard_auto = false; });  // a setting, saved as every other
  EXPECT_EQ(read_config()["received_files"].size(), 4u);

  store->add_received_file("/f/5", 5, "x");
  // Destroys the store, whose end must write /f/5; the file is read only after that.
  store.reset();
  const ojson written = read_config();
  ASSERT_EQ(written["received_files"].size(), 5u) << "the end of the store writes what waits";
  // Newest first, so the first of the five entries is at index 4.
  EXPECT_EQ(written["received_files"][4]["item_id"], first.item_id);
}

TEST_F(ConfigStoreTest, TheBackgroundWriterSavesWaitingEntriesAfterTheInterval) {
  auto store = open();
  store->set_history_save_interval(std::chrono::milliseconds(50));
  // 20 entries stay below the limit of 50, so none is cut and the count in the file can reach
  // exactly 20.
  for (int i = 0; i < 20; ++i) store->add_received_file("/f/" + std::to_string(i), i, "x");
  EXPECT_TRUE(test::eventually([&] { return saved_entries() == 20u; }));
  // Long after the last save, a single entry is written at once.
  std::this_thread::sleep_for(std::chrono::milliseconds(60));
  // Nothing waits any more at this point, so the background writer has no reason to replace the
  // marker; only the next entry can.
  mark_file();
  store->add_received_file("/f/20", 20, "x");
  EXPECT_TRUE(file_written());
}

// A background save that fails (a reader holding the file on Windows, a folder gone for a moment) loses nothing:
// the entries are tried again after the interval without another received file, and at the end of the store.
TEST_F(ConfigStoreTest, AFailedBackgroundSaveIsTriedAgainAndAtTheEnd) {
  // Both rounds share one home, so the folder of the first is removed before the second opens its
  // store.
  for (const bool until_the_end : {false, true}) {
    SCOPED_TRACE(until_the_end ? "blocked until the end" : "blocked for a while");
    fs::remove_all(folder());
    auto store = open();
    // A long interval while the entries are added, so that none of them is saved at once however slow the disk.
    store->set_history_save_interval(std::chrono::hours(1));
    store->add_received_file("/f/0", 0, "x");  // saved at once
    // A folder where the temporary file must go makes every save fail, even for root.
    const fs::path blocker = folder() / "config.tmp";
    fs::create_directory(blocker);
    // These four fall into the hour-long interval and only wait. No save is tried here, so nothing
    // throws although the blocker is in place.
    for (int i = 1; i < 5; ++i) store->add_received_file("/f/" + std::to_string(i), i, "x");
    // The shorter interval must also apply to entries that are already waiting.
    store->set_history_save_interval(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the writer has tried and failed
    // Only /f/0, saved before the blocker came. Without this check the test could pass although no
    // save had ever failed.
    EXPECT_EQ(saved_entries(), 1u);
    fs::remove(blocker);
    // The end of the store makes its own attempt once the way is free. The background writer may
    // get there first, and the count is 5 either way.
    if (until_the_end) store.reset();
    EXPECT_TRUE(test::eventually([&] { return saved_entries() == 5u; }));
  }
}

// The crash guarantee, with a real process that dies without any clean-up: the pairing and every history entry
// saved with it or before it survive, only the entries of the last interval are lost, and the file is whole.
TEST_F(ConfigStoreTest, ACrashLosesOnlyTheNewestHistoryEntriesNeverAPairing) {
#ifdef _WIN32
  GTEST_SKIP() << "fork: the child that dies without clean-up needs POSIX processes";
#else
  // Writes the first file and ends that store before the fork. fork() copies only the calling
  // thread, so a store kept open across it would have no background writer in the child.
  open().reset();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = std::make_unique<ConfigStore>(clock);
    // With an hour to wait, the background writer cannot save the last entry before the process
    // ends.
    store->set_history_save_interval(std::chrono::hours(1));
    store->add_received_file("/f/erste", 1, "x");  // saved at once, the ones after it wait
    store->add_received_file("/f/vorher", 1, "x");
    // Saved at once, and takes /f/vorher along. /f/danach comes after it and is still only in
    // memory when the process ends.
    store->add_peer(Peer{"A", "a", "t", "android", "android", "", 8765});
    store->add_received_file("/f/danach", 2, "x");
    std::_Exit(0);  // no destructor, no flush: as if the process were killed here
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // Exit code 0 proves that the child got through all its steps; a child that died earlier would
  // make the checks below meaningless.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  const ojson written = read_config();
  ASSERT_EQ(written["peers"].size(), 1u);
  ASSERT_EQ(written["received_files"].size(), 2u);
  // Newest first: the entry saved along with the pairing stands before the one saved on its own.
  EXPECT_EQ(written["received_files"][0]["path"], "/f/vorher");
  EXPECT_EQ(written["received_files"][1]["path"], "/f/erste");
#endif
}

TEST_F(ConfigStoreTest, AddPeerReplacesInPlaceOrAppends) {
  auto store = open();
  store->add_peer(Peer{"A", "a", "t1", "android", "android", "10.0.0.1", 8765});
  store->add_peer(Peer{"B", "b", "t2", "desktop", "linux", "10.0.0.2", 8765});
  store->add_peer(Peer{"A", "a2", "t3", "android", "android", "10.0.0.9", 8765});
  // Read through a second store, so the replacement is checked on disk and not just in the memory
  // of the first.
  auto peers = open()->peers_snapshot();
  ASSERT_EQ(peers.size(), 2u);
  EXPECT_EQ(peers[0], (Peer{"A", "a2", "t3", "android", "android", "10.0.0.9", 8765}));
  EXPECT_EQ(peers[1].device_id, "B");
  EXPECT_EQ(store->peer("B"), peers[1]);
  // An unknown id gives no value and is no error.
  EXPECT_EQ(store->peer("C"), std::nullopt);
}

// Valid ports are 1 to 65535; any other becomes 8765 instead of being refused. The cases sit on
// both sides of each border: 0 and 1, 65535 and 65536.
TEST_F(ConfigStoreTest, UpdatePeerEndpointStoresValidPortsAndWritesOnlyOnChange) {
  auto store = open();
  store->add_peer(Peer{"A", "a", "t", "android", "android", "10.0.0.1", 8765});

  struct Case {
    int port;
    int stored;
  };
  const std::vector<Case> ports = {{0, 8765}, {70000, 8765}, {-1, 8765}, {65536, 8765}, {1, 1}, {65535, 65535}};
  std::string ip = "10.0.0.1";
  for (const Case& c : ports) {
    SCOPED_TRACE(c.port);
    ip = ip == "10.0.0.1" ? "10.0.0.2" : "10.0.0.1";  // a change every time, so that the file is written
    mark_file();
    store->update_peer_endpoint("A", ip, c.port);
    EXPECT_TRUE(file_written());
    EXPECT_EQ(store->peer("A")->port, c.stored);
    EXPECT_EQ(read_config()["peers"][0]["port"], c.stored);
    EXPECT_EQ(read_config()["peers"][0]["ip"], ip);
  }

  // The loop ended with port 65535, so this is the endpoint now stored. One marker serves the
  // three calls that follow, because none of them may write.
  const Peer before = *store->peer("A");
  mark_file();
  store->update_peer_endpoint("A", before.ip, before.port);
  EXPECT_FALSE(file_written()) << "unchanged endpoint";
  store->update_peer_endpoint("nicht-da", "10.9.9.9", 1234);
  EXPECT_FALSE(file_written()) << "unknown id";
  // An empty ip makes the whole call do nothing: the port 1234 is not taken over either, as the
  // comparison with before shows.
  store->update_peer_endpoint("A", "", 1234);
  EXPECT_FALSE(file_written()) << "empty ip";
  EXPECT_EQ(*store->peer("A"), before);

  // An out-of-range port equal to the default after mapping is no change either.
  store->update_peer_endpoint("A", before.ip, 8765);
  // Set only now, because the call above really changed the port from 65535 to 8765 and wrote the
  // file.
  mark_file();
  // 0 becomes 8765 first and is compared with the stored port afterwards. A comparison with the
  // raw 0 would see a change and write for nothing.
  store->update_peer_endpoint("A", before.ip, 0);
  EXPECT_FALSE(file_written());
}

// Writes even for an unknown id. Other tests rely on this and call it with such an id just to
// cause a save.
TEST_F(ConfigStoreTest, RemovePeerAlwaysWrites) {
  auto store = open();
  store->add_peer(Peer{"A", "a", "t", "android", "android", "", 8765});
  mark_file();
  store->remove_peer("nicht-da");
  EXPECT_TRUE(file_written());
  EXPECT_TRUE(store->has_peers());
  store->remove_peer("A");
  EXPECT_FALSE(store->has_peers());
  EXPECT_EQ(read_config()["peers"], ojson::array());
}

TEST_F(ConfigStoreTest, GoldenFilePinsTheExactBytes) {
  // Another layout, other key order, text numbers and an unknown key: all normalised on writing.
  write_config(
      R"({"peers":[{"port":8765,"ip":"192.168.1.23","platform":"android","role":"android",)"
      R"("token":"tok_ABC-123_xyz","name":"Pixel 8 \u00b7 Anna","device_id":"3c6f1e2a-8d4b-4f7a-b1c2-9e8d7f6a5b4c"},)"
      R"({"device_id":"a1b2c3d4-0000-4000-8000-000000000002","name":"Laptop","token":"t2","role":"desktop",)"
      R"("port":"9000"}],"unbekannt":1,)"
      R"("received_files":[{"received_at":1712345678.123456,"peer":"Pixel 8 · Anna","size":21474836480,)"
      R"("path":"/home/jürgen/Downloads/Zephyrdrop/Straße „Süd“ – 😀.pdf","item_id":"0123456789abcdef0123456789abcdef"},)"
      R"({"item_id":"fedcba9876543210fedcba9876543210","path":"/tmp/a\"b\\c\tz.txt","received_at":0}],)"
      R"("clipboard_auto":false,"autostart_prompt_generation":"2024-05","autostart_prompted":1,)"
      R"("device_name":"J\u00fcrgens B\u00fcro-PC \u2713","device_id":"5f0c2a9e-3b1d-4c6e-9a7f-0123456789ab",)"
      R"("protocol":5})");
  auto store = open();
  // Needed because the file already has protocol 5: opening alone would leave the hand-made layout
  // as it is.
  store->save();
  // Each system writes its own line ends: CR LF on Windows, LF elsewhere.
#ifdef _WIN32
  const char* golden_name = "config_golden_windows.json";
#else
  const char* golden_name = "config_golden.json";
#endif
  // Any intended change of the layout, the key order or the number format has to be made in both
  // golden files too.
  const std::string golden = test::read_file(test::source_dir() / "tests" / "storage" / "data" / golden_name);
  EXPECT_EQ(test::read_file(config()), golden);
  // serialize() gives the exact text of the file, including the line ends of the system.
  EXPECT_EQ(store->serialize(), golden);

  // Loading the written file and saving again changes nothing.
  auto reopened = open();
  // The written form is stable: reading it and writing it again gives the same bytes, so repeated
  // saves never drift.
  reopened->save();
  EXPECT_EQ(test::read_file(config()), golden);
}

TEST_F(ConfigStoreTest, FilesArePrivateEvenWithAPermissiveUmaskOrAStaleTemporaryFile) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX permission bits and umask; Windows files take the profile folder's access rights";
#else
  // With a umask of 0 no permission bits are taken away, so a private file can only come from the
  // store itself. The umask belongs to the whole process and is put back right after opening.
  mode_t old_umask = ::umask(0);
  fs::create_directories(folder());
  ::chmod(folder().c_str(), 0700);
  // Opening an existing file for writing keeps its mode. If the store relied on the mode given at
  // creation, the 0644 of this leftover would end up on config.json.
  test::write_file(folder() / "config.tmp", "alter Rest einer abgebrochenen Sicherung");
  ::chmod((folder() / "config.tmp").c_str(), 0644);
  auto store = open();
  ::umask(old_umask);
  struct stat st {};
  ASSERT_EQ(::stat(config().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The leftover was used up or replaced by the save and not left lying beside the new file.
  EXPECT_FALSE(fs::exists(folder() / "config.tmp"));
  EXPECT_EQ(read_config()["device_id"], store->identity().device_id);
#endif
}

// add_peer() reports the failed save by an exception but keeps the new peer in memory, unlike
// add_received_file(), which takes its entry back.
TEST_F(ConfigStoreTest, FailedWriteKeepsTheChangeInMemoryAndTheOldFile) {
  auto store = open();
  const std::string before = test::read_file(config());
  fs::create_directory(folder() / "config.tmp");  // the temporary file cannot be opened for writing

  try {
    store->add_peer(Peer{"A", "a", "t", "android", "android", "", 8765});
    // Returns from the test and throws nothing, so the handler below does not catch it.
    FAIL() << "no failure";
  } catch (const std::system_error& e) {
#ifdef _WIN32
    // Windows refuses to open a folder as a file with "access denied", in the system's own words.
    EXPECT_EQ(e.code(), std::error_code(ERROR_ACCESS_DENIED, std::system_category()));
    EXPECT_NE(std::string(e.what()).find(std::system_category().message(ERROR_ACCESS_DENIED)), std::string::npos)
        << e.what();
#else
    // Compared with a portable error condition, so it does not matter which category the code was
    // made with.
    EXPECT_EQ(e.code(), std::errc::is_a_directory);
    EXPECT_NE(std::string(e.what()).find(std::generic_category().message(EISDIR)), std::string::npos) << e.what();
#endif
    // The message has to name the file concerned as well as the system's reason.
    EXPECT_NE(std::string(e.what()).find("config.tmp"), std::string::npos) << e.what();
  }
  EXPECT_TRUE(store->peer("A").has_value());
  EXPECT_EQ(test::read_file(config()), before);

  // Once the obstacle is gone the next save writes everything, including the earlier change.
  fs::remove(folder() / "config.tmp");
  // An unknown id changes nothing but still saves, and that save carries the peer added earlier.
  store->remove_peer("nicht-da");
  EXPECT_EQ(read_config()["peers"].size(), 1u);
}

// An upload whose entry cannot be saved fails and its file goes: the entry must not reach the file later.
TEST_F(ConfigStoreTest, FailedSaveOfANewHistoryEntryForgetsIt) {
  // A full history of 50, so that the new entry pushes out old49. Taking the new entry back is
  // then not enough: the one pushed out must return as well.
  ojson entries = ojson::array();
  for (int i = 0; i < 50; ++i) entries.push_back({{"item_id", "old" + std::to_string(i)}, {"path", "/f"}});
  auto store = open_with(entries, ojson::array());
  const std::string before = test::read_file(config());
  fs::create_directory(folder() / "config.tmp");

  // The first entry after opening is saved at once, so the failure reaches the caller here instead
  // of showing up later in the background writer.
  EXPECT_THROW(store->add_received_file("/neu/gescheitert.bin", 5, "Handy"), std::system_error);
  ASSERT_EQ(store->snapshot().received_files.size(), 50u);
  EXPECT_EQ(store->snapshot().received_files.front().item_id, "old0");
  EXPECT_EQ(store->snapshot().received_files.back().item_id, "old49") << "the oldest entry must come back";
  EXPECT_EQ(test::read_file(config()), before);

  fs::remove(folder() / "config.tmp");
  store->remove_peer("nicht-da");  // any later save
  const ojson written = read_config();
  ASSERT_EQ(written["received_files"].size(), 50u);
  EXPECT_EQ(written["received_files"][0]["item_id"], "old0");
  EXPECT_EQ(written["received_files"][49]["item_id"], "old49");
  // Searches the whole text for a part of the failed file's name, so it would be found in any
  // field.
  EXPECT_EQ(written.dump().find("gescheitert"), std::string::npos);
}

// A failed save of a change leaves the settings as the caller chose: as on disk, or changed for this run. Either
// way a history entry that waited for its save is kept and written by the next save.
TEST_F(ConfigStoreTest, FailedUpdateRollsBackOrKeepsTheChangeAsAsked) {
  const struct {
    const char* what;
    ConfigStore::OnSaveFailure on_failure;
    // A fresh store has clipboard_auto true and the update sets it to false: rolled back means
    // true, kept means false.
    bool clipboard_auto_after;
  } cases[] = {
      {"rolled back", ConfigStore::OnSaveFailure::roll_back, true},
      {"kept for this run", ConfigStore::OnSaveFailure::keep_for_this_run, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(folder());
    auto store = open();
    store->set_history_save_interval(std::chrono::hours(1));
    store->add_received_file("/f/1", 1, "x");
    // Must not be in the file yet, or the test could not show that a waiting entry outlives the
    // failed update.
    store->add_received_file("/f/2", 2, "x");  // waits for the interval
    const std::string before = test::read_file(config());
    fs::create_directory(folder() / "config.tmp");  // every save fails

    // The exception comes in both modes; the mode only decides what stays in memory.
    EXPECT_THROW(store->update([](Settings& settings) { settings.clipboard_auto = false; }, c.on_failure),
                 std::system_error);
    const Settings now = store->snapshot();
    EXPECT_EQ(now.clipboard_auto, c.clipboard_auto_after);
    EXPECT_EQ(now.received_files.size(), 2u);
    EXPECT_EQ(test::read_file(config()), before);

    fs::remove(folder() / "config.tmp");
    // Writes because an entry still waits. It saves the complete state, so a change kept for this
    // run now reaches the disk too.
    store->flush();
    const ojson written = read_config();
    EXPECT_EQ(written["clipboard_auto"], c.clipboard_auto_after);
    EXPECT_EQ(written["received_files"].size(), 2u) << "the waiting entry survives the failed update";
  }
}

TEST_F(ConfigStoreTest, FailedRenameIsReported) {
  auto store = open();
  // A folder takes the place of config.json while config.tmp stays free. So the temporary file is
  // written in full and only the last step, putting it in place, fails.
  fs::remove(config());
  fs::create_directories(config() / "blockiert");  // a non-empty folder cannot be replaced by a file
  EXPECT_THROW(store->save(), std::system_error);
  // Keeping the change matters for the last check: memory and temporary file then both have
  // clipboard_auto false. A roll-back would put memory back to true and the texts would differ.
  EXPECT_THROW(store->update([](Settings& settings) { settings.clipboard_auto = false; },
                             ConfigStore::OnSaveFailure::keep_for_this_run),
               std::system_error);
  // The text that could not be put in place is complete in the temporary file.
  EXPECT_EQ(test::read_file(folder() / "config.tmp"), store->serialize());
}

TEST_F(ConfigStoreTest, SettingsFolderThatCannotBeCreatedFailsTheConstruction) {
  // Makes the folders above, then puts a plain file where a folder on the way to the settings has
  // to be.
  fs::create_directories(test::settings_base_in(home).parent_path());
  test::write_file(test::settings_base_in(home), "eine Datei, kein Ordner");
  EXPECT_THROW(open(), std::system_error);
}

TEST_F(ConfigStoreTest, ConcurrentChangesAllReachTheFile) {
  auto store = open();
  // 4 threads with 8 rounds each add 32 peers and 32 entries. That is below the history limit of
  // 50, so nothing is cut and the counts must match exactly.
  constexpr int THREADS = 4;
  constexpr int EACH = 8;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.reserve(THREADS);
  for (int t = 0; t < THREADS; ++t) {
    threads.emplace_back([&, t] {
      // An exception that left a thread would end the whole test program, so it is counted here
      // and checked after the join.
      try {
        for (int i = 0; i < EACH; ++i) {
          std::string id = "p" + std::to_string(t) + "-" + std::to_string(i);
          store->add_peer(Peer{id, "n", "tok", "android", "android", "", 8765});
          store->add_received_file("/f/" + id, i, "x");
          // Closes each round with a real change, from an empty ip to a set one, and therefore
          // with a save at once that takes the waiting history entry along. That is why no flush()
          // is needed before reopening.
          store->update_peer_endpoint(id, "10.0.0." + std::to_string(t + 1), 9000 + i);
        }
      } catch (...) {
        ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  auto reopened = open();
  EXPECT_EQ(reopened->peers_snapshot().size(), static_cast<std::size_t>(THREADS * EACH));
  EXPECT_EQ(reopened->snapshot().received_files.size(), static_cast<std::size_t>(THREADS * EACH));
  // The order depends on how the threads ran, so no fixed order is expected, just that memory and
  // file agree.
  EXPECT_EQ(reopened->serialize(), store->serialize());
}

TEST(RandomIds, AreVersionFourUuidsInBothForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 500; ++i) {
    std::string uuid = random_uuid();
    std::string hex = random_hex_id();
    ASSERT_TRUE(std::regex_match(uuid, UUID)) << uuid;
    ASSERT_TRUE(std::regex_match(hex, HEX_ID)) << hex;
    seen.insert(uuid);
    seen.insert(hex);
  }
  // 500 rounds with one id of each form; a single repeat would make the set smaller than 1000.
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(DeviceName, IsTheHostName) {
  char buffer[256] = {};
  // One byte less than the buffer has, so the zero at its end stays and the text is terminated
  // even if the name is cut.
  ASSERT_EQ(gethostname(buffer, sizeof(buffer) - 1), 0);
  std::string host(buffer);
#ifdef _WIN32
  EXPECT_EQ(default_device_name(), host.empty() ? "Windows-PC" : host);
#else
  // An empty host name falls back to a fixed name for the system, so a device is never without
  // one.
  EXPECT_EQ(default_device_name(), host.empty() ? "Linux-PC" : host);
#endif
}

}  // namespace
}  // namespace zd
