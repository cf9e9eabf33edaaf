/*
 * Encodes an output program into per-group instruction streams and writes each stream to its
 * group's USB bridge. loading_vector packs each word into one 32-bit instruction, renumbers loop
 * starts by nesting depth, and splits the instruction into four tagged entries.
 * build_loading_vector publishes the result in buffer_, which send_to_device reads back for each
 * group, turns into little-endian bytes, and passes to write_program.
 */
#include "hw/orvel/internal/oci_loader.h"

#include <string>

#include "hw/exception.h"

namespace orvel {

oci_loader_t::oci_loader_t(communication& comm, const capabilities& caps) : comm_(comm), caps_(caps) {}

// The vector is built without the lock, so only the move into buffer_ is serialised.
void oci_loader_t::build_loading_vector(std::vector<oci::word>& words, uint8_t g) {
    std::vector<uint32_t> built = loading_vector(words, g);
    kor::lock_guard lock(buffer_mutex_);
    buffer_ = std::move(built);
}

std::vector<uint32_t> oci_loader_t::buffer() const {
    kor::lock_guard lock(buffer_mutex_);
    return buffer_;
}

std::vector<uint32_t> oci_loader_t::loading_vector(std::vector<oci::word>& words, uint8_t g) {
    if (g >= 4)
        throw hw::exception(hw::invalid_argument,
                            "output program for natural group " + std::to_string(g) + ": groups go from 0 to 3");
    std::vector<uint32_t> buffer;
    buffer.reserve(words.size() * 4);
    // no_loop is level 3, so (3 + 1) % 4 gives level 0 to the first loop start. Nested starts then
    // get 1 and 2, and a fourth reaches 3 and throws.
    uint8_t depth = oci::word::no_loop;  // level of the innermost open loop, counted in 8 bits
    for (std::size_t i = 0; i < words.size(); ++i) {
        oci::word& w = words[i];
        if (w.kind > oci::word::nop || w.loop_level > oci::word::no_loop)
            throw hw::exception(hw::invalid_argument, "output program word " + std::to_string(i) + ": kind " +
                                                          std::to_string(w.kind) + ", loop level " +
                                                          std::to_string(w.loop_level) + " unknown");
        // The kind goes in bits 30–31, the loop level in bits 28–29, and the pattern fields or the
        // loop count below them.
        uint32_t instruction = uint32_t(w.kind) << 30;
        if (w.kind == oci::word::pattern) {
            // Ticks use bits 0–8 and long_ticks bit 9. The group's channel k becomes bit 10+k,
            // read from the 128-bit levels at channel g*channels_per_group+k.
            instruction |= uint32_t(w.ticks & 0x1FF) | (uint32_t(w.long_ticks) << 9);
            for (unsigned k = 0; k < channels_per_group; ++k) {
                const unsigned ch = g * channels_per_group + k;
                if ((w.levels[ch / 32] >> (ch % 32)) & 1) instruction |= uint32_t(1) << (10 + k);
            }
            if (w.loop_level != oci::word::no_loop) {
                depth = uint8_t((depth + 1) % 4);
                // Level 3 means "no loop": a fourth nesting level cannot be expressed.
                if (depth == oci::word::no_loop)
                    throw hw::exception(hw::invalid_argument, "output program word " + std::to_string(i) +
                                                                  ": a fourth nesting level of loops");
                w.loop_level = depth;
            }
        } else if (w.kind == oci::word::loop_end) {
            instruction |= uint32_t(w.loop_count & 0x0FFFFFFF);
            // Closing depth 0 wraps the byte to 255, so the next loop start gives (255 + 1) % 4 =
            // 0 again. The loop_end word keeps its own loop_level.
            depth = uint8_t(depth - 1);
        }
        instruction |= uint32_t(w.loop_level) << 28;
        // Each entry carries one instruction byte, tagged with the word's index
        // (low 16 bits) and the byte's position.
        for (uint32_t k = 0; k < 4; ++k)
            buffer.push_back((uint32_t(uint16_t(i)) << 16) | (k << 14) | ((instruction >> (8 * k)) & 0xFF));
    }
    return buffer;
}

bool oci_loader_t::send_to_device(const std::vector<oci::word>& words) {
    // The size check comes before any bridge is touched. A later throw leaves earlier bridges
    // already holding the new program.
    if (words.size() > max_program_words) return false;
    for (uint8_t n = 0; n < caps_.groups_count; ++n) {
        // Each group gets a fresh copy, because build_loading_vector rewrites loop levels in its
        // argument.
        std::vector<oci::word> copy = words;
        build_loading_vector(copy, uint8_t(caps_.groups_count - 1 - n));
        const std::vector<uint32_t> entries = buffer();
        std::vector<uint8_t> bytes;
        bytes.reserve(entries.size() * 4);
        for (const uint32_t e : entries)
            for (unsigned k = 0; k < 4; ++k) bytes.push_back(uint8_t(e >> (8 * k)));
        write_program(n, bytes);
    }
    return true;
}

void oci_loader_t::write_program(std::size_t n, const std::vector<uint8_t>& bytes) {
    const std::string bridge = n < communication::bridge_serials.size()
                                   ? std::string("bridge ") + communication::bridge_serials[n]
                                   : "bridge " + std::to_string(n);
    auto group = comm_.usb_group(n);
    // Through the group: the write holds its write side, so the bridge is not
    // closed while the library still writes.
    uint64_t written = 0;
    const d3xx::err status = group->write(bytes, written, write_timeout_ms);
    const std::string counts = std::to_string(written) + " of " + std::to_string(bytes.size()) + " bytes";
    // Nothing written gives a write-failure error. A failure after a partial write gives a
    // short-write error with the library status. A short count reported as success throws
    // hw::exception.
    if (status != 0 && written == 0)
        communication::throw_usb_err(status, bridge + ": output program write failed, " + counts + " written");
    if (status != 0) communication::throw_usb_err(status, bridge + ": short write " + counts);
    if (written != bytes.size()) throw hw::exception(hw::not_responding, bridge + ": short write " + counts);
}

}  // namespace orvel
