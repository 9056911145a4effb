#pragma once

#include <juce_graphics/juce_graphics.h>

#include <cstdint>

namespace torvalune::ui {

// The instruction-set paths of the blends below. Both do the same integer arithmetic, so they give
// the same bits; the widest one the processor supports is chosen once per process, and a path
// asked for but not available falls back to SSE2 (or plain code where SSE2 is missing).
enum class BlendPath : int
{
    Sse2 = 0,
    Avx2 = 1,
};
bool blendPathAvailable(BlendPath path) noexcept;
BlendPath blendPathInUse() noexcept;

// The framework's premultiplied blend of `image` onto `dst` with its top-left corner at pixel
// (x, y), at the opacity of a colour alpha (0..255), clipped to the destination; both ARGB (any
// other format draws nothing). Per channel min(255, (e x source >> 8) + (destination x
// (256 - (e x source alpha >> 8)) >> 8)) with the framework's factors e (alpha + 1 on a row's
// first pixel, (255 x (alpha + 1)) >> 8 after it): the bits of the framework's drawImageAt at
// that opacity on an image's own context, four or eight pixels at a time where the framework's
// blit goes pixel by pixel. Message thread.
void blendOnto(const juce::Image::BitmapData& dst, const juce::Image& image, int x, int y, std::uint32_t alpha,
               BlendPath path = blendPathInUse());

// The `area` of `layer` at twice its size, each pixel on the 2 x 2 destination pixels from
// (2 x, 2 y), blended at full opacity and clipped to `clip` (destination pixels): the bits of the
// framework's drawImageAt of the nearest-neighbour doubled layer, without making that image. Both
// ARGB (any other format draws nothing). Message thread.
void blendDoubledOnto(const juce::Image::BitmapData& dst, const juce::Image::BitmapData& layer, juce::Rectangle<int> area,
                      juce::Rectangle<int> clip, BlendPath path = blendPathInUse());

// The smallest rectangle inside `area` holding every pixel of the ARGB `image` that is not zero in
// all four channels (an empty one when there is none): blending the rest onto anything changes
// nothing, so a blit may leave them out.
juce::Rectangle<int> visibleBounds(const juce::Image::BitmapData& image, juce::Rectangle<int> area);

// A row of ARGB pixels as RGB (the alpha dropped), `count` pixels.
void dropAlpha(const juce::PixelARGB* from, juce::PixelRGB* to, int count, BlendPath path = blendPathInUse());

} // namespace torvalune::ui
