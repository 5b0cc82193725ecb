// The console's settings store: one KeyStore over the local registry hive and, in
// clustering mode, the file tree in the shared spool folder. Keys whose path begins,
// letter case ignored, with the 14 characters "software\\ornel" go to the file tree
// while clustering is on; every other key always lives in the registry.
//
// Typical start:
//   store::SettingsStore settings;
//   settings.Open();                                  // $MAILCONSOLE_REGISTRY or default
//   store::StoreStartup start = store::StartStore(settings);
//   uint32_t port = settings.ReadDword(store::ServiceParametersKey("KRVARS"), "PortNo", 25);
#pragma once

#include <memory>

#include "console/store/file_tree_store.h"
#include "console/store/registry_store.h"
#include "platform/registry/registry.h"

namespace store {

class SettingsStore : public KeyStore {
 public:
  SettingsStore();
  ~SettingsStore() override;

  // Opens the local hive ("" = platform::registry::DefaultHivePath()). False, with
  // LastError(), when it cannot be used; every read then yields its default and every
  // write is dropped, as with an unreachable registry.
  bool Open(const std::string& hivePath = "");
  platform::registry::Hive& hive() { return hive_; }

  // The registry whatever the mode (MailSpoolDir, for one, always lives there).
  KeyStore& Registry() { return registry_; }

  // Clustering mode: the shared keys move to <spoolFolder>/reg.
  void UseFileTree(const std::string& spoolFolder, const std::string& reservedPrefix = "@");
  void SetReservedPrefix(const std::string& prefix);
  bool Clustering() const { return tree_ != nullptr; }
  // True when `key` lives in the file tree.
  bool InFileTree(std::string_view key) const;
  // The folder of a file-tree key (for files kept beside its values, such as a list's
  // ext.dat); "" when the key lives in the registry.
  std::string FileTreeFolder(std::string_view key);

  uint32_t ReadDword(std::string_view key, std::string_view name, uint32_t def) override;
  std::string ReadString(std::string_view key, std::string_view name, std::string_view def,
                         size_t capacity) override;
  std::string ReadBinary(std::string_view key, std::string_view name, std::string_view def,
                         size_t capacity) override;
  bool WriteDword(std::string_view key, std::string_view name, uint32_t value) override;
  bool WriteString(std::string_view key, std::string_view name, std::string_view text) override;
  bool WriteBinary(std::string_view key, std::string_view name, std::string_view bytes) override;
  bool WriteMulti(std::string_view key, std::string_view name, std::string_view bytes) override;
  bool DeleteValue(std::string_view key, std::string_view name) override;
  bool CreateKey(std::string_view key) override;
  std::vector<std::string> EnumSubkeys(std::string_view key) override;
  bool DeleteKey(std::string_view key) override;

 private:
  KeyStore& Route(std::string_view key);
  template <typename F>
  auto Call(std::string_view key, F f);

  platform::registry::Hive hive_;
  RegistryStore registry_;
  std::unique_ptr<FileTreeStore> tree_;
};

// What the console learns about its store when it starts.
struct StoreStartup {
  std::string spoolFolder;     // MailSpoolDir, its default when missing or empty
  uint32_t ldap = 0;           // LDAP
  uint32_t clustering = 0;     // Clustering
  std::string reservedPrefix;  // ReservedWords, at most 255 characters
};

// Reads MailSpoolDir, LDAP and Clustering from the registry, switches to the file tree
// when Clustering is set, creates SOFTWARE\ORNEL\ROZ in the store that now holds it, and
// reads ReservedWords from there.
StoreStartup StartStore(SettingsStore& store);

}  // namespace store
