/*
 * Builds the console's windows from resource texts and numeric control ids, and carries values
 * between the controls and the settings, account and service code behind them. A dialog fills its
 * controls in its constructor and is read through an accessor, such as Form() or Account(), once
 * it has closed; the LDAP dialog also writes its values to the store itself on OK. In the property
 * sheet a change of tab marks the page as opened and activates it, and OK or Apply then saves the
 * opened pages. The pages keep a reference to one ConsoleContext, so that object has to outlive
 * the sheet.
 */
#include "console/pages/qt/widgets.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFontDatabase>
#include <QFileDialog>
#include <QFormLayout>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QMessageBox>
#include <QTabBar>
#include <QRegularExpressionValidator>
#include <QVBoxLayout>

#include "console/resources/resources.h"
#include "console/store/layout.h"

namespace widgets {

namespace {

QString Id(int id) { return QStringLiteral("id%1").arg(id); }

// Hands back the pointer it was given, with its concrete type, so a control can be created, named
// and stored in one expression.
template <typename W>
W* Named(W* widget, int id) {
  widget->setObjectName(Id(id));
  return widget;
}

// The signals are bound to QDialog's virtual accept() and reject(), so a dialog that overrides one
// of them gets its own version called: LdapDetailsDialog::accept() stores its values this way, and
// AccountKindDialog::reject() turns a close into an accept.
QDialogButtonBox* Buttons(QDialog* dialog, bool withCancel) {
  auto* box = new QDialogButtonBox(dialog);
  QPushButton* ok = box->addButton(Res("sheet.ok"), QDialogButtonBox::AcceptRole);
  ok->setObjectName("id1");
  ok->setDefault(true);
  if (withCancel) {
    QPushButton* cancel = box->addButton(Res("sheet.cancel"), QDialogButtonBox::RejectRole);
    cancel->setObjectName("id2");
  }
  QObject::connect(box, &QDialogButtonBox::accepted, dialog, &QDialog::accept);
  QObject::connect(box, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  return box;
}

// Ten digits are enough for the largest 32-bit value, 4294967295, but the pattern also lets
// through an empty field and numbers up to 9999999999. Those cases are left to ToDword().
QValidator* UnsignedValidator(QObject* parent) {
  return new QRegularExpressionValidator(QRegularExpression("[0-9]{0,10}"), parent);
}

// Text that is no number, or a number above 32 bits, gives 0xFFFFFFFF: both "" and "4294967296"
// do. The text "4294967295" gives the same result legitimately, so a caller that must tell them
// apart has to look at the text again, as MessageIdDialog::Number() does.
uint32_t ToDword(const QString& text) {
  bool ok = false;
  qulonglong v = text.toULongLong(&ok);
  return ok && v <= 0xFFFFFFFFull ? static_cast<uint32_t>(v) : 0xFFFFFFFFu;
}

}  // namespace

// std::string values are taken as UTF-8 here, and toStdString() gives UTF-8 back when the fields
// are read, so text makes the round trip unchanged.
QString Q(const std::string& text) { return QString::fromStdString(text); }
QString Res(const char* key) { return QString::fromUtf8(res::Text(key)); }
QString Msg(int id) { return QString::fromUtf8(res::Message(id)); }

// Needs a running QApplication, because the font database and the application font belong to it.
// The names are tried in order and the first installed one wins; if none is installed, the font
// stays as it was.
void UseLanguageFont() {
  if (res::Language() != res::kJapanese) return;
  const QStringList installed = QFontDatabase::families();
  for (const char* family : {"Noto Sans CJK JP", "IPAPGothic", "IPAGothic", "VL PGothic"}) {
    if (installed.contains(QString::fromLatin1(family))) {
      QFont font = QApplication::font();
      font.setFamily(QString::fromLatin1(family));
      QApplication::setFont(font);
      return;
    }
  }
}

// Blocks until the box is closed. The box starts with no standard button so that the OK button can
// carry the resource text and an object name of its own.
void ShowMessage(QWidget* parent, const QString& text, const QString& caption) {
  QMessageBox box(QMessageBox::Warning, caption.isEmpty() ? Res("app.caption") : caption, text,
                  QMessageBox::NoButton, parent);
  box.setObjectName("messagebox");
  box.addButton(Res("sheet.ok"), QMessageBox::AcceptRole)->setObjectName("id1");
  box.exec();
}

// Blocks until answered. As the only button with the No role, No also serves as the escape button,
// so pressing Escape or closing the box returns false.
bool AskYesNo(QWidget* parent, const QString& text) {
  QMessageBox box(QMessageBox::Question, Res("app.caption"), text, QMessageBox::NoButton, parent);
  box.setObjectName("question");
  QPushButton* yes = box.addButton(Res("sheet.yes"), QMessageBox::YesRole);
  yes->setObjectName("id6");
  box.addButton(Res("sheet.no"), QMessageBox::NoRole)->setObjectName("id7");
  box.setDefaultButton(yes);
  box.exec();
  // With buttons added by hand, the result of exec() is no standard button code, so the answer is
  // found by comparing the clicked button.
  return box.clickedButton() == yes;
}

// ---- Management of Account ----------------------------------------------------------

namespace {
// A drop-down that refills its list each time it opens.
class RefreshingCombo : public QComboBox {
 public:
  using QComboBox::QComboBox;
  std::function<void()> beforePopup;
  // The hook has to run before the base class opens the list, or the popup would show the entries
  // of the previous opening.
  void showPopup() override {
    if (beforePopup) beforePopup();
    QComboBox::showPopup();
  }
};
}  // namespace

AccountKindDialog::AccountKindDialog(store::KeyStore& settings, bool ldapAvailable,
                                     pages::AccountSystem& system, QWidget* parent)
    : QDialog(parent), settings_(settings), system_(system) {
  setObjectName("dlg142");
  setWindowTitle(Res("142.caption"));
  pages::AccountKindForm form = pages::LoadAccountKind(settings, ldapAvailable, system);

  auto* kinds = new QGroupBox(Res("142.kind"), this);
  // The three radio buttons share the group box as their parent, which is what makes Qt treat them
  // as exclusive.
  windows_ = Named(new QRadioButton(Res("142.1009"), kinds), 1009);
  soft_ = Named(new QRadioButton(Res("142.1008"), kinds), 1008);
  ldap_ = Named(new QRadioButton(Res("142.1142"), kinds), 1142);
  detail_ = Named(new QPushButton(Res("142.1157"), kinds), 1157);
  auto* kindLayout = new QGridLayout(kinds);
  kindLayout->addWidget(windows_, 0, 0);
  kindLayout->addWidget(soft_, 1, 0);
  kindLayout->addWidget(ldap_, 2, 0);
  kindLayout->addWidget(detail_, 2, 1);
  kindLayout->setColumnStretch(0, 1);
  ldap_->setVisible(ldapAvailable);
  detail_->setVisible(ldapAvailable);

  label1013_ = Named(new QLabel(this), 1013);
  edit1010_ = Named(new QLineEdit(Q(form.edit1010), this), 1010);
  view_ = Named(new QPushButton(Res("142.1058"), this), 1058);
  label1012_ = Named(new QLabel(this), 1012);
  auto* combo = new RefreshingCombo(this);
  group1011_ = Named(static_cast<QComboBox*>(combo), 1011);
  group1011_->setEditable(true);
  group1011_->setEditText(Q(form.group1011));
  // The hook keeps a bare pointer to the dialog. That holds because the combo is a child of the
  // dialog and is destroyed with it.
  combo->beforePopup = [this] { FillGroups(); };

  auto* fields = new QGridLayout;
  fields->addWidget(label1013_, 0, 0);
  fields->addWidget(edit1010_, 0, 1);
  fields->addWidget(view_, 0, 2);
  fields->addWidget(label1012_, 1, 0);
  fields->addWidget(group1011_, 1, 1, 1, 2);
  fields->setColumnStretch(1, 1);

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(kinds);
  layout->addLayout(fields);
  layout->addWidget(Buttons(this, false));
  setMinimumWidth(440);

  (form.kind == pages::AccountKind::kWindows ? windows_
   : form.kind == pages::AccountKind::kLdap  ? ldap_
                                             : soft_)->setChecked(true);
  // One switch of kind makes two buttons emit toggled, the one going off and the one going on.
  // Testing `on` runs KindChanged() once per switch. The loaded kind was checked before these
  // connections exist, so the constructor calls KindChanged() itself at the end.
  for (QRadioButton* r : {windows_, soft_, ldap_})
    connect(r, &QRadioButton::toggled, this, [this](bool on) { if (on) KindChanged(); });
  connect(view_, &QPushButton::clicked, this, [this] {
    QString folder = QFileDialog::getExistingDirectory(this, Res("142.browse"), edit1010_->text(),
                                                       QFileDialog::ShowDirsOnly);
    // A cancelled folder dialog returns an empty string and leaves the field alone. Otherwise the
    // path always ends in one slash: "/srv/mail" becomes "/srv/mail/", while "/" stays as it is.
    if (!folder.isEmpty()) edit1010_->setText(folder.endsWith('/') ? folder : folder + '/');
  });
  connect(detail_, &QPushButton::clicked, this, [this] {
    LdapDetailsDialog details(settings_, this);
    // The details dialog has already stored its values when it is accepted. The server and mail
    // group are shown here as well, so they are copied over; otherwise Form() would return the
    // texts from before the edit.
    if (details.exec() == QDialog::Accepted) {
      edit1010_->setText(Q(details.Details().server));
      group1011_->setEditText(Q(details.Details().mailGroup));
    }
  });
  KindChanged();
}

// Adapts the labels and enabled states to the chosen kind but leaves the texts alone: whatever was
// typed under one kind is still in the fields under the next. A disabled group field keeps its
// text too, and Form() still returns it.
void AccountKindDialog::KindChanged() {
  bool soft = soft_->isChecked();
  if (windows_->isChecked()) {
    label1013_->setText(Res("142.pdc"));
    label1012_->setText(Msg(82));
  } else if (soft) {
    label1013_->setText(Msg(22));
    label1012_->setText(Msg(82));
  } else {
    label1013_->setText(Msg(80));
    label1012_->setText(Msg(81));
  }
  label1012_->setEnabled(!soft);
  group1011_->setEnabled(!soft);
  view_->setEnabled(soft);
}

void AccountKindDialog::FillGroups() {
  // Only system accounts have their groups looked up. For an LDAP account the popup opens with
  // whatever entries the list already holds.
  if (!windows_->isChecked()) return;
  // The typed text is saved first because clear() empties the edit field and the first item added
  // to an empty combo becomes the current one. Without the restore at the end, opening the list
  // would replace the user's group.
  QString current = group1011_->currentText();
  bool pdcFound = true;
  std::vector<std::string> groups = system_.Groups(edit1010_->text().toStdString(), pdcFound);
  // A missing domain controller is only reported; the list is still filled with the groups that
  // were returned.
  if (!pdcFound) ShowMessage(this, Msg(23), Msg(24));
  group1011_->clear();
  for (const std::string& g : groups) group1011_->addItem(Q(g));
  group1011_->setEditText(current);
}

// Reads the controls directly, so the dialog object must still exist, though it may already be
// closed. Soft accounts are the fallback when neither other button is checked.
pages::AccountKindForm AccountKindDialog::Form() const {
  pages::AccountKindForm form;
  form.kind = windows_->isChecked() ? pages::AccountKind::kWindows
              : ldap_->isChecked()  ? pages::AccountKind::kLdap
                                    : pages::AccountKind::kSoft;
  form.edit1010 = edit1010_->text().toStdString();
  form.group1011 = group1011_->currentText().toStdString();
  return form;
}

void ChooseAccountKind(store::KeyStore& settings, store::KeyStore& registry, bool ldapAvailable,
                       pages::AccountSystem& system, bool force, QWidget* parent) {
  if (!force && !pages::AccountKindNeeded(settings)) return;
  AccountKindDialog dialog(settings, ldapAvailable, system, parent);
  // The result of exec() can be ignored: the dialog turns a rejection into an acceptance, so once
  // it has been shown a choice is stored in every case.
  dialog.exec();
  pages::StoreAccountKind(settings, registry, dialog.Form(), system);
}

// ---- LDAP Details -----------------------------------------------------------------------

LdapDetailsDialog::LdapDetailsDialog(store::KeyStore& settings, QWidget* parent)
    : QDialog(parent), settings_(settings), details_(pages::LoadLdapDetails(settings)) {
  setObjectName("dlg167");
  setWindowTitle(Res("167.caption"));
  // Creates a text row and remembers which string it edits, so that accept() can write all the
  // text fields back in one loop.
  auto text = [this](int id, std::string& value, QFormLayout* form, bool password = false) {
    auto* edit = Named(new QLineEdit(Q(value), this), id);
    if (password) edit->setEchoMode(QLineEdit::Password);
    // The label's resource key is built from the control id: 1148 gives "167.1148". The temporary
    // string lives until the end of the statement, long enough for Res() to read it.
    form->addRow(Res(("167." + std::to_string(id)).c_str()), edit);
    // The stored pointer refers to a member of details_, which lives as long as the dialog.
    // Passing a local string to this helper would leave a dangling pointer for accept().
    texts_.emplace_back(edit, &value);
  };
  // Number fields stay out of texts_ because they need converting. The edit is returned instead,
  // and accept() reads it through port_ or code_.
  auto number = [this](int id, uint32_t value, QFormLayout* form) {
    auto* edit = Named(new QLineEdit(QString::number(value), this), id);
    edit->setValidator(UnsignedValidator(edit));
    form->addRow(Res(("167." + std::to_string(id)).c_str()), edit);
    return edit;
  };
  auto* server = new QGroupBox(Res("167.server"), this);
  auto* serverForm = new QFormLayout(server);
  text(1148, details_.server, serverForm);
  port_ = number(1149, details_.port, serverForm);
  text(1150, details_.adminId, serverForm);
  text(1151, details_.adminPassword, serverForm, true);
  text(1152, details_.baseDn, serverForm);
  text(1161, details_.filter, serverForm);
  text(1160, details_.mailGroup, serverForm);
  auto* schema = new QGroupBox(Res("167.schema"), this);
  auto* schemaForm = new QFormLayout(schema);
  text(1162, details_.rdn, schemaForm);
  text(1163, details_.objectClass, schemaForm);
  text(1157, details_.uid, schemaForm);
  text(1159, details_.userPassword, schemaForm);
  text(1155, details_.displayName, schemaForm);
  text(1154, details_.homeDirectory, schemaForm);
  text(1156, details_.member, schemaForm);
  text(1158, details_.accountControl, schemaForm);
  code_ = number(1153, details_.accountControlCode, schemaForm);
  auto* columns = new QHBoxLayout;
  columns->addWidget(server, 3);
  columns->addWidget(schema, 2);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(columns);
  layout->addWidget(Buttons(this, true));
  setMinimumWidth(760);
}

// The controls are copied into details_ before anything is stored, so a caller that reads
// Details() after an accepted exec() sees the same values as the store. On Cancel this does not
// run, and both the store and details_ keep the loaded values.
void LdapDetailsDialog::accept() {
  for (auto& [edit, value] : texts_) *value = edit->text().toStdString();
  details_.port = ToDword(port_->text());
  details_.accountControlCode = ToDword(code_->text());
  pages::StoreLdapDetails(settings_, details_);
  QDialog::accept();
}

// ---- System password, service account, message ID ---------------------------------------

PasswordDialog::PasswordDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("dlg160");
  setWindowTitle(Res("160.caption"));
  edit_ = Named(new QLineEdit(this), 1184);
  edit_->setEchoMode(QLineEdit::Password);
  auto* form = new QFormLayout;
  form->addRow(Res("160.password"), edit_);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(Res("160.label"), this));
  layout->addLayout(form);
  layout->addWidget(Buttons(this, true));
  setMinimumWidth(400);
}

