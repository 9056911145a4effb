/*
 * Checks the shared theme: its embedded assets, font fallbacks, cached glow and panel images, and
 * its lifetime, along with helpers for component flags and the pixel scale. The theme and its
 * caches are shared by the whole process, so the fixture releases them before and after each test.
 * Drawing tests paint onto an image in memory, then read the cache counts and single pixels.
 */
#include "ui/Theme.h"

#include <juce_events/juce_events.h>
#include <gtest/gtest.h>

namespace torvalune {
namespace {

using ui::Theme;

class ThemeTest : public ::testing::Test
{
protected:
    // Declared first, so the image and its graphics context are gone before JUCE shuts down.
    juce::ScopedJuceInitialiser_GUI gui;
    void SetUp() override { Theme::release(); }
    void TearDown() override { Theme::release(); }

    juce::Image canvas(int w, int h, float scale = 1.0f)
    {
        // A juce::Image is a handle to shared pixels: the member, the context and the returned
        // copy all see the same drawing. A second call starts again on a new, clear image.
        image = juce::Image(juce::Image::ARGB, juce::roundToInt(w * scale), juce::roundToInt(h * scale), true);
        graphics = std::make_unique<juce::Graphics>(image);
        graphics->addTransform(juce::AffineTransform::scale(scale));
        return image;
    }
    juce::Image image;
    // Held by pointer because a juce::Graphics is bound to one image and cannot be reassigned.
    std::unique_ptr<juce::Graphics> graphics;
};

TEST_F(ThemeTest, LoadsTheEmbeddedAssetsAtTheirSizes)
{
    const auto& theme = Theme::get();
    EXPECT_NE(theme.regular, nullptr);
    EXPECT_NE(theme.medium, nullptr);
    EXPECT_NE(theme.semiBold, nullptr);
    EXPECT_NE(theme.display, nullptr);
    struct Case
    {
        const juce::Image* image;
        int w, h;
    };
    const Case cases[] = {{&theme.nave, 3072, 1280}, {&theme.ambient, 720, 476}, {&theme.knob, 256, 256},
                          {&theme.emblem, 128, 128}, {&theme.logo, 288, 288},    {&theme.mic, 133, 400},
                          {&theme.singers[3][1], 248, 448}, {&theme.lead[0], 248, 448}};
    for (const auto& c : cases)
    {
        ASSERT_TRUE(c.image->isValid());
        EXPECT_EQ(c.image->getWidth(), c.w);
        EXPECT_EQ(c.image->getHeight(), c.h);
    }
    EXPECT_TRUE(theme.singers[0][0].hasAlphaChannel());
    EXPECT_EQ(theme.maskWidth, 248);
    EXPECT_EQ(theme.maskHeight, 448);
}

TEST_F(ThemeTest, ReadsTheMaskOverAHalfOpenRange)
{
    const auto& theme = Theme::get();
    EXPECT_FALSE(theme.isInsideMask(0.0f, 0.0f)); // the figure's top-left is clear
    EXPECT_TRUE(theme.isInsideMask(0.5f, 0.6f));  // its robe
    // The range is [0, 1): with 248 columns numbered 0 to 247, a position of 1.0 would fall on
    // column 248, one past the end.
    EXPECT_FALSE(theme.isInsideMask(1.0f, 0.5f));
    EXPECT_FALSE(theme.isInsideMask(0.5f, 1.0f));
    EXPECT_FALSE(theme.isInsideMask(-0.001f, 0.5f));
    // A theme that has loaded nothing has no mask, so even the point on the robe is outside.
    Theme empty;
    EXPECT_FALSE(empty.isInsideMask(0.5f, 0.6f));
}

TEST_F(ThemeTest, FallsBackWhenFontsAreMissing)
{
    auto partial = std::make_unique<Theme>();
    partial->load();
    partial->display = nullptr;
    // Copied before the move, which leaves `partial` null. The display font has to fall back to
    // this very typeface, and without the wide letter spacing of the real one.
    const auto semiBold = partial->semiBold;
    Theme::replaceForTesting(std::move(partial));
    auto display = Theme::displayFont(20.0f);
    EXPECT_EQ(display.getTypefacePtr(), semiBold);
    EXPECT_FLOAT_EQ(display.getExtraKerningFactor(), 0.0f);

    // With no typefaces at all, weight survives only as the bold style, and labels are spaced by
    // 0.12 instead of the 0.14 checked below for the loaded theme.
    Theme::replaceForTesting(std::make_unique<Theme>()); // nothing loaded
    EXPECT_TRUE(Theme::displayFont(20.0f).isBold());
    EXPECT_TRUE(Theme::labelFont(10.0f).isBold());
    EXPECT_FLOAT_EQ(Theme::labelFont(10.0f).getExtraKerningFactor(), 0.12f);
    EXPECT_TRUE(Theme::font(12.0f, 7).isBold()); // weight clamps to semiBold
    EXPECT_FALSE(Theme::font(12.0f, -3).isBold());
    EXPECT_FLOAT_EQ(Theme::font(12.0f, 0).getHeight(), 12.0f);

    // Drops the empty theme, so that get() loads the real one with its own spacings.
    Theme::release();
    Theme::get();
    EXPECT_FLOAT_EQ(Theme::labelFont(10.0f).getExtraKerningFactor(), 0.14f);
    EXPECT_FLOAT_EQ(Theme::displayFont(10.0f).getExtraKerningFactor(), 0.22f);
}

TEST_F(ThemeTest, CachesGlowsBySizeAndOpaqueColour)
{
    const auto gold = juce::Colour(ui::colours::gold);
    struct Case
    {
        float radiusX, radiusY, scale;
        int width, height; // 0: nothing drawn
    };
    // Each side is 2 x radius x scale, rounded half to even and then raised to an even number:
    // 3.25 gives 6.5, then 6. One large side is enough to cap both: 300 by 10 would be 600 x 20
    // but is cached as 256 x 256.
    const Case cases[] = {
        {0.5f, 4.0f, 1.0f, 0, 0},      // radius too small
        {0.6f, 0.6f, 1.0f, 2, 2},      // w = 1 becomes the minimum 2
        {10.25f, 10.25f, 1.0f, 20, 20}, // 20.5 rounds half to even
        {10.75f, 10.75f, 1.0f, 22, 22}, // 21.5 rounds half to even
        {5.5f, 3.25f, 1.0f, 12, 6},    // odd 11 rounds up to even
        {6.0f, 6.0f, 2.0f, 24, 24},    // in device pixels
        {200.0f, 200.0f, 1.0f, 256, 256}, // large: capped and stretched
        {300.0f, 10.0f, 1.0f, 256, 256},
    };
    for (const auto& c : cases)
    {
        // Empties the cache for each case, so a count of one can only come from the glow drawn
        // here.
        Theme::release();
        canvas(600, 600, c.scale);
        ui::drawGlow(*graphics, {300.0f, 300.0f}, c.radiusX, c.radiusY, gold);
        const auto counts = ui::cacheCounts();
        if (c.width == 0)
        {
            EXPECT_EQ(counts.glowEntries, 0u) << c.radiusX;
            continue;
        }
        EXPECT_EQ(counts.glowEntries, 1u) << c.radiusX;
        EXPECT_TRUE(ui::cachedGlow(c.width, c.height, gold).isValid()) << c.radiusX << " x " << c.radiusY;
    }

    // A transparent colour draws nothing; alphas share one image and only set the opacity.
    Theme::release();
    canvas(100, 100);
    ui::drawGlow(*graphics, {50.0f, 50.0f}, 20.0f, gold.withAlpha(0.0f));
    EXPECT_EQ(ui::cacheCounts().glowEntries, 0u);
    ui::drawGlow(*graphics, {50.0f, 50.0f}, 20.0f, gold.withAlpha(static_cast<std::uint8_t>(0x80)));
    const auto centre = image.getPixelAt(50, 50);
    // The centre is just short of full strength: 128 x 0.97 is about 124, give or take 6.
    EXPECT_NEAR(centre.getAlpha(), 0x80 * 0.97, 6.0);
    EXPECT_EQ(image.getPixelAt(50, 71).getAlpha(), 0); // beyond the ellipse
    ui::drawGlow(*graphics, {20.0f, 20.0f}, 20.0f, gold.withAlpha(static_cast<std::uint8_t>(0x20)));
    EXPECT_EQ(ui::cacheCounts().glowEntries, 1u);
    // One image of 2 x 20 pixels a side, counted once although it was drawn with two alphas.
    EXPECT_EQ(ui::cacheCounts().glowPixels, 40 * 40);

    // On a layer at half the pixel scale (which physicalScale raises to 1) the glow is made at the
    // layer's own size and lands one to one, centred on the centre's pixel.
    Theme::release();
    canvas(200, 200, 0.5f);
    // At this scale the centre (100, 100) lands on pixel 50 and the radius covers 10 pixels, so
    // pixel 61 is outside on both axes.
    ui::drawGlow(*graphics, {100.0f, 100.0f}, 20.0f, 20.0f, gold.withAlpha(static_cast<std::uint8_t>(0x80)), 0.5f);
    EXPECT_TRUE(ui::cachedGlow(20, 20, gold).isValid());
    EXPECT_EQ(ui::cacheCounts().glowPixels, 20 * 20);
    EXPECT_NEAR(image.getPixelAt(50, 50).getAlpha(), 0x80 * 0.93, 8.0);
    EXPECT_EQ(image.getPixelAt(50, 61).getAlpha(), 0);
    EXPECT_EQ(image.getPixelAt(61, 50).getAlpha(), 0);
}

TEST_F(ThemeTest, CachesPanelsAndDropsEmptyOnes)
{
    canvas(200, 100);
    // A panel with no width, or with a height of only 0.2, must leave no entry behind.
    ui::drawPanel(*graphics, {10.0f, 10.0f, 0.0f, 40.0f}, 8.0f, 1.0f);
    ui::drawPanel(*graphics, {10.0f, 10.0f, 50.0f, 0.2f}, 8.0f, 1.0f);
    EXPECT_EQ(ui::cacheCounts().panelEntries, 0u);

    ui::drawPanel(*graphics, {0.0f, 0.0f, 200.0f, 100.0f}, 8.0f, 0.0f); // strength 0: a clear image
    EXPECT_EQ(ui::cacheCounts().panelEntries, 1u);
    EXPECT_EQ(image.getPixelAt(100, 50).getAlpha(), 0);

    ui::drawPanel(*graphics, {20.0f, 20.0f, 100.0f, 40.0f}, 8.0f, 1.0f);
    EXPECT_EQ(ui::cacheCounts().panelEntries, 2u);
    EXPECT_GT(image.getPixelAt(70, 40).getAlpha(), 180); // the body
    EXPECT_GT(image.getPixelAt(70, 66).getAlpha(), 0);   // the shadow below it
    ui::drawPanel(*graphics, {60.0f, 30.0f, 100.0f, 40.0f}, 8.0f, 1.0f); // same size elsewhere
    EXPECT_EQ(ui::cacheCounts().panelEntries, 2u);
    // Each image has a 30 px margin all round and 6 more rows: 260 x 166 + 160 x 106 = 60120
    // pixels. The third panel adds none, as position is not part of what the cache compares.
    EXPECT_EQ(ui::cacheCounts().panelPixels, (2 * 30 + 200) * (2 * 30 + 6 + 100) + (2 * 30 + 100) * (2 * 30 + 6 + 40));
}

TEST_F(ThemeTest, ReleaseEmptiesTheCachesAndTheNextUseLoadsAgain)
{
    Theme::retain();
    Theme::retain();
    Theme::get();
    canvas(100, 100);
    ui::drawGlow(*graphics, {50.0f, 50.0f}, 20.0f, juce::Colours::red);
    // Two holders were registered, so the first release changes nothing; the second drops the
    // theme together with the cached glow.
    Theme::release();
    EXPECT_TRUE(Theme::exists());
    EXPECT_EQ(ui::cacheCounts().glowEntries, 1u);
    Theme::release();
    EXPECT_FALSE(Theme::exists());
    EXPECT_EQ(ui::cacheCounts().glowEntries, 0u);
    EXPECT_EQ(ui::cacheCounts().glowPixels, 0);
    // get() loads a new theme on demand, without a retain() before it.
    EXPECT_TRUE(Theme::get().nave.isValid());
}

TEST_F(ThemeTest, ReadsFlagsAndFindsTheMenuParent)
{
    juce::Component root, middle, leaf;
    root.addChildComponent(middle);
    middle.addChildComponent(leaf);
    EXPECT_EQ(ui::findMenuParent(&leaf), nullptr);
    // The search climbs past `middle`, which carries no mark, to the first ancestor that does.
    root.getProperties().set("menuParent", true);
    EXPECT_EQ(ui::findMenuParent(&leaf), &root);
    EXPECT_EQ(ui::findMenuParent(&root), nullptr); // starts at the parent
    EXPECT_FALSE(ui::componentFlag(leaf, "accent"));
    // A flag stored as the number 1 counts as set, just like `true`.
    leaf.getProperties().set("accent", 1);
    EXPECT_TRUE(ui::componentFlag(leaf, "accent"));
}

TEST_F(ThemeTest, FreezesThePhysicalScaleWhileResizing)
{
    canvas(10, 10, 2.0f);
    // This call has to come before the freeze: the 2.0 measured here is what the next canvas still
    // reports, although its own scale is 1.
    EXPECT_FLOAT_EQ(ui::physicalScale(*graphics), 2.0f);
    ui::setResizing(true);
    canvas(10, 10, 1.0f);
    EXPECT_FLOAT_EQ(ui::physicalScale(*graphics), 2.0f);
    // Once resizing ends, the scale is read from the current canvas again.
    ui::setResizing(false);
    EXPECT_FLOAT_EQ(ui::physicalScale(*graphics), 1.0f);
    canvas(10, 10, 0.5f);
    EXPECT_FLOAT_EQ(ui::physicalScale(*graphics), 1.0f); // at least 1
}

} // namespace
} // namespace torvalune
