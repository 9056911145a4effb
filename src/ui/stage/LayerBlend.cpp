#include "ui/stage/LayerBlend.h"

#include <algorithm>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

namespace torvalune::ui {

namespace {

// One pixel in the framework's form: two channels a 32-bit word, red and blue, then alpha and
// green; e is the source's factor (0x100 for a plain blend).
[[gnu::always_inline]] inline std::uint32_t one(std::uint32_t s, std::uint32_t d, std::uint32_t e)
{
    const auto mask = [](std::uint32_t v) { return (v >> 8) & 0x00ff00ffu; };
    const auto clamp = [&mask](std::uint32_t v) { return (v | (0x01000100u - mask(v))) & 0x00ff00ffu; };
    std::uint32_t rb = mask(e * (s & 0x00ff00ffu));
    std::uint32_t ag = mask(e * ((s >> 8) & 0x00ff00ffu));
    const std::uint32_t keep = 0x100u - (ag >> 16);
    rb += mask((d & 0x00ff00ffu) * keep);
    ag += mask(((d >> 8) & 0x00ff00ffu) * keep);
    return clamp(rb) | (clamp(ag) << 8);
}

#if defined(__SSE2__)
// Four pixels at once: channels as 16-bit lanes (blue, green, red, alpha), every product below
// 2^16, and packus saturating sums above 255 as the framework's clamp does.
[[gnu::always_inline]] inline __m128i blendFour(__m128i s, __m128i d, __m128i factor)
{
    const __m128i zero = _mm_setzero_si128();
    const __m128i full = _mm_set1_epi16(0x100);
    const auto half = [&](__m128i sh, __m128i dh) {
        const __m128i c = _mm_srli_epi16(_mm_mullo_epi16(sh, factor), 8);
        const __m128i a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(c, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
        return _mm_add_epi16(c, _mm_srli_epi16(_mm_mullo_epi16(dh, _mm_sub_epi16(full, a)), 8));
    };
    return _mm_packus_epi16(half(_mm_unpacklo_epi8(s, zero), _mm_unpacklo_epi8(d, zero)),
                            half(_mm_unpackhi_epi8(s, zero), _mm_unpackhi_epi8(d, zero)));
}

// Four destination pixels `at` under the source pixels s with factor e: transparent sources leave
// them as they are, and at a plain blend opaque ones replace them (the blend's own results).
[[gnu::always_inline]] inline void blendFourAt(std::uint32_t* at, __m128i s, __m128i factor, bool plain)
{
    const __m128i zero = _mm_setzero_si128();
    if (_mm_movemask_epi8(_mm_cmpeq_epi32(s, zero)) == 0xffff)
        return;
    const __m128i alpha = _mm_set1_epi32(static_cast<int>(0xff000000u));
    if (plain && _mm_movemask_epi8(_mm_cmpeq_epi32(_mm_and_si128(s, alpha), alpha)) == 0xffff)
    {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(at), s);
        return;
    }
    const __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(at), blendFour(s, d, factor));
}
#endif

#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__))
#define TORVALUNE_BLEND_AVX2 1
#define TORVALUNE_AVX2 gnu::always_inline, gnu::target("avx2")
// The helpers below are always inlined into the AVX2 loops, so the ABI of passing 256-bit values
// between differently compiled functions never arises.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wpsabi"
#endif
// Half of blendEight: four pixels' channels as 16-bit lanes.
[[TORVALUNE_AVX2]] inline __m256i blendHalf(__m256i sh, __m256i dh, __m256i factor)
{
    const __m256i c = _mm256_srli_epi16(_mm256_mullo_epi16(sh, factor), 8);
    const __m256i a = _mm256_shufflehi_epi16(_mm256_shufflelo_epi16(c, _MM_SHUFFLE(3, 3, 3, 3)), _MM_SHUFFLE(3, 3, 3, 3));
    return _mm256_add_epi16(c, _mm256_srli_epi16(_mm256_mullo_epi16(dh, _mm256_sub_epi16(_mm256_set1_epi16(0x100), a)), 8));
}

// Eight pixels at once: blendFour on both 128-bit lanes (the unpacks and the pack keep to their
// lane, so the pixels come back in order). `low` is the factor of pixels 0, 1, 4 and 5 (the
// unpacked low halves), `high` that of the others.
[[TORVALUNE_AVX2]] inline __m256i blendEight(__m256i s, __m256i d, __m256i low, __m256i high)
{
    const __m256i zero = _mm256_setzero_si256();
    return _mm256_packus_epi16(blendHalf(_mm256_unpacklo_epi8(s, zero), _mm256_unpacklo_epi8(d, zero), low),
                               blendHalf(_mm256_unpackhi_epi8(s, zero), _mm256_unpackhi_epi8(d, zero), high));
}

// blendFourAt for eight pixels.
[[TORVALUNE_AVX2]] inline void blendEightAt(std::uint32_t* at, __m256i s, __m256i low, __m256i high, bool plain)
{
    if (_mm256_testz_si256(s, s) != 0)
        return;
    const __m256i alpha = _mm256_set1_epi32(static_cast<int>(0xff000000u));
    if (plain && _mm256_movemask_epi8(_mm256_cmpeq_epi32(_mm256_and_si256(s, alpha), alpha)) == -1)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), s);
        return;
    }
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(at));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(at), blendEight(s, d, low, high));
}

