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
    // The loader's reason for a failed load ("cannot open shared object file:
    // No such file or directory"); empty once loaded.
    const std::string& error() const { return error_; }
    // The file and the loader's reason, for a message: "libftd3xx.so: cannot
    // open shared object file: No such file or directory"; empty once loaded.
    std::string failure() const;
    const std::string& file_name() const { return file_name_; }

private:
    std::string file_name_;
    void* handle_ = nullptr;
    std::string error_;
};

}  // namespace d3xx
