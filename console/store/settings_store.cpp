#include "console/store/settings_store.h"

#include "console/store/layout.h"

namespace store {

namespace reg = platform::registry;

SettingsStore::SettingsStore() : registry_(hive_) {}
SettingsStore::~SettingsStore() = default;

bool SettingsStore::Open(const std::string& hivePath) {
  bool ok = hive_.Open(hivePath.empty() ? reg::DefaultHivePath() : hivePath) == reg::Status::kOk;
  error_ = ok ? "" : hive_.LastError();
  return ok;
}

void SettingsStore::UseFileTree(const std::string& spoolFolder, const std::string& reservedPrefix) {
  tree_ = std::make_unique<FileTreeStore>(spoolFolder, reservedPrefix);
}

void SettingsStore::SetReservedPrefix(const std::string& prefix) {
  if (tree_) tree_->SetReservedPrefix(prefix);
}

bool SettingsStore::InFileTree(std::string_view key) const {
  constexpr std::string_view kShared = "SOFTWARE\\ORNEL";
  return tree_ && key.size() >= kShared.size() && reg::FoldName(key.substr(0, kShared.size())) == kShared;
}

KeyStore& SettingsStore::Route(std::string_view key) {
  if (InFileTree(key)) return *tree_;
  return registry_;
}

std::string SettingsStore::FileTreeFolder(std::string_view key) {
  std::string folder;
  if (!InFileTree(key) || !tree_->KeyFolder(key, folder)) return "";
  return folder;
}

template <typename F>
auto SettingsStore::Call(std::string_view key, F f) {
  KeyStore& target = Route(key);
  auto result = f(target);
  error_ = target.LastError();
  return result;
}

uint32_t SettingsStore::ReadDword(std::string_view key, std::string_view name, uint32_t def) {
  return Call(key, [&](KeyStore& s) { return s.ReadDword(key, name, def); });
}

std::string SettingsStore::ReadString(std::string_view key, std::string_view name,
                                      std::string_view def, size_t capacity) {
  return Call(key, [&](KeyStore& s) { return s.ReadString(key, name, def, capacity); });
}

std::string SettingsStore::ReadBinary(std::string_view key, std::string_view name,
                                      std::string_view def, size_t capacity) {
  return Call(key, [&](KeyStore& s) { return s.ReadBinary(key, name, def, capacity); });
}

bool SettingsStore::WriteDword(std::string_view key, std::string_view name, uint32_t value) {
  return Call(key, [&](KeyStore& s) { return s.WriteDword(key, name, value); });
}

bool SettingsStore::WriteString(std::string_view key, std::string_view name, std::string_view text) {
  return Call(key, [&](KeyStore& s) { return s.WriteString(key, name, text); });
}

bool SettingsStore::WriteBinary(std::string_view key, std::string_view name, std::string_view bytes) {
  return Call(key, [&](KeyStore& s) { return s.WriteBinary(key, name, bytes); });
}

bool SettingsStore::WriteMulti(std::string_view key, std::string_view name, std::string_view bytes) {
  return Call(key, [&](KeyStore& s) { return s.WriteMulti(key, name, bytes); });
}

bool SettingsStore::DeleteValue(std::string_view key, std::string_view name) {
  return Call(key, [&](KeyStore& s) { return s.DeleteValue(key, name); });
}

bool SettingsStore::CreateKey(std::string_view key) {
  return Call(key, [&](KeyStore& s) { return s.CreateKey(key); });
}

std::vector<std::string> SettingsStore::EnumSubkeys(std::string_view key) {
  return Call(key, [&](KeyStore& s) { return s.EnumSubkeys(key); });
}

bool SettingsStore::DeleteKey(std::string_view key) {
  return Call(key, [&](KeyStore& s) { return s.DeleteKey(key); });
}

StoreStartup StartStore(SettingsStore& store) {
  StoreStartup start;
  KeyStore& registry = store.Registry();
  start.spoolFolder = registry.ReadString(kOrnelRoz, "MailSpoolDir", kDefaultSpoolFolder, kPathCapacity);
  if (start.spoolFolder.empty()) start.spoolFolder = kDefaultSpoolFolder;
  start.ldap = registry.ReadDword(kOrnelRoz, "LDAP", 0);
  start.clustering = registry.ReadDword(kOrnelRoz, "Clustering", 0);
  if (start.clustering) store.UseFileTree(start.spoolFolder);
  store.CreateKey(kOrnelRoz);
  start.reservedPrefix = store.ReadString(kOrnelRoz, "ReservedWords", "@", 256);
  store.SetReservedPrefix(start.reservedPrefix);
  return start;
}

}  // namespace store
