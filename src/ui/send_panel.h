#pragma once
// The send card: the send list with its table and summary, adding by dialog, drop and hand-off, the drop
// overlay with its leave timer, the progress bar and the send button. The card takes the drops made on it; the
// window hands it the drags over the rest of the window (take_drag_event).
#include <QFrame>
#include <QPointer>
#include <QString>
#include <string>
#include <vector>

#include "ui/send_list.h"

class QDragEnterEvent;
class QDragLeaveEvent;
class QDropEvent;
class QLabel;
class QPushButton;
class QTimer;

namespace zd {

struct AppContext;
class SegmentedProgressBar;
class Table;
class TextVar;

class SendPanel : public QFrame {
  Q_OBJECT
 public:
  SendPanel(AppContext& context, QWidget* parent);

  // A drag over any part of the window adds to the send list: true when `event` was one and has been answered.
  bool take_drag_event(QEvent* event);

  const SendList& list() const { return list_; }
  SendList& list() { return list_; }
  SegmentedProgressBar* progress() const { return progress_; }

  // While a run is on the list is frozen: no adding, removing or clearing.
  bool running() const { return running_; }
  void set_running(bool running);
  // A cancel was asked for; the run ends when its worker stops.
  void set_cancelling();

  AddCounts add_paths(const std::vector<std::string>& paths);
  void add_files();
  void accept_external_files(const std::vector<std::string>& raw_paths);
  // Paths handed over during a run join the list once it has ended.
  std::size_t deferred_count() const { return deferred_.size(); }
  void add_deferred();
  void remove_files();
  void clear_files();
  bool drop_active() const { return drop_active_; }

  void refresh_queue();
  // Redraws the file table once after the current burst of events (the entries are already up to date).
  void schedule_queue_refresh();

  // The target as the send button shows it: "An <name> senden", usable when a paired, reachable device is chosen.
  void set_target_name(const QString& name);
  void update_send_button(bool target_usable);
  // A failure outside a run gives the send button back.
  void on_error();

 signals:
  void list_changed();
  void send_requested();
  void cancel_requested();
  void running_changed(bool running);
  void window_wanted();

 protected:
  bool event(QEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void build();
  QWidget* build_header();
  QWidget* build_file_area();
  QWidget* build_progress();
  QWidget* build_footer();
  // Failed entries that leave the list: their devices may drop the bytes they kept for a later attempt.
  void give_up(const std::vector<SendEntry>& removed);
  void show_drop_overlay(const QString& text);
  void update_drop_overlay();
  void set_drop_visual_active();
  void clear_drop_visual();
  void cancel_drop_leave_job();
  void finish_drop_leave();
  Qt::DropAction on_drop_enter(QDragEnterEvent* event);
  void on_drop_leave();
  Qt::DropAction on_drop(QDropEvent* event);

  AppContext& context_;
  SendList list_;
  bool running_ = false;
  bool target_usable_ = false;
  std::vector<std::string> deferred_;
  bool drop_active_ = false;
  QPointer<QTimer> drop_leave_job_;
  QString drop_restore_text_;
  bool queue_refresh_scheduled_ = false;
  TextVar* summary_ = nullptr;

  QPushButton* add_button_ = nullptr;
  QPushButton* remove_button_ = nullptr;
  QPushButton* clear_button_ = nullptr;
  Table* file_table_ = nullptr;
  QLabel* drop_overlay_ = nullptr;
  SegmentedProgressBar* progress_ = nullptr;
  QPushButton* send_button_ = nullptr;
  QPushButton* cancel_button_ = nullptr;
};

}  // namespace zd
