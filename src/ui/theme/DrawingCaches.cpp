/*
 * Paints soft elliptical glows and shadowed, rounded panels from images that are rendered once and
 * then kept in two maps. A draw call turns logical sizes into device pixels with the current
 * scale, finds or renders the image under a key of those sizes and its look, and draws it back in
 * logical units. The maps, their pixel totals, the resize flag and the last scale are shared by
 * all callers. A map over its pixel budget is emptied as a whole, and its total must be reset with
 * it.
 */
#include "ui/Theme.h"
#include "ui/theme/DrawingCaches.h"

#include <cmath>
#include <map>
#include <tuple>

namespace torvalune::ui {

namespace {

constexpr std::int64_t kGlowPixelBudget = 8'000'000;
constexpr std::int64_t kPanelPixelBudget = 24'000'000;
constexpr int kLargeGlow = 256;

// Message thread only, unguarded by design. Glow keys order colour first, then width, then height.
std::map<std::tuple<std::uint32_t, int, int>, juce::Image> glowCache;
std::int64_t glowPixels = 0;
std::map<std::uint64_t, juce::Image> panelCache;
std::int64_t panelPixels = 0;
bool resizing = false;
float lastScale = 0.0f;

// Round half to even (the default floating-point rounding mode).
int roundEven(float v) { return static_cast<int>(std::nearbyint(v)); }
int evenAtLeastTwo(int v) { return std::max(2, v + (v & 1)); }

// Alpha falls linearly from the centre to zero on the inscribed ellipse, measured at pixel
// centres. In a 2 by 2 image dx and dy are 0.5 in size, the distance is 0.707, a is 0.293 and
// alpha is 75.
juce::Image makeGlow(int width, int height, juce::Colour opaque)
{
    juce::Image image(juce::Image::ARGB, width, height, true);
    const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
    for (int i = 0; i < height; ++i)
        for (int j = 0; j < width; ++j)
        {
            const float dx = 2.0f * (static_cast<float>(j) + 0.5f) / static_cast<float>(width) - 1.0f;
            const float dy = 2.0f * (static_cast<float>(i) + 0.5f) / static_cast<float>(height) - 1.0f;
            const float a = std::clamp(1.0f - std::sqrt(dx * dx + dy * dy), 0.0f, 1.0f);
            const int alpha = a <= 0.0f ? 0 : a >= 1.0f ? 255 : juce::roundToInt(a * 255.0f);
            pixels.setPixelColour(j, i, opaque.withAlpha(static_cast<std::uint8_t>(alpha)));
        }
    return image;
}

} // namespace

namespace detail {
void clearDrawingCaches()
{
    glowCache.clear();
    glowPixels = 0;
    panelCache.clear();
    panelPixels = 0;
}
} // namespace detail

// Holds the last scale during a resize, so image sizes and cache keys don't shift with the
// context's scale. A lastScale of zero means nothing has been measured yet, which forces a
// reading.
float physicalScale(juce::Graphics& g)
{
    if (resizing && lastScale > 0.0f)
        return lastScale;
    lastScale = std::max(g.getInternalContext().getPhysicalPixelScaleFactor(), 1.0f);
    return lastScale;
}

void setResizing(bool value) { resizing = value; }

CacheCounts cacheCounts() { return {glowCache.size(), panelCache.size(), glowPixels, panelPixels}; }

// A miss gives a null image and renders nothing. Width and height must be the final even pixel
// sizes.
juce::Image cachedGlow(int width, int height, juce::Colour colour)
{
    const auto found = glowCache.find({colour.withAlpha(static_cast<std::uint8_t>(255)).getARGB(), width, height});
    return found == glowCache.end() ? juce::Image() : found->second;
}

void drawGlow(juce::Graphics& g, juce::Point<float> centre, float radiusX, float radiusY, juce::Colour colour)
{
    if (radiusX <= 0.5f || radiusY <= 0.1f || colour.getAlpha() == 0)
        return;
    drawGlow(g, centre, radiusX, radiusY, colour, physicalScale(g));
}

GlowPlacement placeGlow(juce::Point<float> centre, float radiusX, float radiusY, juce::Colour colour, float pixelScale,
                        int largest)
{
    JUCE_ASSERT_MESSAGE_THREAD
    GlowPlacement placed;
    // The scale test is written as a negation so that NaN is turned away along with zero and
    // negative values.
    if (radiusX <= 0.5f || radiusY <= 0.1f || colour.getAlpha() == 0 || !(pixelScale > 0.0f))
        return placed;
    const float s = pixelScale;
    int w = roundEven(2.0f * radiusX * s);
    int h = roundEven(2.0f * radiusY * s);
    largest = std::max(2, largest);
    const bool large = w > largest || h > largest;
    // Oversized glows use one square image and are stretched: radii of 100 and 60 at scale 2 want
    // 400 by 240 pixels, and with a limit of 256 get 256 by 256 over a 200 by 120 area.
    if (large)
        w = h = std::min(largest, kLargeGlow);
    const int width = evenAtLeastTwo(w);
    const int height = evenAtLeastTwo(h);

    const auto opaque = colour.withAlpha(static_cast<std::uint8_t>(255));
    const std::tuple<std::uint32_t, int, int> key{opaque.getARGB(), width, height};
    auto found = glowCache.find(key);
    if (found == glowCache.end())
    {
        // This looks at the total before the new image is added, so the total can pass the budget
        // until the next miss empties the map.
        if (glowPixels > kGlowPixelBudget)
        {
            glowCache.clear();
            glowPixels = 0;
        }
        found = glowCache.emplace(key, makeGlow(width, height, opaque)).first;
        glowPixels += static_cast<std::int64_t>(width) * height;
    }
    placed.image = found->second;
    placed.stretched = large;
    if (large)
    {
        placed.area = {centre.x - radiusX, centre.y - radiusY, 2.0f * radiusX, 2.0f * radiusY};
        return placed;
    }
    // One image pixel on one device pixel: no resampling.
    const float x = std::round((centre.x - static_cast<float>(width) / (2.0f * s)) * s) / s;
    const float y = std::round((centre.y - static_cast<float>(height) / (2.0f * s)) * s) / s;
    // For example, centre.x 10.3, width 32 and scale 2 put the left edge at 2.3, or 4.6 device
    // pixels, which snaps to 5 and makes x 2.5.
    placed.area = {x, y, static_cast<float>(width) / s, static_cast<float>(height) / s};
    return placed;
}

void drawGlow(juce::Graphics& g, juce::Point<float> centre, float radiusX, float radiusY, juce::Colour colour,
              float pixelScale)
{
    const GlowPlacement placed = placeGlow(centre, radiusX, radiusY, colour, pixelScale, kLargeGlow);
    if (!placed.image.isValid())
        return;
    juce::Graphics::ScopedSaveState save(g);
    // The cached image holds the colour at full alpha, so the caller's alpha comes in here and one
    // image serves them all.
    g.setOpacity(static_cast<float>(colour.getAlpha()) / 255.0f);
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.drawImage(placed.image, placed.area);
}

void drawGlow(juce::Graphics& g, juce::Point<float> centre, float radius, juce::Colour colour)
{
    drawGlow(g, centre, radius, radius, colour);
}

void drawPanel(juce::Graphics& g, juce::Rectangle<float> bounds, float cornerRadius, float strength)
{
    JUCE_ASSERT_MESSAGE_THREAD
    const float s = physicalScale(g);
    const int X = juce::roundToInt(s * bounds.getX());
    const int Y = juce::roundToInt(s * bounds.getY());
    const int W = juce::roundToInt(s * bounds.getWidth());
    const int H = juce::roundToInt(s * bounds.getHeight());
    if (W <= 0 || H <= 0)
        return;

    const auto u = [](long long v) { return static_cast<std::uint64_t>(v); };
    // Position is left out, so equal panels share an image wherever they sit. The radius counts in
    // quarter device pixels: 8 at scale 1.5 gives 48.
    const std::uint64_t key =
        ((((u(W) << 16 ^ u(H)) << 12 ^ u(juce::roundToInt(4.0f * s * cornerRadius))) << 10 ^
          u(juce::roundToInt(255.0f * strength)))
         << 2) ^
        u(juce::roundToInt(4.0f * s));

    const int pad = juce::roundToInt(28.0f * s);
    const int p = pad + 2;
    const int drop = juce::roundToInt(6.0f * s);
    auto found = panelCache.find(key);
    if (found == panelCache.end())
    {
        const float r = s * cornerRadius;
        const auto fp = static_cast<float>(p);
        const auto fw = static_cast<float>(W);
        const auto fh = static_cast<float>(H);
        // At scale 2 a panel of 400 by 200 pixels has pad 56, p 58 and drop 12, so the image is
        // 516 by 328: a margin all round for the blur, plus height for the lowered shadow.
        juce::Image image(juce::Image::ARGB, 2 * p + W, 2 * p + drop + H, true);
        {
            juce::Graphics ig(image);
            juce::Path shadow;
            shadow.addRoundedRectangle(fp, fp + static_cast<float>(drop), fw, fh, r);
            juce::DropShadow(juce::Colours::black.withAlpha(0.55f * strength), pad, {0, 0}).drawForPath(ig, shadow);

            juce::Path body;
            body.addRoundedRectangle(fp, fp, fw, fh, r);
            // The cap keeps strengths above 1 from wrapping in the 8-bit cast: at 1.25 the product
            // is 260, which would become 4.
            const auto top = juce::Colour(0xff101116).withAlpha(static_cast<std::uint8_t>(std::min(255, juce::roundToInt(208.0f * strength))));
            const auto bottom = juce::Colour(0xff090a0d).withAlpha(static_cast<std::uint8_t>(std::min(255, juce::roundToInt(200.0f * strength))));
            ig.setGradientFill(juce::ColourGradient(top, 0.0f, fp, bottom, 0.0f, fp + fh, false));
            ig.fillPath(body);

            juce::Path rim;
            // Insetting by half the stroke width keeps the stroke within the body's edge. The
            // floor of zero covers panels thinner than the stroke.
            rim.addRoundedRectangle(fp + s / 2.0f, fp + s / 2.0f, std::max(fw - s, 0.0f), std::max(fh - s, 0.0f), r);
            ig.setGradientFill(juce::ColourGradient(juce::Colours::white.withAlpha(0.16f * strength), 0.0f, fp,
                                                    juce::Colours::white.withAlpha(0.03f * strength), 0.0f, fp + fh, false));
            ig.strokePath(rim, juce::PathStrokeType(s));
        }
        const auto pixels = static_cast<std::int64_t>(image.getWidth()) * image.getHeight();
        // Unlike the glow test, this counts the incoming image, so old panels go before the budget
        // is passed. A panel larger than the whole budget is still stored, alone.
        if (panelPixels + pixels > kPanelPixelBudget)
        {
            panelCache.clear();
            panelPixels = 0;
        }
        panelPixels += pixels;
        found = panelCache.emplace(key, image).first;
    }

    const auto& image = found->second;
    juce::Graphics::ScopedSaveState save(g);
    g.setImageResamplingQuality(juce::Graphics::lowResamplingQuality);
    g.drawImage(image, {static_cast<float>(X - p) / s, static_cast<float>(Y - p) / s,
                        static_cast<float>(image.getWidth()) / s, static_cast<float>(image.getHeight()) / s});
}

} // namespace torvalune::ui
