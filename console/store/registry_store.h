// The settings store over the registry hive.
#pragma once

#include "console/store/key_store.h"
#include "platform/registry/registry.h"

namespace store {

class RegistryStore : public KeyStore {
 public:
  explicit RegistryStore(platform::registry::Hive& hive) : hive_(hive) {}

  // A DWORD value only; any other type yields the default.
  uint32_t ReadDword(std::string_view key, std::string_view name, uint32_t def) override;
  // Any type but a DWORD. A text that does not fit capacity - 1 bytes yields the
  // default, as a registry read into a buffer that is too small fails.
  std::string ReadString(std::string_view key, std::string_view name, std::string_view def,
                         size_t capacity) override;
  // The bytes of any type; more than `capacity` bytes yield the default.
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
  bool Read(std::string_view key, std::string_view name, platform::registry::Value& value);
  bool Write(std::string_view key, std::string_view name, uint32_t type, std::string_view data);
  bool Done(platform::registry::Status status);

  platform::registry::Hive& hive_;
};

}  // namespace store
