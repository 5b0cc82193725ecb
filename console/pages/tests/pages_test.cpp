/*
 * Checks the start-up functions, the account-kind form and the LDAP details against a settings
 * store opened in a temporary folder. Tests write the values a function depends on, call it, then
 * compare its result or read the store back. FakeAccounts takes the place of the account system
 * where group changes would otherwise be requested, and records the calls as joined strings. Steps
 * inside a test often build on values stored by earlier steps, so their order matters.
 */
#include <gtest/gtest.h>

#include "console/pages/account_kind.h"
#include "console/pages/startup.h"
#include "console/store/layout.h"
#include "console/store/tests/test_support.h"

namespace {

using store::testing::TempFolder;

// GoogleTest builds a new fixture for each test, so neither the store nor the state carries over.
// The folder is declared before the store and is therefore destroyed after it, which keeps the
// database's folder in place until the store is gone.
class PagesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settings_.Open(tmp_ / "registry.db"));
    // The tests write values under this key without creating it themselves. A failed ASSERT here
    // keeps the test body from running.
    ASSERT_TRUE(settings_.CreateKey(store::kOrnelRoz));
  }
  TempFolder tmp_;
  store::SettingsStore settings_;
  pages::ConsoleState state_;
};

// Answers without touching the system's groups. The PDC counts as found only for an empty domain,
// and the records keep call order, for example "CORP\mailers>mailers" for a domain group joining a
// local one.
struct FakeAccounts : pages::AccountSystem {
  std::vector<std::string> Groups(const std::string& domain, bool& pdcFound) override {
    pdcFound = domain.empty();
    return {"DODUriro", "users"};
  }
  bool CreateGroup(const std::string& name, const std::string& comment, const std::string& domain) override {
    created.push_back(name + "|" + comment);
    return true;
  }
  bool AddDomainGroupToLocal(const std::string& domain, const std::string& group,
                             const std::string& local) override {
    added.push_back(domain + "\\" + group + ">" + local);
    // Reports a refused join, so the account test also shows that both batch logon grants are
    // requested although joining failed.
    return false;
  }
  bool GrantBatchLogon(store::KeyStore&, const std::string& group, const std::string& domain) override {
    granted.push_back(domain + ":" + group);
    return true;
  }
  std::vector<std::string> created, added, granted;
};

// Every case overwrites both stored values and the state flag, so no case depends on the one
// before. The last two differ only in the available flag, which alone turns the LDAP title into
// the Windows one. The LDAP title has no space before its bracket, and the comparison is exact.
TEST_F(PagesTest, TheTitleNamesTheAccountKindAndTheMachine) {
  struct Case {
    int userManager, ldap, ldapAvailable;
    const char* title;
  } cases[] = {
      {0, 0, 0, "KORVA mailconsole (Soft Account) (Local)"},
      {1, 0, 0, "KORVA mailconsole (Windows Account) (Local)"},
      {1, 1, 1, "KORVA mailconsole(LDAP Account) (Local)"},
      {1, 1, 0, "KORVA mailconsole (Windows Account) (Local)"},
  };
  for (const Case& c : cases) {
    settings_.WriteDword(store::kOrnelRoz, "UserManager", c.userManager);
    settings_.WriteDword(store::kOrnelRoz, "LDAP", c.ldap);
    state_.ldap = c.ldapAvailable;
    EXPECT_EQ(pages::MainTitle(settings_, state_), c.title);
  }
}

