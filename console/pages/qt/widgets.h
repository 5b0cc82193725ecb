// The console's Qt widgets: message boxes, dialogs, the pages of this version and the
// property sheet they sit in. Thin: what a page does lives in the plain C++ beside it.
// Every control carries its resource id as objectName ("id1008").
#pragma once

#include <QCheckBox>
#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "console/pages/account_kind.h"
#include "console/pages/startup.h"
#include "console/services/service_control.h"

namespace widgets {

QString Q(const std::string& text);
QString Res(const char* key);
QString Msg(int id);

// Japanese texts in a proportional Japanese font where one is installed (the fallback
// fontconfig picks for Japanese is often a monospaced one).
void UseLanguageFont();

// An exclamation-icon box with an OK button, captioned "mailconsole" (or `caption`).
void ShowMessage(QWidget* parent, const QString& text, const QString& caption = QString());
// A question with Yes and No; true for Yes.
bool AskYesNo(QWidget* parent, const QString& text);

// "Management of Account" (142). OK only; closing it accepts the fields as they are.
class AccountKindDialog : public QDialog {
 public:
  AccountKindDialog(store::KeyStore& settings, bool ldapAvailable, pages::AccountSystem& system,
                    QWidget* parent = nullptr);
  pages::AccountKindForm Form() const;
  void reject() override { accept(); }

 private:
  void KindChanged();
  void FillGroups();
  store::KeyStore& settings_;
  pages::AccountSystem& system_;
  QRadioButton *windows_, *soft_, *ldap_;
  QLabel *label1013_, *label1012_;
  QLineEdit* edit1010_;
  QComboBox* group1011_;
  QPushButton *view_, *detail_;
};

// Runs ChooseAccountKind: the dialog when UserManager was never set, or when forced.
void ChooseAccountKind(store::KeyStore& settings, store::KeyStore& registry, bool ldapAvailable,
                       pages::AccountSystem& system, bool force, QWidget* parent = nullptr);

// "LDAP Details" (167): OK writes every LDAP value.
class LdapDetailsDialog : public QDialog {
 public:
  LdapDetailsDialog(store::KeyStore& settings, QWidget* parent = nullptr);
  const pages::LdapDetails& Details() const { return details_; }

 private:
  void accept() override;
  store::KeyStore& settings_;
  pages::LdapDetails details_;
  std::vector<std::pair<QLineEdit*, std::string*>> texts_;
  QLineEdit *port_, *code_;
};

// "Confirming of System Management Password" (160).
class PasswordDialog : public QDialog {
 public:
  explicit PasswordDialog(QWidget* parent = nullptr);
  std::string Password() const;

 private:
  QLineEdit* edit_;
};

// "Account of Services".
class ServiceAccountDialog : public QDialog {
 public:
  ServiceAccountDialog(const services::ServiceAccount& account, QWidget* parent = nullptr);
  services::ServiceAccount Account() const;

 private:
  QRadioButton *local_, *account_;
  QLineEdit *name_, *password_;
};

// "Warning:Message ID".
class MessageIdDialog : public QDialog {
 public:
  explicit MessageIdDialog(QWidget* parent = nullptr);
  uint32_t Number() const;

 private:
  QLineEdit* edit_;
};

// The service control's questions and messages as dialogs and message boxes.
class QtServiceUi : public services::ServiceUi {
 public:
  explicit QtServiceUi(QWidget* parent) : parent_(parent) {}
  void SetParent(QWidget* parent) { parent_ = parent; }
  void Message(const std::string& text) override;
  bool AskAccount(services::ServiceAccount& account) override;
  bool AskMessageId(uint32_t& id) override;

 private:
  QWidget* parent_;
};

class PropertySheet;

// A page of the sheet. Pages load when the sheet is built and save when it is confirmed
// (or applied), but only once they have been opened.
class SheetPage : public QWidget {
 public:
  SheetPage(int dialogId, PropertySheet* sheet);
  int DialogId() const { return dialogId_; }
  virtual void OnActivate() {}
  virtual void Save() {}
  bool opened = false;

 protected:
  void SetModified();
  PropertySheet* sheet_;

 private:
  int dialogId_;
};

// What the pages share.
struct ConsoleContext {
  store::SettingsStore* settings;
  pages::ConsoleState* state;
  services::ServiceControl* services;
  QtServiceUi* serviceUi;
  pages::Launcher launcher;
};

class AboutPage : public SheetPage {
 public:
  AboutPage(PropertySheet* sheet, ConsoleContext& context);
  void Save() override;

 private:
  void RunBackup(bool exporting);
  ConsoleContext& context_;
  QCheckBox* compare_;
};

class ServicePage : public SheetPage {
 public:
  ServicePage(PropertySheet* sheet, ConsoleContext& context);
  void OnActivate() override;
  void RefreshRow(int index);

 private:
  struct Row {
    QLabel* label = nullptr;
    QLineEdit* port = nullptr;
    QPushButton *details = nullptr, *start = nullptr, *stop = nullptr, *remove = nullptr;
  };
  ConsoleContext& context_;
  Row rows_[5];
};

// The main window: one tabbed dialog with OK, Cancel and Apply.
class PropertySheet : public QDialog {
 public:
  PropertySheet(const QString& title, QWidget* parent = nullptr);
  void AddPage(SheetPage* page);
  // Pages of later versions: a tab with its title and nothing on it yet.
  void AddEmptyPage(int dialogId);
  void SetModified();
  QTabWidget* Tabs() { return tabs_; }

 private:
  void SavePages();
  QTabWidget* tabs_;
  QPushButton* apply_;
  std::vector<SheetPage*> pages_;
};

// The pages in tab order: Setup, SSL, Domain, Service, Relay, Aliases, Lists, Logging,
// Mail filter, Virus check, About.
void AddPages(PropertySheet& sheet, ConsoleContext& context);

}  // namespace widgets
