// The program as the desktop sees it: the toolkit's own texts in German, the exported icon against the tray
// picture, and "send to" from the file managers with their real field codes.
#include <QDialogButtonBox>
#include <QDir>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QFileInfo>
#include <QMessageBox>
#include <QPainter>
#include <QProcess>
#include <QPushButton>
#include <QTemporaryDir>
#ifndef _WIN32
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#endif
#include <cmath>
#include <fstream>
#include <functional>
#include <memory>

#include <gmock/gmock.h>

#include "common/constants.h"
#include "ui/ui_fixture.h"

namespace zd::test {
namespace {

using ::testing::IsSupersetOf;

// A menu entry or label as the user reads it: without the accelerator mark and the shortcut.
QString plain(QString text) {
  text = text.section(QLatin1Char('\t'), 0, 0);
  return text.remove(QLatin1Char('&'));
}

#ifndef _WIN32
// Whether something takes connections on the program's port on loopback.
bool port_answers() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(HTTP_PORT);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}
#endif

// The end of the session (SIGTERM; SIGINT from a terminal) quits the real program as "Beenden" does: a normal
// exit with code 0 and the port given back, instead of dying by the signal.
TEST(ProgramEnd, ASignalToEndQuitsLikeTheTrayMenu) {
#ifdef _WIN32
  GTEST_SKIP() << "POSIX signals; the Windows program ends by --quit-running (windows_program_test)";
#else
  for (const int signal_number : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(signal_number);
    QTemporaryDir home;
    QProcess program;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    program.setProcessEnvironment(env);
    program.start(QStringLiteral(ZD_APP_PATH), QStringList{});
    ASSERT_TRUE(program.waitForStarted());
    ASSERT_TRUE(QTest::qWaitFor(port_answers, 15000)) << program.readAllStandardError().toStdString();
    ASSERT_EQ(::kill(static_cast<pid_t>(program.processId()), signal_number), 0);
    ASSERT_TRUE(program.waitForFinished(10000));
    EXPECT_EQ(program.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(program.exitCode(), 0);
    EXPECT_FALSE(port_answers());
  }
#endif
}

class ToolkitTexts : public AppFixture {
 protected:
  static void SetUpTestSuite() {
    ensure_qapplication();
    prepare_application();
  }
};

TEST_F(ToolkitTexts, TheWindowsFileChooserIsGerman) {
  App* window = make_app();
  QStringList labels, buttons;
  bool seen = false;
  QTimer::singleShot(0, window, [&] {
    ASSERT_TRUE(QTest::qWaitFor([&] { return window->findChild<QFileDialog*>("file_dialog") != nullptr; }, 5000));
    auto* dialog = window->findChild<QFileDialog*>("file_dialog");
    ASSERT_TRUE(QTest::qWaitForWindowExposed(dialog));
    seen = true;
    // The chooser of existing files, window-modal over the window.
    EXPECT_EQ(dialog->windowTitle(), QStringLiteral("Dateien auswählen"));
    EXPECT_EQ(dialog->fileMode(), QFileDialog::ExistingFiles);
    EXPECT_EQ(dialog->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(dialog->windowModality(), Qt::WindowModal);
    EXPECT_EQ(dialog->parentWidget(), window);
    for (QLabel* label : dialog->findChildren<QLabel*>()) labels << plain(label->text());
    for (QAbstractButton* button : dialog->findChildren<QPushButton*>()) buttons << plain(button->text());
    dialog->reject();
  });
  window->send_panel().add_files();
  ASSERT_TRUE(seen) << "the non-native file chooser never opened";
  EXPECT_THAT(labels, IsSupersetOf({QStringLiteral("Suchen in:"), QStringLiteral("Dateiname:"),
                                    QStringLiteral("Dateien des Typs:")}))
      << labels.join(" | ").toStdString();
  EXPECT_THAT(buttons, IsSupersetOf({QStringLiteral("Abbrechen"), QStringLiteral("Öffnen")}))
      << buttons.join(" | ").toStdString();
}

TEST_F(ToolkitTexts, ALineEditsContextMenuAndTheStandardButtonsAreGerman) {
  QLineEdit edit;
  std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  QStringList entries;
  for (QAction* action : menu->actions())
    if (!action->isSeparator()) entries << plain(action->text());
  EXPECT_THAT(entries,
              IsSupersetOf({QStringLiteral("Rückgängig"), QStringLiteral("Wiederherstellen"),
                            QStringLiteral("Ausschneiden"), QStringLiteral("Kopieren"), QStringLiteral("Einfügen"),
                            QStringLiteral("Löschen"), QStringLiteral("Alles auswählen")}))
      << entries.join(" | ").toStdString();

  QDialogButtonBox box(QDialogButtonBox::Yes | QDialogButtonBox::No | QDialogButtonBox::Cancel);
  QStringList texts;
  for (QAbstractButton* button : box.buttons()) texts << plain(button->text());
  EXPECT_THAT(texts, IsSupersetOf({QStringLiteral("Ja"), QStringLiteral("Nein"), QStringLiteral("Abbrechen")}))
      << texts.join(" | ").toStdString();
}

// ------------------------------------------------------------------------------------------------ icon

// Mean difference of two pictures of one size, over the four premultiplied channels, in 0..255.
double mean_difference(const QImage& a, const QImage& b) {
  const QImage x = a.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  const QImage y = b.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  if (x.size() != y.size()) return 255;
  double sum = 0;
  for (int row = 0; row < x.height(); ++row)
    for (int column = 0; column < x.width(); ++column) {
      const QRgb p = x.pixel(column, row), q = y.pixel(column, row);
      sum += std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) +
             std::abs(qAlpha(p) - qAlpha(q));
    }
  return sum / (4.0 * x.width() * x.height());
}

QString icon_file(int size) {
  const QString name = QStringLiteral(ZD_APP_ID);
  if (size == 0) return QStringLiteral(ZD_ICON_DIR "/hicolor/scalable/apps/%1.svg").arg(name);
  return QStringLiteral(ZD_ICON_DIR "/hicolor/%1x%1/apps/%2.png").arg(size).arg(name);
}

// The SVG as the desktop's own renderer (librsvg) draws it.
QImage rendered_svg(int size) {
  QTemporaryDir folder;
  const QString out = folder.filePath(QStringLiteral("icon.png"));
  QProcess rsvg;
  rsvg.start(QStringLiteral("rsvg-convert"), {QStringLiteral("-w"), QString::number(size), QStringLiteral("-h"),
                                              QString::number(size), QStringLiteral("-o"), out, icon_file(0)});
  if (!rsvg.waitForFinished(20000) || rsvg.exitCode() != 0) return {};
  return QImage(out);
}

// Compared at 64 px, the tolerance covers edge smoothing only: a picture with the field and arrow one pixel
// lower already exceeds it (checked first). Smaller sizes are compared at their own size, where a pixel of the
// tray picture is less than one, but a wrong colour or a missing shape still shows.
constexpr double SAME_DRAWING = 0.5;
constexpr double SAME_SMALL_DRAWING = 1.5;

QImage at_64(const QImage& image) { return image.scaled(64, 64, Qt::IgnoreAspectRatio, Qt::SmoothTransformation); }

TEST(AppIcon, ThemeFilesShowTheTrayPicture) {
#ifdef _WIN32
  GTEST_SKIP() << "the icon theme and its renderer (rsvg-convert) are the Linux desktop's";
#endif
  ensure_qapplication();
  const QImage tray = tray_icon_image();
  QImage drifted = tray.copy();
  {
    const QImage middle = tray.copy(QRect(16, 19, 32, 28));
    QPainter painter(&drifted);
    painter.setCompositionMode(QPainter::CompositionMode_Source);
    painter.drawImage(16, 20, middle);
  }
  ASSERT_GT(mean_difference(tray, drifted), SAME_DRAWING) << "the comparison would not notice a drift";

  EXPECT_EQ(QImage(icon_file(64)).convertToFormat(QImage::Format_ARGB32), tray.convertToFormat(QImage::Format_ARGB32))
      << "the 64 px file is the tray picture itself";
  for (int size : {16, 22, 24, 32, 48}) {
    const QImage file(icon_file(size));
    ASSERT_EQ(file.size(), QSize(size, size)) << size;
    EXPECT_LT(mean_difference(file, tray.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)),
              SAME_SMALL_DRAWING)
        << size;
  }
  for (int size : {128, 256}) {
    const QImage file(icon_file(size));
    ASSERT_EQ(file.size(), QSize(size, size)) << size;
    EXPECT_LT(mean_difference(at_64(file), tray), SAME_DRAWING) << size;
  }
  const QImage svg = rendered_svg(64);
  ASSERT_FALSE(svg.isNull()) << "rsvg-convert could not draw " << icon_file(0).toStdString();
  EXPECT_LT(mean_difference(svg, tray), SAME_DRAWING);
  EXPECT_LT(mean_difference(at_64(rendered_svg(256)), tray), SAME_DRAWING);
}

// ---------------------------------------------------------------------------------------- send to

// The raw value of `key` in `group` of a key file, as the file managers read it.
std::string key_value(const std::string& file, const std::string& group, const std::string& key) {
  std::ifstream in(file);
  std::string line, current;
  while (std::getline(in, line)) {
    if (!line.empty() && line.front() == '[')
      current = line;
    else if (current == "[" + group + "]" && line.rfind(key + "=", 0) == 0)
      return line.substr(key.size() + 1);
  }
  return {};
}

std::string data_file(const std::string& name) { return (source_dir() / "data" / name).string(); }

// Nemo 5.6 (nemo-action.c, default quoting) puts the paths in place of %F, each with blanks, tabs, quotes,
// backslashes and # escaped by a backslash, and splits the line like a shell (g_shell_parse_argv).
std::string nemo_command_line(const std::string& exec, const QStringList& paths) {
  std::string list;
  for (const QString& path : paths) {
    if (!list.empty()) list += ' ';
    for (char c : path.toStdString()) {
      if (c == ' ' || c == '\t' || c == '\'' || c == '"' || c == '\\' || c == '#') list += '\\';
      list += c;
    }
  }
  std::string line = exec;
  const auto at = line.find("%F");
  if (at != std::string::npos) line.replace(at, 2, list);
  return line;
}

// A desktop entry whose Exec gives GLib's splitter exactly `command_line` (key-file and field-code escapes).
std::string desktop_entry_for(const std::string& command_line) {
  std::string exec;
  for (char c : command_line) {
    if (c == '\\')
      exec += "\\\\";
    else if (c == '%')
      exec += "%%";
    else
      exec += c;
  }
  return "[Desktop Entry]\nType=Application\nName=Launch\nExec=" + exec + "\n";
}

struct FileManager {
  const char* name;
  // How the file manager starts the command for the chosen files: a desktop entry and the files for `gio launch`.
  std::function<std::pair<std::string, QStringList>(const QString& scratch, const QStringList& files)> launch;
};

std::string written(const QString& path, const std::string& content) {
  std::ofstream(path.toStdString(), std::ios::binary) << content;
  return path.toStdString();
}

const FileManager FILE_MANAGERS[] = {
    // GNOME Files: "Open With…" runs the program's desktop entry through GLib.
    {"Nautilus",
     [](const QString&, const QStringList& files) { return std::pair(data_file(ZD_APP_ID ".desktop"), files); }},
    // Thunar: "Send To" runs the entries of its sendto folder through GLib as well.
    {"Thunar",
     [](const QString&, const QStringList& files) { return std::pair(data_file("zephyrdrop-thunar.desktop"), files); }},
    // Dolphin: KIO expands the service menu action's Exec by the desktop entry rules, as GLib does.
    {"Dolphin",
     [](const QString& scratch, const QStringList& files) {
       const std::string exec = key_value(data_file("zephyrdrop-dolphin.desktop"), "Desktop Action send", "Exec");
       return std::pair(written(scratch + "/dolphin.desktop",
                                "[Desktop Entry]\nType=Application\nName=Dolphin\nExec=" + exec + "\n"),
                        files);
     }},
    // Nemo: its own expansion, then the shell-like split and start.
    {"Nemo",
     [](const QString& scratch, const QStringList& files) {
       const std::string exec = key_value(data_file("zephyrdrop.nemo_action"), "Nemo Action", "Exec");
       EXPECT_EQ(key_value(data_file("zephyrdrop.nemo_action"), "Nemo Action", "Quote"), "");
       return std::pair(written(scratch + "/nemo.desktop", desktop_entry_for(nemo_command_line(exec, files))),
                        QStringList());
     }},
};

void PrintTo(const FileManager& manager, std::ostream* out) { *out << manager.name; }

class SendTo : public AppFixture, public ::testing::WithParamInterface<FileManager> {};

TEST_P(SendTo, NamesOfEveryKindReachTheSendListUnchangedInOneHandOff) {
#ifdef _WIN32
  GTEST_SKIP() << "the Linux file managers' desktop entries, started through gio";
#endif
  App* window = make_app();  // the running instance
  const QDir folder(QString::fromStdString((home / "Ordner mit Blank").string()));
  ASSERT_TRUE(folder.mkpath(QStringLiteral(".")));
  const QStringList names = {QStringLiteral("Bericht 2024.pdf"),
                             QStringLiteral("it's \"quoted\".txt"),
                             QStringLiteral("100% %F %U %% sicher.txt"),
                             QStringLiteral("$HOME $(id) `id`.txt"),
                             QStringLiteral("Grüße – 日本 🎉.txt"),
                             QStringLiteral("back\\slash #1;&|<>*?.txt"),
                             QStringLiteral("-dash.txt")};
  QStringList files;
  for (const QString& name : names) {
    files << folder.filePath(name);
    std::ofstream(files.back().toStdString()) << "x";
  }

  const QString scratch = QString::fromStdString(home.string());
  const auto [entry, arguments] = GetParam().launch(scratch, files);
  QProcess gio;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  // "zephyrdrop" in the Exec lines is this build's program.
  env.insert(QStringLiteral("PATH"),
             QFileInfo(QStringLiteral(ZD_APP_PATH)).absolutePath() + ":" + env.value(QStringLiteral("PATH")));
  gio.setProcessEnvironment(env);
  gio.start(QStringLiteral("gio"), QStringList{QStringLiteral("launch"), QString::fromStdString(entry)} + arguments);
  ASSERT_TRUE(gio.waitForFinished(20000));
  ASSERT_EQ(gio.exitCode(), 0) << gio.readAllStandardError().toStdString();

  ASSERT_TRUE(
      QTest::qWaitFor([&] { return window->send_panel().list().entries().size() >= std::size_t(files.size()); }, 15000))
      << window->send_panel().list().entries().size() << " of " << files.size() << " arrived";
  QTest::qWait(500);  // a second hand-off, if there were one, would have arrived by now
  QStringList listed;
  for (const SendEntry& item : window->send_panel().list().entries())
    listed << QString::fromStdString(item.path.string());
  EXPECT_EQ(listed.join('\n').toStdString(), files.join('\n').toStdString());
  EXPECT_EQ(window->status().get().toStdString(),
            QStringLiteral("%1 Datei(en) aus Explorer zu Zephyrdrop hinzugefügt.").arg(files.size()).toStdString());
}

INSTANTIATE_TEST_SUITE_P(FileManagers, SendTo, ::testing::ValuesIn(FILE_MANAGERS),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace zd::test
