#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace torvalune::studio {

// Incremental SHA-256 (FIPS 180-4); names model files and cached chunks by their content.
class Sha256
{
public:
    // With `shaInstructions` the blocks go through the processor's SHA extensions where it has
    // them (same digests); false keeps the portable rounds (a test seam).
    explicit Sha256(bool shaInstructions = true) noexcept;

    // Feeds `count` bytes; any count, in any number of calls.
    void update(const void* bytes, std::size_t count) noexcept;

    // Pads, processes the last block(s) and writes the 32-byte digest. Finishes the hash: feed
    // nothing more afterwards.
    void finish(std::uint8_t digest[32]) noexcept;

    // Finishes and gives the first min(n, 32) digest bytes as lower-case hex, two digits a byte.
    std::string hex(std::size_t n);

private:
    // `count` consecutive 64-byte blocks.
    void compress(const std::uint8_t* blocks, std::size_t count) noexcept;
    void compressPortable(const std::uint8_t block[64]) noexcept;

    bool shaInstructions_ = false;

    std::array<std::uint32_t, 8> state_ = {0x6a09e667u, 0xbb67ae85u, 0x3c6ef372u, 0xa54ff53au,
                                           0x510e527fu, 0x9b05688cu, 0x1f83d9abu, 0x5be0cd19u};
    std::array<std::uint8_t, 64> buffer_{};
    std::size_t buffered_ = 0;
    std::uint64_t total_ = 0; // bytes fed
};

} // namespace torvalune::studio
