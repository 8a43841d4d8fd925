// The window's frame: styles, the menu bar, the header, the host of the two modes (pairing card or workspace)
// and where each feature's card goes.
#include <QAction>
#include <QApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPalette>
#include <QPushButton>
#include <QShortcut>
#include <QStyle>
#include <QStyleFactory>
#include <QVBoxLayout>
#include <algorithm>
#include <functional>
#include <memory>

#include "common/constants.h"
#include "common/labels.h"
#include "ui/activity_log.h"
#include "ui/app.h"
#include "ui/bound_value.h"
#include "ui/clipboard_sync.h"
#include "ui/pairing_card.h"
#include "ui/pairing_dialog.h"
#include "ui/qt_text.h"
#include "ui/received_panel.h"
#include "ui/send_panel.h"
#include "ui/settings_switches.h"
#include "ui/style.h"
#include "ui/tables.h"
#include "ui/target_panel.h"
#include "ui/transfer_run.h"

namespace zd {

namespace {

// One scheme for every widget, the light one of the cards: a dark desktop palette would otherwise turn only the
// toolkit's own widgets dark (tables, boxes, menus, dialogs) beside the white cards. Every role of every group is
// set, so that a later change of the desktop's theme finds nothing of its own to fill in.
void use_light_palette() {
#ifdef _WIN32
  // The native Windows style's standard palette is the desktop's own; the toolkit's Fusion style keeps a fixed
  // light one.
  const std::unique_ptr<QStyle> fusion(QStyleFactory::create(QStringLiteral("Fusion")));
  const QPalette light = fusion ? fusion->standardPalette() : QApplication::style()->standardPalette();
#else
  const QPalette light = QApplication::style()->standardPalette();
#endif
  QPalette palette;
  for (int group = 0; group < QPalette::NColorGroups; ++group) {
    for (int role = 0; role < QPalette::NColorRoles; ++role) {
      const auto g = static_cast<QPalette::ColorGroup>(group);
      const auto r = static_cast<QPalette::ColorRole>(role);
      palette.setBrush(g, r, light.brush(g, r));
    }
  }
  QApplication::setPalette(palette);
}

void configure_style() {
#ifdef _WIN32
  if (QStyleFactory::keys().contains(QStringLiteral("windowsvista"), Qt::CaseInsensitive))
    QApplication::setStyle(QStringLiteral("windowsvista"));
#endif
  use_light_palette();
  // Themed buttons in all windows of the program, dialogs included; flat buttons carry their own sheet.
  qApp->setStyleSheet(
      QStringLiteral("QPushButton { padding: 7px 10px; border: 1px solid #c3c9d0; border-radius: 4px;"
                     " background: #fbfcfd; color: #1b1f24; }"
                     "QPushButton:hover { background: #eef3fa; border-color: #9db3d3; }"
                     "QPushButton:pressed { background: #dde7f5; }"
                     "QPushButton:disabled { color: #9aa1a9; background: #f3f4f6; border-color: #dde1e6; }"
                     "QPushButton[zdStyle=\"Compact\"] { padding: 6px 10px; }"
                     "QPushButton[zdStyle=\"Primary\"] { padding: 9px 16px; }"
                     // Keyboard focus: a 2-pixel ring in the accent colour; the padding gives up the extra pixel,
                     // so that nothing moves when the focus arrives.
                     "QPushButton:focus { border: 2px solid #1f6feb; padding: 6px 9px; outline: none; }"
                     "QPushButton[zdStyle=\"Compact\"]:focus { padding: 5px 9px; }"
                     "QPushButton[zdStyle=\"Primary\"]:focus { padding: 8px 15px; }"
                     // Tables keep a 2-pixel frame in both states: their height counts whole rows.
                     "QTreeView { border: 2px solid #c3c9d0; }"
                     "QTreeView:focus { border-color: #1f6feb; }"
                     "QLabel[zdStyle=\"Section\"] { font-family: \"Segoe UI\"; font-size: 12pt; font-weight: bold; }"));
}

// Enter presses the focused button, as Space does. Buttons that are a dialog's default candidates
// (autoDefault) already take it themselves.
class PressOnEnter : public QObject {
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (event->type() != QEvent::KeyPress) return false;
    const auto* key = static_cast<QKeyEvent*>(event);
    if (key->key() != Qt::Key_Return && key->key() != Qt::Key_Enter) return false;
    if ((key->modifiers() & ~Qt::KeypadModifier) != Qt::NoModifier) return false;
    auto* button = qobject_cast<QPushButton*>(watched);
    if (!button || button->autoDefault() || !button->hasFocus() || !button->isEnabled()) return false;
    button->click();
    return true;
  }
};

}  // namespace

