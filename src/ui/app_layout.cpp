// The window's widget tree, its styles, the menu bar and the switch between pairing card and workspace.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QResizeEvent>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "common/constants.h"
#include "common/labels.h"
#include "service/runtime.h"
#include "storage/config_store.h"
#include "storage/files.h"
#include "ui/app.h"
#include "ui/segmented_progress_bar.h"
#include "ui/style.h"
#include "ui/tables.h"

namespace zd {

namespace {

// The length is passed along because a string_view need not end in a zero byte.
QString qs(std::string_view text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// The frame of the pairing card: keeps its one card 620 px wide, centred at 50 % / 46 %.
class PairingGate : public QWidget {
 public:
  explicit PairingGate(QWidget* parent) : QWidget(parent) {}
  // Until this is called, place() returns without doing anything, so early resize events do no
  // harm. The card must be a child widget of the gate, since place() sets its geometry in the
  // gate's coordinates.
  void set_card(QWidget* card) { card_ = card; }

 protected:
  void resizeEvent(QResizeEvent* event) override {
    QWidget::resizeEvent(event);
    place();
  }
  // The gate has no layout of its own, so nothing else moves the card when its content changes. A
  // longer hint or a newly shown note makes the card's layout post a LayoutRequest to the gate,
  // which then reads the new size hint. Show covers the first appearance.
  bool event(QEvent* event) override {
    if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) place();
    return QWidget::event(event);
  }

 private:
  // In a gate of 1000 x 700 with a card 400 high, x is 500 - 310 = 190 and y is 322 - 200 = 122.
  // If the gate is narrower than 620, x turns negative and both sides are cut evenly. y stops at
  // 0, so in a low window the card loses its lower end and not its heading.
  void place() {
    if (!card_) return;
    const int w = 620;
    const int h = card_->sizeHint().height();
    const int x = static_cast<int>(std::lround(width() * 0.50 - w / 2.0));
    const int y = static_cast<int>(std::lround(height() * 0.46 - h / 2.0));
    card_->setGeometry(x, std::max(0, y), w, h);
  }
  // Not deleted here: the card is a child widget of the gate and Qt destroys it with its parent.
  QWidget* card_ = nullptr;
};

// The parent owns the label, so callers that only place it in a layout need not keep the pointer.
// Labels whose text comes from a bound variable are created with empty text.
QLabel* make_label(QWidget* parent, const QString& name, const QString& text, double points, bool bold,
                   const QString& color) {
  auto* label = new QLabel(text, parent);
  label->setObjectName(name);
  label->setFont(ui_font(points, bold));
  set_label_colors(label, color);
  return label;
}

// autoDefault is switched off so that Enter does not press the button by itself if it ever sits in
// a dialog. The style name, such as Compact, is one of those the sheet in _configure_style()
// selects by.
QPushButton* make_themed_button(QWidget* parent, const QString& name, const QString& text, const QString& style) {
  auto* button = new QPushButton(text, parent);
  button->setObjectName(name);
  button->setAutoDefault(false);
  set_button_style(button, style);
  return button;
}

QWidget* make_frame(QWidget* parent, const QString& name) {
  auto* frame = new QWidget(parent);
  frame->setObjectName(name);
  return frame;
}

QFrame* make_card_frame(QWidget* parent, const QString& name) {
  auto* card = new QFrame(parent);
  card->setObjectName(name);
  make_card(card);
  return card;
}

// The full path of the receive folder for the caption; the folder itself is made when it is first needed.
QString receive_folder_text() {
  // A failing receive_dir() must not break off _build(), which calls this in the middle of the
  // widget tree. The caption then shows a path below the home directory instead.
  try {
    return QString::fromStdString(path_to_utf8(receive_dir()));
  } catch (const std::exception&) {
    return QString::fromStdString(path_to_utf8(home_dir() / "Downloads" / std::string(APP_NAME)));
  }
}

}  // namespace

// Acts on the QApplication and not on this window, so the application object must exist, and
// dialogs opened later get the same look. The Compact and Primary rules change the padding only;
// border, colours and the hover, pressed and disabled looks come from the general QPushButton
// rules.
void App::_configure_style() {
#ifdef _WIN32
  // If the installation lacks this style, the one already active stays. The comparison ignores
  // case because QStyleFactory does so too when it creates a style by name.
  if (QStyleFactory::keys().contains(QStringLiteral("windowsvista"), Qt::CaseInsensitive))
    QApplication::setStyle(QStringLiteral("windowsvista"));
#endif
  // Themed buttons in all windows of the program, dialogs included; flat buttons carry their own sheet.
  qApp->setStyleSheet(
      QStringLiteral("QPushButton { padding: 7px 10px; border: 1px solid #c3c9d0; border-radius: 4px;"
                     " background: #fbfcfd; color: #1b1f24; }"
                     "QPushButton:hover { background: #eef3fa; border-color: #9db3d3; }"
                     "QPushButton:pressed { background: #dde7f5; }"
                     "QPushButton:disabled { color: #9aa1a9; background: #f3f4f6; border-color: #dde1e6; }"
                     "QPushButton[zdStyle=\"Compact\"] { padding: 6px 10px; }"
                     "QPushButton[zdStyle=\"Primary\"] { padding: 9px 16px; }"
                     "QLabel[zdStyle=\"Section\"] { font-family: \"Segoe UI\"; font-size: 12pt; font-weight: bold; }"));
}

// The switch variables must exist before this runs, because add_check() binds the check items to
// them. Only the three check actions are kept in fields; the other entries belong to their menus
// and are reached through their slots alone.
void App::_build_menu() {
  // The first menuBar() call creates the bar, and the main window owns it.
  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("menu_bar"));

