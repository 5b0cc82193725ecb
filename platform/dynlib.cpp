#include "platform/dynlib.h"

#include <dlfcn.h>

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

}  // namespace platform
