// The one place the platform loads code by name (core/module_loader.h).

#include "core/module_loader.h"


#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <map>
#include <mutex>

#include "qx/files.h"
#include "qx/trusted_program.h"

namespace qx {
namespace {

struct Loaded {
  const void* table = nullptr;
  std::string why;
};

// The folder of the file the platform's code was loaded from, resolved.
bool ownFolder(std::string& folder, std::string& why) {
  Dl_info info;
  if (dladdr(reinterpret_cast<void*>(&ownFolder), &info) == 0 || info.dli_fname == nullptr ||
      *info.dli_fname == '\0') {
    why = "the file the platform's code was loaded from cannot be told";
    return false;
  }
  char resolved[PATH_MAX];
  if (realpath_utf(info.dli_fname, resolved) == nullptr) {
    why = std::string("the file the platform's code was loaded from, ") + info.dli_fname + ", cannot be found";
    return false;
  }
  folder = resolved;
  folder.erase(folder.rfind('/'));
  return true;
}

Loaded load(const char* fileName, const char* entry) {
  Loaded out;
  std::string folder;
  if (!ownFolder(folder, out.why)) {
    out.why = std::string("cannot load the module ") + fileName + ": " + out.why;
    return out;
  }
  const std::string path = folder + "/" + fileName;
  std::string why;
  if (checkProgramPath(path, nullptr, why) != 0) {
    out.why = "cannot load the module " + path + ": " + why;
    return out;
  }
  // Its own symbols stay its own: nothing loaded later binds to them.
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* error = dlerror();
    out.why = "cannot load the module " + path + ": " + (error ? error : "the loader refuses it");
    return out;
  }
  void* symbol = dlsym(handle, entry);
  if (symbol == nullptr) {
    out.why = "cannot load the module " + path + ": it has no entry " + entry;
    return out;  // left loaded: what it already ran may still be referred to
  }
  using Entry = const void* (*)();
  out.table = reinterpret_cast<Entry>(symbol)();
  if (out.table == nullptr) out.why = "cannot load the module " + path + ": its entry " + entry + " hands out nothing";
  return out;
}

}  // namespace

const void* loadModule(const char* fileName, const char* entry, std::string& why) {
  static std::mutex lock;
  static std::map<std::string, Loaded>* modules = new std::map<std::string, Loaded>;
  std::lock_guard<std::mutex> hold(lock);
  auto at = modules->find(fileName);
  if (at == modules->end()) at = modules->emplace(fileName, load(fileName, entry)).first;
  if (at->second.table == nullptr) why = at->second.why;
  return at->second.table;
}

}  // namespace qx
