// Matching of disassembly listings: a packed or slightly altered copy of a known program
// differs in its bytes but often not in its code, so the digests of the listings that
// the disassembly plug-in writes are looked up among the listing records of the
// signature database, with a tolerance on the executable's size.
#pragma once

#include <cstdint>
#include <string>

#include "engine/database.h"

namespace avcore {

// Matches one listing file against the listing records (slot 240 + the size bucket of
// the executable; whole-content records only). `tolerance` < 0 switches the size check
// off. Fills `verdict` (256 bytes) with the first match, or empties it.
void DisASMScanner(const SlotDatabase& signatures, const SlotDatabase& white, const std::string& listing,
                   const std::string& executable, int32_t tolerance, char* verdict);

// Matches and deletes every file of a listing folder. Without a ".phd" file the first
// match is the finding; with one, a listing must match after the first match.
// Returns 1 when a file was met or the verdict is set.
int ScanListingFolder(const SlotDatabase& signatures, const SlotDatabase& white, const std::string& folder,
                      const std::string& executable, char* verdict);

// "Virus.Win32/Foo" becomes "Virus.Win32/DUDA-Foo"; a name without "/" is dropped.
void MarkListingFinding(char* verdict);

}  // namespace avcore
