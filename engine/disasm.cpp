// The disassembly scan: the plug-in writes listings of the executable into a work folder,
// and the listing walk matches their digests against the listing records.
#include "engine/disasm.h"

#include "engine/disasmscan.h"
#include "engine/dispatch.h"
#include "engine/engine.h"
#include "engine/scanner.h"
#include "engine/workfolder.h"

namespace avcore {

int DisASM(const std::string& path, int, char* verdict) {
  std::string work;
  if (MakeWorkFolderFor("xpeek.dll", work))
    CallArgvPlugin("xpeek.dll", "XPEEK_Start", work, {"-s", "-o" + work, SourceArgument(path)});
  LogF(1, "DisASM() -> ScanFolder() start.\n");
  const bool wasEmpty = verdict[0] == '\0';
  if (!work.empty()) ScanListingFolder(g_signatures, g_white, work, path, verdict);
  if (wasEmpty && verdict[0] != '\0') MarkListingFinding(verdict);
  LogF(1, "DisASM() -> ScanFolder() end.\n");
  if (!work.empty()) RemoveWorkFolder(work);
  return 0;
}

}  // namespace avcore