// Lanes [0, count) of eight set, for the masked loads and stores of a row's last group: lanes
// left out are neither read nor written, and a zero source pixel blends to nothing anyway.
[[TORVALUNE_AVX2]] inline __m256i firstLanes(int count)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(count), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

// One row of blendOnto: n pixels, the first with factor `first` and the rest with `extra`.
[[gnu::target("avx2")]] void blendRowAvx2(std::uint32_t* out, const std::uint32_t* in, int n, std::uint32_t first,
                                          std::uint32_t extra)
{
    const __m256i factor = _mm256_set1_epi16(static_cast<short>(extra));
    const bool plain = first == 0x100 && extra == 0x100;
    // The row's first pixel takes `first`: the first four 16-bit lanes of the unpacked low half.
    const auto a = static_cast<short>(first), e = static_cast<short>(extra);
    __m256i low = _mm256_setr_epi16(a, a, a, a, e, e, e, e, e, e, e, e, e, e, e, e);
    int i = 0;
    for (; i + 8 <= n; i += 8)
    {
        blendEightAt(out + i, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i)), low, factor, plain);
        low = factor;
    }
    if (i == n)
        return;
    const __m256i lanes = firstLanes(n - i);
    auto* at = reinterpret_cast<int*>(out + i);
    const __m256i source = _mm256_maskload_epi32(reinterpret_cast<const int*>(in + i), lanes);
    _mm256_maskstore_epi32(at, lanes, blendEight(source, _mm256_maskload_epi32(at, lanes), low, factor));
}

// The doubled blend's destination pixels [x, x1) from an even x, eight (four layer pixels) at a
// time.
[[gnu::target("avx2")]] void blendDoubledRowAvx2(std::uint32_t* out, const std::uint32_t* in, int x, int x1)
{
    const __m256i factor = _mm256_set1_epi16(0x100);
    const __m256i twice = _mm256_setr_epi32(0, 0, 1, 1, 2, 2, 3, 3);
    for (; x + 8 <= x1; x += 8)
    {
        const __m128i four = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x / 2));
        blendEightAt(out + x, _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(four), twice), factor, factor, true);
    }
    if (x == x1)
        return;
    const int count = x1 - x;
    const __m128i four = _mm_maskload_epi32(reinterpret_cast<const int*>(in + x / 2),
                                            _mm256_castsi256_si128(firstLanes((count + 1) / 2)));
    const __m256i lanes = firstLanes(count);
    auto* at = reinterpret_cast<int*>(out + x);
    const __m256i source = _mm256_permutevar8x32_epi32(_mm256_castsi128_si256(four), twice);
    _mm256_maskstore_epi32(at, lanes, blendEight(source, _mm256_maskload_epi32(at, lanes), factor, factor));
}

