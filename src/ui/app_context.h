#pragma once
// What every feature of the window shares: the event channel, the doors to settings and service, the status
// line under the send list, the activity log, the message boxes and the file chooser. The App owns it; features keep a
// reference.
#include <memory>

#include "common/event_channel.h"
#include "ui/service_access.h"

class QWidget;

namespace zd {

class ActivityLog;
class BackgroundWorker;
class FileDialogs;
class MessageBoxes;
class TextVar;

struct AppContext {
  std::shared_ptr<EventChannel> events;
  UiSettings settings;
  std::shared_ptr<ServiceLink> service;  // shared with the workers
  BackgroundWorker* worker = nullptr;    // the window's one worker for background work
  QWidget* window = nullptr;             // the main window: parent of boxes and dialogs
  TextVar* status = nullptr;             // the one status line of the window
  ActivityLog* log = nullptr;
  MessageBoxes* boxes = nullptr;
  FileDialogs* files = nullptr;
};

}  // namespace zd
