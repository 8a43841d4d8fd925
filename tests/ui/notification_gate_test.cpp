// Keeping tray notifications apart: what is shown at once, what is held and summed up, and when.
#include "ui/notification_gate.h"

#include <gtest/gtest.h>

namespace zd {
namespace {

using namespace std::chrono_literals;
using Clock = NotificationGate::Clock;

const Clock::time_point t0 = Clock::time_point{} + 1000s;

TEST(NotificationGate, ABurstShowsTheFirstAtOnceAndTheRestAsOneSummaryAfterTheInterval) {
  NotificationGate gate(3s);
  ASSERT_TRUE(gate.offer("Ping", "p0", t0));
  for (int i = 1; i < 500; ++i) EXPECT_FALSE(gate.offer("Ping", "p" + std::to_string(i), t0 + i * 1ms));
  ASSERT_TRUE(gate.next_due());
  EXPECT_EQ(*gate.next_due(), t0 + 3s);
  EXPECT_TRUE(gate.due(t0 + 2999ms).empty());
  const auto notes = gate.due(t0 + 3s);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Ping");
  EXPECT_EQ(notes[0].text, "499 Meldungen · zuletzt: p499");
  EXPECT_FALSE(gate.next_due());
  EXPECT_TRUE(gate.due(t0 + 60s).empty());
  // The summary counts as shown: the next one waits for its own interval.
  EXPECT_FALSE(gate.offer("Ping", "später", t0 + 4s));
  EXPECT_EQ(*gate.next_due(), t0 + 6s);
  const auto single = gate.due(t0 + 6s);
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].text, "später");  // one held notification is shown as it is
}

TEST(NotificationGate, SpacedNotificationsAreAllShownAtOnce) {
  NotificationGate gate(3s);
  for (auto at : {t0, t0 + 3s, t0 + 10s, t0 + 13s}) EXPECT_TRUE(gate.offer("Ping", "p", at));
  EXPECT_FALSE(gate.next_due());
}

TEST(NotificationGate, TitlesAreKeptApartIndependently) {
  NotificationGate gate(3s);
  EXPECT_TRUE(gate.offer("Ping", "a", t0));
  EXPECT_FALSE(gate.offer("Ping", "b", t0 + 1s));
  EXPECT_TRUE(gate.offer("Zephyrdrop", "Tray", t0 + 1s));
  EXPECT_EQ(*gate.next_due(), t0 + 3s);
  const auto notes = gate.due(t0 + 5s);
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0].title, "Ping");
}

TEST(NotificationGate, SummaryTexts) {
  struct Case {
    int count;
    const char* text;
  } cases[] = {{0, "x"}, {1, "x"}, {2, "2 Meldungen · zuletzt: x"}, {30000, "30000 Meldungen · zuletzt: x"}};
  for (const Case& c : cases) EXPECT_EQ(NotificationGate::summary("x", c.count), c.text) << c.count;
}

}  // namespace
}  // namespace zd
