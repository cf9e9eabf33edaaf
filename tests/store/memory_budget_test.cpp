// The host memory budget: the cgroup limit read from the files of either
// cgroup version, the default's rule, the stores' accounting, and the marks
// that end every capture running when the limit is reached.
#include "features/trs/memory_budget.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "features/trs/store.h"

namespace {

namespace fs = std::filesystem;
using trs::gibibyte;
using trs::mebibyte;

// A directory of fixture files standing for the root of the file system.
class fake_root {
public:
    // The directory name joins the process id with a per-process counter, so two fake_roots in one
    // process, or two test processes running at once, each get a directory of their own under the
    // temporary directory.
    fake_root() : dir_(fs::temp_directory_path() / ("orvel-cgroup-" + std::to_string(::getpid()) + "-" + next())) {
        fs::create_directories(dir_);
    }
    // The whole fixture tree is removed when the object ends; copying is deleted so that only one
    // object owns, and removes, each directory.
    ~fake_root() { fs::remove_all(dir_); }
    fake_root(const fake_root&) = delete;
    fake_root& operator=(const fake_root&) = delete;

    void write(const std::string& path, const std::string& text) const {
        // relative_path drops the leading root, so an absolute path such as "/proc/self/cgroup"
        // lands inside dir_ rather than in the real file system; the parent directories are made
        // first because an ofstream does not create them.
        const fs::path p = dir_ / fs::path(path).relative_path();
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    }
    const fs::path& path() const { return dir_; }

private:
    // Gives each fake_root of this process a distinct suffix, 0, 1, 2 and so on, in order of
    // construction.
    static std::string next() {
        static int n = 0;
        return std::to_string(n++);
    }
    fs::path dir_;
};

// One mountinfo line mounting a cgroup2 file system at /sys/fs/cgroup; the file system type
// follows the " - " separator.
constexpr const char* v2_mount = "30 23 0:26 / /sys/fs/cgroup rw,nosuid shared:4 - cgroup2 cgroup2 rw,nsdelegate\n";
// A tmpfs at /sys/fs/cgroup with two version 1 hierarchies below it; only the one whose options
// name memory holds the memory controller, so the case using it expects the "1" under cpu,cpuacct
// to play no part.
constexpr const char* v1_mounts =
    "25 24 0:22 / /sys/fs/cgroup ro,nosuid - tmpfs tmpfs ro,mode=755\n"
    "31 25 0:27 / /sys/fs/cgroup/cpu,cpuacct rw,nosuid shared:12 - cgroup cgroup rw,cpu,cpuacct\n"
    "33 25 0:29 / /sys/fs/cgroup/memory rw,nosuid shared:14 - cgroup cgroup rw,memory\n";

// A null proc_cgroup or mountinfo means that file is not written at all; a limit of nullopt means
// no limit is expected to be found.
struct cgroup_case {
    const char* name;
    const char* proc_cgroup;
    const char* mountinfo;
    std::vector<std::pair<const char*, const char*>> files;  // path, content
    std::optional<uint64_t> limit;
};

class CgroupLimit : public ::testing::TestWithParam<cgroup_case> {};

TEST_P(CgroupLimit, IsTheSmallestLimitOnThePath) {
    const cgroup_case& c = GetParam();
    fake_root root;
    if (c.proc_cgroup) root.write("/proc/self/cgroup", c.proc_cgroup);
    if (c.mountinfo) root.write("/proc/self/mountinfo", c.mountinfo);
    for (const auto& [path, text] : c.files) root.write(path, text);
    // Only the files of the case exist under the fake root, so the limit is found from them alone.
    EXPECT_EQ(trs::cgroup_memory_limit(root.path()), c.limit);
}

// The v2 cases show the smallest limit along the path winning: a 2 GiB leaf under a "max" parent
// gives 2 GiB, while a "max" leaf under a 1 GiB parent gives 1 GiB. In the v1 case whose mount
// root field is /docker/abc, the limit file sits directly at the mount point. The very large v1
// value, a "max" everywhere, absent proc files and a non-numeric value all yield nullopt. Each
// instance is named by its name field.
INSTANTIATE_TEST_SUITE_P(
    Versions, CgroupLimit,
    ::testing::Values(
        cgroup_case{"v2_leaf_limit",
                    "0::/user.slice/run-1.scope\n",
                    v2_mount,
                    {{"/sys/fs/cgroup/user.slice/run-1.scope/memory.max", "2147483648\n"},
                     {"/sys/fs/cgroup/user.slice/memory.max", "max\n"}},
                    2147483648u},
        cgroup_case{"v2_parent_limit_below_max_leaf",
                    "0::/user.slice/run-1.scope\n",
                    v2_mount,
                    {{"/sys/fs/cgroup/user.slice/run-1.scope/memory.max", "max\n"},
                     {"/sys/fs/cgroup/user.slice/memory.max", "1073741824\n"}},
                    1073741824u},
        cgroup_case{"v2_max_everywhere", "0::/a\n", v2_mount, {{"/sys/fs/cgroup/a/memory.max", "max\n"}}, std::nullopt},
        cgroup_case{
            "v2_namespace_root", "0::/\n", v2_mount, {{"/sys/fs/cgroup/memory.max", "536870912\n"}}, 536870912u},
        cgroup_case{"v1_memory_controller",
                    "12:cpu,cpuacct:/docker/abc\n9:memory:/docker/abc\n",
                    v1_mounts,
                    {{"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "3221225472\n"},
                     {"/sys/fs/cgroup/cpu,cpuacct/docker/abc/memory.limit_in_bytes", "1\n"}},
                    3221225472u},
        cgroup_case{"v1_unlimited",
                    "9:memory:/docker/abc\n",
                    v1_mounts,
                    {{"/sys/fs/cgroup/memory/docker/abc/memory.limit_in_bytes", "9223372036854771712\n"}},
                    std::nullopt},
        cgroup_case{"v1_mount_of_the_cgroup_itself",
                    "9:memory:/docker/abc\n",
                    "33 25 0:29 /docker/abc /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n",
                    {{"/sys/fs/cgroup/memory/memory.limit_in_bytes", "734003200\n"}},
                    734003200u},
        cgroup_case{"no_proc_files", nullptr, nullptr, {}, std::nullopt},
        cgroup_case{
            "unreadable_value", "0::/a\n", v2_mount, {{"/sys/fs/cgroup/a/memory.max", "lots\n"}}, std::nullopt}),
    [](const auto& row) { return std::string(row.param.name); });

TEST(MemoryBudget, DefaultLeavesAReserveForTheRestOfTheProcess) {
    struct row {
        uint64_t usable, budget;
    };
    // From the rows: 512 MiB gives 256 MiB and 2 GiB gives 1 GiB, half of it, while 8 GiB gives 6
    // GiB and 24 GiB gives 18 GiB, three quarters.
    for (const row r : {row{2 * gibibyte, 1 * gibibyte}, row{8 * gibibyte, 6 * gibibyte},
                        row{24 * gibibyte, 18 * gibibyte}, row{512 * mebibyte, 256 * mebibyte}})
        EXPECT_EQ(trs::default_budget_for(r.usable), r.budget) << r.usable;
    EXPECT_GT(trs::system_default_budget(), 0u);
    EXPECT_LT(trs::system_default_budget(), trs::physical_memory());
}

TEST(MemoryBudget, StoresChargeTheirBlocksAndReleaseThemWhenFreed) {
    // The budget is process-wide and other stores may hold charges, so every figure is measured
    // against `before` rather than taken as an absolute value.
    auto& budget = trs::memory_budget::instance();
    const uint64_t before = budget.used();
    {
        trs::store s;
        const uint64_t opened = budget.used();
        EXPECT_GT(opened, before) << "the first chunk's block is charged";
        // 64 KiB of one-slice records: many blocks of chunks.
        for (int64_t i = 1; i <= 65536; ++i) s.append(i, uint8_t(i & 1));
        // Each of the 65536 records takes at least one slice byte, so at least 65536 bytes are
        // charged, and never more than the store reports holding.
        const uint64_t grown = budget.used() - before;
        EXPECT_GE(grown, 65536u);
        EXPECT_LE(grown, s.memory_bytes()) << "what is charged is held by the store";
        s.clear();
        EXPECT_EQ(budget.used(), opened) << "a cleared store holds one block again";
    }
    // Destroying the store releases its last block as well.
    EXPECT_EQ(budget.used(), before);
}

TEST(MemoryBudget, LimitIsFixedWhileCapturesRunAndReachedEndsThemAll) {
    uint64_t system_default = 100;
    // The lambda captures system_default by reference, so the change made further down is seen
    // when the next scope opens.
    trs::memory_budget budget([&] { return system_default; });
    EXPECT_EQ(budget.limit(), 100u) << "the default it would apply";
    EXPECT_FALSE(budget.reached()) << "never reached while no capture runs";
    // Used is now 150, above the default of 100, yet nothing is reached because no scope is open.
    budget.charge(150);
    EXPECT_FALSE(budget.reached());

    ASSERT_TRUE(budget.set_limit(1000));
    EXPECT_EQ(budget.limit(), 1000u);
    {
        // Each scope stands for one running capture; the limit is fixed when the scope opens.
        trs::memory_budget::scope first(budget);
        trs::memory_budget::scope second(budget);
        EXPECT_EQ(first.limit(), 1000u);
        EXPECT_FALSE(budget.set_limit(5)) << "refused while a capture runs";
        EXPECT_EQ(budget.limit(), 1000u);
        EXPECT_FALSE(budget.reached());
        budget.charge(850);
        // 150 + 850 = 1000 meets the limit of 1000. After the release used is 500, yet the mark
        // stays set as long as these scopes live.
        EXPECT_TRUE(budget.reached());
        budget.release(500);  // one capture cuts its stores to length
        EXPECT_TRUE(budget.reached()) << "the other capture still ends";
    }
    EXPECT_FALSE(budget.reached());
    {
        trs::memory_budget::scope next(budget);
        EXPECT_FALSE(budget.reached()) << "a new capture starts afresh";
    }
    ASSERT_TRUE(budget.set_limit(0));
    system_default = 300;
    // The default is read when the scope opens, so 300 applies. Used is 150 + 850 − 500 = 500,
    // which is not below 300, so the limit is reached at once.
    trs::memory_budget::scope by_default(budget);
    EXPECT_EQ(by_default.limit(), 300u) << "0 brings the default back, derived when the capture starts";
    EXPECT_TRUE(budget.reached());
}

}  // namespace