std::string PasswordDialog::Password() const { return edit_->text().toStdString(); }

ServiceAccountDialog::ServiceAccountDialog(const services::ServiceAccount& account, QWidget* parent)
    : QDialog(parent) {
  setObjectName("dlgServiceAccount");
  setWindowTitle(Res("svcacct.caption"));
  local_ = new QRadioButton(Res("svcacct.localsystem"), this);
  local_->setObjectName("rbLocalSystem");
  account_ = new QRadioButton(Res("svcacct.account"), this);
  account_->setObjectName("rbAccount");
  name_ = new QLineEdit(Q(account.name), this);
  name_->setObjectName("editAccount");
  // Starts empty even when the account passed in has a password, so Account() returns only what is
  // typed in this dialog.
  password_ = new QLineEdit(this);
  password_->setObjectName("editPassword");
  password_->setEchoMode(QLineEdit::Password);
  auto* form = new QFormLayout;
  form->addRow(Res("svcacct.name"), name_);
  form->addRow(Res("svcacct.password"), password_);
  form->setContentsMargins(24, 0, 0, 0);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(new QLabel(Res("svcacct.intro"), this));
  layout->addWidget(local_);
  layout->addWidget(account_);
  layout->addLayout(form);
  layout->addWidget(Buttons(this, true));
  // Name and password can be edited only while a named account is chosen.
  auto update = [this] {
    name_->setEnabled(account_->isChecked());
    password_->setEnabled(account_->isChecked());
  };
  // Watching one button is enough: the two are exclusive, so account_ toggles whichever way the
  // user switches.
  connect(account_, &QRadioButton::toggled, this, update);
  (account.localSystem ? local_ : account_)->setChecked(true);
  // Needed for the local system case: account_ starts unchecked, so checking local_ does not
  // toggle it, and the fields would otherwise stay enabled.
  update();
  setMinimumWidth(420);
}

