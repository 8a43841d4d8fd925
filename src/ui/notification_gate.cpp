#include "ui/notification_gate.h"

namespace zd {

std::optional<NotificationGate::Note> NotificationGate::offer(const std::string& title, const std::string& text,
                                                              Clock::time_point now, const std::string& path) {
  Slot& slot = slots_[title];
  if (slot.held == 0 && (!slot.last_shown || now - *slot.last_shown >= interval_)) {
    slot.last_shown = now;
    return Note{title, text, path};
  }
  slot.held_text = text;
  slot.held_path = path;
  ++slot.held;
  return std::nullopt;
}

std::vector<NotificationGate::Note> NotificationGate::due(Clock::time_point now) {
  std::vector<Note> notes;
  for (auto& [title, slot] : slots_) {
    if (slot.held == 0 || (slot.last_shown && now - *slot.last_shown < interval_)) continue;
    notes.push_back(Note{title, summary(slot.held_text, slot.held), slot.held_path, slot.held > 1});
    slot.last_shown = now;
    slot.held = 0;
    slot.held_text.clear();
    slot.held_path.clear();
  }
  return notes;
}

std::optional<NotificationGate::Clock::time_point> NotificationGate::next_due() const {
  std::optional<Clock::time_point> next;
  for (const auto& [title, slot] : slots_) {
    if (slot.held == 0) continue;
    const Clock::time_point at = slot.last_shown ? *slot.last_shown + interval_ : Clock::time_point{};
    if (!next || at < *next) next = at;
  }
  return next;
}

std::string NotificationGate::summary(const std::string& text, int count) {
  if (count <= 1) return text;
  return std::to_string(count) + " Meldungen · zuletzt: " + text;
}

}  // namespace zd
