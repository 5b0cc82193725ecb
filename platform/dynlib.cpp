#include "platform/dynlib.h"

#include <dlfcn.h>

#include "platform/fs.h"
#include "platform/paths.h"

namespace platform {

std::string PluginFileName(std::string_view dllName) {
  std::string name(dllName);
  if (name.size() > 4) {
    std::string ext = name.substr(name.size() - 4);
    for (char& c : ext) c = char(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    if (ext == ".dll") name.resize(name.size() - 4);
  }
  return name + ".so";
}

Library::~Library() { Unload(); }

bool Library::Load(const std::string& folder, std::string_view dllName) {
  Unload();
  std::string path = AbsolutePath(JoinPath(folder, PluginFileName(dllName)));
  // RTLD_LOCAL keeps each plug-in's symbols to itself, so plug-ins that carry the same
  // helper code never bind to each other's copies.
  handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle_) {
    const char* e = dlerror();
    error_ = e ? e : ("cannot load " + path);
    return false;
  }
  error_.clear();
  return true;
}

void* Library::Symbol(const char* name) const {
  return handle_ ? dlsym(handle_, name) : nullptr;
}

void Library::Unload() {
  if (handle_) {
    dlclose(handle_);
    handle_ = nullptr;
  }
}

struct LibraryCache::Entry {
  std::string path;
  FileIdentity identity;
  Library library;
};

LibraryCache::LibraryCache() = default;
LibraryCache::~LibraryCache() { Clear(); }

void LibraryCache::Clear() { entries_.clear(); }

Library* LibraryCache::Get(const std::string& folder, std::string_view dllName) {
  std::string path = AbsolutePath(JoinPath(folder, PluginFileName(dllName)));
  Entry* entry = nullptr;
  for (auto& e : entries_)
    if (e->path == path) entry = e.get();
  FileIdentity now;
  bool present = IdentifyFile(path, now);
  if (entry && entry->library.loaded() && present && entry->identity == now) return &entry->library;
  if (!entry) {
    entries_.push_back(std::make_unique<Entry>());
    entry = entries_.back().get();
    entry->path = path;
  }
  // The old copy must be gone before the new one is opened: the loader would otherwise
  // hand back the library it already holds under that name.
  entry->library.Unload();
  if (!present) return nullptr;
  entry->identity = now;
  if (!entry->library.Load(folder, dllName)) return nullptr;
  return &entry->library;
}

}  // namespace platform
