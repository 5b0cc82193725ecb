// The console on the offscreen platform, over a real hive and the real service manager
// with stand-in service programs. A driver answers every modal dialog and message box
// as a user would and records what appeared, in order.
#include <QAbstractButton>
#include <QApplication>
#include <QLineEdit>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTimer>
#include <QtTest>

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <deque>
#include <fstream>
#include <functional>

#include "console/mailconsole/app.h"
#include "console/pages/qt/widgets.h"
#include "console/resources/resources.h"
#include "console/store/layout.h"
#include "console/store/settings_store.h"
#include "console/store/tests/test_support.h"
#include "platform/fs.h"
#include "platform/mutex.h"
#include "platform/paths.h"
#include "platform/service/process.h"
#include "platform/service/service_manager.h"

namespace {

namespace svc = platform::service;
using store::testing::ReadAll;
using store::testing::TempFolder;
using store::testing::WriteAll;
using Handler = std::function<void(QWidget*)>;

// Buttons are found by Qt object name. In these tests id1 confirms, id2 cancels or leaves, id6 is
// Yes and id7 is No. A missing id gives a warning and nullptr, so the test goes on and fails on
// its recorded events.
QAbstractButton* Button(QWidget* w, const char* id) {
  auto* b = w->findChild<QAbstractButton*>(id);
  if (!b) qWarning("no button %s in %s", id, qPrintable(w->objectName()));
  return b;
}
void Click(QWidget* w, const char* id) {
  if (QAbstractButton* b = Button(w, id)) b->click();
}
// The handler keeps the bare pointer and runs much later, so pass string literals and not the
// c_str() of a temporary.
Handler Press(const char* id) {
  return [id](QWidget* w) { Click(w, id); };
}

// Answers modal windows in turn; a window without a scripted answer is confirmed.
class Driver {
 public:
  // RunConsole blocks in the modal loops of its dialogs. Those loops still deliver timer events,
  // and that is how the driver gets its turn every 10 ms.
  Driver() {
    QObject::connect(&timer_, &QTimer::timeout, [this] { Poll(); });
    timer_.start(10);
  }
  // One handler is used up by each new window, in order of appearance. A null handler stands for
  // the default answer and keeps the later ones in step.
  void Then(Handler handler) { script_.push_back(std::move(handler)); }
  QStringList events;

 private:
  void Poll() {
    QWidget* w = QApplication::activeModalWidget();
    // The mark makes sure that a window is recorded and answered once, even when it becomes the
    // active one again after a nested dialog has closed.
    if (!w || w->property("driven").toBool()) return;
    w->setProperty("driven", true);
    if (auto* box = qobject_cast<QMessageBox*>(w)) events << "msg:" + box->text();
    else events << w->objectName();
    Handler h = script_.empty() ? Handler() : std::move(script_.front());
    if (!script_.empty()) script_.pop_front();
    QPointer<QWidget> target(w);
    // Outside the timer, so a dialog the handler opens gets its own turn.
    QTimer::singleShot(0, [h, target] {
      // The window may have been deleted between the poll and this call; the QPointer is null
      // then.
      if (!target) return;
      // Without a handler the button id1 is clicked, and a dialog that has no such button is
      // accepted directly.
      if (h) h(target);
      else if (QAbstractButton* ok = target->findChild<QAbstractButton*>("id1")) ok->click();
      else if (auto* d = qobject_cast<QDialog*>(target.data())) d->accept();
    });
  }
  QTimer timer_;
  std::deque<Handler> script_;
};

QString M(int id) { return "msg:" + QString::fromUtf8(res::Message(id, res::kEnglish)); }
QString M(int id, const std::string& arg) {
  return "msg:" + QString::fromStdString(res::FormatMessage(id, arg, res::kEnglish));
}

}  // namespace

// Each slot gets its own temporary folder with a hive, service programs and run records. Apart
// from the second-instance test, the console runs inside the test process through RunConsole, so
// the driver can reach its windows.
class MailconsoleTest : public QObject {
  Q_OBJECT

 private:
  std::unique_ptr<TempFolder> tmp_;
  std::string bin_, hive_;

