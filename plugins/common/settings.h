// Text settings of plug-ins, kept in the engine's "fastscan.ini" beside the plug-ins:
// a section line such as "[rarpassword]" and the value on the next line. The engine's
// own reader skips sections it does not know, so both share one file.
#pragma once

#include <string>

namespace plugin {

// The data folder, from argv[0] as the engine builds it ("<data folder>/avscan.exe").
std::string DataFolderFromProgram(const char* argv0);

// The line after `section` (compared case-insensitively, CR and LF cut) in
// <dataFolder>/fastscan.ini; `fallback` when the file or the section is missing. The last
// occurrence wins, as in the engine's reader.
std::string ReadTextSetting(const std::string& dataFolder, const char* section,
                            const std::string& fallback);

}  // namespace plugin
