#include "service/pair_codes.h"

#include <sodium.h>

#include <cstdio>

#include "common/constants.h"

namespace zd {
bool same_secret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

PairCodeBook::PairCodeBook(const Clock& clock, EventChannel& events, int max_wrong_attempts)
    : clock_(clock), events_(events), max_wrong_attempts_(max_wrong_attempts) {}

std::string PairCodeBook::renew() {
  std::lock_guard lock(mutex_);
  return renew_locked();
}

std::string PairCodeBook::renew_locked() {
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(randombytes_uniform(1000000)));
  code_ = text;
  expires_ = clock_.wall() + PAIR_CODE_LIFETIME;
  wrong_attempts_ = 0;  // a fresh code gets a fresh allowance of guesses
  // Posted under the lock, so that the window learns the codes in the order they were made.
  events_.post(ev::PairCode{code_});
  return code_;
}

PairCodeBook::State PairCodeBook::current() const {
  std::lock_guard lock(mutex_);
  return {code_, expires_};
}

bool PairCodeBook::available() const {
  std::lock_guard lock(mutex_);
  return clock_.wall() < expires_;
}

int PairCodeBook::wrong_attempts() const {
  std::lock_guard lock(mutex_);
  return wrong_attempts_;
}

PairCodeBook::Check PairCodeBook::redeem(const std::string& code, const std::function<bool()>& pair) {
  std::lock_guard lock(mutex_);
  if (clock_.wall() >= expires_) {
    // Expired or already locked: refused without counting, so the lock is announced only once.
    return Check::wrong_code;
  }
  if (!same_secret(code, code_)) {
    // Six digits fall to guessing quickly; a code survives only a few wrong attempts, from anyone.
    ++wrong_attempts_;
    lock_when_exhausted_locked();
    return Check::wrong_code;
  }
  if (!pair()) return Check::kept;
  renew_locked();
  return Check::paired;
}

void PairCodeBook::lock_when_exhausted_locked() {
  if (wrong_attempts_ < max_wrong_attempts_ || clock_.wall() >= expires_) return;
  expires_ = 0.0;
  events_.post(ev::Log{"Kopplungscode nach zu vielen Fehlversuchen gesperrt."});
  events_.post(ev::PairCodeLocked{code_});
}

std::optional<std::string> PairCodeBook::take_guess() {
  std::lock_guard lock(mutex_);
  // Guesses that were never confirmed used the allowance up.
  lock_when_exhausted_locked();
  if (clock_.wall() >= expires_) return std::nullopt;
  ++wrong_attempts_;
  return code_;
}

void PairCodeBook::settle_wrong_guess() {
  std::lock_guard lock(mutex_);
  lock_when_exhausted_locked();
}

}  // namespace zd