  // All paths lead into the temporary folder. The launcher only reports success, so a test that
  // needs a real process has to replace it.
  console::ConsoleOptions Options() {
    console::ConsoleOptions o;
    o.hivePath = hive_;
    o.programFolder = bin_;
    o.runFolder = *tmp_ / "services";
    o.stopWaitMs = 3000;
    o.launcher = [](const platform::SpawnOptions&) { return true; };
    return o;
  }
  // Puts a link to the stub program under the service's name and writes its mode into a file
  // beside it, for example krvads and krvads.mode. The old link goes first because symlink fails
  // on an existing name, and tests stub a service again to change its mode.
  void Stub(const std::string& name, const std::string& mode) {
    std::string path = platform::JoinPath(bin_, name);
    unlink(path.c_str());
    QVERIFY(symlink(AVCORE_TEST_DIR "/stub_service", path.c_str()) == 0);
    WriteAll(path + ".mode", mode);
  }
  // A hive where the console has been set up before: the receiver registered, an
  // account kind chosen.
  void Prepared(uint32_t userManager = 0) {
    // The KRVARS entry keeps the first-start question away and UserManager keeps the account
    // dialog away, so RunConsole goes straight to the password check or the sheet. Passing
    // 0xFFFFFFFF leaves UserManager unwritten.
    store::SettingsStore s;
    QVERIFY(s.Open(hive_));
    svc::Manager m(s.hive(), *tmp_ / "services");
    svc::Config c;
    c.imagePath = platform::JoinPath(bin_, "krvars");
    QCOMPARE(m.Create("KRVARS", c), svc::Status::kOk);
    QVERIFY(s.CreateKey(store::kOrnelRoz));
    if (userManager != 0xFFFFFFFFu) s.WriteDword(store::kOrnelRoz, "UserManager", userManager);
  }

 private slots:
  void init() {
    tmp_ = std::make_unique<TempFolder>();
    bin_ = *tmp_ / "bin";
    hive_ = *tmp_ / "registry.db";
    platform::MakeFolder(bin_);
    // The environment is what a console started as a separate process sees; it gets no
    // ConsoleOptions from the test.
    setenv("MAILCONSOLE_RUNTIME_DIR", (*tmp_ / "run").c_str(), 1);
    setenv("MAILCONSOLE_REGISTRY", hive_.c_str(), 1);
    res::SetLanguage(res::kEnglish);
    for (const store::MailService& s : store::kMailServices) Stub(s.executable, "run");
  }
  // QtTest calls this after a failed test too, so services left running are ended here. Their
  // records have to be read before the temporary folder goes.
  void cleanup() {
    std::vector<platform::FolderEntry> entries;
    platform::ListFolder(*tmp_ / "services", entries);
    for (auto& e : entries) {
      std::ifstream in(*tmp_ / ("services/" + e.name));
      pid_t pid = 0;
      // A negative number signals the whole process group. The check for pid > 0 matters, since
      // kill(0) would hit the test's own group.
      if (in >> pid && pid > 0) kill(-pid, SIGKILL);
    }
    tmp_.reset();
  }

  void secondInstanceEndsAtOnce() {
    platform::NamedMutex first;
    // The folder and name must be those RunConsole uses, or the started console would not meet
    // this lock.
    QCOMPARE(first.Create(*tmp_ / "run", "KORVA mailconsole"), platform::NamedMutex::Result::kOwned);
    std::string out, why;
    // A console that did not end would sit in a dialog until the wait runs out.
    int rc = platform::RunAndWait({AVCORE_BIN_DIR "/mailconsole"}, 60000, &out, &why);
    QCOMPARE(rc, 0);
    QVERIFY(!platform::Exists(hive_));  // it ended before opening anything
  }

  void accountDialogComesFirstOnlyWithoutUserManager() {
    Prepared(0xFFFFFFFFu);
    {
      // The inner scope ends this driver before the second run; otherwise its timer would go on
      // answering windows beside the new one.
      Driver d;
      d.Then(Press("id1"));  // the account dialog as preselected
      d.Then(Press("id2"));  // leave the sheet
      QCOMPARE(console::RunConsole(Options()), 0);
      QCOMPARE(d.events.value(0), QString("dlg142"));
      QCOMPARE(d.events.value(1), QString("sheet"));
    }
    store::SettingsStore s;
    QVERIFY(s.Open(hive_));
    // Accepting the dialog must have stored a choice; that is why the second run shows the sheet
    // alone.
    QVERIFY(s.ReadDword(store::kOrnelRoz, "UserManager", 0xFFFFFFFFu) != 0xFFFFFFFFu);
    Driver d;
    d.Then(Press("id2"));
    console::RunConsole(Options());
    QCOMPARE(d.events, QStringList{"sheet"});
  }

