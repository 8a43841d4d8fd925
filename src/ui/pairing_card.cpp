/*
 * Keeps this device's pair code with its lock note as observable texts, and builds the card that
 * invites the user to pair a first device. The service supplies the code at construction and on
 * renewal, while events from elsewhere replace it or mark it as locked; the labels are bound to
 * the two texts and need no update calls of their own. The card has no parent layout to position
 * it, so the widget recomputes the geometry itself whenever it is resized, shown or asked for a
 * new layout. A press on the pairing button leaves here as a signal, and the owner decides what
 * opens.
 */
#include "ui/pairing_card.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QResizeEvent>
#include <QVBoxLayout>
#include <algorithm>
#include <cmath>

#include "ui/app_context.h"
#include "ui/bound_value.h"
#include "ui/style.h"

namespace zd {

namespace {

const QString OWN_CODE_LOCKED =
    QStringLiteral("Code gesperrt (zu viele Fehlversuche) – „Neuer Code“ erzeugt einen neuen.");

}  // namespace

// The code is read from the service right away, so labels bound before the first event already
// have something to show. Both texts are children of this object and go with it; `context` is kept
// as a reference and has to outlive it.
OwnCode::OwnCode(AppContext& context, QObject* parent)
    : QObject(parent),
      context_(context),
      code_(new TextVar(QString::fromStdString(context.service->current_pair_code()), this)),
      note_(new TextVar({}, this)) {}

// The service makes the new code and the return value goes straight on display. The note is
// cleared in the same step because a lock applied to the code just replaced.
void OwnCode::renew() {
  code_->set(QString::fromStdString(context_.service->new_pair_code()));
  note_->set(QString());
}

// For a code that changed without renew(): it takes over the display and drops the note, as a lock
// of the former code no longer matters.
void OwnCode::on_pair_code(const ev::PairCode& event) {
  code_->set(QString::fromStdString(event.code));
  note_->set(QString());
}

// Splits after the third character, so "341835" becomes "341 835". Text of another length, such as
// an empty code, is returned unchanged.
QString OwnCode::spoken(const QString& code) {
  if (code.size() != 6) return code;
  return code.left(3) + QLatin1Char(' ') + code.mid(3);
}

// Compares the locked code with the displayed one: if "111111" was locked but renew() has since
// put "222222" on display, the event is dropped. Otherwise the note stays until renew() or
// on_pair_code() clears it.
void OwnCode::on_pair_code_locked(const ev::PairCodeLocked& event) {
  // A lock of a code that has been replaced meanwhile says nothing about the one on display.
  if (code_->get() != QString::fromStdString(event.code)) return;
  note_->set(OWN_CODE_LOCKED);
}

PairingCard::PairingCard(QWidget* parent, OwnCode& own_code)
    : QWidget(parent), hint_(new TextVar(QStringLiteral("Suche nach Geräten im WLAN …"), this)) {
  setObjectName(QStringLiteral("pairing_gate"));
  QFrame* card = make_card_frame(this, QStringLiteral("gate_card"));
  card_ = card;
  auto* gate_stack = new QVBoxLayout(card);
  gate_stack->setContentsMargins(34, 30, 34, 30);
  gate_stack->setSpacing(0);
  QLabel* heading = make_label(card, QStringLiteral("gate_heading"), QStringLiteral("Noch kein Gerät gekoppelt"), 22,
                               true, QStringLiteral("#16191e"));
  heading->setAlignment(Qt::AlignCenter);
  gate_stack->addWidget(heading, 0, Qt::AlignHCenter);
  gate_stack->addSpacing(9);
  QLabel* explanation =
      make_label(card, QStringLiteral("gate_explanation"),
                 QStringLiteral("Kopple einmal ein Smartphone, einen Windows- oder Linux-PC. Danach wird der "
                                "Transferbereich automatisch freigeschaltet."),
                 10, false, QStringLiteral("#626a73"));
  explanation->setWordWrap(true);
  explanation->setAlignment(Qt::AlignCenter);
  // Fits the card's inner width: 620 px less the two side margins of 34 leaves 552.
  explanation->setFixedWidth(500);
  gate_stack->addWidget(explanation, 0, Qt::AlignHCenter);
  gate_stack->addSpacing(18);
  auto* pair_button = new QPushButton(QStringLiteral("Gerät koppeln"), card);
  pair_button->setObjectName(QStringLiteral("gate_pair_button"));
  pair_button->setFont(ui_font(11, true));
  apply_flat_look(pair_button, {QStringLiteral("#1f6feb"),
                                QStringLiteral("white"),
                                QStringLiteral("#165ac4"),
                                QStringLiteral("white"),
                                {},
                                24,
                                11});
  connect(pair_button, &QPushButton::clicked, this, &PairingCard::pair_requested);
  gate_stack->addWidget(pair_button, 0, Qt::AlignHCenter);
  gate_stack->addSpacing(14);
  QLabel* hint = make_label(card, QStringLiteral("pairing_hint_label"), {}, 9, false, QStringLiteral("#717982"));
  // The label is created empty and takes its text from hint_, so set_found() changes the variable
  // and never touches the label.
  bind(hint, hint_);
  gate_stack->addWidget(hint, 0, Qt::AlignHCenter);
  gate_stack->addSpacing(18);
  QWidget* code_row = make_frame(card, QStringLiteral("code_row"));
  auto* code_line = new QHBoxLayout(code_row);
  code_line->setContentsMargins(0, 0, 0, 0);
  code_line->setSpacing(0);
  code_line->addWidget(make_label(code_row, QStringLiteral("code_caption"), QStringLiteral("Eigener Code"), 9, false,
                                  QStringLiteral("#717982")));
  QLabel* code = make_label(code_row, QStringLiteral("own_code_label"), {}, 15, true, QStringLiteral("#1f6feb"));
  set_label_colors(code, QStringLiteral("#1f6feb"), {}, 10, 0);
  // The same text variable feeds the pairing dialog, so a renewal in either place shows in both.
  bind(code, own_code.code());
  bind_spoken_name(code, QStringLiteral("Eigener Code"), own_code.code(), &OwnCode::spoken);
  code_line->addWidget(code);
  QPushButton* new_code =
      make_themed_button(code_row, QStringLiteral("new_code_button"), QStringLiteral("Neuer Code"), "Compact");
  connect(new_code, &QPushButton::clicked, &own_code, &OwnCode::renew);
  code_line->addWidget(new_code);
  gate_stack->addWidget(code_row, 0, Qt::AlignHCenter);
  // Right under the code: the card is too narrow for the note beside it.
  QLabel* note = make_code_note_label(card, QStringLiteral("own_code_note_label"), own_code.note());
  // Wrapped within the card: in wider fonts (Windows) the locked-code sentence is wider than the card.
  note->setWordWrap(true);
  note->setAlignment(Qt::AlignHCenter);
  gate_stack->addSpacing(6);
  gate_stack->addWidget(note);
  // Starts hidden. The Show event that follows later places the card, so it needs no geometry
  // here.
  hide();
}

void PairingCard::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  place_card();
}

