#pragma once
// SHA-256 through mbed TLS's message-digest interface. The firmware update
// leaves the digest of every installed image in a signature file beside it.
#include <array>
#include <cstdint>
#include <span>

namespace kor::mbedtls {

inline constexpr std::size_t sha256_size = 32;
using sha256_digest = std::array<uint8_t, sha256_size>;

// SHA-256 of `data`. A failing digest step is a contract failure: with a
// digest type compiled into the library none of them can fail.
sha256_digest sha256(std::span<const uint8_t> data);

}  // namespace kor::mbedtls
