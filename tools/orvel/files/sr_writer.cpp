// sigrok session file: a ZIP archive with "version", "metadata" and the logic
// samples in members "logic-1-1", "logic-1-2", ...
//
// libzip reads member data only when the archive is closed, so each chunk is a
// callback source that packs its samples from the shared timeline as libzip
// asks for them: nothing but one packing buffer is held in memory. libzip
// writes new members in the order they were added; the packer checks that
// each chunk starts where the previous one ended.
#include <zip.h>

#include <algorithm>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

#include "check.h"
#include "output_file.h"
#include "time_text.h"
#include "writers.h"

namespace capture_file {

namespace {

// Produces the capture's samples in order, `unit` bytes each, bit i = slot i.
class sample_packer {
public:
    sample_packer(const source_factory& open, size_t slots, uint64_t samples)
        : timeline_(open, slots, 0, samples), samples_(samples), unit_((slots + 7) / 8) {
        for (size_t i = 0; i < slots; ++i)
            if (timeline_.initial_levels()[i]) state_ |= uint64_t{1} << i;
        fetch();
    }
    size_t unit() const { return unit_; }
    // What made the sources fail while libzip was reading a chunk.
    std::exception_ptr failure;
    uint64_t position() const { return position_; }

    // Packs samples [position, position + count) into `out` (count * unit bytes).
    void pack(uint8_t* out, uint64_t count) {
        uint8_t word[8];
        while (count > 0) {
            std::memcpy(word, &state_, sizeof word);  // little-endian hosts only (x86-64, arm64)
            const uint64_t run = std::min(count, next_change_ - position_);
            for (uint64_t i = 0; i < run; ++i, out += unit_) std::memcpy(out, word, unit_);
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
            const uint64_t bit = uint64_t{1} << c.slot;
            state_ = c.level ? (state_ | bit) : (state_ & ~bit);
        }
        changes_.clear();
        if (position_ < samples_) fetch();
    }

    timeline timeline_;
    uint64_t samples_;
    size_t unit_;
    uint64_t state_ = 0;
    uint64_t position_ = 0;
    uint64_t next_change_ = 0;
    std::vector<change> changes_;
};

struct chunk_source {
    sample_packer* packer;
    uint64_t first;  // first sample of the chunk
    uint64_t count;  // samples in the chunk
    uint64_t done = 0;
    // Bytes of a sample that did not fit the previous read (libzip may ask for
    // any number of bytes, not whole samples).
    uint8_t carry[8];
    size_t carry_at = 0, carry_len = 0;
    zip_error_t error;
};

zip_int64_t chunk_callback(void* user, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* c = static_cast<chunk_source*>(user);
    switch (cmd) {
        case ZIP_SOURCE_OPEN:
            if (c->packer->position() != c->first || c->done != 0 || c->carry_len != 0) {
                zip_error_set(&c->error, ZIP_ER_INTERNAL, 0);
                return -1;
            }
            return 0;
        case ZIP_SOURCE_READ: {
            auto* out = static_cast<uint8_t*>(data);
            const size_t unit = c->packer->unit();
            size_t written = 0;
            try {
                while (written < len) {
                    if (c->carry_at < c->carry_len) {
                        const size_t n = std::min<size_t>(len - written, c->carry_len - c->carry_at);
                        std::memcpy(out + written, c->carry + c->carry_at, n);
                        c->carry_at += n;
                        written += n;
                        continue;
                    }
                    if (c->done == c->count) break;
                    const uint64_t whole = std::min<uint64_t>((len - written) / unit, c->count - c->done);
                    if (whole > 0) {
                        c->packer->pack(out + written, whole);
                        c->done += whole;
                        written += whole * unit;
                    } else {
                        c->packer->pack(c->carry, 1);
                        c->done += 1;
                        c->carry_at = 0;
                        c->carry_len = unit;
                    }
                }
            } catch (...) {
                c->packer->failure = std::current_exception();
                zip_error_set(&c->error, ZIP_ER_READ, EIO);
                return -1;
            }
            return static_cast<zip_int64_t>(written);
        }
        case ZIP_SOURCE_CLOSE:
            return 0;
        case ZIP_SOURCE_STAT: {
            auto* st = static_cast<zip_stat_t*>(data);
            zip_stat_init(st);
            st->size = c->count * c->packer->unit();
            st->valid |= ZIP_STAT_SIZE;
            return sizeof(zip_stat_t);
        }
        case ZIP_SOURCE_ERROR:
            return zip_error_to_data(&c->error, data, len);
        case ZIP_SOURCE_FREE:
            return 0;
        case ZIP_SOURCE_SUPPORTS:
            return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                                  ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
        default:
            zip_error_set(&c->error, ZIP_ER_OPNOTSUPP, 0);
            return -1;
    }
}

std::string ini_value(std::string s) {
    for (char& c : s)
        if (c == '\n' || c == '\r') c = ' ';
    return s;
}

std::string metadata_text(const capture_info& info, size_t unit) {
    std::string m = "[global]\nsigrok version=0.5.2\n\n[device 1]\ncapturefile=logic-1\n";
    m += "total probes=" + std::to_string(info.channels.size()) + "\n";
    m += "samplerate=" + rate_text(info.sample_rate) + "\n";
    m += "total analog=0\n";
    for (size_t i = 0; i < info.channels.size(); ++i)
        m += "probe" + std::to_string(i + 1) + "=" + ini_value(info.channels[i].name) + "\n";
    m += "unitsize=" + std::to_string(unit) + "\n";
    // This tool's own facts; sigrok skips sections it does not know.
    m += "\n[orvel]\nsamples=" + std::to_string(info.samples) + "\n";
    if (info.trigger) m += "trigger sample=" + std::to_string(*info.trigger) + "\n";
    if (!info.device.empty()) m += "device=" + ini_value(info.device) + "\n";
    m += std::string("short=") + (info.is_short() ? "1" : "0") + "\n";
    if (info.is_short()) m += "short reason=" + ini_value(info.short_reason) + "\n";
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

void write_sr(const std::filesystem::path& path, const capture_info& info, const source_factory& open,
              const sr_options& options) {
    check_info(info);
    if (info.channels.size() > 64) throw std::invalid_argument("sigrok session: at most 64 channels");
    sample_packer packer(open, info.channels.size(), info.samples);
    const size_t unit = packer.unit();
    const uint64_t per_chunk = std::max<uint64_t>(1, options.chunk_bytes / unit);
    const std::string metadata = metadata_text(info, unit);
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

    for (uint64_t first = 0; first < info.samples; first += per_chunk) {
        auto c = std::make_unique<chunk_source>();
        c->packer = &packer;
        c->first = first;
        c->count = std::min(per_chunk, info.samples - first);
        zip_error_init(&c->error);
        zip_source_t* src = zip_source_function(za.get(), chunk_callback, c.get());
        if (!src) zip_fail(path, "write", zip_get_error(za.get()));
        const std::string name = "logic-1-" + std::to_string(chunks.size() + 1);
        const zip_int64_t idx = zip_file_add(za.get(), name.c_str(), src, ZIP_FL_ENC_UTF_8);
        if (idx < 0) {
            zip_source_free(src);
            zip_fail(path, "write", zip_get_error(za.get()));
        }
        // Level 1: the sample words repeat a lot, so fast deflate still packs them well.
        zip_set_file_compression(za.get(), static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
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
