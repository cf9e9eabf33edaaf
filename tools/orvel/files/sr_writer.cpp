// sigrok session file: a ZIP archive with "version", "metadata" and the logic
// samples in members "logic-1-1", "logic-1-2", ...
//
// libzip reads member data only when the archive is closed, in the order the
// members were added. Each chunk is a callback source handing libzip its
// samples already deflated: the calling thread packs chunks from the shared
// timeline a few ahead of libzip, and worker threads deflate them meanwhile
// (libdeflate), so only the chunks in flight are held in memory.
#include <libdeflate.h>
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <exception>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "check.h"
#include "output_file.h"
#include "time_text.h"
#include "writers.h"

namespace capture_file {

namespace {

// Produces the samples [begin, end) in order, `unit` bytes each, bit i = slot i.
class sample_packer {
public:
    sample_packer(const source_factory& open, size_t slots, uint64_t begin, uint64_t end)
        : timeline_(open, slots, begin, end),
          samples_(end),
          unit_((slots + 7) / 8),
          state_((slots + 63) / 64),
          position_(begin) {
        for (size_t i = 0; i < slots; ++i)
            if (timeline_.initial_levels()[i]) state_[i / 64] |= uint64_t{1} << (i % 64);
        fetch();
    }
    size_t unit() const { return unit_; }
    // What made the sources fail while libzip was reading a chunk.
    std::exception_ptr failure;
    uint64_t position() const { return position_; }

    // Bytes `out` must have past count * unit: each sample is stored as whole
    // 8-byte words, the next sample overwriting their spare bytes.
    size_t slack() const { return state_.size() * sizeof(uint64_t); }

    // Packs samples [position, position + count) into `out` (count * unit
    // bytes, plus slack() that may be overwritten).
    void pack(uint8_t* out, uint64_t count) {
        while (count > 0) {
            const uint64_t run = std::min(count, next_change_ - position_);
            if (run < 16) {
                // Short runs (most, on busy channels): fixed-size stores. Up
                // to 64 channels, one word per sample.
                if (state_.size() == 1) {
                    for (uint64_t i = 0; i < run; ++i, out += unit_)
                        std::memcpy(out, state_.data(), sizeof(uint64_t));  // little-endian hosts only
                } else {
                    for (uint64_t i = 0; i < run; ++i, out += unit_) std::memcpy(out, state_.data(), slack());
                }
            } else {
                // The first sample, then doubling copies of what is filled.
                const size_t bytes = run * unit_;
                std::memcpy(out, state_.data(), slack());
                for (size_t filled = unit_; filled < bytes;) {
                    const size_t n = std::min(filled, bytes - filled);
                    std::memcpy(out + filled, out, n);
                    filled += n;
                }
                out += bytes;
            }
            position_ += run;
            count -= run;
            if (position_ == next_change_) apply();
        }
    }

private:
    void fetch() {
        if (!timeline_.next(next_change_, changes_)) next_change_ = samples_;
    }
    void apply() {
        for (const change& c : changes_) {
            uint64_t& word = state_[c.slot / 64];
            const uint64_t bit = uint64_t{1} << (c.slot % 64);
            word = c.level ? (word | bit) : (word & ~bit);
        }
        changes_.clear();
        if (position_ < samples_) fetch();
    }

    timeline timeline_;
    uint64_t samples_;  // the end of the samples packed
    size_t unit_;
    std::vector<uint64_t> state_;  // the levels at position_, 64 slots a word, little-endian
    uint64_t position_;
    uint64_t next_change_ = 0;
    std::vector<change> changes_;
};

// A chunk's samples deflated, with what its zip entry records.
struct deflated_chunk {
    std::vector<uint8_t> data;
    uint64_t size = 0;  // bytes before deflating
    uint32_t crc = 0;
};

deflated_chunk deflate_chunk(std::vector<uint8_t> raw) {
    // Level 1: the sample words repeat a lot, so fast deflate still packs them well.
    std::unique_ptr<libdeflate_compressor, void (*)(libdeflate_compressor*)> compressor(libdeflate_alloc_compressor(1),
                                                                                        libdeflate_free_compressor);
    if (!compressor) throw std::bad_alloc();
    deflated_chunk out;
    out.size = raw.size();
    out.crc = libdeflate_crc32(0, raw.data(), raw.size());
    out.data.resize(libdeflate_deflate_compress_bound(compressor.get(), raw.size()));
    const size_t n =
        libdeflate_deflate_compress(compressor.get(), raw.data(), raw.size(), out.data.data(), out.data.size());
    if (n == 0) throw std::runtime_error("sigrok session: deflating a chunk failed");
    out.data.resize(n);
    return out;
}

// Packs chunks in order on the calling thread and deflates them on worker
// threads, keeping up to `ahead` chunks in flight.
class chunk_pipeline {
public:
    chunk_pipeline(sample_packer& packer, uint64_t samples, uint64_t per_chunk)
        : packer_(packer),
          samples_(samples),
          per_chunk_(per_chunk),
          ahead_(2 * std::max(1u, std::thread::hardware_concurrency())) {}
    ~chunk_pipeline() {
        for (auto& f : in_flight_)
            if (f.valid()) f.wait();
    }
    uint64_t chunk_count() const { return (samples_ + per_chunk_ - 1) / per_chunk_; }

