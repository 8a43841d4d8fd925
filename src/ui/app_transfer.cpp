// A transfer run: the reachability check, the worker that uploads the files one after the other, the
// reactions to their events, and the incoming-upload display on the same bar.
#include <QMessageBox>
#include <QStringList>
#include <exception>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/constants.h"
#include "common/labels.h"
#include "service/runtime.h"
#include "storage/files.h"
#include "ui/app.h"
#include "ui/segmented_progress_bar.h"
#include "ui/send_list.h"

namespace zd {

namespace {

QString qs(const std::string& text) { return QString::fromStdString(text); }

// Segment id that stands for received uploads on the shared progress bar. _on_incoming_failed also
// compares against it to tell whether the bar still shows an upload or the segments of an own run.
const QString kIncoming = QStringLiteral("__incoming__");

// What the worker needs of one entry; it never sees the send list itself.
struct TransferJob {
  // Carried in each QueueStatus and TransferProgress event, so the window can find the list entry
  // and the bar segment again.
  std::string item_id;
  std::filesystem::path path;
  // Used only for the displayed text; the percentage is worked out from the total that send_file
  // reports.
  std::int64_t size;
};

std::string failure_text(const std::exception& error) { return error.what(); }

// Runs on its own thread and answers only through the event channel. Device and ids travel on with
// PreflightOk, so the transfer can use what was chosen at the start even if the selection has
// changed since.
void preflight_worker(std::shared_ptr<Runtime> runtime, SeenDevice device, std::vector<std::string> ids) {
  try {
    runtime->client().preflight(device);
    runtime->events->post(ev::PreflightOk{std::move(device), std::move(ids)});
  } catch (const std::exception& error) {
    runtime->events->post(ev::PreflightFailed{failure_text(error)});
  } catch (...) {
    // An exception that left a thread function would end the whole program, so those not derived
    // from std::exception are turned into an event too.
    runtime->events->post(ev::PreflightFailed{"Unbekannter Fehler."});
  }
}

// Sends strictly in list order and stops at the first failure. With three jobs of which the second
// fails, the first ends as "done", the second as "failed", and the third gets no event and stays
// "pending". Every way out of the function posts SendFinished, which the window needs to leave its
// sending state.
void transfer_worker(std::shared_ptr<Runtime> runtime, SeenDevice device, std::vector<TransferJob> jobs) {
  const std::shared_ptr<EventChannel> events = runtime->events;
  const std::size_t n = jobs.size();
  for (std::size_t i = 0; i < n; ++i) {
    const TransferJob& job = jobs[i];
    const std::string file = path_to_utf8(job.path.filename());
    const std::string size = human_size(job.size);
    events->post(ev::QueueStatus{job.item_id, "sending", {}});
    events->post(ev::Current{std::to_string(i + 1) + "/" + std::to_string(n) + " · " + file + " · " + size + " → " +
                             device.name});
    try {
      runtime->client().send_file(device, path_to_utf8(job.path), [&](std::int64_t sent, std::int64_t total) {
        // An empty file would divide by zero and counts as complete instead. Otherwise 512 of 2048
        // bytes gives 25.0.
        const double percent = total == 0 ? 100.0 : static_cast<double>(sent) * 100.0 / static_cast<double>(total);
        events->post(ev::TransferProgress{job.item_id, percent});
      });
    } catch (const std::exception& error) {
      events->post(ev::QueueStatus{job.item_id, "failed", failure_text(error)});
      events->post(ev::SendFinished{false});
      return;
    } catch (...) {
      events->post(ev::QueueStatus{job.item_id, "failed", "Unbekannter Fehler."});
      events->post(ev::SendFinished{false});
      return;
    }
    events->post(ev::QueueStatus{job.item_id, "done", {}});
    events->post(ev::Log{"An " + device.name + " gesendet: " + file + " (" + size + ")"});
  }
  events->post(ev::SendFinished{true});
}

// Workers are daemon threads: they own what they touch (the Runtime) and are never joined.
template <typename Work>
bool start_worker(Work&& work) {
  // The std::thread constructor throws when the system gives no further thread. The work has then
  // not run at all, and the caller has to post the closing event in its place.
  try {
    std::thread(std::forward<Work>(work)).detach();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

// First half of a run: picks the target and the entries, then has the device checked in the
// background. The second half is _begin_transfer_after_preflight, which takes the device and ids
// that this check passes on.
void App::_start_send() {
  if (sending) return;
  const std::optional<SeenDevice> target = _selected_paired_device();
  if (!target) {
    _show_box(QMessageBox::Information, QStringLiteral("Wähle ein gekoppeltes Zielgerät."));
    return;
  }
  // Ids rather than pointers are collected, because the list can change while the check is
  // running.
  std::vector<std::string> ids;
  for (const QueueItem& item : items)
    if (is_sendable(item)) ids.push_back(item.item_id);
  if (ids.empty()) {
    _show_box(QMessageBox::Information, QStringLiteral("Keine noch zu übertragenden Dateien in der Liste."));
    return;
  }
  // Set before the worker starts, so a second call returns at the top. It is released when the
  // check fails, when no entry is left to send, or when SendFinished arrives.
  sending = true;
  _refresh_queue();
  current_var->set(QStringLiteral("Prüfe Erreichbarkeit von %1 …").arg(qs(target->name)));
  // The worker gets its own copies and never the window, which may be gone before a detached
  // thread ends.
  std::shared_ptr<Runtime> rt = runtime;
  SeenDevice device = *target;
  // A worker that cannot start is reported like a failed check, so the sending state is reset in
  // the same handler.
  if (!start_worker([rt, device, ids] { preflight_worker(rt, device, ids); }))
    events->post(ev::PreflightFailed{"Hintergrundaufgabe konnte nicht gestartet werden."});
}

// Ends the run before any file was touched: the entries keep their status and can be sent again.
void App::_on_preflight_failed(const ev::PreflightFailed& event) {
  sending = false;
  _refresh_queue();
  _run_outcome_text = QStringLiteral("Übertragung nicht gestartet – Zielgerät nicht erreichbar.");
  current_var->set(_run_outcome_text);
  _show_box(QMessageBox::Critical, qs(event.text));
}

// Chooses again from the current list. If a, b and c were checked, b has been removed and c is
// "done" by now, only a is sent. Entries added during the check are not in the ids and wait for
// the next run.
void App::_begin_transfer_after_preflight(const SeenDevice& device, const std::vector<std::string>& ids) {
  const std::set<std::string> wanted(ids.begin(), ids.end());
  std::vector<QueueItem*> run;
  for (QueueItem& item : items)
    if (wanted.count(item.item_id) && (item.status == "pending" || item.status == "failed")) run.push_back(&item);
  if (run.empty()) {
    // No worker starts here, so no SendFinished will come to release the flag.
    sending = false;
    _refresh_queue();
    return;
  }
  QStringList segments;
  std::vector<TransferJob> jobs;
  for (QueueItem* item : run) {
    // A retried entry loses its old error text before the list is drawn again.
    item->error.clear();
    item->status = "pending";
    segments << qs(item->item_id);
    jobs.push_back({item->item_id, item->path, item->size});
  }
  _refresh_queue();
  // The segments must be in place before the worker starts, since its progress events address them
  // by item id.
  transfer_progress->set_segments(segments);
  std::shared_ptr<Runtime> rt = runtime;
  if (!start_worker([rt, device, jobs] { transfer_worker(rt, device, jobs); })) {
    // Nothing was sent; the entries stay as they are and can be sent again.
    events->post(ev::SendFinished{false});
  }
}

// An id that is no longer in the list changes no entry. Ids count as unique: the search stops at
// the first match.
void App::_on_queue_status(const ev::QueueStatus& event) {
  for (QueueItem& item : items) {
    if (item.item_id != event.item_id) continue;
    item.status = event.status;
    item.error = event.error;
    break;
  }
  _schedule_queue_refresh();
}

void App::_on_transfer_progress(const ev::TransferProgress& event) {
  transfer_progress->set_progress(qs(event.item_id), event.percent);
}

void App::_on_send_finished(const ev::SendFinished& event) {
  sending = false;
  _refresh_queue();
  if (!_deferred_external_paths.empty()) {
    std::vector<std::string> deferred;
    // The swap empties the member before _add_paths runs, so paths deferred during that call are
    // kept rather than cleared. The sending flag is already off at this point.
    deferred.swap(_deferred_external_paths);
    _add_paths(deferred);
  }
  if (event.all_sent) {
    transfer_progress->complete_all();
    _run_outcome_text = QStringLiteral("Übertragung abgeschlossen. Übertragene Einträge bleiben grau in der Liste.");
  } else {
    _run_outcome_text =
        QStringLiteral("Übertragung abgebrochen. Fehlgeschlagene Einträge können erneut gesendet werden.");
  }
  // Written last, so the outcome replaces any text set while the deferred paths were added.
  current_var->set(_run_outcome_text);
}

// Uploads arriving at the same time share a single segment; the counter records how many are still
// open.
void App::_on_incoming_start(const ev::IncomingStart& event) {
  ++_incoming_active;
  transfer_progress->set_segments({kIncoming});
  current_var->set(QStringLiteral("Empfang von %1: %2 · %3")
                       .arg(qs(event.sender), qs(event.file_name), qs(human_size(event.length))));
}

void App::_on_incoming_progress(const ev::IncomingProgress& event) {
  // Without a known total there is no percentage, so only the received amount is shown and the bar
  // stays as it is.
  if (event.total > 0) {
    transfer_progress->set_progress(kIncoming,
                                    static_cast<double>(event.received) * 100.0 / static_cast<double>(event.total));
    current_var->set(QStringLiteral("Empfange %1 · %2 / %3")
                         .arg(qs(event.file_name), qs(human_size(event.received)), qs(human_size(event.total))));
  } else {
    current_var->set(QStringLiteral("Empfange %1 · %2").arg(qs(event.file_name), qs(human_size(event.received))));
  }
}

void App::_on_incoming_failed(const ev::IncomingFailed& event) {
  // Never drops below zero. With two uploads open, the first failure leaves the counter at 1 and
  // the bar in place.
  if (_incoming_active > 0) --_incoming_active;
  // The half-full bar of the upload goes, unless another upload still shows on it or an own run took it over.
  if (_incoming_active == 0 && transfer_progress->segments() == QStringList{kIncoming})
    transfer_progress->set_segments({});
  const QString text = QStringLiteral("Empfang von %1 abgebrochen: %2 wurde nicht gespeichert.")
                           .arg(qs(event.sender), qs(event.file_name));
  current_var->set(text);
  _log(text);
}

}  // namespace zd