// A LayoutRequest comes when the card's own content wants another size, for example when the lock
// note appears and adds lines. Without this the card would keep its old height until the next
// resize. The base class still handles the event afterwards.
bool PairingCard::event(QEvent* event) {
  if (event->type() == QEvent::LayoutRequest || event->type() == QEvent::Show) place_card();
  return QWidget::event(event);
}

// Centres the card at half the width and 46 % of the height, with the height taken from its size
// hint. In a 1000 x 700 area a card 300 px high gets x = 500 - 310 = 190 and y = 322 - 150 = 172.
// In a low window y stops at 0 so that the top stays visible; x has no such limit and turns
// negative below a width of 620.
void PairingCard::place_card() {
  // card_ is null until the constructor has made the frame, and an event may come before that.
  if (!card_) return;
  const int w = 620;
  const int h = card_->sizeHint().height();
  const int x = static_cast<int>(std::lround(width() * 0.50 - w / 2.0));
  const int y = static_cast<int>(std::lround(height() * 0.46 - h / 2.0));
  card_->setGeometry(x, std::max(0, y), w, h);
}

// Zero or less shows the searching text instead of a count.
void PairingCard::set_found(long unpaired) {
  hint_->set(unpaired > 0 ? QStringLiteral("%1 Gerät(e) im WLAN gefunden").arg(unpaired)
                          : QStringLiteral("Suche automatisch nach Geräten im WLAN …"));
}

}  // namespace zd