TEST_F(PagesTest, AnArgumentLeavesTheConsoleLocalButFeedsTheAccountManager) {
  pages::TakeArgument("\\\\mailhost\\share\\krva", state_);
  EXPECT_EQ(state_.machine, "\\\\mailhost");
  EXPECT_EQ(state_.remoteFolder, "\\\\mailhost\\share\\krva\\");
  EXPECT_FALSE(state_.connected);
  // Fixes the account kind, so the title check depends only on how the machine is shown: it stays
  // "Local" although a machine name was stored.
  settings_.WriteDword(store::kOrnelRoz, "UserManager", 0);
  EXPECT_EQ(pages::MainTitle(settings_, state_), "KORVA mailconsole (Soft Account) (Local)");
  ASSERT_TRUE(settings_.CreateKey(store::ServiceKey("KRVARS")));
  settings_.WriteString(store::ServiceKey("KRVARS"), "ImagePath", "/opt/korva/krvars");
  EXPECT_EQ(pages::WorkFolder(settings_, state_), "/opt/korva/");
  platform::SpawnOptions manager = pages::AccountManagerCommand(settings_, state_);
  EXPECT_EQ(manager.argv, (std::vector<std::string>{"/opt/korva/manager", "\\\\mailhost\\share\\krva\\"}));
  pages::ConsoleState local;
  // The argument is two characters long, so no search for a further backslash is made and the host
  // is the argument itself. It isn't longer than two, so the machine stays empty, while the added
  // separator makes the folder three backslashes.
  pages::TakeArgument("\\\\", local);  // no host part: local, the folder still goes along
  EXPECT_EQ(local.machine, "");
  EXPECT_EQ(pages::AccountManagerCommand(settings_, local).argv,
            (std::vector<std::string>{"/opt/korva/manager", "\\\\\\"}));
  // A default state has an empty remote folder, and the manager then gets no argument at all.
  EXPECT_EQ(pages::AccountManagerCommand(settings_, pages::ConsoleState{}).argv,
            (std::vector<std::string>{"/opt/korva/manager"}));
}

TEST_F(PagesTest, CramMd5IsRemovedForLdapAccountsOnly) {
  const std::pair<const char*, const char*> cases[] = {
      {"CRAM-MD5", "NO"}, {"PLAIN CRAM-MD5", "PLAIN"}, {"LOGIN CRAM-MD5", "LOGIN"},
      {"PLAIN LOGIN CRAM-MD5", "PLAIN LOGIN"}, {"PLAIN LOGIN", "PLAIN LOGIN"}, {"NO", "NO"}};
  // The last two pairs hold no CRAM-MD5 and must come back unchanged, since the rewrite takes an
  // equal result as nothing to do.
  for (auto [in, out] : cases) EXPECT_EQ(pages::WithoutCramMd5(in), out);
  std::string key = store::ServiceKey("KRVARS");
  ASSERT_TRUE(settings_.CreateKey(key));
  settings_.WriteString(key, "SMTPAUTHMode", "PLAIN CRAM-MD5");
  settings_.WriteDword(store::kOrnelRoz, "LDAP", 1);
  // The stored LDAP value is already 1, so the refusal comes from the state flag alone. The second
  // call can return true only because the first left the mode as it was.
  state_.ldap = 0;
  EXPECT_FALSE(pages::RewriteCramMd5ForLdap(settings_, state_));
  state_.ldap = 1;
  EXPECT_TRUE(pages::RewriteCramMd5ForLdap(settings_, state_));
  EXPECT_EQ(settings_.ReadString(key, "SMTPAUTHMode", "", 64), "PLAIN");
}

TEST_F(PagesTest, PreparingTheStoreMakesTheKeysAndSetsAutoCreateInboxDir) {
  pages::PrepareStore(settings_, state_);
  for (const char* key : store::kKeysCreatedAtStart)
    EXPECT_EQ(settings_.hive().KeyExists(key), platform::registry::Status::kOk) << key;
  // The fallback of 0 differs from the expected 1, so a value that was never written fails the
  // check.
  EXPECT_EQ(settings_.ReadDword(store::kOrnelRoz, "AutoCreateInboxDir", 0), 1u);
  // The state never went through ReadStartupSettings, so its spool folder was empty and had to be
  // filled.
  EXPECT_EQ(state_.spoolFolder, store::kDefaultSpoolFolder);
}

