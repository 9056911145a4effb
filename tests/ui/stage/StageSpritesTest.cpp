/*
 * Checks how StageSprites turns one source image into scaled, shaded, muted and floor-shadow
 * images, and when it hands back a stored one. The fixture gives each test a fresh sprite object
 * and an orange source of 62 by 112 pixels. A shared image is told from a new one by comparing
 * pixel data pointers or the entry count, so the counts depend on the calls made earlier in the
 * same test.
 */
#include "ui/stage/StageSprites.h"
#include "ui/Theme.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

namespace torvalune {
namespace {

class StageSpritesTest : public ::testing::Test
{
protected:
    // Declared first so that JUCE is running before the sprites and images are built and until
    // they are destroyed.
    juce::ScopedJuceInitialiser_GUI gui;
    ui::StageSprites sprites;
    juce::Image source{juce::Image::ARGB, 62, 112, true};
    void SetUp() override { source.clear(source.getBounds(), juce::Colours::orange); }
    void TearDown() override { ui::Theme::release(); }
};

TEST_F(StageSpritesTest, ScalesToEvenHeightsNeverAboveTheSource)
{
    // The listed heights fit rounding up to an even number within 4 and the source height: 41
    // gives 42, 57.2 gives 58, 500 stops at 112.
    const std::pair<float, int> cases[] = {{1.0f, 4}, {2.0f, 4}, {2.1f, 4}, {3.0f, 4}, {41.0f, 42}, {42.0f, 42},
                                           {57.2f, 58}, {112.0f, 112}, {500.0f, 112}};
    for (const auto& [requested, height] : cases)
    {
        const auto sprite = sprites.scaledSprite(source, requested, 2);
        EXPECT_EQ(sprite.getHeight(), height) << requested;
        // At height 42 the exact width is 62 * 42 / 112 = 23.25, so one pixel of tolerance covers
        // the rounding.
        EXPECT_NEAR(sprite.getWidth(), 62.0 * height / 112.0, 1.0) << requested;
    }
    const auto before = sprites.scaledEntries();
    sprites.scaledSprite(source, 41.0f, 2);
    EXPECT_EQ(sprites.scaledEntries(), before); // 41 and 42 share an entry
    EXPECT_FALSE(sprites.scaledSprite(juce::Image(), 40.0f, 0).isValid());
}

TEST_F(StageSpritesTest, ReturnsTheSourceAtFullHeightWithoutShade)
{
    EXPECT_EQ(sprites.scaledSprite(source, 112.0f, 0).getPixelData(), source.getPixelData());
    const auto shaded = sprites.scaledSprite(source, 112.0f, 4);
    EXPECT_NE(shaded.getPixelData(), source.getPixelData());
    // Shade 4 darkens the figure by 30 % of the way to the background, leaving alpha alone.
    const auto original = source.getPixelAt(30, 50), dark = shaded.getPixelAt(30, 50);
    // Orange has red 255, so about 255 * 0.7 + 7 * 0.3 = 180.6 is expected.
    EXPECT_NEAR(dark.getRed(), original.getRed() * 0.7 + 0x07 * 0.3, 2.0);
    EXPECT_EQ(dark.getAlpha(), 255);
    EXPECT_EQ(sprites.scaledSprite(source, 112.0f, 99).getPixelData(), sprites.scaledSprite(source, 112.0f, 7).getPixelData());
}

TEST_F(StageSpritesTest, EmptiesTheScaledCacheAtThe1501stSize)
{
    // The heights 4, 6 and so on to 3004 are even and below 3100, so no two requests share an
    // entry.
    juce::Image tall(juce::Image::ARGB, 2, 3100, true);
    for (int i = 0; i < 1501; ++i)
        sprites.scaledSprite(tall, static_cast<float>(4 + 2 * i), 0);
    EXPECT_EQ(sprites.scaledEntries(), 1501u);
    sprites.scaledSprite(tall, 4.0f + 2.0f * 1501.0f, 0);
    EXPECT_EQ(sprites.scaledEntries(), 1u);
}

TEST_F(StageSpritesTest, MakesStampsOfEvenSizes)
{
    const auto tiny = sprites.floorStamp(0, 0.0f, 0.0f);
    EXPECT_EQ(tiny.getWidth(), 2);
    EXPECT_EQ(tiny.getHeight(), 2);
    const auto odd = sprites.floorStamp(2, 33.0f, 9.4f);
    EXPECT_EQ(odd.getWidth(), 34);
    EXPECT_EQ(odd.getHeight(), 10);
    EXPECT_EQ(sprites.floorStamp(2, 34.0f, 10.0f).getPixelData(), odd.getPixelData());
    EXPECT_NE(sprites.floorStamp(3, 34.0f, 10.0f).getPixelData(), odd.getPixelData());
    // A dark contact shadow in the middle, clear at the corners.
    const auto big = sprites.floorStamp(1, 160.0f, 160.0f);
    EXPECT_GT(big.getPixelAt(80, 81).getAlpha(), 120);
    EXPECT_LT(big.getPixelAt(80, 81).getBrightness(), 0.1f);
    EXPECT_EQ(big.getPixelAt(1, 1).getAlpha(), 0);
}

TEST_F(StageSpritesTest, GreysAFigureByItsLuminance)
{
    juce::Image pixel(juce::Image::ARGB, 1, 1, true);
    pixel.setPixelAt(0, 0, juce::Colour::fromRGBA(200, 100, 50, 255));
    const auto grey = sprites.mutedSprite(pixel);
    const auto c = grey.getPixelAt(0, 0);
    // The luminance is 60 + 59 + 5.5 = 124.5, and the factor 0.55 brings it to about 68.5.
    const double expected = (0.59 * 100 + 0.3 * 200 + 0.11 * 50) / 255.0 * 0.55 * 255.0;
    EXPECT_NEAR(c.getRed(), expected, 1.5);
    EXPECT_EQ(c.getRed(), c.getGreen());
    EXPECT_EQ(c.getGreen(), c.getBlue());
    EXPECT_NEAR(c.getAlpha(), 204, 1);
    EXPECT_EQ(sprites.mutedSprite(pixel).getPixelData(), grey.getPixelData());
    EXPECT_TRUE(dynamic_cast<juce::SoftwareImageType*>(grey.getPixelData()->createType().get()) != nullptr);
}

} // namespace
} // namespace torvalune