// Name and password are copied even when the local system is chosen, since disabled fields keep
// their text. localSystem tells which case applies.
services::ServiceAccount ServiceAccountDialog::Account() const {
  services::ServiceAccount a;
  a.localSystem = local_->isChecked();
  a.name = name_->text().toStdString();
  a.password = password_->text().toStdString();
  return a;
}

MessageIdDialog::MessageIdDialog(QWidget* parent) : QDialog(parent) {
  setObjectName("dlgMessageId");
  setWindowTitle(Res("msgid.caption"));
  edit_ = Named(new QLineEdit("0", this), 1247);
  edit_->setValidator(UnsignedValidator(edit_));
  auto* form = new QFormLayout;
  form->addRow(Res("msgid.number"), edit_);
  auto* label = new QLabel(Res("msgid.label"), this);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(label);
  layout->addLayout(form);
  layout->addWidget(Buttons(this, true));
}

uint32_t MessageIdDialog::Number() const {
  uint32_t v = ToDword(edit_->text());
  // Separates the failure value from a real entry of the same number: "" and "4294967296" give 0,
  // while "4294967295" is kept.
  return v == 0xFFFFFFFFu && edit_->text() != "4294967295" ? 0 : v;
}

void QtServiceUi::Message(const std::string& text) { ShowMessage(parent_, Q(text)); }

