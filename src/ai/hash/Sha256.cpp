/*
 * Computes SHA-256 over bytes that arrive in pieces of any size. update completes a partly filled
 * buffer first, compresses whole blocks straight from the input and keeps the remainder; finish
 * adds the padding and the bit length and writes out the state, and hex builds its text on finish.
 * Blocks go through compress, which picks the processor's SHA instructions or the portable rounds,
 * both working on the same eight state words. Between updates the buffer holds at most 63 bytes,
 * which finish relies on.
 */
#include "ai/hash/Sha256.h"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define TORVALUNE_SHA_EXTENSIONS 1
#endif

namespace torvalune::studio {
namespace {

constexpr std::uint32_t roundConstants[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u,
};

// n must lie between 1 and 31, because a shift by 32 is undefined; the rounds use 2 to 25.
constexpr std::uint32_t rotr(std::uint32_t x, int n) noexcept
{
    return (x >> n) | (x << (32 - n));
}

#if defined(TORVALUNE_SHA_EXTENSIONS)
// The processor has the SHA extensions and the SSSE3 and SSE4.1 shuffles they are used with.
bool hasShaExtensions() noexcept
{
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0 || (c & bit_SSSE3) == 0 || (c & bit_SSE4_1) == 0)
        return false;
    // Leaf 7 does not exist on older processors; the call then returns 0 and the portable rounds
    // are used.
    if (__get_cpuid_count(7, 0, &a, &b, &c, &d) == 0)
        return false;
    return (b & bit_SHA) != 0;
}

// The 64 rounds over each block with the state held as ABEF and CDGH, four rounds a step.
__attribute__((target("sha,ssse3,sse4.1"))) void compressWithShaExtensions(std::uint32_t* state,
                                                                            const std::uint8_t* blocks,
                                                                            std::size_t count) noexcept
{
    // Reverses the bytes in each 32-bit lane, since message words are big-endian: bytes 61 62 63
    // 80 become 0x61626380.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bLL, 0x0405060700010203LL);
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1); // CDAB
    __m128i state1 = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B); // EFGH
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);    // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);         // CDGH

    for (std::size_t block = 0; block < count; ++block, blocks += 64)
    {
        // Kept for the addition after the 64 rounds, which chains this block to the ones before
        // it.
        const __m128i abef = state0;
        const __m128i cdgh = state1;
        __m128i w[4];
        for (int g = 0; g < 16; ++g)
        {
            // The four vectors form a ring of the last 16 schedule words. From g = 4 on, the slot
            // still holds the words 16 back and is overwritten with the new ones: at g = 4, W0 to
            // W3 become W16 to W19, and the 4-byte alignr supplies W9 to W12, the words 7 back.
            __m128i& words = w[g % 4];
            if (g < 4)
                words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byteSwap);
            else
                words = _mm_sha256msg2_epu32(
                    _mm_add_epi32(_mm_sha256msg1_epu32(words, w[(g + 1) % 4]), _mm_alignr_epi8(w[(g + 3) % 4], w[(g + 2) % 4], 4)),
                    w[(g + 3) % 4]);
            __m128i message = _mm_add_epi32(words, _mm_loadu_si128(reinterpret_cast<const __m128i*>(roundConstants + 4 * g)));
            // Each instruction does two rounds with the two low lanes of message and returns the
            // new ABEF, while the old ABEF serves as the new CDGH. The two variables therefore
            // swap roles here and swap back in the second call, after the shuffle has brought the
            // high lanes down.
            state1 = _mm_sha256rnds2_epu32(state1, state0, message);
            message = _mm_shuffle_epi32(message, 0x0E);
            state0 = _mm_sha256rnds2_epu32(state0, state1, message);
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }

    // Back to the a to h order in memory that compressPortable and finish expect.
    tmp = _mm_shuffle_epi32(state0, 0x1B);               // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);            // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);         // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);            // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}
#endif

} // namespace

Sha256::Sha256(bool shaInstructions) noexcept
{
#if defined(TORVALUNE_SHA_EXTENSIONS)
    // The processor is queried once, on the first construction, and the answer is shared by later
    // objects.
    static const bool available = hasShaExtensions();
    shaInstructions_ = shaInstructions && available;
#else
    (void)shaInstructions;
#endif
}

void Sha256::compress(const std::uint8_t* blocks, std::size_t count) noexcept
{
#if defined(TORVALUNE_SHA_EXTENSIONS)
    if (shaInstructions_)
    {
        compressWithShaExtensions(state_.data(), blocks, count);
        return;
    }
#endif
    for (std::size_t i = 0; i < count; ++i)
        compressPortable(blocks + 64 * i);
}

