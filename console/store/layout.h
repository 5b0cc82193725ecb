// What the console knows of the mail services, and every registry key and value it
// uses, with its type and default. Key paths are relative to HKEY_LOCAL_MACHINE.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "console/store/key_store.h"

namespace store {

// ---- The mail services ------------------------------------------------------------

struct MailService {
  int index;
  const char* keyName;      // service key and name
  const char* displayName;
  const char* executable;   // in the console's own folder
  const char* legacy[2];    // older services stopped or demoted for it (nullptr: none)
  const char* listenPort;   // default port of a ListenIP entry without one (nullptr: none)
};

inline constexpr int kReceiver = 0;
inline constexpr int kDeliveryAgent = 1;
inline constexpr int kPop3Server = 2;
inline constexpr int kImap4Server = 3;
inline constexpr int kSigupdClient = 4;

inline constexpr MailService kMailServices[5] = {
    {kReceiver, "KRVARS", "KORVA SMTP Receiver", "krvars", {"SMTPSVC", "SMTPRS"}, "25"},
    {kDeliveryAgent, "KRVADS", "KORVA SMTP Delivry Agent", "krvads", {"SMTPDS", nullptr}, nullptr},
    {kPop3Server, "KRVAPOP3S", "KORVA POP3 Server", "krvapop3s", {"POP3S", nullptr}, "110"},
    {kImap4Server, "KRVAIMAP4S", "KORVA IMAP4rev1 Server", "krvaimap4s", {nullptr, nullptr}, "143"},
    {kSigupdClient, "SIGUPD", "KORVA SIGUPD Client Service", "sigfetch", {nullptr, nullptr}, nullptr},
};

// ---- Key paths --------------------------------------------------------------------

inline constexpr char kOrnelRoz[] = "SOFTWARE\\ORNEL\\ROZ";
inline constexpr char kOrnelRozAliases[] = "SOFTWARE\\ORNEL\\ROZ\\Aliases";
inline constexpr char kOrnelRozLists[] = "SOFTWARE\\ORNEL\\ROZ\\Lists";
inline constexpr char kOrnelRozSecur[] = "SOFTWARE\\ORNEL\\ROZ\\Secur";
inline constexpr char kOrnelRozOperation[] = "SOFTWARE\\ORNEL\\ROZ\\Domain\\Operation";
inline constexpr char kKorvaRoz[] = "SOFTWARE\\KORVA\\ROZ";
inline constexpr char kKorvaRozSecur[] = "SOFTWARE\\KORVA\\ROZ\\Secur";
inline constexpr char kKorvaRozDomain[] = "SOFTWARE\\KORVA\\ROZ\\Domain";
inline constexpr char kDomainSmtpIP[] = "SOFTWARE\\KORVA\\ROZ\\Domain\\SmtpIP";
inline constexpr char kDomainPop3IP[] = "SOFTWARE\\KORVA\\ROZ\\Domain\\Pop3IP";
inline constexpr char kDomainImap4IP[] = "SOFTWARE\\KORVA\\ROZ\\Domain\\Imap4IP";
inline constexpr char kDomainFolder[] = "SOFTWARE\\KORVA\\ROZ\\Domain\\Folder";
inline constexpr char kDomainBDN[] = "SOFTWARE\\KORVA\\ROZ\\Domain\\BDN";
inline constexpr char kDomainAcountNumber[] = "SOFTWARE\\KORVA\\ROZ\\Domain\\AcountNumber";
inline constexpr char kKorvaRozVirus[] = "SOFTWARE\\KORVA\\ROZ\\Virus";
inline constexpr char kKorvaRozProgram[] = "SOFTWARE\\KORVA\\ROZ\\Program";
inline constexpr char kSigupdClientKey[] = "SOFTWARE\\KORVA\\SIGUPD_CLIENT";
inline constexpr char kSigupdClientDb[] = "SOFTWARE\\KORVA\\SIGUPD_CLIENT\\db";
inline constexpr char kKasperskyComponents[] = "SOFTWARE\\KasperskyLab\\Components\\100";
inline constexpr char kServicesKey[] = "SYSTEM\\CurrentControlSet\\Services";
inline constexpr char kTcpipParameters[] = "SYSTEM\\CurrentControlSet\\Services\\Tcpip\\Parameters";
inline constexpr char kEventlogApplication[] = "SYSTEM\\CurrentControlSet\\Services\\Eventlog\\Application";
// The browser command the About page's web button runs (classes root).
inline constexpr char kHtmlfileOpenCommand[] = "HKEY_CLASSES_ROOT\\htmlfile\\shell\\open\\command";

// SYSTEM\CurrentControlSet\Services\<keyName>, its Parameters sub-key, its event-log source.
std::string ServiceKey(std::string_view keyName);
std::string ServiceParametersKey(std::string_view keyName);
std::string EventlogKey(std::string_view keyName);

// The keys the services expect, created at every console start if missing.
extern const std::span<const char* const> kKeysCreatedAtStart;

// ---- Defaults this system chooses -------------------------------------------------

inline constexpr char kDefaultSpoolFolder[] = "/var/spool/korva/mail";
inline constexpr char kDefaultInboxFolder[] = "%HOME%/INETMAIL/INBOX";
// The maker's update host: the sites of the virus data and of the latest-version list.
inline constexpr char kUpdateHost[] = "update.korva.example";
inline constexpr size_t kPathCapacity = 260;

// ---- Every value --------------------------------------------------------------------

enum class ValueKind {
  kDword,
  kString,
  kBinaryList,         // entries each followed by a NUL
  kListenList,         // multi-string of "address port" entries
  kScrambledPassword,  // binary, password scramble
};

struct Setting {
  const char* key;
  const char* name;  // "*": one value per domain, named by the domain
  ValueKind kind;
  uint32_t dword;    // default of a DWORD
  const char* text;  // default of a string; for a listen list the default port
  size_t capacity;   // read capacity in bytes where it is fixed (0: the page's choice)
  bool hasDefault;   // false: no fixed default (written by the console, or worked out
                     // from other settings, as SendOtherTime and the LDAP names are)
  const char* editedBy;
};

extern const std::span<const Setting> kLayout;

// The row of a value (exact key path and name, letter case ignored); nullptr when
// unknown. Per-domain values match any name.
const Setting* FindSetting(std::string_view key, std::string_view name);

// Reads through the layout's default (0 or "" for a value not in the layout).
uint32_t ReadDwordSetting(KeyStore& store, std::string_view key, std::string_view name);
std::string ReadStringSetting(KeyStore& store, std::string_view key, std::string_view name,
                              size_t capacity);

// SendOtherTime of the delivery agent; when absent, three times SendMaxRetryTime.
uint32_t ReadSendOtherTime(KeyStore& store);

}  // namespace store
