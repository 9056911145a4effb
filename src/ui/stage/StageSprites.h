#pragma once

#include <juce_graphics/juce_graphics.h>

#include <array>
#include <cstdint>
#include <map>
#include <tuple>
#include <utility>

namespace torvalune::ui {

// The stage's image caches: figures scaled and depth-shaded to a pixel height, per-section floor
// stamps, and greyed copies of figures for muted singers. Sizes are quantised before lookup (even
// heights, half-octave levels, even stamp sizes) so neighbouring frames reuse entries; the
// scaled-figure and stamp caches are emptied whole past 1500 entries. Message thread.
class StageSprites
{
public:
    static constexpr std::size_t kEntryLimit = 1500;

    // The source scaled to about pixelHeight (even, at least 4, never above the source's height)
    // and darkened by 7.5 % per shade step (0..7); a null image for a null source.
    juce::Image scaledSprite(const juce::Image& source, float pixelHeight, int shade);
    // The section's contact shadow at exactly the size rounded up to even numbers, at least 2 x 2.
    juce::Image floorStamp(int section, float width, float height);
    // The source in grey at 80 % alpha (a software image, read pixel by pixel).
    juce::Image mutedSprite(const juce::Image& source);

    std::size_t scaledEntries() const noexcept { return scaled_.size(); }
    std::size_t levelEntries() const noexcept { return levels_.size(); }
    std::size_t stampEntries() const noexcept { return stamps_.size(); }

private:
    using Key = std::pair<const juce::ImagePixelData*, std::int64_t>;
    // Each entry keeps its source alive, so the source's address stays a valid identity.
    std::map<Key, std::pair<juce::Image, juce::Image>> scaled_, levels_;
    std::map<std::tuple<int, int, int>, juce::Image> stamps_;
    std::array<juce::Image, 4> masters_;
    std::map<const juce::ImagePixelData*, std::pair<juce::Image, juce::Image>> muted_;
};

} // namespace torvalune::ui