// The caller's account is overwritten only on OK. After Cancel it is untouched and the result is
// false.
bool QtServiceUi::AskAccount(services::ServiceAccount& account) {
  ServiceAccountDialog dialog(account, parent_);
  if (dialog.exec() != QDialog::Accepted) return false;
  account = dialog.Account();
  return true;
}

// As in AskAccount(), `id` is written only when the dialog is accepted.
bool QtServiceUi::AskMessageId(uint32_t& id) {
  MessageIdDialog dialog(parent_);
  if (dialog.exec() != QDialog::Accepted) return false;
  id = dialog.Number();
  return true;
}

// ---- Pages and the sheet -----------------------------------------------------------------

SheetPage::SheetPage(int dialogId, PropertySheet* sheet) : QWidget(sheet), sheet_(sheet), dialogId_(dialogId) {
  setObjectName(QStringLiteral("page%1").arg(dialogId));
}

void SheetPage::SetModified() { sheet_->SetModified(); }

AboutPage::AboutPage(PropertySheet* sheet, ConsoleContext& context) : SheetPage(138, sheet), context_(context) {
  auto* product = Named(new QLabel(Res("138.product"), this), 1067);
  QFont big = product->font();
  big.setPointSize(big.pointSize() + 4);
  big.setBold(true);
  product->setFont(big);
  auto* componentsBox = new QGroupBox(Res("138.components"), this);
  auto* components = Named(new QLabel(componentsBox), 1202);
  components->setMinimumHeight(80);
  components->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  (new QVBoxLayout(componentsBox))->addWidget(components);
  compare_ = Named(new QCheckBox(Res("138.1251"), this), 1251);
  // The box is set before its signal is connected, so loading the value does not enable Apply. A
  // missing value counts as 0, and any other number than 0 shows as checked.
  compare_->setChecked(context.settings->ReadDword(store::kOrnelRoz, "CompareVersion", 0) != 0);
  connect(compare_, &QCheckBox::toggled, this, [this] { SetModified(); });

  auto* backup = new QGroupBox(Res("138.backup"), this);
  auto* exportButton = Named(new QPushButton(Res("138.1044"), backup), 1044);
  auto* importButton = Named(new QPushButton(Res("138.1045"), backup), 1045);
  auto* backupLayout = new QHBoxLayout(backup);
  backupLayout->addWidget(exportButton);
  backupLayout->addWidget(importButton);
  backupLayout->addStretch();
  // The backup tool works on this machine's files only.
  backup->setVisible(!context.state->connected);
  connect(exportButton, &QPushButton::clicked, this, [this] { RunBackup(true); });
  connect(importButton, &QPushButton::clicked, this, [this] { RunBackup(false); });

  auto* web = Named(new QPushButton(Res("138.1241"), this), 1241);
  connect(web, &QPushButton::clicked, this, [this] {
    context_.launcher(pages::WebCommand(*context_.settings));
  });

  auto* layout = new QVBoxLayout(this);
  layout->addWidget(product);
  layout->addWidget(componentsBox);
  layout->addWidget(compare_);
  layout->addWidget(backup);
  auto* webRow = new QHBoxLayout;
  webRow->addWidget(web);
  webRow->addStretch();
  layout->addLayout(webRow);
  layout->addStretch();
}

