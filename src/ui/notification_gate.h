#pragma once
// Keeps tray notifications a few seconds apart: a flood of pings gives one notification at once and one
// summary per interval afterwards, instead of one desktop balloon per ping.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zd {

class NotificationGate {
 public:
  using Clock = std::chrono::steady_clock;
  struct Note {
    std::string title;
    std::string text;
    std::string path = {};  // the file it tells of, if any (the newest one's for a summary)
    bool summary = false;   // more than one notification summed up
  };

  explicit NotificationGate(Clock::duration interval = std::chrono::seconds(3)) : interval_(interval) {}

  // A notification that wants out now. Returns it when its title had none within the interval; otherwise it
  // is held back (the newest text wins, the held ones are counted) until due() lets it out.
  std::optional<Note> offer(const std::string& title, const std::string& text, Clock::time_point now,
                            const std::string& path = {});
  // The held-back notifications whose interval has passed, each as one summary note.
  std::vector<Note> due(Clock::time_point now);
  // When the next held-back notification is due, if any is held.
  std::optional<Clock::time_point> next_due() const;

  // "{count} Meldungen · zuletzt: {text}" for more than one held notification, the text itself for one.
  static std::string summary(const std::string& text, int count);

 private:
  struct Slot {
    std::optional<Clock::time_point> last_shown;
    std::string held_text;
    std::string held_path;
    int held = 0;
  };
  Clock::duration interval_;
  std::map<std::string, Slot> slots_;  // per title, so a ping flood never delays another kind of notice
};

}  // namespace zd
