#pragma once
// Devices for window tests: announcements injected into the App's registry, a second device on another
// loopback port, and answering a question box with a chosen button.
#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QMessageBox>
#include <QTimer>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "service/runtime.h"
#include "storage/config_store.h"
#include "ui/app.h"
#include "ui_fixture.h"

namespace zd::test {

// The registry hears an announcement from `ip`, as discovery would pass it on.
inline SeenDevice announce(App* app, const std::string& id, const std::string& name, const std::string& platform,
                           const std::string& ip, int port = HTTP_PORT) {
  const nlohmann::ordered_json payload = {{"protocol", PROTOCOL}, {"deviceId", id},
                                          {"name", name},         {"role", platform == "android" ? "phone" : "desktop"},
                                          {"platform", platform}, {"port", port}};
  auto device = app->services().runtime->registry().accept_discovery(payload, ip);
  EXPECT_TRUE(device.has_value()) << "announcement of " << id << " not accepted";
  return device.value_or(SeenDevice{});
}

// A stored pairing with a device (the registry lists it as soon as it has an address).
inline void store_peer(App* app, const std::string& id, const std::string& name, const std::string& platform,
                       const std::string& ip, int port = HTTP_PORT) {
  app->services().store->add_peer(
      Peer{id, name, "token-" + id, platform == "android" ? "phone" : "desktop", platform, ip, port});
}

// Time passes for the window and its service; it must run on a manual clock (make_app_on_manual_clock).
inline void pass_time(App* app, double seconds) {
  auto clock = std::dynamic_pointer_cast<ManualClock>(app->services().clock);
  ASSERT_NE(clock, nullptr) << "the window does not run on a manual clock";
  clock->advance(seconds);
}

// A choice made by the user in a read-only chooser.
inline void choose(QComboBox* combo, int index) {
  combo->setCurrentIndex(index);
  emit combo->activated(index);
}

inline QStringList choices(const QComboBox* combo) {
  QStringList texts;
  for (int i = 0; i < combo->count(); ++i) texts << combo->itemText(i);
  return texts;
}

// Answers the next message box with `button`; `while_open` runs first, while the box is still showing.
// The watch ends with `owner` (when given), so that it cannot answer a box of a later case.
inline std::shared_ptr<SeenBox> answer_next_box_with(QMessageBox::StandardButton button,
                                                     std::function<void()> while_open = {}, QObject* owner = nullptr) {
  auto seen = std::make_shared<SeenBox>();
  auto* timer = new QTimer(owner);
  timer->setInterval(0);
  QObject::connect(timer, &QTimer::timeout, timer, [timer, seen, button, while_open] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box) return;
    timer->stop();
    seen->seen = true;
    seen->title = box->windowTitle();
    seen->text = box->text();
    seen->icon = box->icon();
    if (while_open) while_open();
    if (QAbstractButton* b = box->button(button))
      b->click();
    else
      box->done(button);
    timer->deleteLater();
  });
  timer->start();
  return seen;
}

}  // namespace zd::test
