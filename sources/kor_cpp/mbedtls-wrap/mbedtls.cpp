/*
 * Computes SHA-256 in one pass through mbed TLS's generic message-digest calls. A small owner
 * class frees the context on every exit path, including a contract throw in the middle of the
 * computation.
 */
#include "kor_cpp/mbedtls-wrap/mbedtls.h"

#include <mbedtls/md.h>

#include "kor_cpp/utils/contract.h"

namespace kor::mbedtls {

namespace {

// Owns one message-digest context for the span of a computation.
class md_context {
public:
    md_context() { mbedtls_md_init(&ctx_); }
    ~md_context() { mbedtls_md_free(&ctx_); }
    md_context(const md_context&) = delete;
    md_context& operator=(const md_context&) = delete;
    mbedtls_md_context_t* get() { return &ctx_; }

private:
    mbedtls_md_context_t ctx_;
};

}  // namespace

sha256_digest sha256(std::span<const uint8_t> data) {
    const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
    KOR_CONTRACT(info != nullptr);
    KOR_CONTRACT(mbedtls_md_get_size(info) == sha256_size);

    md_context ctx;
    sha256_digest digest{};
    // The last argument 0 asks for a plain digest, without HMAC.
    if (mbedtls_md_setup(ctx.get(), info, 0) != 0) KOR_CONTRACT(false);
    if (mbedtls_md_starts(ctx.get()) != 0) KOR_CONTRACT(false);
    // Empty input skips the update step. Starting and finishing alone give the digest of zero
    // bytes.
    if (!data.empty() && mbedtls_md_update(ctx.get(), data.data(), data.size()) != 0) KOR_CONTRACT(false);
    if (mbedtls_md_finish(ctx.get(), digest.data()) != 0) KOR_CONTRACT(false);
    return digest;
}

}  // namespace kor::mbedtls
