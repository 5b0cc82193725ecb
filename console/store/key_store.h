// The operations every console page uses on its settings, whatever holds them: the
// registry hive or the clustering file tree. Key paths are relative to
// HKEY_LOCAL_MACHINE with backslashes ("SOFTWARE\\ORNEL\\ROZ").
//
// Reads never fail: a key that cannot be opened, a missing value, a value of the wrong
// type or one that does not fit the caller's capacity yields the caller's default.
// Writes open an existing key and do nothing when it is missing; they return false
// then (and on any other failure), with the reason in LastError(), which the pages are
// free to ignore. No message ever carries value data, so passwords never reach a log.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "console/store/encodings.h"

namespace store {

class KeyStore {
 public:
  virtual ~KeyStore() = default;

  virtual uint32_t ReadDword(std::string_view key, std::string_view name, uint32_t def) = 0;
  // Text of at most capacity - 1 bytes (the caller's buffer keeps room for a NUL), cut at
  // the first NUL; a stored terminator is not needed.
  virtual std::string ReadString(std::string_view key, std::string_view name,
                                 std::string_view def, size_t capacity) = 0;
  // At most `capacity` bytes.
  virtual std::string ReadBinary(std::string_view key, std::string_view name,
                                 std::string_view def, size_t capacity) = 0;

  virtual bool WriteDword(std::string_view key, std::string_view name, uint32_t value) = 0;
  // Stores the characters without a terminating NUL.
  virtual bool WriteString(std::string_view key, std::string_view name, std::string_view text) = 0;
  virtual bool WriteBinary(std::string_view key, std::string_view name, std::string_view bytes) = 0;
  virtual bool WriteMulti(std::string_view key, std::string_view name, std::string_view bytes) = 0;

  virtual bool DeleteValue(std::string_view key, std::string_view name) = 0;
  // Creates the key and every missing parent.
  virtual bool CreateKey(std::string_view key) = 0;
  // Names of the sub-keys, in name order with letter case ignored; empty on failure.
  virtual std::vector<std::string> EnumSubkeys(std::string_view key) = 0;
  // Deletes the key with its values and everything below it.
  virtual bool DeleteKey(std::string_view key) = 0;

  // Why the last call fell back to a default or dropped a write ("" after success).
  const std::string& LastError() const { return error_; }

 protected:
  std::string error_;
};

// The encoded values, read and written through any store.
std::vector<std::string> ReadBinaryList(KeyStore& store, std::string_view key,
                                        std::string_view name, size_t capacity);
bool WriteBinaryList(KeyStore& store, std::string_view key, std::string_view name,
                     const std::vector<std::string>& entries);

inline constexpr size_t kListenListCapacity = 16384;
std::vector<ListenEntry> ReadListenList(KeyStore& store, std::string_view key,
                                        std::string_view name, std::string_view defaultPort,
                                        size_t capacity = kListenListCapacity);
bool WriteListenList(KeyStore& store, std::string_view key, std::string_view name,
                     const std::vector<ListenEntry>& entries);

inline constexpr size_t kPasswordCapacity = 1024;
// The decoded text of a scrambled password ("" when missing).
std::string ReadPassword(KeyStore& store, std::string_view key, std::string_view name,
                         size_t capacity = kPasswordCapacity);
bool WritePassword(KeyStore& store, std::string_view key, std::string_view name,
                   std::string_view text);

}  // namespace store
