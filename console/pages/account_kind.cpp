/*
 * Loads and stores how mail accounts are kept: in the program's own list, in system groups or in
 * LDAP, together with the LDAP connection details. The forms are plain values; a dialog fills them
 * from the Load functions and hands them back to the Store functions. Work on groups goes through
 * AccountSystem, whose methods can be overridden so that nothing on the machine changes. Several
 * kinds share the stored values Membership and MailGroup, so a change to one pair of functions can
 * affect the other.
 */
#include "console/pages/account_kind.h"

#include "console/store/layout.h"
#include "platform/service/groups.h"

namespace pages {

namespace {

constexpr size_t kCapacity = 256;

std::string Read(store::KeyStore& s, const char* name, const std::string& def) {
  return s.ReadString(store::kOrnelRoz, name, def, kCapacity);
}

}  // namespace

// For a domain such as "OFFICE" pdcFound is false, yet the list returned is still that of the
// local groups.
std::vector<std::string> AccountSystem::Groups(const std::string& domain, bool& pdcFound) {
  // No domain controllers exist for this system: a domain is never found.
  pdcFound = domain.empty();
  return platform::LocalGroups();
}

bool AccountSystem::CreateGroup(const std::string& name, const std::string& comment,
                                const std::string& domain) {
  if (!domain.empty()) return false;
  // groupadd keeps no comment; the group's name says what it is for.
  return platform::CreateLocalGroup(name, nullptr) != platform::GroupResult::kFailed;
}

bool AccountSystem::AddDomainGroupToLocal(const std::string&, const std::string&, const std::string&) {
  return false;
}

bool AccountSystem::GrantBatchLogon(store::KeyStore& registry, const std::string& group,
                                    const std::string& domain) {
  if (!domain.empty() || !platform::LocalGroupExists(group)) return false;
  // The right is kept as a registry value named after the group; it is written only if its key
  // could be created.
  return registry.CreateKey(kBatchLogonRightKey) &&
         registry.WriteString(kBatchLogonRightKey, group, kBatchLogonRecord);
}

bool AccountKindNeeded(store::KeyStore& settings) {
  // 0xFFFFFFFF stands for a missing value. StoreAccountKind writes 0 or 1, so after any choice
  // this is false.
  return settings.ReadDword(store::kOrnelRoz, "UserManager", 0xFFFFFFFFu) == 0xFFFFFFFFu;
}

AccountKindForm LoadAccountKind(store::KeyStore& settings, bool ldapAvailable, AccountSystem& system) {
  uint32_t userManager = settings.ReadDword(store::kOrnelRoz, "UserManager", 0xFFFFFFFFu);
  uint32_t ldap = settings.ReadDword(store::kOrnelRoz, "LDAP", 0);
  std::string membership = Read(settings, "Membership", "");
  std::string group = Read(settings, "MailGroup", kDefaultMailGroup);
  // Loading has a side effect: the default group is created if it is the one in use. The result is
  // ignored, so the form is filled either way.
  if (group == kDefaultMailGroup) {
    system.CreateGroup(kDefaultMailGroup, kMailGroupComment, "");
  }
  AccountKindForm form;
  // UserManager 1 with LDAP 1 loads as kLdap here, but as kWindows when LDAP is not available.
  // With UserManager missing and LDAP 0 the choice is kSoft here and kWindows in the other branch.
  if (ldapAvailable) {
    // An LDAP installation stays LDAP when the dialog is shown again.
    if (userManager == 0) form.kind = AccountKind::kSoft;
    else if (ldap) form.kind = AccountKind::kLdap;
    else if (userManager == 1) form.kind = AccountKind::kWindows;
    else form.kind = AccountKind::kSoft;
  } else {
    form.kind = userManager == 0 ? AccountKind::kSoft : AccountKind::kWindows;
  }
  if (form.kind == AccountKind::kSoft) form.edit1010 = membership;
  else form.group1011 = group;
  return form;
}

void StoreAccountKind(store::KeyStore& settings, store::KeyStore& registry, const AccountKindForm& form,
                      AccountSystem& system) {
  // Read before MailGroup is overwritten below, because the domain step needs the previous name.
  std::string earlierGroup = Read(settings, "MailGroup", kDefaultMailGroup);
  // Windows and LDAP both store 1; the LDAP value next to it tells them apart when loading.
  settings.WriteDword(store::kOrnelRoz, "UserManager", form.kind == AccountKind::kSoft ? 0 : 1);
  settings.WriteDword(store::kOrnelRoz, "LDAP", form.kind == AccountKind::kLdap ? 1 : 0);
  // The field is stored for every kind: for Windows it is the domain, and LoadLdapDetails reads
  // the same value as the server.
  settings.WriteString(store::kOrnelRoz, "Membership", form.edit1010);
  if (form.kind == AccountKind::kSoft) return;  // MailGroup stays as it is
  settings.WriteString(store::kOrnelRoz, "MailGroup", form.group1011);
  // LDAP ends here, so batch logon is granted for the Windows kind only.
  if (form.kind != AccountKind::kWindows) return;
  const std::string& domain = form.edit1010;
  if (!domain.empty()) system.AddDomainGroupToLocal(domain, earlierGroup, earlierGroup);
  system.GrantBatchLogon(registry, form.group1011, "");
  if (!domain.empty()) system.GrantBatchLogon(registry, form.group1011, domain);
}

// Each missing value gets its own default. MailGroup falls back to an empty string here, while
// LoadAccountKind falls back to the default group.
LdapDetails LoadLdapDetails(store::KeyStore& s) {
  LdapDetails d;
  d.server = Read(s, "Membership", "");
  d.port = s.ReadDword(store::kOrnelRoz, "LDAPPort", 389);
  d.baseDn = Read(s, "LDAPSchemaDC", kDefaultBaseDn);
  d.adminId = Read(s, "LDAPAdminID", std::string("cn=administrator,") + kDefaultBaseDn);
  d.adminPassword = Read(s, "LDAPAdminPW", "");
  d.rdn = Read(s, "LDAPSchemaRDN", "cn");
  d.filter = Read(s, "LDAPSchemaFilter",
                  std::string("(&(objectCategory=person)(objectClass=user)(memberof=cn=doduriro,cn=users,") +
                      kDefaultBaseDn + "))");
  d.objectClass = Read(s, "LDAPSchemaObjectClass", "user");
  d.mailGroup = Read(s, "MailGroup", "");
  d.uid = Read(s, "LDAPSchemaID", "samaccountname");
  d.userPassword = Read(s, "LDAPSchemaPW", "");
  d.displayName = Read(s, "LDAPSchemaName", "displayname");
  d.homeDirectory = Read(s, "LDAPSchemaHome", "homedirectory");
  d.member = Read(s, "LDAPSchemaMember", "member");
  d.accountControl = Read(s, "LDAPSchemaAccountCTL", "");
  d.accountControlCode = s.ReadDword(store::kOrnelRoz, "LDAPAccountCTLCode", 66080);
  return d;
}

// Writes the same sixteen values that LoadLdapDetails reads, so a name changed in one must change
// in the other. Membership and MailGroup replace what StoreAccountKind wrote.
void StoreLdapDetails(store::KeyStore& s, const LdapDetails& d) {
  const char* key = store::kOrnelRoz;
  s.WriteString(key, "Membership", d.server);
  s.WriteDword(key, "LDAPPort", d.port);
  s.WriteString(key, "LDAPAdminID", d.adminId);
  s.WriteString(key, "LDAPAdminPW", d.adminPassword);
  s.WriteString(key, "LDAPSchemaRDN", d.rdn);
  s.WriteString(key, "LDAPSchemaDC", d.baseDn);
  s.WriteString(key, "LDAPSchemaFilter", d.filter);
  s.WriteString(key, "LDAPSchemaObjectClass", d.objectClass);
  s.WriteString(key, "MailGroup", d.mailGroup);
  s.WriteString(key, "LDAPSchemaID", d.uid);
  s.WriteString(key, "LDAPSchemaPW", d.userPassword);
  s.WriteString(key, "LDAPSchemaName", d.displayName);
  s.WriteString(key, "LDAPSchemaHome", d.homeDirectory);
  s.WriteString(key, "LDAPSchemaMember", d.member);
  s.WriteString(key, "LDAPSchemaAccountCTL", d.accountControl);
  s.WriteDword(key, "LDAPAccountCTLCode", d.accountControlCode);
}

}  // namespace pages
