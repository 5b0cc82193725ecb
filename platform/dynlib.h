// Run-time loading of plug-ins. A plug-in named "xzip.dll" is the file xzip.so in the
// data folder; it is always opened by that absolute path, never through the library
// search path.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Plug-ins stay loaded between calls. Before each use the file is looked at again: a
// plug-in that was replaced (a new file renamed over it, a changed size or time) is
// unloaded and the new file loaded; one that was removed is unloaded and reported missing.
class LibraryCache {
 public:
  LibraryCache();
  ~LibraryCache();
  LibraryCache(const LibraryCache&) = delete;
  LibraryCache& operator=(const LibraryCache&) = delete;

  // The library <folder>/<PluginFileName(dllName)>, loaded or reloaded as needed; nullptr
  // when it is missing or not loadable.
  Library* Get(const std::string& folder, std::string_view dllName);
  void Clear();

 private:
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
};

}  // namespace platform
