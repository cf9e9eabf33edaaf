#include "features/trs/memory_budget.h"

#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace trs {

namespace {

// cgroup v1 writes "no limit" as the largest page-aligned signed 64-bit
// value; anything from here on is no limit in practice.
constexpr uint64_t no_limit_from = uint64_t(1) << 62;

std::vector<std::string> split(std::string_view text, char separator) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = text.find(separator, start);
        parts.emplace_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) return parts;
        start = end + 1;
    }
}

std::optional<std::string> first_line(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::string line;
    if (!in || !std::getline(in, line)) return std::nullopt;
    return line;
}

// A limit file's value: a number of bytes, or nullopt for "max", a value
// meaning no limit, or anything unreadable.
std::optional<uint64_t> limit_in(const std::filesystem::path& file) {
    const std::optional<std::string> line = first_line(file);
    if (!line) return std::nullopt;
    std::string_view text = *line;
    while (!text.empty() && (text.back() == ' ' || text.back() == '\r')) text.remove_suffix(1);
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value >= no_limit_from) return std::nullopt;
    return value;
}

// A path from /proc files, under `root`.
std::filesystem::path under(const std::filesystem::path& root, std::string_view absolute) {
    std::filesystem::path p = root;
    p /= std::filesystem::path(absolute).relative_path();
    return p;
}

// One cgroup file system mounted on the machine.
struct cgroup_mount {
    bool v2 = false;
    bool memory = false;  // v1: carries the memory controller
    std::string root;     // the cgroup path its mount point shows
    std::string point;    // where it is mounted
};

std::vector<cgroup_mount> cgroup_mounts(const std::filesystem::path& root) {
    std::vector<cgroup_mount> mounts;
    std::ifstream in(under(root, "/proc/self/mountinfo"));
    std::string line;
    while (std::getline(in, line)) {
        // "id parent major:minor root point options [optional...] - type source super-options"
        std::istringstream fields(line);
        std::vector<std::string> f;
        for (std::string w; fields >> w;) f.push_back(w);
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || f.end() - dash < 2) continue;
        const std::string& type = dash[1];
        cgroup_mount m;
        if (type == "cgroup2") {
            m.v2 = true;
        } else if (type == "cgroup") {
            if (f.end() - dash < 4) continue;
            for (const std::string& option : split(dash[3], ','))
                if (option == "memory") m.memory = true;
            if (!m.memory) continue;
        } else {
            continue;
        }
        m.root = f[3];
        m.point = f[4];
        mounts.push_back(std::move(m));
    }
    return mounts;
}

// The smallest limit in `file_name` from the cgroup directory of `path` up to
// the mount's top.
std::optional<uint64_t> smallest_on_path(const std::filesystem::path& root, const cgroup_mount& m, std::string path,
                                         const char* file_name) {
    // The mount shows the hierarchy from m.root on: the process's path lies
    // below it (without a cgroup namespace), or is given relative to it.
    if (m.root != "/" && path.starts_with(m.root) && (path.size() == m.root.size() || path[m.root.size()] == '/'))
        path = path.substr(m.root.size());
    const std::filesystem::path top = under(root, m.point);
    std::filesystem::path rel = std::filesystem::path(path).relative_path().lexically_normal();
    // A cgroup outside the mount's view (another namespace): its top only.
    if (rel.native().starts_with("..")) rel.clear();
    std::optional<uint64_t> smallest;
    for (;;) {
        const std::filesystem::path dir = rel.empty() || rel == "." ? top : top / rel;
        if (const auto v = limit_in(dir / file_name)) smallest = smallest ? std::min(*smallest, *v) : *v;
        if (rel.empty() || rel == ".") break;
        rel = rel.parent_path();
    }
    return smallest;
}

}  // namespace

