// The window's toolkit in the Windows build: its German texts come with the program, since no Windows machine has
// the toolkit's translations folder.
#include <QAbstractButton>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFontInfo>
#include <QLineEdit>
#include <QMenu>
#include <memory>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ui/app.h"
#include "ui/style.h"

namespace zd {
namespace {

using ::testing::IsSupersetOf;

// A label without its mnemonic and without the shortcut that Windows menus show after a tab.
QString plain(QString text) { return text.section(QLatin1Char('\t'), 0, 0).remove(QLatin1Char('&')); }

class ToolkitTexts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The windows platform: its font database is the one the program uses.
    qunsetenv("QT_QPA_PLATFORM");
    static int argc = 1;
    static char name[] = "toolkit_test";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);  // lives until the process ends, as in the program
    ASSERT_TRUE(load_toolkit_translations());
    prepare_application();
  }
};

TEST_F(ToolkitTexts, TheWindowsFontIsSegoeUiOrANamedSansFace) {
  const QStringList named = {QStringLiteral("Segoe UI"),        QStringLiteral("Tahoma"),
                             QStringLiteral("Noto Sans"),       QStringLiteral("DejaVu Sans"),
                             QStringLiteral("Liberation Sans"), QStringLiteral("Arial")};
  // The window's own labels, and the default of boxes and menus.
  for (const QFont& font : {ui_font(10, false), QApplication::font()}) {
    const QString family = QFontInfo(font).family();
    EXPECT_TRUE(named.contains(family)) << family.toStdString();
  }
}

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
