#include "hw/drivers/ftdi-d3xx/dynamic_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace d3xx {

#if defined(_WIN32)

dynamic_library::dynamic_library(const std::string& file_name) {
    const std::wstring wide(file_name.begin(), file_name.end());
    handle_ = reinterpret_cast<void*>(LoadLibraryW(wide.c_str()));
    if (handle_ == nullptr) error_ = "LoadLibraryW failed: " + std::to_string(GetLastError());
}

dynamic_library::~dynamic_library() {
    if (handle_ != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

void* dynamic_library::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

#else

dynamic_library::dynamic_library(const std::string& file_name) {
    handle_ = dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* e = dlerror();
        error_ = e != nullptr ? e : "";
    }
}

dynamic_library::~dynamic_library() {
    if (handle_ != nullptr) dlclose(handle_);
}

void* dynamic_library::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return dlsym(handle_, name);
}

#endif

}  // namespace d3xx