// The launcher's result picks the message: 13 or 14 for an export that started or did not, 15 or
// 16 for an import.
void AboutPage::RunBackup(bool exporting) {
  bool started = context_.launcher(pages::BackupCommand(*context_.settings, *context_.state, exporting));
  ShowMessage(this, Msg(exporting ? (started ? 13 : 14) : (started ? 15 : 16)));
}

// Writes exactly 1 or 0, whatever non-zero number was there before.
void AboutPage::Save() {
  context_.settings->WriteDword(store::kOrnelRoz, "CompareVersion", compare_->isChecked() ? 1 : 0);
}

ServicePage::ServicePage(PropertySheet* sheet, ConsoleContext& context) : SheetPage(143, sheet), context_(context) {
  // Control ids of one row of the table. An id of 0 means the row goes without that control, or,
  // for the label, without an object name.
  struct Ids {
    int label, port, details, start, stop, remove;
  };
  // The order must match store::kMailServices, because the same index selects the ids, the
  // service, the entry in rows_ and the service that the buttons act on. The last row has no port
  // field.
  constexpr Ids kIds[5] = {{1207, 1072, 1123, 1054, 1055, 1056},
                           {1208, 1073, 1200, 1057, 1058, 1059},
                           {1209, 1074, 1124, 1060, 1061, 1062},
                           {1222, 1075, 1125, 1067, 1068, 1069},
                           {0, 0, 1126, 1004, 1005, 1006}};
  auto* box = new QGroupBox(Res("143.services"), this);
  auto* grid = new QGridLayout(box);
  grid->addWidget(new QLabel(Res("143.port"), box), 0, 1);
  for (int i = 0; i < 5; ++i) {
    Row& row = rows_[i];
    const Ids& id = kIds[i];
    const store::MailService& service = store::kMailServices[i];
    row.label = new QLabel(Q(service.keyName), box);
    if (id.label) Named(row.label, id.label);
    row.label->setToolTip(Q(service.displayName));
    grid->addWidget(row.label, i + 1, 0);
    if (id.port) {
      row.port = Named(new QLineEdit(box), id.port);
      row.port->setValidator(UnsignedValidator(row.port));
      row.port->setMaximumWidth(80);
      // The port is read once, while the page is built; RefreshRow() later changes only whether
      // the field is enabled.
      row.port->setText(QString::number(
          store::ReadDwordSetting(*context.settings, store::ServiceParametersKey(service.keyName), "PortNo")));
      grid->addWidget(row.port, i + 1, 1);
    }
    row.details = Named(new QPushButton(Res("143.details"), box), id.details);
    // This caption lasts only until the first RefreshRow(), which sets the one that fits the
    // service's state.
    row.start = Named(new QPushButton(Msg(28), box), id.start);
    row.stop = Named(new QPushButton(Res("143.stop"), box), id.stop);
    row.remove = Named(new QPushButton(Res("143.remove"), box), id.remove);
    grid->addWidget(row.details, i + 1, 2);
    grid->addWidget(row.start, i + 1, 3);
    grid->addWidget(row.stop, i + 1, 4);
    grid->addWidget(row.remove, i + 1, 5);
    // The index is captured by value because the loop variable is gone by the time a button is
    // clicked. Each action is followed by a refresh of its row, as it can change which buttons
    // apply.
    connect(row.start, &QPushButton::clicked, this, [this, i] {
      context_.services->StartButton(i);
      RefreshRow(i);
    });
    connect(row.stop, &QPushButton::clicked, this, [this, i] {
      context_.services->Stop(i);
      RefreshRow(i);
    });
    connect(row.remove, &QPushButton::clicked, this, [this, i] {
      context_.services->Remove(i);
      RefreshRow(i);
    });
  }
  grid->setColumnStretch(6, 1);
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(box);
  layout->addStretch();
}

