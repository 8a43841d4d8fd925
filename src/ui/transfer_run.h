#pragma once
// A transfer run: the reachability check before it, the worker that uploads the files one after the other and
// the reactions to their events; uploads from other devices show on the same progress bar.
#include <QObject>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/event_channel.h"
#include "desktop/cli_parse.h"

namespace zd {

struct AppContext;
class SendPanel;
class TransferJob;

class TransferRun : public QObject {
  Q_OBJECT
 public:
  using TargetQuery = std::function<std::optional<SeenDevice>()>;
  // `target` answers which paired device a run goes to.
  TransferRun(AppContext& context, SendPanel& panel, TargetQuery target, QObject* parent);

  void start_send();
  // Ends the run: a check under way ends with nothing sent, an upload is cut at once, the files after it stay
  // waiting. Nothing without a run.
  void cancel_send();
  // Cuts the run under way, if any, without touching the window: it is going.
  void cancel_at_quit();
  // The final status text of the last run; the reachability hint leaves it standing.
  const QString& outcome_text() const { return outcome_text_; }

  void on_preflight_ok(const ev::PreflightOk& event);
  void on_preflight_failed(const ev::PreflightFailed& event);
  void on_queue_status(const ev::QueueStatus& event);
  void on_transfer_progress(const ev::TransferProgress& event);
  void on_send_finished(const ev::SendFinished& event);
  void on_incoming_start(const ev::IncomingStart& event);
  void on_incoming_progress(const ev::IncomingProgress& event);
  void on_incoming_failed(const ev::IncomingFailed& event);
  // An upload from another device arrived whole.
  void on_received_file();

 private:
  // Ends a run that a cancel stopped before any file went.
  void end_cancelled();
  // "1.2 MiB/s" of the upload from another device that shows on the status line.
  QString incoming_rate(std::int64_t received);

  AppContext& context_;
  SendPanel& panel_;
  TargetQuery target_;
  QString outcome_text_;
  std::string run_device_id_;  // where the current run goes
  // The current run from the press of the send button on: the check, then the files; a cancel goes to it.
  std::shared_ptr<TransferJob> job_;
  int incoming_active_ = 0;  // uploads from other devices under way
  std::optional<ProgressMeter> incoming_meter_;
};

}  // namespace zd
