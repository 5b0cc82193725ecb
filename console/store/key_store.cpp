#include "console/store/key_store.h"

namespace store {

std::vector<std::string> ReadBinaryList(KeyStore& store, std::string_view key,
                                        std::string_view name, size_t capacity) {
  return DecodeBinaryList(store.ReadBinary(key, name, "", capacity));
}

bool WriteBinaryList(KeyStore& store, std::string_view key, std::string_view name,
                     const std::vector<std::string>& entries) {
  return store.WriteBinary(key, name, EncodeBinaryList(entries));
}

std::vector<ListenEntry> ReadListenList(KeyStore& store, std::string_view key,
                                        std::string_view name, std::string_view defaultPort,
                                        size_t capacity) {
  return DecodeListenList(store.ReadBinary(key, name, "", capacity), defaultPort);
}

bool WriteListenList(KeyStore& store, std::string_view key, std::string_view name,
                     const std::vector<ListenEntry>& entries) {
  return store.WriteMulti(key, name, EncodeListenList(entries));
}

std::string ReadPassword(KeyStore& store, std::string_view key, std::string_view name,
                         size_t capacity) {
  return UnscramblePassword(store.ReadBinary(key, name, "", capacity));
}

bool WritePassword(KeyStore& store, std::string_view key, std::string_view name,
                   std::string_view text) {
  return store.WriteBinary(key, name, ScramblePassword(text));
}

}  // namespace store
