#pragma once
#include <cstdint>
#include <exception>

namespace kor_com {

// Packet-protocol failure. Code 1: no handler registered for the endpoint.
class except : public std::exception {
public:
    static constexpr int32_t unknown_endpoint = 1;

    explicit except(int32_t code) : code_(code) {}
    int32_t code() const { return code_; }
    const char* what() const noexcept override { return "KORCOM Error"; }

private:
    int32_t code_;
};

}  // namespace kor_com