  QMenu* file = bar->addMenu(QStringLiteral("Datei"));
  file->setObjectName(QStringLiteral("menu_file"));
  file->addAction(QStringLiteral("Dateien hinzufügen…"), this, &App::_add_files);
  file->addAction(QStringLiteral("Speicherort empfangener Dateien öffnen"), this, &App::_open_receive_dir);
  file->addSeparator();
  file->addAction(QStringLiteral("Fenster ins Tray ausblenden"), this, &App::hide_to_tray);
  file->addAction(QStringLiteral("Beenden"), this, &App::quit_completely);

  QMenu* devices = bar->addMenu(QStringLiteral("Geräte"));
  devices->setObjectName(QStringLiteral("menu_devices"));
  devices->addAction(QStringLiteral("Gerät koppeln…"), this, &App::_open_pair_dialog);
  devices->addAction(QStringLiteral("Ping an Zielgerät"), this, &App::_send_ping);

  QMenu* actions = bar->addMenu(QStringLiteral("Aktionen"));
  actions->setObjectName(QStringLiteral("menu_actions"));
  actions->addAction(QStringLiteral("Zwischenablage jetzt senden"), this, &App::_send_clipboard_manual);
  actions->addAction(QStringLiteral("Aktivitätsprotokoll anzeigen…"), this, &App::_open_activity_window);

  QMenu* settings = bar->addMenu(QStringLiteral("Einstellungen"));
  settings->setObjectName(QStringLiteral("menu_settings"));
  // A check item flips its switch first; the operation then reads the switch.
  auto add_check = [this, settings](const QString& text, SwitchVar* var, void (App::*operation)()) {
    QAction* action = settings->addAction(text);
    bind(action, var);
    // triggered comes from a user's choice, while toggled would also come when the program sets
    // the tick. An update of the tick through the variable therefore does not start the operation.
    // var and operation are captured by value, since the inner lambda outlives both add_check and
    // this method.
    connect(action, &QAction::triggered, this, [this, var, operation](bool checked) {
      var->set(checked);
      (this->*operation)();
    });
    return action;
  };
  clipboard_auto_action = add_check(QStringLiteral("Zwischenablage automatisch synchronisieren"), clipboard_auto_var,
                                    &App::_change_clipboard_auto);
  service_enabled_action =
      add_check(QStringLiteral("Hintergrunddienst aktiv"), service_enabled_var, &App::_set_service_from_menu);
  settings->addSeparator();
  autostart_action = add_check(QStringLiteral("Mit %1 starten (im Tray)").arg(qs(platform_label(PLATFORM))),
                               autostart_var, &App::_change_autostart);