// dropAlpha for whole groups of eight while eleven or more pixels are left (each store writes 32
// bytes of which the next keeps 24); returns where the groups stop.
[[gnu::target("avx2")]] int dropAlphaAvx2(const std::uint8_t* from, std::uint8_t* out, int count)
{
    const __m256i bytes = _mm256_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1, //
                                           0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
    const __m256i together = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
    int x = 0;
    for (; x + 11 <= count; x += 8)
    {
        const __m256i v = _mm256_shuffle_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(from + 4 * x)), bytes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 3 * x), _mm256_permutevar8x32_epi32(v, together));
    }
    return x;
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#undef TORVALUNE_AVX2
#endif

BlendPath widestPath() noexcept
{
#if defined(TORVALUNE_BLEND_AVX2)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx2"))
        return BlendPath::Avx2;
#endif
    return BlendPath::Sse2;
}

} // namespace

bool blendPathAvailable(BlendPath path) noexcept
{
    return static_cast<int>(path) <= static_cast<int>(blendPathInUse());
}

BlendPath blendPathInUse() noexcept
{
    static const BlendPath path = widestPath();
    return path;
}

void blendOnto(const juce::Image::BitmapData& dst, const juce::Image& image, int x, int y, std::uint32_t alpha, BlendPath path)
{
    if (!image.isValid() || alpha == 0)
        return;
    const juce::Image::BitmapData src(image, juce::Image::BitmapData::readOnly);
    if (src.pixelFormat != juce::Image::ARGB || dst.pixelFormat != juce::Image::ARGB)
        return;
    const int x0 = std::max(0, x), y0 = std::max(0, y);
    const int x1 = std::min(dst.width, x + src.width), y1 = std::min(dst.height, y + src.height);
    if (x0 >= x1 || y0 >= y1)
        return;
    // The framework's factors: alpha + 1 on a row's first pixel, (255 x (alpha + 1)) >> 8 on the
    // run after it, a plain blend once that reaches 0xfe.
    const std::uint32_t first = std::min<std::uint32_t>(alpha, 255u) + 1u;
    const std::uint32_t level = (255u * first) >> 8;
    const std::uint32_t extra = level >= 0xfe ? 0x100 : level;
    const int n = x1 - x0;
    const bool wide = path == BlendPath::Avx2 && blendPathAvailable(path);
    for (int row = y0; row < y1; ++row)
    {
        const auto* in = reinterpret_cast<const std::uint32_t*>(src.getLinePointer(row - y)) + (x0 - x);
        auto* out = reinterpret_cast<std::uint32_t*>(dst.getLinePointer(row)) + x0;
#if defined(TORVALUNE_BLEND_AVX2)
        if (wide)
        {
            blendRowAvx2(out, in, n, first, extra);
            continue;
        }
#endif
        out[0] = one(in[0], out[0], first);
        int i = 1;
#if defined(__SSE2__)
        const __m128i factor = _mm_set1_epi16(static_cast<short>(extra));
        for (; i + 4 <= n; i += 4)
            blendFourAt(out + i, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i)), factor, extra == 0x100);
#endif
        for (; i < n; ++i)
            out[i] = one(in[i], out[i], extra);
    }
}

