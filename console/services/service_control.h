// Installing, starting, stopping and removing the five mail services from the console:
// the Service page's buttons and the first-start installation. Plain C++ over the
// service manager and the settings store; what the user sees goes through ServiceUi.
#pragma once

#include <cstdint>
#include <string>

#include "console/store/key_store.h"
#include "platform/service/service_manager.h"

namespace services {

// The account the mail services run under ("Account of Services").
struct ServiceAccount {
  bool localSystem = true;
  std::string name;      // prefilled with "<this machine>\Administrator"
  std::string password;  // never stored: root starts a service as its account without it
};
ServiceAccount DefaultServiceAccount();

// What the console shows and asks while it works on the services.
class ServiceUi {
 public:
  virtual ~ServiceUi() = default;
  // An exclamation-icon box with an OK button.
  virtual void Message(const std::string& text) = 0;
  // The "Account of Services" dialog; false when cancelled.
  virtual bool AskAccount(ServiceAccount& account) = 0;
  // The "Warning:Message ID" dialog; false when cancelled.
  virtual bool AskMessageId(uint32_t& id) = 0;
};

// A row of the Service page as Refresh leaves it.
struct RowView {
  bool installed = false;    // port label, port field and Details enabled
  bool startEnabled = false;
  bool stopEnabled = false;
  bool removeEnabled = false;
  int startCaption = 27;     // message number: 27 "Add" or 28 "Start"
};

inline constexpr int kStopped = 0;
inline constexpr int kRunning = 1;
inline constexpr int kAbsent = -1;

class ServiceControl {
 public:
  // `manager` nullptr: the service manager cannot be opened (every row is absent and
  // nothing is shown). `programFolder`: where the services' programs are ("" = the
  // console's own folder).
  ServiceControl(platform::service::Manager* manager, store::KeyStore& settings, ServiceUi& ui,
                 std::string programFolder = "");

  // 0 stopped, 1 running or start pending, -1 absent; fills `view`.
  int Refresh(int index, RowView* view = nullptr);
  void StartButton(int index);
  void Start(int index);
  void Stop(int index);
  void Remove(int index);
  // Asks for the account, then installs; false when the dialog was cancelled.
  bool Install(int index);
  void FirstStartInstall();
  // Rewrites ImagePath to its short form where that differs (on this system the short
  // form of a path is the path itself).
  void FixImagePath(int index);
  void FixImagePaths();

  std::string ProgramPath(int index) const;
  void SetStopWaitMs(int ms) { stopWaitMs_ = ms; }

 private:
  void InstallAs(int index, const ServiceAccount& account, bool firstStart);
  void StopQuietly(const char* name);
  bool Usable() const { return manager_ && manager_->Usable(); }

  platform::service::Manager* manager_;
  store::KeyStore& settings_;
  ServiceUi& ui_;
  std::string programFolder_;
  int stopWaitMs_ = 30000;
};

}  // namespace services
