// mailconsole_shots OUTDIR: saves a PNG of every page and dialog of the console, in the
// language of the locale, over the hive that $MAILCONSOLE_REGISTRY names. Used by
// scripts/screenshots under Xvfb so reviewers see what a user sees.
#include <QApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>

#include <cstdio>

#include "console/pages/qt/widgets.h"
#include "console/resources/resources.h"
#include "console/services/service_control.h"
#include "console/store/layout.h"
#include "platform/codepage.h"
#include "platform/service/service_manager.h"

namespace {

// Both are set in main before the first Save, which builds the file names from them.
QString g_out, g_lang;

// Shows the widget without exec(), so nothing blocks, and runs the event loop five times to let
// layout and painting settle before the grab. With the folder "shots", language "ja" and name
// "msg36" the file is shots/ja-msg36.png. A failed save is reported and the next picture follows.
void Save(QWidget* w, const QString& name) {
  w->show();
  w->adjustSize();
  for (int i = 0; i < 5; ++i) QApplication::processEvents();
  QString path = QStringLiteral("%1/%2-%3.png").arg(g_out, g_lang, name);
  if (!w->grab().save(path)) std::fprintf(stderr, "cannot save %s\n", qPrintable(path));
  else std::printf("%s\n", qPrintable(path));
  w->hide();
}

// The buttons are added by hand so that their captions come from the console's own resources and
// not from Qt.
void SaveBox(QMessageBox::Icon icon, const QString& text, const QString& name, bool yesNo = false) {
  QMessageBox box(icon, widgets::Res("app.caption"), text, QMessageBox::NoButton);
  if (yesNo) {
    box.addButton(widgets::Res("sheet.yes"), QMessageBox::YesRole);
    box.addButton(widgets::Res("sheet.no"), QMessageBox::NoRole);
  } else {
    box.addButton(widgets::Res("sheet.ok"), QMessageBox::AcceptRole);
  }
  Save(&box, name);
}

// An account system that lists the machine's groups but changes nothing.
struct LookOnly : pages::AccountSystem {
  // LoadAccountKind asks for the default mail group even though it only loads a form; this answer
  // keeps that from adding a group to the machine.
  bool CreateGroup(const std::string&, const std::string&, const std::string&) override { return true; }
};

struct SilentUi : services::ServiceUi {
  void Message(const std::string&) override {}
  bool AskAccount(services::ServiceAccount&) override { return false; }
  bool AskMessageId(uint32_t&) override { return false; }
};

}  // namespace

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  if (argc < 2) {
    std::fprintf(stderr, "usage: mailconsole_shots OUTDIR\n");
    return 2;
  }
  g_out = argv[1];
  int language = platform::UiLanguage();
  res::SetLanguage(language);
  // Any language other than Japanese is filed under "en".
  g_lang = language == res::kJapanese ? "ja" : "en";
  widgets::UseLanguageFont();

  store::SettingsStore settings;
  if (!settings.Open()) {
    std::fprintf(stderr, "%s\n", settings.LastError().c_str());
    return 1;
  }
  pages::ConsoleState state;
  pages::ReadStartupSettings(settings, state);
  state.programFolder = platform::ProgramFolder();
  platform::service::Manager manager(settings.hive());
  widgets::QtServiceUi ui(nullptr);
  services::ServiceControl control(&manager, settings, ui, state.programFolder);
  // The launcher reports success and starts nothing.
  widgets::ConsoleContext context{&settings, &state, &control, &ui,
                                  [](const platform::SpawnOptions&) { return true; }};

  widgets::PropertySheet sheet(QString::fromStdString(pages::MainTitle(settings, state)));
  widgets::AddPages(sheet, context);
  sheet.show();
  // Each tab is made current in turn, but a picture is taken only of the first one and of page143
  // and page138; a page that meets two of these conditions is still saved once.
  for (int i = 0; i < sheet.Tabs()->count(); ++i) {
    sheet.Tabs()->setCurrentIndex(i);
    QString id = sheet.Tabs()->widget(i)->objectName();
    if (id == "page143" || id == "page138" || i == 0) Save(&sheet, "sheet-" + id);
  }
  sheet.hide();

  LookOnly accounts;
  // Each variant is saved as it opens and again after another choice is checked, so the pictures
  // also show how the dialog reacts to the selection.
  for (bool ldap : {false, true}) {
    widgets::AccountKindDialog kind(settings, ldap, accounts);
    Save(&kind, ldap ? "dlg142-ldap" : "dlg142");
    if (ldap) {
      kind.findChild<QRadioButton*>("id1142")->setChecked(true);
      Save(&kind, "dlg142-ldap-selected");
    } else {
      kind.findChild<QRadioButton*>("id1009")->setChecked(true);
      Save(&kind, "dlg142-windows");
    }
  }
  widgets::LdapDetailsDialog details(settings);
  Save(&details, "dlg167");
  widgets::PasswordDialog password;
  Save(&password, "dlg160");
  widgets::ServiceAccountDialog account(services::DefaultServiceAccount());
  Save(&account, "service-account");
  widgets::MessageIdDialog messageId;
  Save(&messageId, "message-id");

  SaveBox(QMessageBox::Question, widgets::Msg(46), "msg46", true);
  // Message 39 takes an argument, here the program path of the first service, so it is built with
  // FormatMessage.
  SaveBox(QMessageBox::Warning, QString::fromStdString(res::FormatMessage(39, control.ProgramPath(0))), "msg39");
  SaveBox(QMessageBox::Warning, widgets::Msg(36), "msg36");
  SaveBox(QMessageBox::Warning, widgets::Msg(31), "msg31");
  SaveBox(QMessageBox::Warning, widgets::Msg(16), "msg16");
  // This box has message 24 as its title in place of the application caption, which SaveBox always
  // uses.
  QMessageBox pdc(QMessageBox::Warning, widgets::Msg(24), widgets::Msg(23));
  Save(&pdc, "msg23");
  return 0;
}
