// Reader and extractor of GCA archives: plain ("GCA0"/"GCA1" header and table first) or
// wrapped ("GCAX" header, entry data, then a "GCA0", "GCA1" or "GCA3" directory), with
// compressed, encrypted and CRC-checked tables, solid or per-entry block streams.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "plugins/common/output.h"
#include "plugins/xgca/gca_block.h"
#include "plugins/xgca/gca_cipher.h"
#include "plugins/xgca/gca_stream.h"

namespace gca {

// Codes passed to the message hook.
enum GcaMessage : uint32_t {
  kMsgBadSignature = 0x0C800400,
  kMsgDirectoryEncrypted = 0x04240400,
  kMsgWrongPassword = 0x0C240400,
  kMsgDirectoryCrc = 0x0C200400,
  kMsgEntryStart = 0x040A0800,
  kMsgFileExists = 0x100C0800,
  kMsgEntryCrc = 0x0C200800,
  kMsgEntryDone = 0x040B0800,
  kMsgFolderFailed = 0x0C280C00,
  kMsgCorrupt = 0x0C180400,
  kMsgWriteFailed = 0x0C1C0400,
};

// Answers to kMsgFileExists.
inline constexpr int kAnswerOverwriteClear = 0;
inline constexpr int kAnswerSkip = 1;
inline constexpr int kAnswerStop = 3;

inline constexpr uint32_t kAttributeReadOnly = 0x01;
inline constexpr uint32_t kAttributeFolder = 0x10;

// The password used when none is given. The plug-in takes it from its settings; this is
// the value it has when the setting is absent.
inline constexpr const char* kGcaBuiltInPassword = "PwmHdqFarnelQuist";
// Appended to the password to key encrypted directories.
inline constexpr const char* kGcaDirectorySuffix = "GcaDir";
// Larger stored or decoded directories are refused, whatever the archive claims.
inline constexpr uint64_t kGcaMaxDirectory = 64u << 20;

struct GcaEntry {
  std::string name;  // as stored, "\\" between folders
  uint32_t crc = 0;
  uint32_t attributes = 0;
  uint64_t time = 0;  // FILETIME
  uint64_t unpackedSize = 0;
  uint64_t storedSize = 0;
};

// The stored name as a relative path of safe components joined with "/": separators are
// "\\" and "/" (a "\\" that is the second byte of a Shift-JIS character is not one),
// empty, "." and ".." components and a leading drive designator are dropped. "" when
// nothing is left.
std::string GcaRelativeName(std::string_view stored, bool keepFolders);

class GcaArchive {
 public:
  using MessageHook = std::function<int(uint32_t code, const char* text)>;
  using ProgressHook = std::function<void(uint64_t done, uint64_t total)>;

  GcaArchive() = default;
  ~GcaArchive() { Close(); }
  GcaArchive(const GcaArchive&) = delete;
  GcaArchive& operator=(const GcaArchive&) = delete;

  bool AllocateBuffers();
  void SetArchivePath(std::string path) { archivePath_ = std::move(path); }
  void SetOutputFolder(std::string folder) { outputFolder_ = std::move(folder); }
  void SetPassword(std::string password) { password_ = std::move(password); }
  void SetDefaultPassword(std::string password) { defaultPassword_ = std::move(password); }
  void SetDirectoryCrcCheck(bool on) { directoryCrcCheck_ = on; }
  void SetDirectoryPasswordPermitted(bool on) { directoryPasswordPermitted_ = on; }
  void SetKeepFolders(bool on) { keepFolders_ = on; }
  void SetMessageHook(MessageHook hook) { messageHook_ = std::move(hook); }
  void SetProgressHook(ProgressHook hook) { progressHook_ = std::move(hook); }

  bool LoadDirectory();
  // True when every entry was handled.
  bool ExtractAll();
  void Close();

  bool loaded() const { return loaded_; }
  const std::vector<GcaEntry>& entries() const { return entries_; }
  bool solid() const { return solid_; }
  bool blockCoded() const { return blockCoded_; }
  bool dataCrc() const { return dataCrc_; }
  bool encrypted() const { return encrypted_; }
  uint64_t dataStart() const { return dataStart_; }
  uint64_t totalSize() const { return totalSize_; }

 private:
  int Report(uint32_t code);
  std::string Password() const;
  bool LoadVersion0(const uint8_t* header, bool wrapped);
  bool LoadVersion3(uint64_t directoryPos);
  bool DecryptDirectory(uint8_t* data, size_t size, const uint8_t* checkWord);
  void DecodeTable(const uint8_t* data, size_t size, uint32_t length, std::vector<uint8_t>& out);
  bool ParseEntries(const uint8_t* table, size_t size, uint64_t count, bool version3);
  bool ExtractEntries();
  void ExtractData(const GcaEntry& entry, GcaStream& in, plugin::OutFile* out, uint64_t offset,
                   bool offsetValid, uint32_t& crc);
  void Emit(plugin::OutFile* out, const uint8_t* data, size_t size, uint32_t& crc);

  std::string archivePath_, outputFolder_, password_;
  std::string defaultPassword_ = kGcaBuiltInPassword;
  bool directoryCrcCheck_ = true;
  bool directoryPasswordPermitted_ = false;
  bool keepFolders_ = true;
  MessageHook messageHook_;
  ProgressHook progressHook_;

  GcaFileStream file_;
  GcaBlockDecoder decoder_;
  GcaCipher cipher_;
  bool buffersReady_ = false;
  bool loaded_ = false;
  bool solid_ = false, blockCoded_ = false, dataCrc_ = false, encrypted_ = false;
  uint64_t dataStart_ = 0;
  uint64_t totalSize_ = 0;
  uint64_t doneSize_ = 0;
  std::vector<GcaEntry> entries_;
  std::unique_ptr<uint8_t[]> copyBuffer_;  // stored entries are copied through it
  // Solid stream: decoded bytes of the current block not yet handed to an entry.
  uint32_t pendingPos_ = 0, pendingLen_ = 0;
  uint64_t solidLeft_ = 0;
  uint64_t runStart_ = 0;  // where the decoder's run of blocks began, entry by entry
};

}  // namespace gca
