#pragma once
// The platform's loader of shared libraries, kept behind one small class:
// dlopen/dlsym here, LoadLibraryW/GetProcAddress on Windows.
#include <string>

namespace d3xx {

class dynamic_library {
public:
    // Loads the file by name through the platform's search path; loaded()
    // tells whether that worked.
    explicit dynamic_library(const std::string& file_name);
    ~dynamic_library();
    dynamic_library(const dynamic_library&) = delete;
    dynamic_library& operator=(const dynamic_library&) = delete;

    bool loaded() const { return handle_ != nullptr; }
    // Address of the exported symbol, or null.
    void* symbol(const char* name) const;
    // The loader's explanation of the last failure (may be empty).
    const std::string& error() const { return error_; }

private:
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace d3xx