  for (QMenu* menu : {file, devices, actions, settings}) menu->setTearOffEnabled(false);
}

// Creates the whole widget tree, so it is meant to run once, after the bound variables and runtime
// are set. Both modes start hidden and outside the host's layout; the last step puts one of them
// in. Registration of the drop targets and the two update calls come at the end because they use
// widgets made further up.
void App::_build() {
  // 1.
  _build_menu();

  // 2. Content frame and header.
  content_frame = make_frame(this, QStringLiteral("content_frame"));
  content_frame->setAttribute(Qt::WA_StyledBackground, true);
  // The id selector limits the colour to this one widget. A sheet without a selector would also
  // apply to the child widgets and colour the cards.
  content_frame->setStyleSheet(QStringLiteral("#content_frame { background: %1; }").arg(kWindowBackground));
  setCentralWidget(content_frame);
  auto* content = new QVBoxLayout(content_frame);
  content->setContentsMargins(20, 16, 20, 16);
  // Automatic spacing is off, so the gaps in this column are exactly the addSpacing() values
  // between the widgets.
  content->setSpacing(0);

  header = make_frame(content_frame, QStringLiteral("header"));
  auto* header_row = new QHBoxLayout(header);
  header_row->setContentsMargins(0, 0, 0, 0);
  QWidget* title_block = make_frame(header, QStringLiteral("title_block"));
  auto* title_stack = new QVBoxLayout(title_block);
  title_stack->setContentsMargins(0, 0, 0, 0);
  title_stack->setSpacing(0);
  title_stack->addWidget(
      make_label(title_block, QStringLiteral("title_label"), qs(APP_NAME), 20, true, QStringLiteral("#15181d")));
  title_stack->addSpacing(1);
  title_stack->addWidget(make_label(title_block, QStringLiteral("subtitle_label"),
                                    qs(platform_label(PLATFORM)) + QStringLiteral(" · ") + qs(APP_VERSION), 9, false,
                                    QStringLiteral("#727982")));
  header_row->addWidget(title_block, 1);
  content->addWidget(header);

  // 3. The host of the two modes.
  content->addSpacing(14);
  mode_host = make_frame(content_frame, QStringLiteral("mode_host"));
  // This layout stays empty during the build. The gate and the workspace are only children of
  // mode_host until _update_mode_view() adds one of them.
  auto* host = new QVBoxLayout(mode_host);
  host->setContentsMargins(0, 0, 0, 0);
  host->setSpacing(0);
  // The stretch of 1 gives the host all spare height, while the header keeps its own.
  content->addWidget(mode_host, 1);

  // Pairing card.
  auto* gate = new PairingGate(mode_host);
  // PairingGate is local to this source, so the field cannot have that type; the typed pointer is
  // needed for set_card() below.
  pairing_gate = gate;
  pairing_gate->setObjectName(QStringLiteral("pairing_gate"));
  // Deliberately in no layout: PairingGate::place() sets its position and size.
  gate_card = make_card_frame(pairing_gate, QStringLiteral("gate_card"));
  gate->set_card(gate_card);
  auto* gate_stack = new QVBoxLayout(gate_card);
  gate_stack->setContentsMargins(34, 30, 34, 30);
  gate_stack->setSpacing(0);
  QLabel* heading = make_label(gate_card, QStringLiteral("gate_heading"), QStringLiteral("Noch kein Gerät gekoppelt"),
                               22, true, QStringLiteral("#16191e"));
  heading->setAlignment(Qt::AlignCenter);
  gate_stack->addWidget(heading, 0, Qt::AlignHCenter);
  gate_stack->addSpacing(9);
  QLabel* explanation =
      make_label(gate_card, QStringLiteral("gate_explanation"),
                 QStringLiteral("Kopple einmal ein Smartphone, einen Windows- oder Linux-PC. Danach wird der "
                                "Transferbereich automatisch freigeschaltet."),
                 10, false, QStringLiteral("#626a73"));
  explanation->setWordWrap(true);
  explanation->setAlignment(Qt::AlignCenter);
  // The card leaves 620 - 2 * 34 = 552 px between its margins, so 500 fits. A fixed width also
  // settles where the text wraps and with it the height that goes into the card's size hint.
  explanation->setFixedWidth(500);
  gate_stack->addWidget(explanation, 0, Qt::AlignHCenter);
  gate_stack->addSpacing(18);
  gate_pair_button = new QPushButton(QStringLiteral("Gerät koppeln"), gate_card);
  gate_pair_button->setObjectName(QStringLiteral("gate_pair_button"));
  gate_pair_button->setFont(ui_font(11, true));
  apply_flat_look(gate_pair_button, {QStringLiteral("#1f6feb"),
                                     QStringLiteral("white"),
                                     QStringLiteral("#165ac4"),
                                     QStringLiteral("white"),
                                     {},
                                     24,
                                     11});
  connect(gate_pair_button, &QPushButton::clicked, this, &App::_open_pair_dialog);
  gate_stack->addWidget(gate_pair_button, 0, Qt::AlignHCenter);
  gate_stack->addSpacing(14);
  pairing_hint_label =
      make_label(gate_card, QStringLiteral("pairing_hint_label"), {}, 9, false, QStringLiteral("#717982"));
  // The label follows the variable from here on; _update_mode_view() writes the count of found
  // devices or the search text into it.
  bind(pairing_hint_label, pairing_gate_hint_var);
  gate_stack->addWidget(pairing_hint_label, 0, Qt::AlignHCenter);
  gate_stack->addSpacing(18);
  QWidget* code_row = make_frame(gate_card, QStringLiteral("code_row"));
  auto* code_line = new QHBoxLayout(code_row);
  code_line->setContentsMargins(0, 0, 0, 0);
  code_line->setSpacing(0);
  code_line->addWidget(make_label(code_row, QStringLiteral("code_caption"), QStringLiteral("Eigener Code"), 9, false,
                                  QStringLiteral("#717982")));
  own_code_label = make_label(code_row, QStringLiteral("own_code_label"), {}, 15, true, QStringLiteral("#1f6feb"));
  set_label_colors(own_code_label, QStringLiteral("#1f6feb"), {}, 10, 0);
  own_code_label->setAccessibleName(QStringLiteral("Eigener Code"));
  // The pairing dialog binds its own label to the same variable, so a renewed code appears in both
  // places without further calls.
  bind(own_code_label, own_code_var);
  code_line->addWidget(own_code_label);

  new_code_button =
      make_themed_button(code_row, QStringLiteral("new_code_button"), QStringLiteral("Neuer Code"), "Compact");
  connect(new_code_button, &QPushButton::clicked, this, &App::_new_pair_code);
  code_line->addWidget(new_code_button);
  gate_stack->addWidget(code_row, 0, Qt::AlignHCenter);
  // Right under the code: the card is too narrow for the note beside it.
  own_code_note_label = make_code_note_label(gate_card, QStringLiteral("own_code_note_label"), own_code_note_var);
  gate_stack->addSpacing(6);
  gate_stack->addWidget(own_code_note_label, 0, Qt::AlignHCenter);
  // An explicit hide() keeps the gate from appearing along with its parent. _update_mode_view()
  // also relies on it through isHidden(), which is meaningful before the window is on screen, when
  // isVisible() would be false for both modes.
  pairing_gate->hide();

  // Workspace.
  workspace = make_frame(mode_host, QStringLiteral("workspace"));
  auto* cards = new QVBoxLayout(workspace);
  cards->setContentsMargins(0, 0, 0, 0);
  cards->setSpacing(0);

  // Device card.
  device_card = make_card_frame(workspace, QStringLiteral("device_card"));
  // With a fixed vertical policy this card keeps the height of its content; the spare height goes
  // to the send card, which has the stretch factor.
  device_card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* device_row = new QHBoxLayout(device_card);
  device_row->setContentsMargins(14, 11, 14, 11);
  device_row->setSpacing(0);
  QWidget* target_block = make_frame(device_card, QStringLiteral("target_block"));
  auto* target_stack = new QVBoxLayout(target_block);
  target_stack->setContentsMargins(0, 0, 0, 0);
  target_stack->setSpacing(0);
  target_stack->addWidget(make_label(target_block, QStringLiteral("target_caption"), QStringLiteral("Zielgerät"), 8,
                                     false, QStringLiteral("#747c85")),
                          0, Qt::AlignLeft);
  target_stack->addSpacing(3);
  device_combo = new QComboBox(target_block);
  device_combo->setObjectName(QStringLiteral("device_combo"));
  device_combo->setAccessibleName(QStringLiteral("Zielgerät"));
  device_combo->setEditable(false);
  device_combo->setMinimumContentsLength(56);
  // The width hint is then worked out from the 56 characters above and not from the entries, so a
  // long device name in the list does not widen the window.
  device_combo->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
  device_combo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
  bind(device_combo, device_var);
  // activated reports a choice made by the user, not an index set by the program. Code that
  // changes device_var itself must refresh the dependent labels on its own.
  connect(device_combo, &QComboBox::activated, this, [this](int) { _update_destination_labels(); });
  target_stack->addWidget(device_combo);
  // Shown only while the target was heard at an address that nothing is sent to yet.
  address_hint_label =
      make_label(target_block, QStringLiteral("address_hint_label"), {}, 8, false, QStringLiteral("#845c00"));
  address_hint_label->setWordWrap(true);
  address_hint_label->setToolTip(
      QStringLiteral("Die Adresse wird übernommen, sobald sich das Gerät von dort meldet "
                     "(etwa mit einem Ping) oder neu gekoppelt wird."));
  // A hidden widget takes no room in the layout, so the card is one text block lower until the
  // hint is needed.
  address_hint_label->hide();
  target_stack->addWidget(address_hint_label);
  device_row->addWidget(target_block, 1);
  device_row->addSpacing(12);
  connection_label = new QLabel(QStringLiteral("○ Kein Ziel"), device_card);
  connection_label->setObjectName(QStringLiteral("connection_label"));
  connection_label->setFont(ui_font(9, true));
  set_label_colors(connection_label, QStringLiteral("#6a737d"), QStringLiteral("#f1f3f5"), 10, 5);
  device_row->addWidget(connection_label);
  device_row->addSpacing(8);
  ping_button = make_themed_button(device_card, QStringLiteral("ping_button"), QStringLiteral("🔔 Ping"), "Compact");
  connect(ping_button, &QPushButton::clicked, this, &App::_send_ping);
  device_row->addWidget(ping_button);
  device_row->addSpacing(8);
  unpair_button =
      make_themed_button(device_card, QStringLiteral("unpair_button"), QStringLiteral("Entkoppeln"), "Compact");
  connect(unpair_button, &QPushButton::clicked, this, &App::_unpair_selected);
  device_row->addWidget(unpair_button);
  cards->addWidget(device_card);

  // Send card.
  cards->addSpacing(12);
  send_card = make_card_frame(workspace, QStringLiteral("send_card"));
  auto* send_stack = new QVBoxLayout(send_card);
  send_stack->setContentsMargins(14, 13, 14, 13);
  send_stack->setSpacing(0);

  send_header = make_frame(send_card, QStringLiteral("send_header"));
  auto* send_row = new QHBoxLayout(send_header);
  send_row->setContentsMargins(0, 0, 0, 0);
  send_row->setSpacing(0);
  send_row->addWidget(make_label(send_header, QStringLiteral("send_title"), QStringLiteral("Senden"), 14, true,
                                 QStringLiteral("#181b20")));
  send_row->addSpacing(12);
  queue_summary_label =
      make_label(send_header, QStringLiteral("queue_summary_label"), {}, 9, false, QStringLiteral("#747c85"));
  bind(queue_summary_label, queue_summary_var);
  send_row->addWidget(queue_summary_label);
  send_row->addStretch(1);
  // The three buttons are created in the order in which they stand in the row, because Tab visits
  // widgets in order of creation unless told otherwise.
  clear_button = make_themed_button(send_header, QStringLiteral("clear_button"), QStringLiteral("Leeren"), "Compact");
  remove_button =
      make_themed_button(send_header, QStringLiteral("remove_button"), QStringLiteral("Entfernen"), "Compact");
  add_button =
      make_themed_button(send_header, QStringLiteral("add_button"), QStringLiteral("Dateien hinzufügen"), "Compact");
  connect(clear_button, &QPushButton::clicked, this, &App::_clear_files);
  connect(remove_button, &QPushButton::clicked, this, &App::_remove_files);
  connect(add_button, &QPushButton::clicked, this, &App::_add_files);
  send_row->addWidget(clear_button);
  send_row->addSpacing(7);
  send_row->addWidget(remove_button);
  send_row->addSpacing(7);
  send_row->addWidget(add_button);
  send_stack->addWidget(send_header);

  send_stack->addSpacing(10);
  file_area = make_frame(send_card, QStringLiteral("file_area"));
  // A grid is used because two widgets can share one of its cells: the table and the overlay both
  // go into cell (0, 0) and get the same rectangle.
  auto* area = new QGridLayout(file_area);
  area->setContentsMargins(0, 0, 0, 0);
  file_table = new Table(file_area,
                         {{QStringLiteral("name"), QStringLiteral("Datei"), 270, Qt::AlignLeft, true},
                          {QStringLiteral("size"), QStringLiteral("Größe"), 95, Qt::AlignRight, false},
                          {QStringLiteral("status"), QStringLiteral("Status"), 150, Qt::AlignLeft, false},
                          {QStringLiteral("source"), QStringLiteral("Quelle"), 405, Qt::AlignLeft, true}},
                         8);
  file_table->setObjectName(QStringLiteral("file_table"));
  file_table->setAccessibleName(QStringLiteral("Dateien zum Senden"));
  file_table->setSelectionMode(QAbstractItemView::ExtendedSelection);
  area->addWidget(file_table, 0, 0);
  // Created after the table on purpose: among siblings, the later one lies on top, so the overlay
  // covers the table when shown.
  drop_overlay = new QLabel(file_area);
  drop_overlay->setObjectName(QStringLiteral("drop_overlay"));
  drop_overlay->setFont(ui_font(13, true));
  drop_overlay->setAlignment(Qt::AlignCenter);
  drop_overlay->setCursor(Qt::PointingHandCursor);
  drop_overlay->setStyleSheet(
      QStringLiteral("QLabel { background: #f4f8ff; color: #22558c; "
                     "border: 1px solid #22558c; padding: 18px 18px; }"));
  // A QLabel has no clicked signal, so mouse events on the overlay have to be picked up in the
  // App's event filter.
  drop_overlay->installEventFilter(this);
  area->addWidget(drop_overlay, 0, 0);
  drop_overlay->hide();
  send_stack->addWidget(file_area, 1);

  send_stack->addSpacing(10);
  QWidget* progress_block = make_frame(send_card, QStringLiteral("progress_block"));
  auto* progress_stack = new QVBoxLayout(progress_block);
  progress_stack->setContentsMargins(0, 0, 0, 0);
  progress_stack->setSpacing(0);
  progress_stack->addWidget(make_label(progress_block, QStringLiteral("progress_caption"),
                                       QStringLiteral("Übertragung"), 8, false, QStringLiteral("#747c85")),
                            0, Qt::AlignLeft);
  progress_stack->addSpacing(2);
  transfer_progress = new SegmentedProgressBar(progress_block, 12);
  transfer_progress->setObjectName(QStringLiteral("transfer_progress"));
  progress_stack->addWidget(transfer_progress);
  send_stack->addWidget(progress_block);

  send_stack->addSpacing(9);
  QWidget* send_footer = make_frame(send_card, QStringLiteral("send_footer"));
  auto* footer_row = new QHBoxLayout(send_footer);
  footer_row->setContentsMargins(0, 0, 0, 0);
  footer_row->setSpacing(0);
  status_label = make_label(send_footer, QStringLiteral("status_label"), {}, 9, false, QStringLiteral("#68717a"));
  status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  // A long status text must not widen the window.
  status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  // The same variable carries messages from other actions, for example the address check and the
  // finished pairing, so the latest writer determines the text.
  bind(status_label, current_var);
  // The Ignored policy makes the layout disregard the text's width; the stretch then hands the
  // label what the button leaves over and keeps the button at the right edge.
  footer_row->addWidget(status_label, 1);
  send_button = new QPushButton(QStringLiteral("An Gerät senden"), send_footer);
  send_button->setObjectName(QStringLiteral("send_button"));
  send_button->setFont(ui_font(10, true));
  apply_flat_look(send_button, {QStringLiteral("#1f6feb"), QStringLiteral("white"), QStringLiteral("#165ac4"),
                                QStringLiteral("white"), QStringLiteral("#eef4ff"), 22, 9});
  connect(send_button, &QPushButton::clicked, this, &App::_start_send);
  footer_row->addWidget(send_button);
  send_stack->addWidget(send_footer);
  cards->addWidget(send_card, 1);

  // Receive card.
  cards->addSpacing(12);
  receive_card = make_card_frame(workspace, QStringLiteral("receive_card"));
  receive_card->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
  auto* receive_stack = new QVBoxLayout(receive_card);
  receive_stack->setContentsMargins(14, 11, 14, 11);
  receive_stack->setSpacing(0);
  QWidget* receive_header = make_frame(receive_card, QStringLiteral("receive_header"));
  auto* receive_row = new QHBoxLayout(receive_header);
  receive_row->setContentsMargins(0, 0, 0, 0);
  receive_row->setSpacing(0);
  receive_row->addWidget(make_label(receive_header, QStringLiteral("receive_title"), QStringLiteral("Empfangen"), 12,
                                    true, QStringLiteral("#181b20")));
  receive_folder_label =
      make_label(receive_header, QStringLiteral("receive_folder_label"),
                 QStringLiteral("  ·  ") + receive_folder_text(), 8, false, QStringLiteral("#7a828b"));
  // As with the status text, a long path is cut off here and does not raise the window's minimum
  // width.
  receive_folder_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
  receive_row->addWidget(receive_folder_label, 1);
  received_open_button =
      make_themed_button(receive_header, QStringLiteral("received_open_button"), QStringLiteral("Öffnen"), "Compact");
  received_clear_button =
      make_themed_button(receive_header, QStringLiteral("received_clear_button"), QStringLiteral("Leeren"), "Compact");
  connect(received_open_button, &QPushButton::clicked, this, &App::_open_selected_received);
  connect(received_clear_button, &QPushButton::clicked, this, &App::_clear_received_history);
  receive_row->addWidget(received_open_button);
  receive_row->addSpacing(7);
  receive_row->addWidget(received_clear_button);
  receive_stack->addWidget(receive_header);
  receive_stack->addSpacing(8);
  received_table = new Table(receive_card,
                             {{QStringLiteral("name"), QStringLiteral("Datei"), 430, Qt::AlignLeft, true},
                              {QStringLiteral("size"), QStringLiteral("Größe"), 95, Qt::AlignRight, false},
                              {QStringLiteral("from"), QStringLiteral("Von"), 220, Qt::AlignLeft, true},
                              {QStringLiteral("time"), QStringLiteral("Zeit"), 105, Qt::AlignLeft, false}},
                             3);
  received_table->setObjectName(QStringLiteral("received_table"));
  received_table->setAccessibleName(QStringLiteral("Empfangene Dateien"));
  received_table->setSelectionMode(QAbstractItemView::SingleSelection);
  // Longer histories scroll inside this height. The card's fixed vertical policy takes its height
  // from its content, so without this line the table's general size hint would decide how tall the
  // card gets.
  received_table->setFixedHeight(received_table->rows_height(3));
  // Has to follow the creation of received_table, which it works on.
  _bind_received_double_click();
  receive_stack->addWidget(received_table);
  cards->addWidget(receive_card);
  workspace->hide();

  // 4. The activity log's store: never placed, so never visible.
  log_text = new QPlainTextEdit(this);
  log_text->setObjectName(QStringLiteral("log_text"));
  log_text->setReadOnly(true);
  // The newest lines only (the last block is the empty one after the final line break); no undo history.
  log_text->setUndoRedoEnabled(false);
  log_text->setMaximumBlockCount(kMaxLogLines + 1);
  // The window is its parent, so without this call the editor would show up in the window's top
  // left corner as soon as the window is shown.
  log_text->hide();

  // 5. Row tags of the send list.
  file_table->configure_tag(QStringLiteral("done"), QColor(0x7a, 0x7a, 0x7a));
  file_table->configure_tag(QStringLiteral("failed"), QColor(0x9d, 0x2d, 0x2d));

  // 6. Drop targets, in this order; the pairing card is none.
  for (QWidget* target :
       std::initializer_list<QWidget*>{this, content_frame, workspace, device_card, send_card, send_header, file_area,
                                       file_table, receive_card, received_table, drop_overlay})
    _register_drop_target(target);

  // 7.-8.
  _update_drop_overlay();
  // The host's layout is empty up to this point. Before this call the gate and the workspace must
  // both exist and be hidden, because the method decides by their hidden flags what to add.
  _update_mode_view();
}

