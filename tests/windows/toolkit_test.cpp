// The window's toolkit in the Windows build: its German texts come with the program, since no Windows machine has
// the toolkit's translations folder.
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QLineEdit>
#include <QMenu>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/app.h"

namespace zd {
namespace {

using ::testing::IsSupersetOf;

QString plain(QString text) { return text.remove(QLatin1Char('&')); }

class ToolkitTexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    static int argc = 1;
    static char name[] = "toolkit_test";
    static char* argv[] = {name, nullptr};
    static QApplication application(argc, argv);
    ASSERT_TRUE(load_toolkit_translations());
  }
};

TEST_F(ToolkitTexts, StandardButtonsAndContextMenuAreGerman) {
  QDialogButtonBox box(QDialogButtonBox::Yes | QDialogButtonBox::No | QDialogButtonBox::Cancel);
  QStringList texts;
  for (QAbstractButton* button : box.buttons()) texts << plain(button->text());
  EXPECT_THAT(texts, IsSupersetOf({QStringLiteral("Ja"), QStringLiteral("Nein"), QStringLiteral("Abbrechen")}))
      << texts.join(" | ").toStdString();
  QLineEdit edit;
  std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  QStringList entries;
  for (QAction* action : menu->actions())
    if (!action->isSeparator()) entries << plain(action->text());
  EXPECT_THAT(entries, IsSupersetOf({QStringLiteral("Kopieren"), QStringLiteral("Einfügen")}))
      << entries.join(" | ").toStdString();
}

}  // namespace
}  // namespace zd
