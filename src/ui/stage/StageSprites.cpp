/*
 * Serves the stage's figures and floor shadows from caches, so that a repeated request is a map
 * lookup. A scaled figure is made in two stages: the source is first reduced to a coarse level and
 * darkened there, then the level is resized to the requested height, so nearby heights share the
 * costly first stage. Stamps are stretched in the same way from one master per section. The images
 * handed out share their pixels with the cache entries, so callers must only draw from them.
 */
#include "ui/stage/StageSprites.h"

#include "ui/Theme.h"

#include <algorithm>
#include <cmath>

namespace torvalune::ui {

namespace {
constexpr float kHalfOctave = 0.70710677f;
int evenUp(int v) { return v + (v & 1); }
} // namespace

juce::Image StageSprites::scaledSprite(const juce::Image& source, float pixelHeight, int shade)
{
    if (!source.isValid())
        return {};
    const int sourceHeight = source.getHeight();
    // Height 37.2 gives 38, and 0 gives 4. The source's height is the ceiling, so a source of odd
    // height can still yield an odd e.
    int e = evenUp(static_cast<int>(std::ceil(pixelHeight)));
    e = e <= 2 ? 4 : std::min(e, sourceHeight);
    shade = std::clamp(shade, 0, 7);

    // With shade limited to 0..7, shade + 8 x height is different for each pair: shade 3 at height
    // 100 is 803.
    const Key key{source.getPixelData(), shade + 8 * static_cast<std::int64_t>(e)};
    if (const auto hit = scaled_.find(key); hit != scaled_.end())
        return hit->second.second;

    int n = 0;
    float L = static_cast<float>(sourceHeight);
    // Steps down by half octaves while the next one still covers e, so the second resize doesn't
    // enlarge a reduced level. A 400-pixel source at e = 120 goes 282.8, 200, 141.4 and stops
    // there with n = 3, as 100 would be too small.
    while (n < 20 && L * kHalfOctave >= static_cast<float>(e))
    {
        L *= kHalfOctave;
        ++n;
    }

    const Key levelKey{source.getPixelData(), shade + 8 * static_cast<std::int64_t>(n)};
    auto level = levels_.find(levelKey);
    if (level == levels_.end())
    {
        int v = juce::roundToInt(L);
        if (v < 5)
            v = 4;
        const int w = std::max(1, juce::roundToInt(static_cast<float>(source.getWidth()) * static_cast<float>(v) /
                                                   static_cast<float>(sourceHeight)));
        juce::Image image;
        // The unshaded level 0 is the source itself. A shaded one needs its own copy, since images
        // share pixel data and the tint below would otherwise darken the caller's source.
        if (n == 0)
            image = shade == 0 ? source : source.createCopy();
        else
            image = source.rescaled(w, v, juce::Graphics::highResamplingQuality);
        if (shade > 0)
        {
            juce::Graphics g(image);
            g.setColour(juce::Colour(colours::background).withAlpha(0.075f * static_cast<float>(shade)));
            // Darken only the figure: fill through the image's own alpha.
            g.drawImageAt(image.createCopy(), 0, 0, true);
        }
        level = levels_.emplace(levelKey, std::make_pair(source, image)).first;
    }

    juce::Image result = level->second.second;
    if (result.getHeight() != e)
    {
        const int w = std::max(1, juce::roundToInt(static_cast<float>(result.getWidth()) * static_cast<float>(e) /
                                                   static_cast<float>(result.getHeight())));
        juce::Image scaled(juce::Image::ARGB, w, e, true);
        juce::Graphics g(scaled);
        g.setImageResamplingQuality(juce::Graphics::mediumResamplingQuality);
        g.drawImage(result, juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(e)));
        result = scaled;
    }

    // Tested before the insert, so the map can reach 1501 entries. The levels stay, so refilling
    // after a clear repeats only the second resize.
    if (scaled_.size() > kEntryLimit)
        scaled_.clear();
    scaled_.emplace(key, std::make_pair(source, result));
    return result;
}

juce::Image StageSprites::floorStamp(int section, float width, float height)
{
    const int w = std::max(2, evenUp(juce::roundToInt(width)));
    const int h = std::max(2, evenUp(juce::roundToInt(height)));
    const std::tuple<int, int, int> key{section, w, h};
    if (const auto hit = stamps_.find(key); hit != stamps_.end())
        return hit->second;
    if (stamps_.size() > kEntryLimit)
        stamps_.clear();

    // Only the master index is clamped; the key keeps the section as given.
    const auto s = static_cast<std::size_t>(std::clamp(section, 0, 3));
    if (!masters_[s].isValid())
    {
        masters_[s] = juce::Image(juce::Image::ARGB, 160, 160, true);
        juce::Graphics g(masters_[s]);
        drawGlow(g, {80.0f, 80.0f}, 80.0f, juce::Colour(palette[s]).withAlpha(static_cast<std::uint8_t>(26)));
        drawGlow(g, {80.0f, 81.0f}, 43.2f, juce::Colour(colours::black).withAlpha(static_cast<std::uint8_t>(153)));
    }
    juce::Image stamp(juce::Image::ARGB, w, h, true);
    {
        juce::Graphics g(stamp);
        g.setImageResamplingQuality(juce::Graphics::mediumResamplingQuality);
        g.drawImage(masters_[s], juce::Rectangle<float>(0.0f, 0.0f, static_cast<float>(w), static_cast<float>(h)));
    }
    stamps_.emplace(key, stamp);
    return stamp;
}

juce::Image StageSprites::mutedSprite(const juce::Image& source)
{
    if (!source.isValid())
        return {};
    if (const auto hit = muted_.find(source.getPixelData()); hit != muted_.end())
        return hit->second.second;
    // Drawing into a software ARGB image first gives pixels that can be edited in place, whatever
    // kind of image the source is.
    juce::Image grey(juce::Image::ARGB, source.getWidth(), source.getHeight(), true, juce::SoftwareImageType());
    {
        juce::Graphics g(grey);
        g.drawImageAt(source, 0, 0);
    }
    {
        const juce::Image::BitmapData pixels(grey, juce::Image::BitmapData::readWrite);
        for (int y = 0; y < grey.getHeight(); ++y)
            for (int x = 0; x < grey.getWidth(); ++x)
            {
                const auto c = pixels.getPixelColour(x, y); // unpremultiplied
                // The weights add up to 1 and the result is dimmed to 55 %: opaque white becomes a
                // grey of 0.55 at alpha 0.8.
                const float value = (0.59f * c.getGreen() + 0.3f * c.getRed() + 0.11f * c.getBlue()) / 255.0f * 0.55f;
                const float alpha = static_cast<float>(c.getAlpha()) / 255.0f * 0.8f;
                pixels.setPixelColour(x, y, juce::Colour::fromFloatRGBA(value, value, value, alpha));
            }
    }
    muted_.emplace(source.getPixelData(), std::make_pair(source, grey));
    return grey;
}

} // namespace torvalune::ui