void App::build() {
  configure_style();
  qApp->installEventFilter(new PressOnEnter(this));

  QWidget* content_frame = make_frame(this, QStringLiteral("content_frame"));
  content_frame->setAttribute(Qt::WA_StyledBackground, true);
  content_frame->setStyleSheet(QStringLiteral("#content_frame { background: %1; }").arg(WINDOW_BACKGROUND));
  setCentralWidget(content_frame);
  auto* content = new QVBoxLayout(content_frame);
  content->setContentsMargins(20, 16, 20, 16);
  content->setSpacing(0);

  QWidget* header = make_frame(content_frame, QStringLiteral("header"));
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

  // The host of the two modes: the pairing card while nothing is paired, the workspace after.
  content->addSpacing(14);
  mode_host_ = make_frame(content_frame, QStringLiteral("mode_host"));
  auto* host = new QVBoxLayout(mode_host_);
  host->setContentsMargins(0, 0, 0, 0);
  host->setSpacing(0);
  content->addWidget(mode_host_, 1);

  pairing_card_ = new PairingCard(mode_host_, *own_code_);

  workspace_ = make_frame(mode_host_, QStringLiteral("workspace"));
  auto* cards = new QVBoxLayout(workspace_);
  cards->setContentsMargins(0, 0, 0, 0);
  cards->setSpacing(0);
  // Made in the order of the cards: the keyboard's focus moves in this order.
  target_ = new TargetPanel(context_, workspace_);
  send_ = new SendPanel(context_, workspace_);
  transfer_ = new TransferRun(
      context_, *send_, [this] { return target_->selected_paired_device(); }, this);
  target_->follow(*send_, *transfer_);
  received_ = new ReceivedPanel(context_, workspace_);
  cards->addWidget(target_);
  cards->addSpacing(12);
  // Extra height goes to the send card and the received list, two parts to one.
  cards->addWidget(send_, 2);
  cards->addSpacing(12);
  cards->addWidget(received_, 1);
  workspace_->hide();

  pairing_ = new PairingDialog(
      context_, *own_code_, [this] { return target_->selected_device(); }, this);
  clipboard_ = new ClipboardSync(
      context_, [this] { return target_->selected_paired_device(); }, this);

  connect(pairing_card_, &PairingCard::pair_requested, pairing_, &PairingDialog::open);
  connect(send_, &SendPanel::send_requested, transfer_, &TransferRun::start_send);
  connect(send_, &SendPanel::cancel_requested, transfer_, &TransferRun::cancel_send);
  connect(send_, &SendPanel::window_wanted, this, &App::show_window);
  connect(send_, &SendPanel::list_changed, target_, &TargetPanel::update_destination_labels);
  connect(target_, &TargetPanel::devices_refreshed, this, [this] {
    pairing_->refresh_devices();
    update_mode_view();
  });
  connect(pairing_, &PairingDialog::paired, target_, &TargetPanel::refresh_devices_on_demand);

  // A drag over any other part of the window (the pairing card too) goes to the send card.
  setAcceptDrops(true);

  build_menu();
  update_mode_view();
}

