/*
 * Runs one whole console session as a chain of steps, several of which can end it early. The
 * instance lock comes before the settings store, and the store before everything that reads it:
 * the account choice, the service control, the password prompt and the pages. Questions asked
 * before the window exists have no parent; later ones belong to the sheet. The exit code is 1 only
 * when the store cannot be opened, and 0 when the user declines or mistypes.
 */
#include "console/mailconsole/app.h"

#include <QApplication>

#include "console/pages/qt/widgets.h"
#include "console/resources/resources.h"
#include "console/services/service_control.h"
#include "console/store/layout.h"
#include "platform/codepage.h"
#include "platform/mutex.h"
#include "platform/paths.h"
#include "platform/service/process.h"
#include "platform/service/service_manager.h"

namespace console {

namespace svc = platform::service;
using widgets::Msg;
using widgets::ShowMessage;

int RunConsole(const ConsoleOptions& options) {
  res::SetLanguage(platform::UiLanguage());
  widgets::UseLanguageFont();
  // One console per user and desktop: a second one ends at once, silently.
  platform::NamedMutex mutex;
  // The lock is a local object, so it is held until this function returns. Any result but kOwned
  // ends the console.
  if (mutex.Create(platform::ConsoleRuntimeDirectory(), "KORVA mailconsole") !=
      platform::NamedMutex::Result::kOwned)
    return 0;

  pages::ConsoleState state;
  state.programFolder = options.programFolder.empty() ? platform::ProgramFolder() : options.programFolder;
  pages::TakeArgument(options.argument, state);

  store::SettingsStore settings;
  if (!settings.Open(options.hivePath)) {
    // Without the hive nothing could be shown or saved truthfully.
    ShowMessage(nullptr, QString::fromStdString("The settings registry cannot be opened:\n" +
                                                settings.LastError() + "\nThe console stops."));
    return 1;
  }
  pages::ReadStartupSettings(settings, state);

  pages::AccountSystem systemAccounts;
  pages::AccountSystem& accounts = options.accounts ? *options.accounts : systemAccounts;
  widgets::ChooseAccountKind(settings, settings.Registry(), state.ldap != 0, accounts, false);

  state.helpFile = pages::HelpFileOf(platform::JoinPath(state.programFolder, "mailconsole"));

  svc::Manager manager(settings.hive(), options.runFolder);
  manager.SetStartCheckMs(options.startCheckMs);
  widgets::QtServiceUi serviceUi(nullptr);
  // Without a usable manager the control gets nullptr and the first-start question is skipped, but
  // the window still opens.
  services::ServiceControl control(manager.Usable() ? &manager : nullptr, settings, serviceUi,
                                   state.programFolder);
  control.SetStopWaitMs(options.stopWaitMs);
  // Only KRVARS decides whether this is a first start; the other services are not looked at.
  if (manager.Usable() && !manager.Installed("KRVARS")) {
    if (!widgets::AskYesNo(nullptr, Msg(46))) {
      ShowMessage(nullptr, Msg(47));
      return 0;
    }
    control.FirstStartInstall();
  }
  control.FixImagePaths();

  // The main window.
  widgets::PropertySheet sheet(QString::fromStdString(pages::MainTitle(settings, state)));
  serviceUi.SetParent(&sheet);
  widgets::ConsoleContext context{&settings, &state, &control, &serviceUi, options.launcher};

  // An empty stored password means no prompt. There is one attempt: a wrong entry ends the
  // console.
  std::string password = pages::StoredSystemPassword(settings);
  if (!password.empty()) {
    widgets::PasswordDialog prompt;
    if (prompt.exec() != QDialog::Accepted) {
      ShowMessage(nullptr, Msg(49));
      return 0;
    }
    if (prompt.Password() != password) {
      ShowMessage(nullptr, Msg(48));
      return 0;
    }
  }
  pages::PrepareStore(settings, state);
  widgets::AddPages(sheet, context);
  pages::RewriteCramMd5ForLdap(settings, state);

  // The moment is fixed before the window opens, so edits on the pages do not move it. The command
  // itself is built at launch and sees the settings as they are then.
  pages::AccountManagerTime manager_time = pages::WhenAccountManagerRuns(settings);
  if (manager_time == pages::AccountManagerTime::kBeforeWindow)
    options.launcher(pages::AccountManagerCommand(settings, state));
  sheet.exec();
  if (manager_time == pages::AccountManagerTime::kAfterWindow)
    options.launcher(pages::AccountManagerCommand(settings, state));
  return 0;
}

}  // namespace console
