// Run-time loading of plug-ins. A plug-in named "xzip.dll" is the file xzip.so in the
// data folder; it is always opened by that absolute path, never through the library
// search path.
#pragma once

#include <string>
#include <string_view>

namespace platform {

// "xzip.dll" -> "xzip.so"; names without ".dll" get ".so" appended.
std::string PluginFileName(std::string_view dllName);

class Library {
 public:
  Library() = default;
  ~Library();
  Library(const Library&) = delete;
  Library& operator=(const Library&) = delete;

  // Loads <folder>/<PluginFileName(dllName)>; false when it is missing or not loadable.
  bool Load(const std::string& folder, std::string_view dllName);
  // The exported symbol, or nullptr.
  void* Symbol(const char* name) const;
  void Unload();
  bool loaded() const { return handle_ != nullptr; }
  const std::string& error() const { return error_; }

 private:
  void* handle_ = nullptr;
  std::string error_;
};

}  // namespace platform
