// SHA-256 through mbed TLS's message-digest interface, on the standard's
// test vectors.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "kor_cpp/mbedtls-wrap/mbedtls.h"

namespace {

// Each byte becomes two lowercase hex digits; the three-byte buffer holds both digits plus the
// null that snprintf always writes.
std::string hex(const kor::mbedtls::sha256_digest& d) {
    std::string out;
    char byte[3];
    for (uint8_t b : d) {
        std::snprintf(byte, sizeof byte, "%02x", b);
        out += byte;
    }
    return out;
}

std::string digest_of(const std::string& text) {
    // The characters are viewed as bytes in place, so the digest covers exactly text.size() bytes
    // and never a terminator; the empty string hashes zero bytes.
    return hex(kor::mbedtls::sha256(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size())));
}

TEST(sha256, matches_the_standard_test_vectors) {
    EXPECT_EQ(digest_of(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(digest_of("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_EQ(digest_of("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
}

}  // namespace
