// StageView::paint: backdrop, distance rings, floor light, figures back to front, tags, hover tip.

#include "ui/StageView.h"

#include "plugin/TorvaluneProcessor.h"
#include "settings/ChoirSettings.h"
#include "settings/styles/ChoirTypeInfo.h"
#include "ui/Theme.h"
#include "ui/stage/LayerBlend.h"

#include <algorithm>
#include <cmath>
#include <cstring>


namespace torvalune::ui {

namespace {

using Q = juce::Graphics::ResamplingQuality;

// Expects a in 0 to 1 and does not clamp it. The curve starts and ends flat: 0.25 gives about
// 0.16, 0.5 gives 0.5 and 1 gives 1.
float smoothstep(float a) { return (3.0f - 2.0f * a) * a * a; }
// The clamp comes before the cast because a byte would wrap: 300 would turn into 44 instead of
// 255. The cast also picks the 0 to 255 overload of withAlpha over the float one.
juce::Colour ca(std::uint32_t argb, int alpha) { return juce::Colour(argb).withAlpha(static_cast<std::uint8_t>(std::clamp(alpha, 0, 255))); }
juce::Colour cf(std::uint32_t argb, float alpha) { return juce::Colour(argb).withAlpha(std::clamp(alpha, 0.0f, 1.0f)); }

// Eight directions around a figure, in units of the outline's step. The diagonals use 0.7 on both
// axes, so they reach about as far (0.99) as the straight ones.
constexpr float kOutlineOffsets[8][2] = {{-1, 0}, {1, 0}, {0, -1}, {0, 1}, {-0.7f, -0.7f}, {0.7f, -0.7f}, {-0.7f, 0.7f}, {0.7f, 0.7f}};

// The fade at the backdrop's foot, in view pixels.
constexpr int kFade = 120;

// True if a view length ends on a device pixel edge at scale s. 120 at 1.25 is 150 and passes; 121
// at 1.25 is 151.25 and fails. The tolerance only absorbs float rounding.
bool wholeDevicePixels(int length, float s)
{
    const float d = static_cast<float>(length) * s;
    return std::fabs(d - std::round(d)) < 0.001f;
}

// Makes the pixels of `area` (inside the ARGB software image) transparent.
void clearPixels(const juce::Image& image, juce::Rectangle<int> area)
{
    // There are no bounds checks here, so callers must pass an area already cut to the image. An
    // empty area runs no rows. Four bytes per pixel holds for ARGB only.
    const juce::Image::BitmapData pixels(image, juce::Image::BitmapData::writeOnly);
    for (int y = area.getY(); y < area.getBottom(); ++y)
        std::memset(pixels.getPixelPointer(area.getX(), y), 0, static_cast<std::size_t>(area.getWidth()) * 4);
}

} // namespace

// Lets the figure painters blend straight into the frame's pixels. It holds references, so it may
// live only as long as the two BitmapData objects in paintThroughFrame. Positions for `figures`
// need the clip's corner subtracted first.
struct StageView::FrameTarget
{
    const juce::Image::BitmapData& frame;   // the whole frame
    const juce::Image::BitmapData& figures; // the frame inside the figures' clip, from `clip`'s corner
    juce::Rectangle<int> clip;
};

// Collects the draw order, builds the floor layer once, then takes the frame route and falls back
// to direct drawing if that route declines. The order and the floor layer must be ready first
// because both routes read them, and the frame route paints the layers a second time for the fade
// rows.
void StageView::paint(juce::Graphics& g)
{
    const float s = physicalScale(g);
    // Kept as a member for drawStageGlow, which is not handed the scale.
    pixelScale_ = s;
    // One copy of the settings serves the floor and figure painters, so a change in mid-paint
    // cannot show a singer as muted in one layer and sounding in another.
    processor_.readSettings(paintSettings_);
    // Back to front.
    order_.clear();
    // Each entry is a depth and a slot number. Disabled slots get no entry, so the loops over
    // order_ need not test for them.
    for (int i = 0; i < kSlotCount; ++i)
        if (snap_.singers[static_cast<std::size_t>(i)].enabled != 0)
            order_.emplace_back(snap_.singers[static_cast<std::size_t>(i)].y, i);
    // Slot -1 marks the lead, which is in the list whether or not it is muted.
    order_.emplace_back(leadY_, -1);
    // Equal depths keep the order above (slots, then the lead), as a stable sort would, without
    // the stable sort's buffer.
    const auto place = [](int slot) { return slot < 0 ? kSlotCount : slot; };
    // Larger y is farther away and comes first. If slot 3 and the lead both stand at 2.0, place()
    // gives 3 and kSlotCount, so the lead is drawn later and lies on top.
    std::sort(order_.begin(), order_.end(), [&place](const auto& a, const auto& b) {
        return a.first > b.first || (a.first == b.first && place(a.second) < place(b.second));
    });
    makeFloorLayer(s);
    if (!paintThroughFrame(g, s))
        paintLayers(g, s);
}

// Draws the whole stack onto a context. It serves both as the direct route and, under a clip on
// the bottom rows, as the fade pass of the frame route.
void StageView::paintLayers(juce::Graphics& g, float s)
{
    paintBackdrop(g, s);
    paintRings(g);
    paintFigures(g, s);
    paintHoverTip(g);
}

void StageView::paintFigures(juce::Graphics& g, float s)
{
    // Keeps floor light, figures and tags out of the top 60 and bottom 42 pixels: at a height of
    // 600 they may touch rows 60 to 557. paintThroughFrame computes the same rectangle for its
    // direct blends, so the two must change together.
    juce::Graphics::ScopedSaveState save(g);
    g.reduceClipRegion(0, 60, getWidth(), std::max(0, getHeight() - 102));
    paintFloorLight(g, s);
    // The listener stands at its depth: before the first entry strictly in front of it.
    bool listenerDone = false;
    for (const auto& [y, slot] : order_)
    {
        // The test is strict, so a figure at exactly the listener's depth is drawn first and the
        // listener covers it. With figures at 4, 2 and 1 and the listener at 2, the listener comes
        // after the second.
        if (!listenerDone && y < listener_.y)
        {
            paintListener(g, s);
            listenerDone = true;
        }
        if (slot < 0)
            paintLead(g, s);
        else
            paintSinger(g, slot, s);
    }
    // Nobody stands in front of the listener, or the loop would have drawn it already.
    if (!listenerDone)
        paintListener(g, s);
    // Tags come after every figure so that no sprite covers them, but still under this method's
    // clip.
    paintTags(g);
}

// The rows above the backdrop's fade are drawn into the view's frame image, which starts as a copy
// of the cached backdrop with its rings and takes the floor light, sprites and glows through the
// blends that reproduce the framework's blit, and go to the context as one opaque RGB image. The
// fade rows, through which the editor shows, are then drawn straight onto the context. Either way
// every pixel gets the bits of drawing it all straight onto the context. Returns false, drawing
// nothing, where the frame cannot give those bits: zoomed in (the backdrop changes with the zoom
// and its fade is a separate fill), or at a scale that puts the view's edges or the fade's top
// between device pixels.
bool StageView::paintThroughFrame(juce::Graphics& g, float s)
{
    const int W = getWidth(), H = getHeight();
    if (!frameBuffered_ || zoom_ > 1.001f || H <= kFade || !wholeDevicePixels(W, s) || !wholeDevicePixels(H, s) ||
        !wholeDevicePixels(kFade, s))
        return false;
    // Must come before the size checks, since it may replace backdropOpaque_.
    ensureBackdrop(s);
    // ensureBackdrop tolerates a small change of scale, so the cached image can differ from the
    // size wanted now. It is also invalid when the view has no rows above the fade. In both cases
    // the direct route takes over.
    if (!backdropOpaque_.isValid() || backdropOpaque_.getWidth() != juce::roundToInt(static_cast<float>(W) * s) ||
        backdropOpaque_.getHeight() != juce::roundToInt(static_cast<float>(H - kFade) * s))
        return false;
    makeFrameBase(s);
    const int pw = frameBase_.getWidth(), ph = frameBase_.getHeight();
    if (frame_.getBounds() != frameBase_.getBounds())
    {
        // Left uncleared because the copy below writes every pixel, and dropAlpha later does the
        // same for frameOpaque_.
        frame_ = juce::Image(juce::Image::ARGB, pw, ph, false, juce::SoftwareImageType());
        frameOpaque_ = juce::Image(juce::Image::RGB, pw, ph, false, juce::SoftwareImageType());
    }
    {
        const juce::Image::BitmapData in(frameBase_, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData out(frame_, juce::Image::BitmapData::writeOnly);
        // Copied row by row because each image has its own line stride, which may be wider than pw
        // * 4.
        for (int y = 0; y < ph; ++y)
            std::memcpy(out.getLinePointer(y), in.getLinePointer(y), static_cast<std::size_t>(pw) * 4);
    }
    {
        juce::Graphics fg(frame_);
        fg.addTransform(juce::AffineTransform::scale(s));
        // The direct blends ignore the context's clip, so paintFigures' clip is worked out again
        // in frame pixels. For an 800 by 600 view at 1.5, rows 60 to 558 become 90 to 837 and are
        // then cut to the frame's 720 rows.
        const auto clip = juce::Rectangle<int>(0, 60, W, std::max(0, H - 102))
                              .transformedBy(juce::AffineTransform::scale(s))
                              .getIntersection(frame_.getBounds());
        // With nothing to blend into, frameTarget_ stays null and the painters use the context,
        // whose clip drops what they draw.
        if (clip.isEmpty())
            paintFigures(fg, s);
        else
        {
            // These stay open while fg draws on the same image. Both reach the same memory of a
            // software image, so direct blends and context drawing stack in the order they are
            // issued.
            const juce::Image::BitmapData frame(frame_, juce::Image::BitmapData::readWrite);
            const juce::Image::BitmapData figures(frame_, clip.getX(), clip.getY(), clip.getWidth(), clip.getHeight(),
                                                  juce::Image::BitmapData::readWrite);
            const FrameTarget target{frame, figures, clip};
            // Setting this pointer switches paintFloorLight, drawFigure and drawStageGlow to
            // direct blending. It points at a local, so it must be null again before this block
            // ends, and also before the fade pass, which has to draw on g.
            frameTarget_ = &target;
            paintFigures(fg, s);
            frameTarget_ = nullptr;
        }
        // Drawn through fg after the figures because the tip is not bound by their clip.
        paintHoverTip(fg);
    }
    {
        const juce::Image::BitmapData in(frame_, juce::Image::BitmapData::readOnly);
        const juce::Image::BitmapData out(frameOpaque_, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < ph; ++y)
            dropAlpha(reinterpret_cast<const juce::PixelARGB*>(in.getLinePointer(y)),
                      reinterpret_cast<juce::PixelRGB*>(out.getLinePointer(y)), pw);
    }
    {
        juce::Graphics::ScopedSaveState save(g);
        g.setImageResamplingQuality(Q::lowResamplingQuality);
        // Cancels the context's own scale so that one frame pixel lands on one device pixel: 800 /
        // 1200 undoes a scale of 1.5. The divisor is the full backdrop's size, not the frame's,
        // which lacks the fade rows.
        g.addTransform(juce::AffineTransform::scale(static_cast<float>(W) / static_cast<float>(finishedBackdrop_.getWidth()),
                                                    static_cast<float>(H) / static_cast<float>(finishedBackdrop_.getHeight())));
        g.drawImageAt(frameOpaque_, 0, 0);
    }
    juce::Graphics::ScopedSaveState save(g);
    // The frame already covers everything above these 120 rows. Without the clip, paintLayers
    // would blend the figures over it a second time.
    g.reduceClipRegion(0, H - kFade, W, kFade);
    // Makes the singer painter skip figures outside the fade rows and keeps paintTrace from
    // reporting every figure twice per frame.
    fadePass_ = true;
    paintLayers(g, s);
    fadePass_ = false;
    return true;
}

// Keeps the opaque backdrop with the rings drawn on it, and redraws only when the key differs from
// the one it was made with. Needs a valid backdropOpaque_, which paintThroughFrame checks before
// calling.
void StageView::makeFrameBase(float s)
{
    BaseKey key;
    // A counter stands in for the backdrop's pixels: makeBackdrop raises it on every rebuild, even
    // when size and scale are unchanged.
    key.backdrop = backdropGeneration_;
    // The ring labels are text, so a new typeface has to redraw the base.
    key.typeface = Theme::get().regular.get();
    key.scale = s;
    key.zoom = zoom_;
    key.zoomOffsetY = zoomOffset_.y;
    key.listenerX = listener_.x;
    key.listenerY = listener_.y;
    key.camera = camera_;
    key.width = getWidth();
    key.height = getHeight();
    if (frameBase_.isValid() && key == baseKey_)
        return;
    baseKey_ = key;
    // The key stores only the typeface's address. Holding a reference keeps that address from
    // being reused by another typeface, which would make a stale key look current.
    baseTypeface_ = Theme::get().regular;
    ++baseRedraws_;
    if (frameBase_.getBounds() != backdropOpaque_.getBounds())
        frameBase_ = juce::Image(juce::Image::ARGB, backdropOpaque_.getWidth(), backdropOpaque_.getHeight(), false,
                                 juce::SoftwareImageType());
    juce::Graphics g(frameBase_);
    g.drawImageAt(backdropOpaque_, 0, 0); // sets every pixel, opaque
    g.addTransform(juce::AffineTransform::scale(s));
    paintRings(g);
}

// Builds the images for one scale: the clean backdrop, the band across the top, the finished
// backdrop with its transparent foot, and an opaque copy of the rows above that foot. Raising the
// generation at the end makes makeFrameBase redraw.
void StageView::makeBackdrop(float s)
{
    const auto W = static_cast<float>(getWidth()), H = static_cast<float>(getHeight());
    const int pw = std::max(1, juce::roundToInt(W * s)), ph = std::max(1, juce::roundToInt(H * s));
    const auto& nave = Theme::get().nave;
    cleanBackdrop_ = juce::Image(juce::Image::ARGB, pw, ph, true);
    {
        juce::Graphics g(cleanBackdrop_);
        g.addTransform(juce::AffineTransform::scale(s));
        g.setImageResamplingQuality(Q::highResamplingQuality);
        if (nave.isValid())
        {
            const float iw = static_cast<float>(nave.getWidth()), ih = static_cast<float>(nave.getHeight());
            // The picture's row at 0.648 of its height lands on 0.575 of the view, and k is the
            // smallest scale at which the part below still reaches the foot and the width is
            // covered. For an 800 by 600 view and a 2000 by 1000 picture, the larger of 255 / 352
            // and 0.4 gives k = 0.724, so the picture spans y from -124 to 600.
            const float k = std::max((H - 0.575f * H) / (0.352f * ih), W / iw);
            g.drawImage(nave, {(W - k * iw) / 2.0f, 0.575f * H - 0.648f * k * ih, k * iw, k * ih});
        }
        else
            g.fillAll(juce::Colour(colours::background));
    }
    // A plain assignment would share the pixels, and the band and the fade would then be drawn
    // into the clean backdrop too.
    finishedBackdrop_ = cleanBackdrop_.createCopy();
    const int t = juce::roundToInt(120.0f * s);
    // The band depends only on its size, so it outlives a rebuild caused by a new picture.
    if (!topBand_.isValid() || topBand_.getWidth() != finishedBackdrop_.getWidth() || topBand_.getHeight() != t)
    {
        topBand_ = juce::Image(juce::Image::ARGB, finishedBackdrop_.getWidth(), std::max(1, t), true);
        juce::Graphics g(topBand_);
        g.addTransform(juce::AffineTransform::scale(s));
        // Strongest at its two ends: alpha falls from 214 at the top to 158 at 54 pixels, then
        // rises to 235 at 120.
        juce::ColourGradient band(ca(colours::background, 214), 0.0f, 0.0f, ca(colours::background, 235), 0.0f, 120.0f, false);
        band.addColour(0.45, ca(colours::background, 158));
        g.setGradientFill(band);
        g.fillRect(juce::Rectangle<float>(0.0f, 0.0f, W, 120.0f));
    }
    {
        juce::Graphics g(finishedBackdrop_);
        g.drawImageAt(topBand_, 0, 0);
    }
    // The last t rows fade out so the editor's background shows through.
    const int rows = std::min(t, finishedBackdrop_.getHeight());
    const juce::Image::BitmapData pixels(finishedBackdrop_, juce::Image::BitmapData::readWrite);
    for (int I = rows; I >= 1; --I)
    {
        const int y = finishedBackdrop_.getHeight() - I;
        // Runs from 256 at the top of the fade, where p * 256 >> 8 leaves a byte unchanged, down
        // to 1 at the foot, where every byte becomes 0. Halfway, the factor is 128 and 255 becomes
        // 127.
        const auto factor = static_cast<std::uint32_t>(1 + std::floor(255.0f * smoothstep(static_cast<float>(I) / static_cast<float>(t))));
        for (int x = 0; x < finishedBackdrop_.getWidth(); ++x)
        {
            auto* p = pixels.getPixelPointer(x, y);
            // All four bytes are scaled alike because the pixels are premultiplied; scaling alpha
            // alone would leave colours brighter than their alpha allows.
            for (int ch = 0; ch < 4; ++ch)
                p[ch] = static_cast<std::uint8_t>((p[ch] * factor) >> 8);
        }
    }
    // The rows above the fade are opaque: kept as an RGB copy they are blitted without blending.
    const int opaqueRows = finishedBackdrop_.getHeight() - rows;
    // Stays invalid if the view is no taller than the fade. paintBackdrop then draws the finished
    // backdrop whole, and paintThroughFrame declines.
    backdropOpaque_ = {};
    if (opaqueRows > 0)
    {
        backdropOpaque_ = juce::Image(juce::Image::RGB, finishedBackdrop_.getWidth(), opaqueRows, false);
        const juce::Image::BitmapData out(backdropOpaque_, juce::Image::BitmapData::writeOnly);
        for (int y = 0; y < opaqueRows; ++y)
            for (int x = 0; x < finishedBackdrop_.getWidth(); ++x)
                out.setPixelColour(x, y, pixels.getPixelColour(x, y).withAlpha(1.0f));
    }
    backdropScale_ = s;
    backdropNave_ = nave;
    ++backdropGeneration_;
}

void StageView::ensureBackdrop(float s)
{
    // Pictures are compared by their shared pixel data, not their contents, so another image
    // object on the same pixels causes no rebuild. A scale change from 1.25 to 1.255 keeps the
    // cache; one to 1.5 does not.
    if (!finishedBackdrop_.isValid() || std::fabs(backdropScale_ - s) > 0.01f ||
        backdropNave_.getPixelData() != Theme::get().nave.getPixelData())
        makeBackdrop(s);
}

// Unzoomed, it blits the cached images. Zoomed, it draws the picture directly while the view is
// still moving and from a cached rendering once it has rested, then adds the top band and the
// foot's fade on top.
void StageView::paintBackdrop(juce::Graphics& g, float s)
{
    const auto W = static_cast<float>(getWidth()), H = static_cast<float>(getHeight());
    ensureBackdrop(s);
    g.setImageResamplingQuality(Q::lowResamplingQuality);
    if (zoom_ <= 1.001f)
    {
        if (!backdropOpaque_.isValid())
        {
            g.drawImage(finishedBackdrop_, {0.0f, 0.0f, W, H});
            return;
        }
        // The same pixels as the finished backdrop, in two pieces, one device pixel each.
        juce::Graphics::ScopedSaveState save(g);
        // The scale makes one image pixel cover one device pixel, so the two pieces meet at
        // fadeTop without a seam.
        g.addTransform(juce::AffineTransform::scale(W / static_cast<float>(finishedBackdrop_.getWidth()),
                                                    H / static_cast<float>(finishedBackdrop_.getHeight())));
        g.drawImageAt(backdropOpaque_, 0, 0);
        const int fadeTop = backdropOpaque_.getHeight();
        g.drawImage(finishedBackdrop_, 0, fadeTop, finishedBackdrop_.getWidth(), finishedBackdrop_.getHeight() - fadeTop, 0,
                    fadeTop, finishedBackdrop_.getWidth(), finishedBackdrop_.getHeight() - fadeTop);
        return;
    }
    // A hash of what the zoomed view shows; unsigned, so that it wraps instead of overflowing.
    const auto part = [](float v) { return static_cast<std::uint64_t>(std::llround(v)); };
    // Values are rounded to steps first, so tiny jitter does not count as movement: zooms of 1.2
    // and 1.2001 both give 2400. Negative offsets wrap when made unsigned, which is well defined.
    const auto key = static_cast<std::int64_t>(
        ((((part(zoom_ / 0.0005f) * 1000003u + part(zoomOffset_.x / 0.05f)) * 1000003u + part(zoomOffset_.y / 0.05f)) * 1000003u
          + part(s / 0.01f)) * 1000003u)
        + static_cast<std::uint64_t>(getWidth()) * 7919u + static_cast<std::uint64_t>(getHeight()));
    const double now = juce::Time::getMillisecondCounterHiRes();
    // zoomKeyTime_ holds the moment the view last changed, not the last paint, so repaints of a
    // resting view let the 150 ms below run out.
    if (key != lastZoomKey_)
    {
        lastZoomKey_ = key;
        zoomKeyTime_ = now;
    }
    const auto& nave = Theme::get().nave;
    juce::Rectangle<float> rect;
    if (nave.isValid())
    {
        const float iw = static_cast<float>(nave.getWidth()), ih = static_cast<float>(nave.getHeight());
        const float k = std::max((H - 0.575f * H) / (0.352f * ih), W / iw);
        rect = {(W - k * iw) / 2.0f, 0.575f * H - 0.648f * k * ih, k * iw, k * ih};
        // Zoom scales about the view's origin and then shifts by the offset. paintRings finds its
        // horizon row with the same formula, so the two must stay in step.
        rect = {rect.getX() * zoom_ + zoomOffset_.x, rect.getY() * zoom_ + zoomOffset_.y, rect.getWidth() * zoom_,
                rect.getHeight() * zoom_};
    }
    // If the view last moved at 1000 ms, a paint at 1100 draws the picture directly and one at
    // 1150 builds the cache. Rendering the cache on every step of a zoom would be wasted, as the
    // next step discards it. Without a picture the cache is used at once.
    if (now - zoomKeyTime_ < 150.0 && nave.isValid())
    {
        // Records that the backdrop on screen is the quick one, and since when.
        lowQuality_ = true;
        lowQualityTime_ = now;
        g.drawImage(nave, rect);
    }
    else
    {
        if (!(zoomCache_.isValid() && zoomCacheKey_ == key && zoomCache_.getBounds() == cleanBackdrop_.getBounds()))
        {
            // Memory of the right size is reused, but it must be cleared because the picture is
            // blended over what is there.
            if (zoomCache_.getBounds() != cleanBackdrop_.getBounds())
                zoomCache_ = juce::Image(juce::Image::ARGB, cleanBackdrop_.getWidth(), cleanBackdrop_.getHeight(), true);
            else
                zoomCache_.clear(zoomCache_.getBounds());
            juce::Graphics zg(zoomCache_);
            zg.addTransform(juce::AffineTransform::scale(s));
            zg.setImageResamplingQuality(Q::mediumResamplingQuality);
            if (nave.isValid())
                zg.drawImage(nave, rect);
            else
                zg.fillAll(juce::Colour(colours::background));
            zoomCacheKey_ = key;
        }
        lowQuality_ = false;
        g.drawImage(zoomCache_, {0.0f, 0.0f, W, H});
    }
    // Dividing by s brings the band back to view units. It ignores the zoom, so it stays fixed to
    // the top of the view.
    if (topBand_.isValid())
        g.drawImage(topBand_, {0.0f, 0.0f, static_cast<float>(topBand_.getWidth()) / s, static_cast<float>(topBand_.getHeight()) / s});
    // Here the foot is covered with the background colour instead of being made transparent. The
    // stops follow the smoothstep curve of the cached fade: 0.25, 0.5 and 0.75 give alphas of 40,
    // 128 and 215.
    juce::ColourGradient fade(ca(colours::background, 0), 0.0f, H - 120.0f, ca(colours::background, 255), 0.0f, H, false);
    fade.addColour(0.25, ca(colours::background, 40));
    fade.addColour(0.5, ca(colours::background, 128));
    fade.addColour(0.75, ca(colours::background, 215));
    g.setGradientFill(fade);
    g.fillRect(juce::Rectangle<float>(0.0f, H - 120.0f, W, 120.0f));
}

// Projects circles around the listener point by point, since a circle on the floor is not one on
// screen. Each ring is a path that may fall into several pieces.
void StageView::paintRings(juce::Graphics& g)
{
    const int W = getWidth(), H = getHeight();
    juce::Graphics::ScopedSaveState save(g);
    // Rings start 6 pixels above the horizon row. At a height of 600, unzoomed and without offset,
    // that is row 339.
    const int top = juce::roundToInt(0.575f * static_cast<float>(H) * zoom_ + zoomOffset_.y) - 6;
    g.reduceClipRegion(0, top, W, std::max(0, H - top));
    g.setFont(Theme::font(10.0f, 0));
    for (const int R : {2, 5})
    {
        juce::Path path;
        bool open = false;
        // There are 97 points in steps of 3.75 degrees. The last repeats the first, which closes
        // the ring without closing the path, so a ring with gaps gets no stray line across them.
        for (int i = 0; i <= 96; ++i)
        {
            const double angle = 2.0 * juce::MathConstants<double>::pi * i / 96.0;
            const float x = listener_.x + static_cast<float>(R * std::cos(angle));
            const float y = listener_.y + static_cast<float>(R * std::sin(angle));
            // Points less than 0.6 in front of the camera, or behind it, are left out. Clearing
            // `open` makes the next usable point start a new piece instead of being joined across
            // the gap.
            if (y - camera_.depth < 0.6f)
            {
                open = false;
                continue;
            }
            const auto p = stageToScreen(x, y);
            if (!open)
                path.startNewSubPath(p);
            else
                path.lineTo(p);
            open = true;
            if (i == 0)
            {
                const float X = p.x, Y = p.y;
                // The label is dropped near the edges: in an 800 by 600 view X must lie in 40 to
                // 760 and Y in 0 to 550. In a view 80 pixels wide or less the range for X is
                // empty, so no label appears.
                if (X >= 40.0f && X < static_cast<float>(std::max(0, W - 80) + 40) && Y >= 0.0f && Y < static_cast<float>(H - 50))
                {
                    g.setColour(ca(colours::gold, 115));
                    g.drawText(juce::String(R) + " m", juce::Rectangle<float>(X + 5.0f, Y - 13.0f, 40.0f, 12.0f),
                               juce::Justification::centredLeft, false);
                }
            }
        }
        // Set after the loop because the label changes the colour.
        g.setColour(cf(colours::gold, 0.16f));
        g.strokePath(path, juce::PathStrokeType(1.0f));
    }
}

// Paints the light on the floor into a layer at half the device resolution. The choir's glow comes
// from a cached base, and the singers' stamps and glows go on top. Needs order_ filled, and leaves
// in floorDrawn_ the box that paintFloorLight has to composite.
void StageView::makeFloorLayer(float s)
{
    const float half = s / 2.0f;
    // Rounded up so that the doubled layer covers the view: a width of 801 at scale 1 needs 401
    // layer pixels, which double to 802.
    const int lw = std::max(1, static_cast<int>(std::ceil(static_cast<float>(getWidth()) * half)));
    const int lh = std::max(1, static_cast<int>(std::ceil(static_cast<float>(getHeight()) * half)));
    if (!floorLayer_.isValid() || floorLayer_.getWidth() != lw || floorLayer_.getHeight() != lh)
    {
        floorLayer_ = juce::Image(juce::Image::ARGB, lw, lh, true, juce::SoftwareImageType());
        // The old boxes describe the old layer. The new one starts transparent, so nothing in it
        // needs restoring.
        floorDrawn_ = floorTouched_ = {};
    }
    // Glows and stamps are blitted one to one onto the layer (whose pixels are half the view's
    // scale); only a glow too large for the cache goes through a graphics context, stretched.
    // The floor's glows are made at their own size up to 1024 layer pixels (the choir's wide one
    // passes the 256 at which drawGlow stretches).
    // `drawn` gathers the layer pixels anything was drawn on: the rest stays transparent and is
    // neither doubled nor composited.
    juce::Rectangle<int> drawn;
    const auto blendImage = [&drawn](const juce::Image::BitmapData& layer, const juce::Image& image, int x, int y,
                                     std::uint32_t alpha) {
        blendOnto(layer, image, x, y, alpha);
        // The box may reach past the layer's edge here; it is cut to the layer before anything
        // uses it to copy or clear.
        drawn = drawn.getUnion(juce::Rectangle<int>(x, y, image.getWidth(), image.getHeight()));
    };
    const auto blendGlow = [half, &drawn, &blendImage](juce::Image& target, const juce::Image::BitmapData& layer,
                                                       juce::Point<float> centre, float rx, float ry, juce::Colour colour) {
        const GlowPlacement placed = placeGlow(centre, rx, ry, colour, half, 1024);
        if (!placed.image.isValid())
            return;
        if (!placed.stretched)
        {
            blendImage(layer, placed.image, juce::roundToInt(placed.area.getX() * half),
                       juce::roundToInt(placed.area.getY() * half), colour.getAlpha());
            return;
        }
        // Rounded outwards and widened by a pixel, because a stretched glow can touch pixels just
        // past its exact area.
        drawn = drawn.getUnion((placed.area * half).getSmallestIntegerContainer().expanded(1));
        juce::Graphics lg(target);
        lg.addTransform(juce::AffineTransform::scale(half));
        drawGlow(lg, centre, rx, ry, colour, half);
    };
    {
        // The choir's wide glow, drawn first onto the empty layer, stays the same while the choir
        // and the camera stand still: the layer with it alone is kept, and each frame starts as a
        // copy of that.
        FloorBaseKey key;
        key.width = lw;
        key.height = lh;
        key.scale = s;
        float mx = 0.0f, my = 0.0f;
        int count = 0;
        for (const auto& singer : snap_.singers)
            if (singer.enabled != 0)
            {
                mx += singer.x;
                my += singer.y;
                ++count;
            }
        // With no enabled singer the means would divide by zero. The key then keeps its default
        // glow state and a base without a glow is made.
        if (count > 0)
        {
            mx /= static_cast<float>(count);
            my /= static_cast<float>(count);
            // Half the stage's width in pixels, measured at the choir's mean depth, so the glow
            // shrinks as the choir moves back.
            const float r = (boundsXMax_ - boundsXMin_) / 2.0f * pixelsPerMetre(my);
            key.centre = stageToScreen(mx, my);
            key.radiusX = r;
            key.radiusY = 1.4f * r * floorSquash(my);
            key.glow = true;
        }
        // What the layer holds beyond the base: what the singers drew on the last frame, or all
        // that frame drew when the base changes.
        auto stale = floorTouched_;
        if (!floorBase_.isValid() || !(key == floorBaseKey_))
        {
            // Only the box the old glow used is cleared, since the rest of the base is already
            // transparent.
            if (floorBase_.getBounds() == floorLayer_.getBounds())
                clearPixels(floorBase_, floorBaseDrawn_);
            else
                floorBase_ = juce::Image(juce::Image::ARGB, lw, lh, true, juce::SoftwareImageType());
            drawn = {};
            if (key.glow)
            {
                const juce::Image::BitmapData base(floorBase_, juce::Image::BitmapData::readWrite);
                blendGlow(floorBase_, base, key.centre, key.radiusX, key.radiusY, ca(colours::gold, 38));
            }
            // The cut to the bounds is required: clearPixels and the row copies below write
            // without checking.
            floorBaseDrawn_ = drawn.getIntersection(floorBase_.getBounds());
            floorBaseKey_ = key;
            // The layer still shows the old base, so both the area drawn last frame and the area
            // of the new glow must be copied.
            stale = floorDrawn_.getUnion(floorBaseDrawn_);
        }
        // The base is transparent outside its glow, so copying it over the stale pixels leaves
        // the layer as if cleared and the glow drawn again.
        const juce::Image::BitmapData layer(floorLayer_, juce::Image::BitmapData::readWrite);
        const juce::Image::BitmapData base(floorBase_, juce::Image::BitmapData::readOnly);
        for (int y = stale.getY(); y < stale.getBottom(); ++y)
            std::memcpy(layer.getPixelPointer(stale.getX(), y), base.getPixelPointer(stale.getX(), y),
                        static_cast<std::size_t>(stale.getWidth()) * 4);
        // From here the box gathers the singers' light alone. The base keeps its own box, so the
        // next frame restores only what the singers touched.
        drawn = {};
    }
    {
        const juce::Image::BitmapData layer(floorLayer_, juce::Image::BitmapData::readWrite);
        const auto& settings = paintSettings_;
        for (const auto& [y, slot] : order_)
        {
            if (slot < 0)
                continue;
            const auto& singer = snap_.singers[static_cast<std::size_t>(slot)];
            const int section = slot / kSingersPerSection;
            // Lead solo silences every section, so all singers are dimmed as if muted.
            const bool muted = settings.sections[section].muted || settings.leadSolo;
            const auto p = stageToScreen(singer.x, singer.y);
            // The 12 pixel floor keeps distant singers visible. paintSinger uses the same formula,
            // so stamp and figure shrink together.
            const float d = std::max(12.0f, pixelsPerMetre(singer.y) * figureScale_ * 0.85f);
            const float rx = d / 2.0f, ry = 1.3f * floorSquash(singer.y) * rx;
            // Sizes go in as whole layer pixels. With d = 40 at scale 2, half is 1 and the stamp
            // is asked for 40 pixels wide, which lets it be blitted without scaling.
            const auto stamp = sprites_.floorStamp(section, std::round(2.0f * rx * half), std::round(2.0f * ry * half));
            const float sw = static_cast<float>(stamp.getWidth()) / half, sh = static_cast<float>(stamp.getHeight()) / half;
            // 31 = 0.12 of full opacity, as a colour alpha.
            blendImage(layer, stamp, juce::roundToInt(std::round((p.x - sw / 2.0f) * half)),
                       juce::roundToInt(std::round((p.y - sh / 2.0f) * half)), muted ? 31u : 255u);
            // Full light is reached at an envelope of 0.625; louder singing adds nothing. Muted
            // singers keep their dim stamp but give no glow.
            const float a = muted ? 0.0f : std::clamp(1.6f * singer.envelope, 0.0f, 1.0f);
            if (a > 0.02f)
            {
                const auto colour = palette[static_cast<std::size_t>(section)];
                blendGlow(floorLayer_, layer, p, rx, ry, cf(colour, std::min(1.0f, 0.28f * a)));
                // A second, round glow, raised by rx so that it sits around the body and not flat
                // on the floor.
                blendGlow(floorLayer_, layer, {p.x, p.y - rx}, 0.9f * d, 0.9f * d, cf(colour, 0.22f * a));
            }
        }
    }
    // Next frame's row copies run over this box, so it must not leave the layer.
    floorTouched_ = drawn.getIntersection(floorLayer_.getBounds());
    floorDrawn_ = floorBaseDrawn_.getUnion(floorTouched_);
}

void StageView::paintFloorLight(juce::Graphics& g, float s)
{
    if (floorDrawn_.isEmpty())
        return;
    if (frameTarget_ != nullptr)
    {
        const juce::Image::BitmapData layer(floorLayer_, juce::Image::BitmapData::readOnly);
        // Takes the whole frame rather than the clipped view, so the clip goes along as an
        // argument.
        blendDoubledOnto(frameTarget_->frame, layer, floorDrawn_, frameTarget_->clip);
        return;
    }
    const int lw = floorLayer_.getWidth(), lh = floorLayer_.getHeight();
    // Composite at twice the layer's size in device pixels. Low resampling quality is nearest
    // neighbour, so the layer's pixels are doubled here and blitted one to one, which costs a
    // fraction of a transformed blit of the whole view.
    if (floorComposite_.getWidth() != 2 * lw || floorComposite_.getHeight() != 2 * lh)
        floorComposite_ = juce::Image(juce::Image::ARGB, 2 * lw, 2 * lh, false, juce::SoftwareImageType());
    // Only the layer rows under the context's clip are doubled.
    const auto clip = (g.getClipBounds().toFloat() * s).getSmallestIntegerContainer();
    // Half the clip's device rows, with one row to spare for the integer division: rows 90 to 720
    // ask for layer rows 44 to 361, then cut to the rows drawn on.
    const int firstRow = std::max(floorDrawn_.getY(), clip.getY() / 2 - 1);
    const int endRow = std::min(floorDrawn_.getBottom(), clip.getBottom() / 2 + 1);
    if (firstRow >= endRow)
        return;
    const juce::Image::BitmapData in(floorLayer_, juce::Image::BitmapData::readOnly);
    // The layer's transparent pixels leave the context as it is: only the box round the rest goes.
    const auto drawn = visibleBounds(in, {floorDrawn_.getX(), firstRow, floorDrawn_.getWidth(), endRow - firstRow});
    if (drawn.isEmpty())
        return;
    {
        const juce::Image::BitmapData out(floorComposite_, juce::Image::BitmapData::writeOnly);
        for (int y = drawn.getY(); y < drawn.getBottom(); ++y)
        {
            const auto* src = reinterpret_cast<const std::uint32_t*>(in.getLinePointer(y));
            auto* top = reinterpret_cast<std::uint32_t*>(out.getLinePointer(2 * y));
            auto* bottom = reinterpret_cast<std::uint32_t*>(out.getLinePointer(2 * y + 1));
            // Each layer pixel fills a block of two by two. The pixels are copied whole, as 32
            // bits, so their premultiplied colour stays exact.
            for (int x = drawn.getX(); x < drawn.getRight(); ++x)
                top[2 * x] = top[2 * x + 1] = bottom[2 * x] = bottom[2 * x + 1] = src[x];
        }
    }
    juce::Graphics::ScopedSaveState save(g);
    g.setImageResamplingQuality(Q::lowResamplingQuality);
    g.addTransform(juce::AffineTransform::scale(1.0f / s));
    // Only this box may be drawn: the composite is never cleared, so pixels outside it can hold an
    // earlier frame.
    const auto area = drawn * 2;
    g.drawImage(floorComposite_, area.getX(), area.getY(), area.getWidth(), area.getHeight(), area.getX(), area.getY(),
                area.getWidth(), area.getHeight());
}

// The sprite at its natural pixel size, centred on the rectangle's centre, snapped to device pixels.
void StageView::drawFigure(juce::Graphics& g, const juce::Image& sprite, juce::Rectangle<float> rect, float s, float opacity)
{
    if (!sprite.isValid())
        return;
    const float w = static_cast<float>(sprite.getWidth()) / s;
    const float h = static_cast<float>(sprite.getHeight()) / s;
    // x and y are device pixels from here. A centre at 100.3 with a 41 pixel sprite at scale 1
    // gives 79.8, which snaps to 80, so the sprite is not resampled.
    const float x = std::round((rect.getCentreX() - w / 2.0f) * s);
    const float y = std::round((rect.getCentreY() - h / 2.0f) * s);
    // The direct blend is kept to ARGB sprites; others go through the context, which in the frame
    // route draws on the same image.
    if (frameTarget_ != nullptr && sprite.getFormat() == juce::Image::ARGB)
    {
        const auto& clip = frameTarget_->clip;
        // The clip's corner is subtracted because `figures` begins there. Going through a colour
        // turns the opacity into a byte: 0.28 becomes 71.
        blendOnto(frameTarget_->figures, sprite, static_cast<int>(x) - clip.getX(), static_cast<int>(y) - clip.getY(),
                  juce::Colours::black.withAlpha(opacity).getAlpha());
        return;
    }
    const juce::Rectangle<float> area(x / s, y / s, w, h);
    // Spares the draw call for figures outside the clip, which is the common case in the narrow
    // fade pass.
    if (!g.clipRegionIntersects(area.getSmallestIntegerContainer()))
        return;
    g.setOpacity(opacity);
    g.drawImage(sprite, area);
    // Opacity belongs to the context and would otherwise dim whatever is drawn next.
    g.setOpacity(1.0f);
}

// drawGlow, or in the frame the same glow blended directly.
void StageView::drawStageGlow(juce::Graphics& g, juce::Point<float> centre, float radiusX, float radiusY, juce::Colour colour)
{
    if (frameTarget_ != nullptr)
    {
        const float s = pixelScale_;
        // Asks for the 256 pixel limit, not the floor's 1024. A glow past it comes back stretched
        // and falls through to drawGlow below, which still lands in the frame because g draws
        // there.
        const GlowPlacement placed = placeGlow(centre, radiusX, radiusY, colour, s, 256);
        if (!placed.image.isValid())
            return;
        if (!placed.stretched && placed.image.getFormat() == juce::Image::ARGB)
        {
            const auto& clip = frameTarget_->clip;
            blendOnto(frameTarget_->figures, placed.image, juce::roundToInt(placed.area.getX() * s) - clip.getX(),
                      juce::roundToInt(placed.area.getY() * s) - clip.getY(), colour.getAlpha());
            return;
        }
    }
    drawGlow(g, centre, radiusX, radiusY, colour);
}

// Draws the white silhouette behind a figure. The solid form relies on the figure being drawn on
// top to hide its middle. The hollow form cuts the middle out, for muted singers, whose faint
// sprite would let the white show through.
void StageView::paintOutline(juce::Graphics& g, const juce::Image& sprite, juce::Rectangle<float> rect, float alpha,
                             float step, bool hollow, float s)
{
    if (!sprite.isValid() || alpha <= 0.0f)
        return;
    const float w = static_cast<float>(sprite.getWidth()) / s, h = static_cast<float>(sprite.getHeight()) / s;
    // The same snapping as in drawFigure, so the outline stays centred on the sprite.
    const float x = std::round((rect.getCentreX() - w / 2.0f) * s) / s;
    const float y = std::round((rect.getCentreY() - h / 2.0f) * s) / s;
    if (!hollow)
    {
        g.setColour(cf(colours::white, alpha));
        // The final `true` uses the sprite's alpha as a mask for the current colour, so its own
        // colours do not appear.
        for (const auto& o : kOutlineOffsets)
            g.drawImage(sprite, {x + o[0] * step, y + o[1] * step, w, h}, juce::RectanglePlacement::stretchToFit, true);
        return;
    }
    // A ring: the silhouette at the eight offsets with the figure itself cut out.
    const float perX = static_cast<float>(sprite.getWidth()) / w, perY = static_cast<float>(sprite.getHeight()) / h;
    // The margin must hold the farthest offset. With a step of 1.4 at scale 2 the silhouettes move
    // by at most 3 pixels, and m is ceil(5.6) + 1 = 7.
    const int m = static_cast<int>(std::ceil(2.0f * std::max(perX, perY) * step)) + 1;
    juce::Image ring(juce::Image::ARGB, sprite.getWidth() + 2 * m, sprite.getHeight() + 2 * m, true, juce::SoftwareImageType());
    {
        juce::Graphics rg(ring);
        // Drawn in full white, with the alpha applied once to the finished ring, so overlapping
        // copies do not add up to a brighter patch.
        rg.setColour(juce::Colours::white);
        for (const auto& o : kOutlineOffsets)
            rg.drawImageAt(sprite, m + juce::roundToInt(o[0] * step * perX), m + juce::roundToInt(o[1] * step * perY), true);
    }
    {
        const juce::Image::BitmapData out(ring, juce::Image::BitmapData::readWrite);
        const juce::Image::BitmapData in(sprite, juce::Image::BitmapData::readOnly);
        for (int yy = 0; yy < sprite.getHeight(); ++yy)
            for (int xx = 0; xx < sprite.getWidth(); ++xx)
            {
                const auto figureAlpha = static_cast<std::uint32_t>(in.getPixelColour(xx, yy).getAlpha());
                auto* p = out.getPixelPointer(xx + m, yy + m);
                // A solid figure pixel gives a factor of 1 and clears the ring there; a
                // transparent one gives 256 and leaves it alone. Soft edges fall in between. All
                // four bytes change together because the pixels are premultiplied.
                for (int ch = 0; ch < 4; ++ch)
                    p[ch] = static_cast<std::uint8_t>((p[ch] * (256 - figureAlpha)) >> 8);
            }
    }
    g.setOpacity(alpha);
    g.drawImage(ring, {x - static_cast<float>(m) / s, y - static_cast<float>(m) / s, static_cast<float>(ring.getWidth()) / s,
                       static_cast<float>(ring.getHeight()) / s});
    g.setOpacity(1.0f);
}

// Paints from the floor up: selection ellipse, outline, resting sprite, then the singing sprite
// faded in by the envelope. The light on the floor is not drawn here but comes from
// makeFloorLayer.
void StageView::paintSinger(juce::Graphics& g, int slot, float s)
{
    if (paintTrace && !fadePass_)
        paintTrace("singer", slot);
    const auto& theme = Theme::get();
    const auto& singer = snap_.singers[static_cast<std::size_t>(slot)];
    const int section = slot / kSingersPerSection;
    const bool muted = paintSettings_.sections[std::clamp(section, 0, 3)].muted || paintSettings_.leadSolo;
    const bool selected = selected_[static_cast<std::size_t>(slot)];
    const auto p = stageToScreen(singer.x, singer.y);
    const float d = std::max(12.0f, pixelsPerMetre(singer.y) * figureScale_ * 0.85f);
    const float e = floorSquash(singer.y);
    const float hw = 0.36f * d, hh = 1.3f * e * 0.36f * d;
    // The fade rows hold few figures: the rest, their outlines and rings included, are skipped.
    if (fadePass_ && !g.clipRegionIntersects(singerRect(slot).getUnion({p.x - hw, p.y - hh, 2 * hw, 2 * hh})
                                                 .expanded(4.0f)
                                                 .getSmallestIntegerContainer()))
        return;
    g.setImageResamplingQuality(Q::lowResamplingQuality);
    if (selected)
    {
        g.setColour(ca(colours::white, 230));
        g.drawEllipse(p.x - hw, p.y - hh, 2 * hw, 2 * hh, 1.4f);
    }
    const auto rect = singerRect(slot);
    const float pixelHeight = std::round(rect.getHeight() * s);
    // Shade runs from 0 at the front to 4 at the back: with bounds of 1 and 5, a singer at 3 gets
    // 2. The minimum span of 0.5 avoids dividing by zero on a flat stage. A selected singer is
    // never shaded.
    const int shade = selected ? 0
                               : juce::roundToInt(4.0f * std::clamp((singer.y - boundsYMin_) / std::max(boundsYMax_ - boundsYMin_, 0.5f), 0.0f, 1.0f));
    auto rest = theme.singers[section][0];
    if (muted)
        rest = sprites_.mutedSprite(rest);
    const auto figure = sprites_.scaledSprite(rest, pixelHeight, shade);
    // Hovering over one singer outlines the whole section, but not during a drag.
    const bool hoverOutline = hoveredSlot_ >= 0 && hoveredSlot_ / kSingersPerSection == section && dragMode_ == 0;
    if (selected || hoverOutline)
    {
        const float strength = (selected ? 0.95f : 0.5f) * (muted ? 0.35f : 1.0f);
        paintOutline(g, figure, rect, strength, selected ? 1.4f : 1.0f, muted, s);
    }
    drawFigure(g, figure, rect, s, muted ? 0.28f : 1.0f);
    const float a = muted ? 0.0f : std::clamp(1.6f * singer.envelope, 0.0f, 1.0f);
    // The singing sprite goes over the resting one instead of replacing it. An envelope of 0.3125
    // gives a = 0.5 and an opacity of 0.5, and muted singers have a = 0.
    if (a > 0.01f)
        drawFigure(g, sprites_.scaledSprite(theme.singers[section][1], pixelHeight, shade), rect, s, smoothstep(a));
}

void StageView::paintLead(juce::Graphics& g, float s)
{
    if (paintTrace && !fadePass_)
        paintTrace("lead", -1);
    const auto& theme = Theme::get();
    const bool muted = paintSettings_.leadMute;
    // Zero for a muted lead, which also drops the upper glow and the singing sprite further down.
    const float f = muted ? 0.0f : leadLevel_;
    const auto p = stageToScreen(leadX_, leadY_);
    const float b = std::max(12.0f, pixelsPerMetre(leadY_) * figureScale_ * 0.85f * 1.06f);
    const float c = 1.3f * floorSquash(leadY_);
    // The cream pool grows from an alpha of 0.12 in silence to 0.38 at full level. The smaller
    // black one is laid over it next and darkens the floor under the feet, so their order matters.
    drawStageGlow(g, p, 0.56f * b, 0.56f * b * c, cf(colours::cream, muted ? 0.03f : 0.12f + 0.26f * f));
    drawStageGlow(g, {p.x, p.y + 0.01f * b}, 0.27f * b, 0.27f * b * c, ca(colours::black, 153));
    if (f > 0.02f)
        drawStageGlow(g, {p.x, p.y - 0.5f * b}, 0.95f * b, 0.95f * b, cf(colours::cream, 0.2f * f));
    const auto rect = leadRect();
    auto rest = theme.lead[0];
    if (muted)
        rest = sprites_.mutedSprite(rest);
    const auto figure = sprites_.scaledSprite(rest, std::round(rect.getHeight() * s), 0);
    if (leadSelected_)
    {
        g.setColour(ca(colours::white, 230));
        g.drawEllipse(p.x - 0.38f * b, p.y - 0.38f * b * c, 0.76f * b, 0.76f * b * c, 1.4f);
    }
    g.setImageResamplingQuality(Q::lowResamplingQuality);
    if (leadHovered_ || leadSelected_)
    {
        const float strength = (leadSelected_ ? 0.95f : 0.55f) * (muted ? 0.35f : 1.0f);
        const float step = leadSelected_ ? 1.4f : 1.0f;
        g.setColour(cf(colours::white, strength));
        for (const auto& o : kOutlineOffsets)
            g.drawImage(figure, rect.translated(o[0] * step, o[1] * step), juce::RectanglePlacement::stretchToFit, true);
    }
    g.setOpacity(muted ? 0.28f : 1.0f);
    // Unlike the singers, the lead goes through the context in both routes and is placed at its
    // rectangle without drawFigure's snapping. The outline above uses the same rectangle, so the
    // two stay aligned.
    g.drawImage(figure, rect);
    g.setOpacity(1.0f);
    if (f > 0.01f)
    {
        g.setOpacity(smoothstep(f));
        g.drawImage(sprites_.scaledSprite(theme.lead[1], std::round(rect.getHeight() * s), 0), rect);
        g.setOpacity(1.0f);
    }
}

void StageView::paintListener(juce::Graphics& g, float s)
{
    if (paintTrace && !fadePass_)
        paintTrace("listener", -1);
    const auto p = stageToScreen(listener_.x, listener_.y);
    // This is the ring's half width, not its full width, as the ellipse below shows.
    const float d = 0.55f * std::max(16.0f, pixelsPerMetre(listener_.y) * figureScale_ * 0.85f * 1.12f);
    const float ry = 1.3f * floorSquash(listener_.y) * d;
    drawStageGlow(g, p, 1.7f * d, 1.7f * ry, ca(colours::gold, 76));
    g.setColour(ca(colours::gold, 204));
    g.drawEllipse(p.x - d, p.y - ry, 2 * d, 2 * ry, 1.2f);
    const auto rect = listenerRect();
    // Centred 13% down from the top of the listener's rectangle, and brighter while the listener
    // is hovered or selected.
    drawStageGlow(g, {rect.getCentreX(), rect.getY() + 0.13f * rect.getHeight()}, 0.32f * rect.getHeight(),
                  0.32f * rect.getHeight(), cf(colours::gold, listenerHovered_ || listenerSelected_ ? 0.6f : 0.35f));
    if (listenerSelected_)
    {
        g.setColour(ca(colours::white, 230));
        // Stands 4 pixels outside the gold ring at the sides but 3 above and below, which suits
        // its flattened shape.
        g.drawEllipse(p.x - d - 4.0f, p.y - ry - 3.0f, 2 * (d + 4.0f), 2 * (ry + 3.0f), 1.4f);
    }
    const auto mic = sprites_.scaledSprite(Theme::get().mic, std::round(rect.getHeight() * s), 0);
    g.drawImage(mic, rect);
}

void StageView::paintTags(juce::Graphics& g)
{
    const auto listener = listenerRect();
    // Sits 5 pixels to the right of the listener, with its lower edge 3 pixels above the
    // listener's.
    const juce::Rectangle<float> you(listener.getRight() + 5.0f, listener.getBottom() - 19.0f, 38.0f, 16.0f);
    const auto tag = [&g](juce::Rectangle<float> r, juce::Colour outline, juce::Colour text, const char* word) {
        g.setColour(ca(colours::background, 199));
        g.fillRoundedRectangle(r, 8.0f);
        g.setColour(outline);
        g.drawRoundedRectangle(r.reduced(0.5f), 8.0f, 0.8f);
        g.setColour(text);
        g.setFont(Theme::labelFont(9.0f));
        g.drawText(word, r.translated(0.6f, 0.0f), juce::Justification::centred, false);
    };
    tag(you, ca(colours::gold, 115), juce::Colour(colours::gold), "YOU");
    const bool muted = paintSettings_.leadMute;
    const auto leadColour = muted ? colours::dim : colours::cream;
    tag(leadTagRect(), ca(leadColour, 128), juce::Colour(leadColour), "LEAD");
}

// Returns the text and its box, or an empty pair if there is nothing to say. If several things are
// hovered, the listener wins over the lead and the lead over a singer.
std::pair<juce::String, juce::Rectangle<float>> StageView::hoverTip() const
{
    if (dragMode_ != 0)
        return {};
    juce::String text;
    juce::Point<float> anchor;
    // Read afresh rather than taken from paintSettings_, so the result does not depend on a paint
    // having come before.
    const auto settings = processor_.readSettings();
    if (listenerHovered_)
    {
        text = "YOU  -  drag to hear the choir from somewhere else  -  double-click to put it back";
        const auto r = listenerHitRect();
        anchor = {r.getCentreX(), r.getY()};
    }
    else if (leadHovered_)
    {
        text = settings.leadMute ? "LEAD  (MUTED)  -  double-click to hear your vocal again"
                                 : "LEAD  -  drag to move  -  double-click to mute your vocal";
        const auto r = leadRect();
        anchor = {r.getCentreX(), r.getY() - 16.0f};
    }
    else if (hoveredSlot_ >= 0 && snap_.singers[static_cast<std::size_t>(hoveredSlot_)].enabled != 0)
    {
        const int section = hoveredSlot_ / kSingersPerSection;
        text = juce::String(choirTypeInfo(settings.choirType).sections[section].name).toUpperCase() +
               (settings.sections[section].muted ? "  (MUTED)  -  double-click to unmute" : "  -  drag to move  -  double-click to mute");
        const auto r = singerRect(hoveredSlot_);
        anchor = {r.getCentreX(), r.getY()};
    }
    else
        return {};
    const auto W = static_cast<float>(getWidth()), H = static_cast<float>(getHeight());
    const float e = std::ceil(Theme::font(12.0f, 1).getStringWidthFloat(text)) + 24.0f;
    // Centred on the anchor but kept 8 pixels from both sides. With a view 800 wide and a tip of
    // 300, x stays within 8 and 492, so an anchor at 780 gives 492.
    const float x = anchor.x - e / 2.0f < 8.0f ? 8.0f : std::min(std::max(0.0f, W - 16.0f - e) + 8.0f, anchor.x - e / 2.0f);
    // The height left between row 72 and 8 pixels above the foot: 520 for a view 600 high, and 0
    // for one too low to hold anything.
    const float F = std::max(0.0f, std::max(0.0f, H - 16.0f) + 8.0f - 72.0f);
    // Sits 34 pixels above the anchor but never higher than row 72: an anchor at 90 would give 56
    // and is moved to 72. At a height of 600 the lowest place is 566.
    const float y = anchor.y - 34.0f < 72.0f ? 72.0f : std::min(std::max(0.0f, F - 26.0f) + 72.0f, anchor.y - 34.0f);
    // In a small view the box is cut to the space there is, so it can be narrower than its text.
    return {text, {x, y, std::min(std::max(0.0f, W - 16.0f), e), std::min(F, 26.0f)}};
}

void StageView::paintHoverTip(juce::Graphics& g)
{
    // In the frame route this runs twice, once for the frame and once for the fade rows, so a tip
    // across the border is completed by the second pass.
    const auto [text, box] = hoverTip();
    if (text.isEmpty())
        return;
    drawPanel(g, box, 13.0f, 1.0f);
    g.setColour(juce::Colour(colours::ink));
    g.setFont(Theme::font(12.0f, 1));
    // The final `true` shortens text that does not fit with an ellipsis, which matters when
    // hoverTip has cut the box.
    g.drawText(text, box, juce::Justification::centred, true);
}

} // namespace torvalune::ui
