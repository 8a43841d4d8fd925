// The device chooser's rules without a window: the labels of both choosers and a choice that follows the device.
#include "ui/device_chooser.h"

#include <gtest/gtest.h>

#include <QComboBox>
#include <QStringList>

#include "ui/bound_value.h"
#include "ui_fixture.h"

namespace zd {
namespace {

// Checks how seen devices become chooser entries and how a choice survives changes to the list.
// The first group of tests feeds hand-built devices to target_choices and pair_choices and
// compares the resulting labels. The second group gets a fresh DeviceChooser per test: set_choices
// fills it, select or the bound value makes the choice, and selected_id reads it back as a device
// id. Only the last test attaches a combo box.
SeenDevice device(const std::string& id, const std::string& name, const std::string& platform, const std::string& ip,
                  bool paired, std::optional<double> last_seen = 100.0) {
  SeenDevice d;
  d.device_id = id;
  d.name = name;
  d.platform = platform;
  d.ip = ip;
  d.paired = paired;
  d.last_seen = last_seen;
  return d;
}

// Keeps the order of the choices, so each comparison with an expected list checks the order of the
// entries as well as their text.
QStringList labels_of(const std::vector<DeviceChoice>& choices) {
  QStringList labels;
  for (const DeviceChoice& choice : choices) labels << choice.label;
  return labels;
}

TEST(DeviceLabels, TheTargetChooserListsThePairedDevicesWithTheirAddress) {
  const std::vector<DeviceChoice> choices = target_choices({device("a", "Handy", "android", "192.168.178.40", true),
                                                            device("b", "Fremd", "linux", "192.168.178.41", false),
                                                            device("c", "Laptop", "windows", "", true)});
  EXPECT_EQ(labels_of(choices), (QStringList{"Handy · Android · 192.168.178.40", "Laptop · Windows · IP unbekannt"}));
  // The unpaired "b" is dropped, so index 1 is the third input; this catches labels and ids
  // drifting apart after filtering.
  EXPECT_EQ(choices[1].device_id, "c");
}

TEST(DeviceLabels, ThePairingChooserMarksTheNewestOfADeviceSeenUnderSeveralIds) {
  // The unpaired Linux entries have last_seen 50, 90 and none, so only the one with 90 is marked
  // NEU. The paired entry's 500 would beat it if it counted. Entries keep their input order.
  const std::vector<DeviceChoice> choices = pair_choices({device("old", "Anna", "linux", "10.0.0.5", false, 50.0),
                                                          device("paired", "Anna", "linux", "10.0.0.7", true, 500.0),
                                                          device("new", "Anna", "linux", "10.0.0.6", false, 90.0),
                                                          device("never", "Anna", "linux", "", false, std::nullopt),
                                                          device("phone", "Anna", "android", "10.0.0.8", false, 10.0)});
  // The paired one is not offered and takes no part; one of its own kind gets no mark.
  EXPECT_EQ(labels_of(choices), (QStringList{"Anna · Linux · 10.0.0.5", "Anna · Linux · NEU · 10.0.0.6",
                                             "Anna · Linux · IP unbekannt", "Anna · Android · 10.0.0.8"}));
}

TEST(DeviceLabels, ThePairingChooserOffersAPairedDeviceHeardAtANewAddressThere) {
  SeenDevice moved = device("moved", "Handy", "android", "10.0.0.7", true, 100.0);
  moved.unconfirmed = SeenDevice::Sighting{"10.0.0.9", 8765, 120.0};
  // Only the port differs here, and the sighting at 101 is later than last_seen 100, so this
  // counts as a new address too. The label spells out port 9100, while 8765 is left off the entry
  // above it.
  SeenDevice moved_port = device("port", "Tablet", "android", "10.0.0.3", true, 100.0);
  moved_port.unconfirmed = SeenDevice::Sighting{"10.0.0.3", 9100, 101.0};
  // Heard at home since it was noted elsewhere: it has not moved.
  SeenDevice home = device("home", "Laptop", "linux", "10.0.0.4", true, 130.0);
  // The sighting at 120 is older than last_seen 130, so this paired device is not offered at all.
  home.unconfirmed = SeenDevice::Sighting{"10.0.0.10", 8765, 120.0};
  const std::vector<DeviceChoice> choices =
      pair_choices({moved, moved_port, home, device("new", "Anna", "linux", "10.0.0.6", false)});
  EXPECT_EQ(labels_of(choices),
            (QStringList{"Handy · Android · gekoppelt, neue Adresse · 10.0.0.9",
                         "Tablet · Android · gekoppelt, neue Adresse · 10.0.0.3:9100", "Anna · Linux · 10.0.0.6"}));
  EXPECT_EQ(choices[0].device_id, "moved");
}

class Chooser : public ::testing::Test {
 protected:
  DeviceChooser chooser;
  // The two ids differ in their last six characters, the part a repeated label gets as its suffix.
  const std::string id1 = "11111111-0000-4000-8000-0000001234ab";
  const std::string id2 = "22222222-0000-4000-8000-0000005678cd";
};

TEST_F(Chooser, ALabelTakenTwiceGetsTheEndOfItsDeviceId) {
  // The bound value holds a label, so two equal labels could not tell the devices apart. The first
  // keeps the plain text and only the second is extended.
  chooser.set_choices({{"Box · Linux · 10.0.0.5", id1}, {"Box · Linux · 10.0.0.5", id2}});
  EXPECT_EQ(chooser.labels(), (QStringList{"Box · Linux · 10.0.0.5", "Box · Linux · 10.0.0.5 · 5678cd"}));
  EXPECT_TRUE(chooser.select(id2));
  EXPECT_EQ(chooser.value()->get(), "Box · Linux · 10.0.0.5 · 5678cd");
  EXPECT_EQ(chooser.selected_id(), id2);
}

TEST_F(Chooser, TheChoiceFollowsTheDeviceNotItsLabel) {
  chooser.set_choices({{"Anna · 10.0.0.5", id1}, {"Berta · 10.0.0.6", id2}});
  EXPECT_EQ(chooser.selected_id(), id1) << "without a choice the first entry is chosen";
  ASSERT_TRUE(chooser.select(id2));
  // Berta moved and comes first now: still chosen, under her new label.
  chooser.set_choices({{"Berta · 10.0.0.9", id2}, {"Anna · 10.0.0.5", id1}});
  EXPECT_EQ(chooser.value()->get(), "Berta · 10.0.0.9");
  // Gone: the first entry is chosen; nothing listed: nothing chosen.
  chooser.set_choices({{"Anna · 10.0.0.5", id1}});
  EXPECT_EQ(chooser.selected_id(), id1);
  chooser.set_choices({});
  EXPECT_EQ(chooser.selected_id(), std::nullopt);
  EXPECT_EQ(chooser.value()->get(), QString());
  EXPECT_FALSE(chooser.select(id1));
}

TEST_F(Chooser, ClearingTheSelectionKeepsTheEntriesAndAResetForgetsBoth) {
  chooser.set_choices({{"Anna", id1}, {"Berta", id2}});
  // Unlike set_choices, clearing does not fall back to the first entry.
  chooser.clear_selection();
  EXPECT_EQ(chooser.selected_id(), std::nullopt);
  EXPECT_EQ(chooser.labels().size(), 2);
  // An unknown label chosen by hand is no choice.
  chooser.value()->set("Cäsar");
  EXPECT_EQ(chooser.selected_id(), std::nullopt);
  chooser.reset();
  EXPECT_TRUE(chooser.labels().isEmpty());
  EXPECT_EQ(chooser.value()->get(), QString());
}

TEST_F(Chooser, AnAttachedWidgetShowsTheEntriesAndTheChoice) {
  // Qt requires a QApplication to exist before any widget is constructed, so this must precede the
  // combo box.
  test::ensure_qapplication();
  QComboBox combo;
  chooser.attach(&combo);
  chooser.set_choices({{"Anna", id1}, {"Berta", id2}});
  ASSERT_EQ(combo.count(), 2);
  EXPECT_EQ(combo.currentText(), "Anna");
  chooser.select(id2);
  EXPECT_EQ(combo.currentText(), "Berta");
  // A choice by the user is the chooser's choice.
  combo.setCurrentIndex(0);
  // Qt emits activated only for user interaction, not for setCurrentIndex, so the test emits it by
  // hand, after the index has changed.
  emit combo.activated(0);
  EXPECT_EQ(chooser.selected_id(), id1);
}

}  // namespace
}  // namespace zd
