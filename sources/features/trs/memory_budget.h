#pragma once
// The host memory budget of the transition stores: what a capture's stores
// may take before the capture ends in good order (trimmed to one common
// length, with its own code) instead of the process being killed when memory
// runs out.
//
// What is counted: the bytes of the stores' chunk blocks and their index, in
// every store of the process (every handle's, and any copy made while a store
// is cut to length), charged once per block of chunks as it is allocated and
// released when the block is freed. That is what grows with a capture. The
// fixed buffers of a capture (each group's two bridge buffers and its
// pre-trigger ring) are sized once, whatever the capture's length, and are not
// counted: the default's reserve leaves room for them.
//
// The limit: the one set (set_limit), or else the default derived from what
// the process may really use, U = the smaller of the physical memory and the
// limit of the memory cgroup the process runs in (v1 or v2, the smallest
// limit on its path), less a reserve for the rest of the process (fixed
// buffers, the copy made of a channel while the capture is cut to length, the
// writers): reserve = max(U / 4, min(1 GiB, U / 2)). So 2 GiB gives a budget of
// 1 GiB, 8 GiB gives 6 GiB, 24 GiB gives 18 GiB.
//
// Captures: each capture holds a scope while it runs. The first scope of a
// set of overlapping captures fixes the limit in force for all of them and
// clears the reached mark. Once the stores hold the limit (the charge that
// passes it sets the mark), reached() says so to every running capture, and
// keeps saying so until the last of them has ended, also when cutting a store
// to length frees memory meanwhile: several instruments sharing the budget all
// end at that moment. What the stores held when the first scope began (an
// earlier capture still kept by a handle) counts too: it is memory in use.
//
// Threading: charge() and release() are lock-free (one atomic add each) and
// run under the stores' own locks. The limit and the scopes take a mutex of
// their own; no other lock is taken inside it.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include "kor_cpp/utils/thread_annotations.h"

namespace trs {

inline constexpr uint64_t mebibyte = uint64_t(1) << 20;
inline constexpr uint64_t gibibyte = uint64_t(1) << 30;

// The limit of the memory cgroup the process runs in, as seen under `root`
// (the file system root; tests pass a directory of fixture files): the
// smallest limit set on the path from the process's cgroup up to its
// hierarchy's root, for cgroup v2 (memory.max, "max" for none) and v1
// (memory.limit_in_bytes, a huge value for none). nullopt when no limit is
// set or the files cannot be read.
std::optional<uint64_t> cgroup_memory_limit(const std::filesystem::path& root = "/");
// The machine's physical memory in bytes (0 when it cannot be told).
uint64_t physical_memory();
// The default budget for a process that may use `usable` bytes (see above).
uint64_t default_budget_for(uint64_t usable);
// The default budget of this process, derived now.
uint64_t system_default_budget();

class memory_budget {
public:
    using default_fn = std::function<uint64_t()>;

    // `default_limit` gives the default (system_default_budget for the
    // process's budget); it is called when a limit is needed and none is set.
    explicit memory_budget(default_fn default_limit = system_default_budget);
    memory_budget(const memory_budget&) = delete;
    memory_budget& operator=(const memory_budget&) = delete;

    // The budget of the process, charged by every store.
    static memory_budget& instance();

    // Marks the limit reached as soon as a charge passes it.
    void charge(uint64_t bytes) noexcept {
        const uint64_t used = used_.fetch_add(bytes, std::memory_order_relaxed) + bytes;
        if (used >= in_force_.load(std::memory_order_relaxed)) [[unlikely]]
            reached_.store(true, std::memory_order_relaxed);
    }
    void release(uint64_t bytes) noexcept { used_.fetch_sub(bytes, std::memory_order_relaxed); }
    // Bytes the stores hold now.
    uint64_t used() const noexcept { return used_.load(std::memory_order_relaxed); }

    // Sets the limit (0: the default). False, and nothing changed, while a
    // capture runs: its limit is fixed for the run.
    bool set_limit(uint64_t bytes) EXCLUDES(mutex_);
    // The limit set, 0 for none.
    uint64_t limit_set() const EXCLUDES(mutex_);
    // The limit in force while captures run; otherwise the one the next
    // capture would apply (the one set, or the default derived now).
    uint64_t limit() const EXCLUDES(mutex_);
    // A capture runs.
    bool capturing() const EXCLUDES(mutex_);

    // The stores hold the limit in force (see above); never while no
    // capture runs.
    bool reached() noexcept;
    // The mark alone, as the last charge or reached() left it: one load, for
    // the capture's per-record path, which stops feeding the stores.
    bool marked() const noexcept { return reached_.load(std::memory_order_relaxed); }

    // One capture while it runs.
    class scope {
    public:
        explicit scope(memory_budget& budget);
        ~scope();
        scope(const scope&) = delete;
        scope& operator=(const scope&) = delete;
        // The limit in force for this capture.
        uint64_t limit() const noexcept { return limit_; }

    private:
        memory_budget& budget_;
        uint64_t limit_;
    };

private:
    uint64_t begin_capture() EXCLUDES(mutex_);
    void end_capture() EXCLUDES(mutex_);

    const default_fn default_limit_;
    std::atomic<uint64_t> used_{0};
    // The limit in force: no limit while no capture runs.
    std::atomic<uint64_t> in_force_{UINT64_MAX};
    // Read by the parsers for every record: on a cache line of its own, so
    // the writers' charges to used_ do not take the line from them.
    alignas(64) std::atomic<bool> reached_{false};
    alignas(64) mutable kor::mutex mutex_;
    uint64_t set_ GUARDED_BY(mutex_) = 0;
    uint32_t captures_ GUARDED_BY(mutex_) = 0;
};

}  // namespace trs
