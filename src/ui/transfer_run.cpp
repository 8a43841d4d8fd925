/*
 * Carries a sending run from the button to its final text, and shows incoming uploads on the same
 * progress bar. A run has two background steps: a reachability check, then the transfer; each
 * reports through the event channel, and the on_ handlers here move the window on. The job is
 * created before the check and shared with the transfer worker, so a cancel counts in either step.
 * A worker that cannot be started is reported by the same failure event as a failed step, so the
 * panel leaves its running state by one path.
 */
#include "ui/transfer_run.h"

#include <QMessageBox>
#include <QStringList>
#include <algorithm>
#include <exception>
#include <filesystem>

#include "common/labels.h"
#include "desktop/cli_parse.h"
#include "service/transfer_run.h"
#include "storage/files.h"
#include "ui/activity_log.h"
#include "ui/app_context.h"
#include "ui/bound_value.h"
#include "ui/message_boxes.h"
#include "ui/qt_text.h"
#include "ui/segmented_progress_bar.h"
#include "ui/send_panel.h"
#include "ui/worker.h"

namespace zd {

namespace {

// Segment key for uploads from other devices. on_incoming_failed() recognises by it whether the
// bar still belongs to an upload or to an own run.
const QString INCOMING = QStringLiteral("__incoming__");

// What the worker needs of one entry; it never sees the send list itself.
struct TransferEntry {
  std::string item_id;
  std::filesystem::path path;
  std::int64_t size;
};

// Turns the check's result into an event, and any exception into a failure event, since the window
// waits for one of the two. The ids travel along unchanged, so the handler knows which entries the
// run was started for.
void preflight_worker(const ServiceLink& service, const std::shared_ptr<EventChannel>& events, SeenDevice device,
                      std::vector<std::string> ids) {
  try {
    service.preflight(device);
    events->post(ev::PreflightOk{std::move(device), std::move(ids)});
  } catch (const std::exception& error) {
    events->post(ev::PreflightFailed{error.what()});
  } catch (...) {
    events->post(ev::PreflightFailed{"Unbekannter Fehler."});
  }
}

// Translates the job's callbacks into events for the window. The index in each callback is a
// position in `jobs`, which must therefore have the same order as the job's paths. The callbacks
// hold references to locals of this function and are valid only until it returns.
void transfer_worker(const ServiceLink& service, const std::shared_ptr<EventChannel>& events, const SeenDevice& device,
                     const std::vector<TransferEntry>& jobs, TransferJob& job) {
  const std::size_t n = jobs.size();
  const auto file_name = [&](std::size_t i) { return path_to_utf8(jobs[i].path.filename()); };
  TransferObserver observer;
  // The transfer line of the current file; while it goes, its percentage, rate and time left follow it.
  std::string line;
  // Empty until the first file starts, then replaced per file, so rate and time left never mix two
  // files.
  std::optional<ProgressMeter> meter;
  observer.started = [&](std::size_t i) {
    events->post(ev::QueueStatus{jobs[i].item_id, file_state_name(FileState::sending), {}});
    line = std::to_string(i + 1) + "/" + std::to_string(n) + " · " + file_name(i) + " · " + human_size(jobs[i].size) +
           " → " + device.name;
    meter.emplace(jobs[i].size);
    events->post(ev::Current{line});
  };
  observer.progress = [&](std::size_t i, std::int64_t sent, std::int64_t total) {
    // An empty file counts as complete, which also avoids dividing by zero; 512 of 2048 bytes give
    // 25.0.
    const double percent = total == 0 ? 100.0 : static_cast<double>(sent) * 100.0 / static_cast<double>(total);
    events->post(ev::TransferProgress{jobs[i].item_id, percent});
    if (meter) events->post(ev::Current{meter->line(service.monotonic_now(), sent, line)});
  };
  observer.done = [&](std::size_t i) {
    events->post(ev::QueueStatus{jobs[i].item_id, file_state_name(FileState::done), {}});
    events->post(ev::Log{sent_line(device.name, file_name(i), jobs[i].size)});
  };
  observer.failed = [&](std::size_t i, const std::string& error) {
    events->post(ev::QueueStatus{jobs[i].item_id, file_state_name(FileState::failed), error});
  };
  observer.cancelled = [&](std::size_t i, const std::string& text) {
    events->post(ev::QueueStatus{jobs[i].item_id, file_state_name(FileState::cancelled), text});
  };
  // Installed before sending begins, so that the first file's start is not missed.
  job.observe(std::move(observer));
  try {
    service.send_files(device, job);
  } catch (const std::exception&) {
    // The run reports its failures through the job; whatever else escapes ends it as failed.
    job.finish();
  }
  // Posted on success, failure and cancel alike; the handler tells the last two apart by the job's
  // state.
  events->post(ev::SendFinished{job.snapshot().state == JobState::done});
}

}  // namespace

TransferRun::TransferRun(AppContext& context, SendPanel& panel, TargetQuery target, QObject* parent)
    : QObject(parent), context_(context), panel_(panel), target_(std::move(target)) {}

// Checks in turn that no run is going, that there is a target and that something can be sent;
// nothing has changed yet if one of these stops it.
void TransferRun::start_send() {
  if (panel_.running()) return;
  const std::optional<SeenDevice> target = target_();
  if (!target) {
    context_.boxes->show(QMessageBox::Information, QStringLiteral("Wähle ein gekoppeltes Zielgerät."));
    return;
  }
  std::vector<std::string> ids = panel_.list().sendable_ids();
  if (ids.empty()) {
    context_.boxes->show(QMessageBox::Information, QStringLiteral("Keine noch zu übertragenden Dateien in der Liste."));
    return;
  }
  std::vector<std::string> paths;
  // Collects the paths in the list's order, whatever the order of the ids; on_preflight_ok() later
  // compares them with the entries really taken.
  for (const SendEntry& entry : panel_.list().entries())
    if (std::find(ids.begin(), ids.end(), entry.item_id) != ids.end()) paths.push_back(path_to_utf8(entry.path));
  // Created before the check, so that cancel_send() has something to cancel while the check is
  // still under way.
  job_ = std::make_shared<TransferJob>(std::move(paths));
  panel_.set_running(true);
  context_.status->set(QStringLiteral("Prüfe Erreichbarkeit von %1 …").arg(qs(target->name)));
  if (!run_worker(*context_.worker, [service = context_.service, events = context_.events, device = *target, ids] {
        preflight_worker(*service, events, device, ids);
      }))
    context_.events->post(ev::PreflightFailed{NO_WORKER_TEXT});
}

// Only requests the stop. The panel stays in its running state until the pending worker's event
// arrives and ends the run. When the job declines the cancel, nothing changes on screen.
void TransferRun::cancel_send() {
  if (!panel_.running() || !job_ || !job_->cancel()) return;
  panel_.set_cancelling();
  context_.status->set(QStringLiteral("Übertragung wird abgebrochen …"));
}

void TransferRun::cancel_at_quit() {
  if (job_) static_cast<void>(job_->cancel());
}

// Ends a run cancelled during the check. No transfer worker was started that could finish the job,
// so it is finished here; callers must have made sure that job_ is set.
void TransferRun::end_cancelled() {
  job_->finish();
  panel_.set_running(false);
  panel_.add_deferred();
  outcome_text_ = QStringLiteral("Übertragung abgebrochen. Nicht übertragene Einträge bleiben bereit.");
  context_.status->set(outcome_text_);
}

void TransferRun::on_preflight_failed(const ev::PreflightFailed& event) {
  // Stopped while the check ran: its outcome no longer matters.
  if (job_ && job_->cancel_requested()) {
    end_cancelled();
    return;
  }
  panel_.set_running(false);
  outcome_text_ = QStringLiteral("Übertragung nicht gestartet – Zielgerät nicht erreichbar.");
  context_.status->set(outcome_text_);
  // The box comes last because it waits for the user; by then the panel and the status text
  // already show the ended run.
  context_.boxes->show(QMessageBox::Critical, qs(event.text));
}

void TransferRun::on_preflight_ok(const ev::PreflightOk& event) {
  if (job_ && job_->cancel_requested()) {
    end_cancelled();
    return;
  }
  // The list may have changed during the check, so the entries are taken anew by id; if none is
  // left, the run ends without a message.
  const std::vector<SendEntry> run = panel_.list().begin_run(event.item_ids);
  if (run.empty()) {
    panel_.set_running(false);
    return;
  }
  // Kept for on_queue_status(), which notes at which device an entry failed; its events name only
  // the entry.
  run_device_id_ = event.device.device_id;
  QStringList segments;
  std::vector<TransferEntry> jobs;
  std::vector<std::string> paths;
  // Segments, jobs and paths are filled in one pass and share one order, which the worker's
  // indexes depend on.
  for (const SendEntry& entry : run) {
    segments << qs(entry.item_id);
    jobs.push_back({entry.item_id, entry.path, entry.size});
    paths.push_back(path_to_utf8(entry.path));
  }
  // The files as the run takes them; a cancel during the check went to the job that stays.
  if (!job_ || job_->paths() != paths) job_ = std::make_shared<TransferJob>(std::move(paths));
  panel_.refresh_queue();
  panel_.progress()->set_segments(segments);
  // Sends to the device that was checked, not to the current selection, which may have changed
  // since. The captured job keeps it alive for the worker even if job_ is replaced.
  if (!run_worker(*context_.worker, [service = context_.service, events = context_.events, device = event.device, jobs,
                                     job = job_] { transfer_worker(*service, events, device, jobs, *job); })) {
    // Nothing was sent; the entries stay as they are and can be sent again.
    context_.events->post(ev::SendFinished{false});
  }
}

// A status name that maps to no state leaves the entry alone; the queue is still redrawn.
void TransferRun::on_queue_status(const ev::QueueStatus& event) {
  if (const std::optional<EntryState> state = state_from_name(event.status)) {
    panel_.list().apply_status(event.item_id, *state, event.error);
    if (*state == EntryState::failed || *state == EntryState::cancelled)
      panel_.list().note_failed_at(event.item_id, run_device_id_);
  }
  panel_.schedule_queue_refresh();
}

void TransferRun::on_transfer_progress(const ev::TransferProgress& event) {
  panel_.progress()->set_progress(qs(event.item_id), event.percent);
}

void TransferRun::on_send_finished(const ev::SendFinished& event) {
  panel_.set_running(false);
  panel_.add_deferred();
  // Success is tested first: a cancel that came too late to stop any file still reads as
  // completed.
  if (event.all_sent) {
    panel_.progress()->complete_all();
    outcome_text_ = QStringLiteral("Übertragung abgeschlossen. Übertragene Einträge bleiben grau in der Liste.");
  } else if (job_ && job_->snapshot().state == JobState::cancelled) {
    outcome_text_ = QStringLiteral("Übertragung abgebrochen. Nicht übertragene Einträge bleiben bereit.");
  } else {
    outcome_text_ = QStringLiteral("Übertragung abgebrochen. Fehlgeschlagene Einträge können erneut gesendet werden.");
  }
  context_.status->set(outcome_text_);
}

// Counts uploads that overlap. Bar, meter and status line are shared, so the newest start takes
// them over.
void TransferRun::on_incoming_start(const ev::IncomingStart& event) {
  ++incoming_active_;
  incoming_meter_.emplace(event.length);
  panel_.progress()->set_segments({INCOMING});
  context_.status->set(QStringLiteral("Empfang von %1: %2 · %3")
                           .arg(qs(event.sender), qs(event.file_name), qs(human_size(event.length))));
}

// Without a positive total there is no percentage: the bar stays as it is and the text shows only
// the amount received and the rate.
void TransferRun::on_incoming_progress(const ev::IncomingProgress& event) {
  if (event.total > 0) {
    panel_.progress()->set_progress(INCOMING,
                                    static_cast<double>(event.received) * 100.0 / static_cast<double>(event.total));
    context_.status->set(QStringLiteral("Empfange %1 · %2 / %3 · %4")
                             .arg(qs(event.file_name), qs(human_size(event.received)), qs(human_size(event.total)),
                                  incoming_rate(event.received)));
  } else {
    context_.status->set(QStringLiteral("Empfange %1 · %2 · %3")
                             .arg(qs(event.file_name), qs(human_size(event.received)), incoming_rate(event.received)));
  }
}

QString TransferRun::incoming_rate(std::int64_t received) {
  // Progress without its start (an upload begun before this window): the rate counts from here.
  if (!incoming_meter_) incoming_meter_.emplace(-1);
  return qs(incoming_meter_->rate_text(context_.service->monotonic_now(), received));
}

void TransferRun::on_incoming_failed(const ev::IncomingFailed& event) {
  // An upload begun before this window was never counted, so the counter is kept from going below
  // zero.
  if (incoming_active_ > 0) --incoming_active_;
  // The half-full bar of the upload goes, unless another upload still shows on it or an own run took it over.
  if (incoming_active_ == 0 && panel_.progress()->segments() == QStringList{INCOMING})
    panel_.progress()->set_segments({});
  // Kept bytes that proved wrong: the sender starts over at once, and the new upload shows itself.
  if (event.resent) return;
  QString text = QStringLiteral("Empfang von %1 abgebrochen: %2 wurde nicht gespeichert.")
                     .arg(qs(event.sender), qs(event.file_name));
  if (!event.cause.empty()) text += QStringLiteral(" ") + qs(event.cause);
  context_.status->set(text);
  context_.log->add(text);
}

// The counter has the same lower bound as on failure, for files whose start was not seen here.
void TransferRun::on_received_file() {
  if (incoming_active_ > 0) --incoming_active_;
  panel_.progress()->complete_all();
}

}  // namespace zd
