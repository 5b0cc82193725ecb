// Entry declarations shared by the engine and every extraction plug-in.
//
// A plug-in is a shared library with exactly one exported entry, <NAME>_Start, in one of
// two forms. The engine looks the entry up by name, calls it once and unloads the library.
#pragma once

#include <cstdint>

#define PLUGIN_ENTRY extern "C" __attribute__((visibility("default")))

extern "C" {
// Argument-vector form: argv holds argc strings followed by a null pointer.
typedef int32_t (*PluginArgvEntry)(int32_t argc, char** argv);
// Command-line form (tar only): one command line and a caller-owned report buffer.
typedef int32_t (*PluginCommandLineEntry)(const char* commandLine, char* output,
                                          uint32_t outputSize, void* reserved);
}

// The entries, as the engine binds them. Each plug-in defines its own with PLUGIN_ENTRY.
#define PLUGIN_DECLARE_ARGV_ENTRY(name) PLUGIN_ENTRY int32_t name(int32_t argc, char** argv)
#define PLUGIN_DECLARE_COMMAND_LINE_ENTRY(name)                                       \
  PLUGIN_ENTRY int32_t name(const char* commandLine, char* output, uint32_t outputSize, \
                            void* reserved)

PLUGIN_DECLARE_COMMAND_LINE_ENTRY(UNTAR_Start);
PLUGIN_DECLARE_ARGV_ENTRY(UNZIP_Start);
PLUGIN_DECLARE_ARGV_ENTRY(UNGCA_Start);
PLUGIN_DECLARE_ARGV_ENTRY(LHA_Start);
PLUGIN_DECLARE_ARGV_ENTRY(BZ2_Start);
PLUGIN_DECLARE_ARGV_ENTRY(GZIP_Start);
PLUGIN_DECLARE_ARGV_ENTRY(UNZ_Start);
PLUGIN_DECLARE_ARGV_ENTRY(UN7z_Start);
PLUGIN_DECLARE_ARGV_ENTRY(UNARJ_Start);
PLUGIN_DECLARE_ARGV_ENTRY(XUUE_Start);
PLUGIN_DECLARE_ARGV_ENTRY(XXXE_Start);
PLUGIN_DECLARE_ARGV_ENTRY(XMS_Start);
PLUGIN_DECLARE_ARGV_ENTRY(UNRAR_Start);
PLUGIN_DECLARE_ARGV_ENTRY(CAB_Start);
PLUGIN_DECLARE_ARGV_ENTRY(XMZ_Start);
PLUGIN_DECLARE_ARGV_ENTRY(UNB64_Start);
PLUGIN_DECLARE_ARGV_ENTRY(XMAIL_Start);
PLUGIN_DECLARE_ARGV_ENTRY(XMSI_Start);
PLUGIN_DECLARE_ARGV_ENTRY(XPEEK_Start);
