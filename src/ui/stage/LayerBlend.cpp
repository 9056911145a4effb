#include "ui/stage/LayerBlend.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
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

} // namespace

void blendOnto(const juce::Image::BitmapData& dst, const juce::Image& image, int x, int y, std::uint32_t alpha)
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
    for (int row = y0; row < y1; ++row)
    {
        const auto* in = reinterpret_cast<const std::uint32_t*>(src.getLinePointer(row - y)) + (x0 - x);
        auto* out = reinterpret_cast<std::uint32_t*>(dst.getLinePointer(row)) + x0;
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
                      juce::Rectangle<int> clip)
{
    if (layer.pixelFormat != juce::Image::ARGB || dst.pixelFormat != juce::Image::ARGB)
        return;
    area = area.getIntersection({layer.width, layer.height});
    const auto target = (area * 2).getIntersection(clip).getIntersection({dst.width, dst.height});
    if (target.isEmpty())
        return;
    const int x0 = target.getX(), x1 = target.getRight();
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

} // namespace torvalune::ui
