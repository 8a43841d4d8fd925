#pragma once
// This device's own pair code, and the card shown while no device is paired yet.
#include <QObject>
#include <QWidget>
#include <QString>

#include "common/event_channel.h"

class QFrame;
class QLabel;
class QPushButton;
class QResizeEvent;

namespace zd {

struct AppContext;
class TextVar;

// The own code and the note why it no longer pairs; shown by the pairing card and the pairing dialog.
class OwnCode : public QObject {
  Q_OBJECT
 public:
  OwnCode(AppContext& context, QObject* parent);
  TextVar* code() const { return code_; }
  TextVar* note() const { return note_; }  // empty, or why the own code no longer pairs
  void renew();
  void on_pair_code(const ev::PairCode& event);
  void on_pair_code_locked(const ev::PairCodeLocked& event);
  // The code as a screen reader should say it: two groups of three digits ("341 835"), not one large number.
  static QString spoken(const QString& code);

 private:
  AppContext& context_;
  TextVar* code_;
  TextVar* note_;
};

// The frame (objectName pairing_gate) that keeps its one card 620 px wide, centred at 50 % / 46 %.
class PairingCard : public QWidget {
  Q_OBJECT
 public:
  PairingCard(QWidget* parent, OwnCode& own_code);
  // The hint under the button: how many unpaired devices are around.
  void set_found(long unpaired);

 signals:
  void pair_requested();

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool event(QEvent* event) override;

 private:
  void place_card();

  TextVar* hint_;
  QFrame* card_ = nullptr;
};

}  // namespace zd
