// The setup interface's cabinet iterator, over libmspack.
//
// IterateCabinet walks the files stored in one cabinet (MSZIP, Quantum, LZX or stored
// folders) and asks a handler what to do with each: the handler names the target file,
// and is told when a file has been extracted and when data continues in the next
// cabinet of a set. Files whose data starts in an earlier cabinet of the set are left
// out, as the setup interface leaves them out when it is given a later cabinet.
//
// Output files go through plugin::OutFile, so they draw on the plug-in call's
// extraction budget; they are never opened through a symbolic link.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

// Size of the target-name buffer the handler fills (the longest path is one less).
inline constexpr size_t kCabMaxPath = 260;

enum class CabNotification : uint32_t {
  // param1: const CabinetInfo* of the cabinet being opened; param2: unused.
  // Reply 0 to go on; anything else ends the walk with that error.
  kCabinetInfo,
  // param1: FileInCabinetInfo* (fill fullTargetName); param2: const char* cabinet path.
  // Reply a CabFileOp.
  kFileInCabinet,
  // param1: const CabFilePaths* (error 0 when the file was written in full); param2:
  // unused. Reply 0 to go on; anything else ends the walk with that error.
  kFileExtracted,
  // param1: const CabinetInfo* of the cabinet wanted; param2: char[kCabMaxPath], empty,
  // where the handler may put another folder to look in. Reply 0 to go on; anything
  // else ends the walk with that error.
  kNeedNewCabinet,
};

// Replies to kFileInCabinet.
enum CabFileOp : uint32_t { kCabFileAbort = 0, kCabFileCopy = 1, kCabFileSkip = 2 };

struct CabinetInfo {
  const char* cabinetPath;  // folder of the cabinet
  const char* cabinetFile;  // its file name
  const char* diskName;     // "" when the cabinet names none
  uint16_t setId;
  uint16_t cabinetNumber;   // 0 for the first cabinet of a set
};

struct FileInCabinetInfo {
  const char* nameInCabinet;  // as stored, with backslashes
  uint32_t fileSize;
  uint32_t error;
  uint16_t dosDate;
  uint16_t dosTime;
  uint16_t dosAttribs;
  char fullTargetName[kCabMaxPath];
};

struct CabFilePaths {
  const char* target;
  const char* source;  // the cabinet
  uint32_t error;      // an errno value, 0 on success
  uint32_t flags;
};

using CabMsgHandler = uint32_t (*)(void* context, CabNotification notification,
                                   uintptr_t param1, uintptr_t param2);

// Walks the cabinet; true when every file was handled. On false, CabinetLastError()
// tells why (an errno value: the cabinet or a further one could not be opened, the
// cabinet is damaged (EBADMSG), an output file could not be written or the extraction
// budget ran out (EFBIG), or the handler's own error).
bool IterateCabinet(const char* cabinetFile, void* context, CabMsgHandler handler);
int CabinetLastError();

// The system's text for an error code of this layer.
std::string CabinetErrorText(int error);

}  // namespace platform