void ServicePage::OnActivate() {
  // Questions and messages from the service control take this page as their parent from now on.
  // The service states are then queried anew at each activation, so changes made elsewhere show up
  // when the tab is opened again.
  context_.serviceUi->SetParent(this);
  for (int i = 0; i < 5; ++i) RefreshRow(i);
}

// The service control fills the view and this method only copies it to the row's controls, so the
// rules for what is enabled are not decided here.
void ServicePage::RefreshRow(int index) {
  services::RowView view;
  context_.services->Refresh(index, &view);
  Row& row = rows_[index];
  row.start->setText(Msg(view.startCaption));
  row.start->setEnabled(view.startEnabled);
  row.stop->setEnabled(view.stopEnabled);
  row.remove->setEnabled(view.removeEnabled);
  // The row at kSigupdClient is the exception: its label is never greyed, even when the service is
  // not installed.
  if (index != store::kSigupdClient) row.label->setEnabled(view.installed);
  // The pointer is null in a row built without a port field.
  if (row.port) row.port->setEnabled(view.installed);
  row.details->setEnabled(view.installed);
}

PropertySheet::PropertySheet(const QString& title, QWidget* parent) : QDialog(parent) {
  setObjectName("sheet");
  setWindowTitle(title);
  tabs_ = new QTabWidget(this);
  tabs_->setObjectName("tabs");
  auto* box = new QDialogButtonBox(this);
  QPushButton* ok = box->addButton(Res("sheet.ok"), QDialogButtonBox::AcceptRole);
  ok->setObjectName("id1");
  ok->setDefault(true);
  box->addButton(Res("sheet.cancel"), QDialogButtonBox::RejectRole)->setObjectName("id2");
  apply_ = box->addButton(Res("sheet.apply"), QDialogButtonBox::ApplyRole);
  apply_->setObjectName("id12321");
  apply_->setEnabled(false);
  // Pages are saved before the sheet closes. Cancel goes straight to reject() and saves nothing,
  // but what an earlier Apply wrote stays written.
  connect(box, &QDialogButtonBox::accepted, this, [this] {
    SavePages();
    accept();
  });
  connect(box, &QDialogButtonBox::rejected, this, &QDialog::reject);
  connect(apply_, &QPushButton::clicked, this, [this] {
    SavePages();
    // Apply stays disabled until a page calls SetModified() again.
    apply_->setEnabled(false);
  });
  // Connected before any tab exists, so it also fires when the first tab is added and becomes
  // current. A page put first would therefore count as opened at once. Tabs made by AddEmptyPage()
  // are no SheetPage, so the cast gives null and they are skipped.
  connect(tabs_, &QTabWidget::currentChanged, this, [this](int index) {
    if (auto* page = dynamic_cast<SheetPage*>(tabs_->widget(index))) {
      page->opened = true;
      page->OnActivate();
    }
  });
  auto* layout = new QVBoxLayout(this);
  layout->addWidget(tabs_);
  layout->addWidget(box);
  resize(720, 480);
}

