#pragma once

#include <juce_graphics/juce_graphics.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

namespace torvalune::ui {

// The editor's colours (ARGB). A singer is drawn in palette[slot / 24].
enum PaletteIndex : int
{
    kSoprano = 0,
    kAlto = 1,
    kTenor = 2,
    kBass = 3,
    kDim = 4,         // secondary and disabled text, idle marks
    kInk = 5,         // main text
    kGold = 6,        // the accent: highlights, focus, value fills
    kTransparent = 7,
};
extern const std::array<std::uint32_t, 8> palette;

namespace colours {
inline constexpr std::uint32_t soprano = 0xffff8a8f;
inline constexpr std::uint32_t alto = 0xfff3c35f;
inline constexpr std::uint32_t tenor = 0xff62d6a6;
inline constexpr std::uint32_t bass = 0xff6fa8ff;
inline constexpr std::uint32_t dim = 0xff8d8a84;
inline constexpr std::uint32_t ink = 0xffeee8dc;
inline constexpr std::uint32_t gold = 0xffe6c27a;
inline constexpr std::uint32_t transparent = 0x00000000;
inline constexpr std::uint32_t background = 0xff07080a; // window background
inline constexpr std::uint32_t bronze = 0xffb98a45;     // dark end of gold gradients
inline constexpr std::uint32_t recordRed = 0xffe2553f;
inline constexpr std::uint32_t white = 0xffffffff;
inline constexpr std::uint32_t black = 0xff000000;
inline constexpr std::uint32_t cream = 0xfff0e6d4;      // the lead on the stage
} // namespace colours

inline juce::Colour colour(std::uint32_t argb) { return juce::Colour(argb); }
// The colour's RGB with alpha byte `alpha`.
inline juce::Colour withAlpha(std::uint32_t argb, std::uint8_t alpha) { return juce::Colour(argb).withAlpha(alpha); }
// The colour's RGB with alpha round(fraction x 255).
inline juce::Colour withAlpha(std::uint32_t argb, float fraction)
{
    return juce::Colour(argb).withAlpha(static_cast<std::uint8_t>(juce::roundToInt(juce::jlimit(0.0f, 1.0f, fraction) * 255.0f)));
}

// The process's embedded typefaces and images. One instance, made by the first get() and kept
// until the last release(). Message thread only: the instance, the user count and the drawing
// caches below are plain statics.
class Theme
{
public:
    juce::Typeface::Ptr regular, medium, semiBold, display; // null when a font failed to load
    juce::Image nave, ambient, knob, emblem, logo, mic;     // null images when decoding failed
    juce::Image singers[4][2];                              // [section][0 rest, 1 lit]
    juce::Image lead[2];
    std::vector<std::uint8_t> mask; // the rose rest figure's hit mask: 1 where alpha > 64
    std::int32_t maskWidth = 0, maskHeight = 0;

    static Theme& get();
    static void retain();
    // The last user's release destroys the instance and empties the glow and panel caches.
    static void release();

    // weight 0 regular, 1 medium, 2 semiBold (clamped).
    static juce::Font font(float height, int weight = 0);
    // Upper-case labels and button captions.
    static juce::Font labelFont(float height);
    // The product word.
    static juce::Font displayFont(float height);

    // u, v: the relative position in a figure's rectangle; false outside [0, 1) or without a mask.
    bool isInsideMask(float u, float v) const noexcept;

    // For tests: whether an instance exists now, and a theme whose assets were not all loaded.
    static bool exists() noexcept;
    static void replaceForTesting(std::unique_ptr<Theme> theme);
    Theme() = default;
    void load();
    void buildMask();
};

// The component's property `name` as a bool; false when absent.
bool componentFlag(const juce::Component& component, const juce::Identifier& name);
// The first ancestor (starting at the parent) whose "menuParent" property is true, or null.
juce::Component* findMenuParent(const juce::Component* component);

// A soft elliptical glow: the colour's alpha at the centre falling linearly to 0 at the ellipse.
void drawGlow(juce::Graphics& g, juce::Point<float> centre, float radiusX, float radiusY, juce::Colour colour);
void drawGlow(juce::Graphics& g, juce::Point<float> centre, float radius, juce::Colour colour);
// The same at a given pixel scale, for a context scaled down onto a smaller layer (whose scale
// physicalScale would raise to 1): the glow is made at the layer's own pixel size and blitted
// one to one instead of resampled.
void drawGlow(juce::Graphics& g, juce::Point<float> centre, float radiusX, float radiusY, juce::Colour colour,
              float pixelScale);
// What drawGlow blits at a pixel scale: the cached image (null: nothing to draw) over `area` in
// the context's coordinates, one image pixel a device pixel unless stretched: a glow wider or
// taller than `largest` device pixels is the 256-pixel glow stretched (drawGlow's limit is 256).
// Its opacity is the colour's alpha.
struct GlowPlacement
{
    juce::Image image;
    bool stretched = false;
    juce::Rectangle<float> area;
};
GlowPlacement placeGlow(juce::Point<float> centre, float radiusX, float radiusY, juce::Colour colour, float pixelScale,
                        int largest);
// A raised dark rounded panel with a soft drop shadow and a light rim; strength 0..1 scales every
// alpha.
void drawPanel(juce::Graphics& g, juce::Rectangle<float> bounds, float cornerRadius, float strength);

// The context's physical pixel scale, at least 1; frozen at its last value while resizing.
float physicalScale(juce::Graphics& g);
void setResizing(bool resizing);

// Cache sizes, for tests and diagnostics.
struct CacheCounts
{
    std::size_t glowEntries = 0, panelEntries = 0;
    std::int64_t glowPixels = 0, panelPixels = 0;
};
CacheCounts cacheCounts();
// The cached glow image for (width, height, opaque colour), or a null image.
juce::Image cachedGlow(int width, int height, juce::Colour colour);

} // namespace torvalune::ui
