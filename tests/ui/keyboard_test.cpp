// The window without a mouse: mnemonics that do not collide, Enter on a focused button, F10 to the menu bar.
// tests/ui/atspi drives the same from outside with real key presses.
#include <QDialog>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QPushButton>
#include <QtTest/QTest>
#include <map>

#include "ui/tables.h"
#include "ui_fixture.h"

namespace zd::test {
namespace {

// The letter after a single '&', lower-cased; empty without one.
QString mnemonic(const QString& text) {
  for (qsizetype i = 0; i + 1 < text.size(); ++i) {
    if (text[i] != QLatin1Char('&')) continue;
    if (text[i + 1] == QLatin1Char('&')) {
      ++i;
      continue;
    }
    return text[i + 1].toLower();
  }
  return {};
}

// One place where Alt+letter (or the letter in an open menu) must pick exactly one thing.
struct Scope {
  QString where;
  QStringList texts;
};

QStringList menu_texts(const QMenu* menu) {
  QStringList texts;
  for (const QAction* action : menu->actions())
    if (!action->isSeparator()) texts << action->text();
  return texts;
}

// A dialog's buttons and the captions that lead to a field.
QStringList dialog_texts(const QWidget* dialog) {
  QStringList texts;
  for (const QPushButton* button : dialog->findChildren<QPushButton*>()) texts << button->text();
  for (const QLabel* label : dialog->findChildren<QLabel*>())
    if (label->buddy()) texts << label->text();
  return texts;
}

class Keyboard : public AppFixture {
 protected:
  std::vector<Scope> scopes() {
    std::vector<Scope> all;
    QStringList titles;
    for (QAction* action : app->menuBar()->actions()) {
      titles << action->text();
      all.push_back({QStringLiteral("menu ") + shown(action->text()), menu_texts(action->menu())});
    }
    all.push_back({QStringLiteral("menu bar"), titles});
    all.push_back({QStringLiteral("tray menu"), menu_texts(child<QMenu>(app, "tray_menu"))});
    app->pairing().open();
    all.push_back({QStringLiteral("pairing dialog"), dialog_texts(app->pairing().dialog())});
    app->log().open_window();
    for (QWidget* window : QApplication::topLevelWidgets())
      if (window->objectName() == QStringLiteral("activity_window"))
        all.push_back({QStringLiteral("activity window"), dialog_texts(window)});
    return all;
  }
};

TEST_F(Keyboard, EveryMenuEntryAndDialogButtonHasItsOwnMnemonic) {
  make_app_on_fake();
  const std::vector<Scope> all = scopes();
  ASSERT_EQ(all.size(), 8u);  // four menus, the menu bar, the tray menu, the two windows
  for (const Scope& scope : all) {
    std::map<QString, QString> taken;
    for (const QString& text : scope.texts) {
      const QString letter = mnemonic(text);
      EXPECT_FALSE(letter.isEmpty()) << scope.where.toStdString() << ": no mnemonic in " << text.toStdString();
      if (letter.isEmpty()) continue;
      const auto [it, fresh] = taken.emplace(letter, text);
      EXPECT_TRUE(fresh) << scope.where.toStdString() << ": \"" << text.toStdString() << "\" and \""
                         << it->second.toStdString() << "\" share Alt+" << letter.toStdString();
    }
  }
}

TEST(Mnemonic, IsTheLetterAfterASingleAmpersand) {
  EXPECT_EQ(mnemonic(QStringLiteral("Gerät &koppeln…")), QStringLiteral("k"));
  EXPECT_EQ(mnemonic(QStringLiteral("Fish && &Chips")), QStringLiteral("c"));
  EXPECT_TRUE(mnemonic(QStringLiteral("Fish && Chips")).isEmpty());
}

TEST_F(Keyboard, EnterPressesTheFocusedButtonOfTheMainWindow) {
  App* window = make_app_on_fake();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QApplication::setActiveWindow(window);
  auto* button = child<QPushButton>(window, "new_code_button");
  button->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return button->hasFocus(); }, 3000));
  for (const Qt::Key key : {Qt::Key_Return, Qt::Key_Enter}) {
    const QString before = window->own_code().code()->get();
    QTest::keyClick(button, key, key == Qt::Key_Enter ? Qt::KeypadModifier : Qt::NoModifier);
    EXPECT_NE(window->own_code().code()->get(), before) << key;
  }
  // With a modifier the key is not a press of the button.
  const QString before = window->own_code().code()->get();
  QTest::keyClick(button, Qt::Key_Return, Qt::ControlModifier);
  EXPECT_EQ(window->own_code().code()->get(), before);
}

TEST_F(Keyboard, F10OpensTheFirstMenu) {
  App* window = make_app_on_fake();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QApplication::setActiveWindow(window);
  QTest::keyClick(window, Qt::Key_F10);
  QAction* first = window->menuBar()->actions().first();
  ASSERT_TRUE(QTest::qWaitFor([&] { return first->menu()->isVisible(); }, 3000));
  EXPECT_EQ(window->menuBar()->activeAction(), first);
  first->menu()->close();
}

// The focus ring of a table takes no room of its own: with and without it, the received table shows its three
// rows whole and its content stays where it was.
TEST_F(Keyboard, TheTablesFocusRingMovesNothing) {
  App* window = make_app_on_fake();
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(window));
  QApplication::setActiveWindow(window);
  auto* table = child<Table>(window, "received_table");
  const QRect before = table->viewport()->geometry();
  EXPECT_EQ(before.height(), 3 * TABLE_ROW_HEIGHT);
  table->setFocus();
  ASSERT_TRUE(QTest::qWaitFor([&] { return table->hasFocus(); }, 3000));
  QApplication::processEvents();
  EXPECT_EQ(table->viewport()->geometry(), before);
}

}  // namespace
}  // namespace zd::test
