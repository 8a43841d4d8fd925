/*
 * Draws, redeems and locks pairing codes on a clock that the tests move, and checks what is
 * returned, kept and announced. A redemption takes a code and a step; the step runs only if the
 * code is right, unexpired and not locked, and its result decides whether a new code is drawn.
 * Book and tests share the clock and the event channel, so a test drains the channel before it
 * counts events.
 */
#include "service/pair_codes.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <variant>
#include <vector>

#include "common/clock.h"
#include "common/constants.h"
#include "common/event_channel.h"

namespace zd {
namespace {

class PairCodes : public ::testing::Test {
 protected:
  std::vector<Event> drain() {
    std::vector<Event> all;
    while (auto event = events.try_take()) all.push_back(std::move(*event));
    return all;
  }
  // Clock and channel must stay declared before the book, which is built from them.
  ManualClock clock;
  EventChannel events;
  // The 3 is the number of wrong attempts that locks a code.
  PairCodeBook book{clock, events, 3};
};

TEST_F(PairCodes, RenewalDrawsSixDigitsForTheLifetimeAndAnnouncesThem) {
  const std::string code = book.renew();
  ASSERT_EQ(code.size(), 6u);
  EXPECT_EQ(code.find_first_not_of("0123456789"), std::string::npos);
  EXPECT_EQ(book.current().code, code);
  EXPECT_EQ(book.current().expires, clock.wall() + PAIR_CODE_LIFETIME);
  const auto all = drain();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(std::get<ev::PairCode>(all[0]).code, code);
}

// One call checks the code and, after a pairing, renews it; what the pairing step decides or throws decides the
// rest.
TEST_F(PairCodes, RedeemOutcomes) {
  enum class Step { pairs, declines, fails };
  // Each case starts with one wrong attempt. A pairing resets the count to 0, a declined step
  // leaves it at 1 and a wrong code raises it to 2. With an expired code it stays at 1, because
  // such attempts are not counted.
  const struct {
    const char* what;
    bool right_code;
    bool expired;
    Step step;
    PairCodeBook::Check check;
    bool step_ran;
    bool renewed;
    int wrong_attempts;
  } cases[] = {
      {"right code, paired", true, false, Step::pairs, PairCodeBook::Check::paired, true, true, 0},
      {"right code, declined", true, false, Step::declines, PairCodeBook::Check::kept, true, false, 1},
      {"wrong code", false, false, Step::pairs, PairCodeBook::Check::wrong_code, false, false, 2},
      {"right code, expired", true, true, Step::pairs, PairCodeBook::Check::wrong_code, false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string code = book.renew();
    // Picks a code that is sure to differ from the random one.
    const std::string other = code == "000000" ? "000001" : "000000";
    // One wrong attempt before, to see whether the outcome resets, keeps or adds to it.
    ASSERT_EQ(book.redeem(other, [] { return true; }), PairCodeBook::Check::wrong_code);
    // Advancing by exactly the lifetime is enough: the code is no longer valid at the moment of
    // expiry.
    if (c.expired) clock.advance(PAIR_CODE_LIFETIME);
    drain();
    bool ran = false;
    const auto check = book.redeem(c.right_code ? code : other, [&] {
      ran = true;
      return c.step == Step::pairs;
    });
    EXPECT_EQ(check, c.check);
    EXPECT_EQ(ran, c.step_ran);
    EXPECT_EQ(book.current().code != code, c.renewed);
    EXPECT_EQ(book.wrong_attempts(), c.wrong_attempts);
    EXPECT_EQ(drain().size(), c.renewed ? 1u : 0u) << "only a renewal is announced";
  }
}

TEST_F(PairCodes, AFailedPairingKeepsTheCode) {
  const std::string code = book.renew();
  // The exception passes through redeem to the caller, and the code stays usable for another try.
  EXPECT_THROW(book.redeem(code, []() -> bool { throw std::runtime_error("Speichern fehlgeschlagen"); }),
               std::runtime_error);
  EXPECT_EQ(book.current().code, code);
  EXPECT_TRUE(book.available());
  EXPECT_EQ(book.redeem(code, [] { return true; }), PairCodeBook::Check::paired) << "the lock was released";
}

TEST_F(PairCodes, TooManyWrongAttemptsLockTheCodeOnce) {
  const std::string code = book.renew();
  const std::string wrong = code == "000000" ? "000001" : "000000";
  drain();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(book.redeem(wrong, [] { return true; }), PairCodeBook::Check::wrong_code);
  EXPECT_FALSE(book.available());
  // The fourth attempt has the right digits but comes after the lock, so it is treated as a wrong
  // code.
  EXPECT_EQ(book.redeem(code, [] { return true; }), PairCodeBook::Check::wrong_code) << "locked";
  const auto all = drain();
  ASSERT_EQ(all.size(), 2u) << "announced once, however many guesses follow";
  EXPECT_EQ(std::get<ev::Log>(all[0]).text, "Kopplungscode nach zu vielen Fehlversuchen gesperrt.");
  EXPECT_EQ(std::get<ev::PairCodeLocked>(all[1]).code, code);
  book.renew();
  EXPECT_TRUE(book.available());
  EXPECT_EQ(book.wrong_attempts(), 0);
}

}  // namespace
}  // namespace zd
