#include "mapped_column.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

// Python 3.11's tracemalloc.h declares these without C linkage, so a call
// from C++ would name a symbol the interpreter lacks: declared again here
// with it (the same functions where the header has it).
namespace c_linkage {
extern "C" int PyTraceMalloc_Track(unsigned int domain, std::uintptr_t ptr, std::size_t size);
extern "C" int PyTraceMalloc_Untrack(unsigned int domain, std::uintptr_t ptr);
}  // namespace c_linkage

namespace orvel_py {

namespace {

using c_linkage::PyTraceMalloc_Track;
using c_linkage::PyTraceMalloc_Untrack;

constexpr std::size_t huge_page = std::size_t(2) << 20;
// The tracemalloc domain of these columns (NumPy's arrays have their own).
constexpr unsigned int trace_domain = 0x6f72766c;

std::size_t whole_pages(std::size_t bytes) {
    static const std::size_t page = std::size_t(sysconf(_SC_PAGESIZE));
    return bytes <= page ? page : (bytes + page - 1) / page * page;
}

// Fresh pages, traced. From a huge page up they start on a huge-page
// boundary (mapped with room to spare, the rest given back), so that every
// 2 MiB written can be one huge page.
void* map_pages(std::size_t bytes) {
    const std::size_t slack = bytes >= huge_page ? huge_page : 0;
    void* p = mmap(nullptr, bytes + slack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    auto* start = static_cast<char*>(p);
    if (slack) {
        const std::size_t head = (huge_page - reinterpret_cast<std::uintptr_t>(start) % huge_page) % huge_page;
        if (head) munmap(start, head);
        if (slack > head) munmap(start + head + bytes, slack - head);
        start += head;
    }
    madvise(start, bytes, MADV_HUGEPAGE);  // advice only: without it, plain pages
    PyTraceMalloc_Track(trace_domain, reinterpret_cast<std::uintptr_t>(start), bytes);
    return start;
}

void unmap_pages(void* data, std::size_t bytes) {
    PyTraceMalloc_Untrack(trace_domain, reinterpret_cast<std::uintptr_t>(data));
    munmap(data, bytes);
}

}  // namespace

mapped_column::mapped_column(std::size_t bytes) : bytes_(whole_pages(bytes)) { data_ = map_pages(bytes_); }

mapped_column::~mapped_column() {
    if (data_) unmap_pages(data_, bytes_);
}

mapped_column::mapped_column(mapped_column&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

void mapped_column::reserve(std::size_t bytes) {
    const std::size_t wanted = whole_pages(bytes);
    if (wanted <= bytes_) return;
    if (bytes_ < huge_page) {
        // The small pages written so far would keep their 2 MiB from ever
        // being a huge page: move to fresh pages, copying under 2 MiB.
        const std::size_t grown = std::max(wanted, huge_page);
        void* fresh = map_pages(grown);
        std::memcpy(fresh, data_, bytes_);
        unmap_pages(data_, bytes_);
        data_ = fresh;
        bytes_ = grown;
    } else {
        // In place where it can; moving takes the pages (and their huge-page
        // advice) along, copying nothing.
        remap(wanted);
    }
}

void mapped_column::shrink_to(std::size_t bytes) {
    const std::size_t wanted = whole_pages(bytes);
    if (wanted < bytes_) remap(wanted);
}

void mapped_column::remap(std::size_t bytes) {
    void* p = mremap(data_, bytes_, bytes, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) throw std::bad_alloc();
    PyTraceMalloc_Untrack(trace_domain, reinterpret_cast<std::uintptr_t>(data_));
    PyTraceMalloc_Track(trace_domain, reinterpret_cast<std::uintptr_t>(p), bytes);
    data_ = p;
    bytes_ = bytes;
}

}  // namespace orvel_py