  void systemPasswordPrompt() {
    Prepared();
    const std::string stored(128, 'k');
    {
      store::SettingsStore s;
      QVERIFY(s.Open(hive_));
      QVERIFY(s.CreateKey(store::kOrnelRozSecur));
      QVERIFY(store::WritePassword(s, store::kOrnelRozSecur, "SysPassword", stored));
    }
    auto typed = [](std::string text) {
      return [text](QWidget* w) {
        w->findChild<QLineEdit*>("id1184")->setText(QString::fromStdString(text));
        Click(w, "id1");
      };
    };
    // One character too many (129) and one too few (127) must both be refused, which shows that
    // all 128 characters are compared.
    struct Case {
      Handler answer;
      QStringList events;
    } cases[] = {
        {Press("id2"), {"dlg160", M(49)}},
        {typed(stored + "x"), {"dlg160", M(48)}},
        {typed(stored.substr(1)), {"dlg160", M(48)}},
        {typed(stored), {"dlg160", "sheet"}},
    };
    // The same script serves every case. After a refusal the null handler confirms the message and
    // the last handler stays unused; after the right password the null handler confirms the sheet,
    // which closes it.
    for (Case& c : cases) {
      Driver d;
      d.Then(c.answer);
      d.Then(nullptr);
      d.Then(Press("id2"));
      console::RunConsole(Options());
      QCOMPARE(d.events, c.events);
    }
    // An empty stored password asks nothing.
    store::SettingsStore s;
    QVERIFY(s.Open(hive_));
    QVERIFY(store::WritePassword(s, store::kOrnelRozSecur, "SysPassword", ""));
    Driver d;
    d.Then(Press("id2"));
    console::RunConsole(Options());
    QCOMPARE(d.events, QStringList{"sheet"});
  }

  void firstStartOffersTheInstallation() {
    {
      // UserManager is present and KRVARS is not, so the installation question is the first
      // window.
      store::SettingsStore s;
      QVERIFY(s.Open(hive_));
      QVERIFY(s.CreateKey(store::kOrnelRoz));
      s.WriteDword(store::kOrnelRoz, "UserManager", 0);
    }
    {
      Driver d;
      d.Then(Press("id7"));  // No
      console::RunConsole(Options());
      QCOMPARE(d.events, (QStringList{M(46), M(47)}));
    }
    Driver d;
    d.Then(Press("id6"));  // Yes
    d.Then(Press("id1"));  // LocalSystem
    // The account is asked once for all services, and then each of the five reports with a message
    // 50 of its own.
    for (int i = 0; i < 5; ++i) d.Then(nullptr);
    d.Then(Press("id2"));
    console::RunConsole(Options());
    QStringList expected{M(46), "dlgServiceAccount"};
    for (const store::MailService& s : store::kMailServices)
      expected << M(50, platform::JoinPath(bin_, s.executable));
    expected << "sheet";
    QCOMPARE(d.events, expected);
  }