// The list serves saving only, in the order of adding; ownership stays with Qt's parent chain. The
// tab title comes from the page's id, as in "page.143".
void PropertySheet::AddPage(SheetPage* page) {
  pages_.push_back(page);
  tabs_->addTab(page, Res(("page." + std::to_string(page->DialogId())).c_str()));
}

// The page is a plain widget and is not added to pages_, so it is neither activated nor saved.
void PropertySheet::AddEmptyPage(int dialogId) {
  auto* page = new QWidget(this);
  page->setObjectName(QStringLiteral("page%1").arg(dialogId));
  auto* layout = new QVBoxLayout(page);
  auto* note = new QLabel(Res("page.later"), page);
  note->setEnabled(false);
  layout->addWidget(note);
  layout->addStretch();
  tabs_->addTab(page, Res(("page." + std::to_string(dialogId)).c_str()));
}

void PropertySheet::SetModified() { apply_->setEnabled(true); }

void PropertySheet::SavePages() {
  for (SheetPage* page : pages_) {
    // A page whose tab was never shown is skipped, so its stored values are not rewritten. An
    // opened page is saved even if nothing on it was changed.
    if (page->opened) page->Save();
  }
}

void AddPages(PropertySheet& sheet, ConsoleContext& context) {
  // The order of these calls is the order of the tabs. An empty page comes first, so no real page
  // is activated or marked as opened while the sheet is being built.
  for (int id : {137, 158, 129}) sheet.AddEmptyPage(id);
  sheet.AddPage(new ServicePage(&sheet, context));
  for (int id : {135, 136, 130, 131, 132, 102}) sheet.AddEmptyPage(id);
  sheet.AddPage(new AboutPage(&sheet, context));
  // Every tab title stays in view, in either language.
  sheet.setMinimumWidth(sheet.Tabs()->tabBar()->sizeHint().width() + 40);
}

}  // namespace widgets
