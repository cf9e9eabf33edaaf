#pragma once
// Memory for one column of a bulk read: anonymous pages of its own that grow
// by remapping, so that what is written moves along instead of being copied,
// and that ask for huge pages (one fault per 2 MiB written, not per 4 KiB).
// Traced by tracemalloc like NumPy's own arrays. Any thread may fill and
// resize it; handing it to NumPy needs the GIL.
#include <pybind11/numpy.h>

#include <cstddef>
#include <cstring>
#include <memory>

namespace orvel_py {

class mapped_column {
public:
    // At least `bytes`, in whole pages (one at least). Throws std::bad_alloc
    // when the system refuses.
    explicit mapped_column(std::size_t bytes);
    ~mapped_column();
    mapped_column(mapped_column&& other) noexcept;
    mapped_column(const mapped_column&) = delete;
    mapped_column& operator=(const mapped_column&) = delete;
    mapped_column& operator=(mapped_column&&) = delete;

    void* data() const { return data_; }
    std::size_t size() const { return bytes_; }
    // Grows to `bytes` at least, keeping the contents; the memory may move.
    // Growing out of less than a huge page takes a huge page at least.
    // Throws std::bad_alloc.
    void reserve(std::size_t bytes);
    // Cuts to `bytes` in whole pages, in place.
    void shrink_to(std::size_t bytes);

    // A one-dimensional array of the first `count` elements. A column of
    // 256 KiB and more goes as it is: the array owns the memory from then on
    // and unmaps it when it goes (this column is left empty). A smaller one
    // is copied into NumPy's own memory, which wastes no page and no mapping
    // on each of many small results. Needs the GIL.
    template <typename T>
    pybind11::array_t<T> release_as_array(std::size_t count) {
        if (bytes_ < (std::size_t(256) << 10)) {
            pybind11::array_t<T> copy{pybind11::ssize_t(count)};
            std::memcpy(copy.mutable_data(), data_, count * sizeof(T));
            return copy;
        }
        auto owner = std::make_unique<mapped_column>(std::move(*this));
        pybind11::capsule unmap_with_array(owner.get(), [](void* p) { delete static_cast<mapped_column*>(p); });
        const T* first = static_cast<const T*>(owner.release()->data());
        return pybind11::array_t<T>({pybind11::ssize_t(count)}, {pybind11::ssize_t(sizeof(T))}, first,
                                    unmap_with_array);
    }

private:
    void remap(std::size_t bytes);

    void* data_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace orvel_py
