#pragma once
// What the process holds, read from /proc/self: resident memory, open file
// descriptors and threads; and what of the C heap is in use (to tell memory
// held from memory the allocator merely keeps).
#include <dirent.h>
#include <malloc.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <string>

// The sanitizer runtimes' count of allocated bytes (their allocators keep
// none that malloc can see); absent without a sanitizer.
extern "C" size_t __sanitizer_get_current_allocated_bytes() __attribute__((weak));

namespace soak {

struct process_usage {
    double rss_mb = 0;
    double heap_mb = 0;  // allocated and not freed, as the allocator counts it
    long fds = 0;
    long threads = 0;
    std::string thread_names;  // comma-separated, to say which thread a growth is
};

namespace detail {

// Entries of a /proc directory, without "." and "..".
inline long count_entries(const char* path) {
    DIR* d = opendir(path);
    if (!d) return -1;
    long n = 0;
    while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') ++n;
    closedir(d);
    return n;
}

// The names of the process's threads, as the kernel has them.
inline std::string thread_names() {
    std::string names;
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (const dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string comm = std::string("/proc/self/task/") + e->d_name + "/comm";
        char name[64] = "?";
        if (FILE* f = std::fopen(comm.c_str(), "r")) {
            if (!std::fgets(name, sizeof name, f)) name[0] = '\0';
            std::fclose(f);
        }
        std::string n(name);
        while (!n.empty() && n.back() == '\n') n.pop_back();
        if (!names.empty()) names += ", ";
        names += n;
    }
    closedir(d);
    return names;
}

}  // namespace detail

inline process_usage sample_usage() {
    process_usage u;
    long pages_total = 0, pages_resident = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
        if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
        std::fclose(f);
    }
    u.rss_mb = double(pages_resident) * double(sysconf(_SC_PAGESIZE)) / (1024.0 * 1024.0);
    if (__sanitizer_get_current_allocated_bytes != nullptr) {
        u.heap_mb = double(__sanitizer_get_current_allocated_bytes()) / (1024.0 * 1024.0);
    } else {
        const struct mallinfo2 heap = mallinfo2();
        u.heap_mb = double(heap.uordblks + heap.hblkhd) / (1024.0 * 1024.0);
    }
    // The directory being read holds a descriptor of its own while it is listed.
    u.fds = detail::count_entries("/proc/self/fd") - 1;
    u.threads = detail::count_entries("/proc/self/task");
    u.thread_names = detail::thread_names();
    return u;
}

}  // namespace soak
