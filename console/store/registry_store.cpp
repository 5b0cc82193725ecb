#include "console/store/registry_store.h"

namespace store {

namespace reg = platform::registry;

bool RegistryStore::Done(reg::Status status) {
  if (status == reg::Status::kOk) {
    error_.clear();
    return true;
  }
  error_ = hive_.LastError();
  return false;
}

bool RegistryStore::Read(std::string_view key, std::string_view name, reg::Value& value) {
  return Done(hive_.GetValue(key, name, value));
}

uint32_t RegistryStore::ReadDword(std::string_view key, std::string_view name, uint32_t def) {
  reg::Value v;
  uint32_t value;
  if (!Read(key, name, v)) return def;
  if (v.type != reg::kRegDword || !reg::DwordFromBytes(v.data, value)) {
    error_ = "value " + std::string(name) + " in " + std::string(key) + " is not a DWORD";
    return def;
  }
  return value;
}

std::string RegistryStore::ReadString(std::string_view key, std::string_view name,
                                      std::string_view def, size_t capacity) {
  reg::Value v;
  if (!Read(key, name, v)) return std::string(def);
  std::string text = v.data.substr(0, v.data.find('\0'));
  if (v.type == reg::kRegDword || capacity == 0 || text.size() > capacity - 1) {
    error_ = "value " + std::string(name) + " in " + std::string(key) +
             (v.type == reg::kRegDword ? " is not a text" : " does not fit its buffer");
    return std::string(def);
  }
  return text;
}

std::string RegistryStore::ReadBinary(std::string_view key, std::string_view name,
                                      std::string_view def, size_t capacity) {
  reg::Value v;
  if (!Read(key, name, v)) return std::string(def);
  if (v.data.size() > capacity) {
    error_ = "value " + std::string(name) + " in " + std::string(key) + " does not fit its buffer";
    return std::string(def);
  }
  return v.data;
}

bool RegistryStore::Write(std::string_view key, std::string_view name, uint32_t type,
                          std::string_view data) {
  return Done(hive_.SetValue(key, name, type, data));
}

bool RegistryStore::WriteDword(std::string_view key, std::string_view name, uint32_t value) {
  return Write(key, name, reg::kRegDword, reg::DwordBytes(value));
}

bool RegistryStore::WriteString(std::string_view key, std::string_view name, std::string_view text) {
  return Write(key, name, reg::kRegSz, text);
}

bool RegistryStore::WriteBinary(std::string_view key, std::string_view name, std::string_view bytes) {
  return Write(key, name, reg::kRegBinary, bytes);
}

bool RegistryStore::WriteMulti(std::string_view key, std::string_view name, std::string_view bytes) {
  return Write(key, name, reg::kRegMultiSz, bytes);
}

bool RegistryStore::DeleteValue(std::string_view key, std::string_view name) {
  return Done(hive_.DeleteValue(key, name));
}

bool RegistryStore::CreateKey(std::string_view key) { return Done(hive_.CreateKey(key)); }

std::vector<std::string> RegistryStore::EnumSubkeys(std::string_view key) {
  std::vector<std::string> names;
  Done(hive_.EnumSubkeys(key, names));
  return names;
}

bool RegistryStore::DeleteKey(std::string_view key) { return Done(hive_.DeleteKey(key)); }

}  // namespace store
