// xrar: extracts a RAR archive into the work folder through the platform's RAR archive
// interface, reporting as the library's example program does.
#include <cstdio>
#include <cstring>
#include <string>

#include "platform/unrar/unrar.h"
#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/common/settings.h"

namespace {

enum { EXTRACT = 0, TEST = 1, PRINT = 2 };

// Set before every member so that an encrypted one is tried and refused with a message,
// never asked for. The setting "[rarpassword]" in fastscan.ini replaces it.
const char kPlaceholderPassword[] = "dummy";

char g_comment[16384];
int g_mode = EXTRACT;

void OutHelp() {
  std::printf("\nUNRDLL.   This is a simple example of UNRAR.DLL usage\n");
  std::printf("\nSyntax:\n");
  std::printf("\nUNRDLL X <Archive>     extract archive contents");
  std::printf("\nUNRDLL T <Archive>     test archive contents");
  std::printf("\nUNRDLL P <Archive>     print archive contents to stdout");
  std::printf("\nUNRDLL L <Archive>     view archive contents\n");
}

void OutOpenArchiveError(unsigned error, const char* name) {
  switch (error) {
    case platform::kRarNoMemory:
      std::printf("\nNot enough memory");
      break;
    case platform::kRarBadData:
      std::printf("\n%s: archive header broken", name);
      break;
    case platform::kRarBadArchive:
      std::printf("\n%s is not RAR archive", name);
      break;
    case platform::kRarEOpen:
      std::printf("\nCannot open %s", name);
      break;
    case platform::kRarUnknown:
      std::printf("Unknown error");
      break;
  }
}

void OutProcessFileError(int error) {
  const char* text = nullptr;
  switch (error) {
    case platform::kRarBadData: text = "CRC error"; break;
    case platform::kRarBadArchive: text = "Bad volume"; break;
    case platform::kRarUnknownFormat: text = "Unknown archive format"; break;
    case platform::kRarEOpen: text = "Volume open error"; break;
    case platform::kRarECreate: text = "File create error"; break;
    case platform::kRarEClose: text = "File close error"; break;
    case platform::kRarERead: text = "Read error"; break;
    case platform::kRarEWrite: text = "Write error"; break;
    case platform::kRarUnknown: text = "Unknown error"; break;
    case platform::kRarMissingPassword: text = "Password for encrypted file is not specified"; break;
  }
  if (text) std::printf("%s", text);
}

void ShowArchiveInfo(unsigned flags, const char* name) {
  std::printf("\nArchive %s\n", name);
  std::printf("\nVolume:\t\t%s", (flags & platform::kRarArcVolume) ? "yes" : "no");
  std::printf("\nComment:\t%s", (flags & platform::kRarArcComment) ? "yes" : "no");
  std::printf("\nLocked:\t\t%s", (flags & platform::kRarArcLock) ? "yes" : "no");
  std::printf("\nSolid:\t\t%s", (flags & platform::kRarArcSolid) ? "yes" : "no");
  std::printf("\nNew naming:\t%s", (flags & platform::kRarArcNewNumbering) ? "yes" : "no");
  std::printf("\nAuthenticity:\t%s", (flags & platform::kRarArcSigned) ? "yes" : "no");
  std::printf("\nRecovery:\t%s", (flags & platform::kRarArcRecovery) ? "yes" : "no");
  std::printf("\nEncr.headers:\t%s", (flags & platform::kRarArcEncryptedHeaders) ? "yes" : "no");
  std::printf("\nFirst volume:\t%s",
              (flags & platform::kRarArcFirstVolume) ? "yes" : "no or older than 3.0");
  std::printf("\n---------------------------\n");
}

int CallbackProc(unsigned msg, intptr_t userData, intptr_t p1, intptr_t p2) {
  switch (msg) {
    case platform::kUcmChangeVolume:
      if (p2 == platform::kRarVolAsk) return -1;  // no further volume is ever offered
      if (p2 == platform::kRarVolNotify)
        std::printf("\n  ... volume %s\n", reinterpret_cast<const char*>(p1));
      return 0;
    case platform::kUcmProcessData:
      if (userData && *reinterpret_cast<int*>(userData) == PRINT) {
        std::fflush(stdout);
        std::fwrite(reinterpret_cast<const void*>(p1), 1, size_t(p2), stdout);
        std::fflush(stdout);
      }
      return 0;
    default:
      return 0;
  }
}

}  // namespace

PLUGIN_ENTRY int32_t UNRAR_Start(int32_t argc, char** argv) {
  plugin::BeginCall();
  g_mode = EXTRACT;
  std::memset(g_comment, 0, sizeof(g_comment));
  if (argc != 3) {
    OutHelp();
    std::fflush(stdout);
    return 0;
  }
  const std::string password = plugin::ReadTextSetting(
      plugin::DataFolderFromProgram(argv[0]), "[rarpassword]", kPlaceholderPassword);

  platform::RarOpenArchiveDataEx archiveData;
  std::memset(&archiveData, 0, sizeof(archiveData));
  archiveData.arcName = argv[1];
  archiveData.openMode = platform::kRarOmExtract;
  archiveData.cmtBuf = g_comment;
  archiveData.cmtBufSize = sizeof(g_comment);
  platform::RarArchive* archive = platform::RAROpenArchiveEx(&archiveData);
  if (archiveData.openResult != 0) {
    OutOpenArchiveError(archiveData.openResult, argv[1]);
    if (archive) platform::RARCloseArchive(archive);
    std::fflush(stdout);
    return 0;
  }

  ShowArchiveInfo(archiveData.flags, argv[1]);
  if (archiveData.cmtState == 1) std::printf("\nComment:\n%s\n", g_comment);

  platform::RARSetCallback(archive, CallbackProc, reinterpret_cast<intptr_t>(&g_mode));

  platform::RarHeaderData headerData;
  std::memset(&headerData, 0, sizeof(headerData));
  headerData.cmtBuf = nullptr;
  int readResult;
  while ((readResult = platform::RARReadHeader(archive, &headerData)) == 0) {
    switch (g_mode) {
      case EXTRACT: std::printf("\nExtracting %-45s", headerData.fileName); break;
      case TEST: std::printf("\nTesting %-45s", headerData.fileName); break;
      case PRINT: std::printf("\nPrinting %-45s\n", headerData.fileName); break;
    }
    platform::RARSetPassword(archive, password.c_str());
    int processResult = platform::RARProcessFile(archive, platform::kRarExtract, argv[2], nullptr);
    if (processResult != 0) {
      OutProcessFileError(processResult);
      break;
    }
    std::printf(" OK");
  }
  if (readResult == platform::kRarBadData) std::printf("\nFile header broken");
  platform::RARCloseArchive(archive);
  std::fflush(stdout);
  return 0;
}
