// UNTAR_Start: the tar plug-in's entry, in the command-line form.
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "plugins/common/output.h"
#include "plugins/common/plugin.h"
#include "plugins/xtar/arcx.h"

namespace {

// Builds the full text without regard to the buffer; the entry cuts it afterwards. The size is
// echoed in hex, so 1000 reads 3E8.
std::string ErrorReport(const arcx::CArcxException& e, const char* commandLine, uint32_t outputSize) {
  char head[96];
  std::snprintf(head, sizeof head, "ARCX Error(0x%X): ", unsigned(e.code()));
  std::string report = head;
  report += e.message();
  report += "\n";
  // No window is ever given to the plug-in: the handle is 0.
  report += "Tar((HWND)0,(LPCSTR)";
  report += commandLine ? commandLine : "";
  std::snprintf(head, sizeof head, ",,(DWORD)%X)\n", unsigned(outputSize));
  report += head;
  report += arcx::UsageText();
  return report;
}

}  // namespace

PLUGIN_DECLARE_COMMAND_LINE_ENTRY(UNTAR_Start) {
  plugin::BeginCall();
  std::string report;
  int32_t result = 0;
  // One byte is kept back for the terminator. RunCommand gets the same limit that the final copy
  // uses.
  size_t limit = outputSize > 0 ? outputSize - 1 : 0;
  try {
    std::vector<std::string> tokens = arcx::SplitCommandLine(commandLine ? commandLine : "");
    arcx::Command command = arcx::ParseCommand(tokens);
    arcx::RunCommand(command, report, limit);
  } catch (const arcx::CArcxException& e) {
    result = e.code();
    // Replaces whatever the command had already put into the report, so a failed call returns only
    // the error text.
    report = ErrorReport(e, commandLine, outputSize);
  } catch (const std::bad_alloc&) {
    arcx::CArcxException e("not enough memory", arcx::kErrOpenArchive);
    result = e.code();
    report = ErrorReport(e, commandLine, outputSize);
  }
  // Without a buffer the text is dropped, but the command has run and its code is still returned.
  if (output && outputSize > 0) {
    size_t n = report.size() < limit ? report.size() : limit;
    std::memcpy(output, report.data(), n);
    output[n] = '\0';
  }
  return result;
}
