#include "ui/stage/LayerBlend.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

namespace torvalune {
namespace {

// A software ARGB image of premultiplied pixels from a fixed pseudo-random sequence, with fully
// transparent and fully opaque pixels among them, and on every third row in runs of `run`.
juce::Image noiseImage(int width, int height, std::uint32_t seed, int run = 6)
{
    juce::Image image(juce::Image::ARGB, width, height, false, juce::SoftwareImageType());
    const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
    for (int y = 0; y < height; ++y)
    {
        auto* row = reinterpret_cast<std::uint32_t*>(pixels.getLinePointer(y));
        for (int x = 0; x < width; ++x)
        {
            seed = seed * 1664525u + 1013904223u;
            std::uint32_t a = seed >> 24;
            const std::uint32_t kind = y % 3 == 0 ? static_cast<std::uint32_t>(x / run % 3) << 8 : seed & 0x700u;
            if (kind == 0)
                a = 0;
            else if (kind == 0x100u)
                a = 255;
            const auto channel = [&](int shift) { return a == 0 ? 0u : ((seed >> shift) & 0xffu) % (a + 1u); };
            row[x] = a << 24 | channel(2) << 16 | channel(5) << 8 | channel(11);
        }
    }
    return image;
}

int differingPixels(const juce::Image& expected, const juce::Image& actual)
{
    int differing = 0;
    for (int y = 0; y < expected.getHeight(); ++y)
        for (int x = 0; x < expected.getWidth(); ++x)
            differing += expected.getPixelAt(x, y).getARGB() != actual.getPixelAt(x, y).getARGB() ? 1 : 0;
    return differing;
}

// Every blend path the processor offers.
std::vector<ui::BlendPath> paths()
{
    std::vector<ui::BlendPath> available;
    for (const auto path : {ui::BlendPath::Sse2, ui::BlendPath::Avx2})
        if (ui::blendPathAvailable(path))
            available.push_back(path);
    return available;
}

// The blend has the framework's bits: against drawImageAt at the same opacity on a plain image
// context, for opacities on both sides of the framework's plain-blend threshold, placed inside,
// across every edge and wholly outside, widths that leave a remainder to the four- and eight-pixel
// loops, on every path.
TEST(LayerBlend, MatchesTheFrameworksBlitAtEveryOpacityAndPlacement)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    const juce::Image sprites[] = {noiseImage(23, 17, 7), noiseImage(37, 9, 3, 17)};
    const std::uint32_t alphas[] = {255, 254, 253, 252, 200, 128, 31, 1};
    const juce::Point<int> places[] = {{5, 4}, {-6, -3}, {30, 20}, {-30, 2}, {0, 0}};
    for (const auto path : paths())
        for (const auto& sprite : sprites)
            for (const std::uint32_t alpha : alphas)
                for (const auto place : places)
                {
                    SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << " width " << sprite.getWidth()
                                                    << " alpha " << alpha << " at " << place.x << ", " << place.y);
                    juce::Image expected = noiseImage(41, 29, 99);
                    juce::Image actual = expected.createCopy();
                    {
                        juce::Graphics g(expected);
                        g.setOpacity(static_cast<float>(alpha) / 255.0f);
                        g.drawImageAt(sprite, place.x, place.y);
                    }
                    {
                        const juce::Image::BitmapData layer(actual, juce::Image::BitmapData::readWrite);
                        ui::blendOnto(layer, sprite, place.x, place.y, alpha, path);
                    }
                    EXPECT_EQ(differingPixels(expected, actual), 0);
                }
}

