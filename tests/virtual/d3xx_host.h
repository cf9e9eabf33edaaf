#pragma once
// The host side of the D3XX stand-in as a program sees it: the library
// loaded by file name, as the bridge layer's loader does, and its entry
// points called through the production declarations, so that those and the
// stand-in's own declarations check each other.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "hw/drivers/ftdi-d3xx/d3xx_abi.h"

namespace vtest {

struct d3xx_api {
    void* lib = nullptr;
    FT_CreateDeviceInfoList_t create_list = nullptr;
    FT_GetDeviceInfoList_t get_list = nullptr;
    FT_Create_t create = nullptr;
    FT_Close_t close = nullptr;
    FT_ReadPipe_t read = nullptr;
    FT_WritePipe_t write = nullptr;
    FT_AbortPipe_t abort = nullptr;
    FT_SetPipeTimeout_t set_timeout = nullptr;
    FT_GetDriverVersion_t driver_version = nullptr;
    FT_EnableGPIO_t enable_gpio = nullptr;
    FT_WriteGPIO_t write_gpio = nullptr;
    FT_ReadGPIO_t read_gpio = nullptr;

    template <class T>
    void get(T& fn, const char* name) {
        fn = reinterpret_cast<T>(dlsym(lib, name));
        ASSERT_NE(fn, nullptr) << name;
    }
    d3xx_api() {
        lib = dlopen(d3xx::library_file_name, RTLD_NOW);
        EXPECT_NE(lib, nullptr) << dlerror();
        if (!lib) return;
        get(create_list, "FT_CreateDeviceInfoList");
        get(get_list, "FT_GetDeviceInfoList");
        get(create, "FT_Create");
        get(close, "FT_Close");
        get(read, "FT_ReadPipe");
        get(write, "FT_WritePipe");
        get(abort, "FT_AbortPipe");
        get(set_timeout, "FT_SetPipeTimeout");
        get(driver_version, "FT_GetDriverVersion");
        get(enable_gpio, "FT_EnableGPIO");
        get(write_gpio, "FT_WriteGPIO");
        get(read_gpio, "FT_ReadGPIO");
    }

    // A fresh device list, read whole.
    std::vector<FT_DEVICE_LIST_INFO_NODE> list() {
        uint32_t n = 0;
        EXPECT_EQ(create_list(&n), FT_OK);
        std::vector<FT_DEVICE_LIST_INFO_NODE> nodes(n);
        if (n) {
            EXPECT_EQ(get_list(nodes.data(), &n), FT_OK);
        }
        return nodes;
    }
    // Opens entry `index` of a fresh list.
    FT_HANDLE open(uintptr_t index) {
        list();
        FT_HANDLE h = nullptr;
        EXPECT_EQ(create(reinterpret_cast<void*>(index), FT_OPEN_BY_INDEX, &h), FT_OK);
        return h;
    }
    FT_HANDLE open_listed(uintptr_t index) {
        FT_HANDLE h = nullptr;
        EXPECT_EQ(create(reinterpret_cast<void*>(index), FT_OPEN_BY_INDEX, &h), FT_OK);
        return h;
    }
};

// The library, loaded once for the test program.
inline d3xx_api& d3xx() {
    static d3xx_api* api = new d3xx_api;
    return *api;
}

}  // namespace vtest