// One store runs through the whole sequence: nothing chosen, soft, Windows with a domain, then
// LDAP. Each step starts from what the previous one stored, so moving a step changes the expected
// values of those after it.
TEST_F(PagesTest, AccountKindIsPreselectedAndStored) {
  FakeAccounts accounts;
  EXPECT_TRUE(pages::AccountKindNeeded(settings_));
  pages::AccountKindForm form = pages::LoadAccountKind(settings_, false, accounts);
  EXPECT_EQ(form.kind, pages::AccountKind::kWindows);  // never chosen, no LDAP
  EXPECT_EQ(form.group1011, "DODUriro");
  EXPECT_EQ(accounts.created, std::vector<std::string>{"DODUriro|Mail server user's group"});
  // Still nothing is stored; the second argument alone moves the preselection from Windows to soft
  // accounts.
  form = pages::LoadAccountKind(settings_, true, accounts);
  EXPECT_EQ(form.kind, pages::AccountKind::kSoft);

  // Soft accounts: the folder is stored, the group is left alone.
  settings_.WriteString(store::kOrnelRoz, "MailGroup", "mailers");
  pages::StoreAccountKind(settings_, settings_.Registry(), {pages::AccountKind::kSoft, "/srv/accounts/", "x"}, accounts);
  // The fallback 9 is none of the expected values here, so a missing value can't pass for a stored
  // one.
  EXPECT_EQ(settings_.ReadDword(store::kOrnelRoz, "UserManager", 9), 0u);
  EXPECT_EQ(settings_.ReadString(store::kOrnelRoz, "Membership", "", 256), "/srv/accounts/");
  EXPECT_EQ(settings_.ReadString(store::kOrnelRoz, "MailGroup", "", 256), "mailers");
  EXPECT_FALSE(pages::AccountKindNeeded(settings_));
  form = pages::LoadAccountKind(settings_, false, accounts);
  EXPECT_EQ(form.kind, pages::AccountKind::kSoft);
  EXPECT_EQ(form.edit1010, "/srv/accounts/");

  // Windows accounts with a domain: the earlier group joins, both grants are asked for.
  pages::StoreAccountKind(settings_, settings_.Registry(), {pages::AccountKind::kWindows, "CORP", "staff"}, accounts);
  // "mailers" from the soft step is the earlier group that joins here, and "staff" replaces it as
  // MailGroup. The grants are requested first for the local group, with an empty domain, and then
  // for CORP.
  EXPECT_EQ(settings_.ReadDword(store::kOrnelRoz, "UserManager", 9), 1u);
  EXPECT_EQ(settings_.ReadDword(store::kOrnelRoz, "LDAP", 9), 0u);
  EXPECT_EQ(settings_.ReadString(store::kOrnelRoz, "MailGroup", "", 256), "staff");
  EXPECT_EQ(accounts.added, std::vector<std::string>{"CORP\\mailers>mailers"});
  EXPECT_EQ(accounts.granted, (std::vector<std::string>{":staff", "CORP:staff"}));

  // LDAP stays LDAP when shown again; without LDAP it reads as Windows accounts.
  pages::StoreAccountKind(settings_, settings_.Registry(), {pages::AccountKind::kLdap, "ldap.example", "mail"}, accounts);
  EXPECT_EQ(settings_.ReadDword(store::kOrnelRoz, "LDAP", 9), 1u);
  EXPECT_EQ(pages::LoadAccountKind(settings_, true, accounts).kind, pages::AccountKind::kLdap);
  // The same stored values give LDAP or Windows accounts depending only on the argument.
  EXPECT_EQ(pages::LoadAccountKind(settings_, false, accounts).kind, pages::AccountKind::kWindows);
}

