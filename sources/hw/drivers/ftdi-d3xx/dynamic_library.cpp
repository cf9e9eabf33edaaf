#include "hw/drivers/ftdi-d3xx/dynamic_library.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace d3xx {

#if defined(_WIN32)

dynamic_library::dynamic_library(const std::string& file_name) : file_name_(file_name) {
    const std::wstring wide(file_name.begin(), file_name.end());
    handle_ = reinterpret_cast<void*>(LoadLibraryW(wide.c_str()));
    if (handle_ == nullptr) error_ = "LoadLibraryW failed with error " + std::to_string(GetLastError());
}

dynamic_library::~dynamic_library() {
    if (handle_ != nullptr) FreeLibrary(reinterpret_cast<HMODULE>(handle_));
}

void* dynamic_library::symbol(const char* name) const {
    if (handle_ == nullptr) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(reinterpret_cast<HMODULE>(handle_), name));
}

#else

dynamic_library::dynamic_library(const std::string& file_name) : file_name_(file_name) {
    handle_ = dlopen(file_name.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* e = dlerror();
        error_ = e != nullptr ? e : "the loader gave no reason";
        // dlerror begins with the file it could not load; when that is this
        // file, which failure() names anyway, the reason alone is kept. A
        // missing dependency keeps its own name.
        if (const std::string own = file_name + ": "; error_.starts_with(own)) error_.erase(0, own.size());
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

std::string dynamic_library::failure() const {
    if (loaded()) return {};
    return file_name_ + ": " + error_;
}

}  // namespace d3xx
