/*
 * Loads the embedded fonts and images into one shared theme object and hands out fonts, a figure
 * hit test and component property lookups. The first get() builds the object, and the font helpers
 * go through get(), so asking for a font can trigger the whole load. Users are counted separately
 * by retain() and release(), and the last release drops the object together with the drawing
 * caches. An asset that fails to load leaves a null member, which the font helpers and the hit
 * test handle with fallbacks.
 */
#include "ui/Theme.h"

#include "ui/theme/DrawingCaches.h"

#include <BinaryData.h>

#include <algorithm>
#include <cmath>

namespace torvalune::ui {

// The order must match PaletteIndex, and the four section colours must stay first because singers
// index this with slot / 24: slot 50 gives 2, the tenor colour.
const std::array<std::uint32_t, 8> palette{colours::soprano, colours::alto, colours::tenor, colours::bass,
                                           colours::dim,     colours::ink,  colours::gold,  colours::transparent};

namespace {

// Message thread only, unguarded by design.
std::unique_ptr<Theme> instance;
// Counts retain() calls only; get() neither reads nor changes it.
std::int32_t users = 0;

juce::Typeface::Ptr typefaceFrom(const char* data, int size)
{
    if (data == nullptr || size <= 0)
        return nullptr;
    return juce::Typeface::createSystemTypefaceFor(data, static_cast<std::size_t>(size));
}

// The image comes through JUCE's ImageCache, so its pixels may be shared with other holders and
// should not be drawn into.
juce::Image imageFrom(const char* data, int size)
{
    if (data == nullptr || size <= 0)
        return {};
    return juce::ImageCache::getFromMemory(data, size);
}

} // namespace

void Theme::load()
{
    regular = typefaceFrom(BinaryData::InterRegular_otf, BinaryData::InterRegular_otfSize);
    medium = typefaceFrom(BinaryData::InterMedium_otf, BinaryData::InterMedium_otfSize);
    semiBold = typefaceFrom(BinaryData::InterSemiBold_otf, BinaryData::InterSemiBold_otfSize);
    display = typefaceFrom(BinaryData::InterDisplaySemiBold_otf, BinaryData::InterDisplaySemiBold_otfSize);

    nave = imageFrom(BinaryData::nave_jpg, BinaryData::nave_jpgSize);
    ambient = imageFrom(BinaryData::ambient_jpg, BinaryData::ambient_jpgSize);
    knob = imageFrom(BinaryData::knob_png, BinaryData::knob_pngSize);
    emblem = imageFrom(BinaryData::emblem_png, BinaryData::emblem_pngSize);
    logo = imageFrom(BinaryData::vornhale_logo_png, BinaryData::vornhale_logo_pngSize);
    mic = imageFrom(BinaryData::mic_png, BinaryData::mic_pngSize);
    // The first index follows the section order of the palette, the second is 0 for rest and 1 for
    // lit.
    singers[0][0] = imageFrom(BinaryData::singer_rose_rest_png, BinaryData::singer_rose_rest_pngSize);
    singers[0][1] = imageFrom(BinaryData::singer_rose_lit_png, BinaryData::singer_rose_lit_pngSize);
    singers[1][0] = imageFrom(BinaryData::singer_amber_rest_png, BinaryData::singer_amber_rest_pngSize);
    singers[1][1] = imageFrom(BinaryData::singer_amber_lit_png, BinaryData::singer_amber_lit_pngSize);
    singers[2][0] = imageFrom(BinaryData::singer_jade_rest_png, BinaryData::singer_jade_rest_pngSize);
    singers[2][1] = imageFrom(BinaryData::singer_jade_lit_png, BinaryData::singer_jade_lit_pngSize);
    singers[3][0] = imageFrom(BinaryData::singer_sapphire_rest_png, BinaryData::singer_sapphire_rest_pngSize);
    singers[3][1] = imageFrom(BinaryData::singer_sapphire_lit_png, BinaryData::singer_sapphire_lit_pngSize);
    lead[0] = imageFrom(BinaryData::singer_lead_rest_png, BinaryData::singer_lead_rest_pngSize);
    lead[1] = imageFrom(BinaryData::singer_lead_lit_png, BinaryData::singer_lead_lit_pngSize);
    // Has to come after the singer images, since the mask is read from singers[0][0].
    buildMask();
}

void Theme::buildMask()
{
    // Cleared before the validity check, so a missing figure leaves an empty mask and
    // isInsideMask() answers false everywhere.
    mask.clear();
    maskWidth = maskHeight = 0;
    const auto& figure = singers[0][0];
    if (!figure.isValid())
        return;
    maskWidth = figure.getWidth();
    maskHeight = figure.getHeight();
    mask.assign(static_cast<std::size_t>(maskWidth) * static_cast<std::size_t>(maskHeight), 0);
    const juce::Image::BitmapData pixels(figure, juce::Image::BitmapData::readOnly);
    for (int y = 0; y < maskHeight; ++y)
        for (int x = 0; x < maskWidth; ++x)
        {
            int alpha = 255; // RGB counts as opaque
            if (figure.getFormat() == juce::Image::ARGB)
                alpha = pixels.getPixelColour(x, y).getAlpha();
            else if (figure.getFormat() == juce::Image::SingleChannel)
                alpha = *pixels.getPixelPointer(x, y);
            // Stored row by row, the layout isInsideMask() indexes. The threshold is exclusive:
            // alpha 64 gives 0, 65 gives 1.
            mask[static_cast<std::size_t>(y) * static_cast<std::size_t>(maskWidth) + static_cast<std::size_t>(x)] =
                alpha > 64 ? 1 : 0;
        }
}

// The reference is valid only until the last release() or a replaceForTesting(), so fetch it again
// instead of storing it.
Theme& Theme::get()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (instance == nullptr)
    {
        instance = std::make_unique<Theme>();
        instance->load();
    }
    return *instance;
}