    // Chunk `index`; chunks are taken once each, in order.
    deflated_chunk take(uint64_t index) {
        if (index != taken_) throw std::logic_error("sigrok session: chunks read out of order");
        while (in_flight_.size() < ahead_ && packed_ < chunk_count()) submit();
        deflated_chunk c = in_flight_.front().get();
        in_flight_.pop_front();
        ++taken_;
        return c;
    }

private:
    void submit() {
        const uint64_t count = std::min(per_chunk_, samples_ - packed_ * per_chunk_);
        std::vector<uint8_t> raw(count * packer_.unit() + packer_.slack());
        packer_.pack(raw.data(), count);
        raw.resize(count * packer_.unit());
        ++packed_;
        in_flight_.push_back(std::async(std::launch::async, deflate_chunk, std::move(raw)));
    }

    sample_packer& packer_;
    uint64_t samples_, per_chunk_;
    size_t ahead_;
    uint64_t packed_ = 0, taken_ = 0;
    std::deque<std::future<deflated_chunk>> in_flight_;
};

struct chunk_source {
    chunk_pipeline* pipeline;
    std::exception_ptr* failure;
    uint64_t index;
    bool ready = false;
    deflated_chunk chunk;
    size_t read = 0;
    zip_error_t error;

    bool fetch() {
        if (ready) return true;
        try {
            chunk = pipeline->take(index);
            ready = true;
            return true;
        } catch (...) {
            *failure = std::current_exception();
            zip_error_set(&error, ZIP_ER_READ, EIO);
            return false;
        }
    }
};

zip_int64_t chunk_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* c = static_cast<chunk_source*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            if (!c->fetch()) return -1;
            c->read = 0;
            return 0;
        case ZIP_SOURCE_READ: {
            const size_t n = std::min<size_t>(len, c->chunk.data.size() - c->read);
            std::memcpy(data, c->chunk.data.data() + c->read, n);
            c->read += n;
            return static_cast<zip_int64_t>(n);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            if (!c->fetch()) return -1;
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = c->chunk.size;
            st->comp_size = c->chunk.data.size();
            st->comp_method = ZIP_CM_DEFLATE;
            st->crc = c->chunk.crc;
            st->valid |= ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&c->error, data, len);
        case ZIP_SOURCE_FREE:
            c->chunk = {};
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&c->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

std::string metadata_text(const capture_info& info, const sr_extent& extent, size_t unit) {
    std::string m = "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n";
    m += "total probes=" + std::to_string(extent.slots.size()) + "\n";
    m += "samplerate=" + rate_text(info.sample_rate) + "\n";
    m += "total analog=0\n";
    for (size_t i = 0; i < extent.slots.size(); ++i)
        m += "probe" + std::to_string(i + 1) + "=" + one_line(info.channels[extent.slots[i]].name) + "\n";
    m += "unitsize=" + std::to_string(unit) + "\n";
    // This tool's own facts; sigrok skips sections it does not know. Sample
    // numbers count from the file's first sample.
    const sample_span w = extent.window;
    m += "\n[orvel]\nsamples=" + std::to_string(w.end - w.begin) + "\n";
    if (w.begin > 0) m += "first sample=" + std::to_string(w.begin) + "\n";
    if (info.trigger && *info.trigger >= w.begin && *info.trigger < w.end)
        m += "trigger sample=" + std::to_string(*info.trigger - w.begin) + "\n";
    if (!extent.left_out.empty()) m += "left out=" + one_line(slot_names(info, extent.left_out)) + "\n";
    if (!info.device.empty()) m += "device=" + one_line(info.device) + "\n";
    m += std::string("short=") + (info.is_short() ? "1" : "0") + "\n";
    if (info.is_short()) m += "short reason=" + one_line(info.short_reason) + "\n";
    return m;
}

struct archive_closer {
    void operator()(zip_t* z) const { zip_discard(z); }
};

[[noreturn]] void zip_fail(const std::filesystem::path& path, const char* what, zip_error_t* err) {
    const std::string text = err ? zip_error_strerror(err) : "unknown error";
    throw file_error("cannot " + std::string(what) + " " + path.string() + ": " + text);
}

}  // namespace

sr_extent sr_extent_of(const capture_info& info) {
    sr_extent e;
    e.window = {0, info.samples};
    for (size_t i = 0; i < info.channels.size(); ++i) {
        const sample_span h = info.held_span(i);
        if (h.empty()) {
            e.left_out.push_back(i);
            continue;
        }
        e.slots.push_back(i);
        e.window = {std::max(e.window.begin, h.begin), std::min(e.window.end, h.end)};
    }
    if (e.slots.empty()) e.window = {0, 0};
    return e;
}

void write_sr(const std::filesystem::path& path, const capture_info& info, const source_factory& open,
              const sr_options& options) {
    check_info(info);
    const sr_extent extent = sr_extent_of(info);
    if (extent.slots.empty())
        throw std::invalid_argument(
            "a sigrok session cannot show a level that was not captured, and no channel "
            "holds a sample (" +
            slot_names(info, extent.left_out) + ")");
    if (extent.window.empty())
        throw std::invalid_argument(
            "a sigrok session cannot show a level that was not captured, and the channels hold no sample in common");
    const source_factory kept = [&](size_t slot, uint64_t from) { return open(extent.slots[slot], from); };
    sample_packer packer(kept, extent.slots.size(), extent.window.begin, extent.window.end);
    const size_t unit = packer.unit();
    const uint64_t per_chunk = std::max<uint64_t>(1, options.chunk_bytes / unit);
    const std::string metadata = metadata_text(info, extent, unit);
    static const char version[] = "2";

    // Declared before the archive: discarding the archive frees the sources,
    // which still point at their chunk records.
    std::vector<std::unique_ptr<chunk_source>> chunks;
    int zerr = 0;
    std::unique_ptr<zip_t, archive_closer> za(zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr));
    if (!za) {
        zip_error_t e;
        zip_error_init_with_code(&e, zerr);
        zip_fail(path, "create", &e);
    }
    auto add_buffer = [&](const char* name, const void* data, size_t size, bool store) {
        zip_source_t* src = zip_source_buffer(za.get(), data, size, 0);
        if (!src) zip_fail(path, "write", zip_get_error(za.get()));
        const zip_int64_t idx = zip_file_add(za.get(), name, src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            zip_fail(path, "write", zip_get_error(za.get()));
        }
        if (store) zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    };
    add_buffer("version", version, 1, true);
    add_buffer("metadata", metadata.data(), metadata.size(), false);

    chunk_pipeline pipeline(packer, extent.window.end - extent.window.begin, per_chunk);
    for (uint64_t index = 0; index < pipeline.chunk_count(); ++index) {
        auto c = std::make_unique<chunk_source>();
        c->pipeline = &pipeline;
        c->failure = &packer.failure;
        c->index = index;
        zip_error_init(&c->error);
        zip_source_t* src = zip_source_function(za.get(), chunk_callback, c.get());
        if (!src) zip_fail(path, "write", zip_get_error(za.get()));
        const std::string name = "logic-1-" + std::to_string(index + 1);
        const zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            zip_fail(path, "write", zip_get_error(za.get()));
        }
        chunks.push_back(std::move(c));
    }
    if (zip_close(za.get()) != 0) {
        if (packer.failure) std::rethrow_exception(packer.failure);
        zip_fail(path, "write", zip_get_error(za.get()));
    }
    za.release();
    for (auto& c : chunks) zip_error_fini(&c->error);
}

}  // namespace capture_file
