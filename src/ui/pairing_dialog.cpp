/*
 * Runs the pairing dialog: it builds the window on demand, looks up a device by typed address and
 * sends the pairing request. Input is checked on the UI thread, then the network call runs on a
 * worker that holds copies of what it needs and answers with events. The on_ handlers take those
 * results, and since the window may have been closed meanwhile, they check for it first. The typed
 * texts and the device chooser belong to the long-lived owner object, while the window and its
 * widgets are made anew by each opening and destroyed on closing.
 */
#include "ui/pairing_dialog.h"

#include <QComboBox>
#include <QDialog>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>
#include <exception>

#include "common/labels.h"
#include "service/netaddr.h"
#include "ui/activity_log.h"
#include "ui/app_context.h"
#include "ui/bound_value.h"
#include "ui/device_chooser.h"
#include "ui/message_boxes.h"
#include "ui/pairing_card.h"
#include "ui/qt_text.h"
#include "ui/style.h"
#include "ui/worker.h"

namespace zd {

namespace {

// The dialog's close request (window manager, Escape) goes through its owner, which forgets and destroys it.
class PairDialogWindow : public QDialog {
 public:
  PairDialogWindow(QWidget* parent, std::function<void()> on_close) : QDialog(parent), on_close_(std::move(on_close)) {}
  // Does not call QDialog::reject(): the callback ends in PairingDialog::close(), which hides the
  // window and schedules its deletion. Calling the base as well would finish the dialog a second
  // time.
  void reject() override { on_close_(); }