void blendDoubledOnto(const juce::Image::BitmapData& dst, const juce::Image::BitmapData& layer, juce::Rectangle<int> area,
                      juce::Rectangle<int> clip, BlendPath path)
{
    if (layer.pixelFormat != juce::Image::ARGB || dst.pixelFormat != juce::Image::ARGB)
        return;
    area = area.getIntersection({layer.width, layer.height});
    const auto target = (area * 2).getIntersection(clip).getIntersection({dst.width, dst.height});
    if (target.isEmpty())
        return;
    const int x0 = target.getX(), x1 = target.getRight();
    const bool wide = path == BlendPath::Avx2 && blendPathAvailable(path);
    for (int row = target.getY(); row < target.getBottom(); ++row)
    {
        const auto* in = reinterpret_cast<const std::uint32_t*>(layer.getLinePointer(row / 2));
        auto* out = reinterpret_cast<std::uint32_t*>(dst.getLinePointer(row));
        int x = x0;
        if ((x & 1) != 0)
        {
            out[x] = one(in[x / 2], out[x], 0x100);
            ++x;
        }
#if defined(TORVALUNE_BLEND_AVX2)
        if (wide)
        {
            blendDoubledRowAvx2(out, in, x, x1);
            continue;
        }
#endif
#if defined(__SSE2__)
        const __m128i factor = _mm_set1_epi16(0x100);
        for (; x + 4 <= x1; x += 4)
        {
            const __m128i pair = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(in + x / 2));
            blendFourAt(out + x, _mm_unpacklo_epi32(pair, pair), factor, true);
        }
#endif
        for (; x < x1; ++x)
            out[x] = one(in[x / 2], out[x], 0x100);
    }
}

juce::Rectangle<int> visibleBounds(const juce::Image::BitmapData& image, juce::Rectangle<int> area)
{
    area = area.getIntersection({image.width, image.height});
    if (image.pixelFormat != juce::Image::ARGB || area.isEmpty())
        return {};
    // A row is searched from the right only down to the rightmost pixel found so far.
    int left = area.getRight(), right = area.getX(), top = area.getBottom(), bottom = area.getY();
    for (int y = area.getY(); y < area.getBottom(); ++y)
    {
        const auto* row = reinterpret_cast<const std::uint32_t*>(image.getLinePointer(y));
        int x = area.getX();
        while (x < area.getRight() && row[x] == 0)
            ++x;
        if (x == area.getRight())
            continue;
        left = std::min(left, x);
        int end = area.getRight();
        while (end > std::max(right, x + 1) && row[end - 1] == 0)
            --end;
        right = std::max(right, end);
        top = std::min(top, y);
        bottom = y + 1;
    }
    if (top >= bottom)
        return {};
    return {left, top, right - left, bottom - top};
}

void dropAlpha(const juce::PixelARGB* from, juce::PixelRGB* to, int count, BlendPath path)
{
    int x = 0;
#if JUCE_LITTLE_ENDIAN && !JUCE_ANDROID && defined(__SSE2__)
    static_assert(sizeof(juce::PixelRGB) == 3 && sizeof(juce::PixelARGB) == 4);
    auto* out = reinterpret_cast<std::uint8_t*>(to);
#if defined(TORVALUNE_BLEND_AVX2)
    if (path == BlendPath::Avx2 && blendPathAvailable(path))
        x = dropAlphaAvx2(reinterpret_cast<const std::uint8_t*>(from), out, count);
#endif
    // Two pixels become six bytes in a 64-bit lane. Each store writes 8 bytes of which the next
    // keeps 6: the loop stops while two are left, so nothing is written past the row.
    const __m128i low = _mm_set1_epi64x(0x0000000000ffffffll), high = _mm_set1_epi64x(0x00ffffff00000000ll);
    for (; x + 5 <= count; x += 4)
    {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + x));
        const __m128i packed = _mm_or_si128(_mm_and_si128(v, low), _mm_srli_epi64(_mm_and_si128(v, high), 8));
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * x), packed);
        _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 3 * x + 6), _mm_unpackhi_epi64(packed, packed));
    }
#else
    (void) path;
#endif
    for (; x < count; ++x)
        to[x].set(from[x]);
}

} // namespace torvalune::ui
