// Test-only writer of stored (uncompressed) RAR 4 and RAR 5 archives, after the
// published technical notes of both formats: members, folders, an archive comment,
// archive flags, encrypted members (flagged, with filler bytes for the data), encrypted
// headers, and volume sets whose members cross volume boundaries.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace rartest {

struct Member {
  std::string name;  // as stored: "/" for RAR 5; RAR 4 writers store "\\"
  std::string data;
  bool folder = false;
  bool encrypted = false;
  // Marked as packed (method 3) with `data` as the packed bytes; there is no RAR
  // packer here, so such data is for tests of damaged input only.
  bool packed = false;
};

// Archive flags in the RAR 4 main-header bit values; for RAR 5 the ones it has are
// mapped (lock, solid, recovery record).
enum ArchiveFlag : uint32_t {
  kLocked = 0x04,
  kSolid = 0x08,
  kAuthenticity = 0x20,
  kRecovery = 0x40,
};

struct Options {
  int version = 4;              // 4 or 5
  uint32_t flags = 0;           // ArchiveFlag bits
  std::string comment;          // stored archive comment, when not empty
  size_t volumeSize = 0;        // member data bytes per volume; 0 = one archive
  bool newNaming = true;        // RAR 4: name.partN.rar naming flag
  bool encryptedHeaders = false;  // everything after the main header is filler
  bool badFileCrc = false;      // every file CRC is off by one
};

// The volumes (one for a plain archive), each a complete file image.
std::vector<std::string> MakeRar(const std::vector<Member>& members, const Options& options);
inline std::string MakeRar(const std::vector<Member>& members, int version = 4) {
  Options o;
  o.version = version;
  return MakeRar(members, o).front();
}

}  // namespace rartest
