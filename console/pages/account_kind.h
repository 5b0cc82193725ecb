// Account kinds: soft accounts, system accounts ("Windows accounts": users of a group of
// this machine) and LDAP accounts; the "Management of Account" and "LDAP Details"
// dialogs' logic. Groups come from the system's group database; the log-on-as-a-batch-
// job right has no counterpart here and is recorded in the registry instead.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "console/store/key_store.h"

namespace pages {

enum class AccountKind { kSoft, kWindows, kLdap };

inline constexpr char kDefaultMailGroup[] = "DODUriro";
inline constexpr char kMailGroupComment[] = "Mail server user's group";
// Where a granted right is recorded: one value per group under this key.
inline constexpr char kBatchLogonRightKey[] =
    "SYSTEM\\CurrentControlSet\\Control\\Lsa\\AccountRights\\SeBatchLogonRight";
inline constexpr char kBatchLogonRecord[] =
    "recorded only: this system has no log-on-as-a-batch-job right";

// The system's side: groups and rights. Tests replace it.
class AccountSystem {
 public:
  virtual ~AccountSystem() = default;
  // The groups of a domain controller of `domain`, or of this machine when it is empty
  // or no controller is found (`pdcFound` false then).
  virtual std::vector<std::string> Groups(const std::string& domain, bool& pdcFound);
  // Creates a group on this machine (or on a domain controller of `domain`).
  virtual bool CreateGroup(const std::string& name, const std::string& comment, const std::string& domain);
  // Adds "domain\group" to a local group of this machine.
  virtual bool AddDomainGroupToLocal(const std::string& domain, const std::string& group,
                                     const std::string& localGroup);
  // Grants SeBatchLogonRight to the group (recorded in `registry`).
  virtual bool GrantBatchLogon(store::KeyStore& registry, const std::string& group, const std::string& domain);
};

struct AccountKindForm {
  AccountKind kind = AccountKind::kSoft;
  std::string edit1010;   // PDC, account folder or LDAP server
  std::string group1011;  // local group or LDAP group
};

// ChooseAccountKind runs when UserManager has never been set (or when forced).
bool AccountKindNeeded(store::KeyStore& settings);
// Steps 1-3: reads the choice, creates the default mail group, fills the form.
AccountKindForm LoadAccountKind(store::KeyStore& settings, bool ldapAvailable, AccountSystem& system);
// Steps 5-7: stores the choice. `registry` holds the recorded rights.
void StoreAccountKind(store::KeyStore& settings, store::KeyStore& registry, const AccountKindForm& form,
                      AccountSystem& system);

// The "LDAP Details" values.
inline constexpr char kDefaultBaseDn[] = "dc=korva,dc=example";
struct LdapDetails {
  std::string server;       // Membership
  uint32_t port = 389;
  std::string adminId, adminPassword, rdn, baseDn, filter, objectClass, mailGroup, uid,
      userPassword, displayName, homeDirectory, member, accountControl;
  uint32_t accountControlCode = 66080;
};
LdapDetails LoadLdapDetails(store::KeyStore& settings);
// Writes every value at once.
void StoreLdapDetails(store::KeyStore& settings, const LdapDetails& details);

}  // namespace pages