void Sha256::update(const void* bytes, std::size_t count) noexcept
{
    // Returns before bytes is touched, so an empty feed may pass a null pointer.
    if (count == 0)
        return;
    const auto* in = static_cast<const std::uint8_t*>(bytes);
    total_ += count;
    // With 60 bytes buffered and 70 fed, 4 complete the buffer, 64 are compressed in place and 2
    // are kept.
    if (buffered_ > 0)
    {
        const std::size_t take = std::min(count, buffer_.size() - buffered_);
        std::memcpy(buffer_.data() + buffered_, in, take);
        buffered_ += take;
        in += take;
        count -= take;
        if (buffered_ < buffer_.size())
            return;
        // A full buffer is compressed at once instead of waiting for more input, so finish has
        // room for its marker byte.
        compress(buffer_.data(), 1);
        buffered_ = 0;
    }
    // Whole blocks straight from the caller's bytes, without copying.
    if (count >= 64)
    {
        compress(in, count / 64);
        in += count / 64 * 64;
        count %= 64;
    }
    if (count > 0)
    {
        std::memcpy(buffer_.data(), in, count);
        buffered_ = count;
    }
}

void Sha256::finish(std::uint8_t digest[32]) noexcept
{
    const std::uint64_t bits = total_ * 8;
    buffer_[buffered_++] = 0x80;
    // The length takes the last 8 bytes. 55 buffered bytes plus the marker make 56 and still fit;
    // 56 make 57, so this block is filled with zeros and the length goes into another.
    if (buffered_ > 56)
    {
        std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.end(), 0);
        compress(buffer_.data(), 1);
        buffered_ = 0;
    }
    std::fill(buffer_.begin() + static_cast<std::ptrdiff_t>(buffered_), buffer_.begin() + 56, 0);
    // Big-endian bit count: for 3 bytes fed it is 24, so only the last byte is nonzero, 0x18.
    for (int i = 0; i < 8; ++i)
        buffer_[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
    compress(buffer_.data(), 1);
    // state_ and total_ are not reset, so an object yields one digest, through either finish or
    // hex.
    buffered_ = 0;
    for (int i = 0; i < 8; ++i)
        for (int j = 0; j < 4; ++j)
            digest[4 * i + j] = static_cast<std::uint8_t>(state_[i] >> (24 - 8 * j));
}

std::string Sha256::hex(std::size_t n)
{
    static constexpr char digits[] = "0123456789abcdef";
    std::uint8_t digest[32];
    finish(digest);
    // Caps the text at 64 characters; n = 4 gives 8, and n = 0 gives an empty string but still
    // finishes the hash.
    n = std::min<std::size_t>(n, 32);
    std::string text(2 * n, '0');
    for (std::size_t i = 0; i < n; ++i)
    {
        text[2 * i] = digits[digest[i] >> 4];
        text[2 * i + 1] = digits[digest[i] & 0x0F];
    }
    return text;
}

void Sha256::compressPortable(const std::uint8_t block[64]) noexcept
{
    std::uint32_t w[64];
    // Each byte is widened to unsigned 32 bits before shifting; as a promoted int, a byte of 0x80
    // or more would reach the sign bit at << 24.
    for (int i = 0; i < 16; ++i)
        w[i] = (std::uint32_t{block[4 * i]} << 24) | (std::uint32_t{block[4 * i + 1]} << 16)
               | (std::uint32_t{block[4 * i + 2]} << 8) | std::uint32_t{block[4 * i + 3]};
    for (int i = 16; i < 64; ++i)
    {
        const std::uint32_t s0 = rotr(w[i - 15], 7) ^ rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        const std::uint32_t s1 = rotr(w[i - 2], 17) ^ rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }

    std::uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3];
    std::uint32_t e = state_[4], f = state_[5], g = state_[6], h = state_[7];
    for (int i = 0; i < 64; ++i)
    {
        const std::uint32_t t1 = h + (rotr(e, 6) ^ rotr(e, 11) ^ rotr(e, 25)) + ((e & f) ^ (~e & g))
                                 + roundConstants[i] + w[i];
        const std::uint32_t t2 = (rotr(a, 2) ^ rotr(a, 13) ^ rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The shift runs from h down to a so that each variable takes its neighbour's old value;
        // t1 and t2 are computed beforehand because they read the old ones too.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    state_[0] += a;
    state_[1] += b;
    state_[2] += c;
    state_[3] += d;
    state_[4] += e;
    state_[5] += f;
    state_[6] += g;
    state_[7] += h;
}

} // namespace torvalune::studio
