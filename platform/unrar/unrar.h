// The RAR archive interface the RAR plug-in drives: open an archive, read its member
// headers one by one, extract, test or skip each member, with a callback for volume
// changes, unpacked data and password requests.
//
// Archive structure (RAR 4 and RAR 5 block headers, archive flags, comments, volumes,
// split members, encryption flags, CRC checks) is read here from the published format
// notes; stored members are copied here too. Compressed members are unpacked by
// libarchive, which reads the same volumes alongside. Members are written through
// plugin::OutFile (the extraction budget) below the destination folder; encrypted data
// is never decrypted.
#pragma once

#include <cstdint>

namespace platform {

// Results of the calls below.
enum RarResult : int {
  kRarSuccess = 0,
  kRarEndArchive = 10,
  kRarNoMemory = 11,
  kRarBadData = 12,
  kRarBadArchive = 13,
  kRarUnknownFormat = 14,
  kRarEOpen = 15,
  kRarECreate = 16,
  kRarEClose = 17,
  kRarERead = 18,
  kRarEWrite = 19,
  kRarSmallBuf = 20,
  kRarUnknown = 21,
  kRarMissingPassword = 22,
  kRarBadPassword = 24,
};

enum RarOpenMode : unsigned { kRarOmList = 0, kRarOmExtract = 1 };
enum RarOperation : int { kRarSkip = 0, kRarTest = 1, kRarExtract = 2 };

// Archive flags of RarOpenArchiveDataEx::flags.
enum RarArchiveFlag : unsigned {
  kRarArcVolume = 0x01,
  kRarArcComment = 0x02,
  kRarArcLock = 0x04,
  kRarArcSolid = 0x08,
  kRarArcNewNumbering = 0x10,
  kRarArcSigned = 0x20,
  kRarArcRecovery = 0x40,
  kRarArcEncryptedHeaders = 0x80,
  kRarArcFirstVolume = 0x100,
};

// Member flags of RarHeaderData::flags.
enum RarFileFlag : unsigned {
  kRarFileSplitBefore = 0x01,
  kRarFileSplitAfter = 0x02,
  kRarFileEncrypted = 0x04,
  kRarFileSolid = 0x10,
  kRarFileDirectory = 0x20,
};

// Callback messages. The reply -1 stops the operation; anything else goes on.
//   kUcmChangeVolume: p1 = char* volume name (a buffer of kRarMaxName bytes that an
//     answer to kRarVolAsk may rewrite), p2 = kRarVolAsk (the next volume is missing) or
//     kRarVolNotify (the next volume was opened).
//   kUcmProcessData: p1 = const uint8_t* unpacked data, p2 = its size.
//   kUcmNeedPassword: p1 = char* buffer for a password, p2 = its size.
enum RarCallbackMessage : unsigned { kUcmChangeVolume = 0, kUcmProcessData = 1, kUcmNeedPassword = 2 };
enum RarVolumeMode : intptr_t { kRarVolAsk = 0, kRarVolNotify = 1 };
using RarCallback = int (*)(unsigned message, intptr_t userData, intptr_t p1, intptr_t p2);

inline constexpr unsigned kRarMaxName = 1024;

// Zero-fill before use; set arcName, openMode and the comment buffer.
struct RarOpenArchiveDataEx {
  const char* arcName;
  unsigned openMode;
  unsigned openResult;  // out: a RarResult
  char* cmtBuf;         // may be null
  unsigned cmtBufSize;
  unsigned cmtSize;     // out: bytes put in cmtBuf, its terminating NUL included
  unsigned cmtState;    // out: 0 none, 1 read, kRarSmallBuf (cut), kRarUnknownFormat (packed)
  unsigned flags;       // out: RarArchiveFlag bits
  RarCallback callback;
  intptr_t userData;
};

struct RarHeaderData {
  char arcName[kRarMaxName];
  char fileName[kRarMaxName];
  unsigned flags;  // RarFileFlag bits
  uint64_t packSize;
  uint64_t unpSize;
  unsigned hostOS;
  unsigned fileCRC;
  unsigned fileTime;  // MS-DOS date and time
  unsigned unpVer;
  unsigned method;    // 0x30 stored ... 0x35
  unsigned fileAttr;
  char* cmtBuf;       // member comments are not read: set to null
  unsigned cmtBufSize;
  unsigned cmtSize;
  unsigned cmtState;
};

struct RarArchive;

// Null when the archive cannot be opened; data->openResult tells why.
RarArchive* RAROpenArchiveEx(RarOpenArchiveDataEx* data);
int RARCloseArchive(RarArchive* archive);
// kRarSuccess with the next member's header, kRarEndArchive, or an error.
int RARReadHeader(RarArchive* archive, RarHeaderData* header);
// Extracts (below destPath, or to destName when given), tests or skips the member whose
// header was read last.
int RARProcessFile(RarArchive* archive, int operation, const char* destPath, const char* destName);
void RARSetCallback(RarArchive* archive, RarCallback callback, intptr_t userData);
void RARSetPassword(RarArchive* archive, const char* password);

}  // namespace platform