std::optional<uint64_t> cgroup_memory_limit(const std::filesystem::path& root) {
    std::ifstream in(under(root, "/proc/self/cgroup"));
    if (!in) return std::nullopt;
    const std::vector<cgroup_mount> mounts = cgroup_mounts(root);
    std::optional<uint64_t> smallest;
    const auto take = [&](std::optional<uint64_t> v) {
        if (v) smallest = smallest ? std::min(*smallest, *v) : *v;
    };
    std::string line;
    while (std::getline(in, line)) {
        // "hierarchy-id:controllers:path"; the path may itself hold ':'.
        const std::size_t a = line.find(':');
        const std::size_t b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string id = line.substr(0, a);
        const std::string controllers = line.substr(a + 1, b - a - 1);
        const std::string path = line.substr(b + 1);
        if (id == "0" && controllers.empty()) {
            for (const cgroup_mount& m : mounts)
                if (m.v2) take(smallest_on_path(root, m, path, "memory.max"));
        } else {
            const std::vector<std::string> names = split(controllers, ',');
            if (std::find(names.begin(), names.end(), "memory") == names.end()) continue;
            for (const cgroup_mount& m : mounts)
                if (!m.v2 && m.memory) take(smallest_on_path(root, m, path, "memory.limit_in_bytes"));
        }
    }
    return smallest;
}

uint64_t physical_memory() {
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    if (pages <= 0 || page <= 0) return 0;
    return uint64_t(pages) * uint64_t(page);
}

uint64_t default_budget_for(uint64_t usable) {
    const uint64_t reserve = std::max(usable / 4, std::min(gibibyte, usable / 2));
    return usable - reserve;
}

uint64_t system_default_budget() {
    uint64_t usable = physical_memory();
    if (const auto cgroup = cgroup_memory_limit(); cgroup && (usable == 0 || *cgroup < usable)) usable = *cgroup;
    // Without either figure, a budget that still ends a capture before a
    // small machine runs out.
    if (usable == 0) usable = 2 * gibibyte;
    return default_budget_for(usable);
}

memory_budget::memory_budget(default_fn default_limit) : default_limit_(std::move(default_limit)) {}

memory_budget& memory_budget::instance() {
    // Never destroyed: stores of static objects may still release their
    // blocks while the process exits.
    static memory_budget* const budget = new memory_budget();
    return *budget;
}

bool memory_budget::set_limit(uint64_t bytes) {
    kor::lock_guard lock(mutex_);
    if (captures_ != 0) return false;
    set_ = bytes;
    return true;
}

uint64_t memory_budget::limit_set() const {
    kor::lock_guard lock(mutex_);
    return set_;
}

uint64_t memory_budget::limit() const {
    kor::lock_guard lock(mutex_);
    if (captures_ != 0) return in_force_.load(std::memory_order_relaxed);
    return set_ != 0 ? set_ : default_limit_();
}

bool memory_budget::capturing() const {
    kor::lock_guard lock(mutex_);
    return captures_ != 0;
}

bool memory_budget::reached() noexcept {
    if (reached_.load(std::memory_order_acquire)) return true;
    if (used_.load(std::memory_order_relaxed) < in_force_.load(std::memory_order_relaxed)) return false;
    reached_.store(true, std::memory_order_release);
    return true;
}

uint64_t memory_budget::begin_capture() {
    kor::lock_guard lock(mutex_);
    if (captures_++ == 0) {
        reached_.store(false, std::memory_order_release);
        in_force_.store(set_ != 0 ? set_ : default_limit_(), std::memory_order_relaxed);
    }
    return in_force_.load(std::memory_order_relaxed);
}

void memory_budget::end_capture() {
    kor::lock_guard lock(mutex_);
    if (--captures_ == 0) {
        in_force_.store(UINT64_MAX, std::memory_order_relaxed);
        reached_.store(false, std::memory_order_release);
    }
}

memory_budget::scope::scope(memory_budget& budget) : budget_(budget), limit_(budget.begin_capture()) {}

memory_budget::scope::~scope() { budget_.end_capture(); }

}  // namespace trs