 private:
  std::function<void()> on_close_;
};

// A grid cell with outer space around its widget.
QWidget* cell(QWidget* parent, QWidget* widget, int left, int top, int right, int bottom) {
  auto* box = new QWidget(parent);
  auto* layout = new QHBoxLayout(box);
  layout->setContentsMargins(left, top, right, bottom);
  layout->setSpacing(0);
  // The layout moves the widget from its former parent into the box, so callers can create it with
  // the frame as parent. The grid's own spacing is zero, which leaves these margins as the gaps
  // between cells.
  layout->addWidget(widget);
  return box;
}

// A width in pixels that follows the widget's font: at an average of 7 px, 24 characters give 168.
int char_width(const QWidget* widget, int chars) { return widget->fontMetrics().averageCharWidth() * chars; }

QLabel* section_label(QWidget* parent, const QString& text) {
  auto* label = new QLabel(text, parent);
  label->setProperty("zdStyle", QStringLiteral("Section"));
  return label;
}

// Dotted decimal, strictly: four parts of one to three ASCII digits, no leading zero, each at most 255.
std::optional<std::uint32_t> strict_ipv4(const QString& text) {
  // Empty parts are kept by split, so "1..2.3" has four parts and fails on the empty one below,
  // while "1.2.3.4." has five and fails here.
  const QStringList parts = text.split(QLatin1Char('.'));
  if (parts.size() != 4) return std::nullopt;
  std::uint32_t address = 0;
  for (const QString& part : parts) {
    if (part.isEmpty() || part.size() > 3) return std::nullopt;
    // toInt() alone would be too lenient, as it accepts a sign or surrounding blanks, as in "+1".
    // With digits only and at most three of them, the value cannot exceed 999 and the conversion
    // cannot overflow.
    for (const QChar c : part)
      if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
    // A leading zero is ambiguous, since some parsers read "010" as octal 8. A single "0" remains
    // valid.
    if (part.size() > 1 && part.front() == QLatin1Char('0')) return std::nullopt;
    const int value = part.toInt();
    if (value > 255) return std::nullopt;
    address = (address << 8) | static_cast<std::uint32_t>(value);
  }
  return address;
}

QPushButton* dialog_button(QWidget* frame, const QString& name, const QString& text, const QString& style = {}) {
  auto* button = new QPushButton(text, frame);
  button->setObjectName(name);
  // Buttons in a QDialog are auto-default otherwise, and Enter in a text field would press one of
  // them besides the action tied to that field's returnPressed.
  button->setAutoDefault(false);
  set_button_style(button, style);
  return button;
}

// A row's caption, which screen readers announce for the field it is the buddy of.
QLabel* row_caption(QWidget* frame, const QString& text, QWidget* buddy) {
  auto* label = new QLabel(text, frame);
  // The buddy also makes the caption's shortcut work: Alt+C on "&Code" moves the focus to the code
  // field.
  label->setBuddy(buddy);
  return label;
}

}  // namespace

// No window is made yet; open() does that. The chooser and both texts are children of this object,
// which is why they survive a closed dialog. `fallback` must hold a callable, because
// pair_selected() calls it without testing it, and both references have to outlive this object.
PairingDialog::PairingDialog(AppContext& context, OwnCode& own_code, TargetQuery fallback, QObject* parent)
    : QObject(parent),
      context_(context),
      own_code_(own_code),
      fallback_(std::move(fallback)),
      chooser_(new DeviceChooser(this)),
      code_(new TextVar({}, this)),
      manual_ip_(new TextVar({}, this)) {}

// A second call while the dialog is open brings the existing window to the front and builds
// nothing.
void PairingDialog::open() {
  if (dialog_) {
    dialog_->raise();
    dialog_->activateWindow();
    return;
  }
  QWidget* window = context_.window;
  auto* dialog = new PairDialogWindow(window, [this] { close(); });
  dialog->setObjectName(QStringLiteral("pair_dialog"));
  dialog->setWindowTitle(QStringLiteral("Gerät koppeln"));
  // Has to be set before refresh_devices() below, which returns at once when there is no dialog.
  dialog_ = dialog;

  // A frame with 16 px of padding and a grid of three columns; column 1 takes the extra width.
  auto* outer = new QVBoxLayout(dialog);
  outer->setContentsMargins(0, 0, 0, 0);
  // Neither direction is resizable: the dialog keeps its natural size.
  outer->setSizeConstraint(QLayout::SetFixedSize);
  auto* frame = new QFrame(dialog);
  frame->setObjectName(QStringLiteral("pair_dialog_frame"));
  outer->addWidget(frame);
  auto* grid = new QGridLayout(frame);
  grid->setContentsMargins(16, 16, 16, 16);
  grid->setHorizontalSpacing(0);
  grid->setVerticalSpacing(0);
  grid->setColumnStretch(1, 1);

  grid->addWidget(section_label(frame, QStringLiteral("Gerät koppeln")), 0, 0, 1, 3, Qt::AlignLeft);
  // The grid is shared by row number: the heading is row 0, this call fills rows 1 to 3 and the
  // next one rows 4 to 7. A row put in between means renumbering those after it.
  add_pairing_rows(frame, grid);
  add_own_code_rows(frame, grid);
  // Comes after the rows, since the combo box must be attached to the chooser before it is filled,
  // and before the window is measured and placed.
  refresh_devices();
  place_and_show(dialog, window);
}

void PairingDialog::add_pairing_rows(QFrame* frame, QGridLayout* grid) {
  const auto button = [frame](const QString& name, const QString& text, const QString& style = {}) {
    return dialog_button(frame, name, text, style);
  };
  const auto left_label = [frame](const QString& text, QWidget* buddy) { return row_caption(frame, text, buddy); };

  // The devices.
  auto* combo = new QComboBox(frame);
  combo->setObjectName(QStringLiteral("pair_dialog_combo"));
  combo->setAccessibleName(QStringLiteral("Verfügbare Geräte"));
  grid->addWidget(cell(frame, left_label(QStringLiteral("&Verfügbare Geräte"), combo), 0, 12, 0, 0), 1, 0,
                  Qt::AlignLeft);
  combo->setEditable(false);
  combo->setMinimumContentsLength(48);
  // The width follows the 48 characters set above and not the entries, so the dialog, which is
  // held at its natural size, does not change width when a refresh brings longer names.
  combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  chooser_->attach(combo);
  grid->addWidget(cell(frame, combo, 9, 12, 7, 0), 1, 1);
  QPushButton* refresh = button(QStringLiteral("pair_refresh_button"), QStringLiteral("&Aktualisieren"));
  connect(refresh, &QPushButton::clicked, this, &PairingDialog::refresh_devices);
  grid->addWidget(cell(frame, refresh, 0, 12, 0, 0), 1, 2, Qt::AlignHCenter);

  // The search by address.
  auto* ip_entry = new QLineEdit(frame);
  ip_entry->setObjectName(QStringLiteral("manual_ip_entry"));
  ip_entry->setAccessibleName(QStringLiteral("IP direkt"));
  ip_entry->setAccessibleDescription(QStringLiteral("Private IPv4-Adresse des anderen Geräts"));
  grid->addWidget(cell(frame, left_label(QStringLiteral("&IP direkt"), ip_entry), 0, 9, 0, 0), 2, 0, Qt::AlignLeft);
  ip_entry->setMinimumWidth(char_width(ip_entry, 24));
  // The field is new with each opening, but manual_ip_ is not, so an address typed earlier is
  // there again.
  bind(ip_entry, manual_ip_);
  grid->addWidget(cell(frame, ip_entry, 9, 9, 7, 0), 2, 1);
  QPushButton* find = button(QStringLiteral("pair_find_button"), QStringLiteral("&Finden"));
  connect(find, &QPushButton::clicked, this, &PairingDialog::probe_manual_ip);
  // Enter here starts the search, not the pairing; each of the two fields has its own action.
  connect(ip_entry, &QLineEdit::returnPressed, this, &PairingDialog::probe_manual_ip);
  grid->addWidget(cell(frame, find, 0, 9, 0, 0), 2, 2, Qt::AlignHCenter);

  // The other device's code.
  auto* code_entry = new QLineEdit(frame);
  code_entry->setObjectName(QStringLiteral("code_entry"));
  code_entry->setAccessibleName(QStringLiteral("Code"));
  code_entry->setAccessibleDescription(QStringLiteral("Sechsstelliger Code, den das andere Gerät anzeigt"));
  grid->addWidget(cell(frame, left_label(QStringLiteral("&Code"), code_entry), 0, 9, 0, 0), 3, 0, Qt::AlignLeft);
  // Wider than six digits need, which leaves room for a code typed with separators, such as "341
  // 835"; pair_selected() strips them.
  code_entry->setFixedWidth(char_width(code_entry, 12) + 12);
  bind(code_entry, code_);
  grid->addWidget(cell(frame, code_entry, 9, 9, 7, 0), 3, 1, Qt::AlignLeft);
  QPushButton* pair = button(QStringLiteral("pair_button"), QStringLiteral("&Koppeln"), QStringLiteral("Primary"));
  connect(pair, &QPushButton::clicked, this, &PairingDialog::pair_selected);
  // Enter in the code field pairs, as the button does.
  connect(code_entry, &QLineEdit::returnPressed, this, &PairingDialog::pair_selected);
  grid->addWidget(cell(frame, pair, 0, 9, 0, 0), 3, 2, Qt::AlignHCenter);
}

void PairingDialog::add_own_code_rows(QFrame* frame, QGridLayout* grid) {
  const auto button = [frame](const QString& name, const QString& text) { return dialog_button(frame, name, text); };
  auto* separator = new QFrame(frame);
  separator->setObjectName(QStringLiteral("pair_dialog_separator"));
  separator->setFrameShape(QFrame::HLine);
  separator->setFrameShadow(QFrame::Sunken);
  grid->addWidget(cell(frame, separator, 0, 14, 0, 14), 4, 0, 1, 3);

  // This device's own code.
  grid->addWidget(new QLabel(QStringLiteral("Eigener Kopplungscode"), frame), 5, 0, 1, 2, Qt::AlignLeft);
  auto* own_code_row = new QWidget(frame);
  auto* own_code_line = new QHBoxLayout(own_code_row);
  own_code_line->setContentsMargins(0, 4, 0, 0);
  own_code_line->setSpacing(10);
  QLabel* own_code = section_label(own_code_row, {});
  own_code->setObjectName(QStringLiteral("pair_own_code_label"));
  // Bound to the same text as the pairing card's label, so the two cannot show different codes.
  bind(own_code, own_code_.code());
  bind_spoken_name(own_code, QStringLiteral("Eigener Kopplungscode"), own_code_.code(), &OwnCode::spoken);
  own_code_line->addWidget(own_code);
  own_code_line->addWidget(
      make_code_note_label(own_code_row, QStringLiteral("pair_own_code_note_label"), own_code_.note()));
  grid->addWidget(own_code_row, 6, 0, 1, 2, Qt::AlignLeft);
  QPushButton* new_code = button(QStringLiteral("pair_new_code_button"), QStringLiteral("&Neuer Code"));
  // Goes directly to the shared OwnCode; the label and the note follow through their bindings.
  connect(new_code, &QPushButton::clicked, &own_code_, &OwnCode::renew);
  grid->addWidget(new_code, 6, 2, Qt::AlignRight);
  QPushButton* close_button = button(QStringLiteral("pair_close_button"), QStringLiteral("&Schließen"));
  connect(close_button, &QPushButton::clicked, this, &PairingDialog::close);
  grid->addWidget(cell(frame, close_button, 0, 16, 0, 0), 7, 2, Qt::AlignRight);
}

void PairingDialog::place_and_show(QDialog* dialog, QWidget* window) {
  // Natural size; only the position is chosen, relative to the main window's content.
  dialog->adjustSize();
  // Takes the larger of size hint and actual size in each direction, so the centring below does
  // not work with too small a dialog.
  const QSize natural = dialog->sizeHint().expandedTo(dialog->size());
  const QPoint origin = window->mapToGlobal(QPoint(0, 0));
  // Centred across the window but a third of the way down the free height, and at least 30 px from
  // the content's top left corner. A 600 x 400 dialog over a 1000 x 700 window is offset by 200
  // and 100; over one 620 wide, the 10 px of centring become 30.
  const int x = origin.x() + std::max(30, (window->width() - natural.width()) / 2);
  const int y = origin.y() + std::max(30, (window->height() - natural.height()) / 3);
  dialog->move(x, y);

  // The input grab holds the main window only: it ignores mouse and keyboard until the dialog is closed,
  // while the tray icon and its menu keep working.
  dialog->setWindowModality(Qt::WindowModal);
  dialog->show();
  dialog->raise();
  dialog->activateWindow();
}

// Serves the close button, the window's own close request and a finished pairing. The pointer is
// copied and cleared first, so from then on the other methods see no dialog and a repeated call
// finds nothing left to destroy.
void PairingDialog::close() {
  QPointer<QDialog> dialog = dialog_;
  dialog_ = nullptr;
  // The chooser lives on while its combo box goes with the window, so it is reset before the
  // window is given up.
  chooser_->reset();
  if (dialog) {
    // Hiding releases the grab at once; the object goes when control is back in the event loop.
    dialog->hide();
    // Deleting directly is not possible: close() can be running inside the dialog's own reject()
    // or a click on one of its buttons, and that object must still exist when the call returns.
    dialog->deleteLater();
  }
}

// Reads the service's current list each time. With no dialog open there is no combo box to fill,
// so it does nothing.
void PairingDialog::refresh_devices() {
  if (!dialog_) return;
  chooser_->set_choices(pair_choices(context_.service->visible_devices()));
}

// The chooser yields just an id, which is looked up in the service's present list. The result
// therefore carries the device's latest data, and is empty when nothing is chosen or the device
// has dropped off the list since.
std::optional<SeenDevice> PairingDialog::selected_candidate() const {
  const std::optional<std::string> id = chooser_->selected_id();
  if (!id) return std::nullopt;
  for (const SeenDevice& device : context_.service->visible_devices())
    if (device.device_id == *id) return device;
  return std::nullopt;
}

void PairingDialog::probe_manual_ip() {
  // Blanks around a pasted address are removed here, as strict_ipv4() would refuse them.
  const QString ip = manual_ip_->get().trimmed();
  const std::optional<std::uint32_t> address = strict_ipv4(ip);
  // Malformed text and an address that is not private end in the same message, and no request goes
  // out. The order matters: the address may be read only once it is known to be there.
  if (!address || !is_private_ipv4(*address)) {
    context_.boxes->show(QMessageBox::Information,
                         QStringLiteral("Gib eine private IPv4-Adresse ein, z. B. 192.168.178.123."), dialog_);
    return;
  }
  context_.status->set(QStringLiteral("Prüfe %1 …").arg(ip));
  // The worker owns its inputs and reports only through the channel.
  const bool started = run_worker(*context_.worker, [service = context_.service, events = context_.events,
                                                     ip = ip.toStdString(), port = probe_port_] {
    try {
      const SeenDevice device = service->probe_status(ip, port, 2.0);
      // Posted before the status text, so the handler can refresh the list and select the device
      // first.
      events->post(ev::PairProbeDone{device.device_id});
      events->post(
          ev::Current{"Gefunden: " + device.name + std::string(LABEL_SEPARATOR) + platform_label(device.platform)});
    } catch (const std::exception& error) {
      events->post(ev::Error{std::string("Direkte Verbindung fehlgeschlagen: ") + error.what()});
    } catch (...) {
      // Catches what is not a std::exception, so that such a failure is reported too.
      events->post(ev::Error{"Direkte Verbindung fehlgeschlagen: unbekannter Fehler"});
    }
  });
  // When no worker started, nothing inside the task will ever report, so the error is posted from
  // here over the same channel.
  if (!started) context_.events->post(ev::Error{"Direkte Verbindung fehlgeschlagen: " + std::string(NO_WORKER_TEXT)});
}

// The refresh comes first because the device just found has to be in the list before it can be
// selected. If the dialog was closed during the probe, neither step does anything.
void PairingDialog::on_pair_probe_done(const ev::PairProbeDone& event) {
  refresh_devices();
  if (!dialog_) return;
  // The first label in the chooser's order; a paired device is listed only when it was heard at a new address.
  chooser_->select(event.device_id);
}

void PairingDialog::pair_selected() {
  // Message boxes belong to the dialog if it is open, otherwise to the main window, so this also
  // works without a dialog.
  QWidget* parent = dialog_ ? static_cast<QWidget*>(dialog_.data()) : context_.window;
  // The device is checked before the code.
  std::optional<SeenDevice> device = selected_candidate();
  // Asked only when the dialog yields no device. It may come back empty as well, and then the
  // request ends with a message.
  if (!device) device = fallback_();
  if (!device) {
    context_.boxes->show(QMessageBox::Information, QStringLiteral("Kein verfügbares Zielgerät ausgewählt."), parent);
    return;
  }
  // Blanks, hyphens and anything else between the digits fall away.
  std::string code;
  // "341 835" and "341-835" both give "341835". Only ASCII digits pass, so the cast to char loses
  // nothing.
  for (const QChar c : code_->get())
    if (c >= QLatin1Char('0') && c <= QLatin1Char('9')) code += static_cast<char>(c.unicode());
  // Counts digits after the clean-up, not typed characters: five or seven digits are refused
  // before anything is sent.
  if (code.size() != 6) {
    context_.boxes->show(QMessageBox::Information, QStringLiteral("Gib den sechsstelligen Code des Zielgeräts ein."),
                         parent);
    return;
  }
  // Device and code are copied into the task, so closing the dialog or editing the field while the
  // request runs does not affect it.
  const bool started =
      run_worker(*context_.worker, [service = context_.service, events = context_.events, device = *device, code] {
        try {
          const Peer peer = service->pair(device, code);
          // Success goes on in on_pair_done(); a failure posts an error instead and leaves the
          // typed code and the dialog as they are.
          events->post(ev::PairDone{peer.name});
        } catch (const std::exception& error) {
          events->post(ev::Error{std::string("Kopplung fehlgeschlagen: ") + error.what()});
        } catch (...) {
          events->post(ev::Error{"Kopplung fehlgeschlagen: unbekannter Fehler"});
        }
      });
  if (!started) context_.events->post(ev::Error{"Kopplung fehlgeschlagen: " + std::string(NO_WORKER_TEXT)});
}

// Clears the code, which belonged to the device just paired, but leaves the typed address. The
// dialog may already have been closed by the user while the request ran. The signal comes last, so
// its receivers find the dialog closed and the status and log up to date.
void PairingDialog::on_pair_done(const ev::PairDone& event) {
  const QString name = qs(event.name);
  code_->set(QString());
  context_.status->set(QStringLiteral("Gekoppelt mit %1").arg(name));
  context_.log->add(QStringLiteral("Kopplung erfolgreich: %1").arg(name));
  if (dialog_) close();
  emit paired();
}

}  // namespace zd