// The doubled blend has the bits of blitting the nearest-neighbour doubled layer: areas and clips
// that start and end on odd destination pixels, reach past the layer, the destination or each
// other, and miss altogether, on every path.
TEST(LayerBlend, DoublesTheLayerWithTheFrameworksBits)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    const juce::Image layer = noiseImage(19, 13, 5);
    juce::Image doubled(juce::Image::ARGB, 38, 26, false, juce::SoftwareImageType());
    {
        const juce::Image::BitmapData in(layer, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData out(doubled, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < 26; ++y)
            for (int x = 0; x < 38; ++x)
                reinterpret_cast<std::uint32_t*>(out.getLinePointer(y))[x] =
                    reinterpret_cast<const std::uint32_t*>(in.getLinePointer(y / 2))[x / 2];
    }
    struct Case
    {
        juce::Rectangle<int> area, clip;
    };
    const Case cases[] = {
        {{0, 0, 19, 13}, {0, 0, 41, 29}}, {{3, 2, 11, 7}, {7, 5, 13, 9}}, {{1, 1, 18, 12}, {5, 3, 40, 40}},
        {{-4, -2, 30, 30}, {-9, -9, 20, 17}}, {{2, 2, 5, 5}, {30, 20, 5, 5}}, {{0, 0, 19, 13}, {1, 0, 3, 29}},
    };
    for (const auto path : paths())
        for (const auto& c : cases)
        {
            SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << " area " << c.area.toString() << " clip "
                                            << c.clip.toString());
            juce::Image expected = noiseImage(41, 29, 99);
            juce::Image actual = expected.createCopy();
            {
                juce::Graphics g(expected);
                g.reduceClipRegion(c.clip);
                g.reduceClipRegion(c.area * 2);
                g.drawImageAt(doubled, 0, 0);
            }
            {
                const juce::Image::BitmapData out(actual, juce::Image::BitmapData::readWrite);
                const juce::Image::BitmapData in(layer, juce::Image::BitmapData::readOnly);
                ui::blendDoubledOnto(out, in, c.area, c.clip, path);
            }
            EXPECT_EQ(differingPixels(expected, actual), 0);
        }
}

// The visible bounds hold every pixel that is not zero in all four channels (a colour under a zero
// alpha counts, as it still adds to what it is blended onto), and only the area's.
TEST(LayerBlend, BoundsThePixelsABlendWouldChange)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    struct Case
    {
        std::vector<juce::Point<int>> set;
        juce::Rectangle<int> area, expected;
    };
    const Case cases[] = {
        {{}, {0, 0, 20, 10}, {}},
        {{{7, 3}}, {0, 0, 20, 10}, {7, 3, 1, 1}},
        {{{7, 3}, {2, 8}, {15, 5}}, {0, 0, 20, 10}, {2, 3, 14, 6}},
        {{{7, 3}, {2, 8}, {15, 5}}, {4, 0, 20, 6}, {7, 3, 9, 3}},
        {{{0, 0}, {19, 9}}, {-5, -5, 40, 40}, {0, 0, 20, 10}},
        {{{7, 3}}, {8, 0, 5, 10}, {}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(testing::Message() << "area " << c.area.toString());
        juce::Image image(juce::Image::ARGB, 20, 10, true, juce::SoftwareImageType());
        const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::readWrite);
        for (const auto p : c.set)
            reinterpret_cast<std::uint32_t*>(pixels.getLinePointer(p.y))[p.x] = p.x == 2 ? 0x00000001u : 0xff102030u;
        EXPECT_EQ(ui::visibleBounds(pixels, c.area), c.expected);
    }
}

// Dropping the alpha keeps each pixel's colour and writes nothing past the row, for row lengths
// around every group size of every path.
TEST(LayerBlend, DropsTheAlphaOfEveryPixelOfARow)
{
    const juce::ScopedJuceInitialiser_GUI gui;
    const juce::Image row = noiseImage(40, 1, 11);
    const juce::Image::BitmapData in(row, juce::Image::BitmapData::readOnly);
    const auto* from = reinterpret_cast<const juce::PixelARGB*>(in.getLinePointer(0));
    for (const auto path : paths())
        for (int count = 0; count <= 40; ++count)
        {
            SCOPED_TRACE(testing::Message() << "path " << static_cast<int>(path) << " count " << count);
            std::vector<juce::PixelRGB> out(static_cast<std::size_t>(count) + 4);
            for (auto& pixel : out)
                pixel.setARGB(255, 0x5a, 0x5a, 0x5a);
            ui::dropAlpha(from, out.data(), count, path);
            int wrong = 0;
            for (int x = 0; x < count; ++x)
            {
                juce::PixelRGB expected;
                expected.set(from[x]);
                wrong += std::memcmp(&expected, &out[static_cast<std::size_t>(x)], sizeof expected) != 0 ? 1 : 0;
            }
            EXPECT_EQ(wrong, 0);
            for (std::size_t x = static_cast<std::size_t>(count); x < out.size(); ++x)
                EXPECT_EQ(out[x].getRed() == 0x5a && out[x].getGreen() == 0x5a && out[x].getBlue() == 0x5a, true) << x;
        }
}

} // namespace
} // namespace torvalune
