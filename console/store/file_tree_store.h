// The settings store of clustering mode: the shared mail-server keys as a tree of small
// files in the spool folder, so that several machines sharing that folder share them.
//
//   key K        the folder <spool>/reg/<K's components>; a component that is a reserved
//                device name is stored with the reserved-name prefix ("@con.example")
//   value N      N.0 binary (raw bytes), N.1 DWORD (unsigned decimal text),
//                N.2 string (one line, no newline written)
//   writer lock  N.lck in the key folder, locked exclusively (a POSIX record lock, which
//                NFS carries between machines) while N's file is replaced; the file stays
//                on disk, and a lock left by a dead writer is gone with it
//
// Existing folders and files are matched with letter case ignored, as the registry
// matches keys. A value file is replaced by renaming a finished temporary file over it,
// so readers, which take no lock, see the old or the new value whole.
#pragma once

#include "console/store/key_store.h"

namespace store {

class FileTreeStore : public KeyStore {
 public:
  FileTreeStore(std::string spoolFolder, std::string reservedPrefix = "@");
  void SetReservedPrefix(std::string prefix) { prefix_ = std::move(prefix); }
  const std::string& SpoolFolder() const { return spool_; }

  // The folder that holds a key (whether or not it exists); false, with LastError, for
  // a path the tree cannot hold.
  bool KeyFolder(std::string_view key, std::string& folder);

  uint32_t ReadDword(std::string_view key, std::string_view name, uint32_t def) override;
  std::string ReadString(std::string_view key, std::string_view name, std::string_view def,
                         size_t capacity) override;
  // Up to `capacity` bytes of the file.
  std::string ReadBinary(std::string_view key, std::string_view name, std::string_view def,
                         size_t capacity) override;
  bool WriteDword(std::string_view key, std::string_view name, uint32_t value) override;
  bool WriteString(std::string_view key, std::string_view name, std::string_view text) override;
  bool WriteBinary(std::string_view key, std::string_view name, std::string_view bytes) override;
  // Kept as binary (N.0): the tree has no multi-string file.
  bool WriteMulti(std::string_view key, std::string_view name, std::string_view bytes) override;
  bool DeleteValue(std::string_view key, std::string_view name) override;
  // Creates the missing folders below the spool folder, which must exist already (an
  // unmounted share must not be replaced by local folders).
  bool CreateKey(std::string_view key) override;
  std::vector<std::string> EnumSubkeys(std::string_view key) override;
  bool DeleteKey(std::string_view key) override;

 private:
  bool ValueFile(std::string_view key, std::string_view name, char suffix, std::string& folder,
                 std::string& file);
  bool ReadFile(std::string_view key, std::string_view name, char suffix, size_t limit,
                std::string& bytes);
  bool WriteFile(std::string_view key, std::string_view name, char suffix, std::string_view bytes);
  bool Fail(std::string message);

  std::string spool_;
  std::string root_;  // <spool>/reg
  std::string prefix_;
};

}  // namespace store
