#include "console/store/layout.h"

#include "platform/registry/registry.h"

namespace store {

namespace {

#define SERVICE(name) "SYSTEM\\CurrentControlSet\\Services\\" name
#define ORNEL "SOFTWARE\\ORNEL\\ROZ"
#define KORVA "SOFTWARE\\KORVA\\ROZ"
#define SIGUPD "SOFTWARE\\KORVA\\SIGUPD_CLIENT"

constexpr Setting D(const char* key, const char* name, uint32_t def, const char* by) {
  return {key, name, ValueKind::kDword, def, nullptr, 0, true, by};
}
constexpr Setting S(const char* key, const char* name, const char* def, const char* by) {
  return {key, name, ValueKind::kString, 0, def, 0, true, by};
}
// Values without a fixed default.
constexpr Setting DNone(const char* key, const char* name, const char* by) {
  return {key, name, ValueKind::kDword, 0, nullptr, 0, false, by};
}
constexpr Setting SNone(const char* key, const char* name, const char* by) {
  return {key, name, ValueKind::kString, 0, nullptr, 0, false, by};
}
constexpr Setting List(const char* key, const char* name, size_t capacity, const char* by) {
  return {key, name, ValueKind::kBinaryList, 0, "", capacity, true, by};
}
constexpr Setting Listen(const char* key, const char* port, const char* by) {
  return {key, "ListenIP", ValueKind::kListenList, 0, port, kListenListCapacity, true, by};
}
constexpr Setting Password(const char* key, const char* name, const char* by) {
  return {key, name, ValueKind::kScrambledPassword, 0, "", kPasswordCapacity, true, by};
}

constexpr Setting kSettings[] = {
    // Shared by the mail services; kept in the file tree in clustering mode.
    S(ORNEL, "MailSpoolDir", kDefaultSpoolFolder, "Setup page; always in the registry"),
    S(ORNEL, "MailInBoxDir", kDefaultInboxFolder, "Setup page"),
    D(ORNEL, "AccountManager", 1, "Setup page: start the Account Manager"),
    D(ORNEL, "InboxData", 0, "Setup page: 1 Encode, 0 Plain"),
    DNone(ORNEL, "AutoCreateInboxDir", "written 1 at every console start"),
    D(ORNEL, "Clustering", 0, "read only: the file-tree store"),
    S(ORNEL, "ReservedWords", "@", "read only: reserved-name prefix"),
    D(ORNEL, "LDAP", 0, "account kinds: LDAP available"),
    D(ORNEL, "UserManager", 0xFFFFFFFFu, "account kind (-1: never chosen)"),
    S(ORNEL, "Membership", "", "Domain page; meaning per account kind"),
    S(ORNEL, "MailGroup", "DODUriro", "Domain page: local group of mail users"),
    S(ORNEL, "HostName", "", "Domain page"),
    S(ORNEL, "PostMaster", "administrator", "Domain page (also when read empty)"),
    D(ORNEL, "LocalFailuresToPostmaster", 0, "Domain page"),
    D(ORNEL, "AddressFamily", 0, "Domain page: 0 IPv4 only, 1 IPv6 only, 2 IPv4/6"),
    List(ORNEL, "DomainNamesAreLocal", 16384, "Domain page: the local domains"),
    D(ORNEL, "MailInMaxSize", 0, "Relay page: receiving size limit in bytes"),
    D(ORNEL, "MailInBoxSize", 0, "Relay page: mailbox size limit in bytes"),
    D(ORNEL, "RCPTMaximum", 0, "Relay page: recipient limit"),
    D(ORNEL, "VLog", 0, "Logging page: event-log warning on log failures"),
    List(ORNEL, "MailInCopy", 4096, "Logging page: copy addresses for received mail"),
    D(ORNEL, "Vrfy", 1, "Service page: answer VRFY and EXPN"),
    D(ORNEL, "CompareVersion", 0, "About page: check for a newer version"),
    D(ORNEL, "LastMsgId", 0, "service control"),
    SNone(ORNEL, "LDAPAdminID", "LDAP details: cn=administrator, and the default base DN"),
    S(ORNEL, "LDAPAdminPW", "", "LDAP details: password (plain)"),
    D(ORNEL, "LDAPPort", 389, "LDAP details"),
    S(ORNEL, "LDAPSchemaRDN", "cn", "LDAP details"),
    SNone(ORNEL, "LDAPSchemaDC", "LDAP details: base DN of two domain components"),
    SNone(ORNEL, "LDAPSchemaFilter", "LDAP details: filter on the mail group"),
    S(ORNEL, "LDAPSchemaObjectClass", "user", "LDAP details"),
    S(ORNEL, "LDAPSchemaID", "samaccountname", "LDAP details"),
    S(ORNEL, "LDAPSchemaPW", "", "LDAP details"),
    S(ORNEL, "LDAPSchemaName", "displayname", "LDAP details"),
    S(ORNEL, "LDAPSchemaHome", "homedirectory", "LDAP details"),
    S(ORNEL, "LDAPSchemaMember", "member", "LDAP details"),
    S(ORNEL, "LDAPSchemaAccountCTL", "", "LDAP details"),
    D(ORNEL, "LDAPAccountCTLCode", 66080, "LDAP details: account control code"),
    Password(ORNEL "\\Secur", "SysPassword", "Setup page: system password"),
    Password(ORNEL "\\Domain\\Operation", "*", "Domain details: operation password"),

    // Always in the registry.
    D(KORVA "\\Secur", "OpPassword", 0, "Domain page: ask for operation passwords"),
    S(KORVA "\\Domain\\SmtpIP", "*", "", "Domain details: SMTP address"),
    S(KORVA "\\Domain\\Pop3IP", "*", "", "Domain details: POP3 address"),
    S(KORVA "\\Domain\\Imap4IP", "*", "", "Domain details: IMAP4 address"),
    S(KORVA "\\Domain\\Folder", "*", "", "Domain details: mailbox folder name"),
    S(KORVA "\\Domain\\BDN", "*", "", "Domain details: base DN"),
    D(KORVA "\\Domain\\AcountNumber", "*", 0, "Domain details: accounts permitted, 0 unlimited"),
    // The virus-data download also reads `object` with "/virus/encviursdat+.txt" as
    // the default of its second file.
    S(KORVA "\\Virus", "server", kUpdateHost, "virus-data download; About page web button"),
    D(KORVA "\\Virus", "port", 80, "virus-data download"),
    S(KORVA "\\Virus", "object", "/virus/encvirusdat-all.txt", "virus-data download"),
    S(KORVA "\\Program", "server", kUpdateHost, "latest-version list"),
    D(KORVA "\\Program", "port", 80, "latest-version list"),
    S(KORVA "\\Program", "object", "/up/latest-list-krva.txt", "latest-version list"),

    // Receiver.
    D(SERVICE("KRVARS"), "SMTPAUTHOnly", 0, "Service page: 0 non-AUTH, 1 AUTH, 2 AUTH file"),
    S(SERVICE("KRVARS"), "SMTPAUTHMode", "NO", "Service page"),
    D(SERVICE("KRVARS"), "AcceptLimit", 0, "DETAILS(SMTP): connection sessions"),
    D(SERVICE("KRVARS"), "ListenMode", 0, "DETAILS(SMTP): 0 all addresses, 1 listed ones"),
    Listen(SERVICE("KRVARS"), "25", "DETAILS(SMTP)"),
    D(SERVICE("KRVARS"), "FROMSecLevel", 0, "DETAILS(SMTP)"),
    S(SERVICE("KRVARS"), "Certificate", "", "SSL page, SMTP"),
    S(SERVICE("KRVARS"), "Private-Key", "", "SSL page, SMTP"),
    D(SERVICE("KRVARS"), "AcceptlogEnabled", 0, "Logging page: connection machine log"),
    D(SERVICE("KRVARS"), "VirusCheck", 0, "Mail filter page: filter on"),
    D(SERVICE("KRVARS"), "VirusDoubtfulCheck", 0, "Mail filter page: virus mail refusal"),
    S(SERVICE("KRVARS"), "ThirdPartyModeule", "", "Virus check page: antivirus module path"),
    D(SERVICE("KRVARS"), "3rdViruslog", 1, "Virus check page: log enable"),
    SNone(SERVICE("KRVARS"), "ImagePath", "service registration"),
    D(SERVICE("KRVARS") "\\Parameters", "PortNo", 25, "Service page"),
    D(SERVICE("KRVARS") "\\Parameters", "MailInlogEnabled", 0, "Logging page: SMTP incoming log"),

    // Delivery agent.
    S(SERVICE("KRVADS"), "SendGateway", "", "Setup page: SMTP gateway"),
    D(SERVICE("KRVADS"), "MailForward", 0, "Setup page: forward all mail to the gateway"),
    D(SERVICE("KRVADS"), "ThreadType", 1, "Service page: multi-thread"),
    D(SERVICE("KRVADS"), "MaxThread", 1, "Service page: thread count"),
    D(SERVICE("KRVADS"), "SendRefusalTime", 9, "delivery DETAILS(SMTP): retries after refusal"),
    D(SERVICE("KRVADS"), "SendMaxRetryTime", 8, "delivery DETAILS(SMTP): hours after abnormal stop"),
    DNone(SERVICE("KRVADS"), "SendOtherTime", "delivery DETAILS(SMTP): 3 x SendMaxRetryTime hours"),
    D(SERVICE("KRVADS"), "RetryRule", 1, "delivery DETAILS(SMTP): 0 with the retrial interval"),
    D(SERVICE("KRVADS"), "ESMTP", 0, "delivery DETAILS(SMTP): send ESMTP"),
    S(SERVICE("KRVADS"), "SMTPAUTHMode", "", "delivery DETAILS(SMTP)"),
    S(SERVICE("KRVADS"), "SMTPAUTHId", "", "delivery DETAILS(SMTP): user id"),
    S(SERVICE("KRVADS"), "SMTPAUTHPass", "", "delivery DETAILS(SMTP): password (plain)"),
    D(SERVICE("KRVADS"), "MXCashLiveTime", 864000, "delivery DETAILS(SMTP): MX cache seconds"),
    D(SERVICE("KRVADS"), "Sender2logEnabled", 0, "Logging page: detailed sender log"),
    D(SERVICE("KRVADS"), "MailFaillogEnabled", 0, "Logging page: delivery failure log"),
    D(SERVICE("KRVADS"), "MaxDivide", 0, "list delivery"),
    D(SERVICE("KRVADS"), "DomainDivide", 2, "list delivery"),
    SNone(SERVICE("KRVADS"), "ImagePath", "service registration"),
    D(SERVICE("KRVADS") "\\Parameters", "PortNo", 25, "Service page"),
    D(SERVICE("KRVADS") "\\Parameters", "Timeout", 120, "delivery DETAILS(SMTP): retrial seconds"),
    D(SERVICE("KRVADS") "\\Parameters", "MailOutlogEnabled", 0, "Logging page: SMTP outgoing log"),

    // POP3 server.
    D(SERVICE("KRVAPOP3S"), "AcceptLimit", 0, "DETAILS(POP3)"),
    D(SERVICE("KRVAPOP3S"), "ListenMode", 0, "DETAILS(POP3)"),
    Listen(SERVICE("KRVAPOP3S"), "110", "DETAILS(POP3)"),
    S(SERVICE("KRVAPOP3S"), "Certificate", "", "SSL page, POP3"),
    S(SERVICE("KRVAPOP3S"), "Private-Key", "", "SSL page, POP3"),
    SNone(SERVICE("KRVAPOP3S"), "ImagePath", "service registration"),
    D(SERVICE("KRVAPOP3S") "\\Parameters", "PortNo", 110, "Service page"),
    D(SERVICE("KRVAPOP3S") "\\Parameters", "ExclusiveAPOP", 0, "Service page: POP and APOP exclusively"),
    D(SERVICE("KRVAPOP3S") "\\Parameters", "Pop3LogEnabled", 0, "Logging page: POP3 log"),

    // IMAP4 server.
    D(SERVICE("KRVAIMAP4S"), "AcceptLimit", 0, "DETAILS(IMAP4)"),
    D(SERVICE("KRVAIMAP4S"), "ListenMode", 0, "DETAILS(IMAP4)"),
    Listen(SERVICE("KRVAIMAP4S"), "143", "DETAILS(IMAP4)"),
    S(SERVICE("KRVAIMAP4S"), "Certificate", "", "SSL page, IMAP4"),
    S(SERVICE("KRVAIMAP4S"), "Private-Key", "", "SSL page, IMAP4"),
    SNone(SERVICE("KRVAIMAP4S"), "ImagePath", "service registration"),
    D(SERVICE("KRVAIMAP4S") "\\Parameters", "PortNo", 143, "Service page"),
    D(SERVICE("KRVAIMAP4S") "\\Parameters", "Imap4LogEnabled", 0, "Logging page: IMAP4 log"),

    // Signature-update client.
    SNone(SERVICE("SIGUPD"), "ImagePath", "service registration"),
    D(SIGUPD, "ProxyServerUsed", 0, "Service page: PROXY"),
    S(SIGUPD, "ProxyServerName", "", "Service page: proxy host"),
    D(SIGUPD, "ProxyServerPort", 8080, "Service page: proxy port"),
    D(SIGUPD, "Timeout", 10800, "DETAILS(SIGUPD): update interval in seconds"),
    D(SIGUPD, "LogEnabled", 1, "DETAILS(SIGUPD): log enable"),
    D(SIGUPD, "UpdateDB", 0, "DETAILS(SIGUPD): security level, written back unchanged"),
    D(SIGUPD, "SmtpSend", 0, "Sender entry: notification mail on"),
    S(SIGUPD, "SmtpSMTPServer", "", "Sender entry: SMTP server"),
    D(SIGUPD, "SmtpPort", 25, "Sender entry: port"),
    S(SIGUPD, "SmtpFrom", "", "Sender entry: From:"),
    S(SIGUPD, "SmtpFromName", "", "Sender entry: Name:"),
    D(SIGUPD, "SmtpSendaddr", 0, "Sender entry: recipient rule"),
    S(SIGUPD, "SmtpTo", "", "Sender entry: To:"),
    D(SIGUPD, "SmtpAuth", 0, "Sender entry: SMTP AUTH (PLAIN only)"),
    S(SIGUPD, "SmtpID", "", "Sender entry: AUTH user id"),
    S(SIGUPD, "SmtpPassword", "", "Sender entry: AUTH password (plain)"),
    D(SIGUPD, "SmtpSSL", 0, "Sender entry: SSL, written back unchanged"),

    S(SERVICE("Tcpip\\Parameters"), "NameServer", "", "Setup page: DNS servers, blank-separated"),
};

constexpr const char* kStartKeys[] = {
    ORNEL,
    ORNEL "\\Aliases",
    ORNEL "\\Lists",
    KORVA "\\Domain",
    KORVA "\\Domain\\AcountNumber",
    KORVA "\\Domain\\SmtpIP",
    KORVA "\\Domain\\Pop3IP",
    KORVA "\\Domain\\Imap4IP",
    KORVA "\\Domain\\Folder",
    SIGUPD,
    SIGUPD "\\db",
    "SOFTWARE\\KasperskyLab\\Components\\100",
    SERVICE("KRVARS") "\\Parameters",
    SERVICE("KRVADS") "\\Parameters",
    SERVICE("KRVAPOP3S") "\\Parameters",
    SERVICE("KRVAIMAP4S") "\\Parameters",
};

#undef SERVICE
#undef ORNEL
#undef KORVA
#undef SIGUPD

}  // namespace

const std::span<const Setting> kLayout(kSettings);
const std::span<const char* const> kKeysCreatedAtStart(kStartKeys);

std::string ServiceKey(std::string_view keyName) {
  return std::string(kServicesKey) + "\\" + std::string(keyName);
}

std::string ServiceParametersKey(std::string_view keyName) {
  return ServiceKey(keyName) + "\\Parameters";
}

std::string EventlogKey(std::string_view keyName) {
  return std::string(kEventlogApplication) + "\\" + std::string(keyName);
}

const Setting* FindSetting(std::string_view key, std::string_view name) {
  using platform::registry::FoldName;
  std::string k = FoldName(key), n = FoldName(name);
  for (const Setting& s : kSettings)
    if (FoldName(s.key) == k && (std::string_view(s.name) == "*" || FoldName(s.name) == n)) return &s;
  return nullptr;
}

uint32_t ReadDwordSetting(KeyStore& store, std::string_view key, std::string_view name) {
  const Setting* s = FindSetting(key, name);
  return store.ReadDword(key, name, s ? s->dword : 0);
}

std::string ReadStringSetting(KeyStore& store, std::string_view key, std::string_view name,
                              size_t capacity) {
  const Setting* s = FindSetting(key, name);
  return store.ReadString(key, name, s && s->text ? s->text : "", capacity);
}

uint32_t ReadSendOtherTime(KeyStore& store) {
  std::string key = ServiceKey("KRVADS");
  uint32_t maxRetry = ReadDwordSetting(store, key, "SendMaxRetryTime");
  return store.ReadDword(key, "SendOtherTime", 3 * maxRetry);
}

}  // namespace store