void App::build_menu() {
  QMenuBar* bar = menuBar();
  bar->setObjectName(QStringLiteral("menu_bar"));

  QMenu* file = bar->addMenu(QStringLiteral("&Datei"));
  file->setObjectName(QStringLiteral("menu_file"));
  file->addAction(QStringLiteral("Dateien &hinzufügen…"), send_, &SendPanel::add_files);
  file->addAction(QStringLiteral("&Speicherort empfangener Dateien öffnen"), received_,
                  &ReceivedPanel::open_receive_dir);
  file->addSeparator();
  file->addAction(QStringLiteral("Fenster ins &Tray ausblenden"), this, &App::hide_to_tray);
  file->addAction(QStringLiteral("&Beenden"), this, &App::quit_completely);

  QMenu* devices = bar->addMenu(QStringLiteral("&Geräte"));
  devices->setObjectName(QStringLiteral("menu_devices"));
  devices->addAction(QStringLiteral("Gerät &koppeln…"), pairing_, &PairingDialog::open);
  devices->addAction(QStringLiteral("&Ping an Zielgerät"), target_, &TargetPanel::send_ping);

  QMenu* actions = bar->addMenu(QStringLiteral("&Aktionen"));
  actions->setObjectName(QStringLiteral("menu_actions"));
  actions->addAction(QStringLiteral("&Zwischenablage jetzt senden"), clipboard_, &ClipboardSync::send_manual);
  actions->addAction(QStringLiteral("Aktivitäts&protokoll anzeigen…"), log_, &ActivityLog::open_window);

  QMenu* settings = bar->addMenu(QStringLiteral("&Einstellungen"));
  settings->setObjectName(QStringLiteral("menu_settings"));
  // A check item flips its switch first; the operation then reads the switch.
  const auto check = [this, settings](const QString& text, SwitchVar* var, std::function<void()> operation) {
    QAction* action = settings->addAction(text);
    bind(action, var);
    connect(action, &QAction::triggered, this, [var, operation = std::move(operation)](bool checked) {
      var->set(checked);
      operation();
    });
  };
  check(QStringLiteral("&Zwischenablage automatisch synchronisieren"), clipboard_->auto_switch(),
        [this] { clipboard_->change_auto(); });
  check(QStringLiteral("&Hintergrunddienst aktiv"), service_switch_->value(),
        [this] { service_switch_->apply_menu_choice(); });
  settings->addSeparator();
  check(QStringLiteral("Mit %1 &starten (im Tray)").arg(qs(platform_label(PLATFORM))), autostart_->value(),
        [this] { autostart_->change(); });

  for (QMenu* menu : {file, devices, actions, settings}) menu->setTearOffEnabled(false);

  // F10 opens the first menu, as in other desktop programs; the arrow keys then walk the menu bar.
  auto* f10 = new QShortcut(QKeySequence(Qt::Key_F10), this);
  f10->setObjectName(QStringLiteral("menu_bar_shortcut"));
  connect(f10, &QShortcut::activated, bar, [bar] {
    if (!bar->actions().isEmpty()) bar->setActiveAction(bar->actions().first());
  });
}

void App::update_mode_view() {
  const std::vector<SeenDevice> paired = context_.service->paired_devices();
  QWidget* gate = pairing_card_;
  QLayout* host = mode_host_->layout();
  if (!paired.empty()) {
    if (!gate->isHidden()) {
      host->removeWidget(gate);
      gate->hide();
    }
    if (workspace_->isHidden()) {
      host->addWidget(workspace_);
      workspace_->show();
    }
    return;
  }
  if (!workspace_->isHidden()) {
    host->removeWidget(workspace_);
    workspace_->hide();
  }
  if (gate->isHidden()) {
    host->addWidget(gate);
    gate->show();
  }
  const std::vector<SeenDevice> visible = context_.service->visible_devices();
  pairing_card_->set_found(
      std::count_if(visible.begin(), visible.end(), [](const SeenDevice& d) { return !d.paired; }));
}

}  // namespace zd