  void serviceRowsInstallStartStopRemove() {
    Prepared();
    {
      // Start from nothing installed but the console set up.
      store::SettingsStore s;
      QVERIFY(s.Open(hive_));
      svc::Manager m(s.hive(), *tmp_ / "services");
      QCOMPARE(m.Delete("KRVARS"), svc::Status::kOk);
      svc::Config other;
      other.imagePath = "/opt/other/krvars-elsewhere";
      QCOMPARE(m.Create("KRVARS", other), svc::Status::kOk);  // keeps start-up quiet
    }
    // The first button of a row has two uses: with caption 27 it adds an absent service, with
    // caption 28 it starts an installed one.
    struct Ids {
      const char *start, *stop, *remove;
    } const ids[5] = {{"id1054", "id1055", "id1056"}, {"id1057", "id1058", "id1059"},
                      {"id1060", "id1061", "id1062"}, {"id1067", "id1068", "id1069"},
                      {"id1004", "id1005", "id1006"}};
    // A QCOMPARE inside the handler would only leave the handler, so mismatches are collected and
    // checked once the console has ended.
    QStringList failures;
    Driver d;
    // This handler stays active for the whole test. Each mouse click that opens dialogs returns
    // only after the driver has answered them, so the handlers queued below must follow the exact
    // order of the clicks made here.
    d.Then([&](QWidget* sheet) {
      auto* tabs = sheet->findChild<QTabWidget*>("tabs");
      QWidget* page = sheet->findChild<QWidget*>("page143");
      tabs->setCurrentWidget(page);
      auto check = [&](int row, bool start, bool stop, bool remove, int caption, const char* when) {
        auto* b = page->findChild<QPushButton*>(ids[row].start);
        if (b->isEnabled() != start || page->findChild<QPushButton*>(ids[row].stop)->isEnabled() != stop ||
            page->findChild<QPushButton*>(ids[row].remove)->isEnabled() != remove ||
            b->text() != QString::fromUtf8(res::Message(caption, res::kEnglish)))
          failures << QStringLiteral("row %1 %2").arg(row).arg(when);
      };
      // The receiver was registered from elsewhere: remove it first.
      QTest::mouseClick(page->findChild<QPushButton*>("id1056"), Qt::LeftButton);
      for (int row = 0; row < 5; ++row) {
        check(row, true, false, false, 27, "absent");
        QTest::mouseClick(page->findChild<QPushButton*>(ids[row].start), Qt::LeftButton);  // Add
        check(row, true, false, true, 28, "installed");
        QTest::mouseClick(page->findChild<QPushButton*>(ids[row].start), Qt::LeftButton);  // Start
        if (row == 0) {
          // The message-ID question was cancelled: nothing written, nothing started.
          store::SettingsStore s;
          s.Open(hive_);
          platform::registry::Value v;
          // Cancelling must leave the value absent, so the test looks for kNotFound and does not
          // read with a default.
          if (s.hive().GetValue(store::kOrnelRoz, "LastMsgId", v) != platform::registry::Status::kNotFound)
            failures << "LastMsgId written on Cancel";
          check(row, true, false, true, 28, "after cancel");
          QTest::mouseClick(page->findChild<QPushButton*>(ids[row].start), Qt::LeftButton);
        }
        check(row, false, true, false, 28, "running");
        QTest::mouseClick(page->findChild<QPushButton*>(ids[row].stop), Qt::LeftButton);
        check(row, true, false, true, 28, "stopped");
        QTest::mouseClick(page->findChild<QPushButton*>(ids[row].remove), Qt::LeftButton);
        check(row, true, false, false, 27, "removed");
      }
      Click(sheet, "id2");
    });
    d.Then(nullptr);  // 35: the foreign receiver removed
    // One round answers one row: account, 39, then 29 on start, 32 on stop and 35 on removal. Row
    // 0 has two more windows, because its first start is cancelled at the message ID and tried
    // again with 100.
    for (int row = 0; row < 5; ++row) {
      d.Then(Press("id1"));  // Account of Services: LocalSystem
      d.Then(nullptr);       // 39
      if (row == 0) {
        d.Then(Press("id2"));  // message ID: Cancel
        d.Then([](QWidget* w) {
          w->findChild<QLineEdit*>("id1247")->setText("100");
          Click(w, "id1");
        });
      }
      d.Then(nullptr);  // 29
      d.Then(nullptr);  // 32
      d.Then(nullptr);  // 35
    }
    console::RunConsole(Options());
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join("; ")));
    // That makes 2 events at the start, 5 for each of 5 rows and 2 for the message ID: 29 in all.
    QStringList expected{"sheet", M(35)};
    for (int row = 0; row < 5; ++row) {
      expected << "dlgServiceAccount" << M(39, platform::JoinPath(bin_, store::kMailServices[row].executable));
      if (row == 0) expected << "dlgMessageId" << "dlgMessageId";
      expected << M(29) << M(32) << M(35);
    }
    QCOMPARE(d.events, expected);
    store::SettingsStore s;
    QVERIFY(s.Open(hive_));
    // The number outlives the removal of the service that asked for it.
    QCOMPARE(s.ReadDword(store::kOrnelRoz, "LastMsgId", 0), 100u);
  }

  void aServiceThatWillNotStopOrStart() {
    Prepared();
    Stub("krvads", "ignoreterm");
    Stub("krvapop3s", "exit");
    console::ConsoleOptions o = Options();
    // The service is expected to outlast the wait, so a short one keeps the test quick.
    o.stopWaitMs = 200;
    Driver d;
    d.Then([](QWidget* sheet) {
      QWidget* page = sheet->findChild<QWidget*>("page143");
      sheet->findChild<QTabWidget*>("tabs")->setCurrentWidget(page);
      // Remove stays disabled while the service runs.
      for (const char* id : {"id1057", "id1057", "id1058", "id1059", "id1060", "id1060"})
        QTest::mouseClick(page->findChild<QPushButton*>(id), Qt::LeftButton);
      Click(sheet, "id2");
    });
    // These answer the account, 39, 29 and 33 for krvads and then the account for krvapop3s; its
    // messages 39 and 30 come when the script is empty and get the default answer. The click on
    // id1059 adds no event because the button is disabled.
    d.Then(Press("id1"));
    d.Then(nullptr);
    d.Then(nullptr);
    d.Then(nullptr);
    d.Then(Press("id1"));
    console::RunConsole(o);
    QCOMPARE(d.events, (QStringList{"sheet", "dlgServiceAccount", M(39, bin_ + "/krvads"), M(29), M(33),
                                    "dlgServiceAccount", M(39, bin_ + "/krvapop3s"), M(30)}));
  }

  void accountManagerRunsOnceBeforeOrAfterTheWindow() {
    Prepared();
    // With the manager enabled, local domain names put it before the window and an empty list puts
    // it after; when disabled it does not run at all.
    struct Case {
      bool domains;
      uint32_t enabled;
      QStringList events;
    } cases[] = {
        {true, 1, {"manager", "sheet"}},
        {false, 1, {"sheet", "manager"}},
        {true, 0, {"sheet"}},
    };
    for (const Case& c : cases) {
      {
        store::SettingsStore s;
        QVERIFY(s.Open(hive_));
        // Both values are written for every case because the hive is kept from one case to the
        // next.
        store::WriteBinaryList(s, store::kOrnelRoz, "DomainNamesAreLocal",
                               c.domains ? std::vector<std::string>{"example.com"} : std::vector<std::string>{});
        s.WriteDword(store::kOrnelRoz, "AccountManager", c.enabled);
      }
      Driver d;
      d.Then(Press("id2"));
      console::ConsoleOptions o = Options();
      // The launch goes into the driver's own list, so its place among the windows shows the
      // order. Only a command line made of the manager's path alone is counted.
      o.launcher = [&d, this](const platform::SpawnOptions& spawn) {
        if (spawn.argv == std::vector<std::string>{platform::JoinPath(bin_, "manager")}) d.events << "manager";
        return true;
      };
      console::RunConsole(o);
      QCOMPARE(d.events, c.events);
    }
  }

  void aboutPageExportImportAndWeb() {
    Prepared();
    Stub("krvabackup", "exit");
    Driver d;
    d.Then([](QWidget* sheet) {
      QWidget* page = sheet->findChild<QWidget*>("page138");
      sheet->findChild<QTabWidget*>("tabs")->setCurrentWidget(page);
      QTest::mouseClick(page->findChild<QPushButton*>("id1044"), Qt::LeftButton);
      QTest::mouseClick(page->findChild<QPushButton*>("id1045"), Qt::LeftButton);
      page->findChild<QCheckBox*>("id1251")->setChecked(true);
      Click(sheet, "id1");
    });
    // The export message is still open here, and the click on id1045 follows only when it closes,
    // so the import is sure to find the tool gone.
    d.Then([this](QWidget* box) {
      // Exported; now the tool goes missing before the import.
      unlink(platform::JoinPath(bin_, "krvabackup").c_str());
      Click(box, "id1");
    });
    console::ConsoleOptions o = Options();
    // The stub must really run to write its log, so the real launcher is used; AccountManager is
    // set to 0 below so that it starts no manager as well.
    o.launcher = pages::LaunchDetached;
    {
      store::SettingsStore s;
      QVERIFY(s.Open(hive_));
      s.WriteDword(store::kOrnelRoz, "AccountManager", 0);
    }
    console::RunConsole(o);
    QCOMPARE(d.events, (QStringList{"sheet", M(13), M(16)}));
    std::string log;
    // The tool runs detached, so its log may come late: up to 500 waits of 10 ms, about 5 s.
    for (int i = 0; i < 500 && log.empty(); ++i) {
      log = ReadAll(platform::JoinPath(bin_, "krvabackup.log"));
      if (log.empty()) usleep(10000);
    }
    QCOMPARE(QString::fromStdString(log), QString::fromStdString("cwd=" + bin_ + " [-o] [-d] [-v=3]\n"));
    store::SettingsStore s;
    QVERIFY(s.Open(hive_));
    QCOMPARE(s.ReadDword(store::kOrnelRoz, "CompareVersion", 0), 1u);
  }

  void aHiveThatCannotBeOpenedIsReported() {
    // These bytes are no valid registry file, so opening fails and the only window is the error
    // box, confirmed by default.
    WriteAll(hive_, std::string(4096, 'x'));
    Driver d;
    QCOMPARE(console::RunConsole(Options()), 1);
    QCOMPARE(d.events.size(), 1);
    QVERIFY(d.events[0].contains("cannot be opened"));
  }
};

QTEST_MAIN(MailconsoleTest)
#include "mailconsole_test.moc"