// Only raises the count; the assets still load at the first get().
void Theme::retain()
{
    JUCE_ASSERT_MESSAGE_THREAD
    ++users;
}

void Theme::release()
{
    JUCE_ASSERT_MESSAGE_THREAD
    if (users <= 1)
    {
        // Setting 0 instead of decrementing keeps an unmatched release from driving the count
        // negative, so the next retain() still counts to 1.
        users = 0;
        instance.reset();
        detail::clearDrawingCaches();
        return;
    }
    --users;
}

bool Theme::exists() noexcept { return instance != nullptr; }

// Leaves the user count alone. Passing null makes the next get() load the embedded assets afresh.
void Theme::replaceForTesting(std::unique_ptr<Theme> theme)
{
    JUCE_ASSERT_MESSAGE_THREAD
    instance = std::move(theme);
    detail::clearDrawingCaches();
}

juce::Font Theme::font(float height, int weight)
{
    const auto& theme = get();
    // Weights below 0 fall to regular and those above 2 reach semiBold through the last branch.
    const auto& face = std::clamp(weight, 0, 2) == 0 ? theme.regular : weight == 1 ? theme.medium : theme.semiBold;
    if (face != nullptr)
        return juce::Font(face).withHeight(height);
    // The system fallback has no medium, so weight 1 comes out plain.
    return juce::Font(height, weight >= 2 ? juce::Font::bold : juce::Font::plain);
}

juce::Font Theme::labelFont(float height)
{
    const auto& theme = get();
    if (theme.semiBold != nullptr)
        return juce::Font(theme.semiBold).withHeight(height).withExtraKerningFactor(0.14f);
    // Extra kerning is a proportion of the height: 0.12 at height 10 adds 1.2 per character.
    return juce::Font(height, juce::Font::bold).withExtraKerningFactor(0.12f);
}

juce::Font Theme::displayFont(float height)
{
    const auto& theme = get();
    if (theme.display != nullptr)
        return juce::Font(theme.display).withHeight(height).withExtraKerningFactor(0.22f);
    if (theme.semiBold != nullptr)
        return juce::Font(theme.semiBold).withHeight(height);
    return juce::Font(height, juce::Font::bold);
}

bool Theme::isInsideMask(float u, float v) const noexcept
{
    // Written as a negated range test so that NaN coordinates are rejected too.
    if (mask.empty() || !(u >= 0.0f && u < 1.0f && v >= 0.0f && v < 1.0f))
        return false;
    // Scales the relative position to a mask cell: in a 100 by 200 mask, u 0.5 and v 0.25 give
    // column 50, row 50, index 5050.
    const auto row = std::min(static_cast<std::int32_t>(static_cast<float>(maskHeight) * v), maskHeight - 1);
    const auto column = std::min(static_cast<std::int32_t>(static_cast<float>(maskWidth) * u), maskWidth - 1);
    return mask[static_cast<std::size_t>(row) * static_cast<std::size_t>(maskWidth) + static_cast<std::size_t>(column)] != 0;
}

bool componentFlag(const juce::Component& component, const juce::Identifier& name)
{
    // Looks the property up by pointer, which tells an absent one apart from a stored false
    // without adding it.
    const auto* value = component.getProperties().getVarPointer(name);
    return value != nullptr && static_cast<bool>(*value);
}

juce::Component* findMenuParent(const juce::Component* component)
{
    static const juce::Identifier menuParent{"menuParent"};
    // Starts above the component, so its own flag is ignored; a null component yields null.
    for (auto* c = component != nullptr ? component->getParentComponent() : nullptr; c != nullptr;
         c = c->getParentComponent())
        if (componentFlag(*c, menuParent))
            return c;
    return nullptr;
}

} // namespace torvalune::ui
