// create_usb3 halves the bridge buffer capacity until the allocation works.
// Its own executable: it replaces the global allocator to refuse large blocks.
#include <cstdlib>
#include <new>

#include "fixture.h"

// The replacement operators below pair malloc with free themselves; with
// inlining, GCC cannot see that and warns about every delete.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

namespace {
std::atomic<std::size_t> refuse_from{0};  // 0: refuse nothing

void* allocate(std::size_t n) {
    const std::size_t limit = refuse_from.load();
    if (limit != 0 && n >= limit) throw std::bad_alloc();
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
    try {
        return allocate(n);
    } catch (...) {
        return nullptr;
    }
}
void* operator new[](std::size_t n, const std::nothrow_t& t) noexcept { return operator new(n, t); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace transport_test {
namespace {

namespace ov = orvel_virtual;

TEST(usb3_alloc, capacity_is_halved_until_the_buffers_fit) {
    test_support::checked_bench bench;
    auto inst = bench->attach(ov::make_serial(ov::model_m, 1));
    log_sink log;
    heap<libusb::driver> drv;
    libusb::interface_bulk bulk(drv);
    heap<orvel::communication> comm(bulk, log.fn);

    refuse_from = 40'000'000;
    const d3xx::err status = comm->create_usb3(2);
    refuse_from = 0;
    ASSERT_EQ(status, 0);
    EXPECT_EQ(comm->usb_group(0)->capacity(), 32'000'000u);
    EXPECT_EQ(comm->usb_group(1)->capacity(), 32'000'000u);
    EXPECT_EQ(log.count("reserve Failed!"), 2u);
    const std::vector<std::string> tried{"Tryin USB buffer capacity reserve: 128.000000MB",
                                         "Tryin USB buffer capacity reserve: 64.000000MB",
                                         "Tryin USB buffer capacity reserve: 32.000000MB"};
    for (const auto& t : tried) EXPECT_EQ(log.count(t), 1u) << t;
    EXPECT_TRUE(inst->bridge(1).is_open());
}

}  // namespace
}  // namespace transport_test
