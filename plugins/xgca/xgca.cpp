// GCA plug-in entry: UNGCA_Start(4, {prog, "e", archive, folder}) extracts every entry of
// the archive into the folder. It prints nothing; the result is 0 when every entry was
// handled and 1 otherwise (the engine does not look at it).
//
// Entry data encrypted without a password given use the default password, the
// "[gcapassword]" setting of fastscan.ini in the data folder.
#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/common/settings.h"
#include "plugins/xgca/gca_archive.h"

PLUGIN_ENTRY int32_t UNGCA_Start(int32_t argc, char** argv) {
  plugin::BeginCall();
  if (argc < 4 || !argv || !argv[2] || !argv[3]) return 1;
  try {
    gca::GcaArchive archive;
    if (!archive.AllocateBuffers()) return 1;
    archive.SetArchivePath(argv[2]);
    archive.SetOutputFolder(argv[3]);
    archive.SetDefaultPassword(plugin::ReadTextSetting(
        plugin::DataFolderFromProgram(argv[0]), "[gcapassword]", gca::kGcaBuiltInPassword));
    bool ok = archive.ExtractAll();
    archive.Close();
    return ok ? 0 : 1;
  } catch (...) {
    // Nothing may leave the plug-in boundary; a failed allocation ends the call.
    return 1;
  }
}
