#pragma once
// This device's pairing code: its value, its expiry and the wrong guesses against it.
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/clock.h"
#include "common/event_channel.h"

namespace zd {

struct RuntimeTestAccess;

class PairCodeBook {
 public:
  PairCodeBook(const Clock& clock, EventChannel& events, int max_wrong_attempts);

  // A fresh random code for PAIR_CODE_LIFETIME with a fresh allowance of guesses; announced as ev::PairCode.
  std::string renew();

  struct State {
    std::string code;
    double expires = 0.0;  // wall clock
  };
  State current() const;
  bool available() const;
  int wrong_attempts() const;

  enum class Check { wrong_code, kept, paired };
  // The check of a code and the renewal after a pairing as one step, so that one code pairs one device.
  // A right code hands the decision to `pair`, under the book's lock: true when it paired (the code is then
  // renewed), false when the request lacks what a pairing needs (the code stays). A failure inside `pair`
  // passes on and keeps the code. A wrong code counts; too many lock the code until the next renewal.
  Check redeem(const std::string& code, const std::function<bool()>& pair);

  // For the code-keyed exchange, where only the keys show later whether the other side knew the code: the
  // current code, its guess counted as wrong at once (redeem() with it then pairs and renews the code), or
  // nothing when it has expired or is locked. So a guess that is never confirmed still counts.
  std::optional<std::string> take_guess();
  // A taken guess turned out wrong: locks the code when the allowance is used up.
  void settle_wrong_guess();

 private:
  friend struct RuntimeTestAccess;
  std::string renew_locked();
  void lock_when_exhausted_locked();

  const Clock& clock_;
  EventChannel& events_;
  const int max_wrong_attempts_;
  // May be held while the store saves (inside `pair`); the store never calls back into the book.
  mutable std::mutex mutex_;
  std::string code_;
  double expires_ = 0.0;
  int wrong_attempts_ = 0;
};

// Equal byte strings (codes, tokens), compared without a timing dependence on where they differ.
bool same_secret(const std::string& a, const std::string& b);

}  // namespace zd