// Lets a widget take drops and sends its events through the App's eventFilter(). The App itself is
// among the targets and so filters its own events as well.
void App::_register_drop_target(QWidget* widget) {
  if (!widget) return;  // skipped without a message; the others still register
  widget->setAcceptDrops(true);
  // Item views get their drag events on the viewport.
  if (auto* view = qobject_cast<QAbstractScrollArea*>(widget)) {
    // The filter goes on the viewport alone, so for these widgets the filter is handed the
    // viewport as the watched object and not the widget stored in drop_targets.
    view->viewport()->setAcceptDrops(true);
    view->viewport()->installEventFilter(this);
  } else {
    // drop_overlay already has this filter from _build(). Installing it again only moves it to the
    // front of the list, so each event still arrives once.
    widget->installEventFilter(this);
  }
  // Nothing checks for duplicates: a second call with the same widget would add a second entry.
  // The pointers do not own the widgets.
  drop_targets.push_back(widget);
}

// Brings the view in line with the registry and may be called at any time after _build(); if the
// mode has not changed, no widget is touched. At the first call both modes are hidden, so only the
// adding half of a branch runs. When the first device is paired, the gate leaves and the workspace
// enters; when the last one is unpaired, the reverse happens. It touches widgets, so it belongs on
// the GUI thread.
void App::_update_mode_view() {
  const std::vector<SeenDevice> paired = runtime->registry().paired_devices();
  QLayout* host = mode_host->layout();
  if (!paired.empty()) {
    if (!pairing_gate->isHidden()) {
      // removeWidget() only takes the gate out of the layout. It remains a child of mode_host with
      // its content intact and can be added again later. The old mode leaves before the new one
      // enters, so the two do not share the height.
      host->removeWidget(pairing_gate);
      pairing_gate->hide();
    }
    // Without this test, each call would add the workspace to the layout again.
    if (workspace->isHidden()) {
      host->addWidget(workspace);
      workspace->show();
    }
    // The hint variable keeps its old text while the workspace is up; it is written anew on the
    // next pass through the pairing branch.
    return;
  }
  if (!workspace->isHidden()) {
    host->removeWidget(workspace);
    workspace->hide();
  }
  if (pairing_gate->isHidden()) {
    host->addWidget(pairing_gate);
    pairing_gate->show();
  }
  const std::vector<SeenDevice> visible = runtime->registry().visible_devices();
  // This is a second query of the registry, and pairing runs on a worker thread. A device paired
  // since the first query could be in the list, so the paired flag is checked here again.
  const auto unpaired = std::count_if(visible.begin(), visible.end(), [](const SeenDevice& d) { return !d.paired; });
  // With three unpaired devices in view the text reads "3 Gerät(e) im WLAN gefunden"; with none it
  // says that the search is running.
  pairing_gate_hint_var->set(unpaired > 0 ? QStringLiteral("%1 Gerät(e) im WLAN gefunden").arg(unpaired)
                                          : QStringLiteral("Suche automatisch nach Geräten im WLAN …"));
}

}  // namespace zd