// Uses the real AccountSystem, so the result depends on the machine running the test: a group
// "root" must exist there and "no-such-group-x" must not. The right is stored under the group's
// name. With the domain "CORP" the grant is refused although the local group exists.
TEST_F(PagesTest, TheBatchLogonRightIsRecordedForAnExistingGroupOnly) {
  pages::AccountSystem system;
  EXPECT_TRUE(system.GrantBatchLogon(settings_.Registry(), "root", ""));
  EXPECT_EQ(settings_.ReadString(pages::kBatchLogonRightKey, "root", "", 256), pages::kBatchLogonRecord);
  EXPECT_FALSE(system.GrantBatchLogon(settings_.Registry(), "no-such-group-x", ""));
  EXPECT_FALSE(system.GrantBatchLogon(settings_.Registry(), "root", "CORP"));
  // Starts as true, so the later check shows that Groups itself cleared it.
  bool pdc = true;
  system.Groups("CORP", pdc);
  EXPECT_FALSE(pdc);
}

// The first load finds nothing stored and shows the defaults. Only three fields are changed before
// storing, yet LDAPSchemaRDN is then read back as "cn", which shows that a field left alone is
// written with its default too.
TEST_F(PagesTest, LdapDetailsHaveDefaultsAndAreStoredTogether) {
  pages::LdapDetails d = pages::LoadLdapDetails(settings_);
  EXPECT_EQ(d.port, 389u);
  EXPECT_EQ(d.accountControlCode, 66080u);
  EXPECT_EQ(d.adminId, "cn=administrator,dc=korva,dc=example");
  EXPECT_EQ(d.filter, "(&(objectCategory=person)(objectClass=user)(memberof=cn=doduriro,cn=users,dc=korva,dc=example))");
  d.server = "ldap.example";
  d.port = 636;
  d.mailGroup = "mail";
  pages::StoreLdapDetails(settings_, d);
  pages::LdapDetails back = pages::LoadLdapDetails(settings_);
  EXPECT_EQ(back.server, "ldap.example");
  EXPECT_EQ(back.port, 636u);
  EXPECT_EQ(back.mailGroup, "mail");
  EXPECT_EQ(settings_.ReadString(store::kOrnelRoz, "LDAPSchemaRDN", "", 64), "cn");
}

TEST_F(PagesTest, OutsideProgramsAreArgumentListsNotShellCommands) {
  ASSERT_TRUE(settings_.CreateKey(store::ServiceKey("KRVARS")));
  settings_.WriteString(store::ServiceKey("KRVARS"), "ImagePath", "/opt/korva/krvars");
  platform::SpawnOptions out = pages::BackupCommand(settings_, state_, true);
  EXPECT_EQ(out.argv, (std::vector<std::string>{"/opt/korva/krvabackup", "-o", "-d", "-v=3"}));
  EXPECT_EQ(out.folder, "/opt/korva/");
  EXPECT_EQ(pages::BackupCommand(settings_, state_, false).argv,
            (std::vector<std::string>{"/opt/korva/krvabackup", "-i", "-v=3"}));

  ASSERT_TRUE(settings_.CreateKey(store::kKorvaRozVirus));
  // The semicolon and the space would split or end a shell command. Here they must arrive
  // unchanged inside the single address argument.
  settings_.WriteString(store::kKorvaRozVirus, "server", "www.example.com;touch x");
  ASSERT_TRUE(settings_.CreateKey(store::kHtmlfileOpenCommand));
  // The quotes keep the path with its space together as the program, and "-new" stays a separate
  // argument ahead of the address.
  settings_.WriteString(store::kHtmlfileOpenCommand, "", "\"/opt/web browser/run\" -new");
  EXPECT_EQ(pages::WebCommand(settings_).argv,
            (std::vector<std::string>{"/opt/web browser/run", "-new", "http://www.example.com;touch x/"}));
  EXPECT_EQ(pages::HelpFileOf("/opt/korva/mailconsole.exe"), "/opt/korva/mailconsole.chm");
}

}  // namespace
