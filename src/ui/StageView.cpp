/*
 * Keeps the animated state of the stage picture: where figures are shown, the camera, the zoom and
 * pan, and the line of state text. Each tick takes a snapshot, lays a running drag over it, eases
 * the shown positions towards it, solves the camera and hashes what the picture depends on; a
 * repaint is asked for when the hash changes. Zoom, pan and close-up mostly set targets that later
 * ticks approach. The steps of tick build on each other, so their order matters.
 */
#include "ui/StageView.h"

#include "plugin/TorvaluneProcessor.h"
#include "settings/ChoirSettings.h"
#include "ui/Theme.h"

#include <algorithm>
#include <cmath>

namespace torvalune::ui {

namespace {

// FNV-1a over 64-bit words.
struct SignatureHash
{
    // The number is fed in low byte first, so the order of the add calls is part of the result.
    std::uint64_t h = 0xcbf29ce484222325ull;
    void add(std::int64_t v)
    {
        auto u = static_cast<std::uint64_t>(v);
        for (int i = 0; i < 8; ++i)
        {
            h ^= (u & 0xff);
            h *= 0x100000001b3ull;
            u >>= 8;
        }
    }
    // Rounding to a step keeps tiny movements from causing repaints: with step 0.005, 1.234 and
    // 1.236 both become 247, while 1.238 becomes 248.
    void add(float v, float step) { add(static_cast<std::int64_t>(std::llround(static_cast<double>(v) / step))); }
    void add(const juce::String& s) { add(static_cast<std::int64_t>(s.hashCode64())); }
};

std::uint64_t fnv1a(const char* text, std::size_t size)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (std::size_t i = 0; i < size; ++i)
    {
        h ^= static_cast<unsigned char>(text[i]);
        h *= 0x100000001b3ull;
    }
    return h;
}

float approach(float from, float to, float amount) { return from + (to - from) * amount; }

} // namespace

StageView::StageView(TorvaluneProcessor& processor) : processor_(processor)
{
    setWantsKeyboardFocus(true);
    order_.reserve(kSlotCount + 1);
    zoomOut_.setButtonText(juce::String::fromUTF8("\xe2\x88\x92")); // U+2212
    zoomOut_.setTooltip("Zoom out (or pinch, or Cmd-scroll).");
    zoomIn_.setButtonText("+");
    zoomIn_.setTooltip("Zoom in (or pinch, or Cmd-scroll).");
    // 0.7692308 is 1 / 1.3, so one click out undoes one click in, as long as no limit was hit.
    zoomOut_.onClick = [this] { zoomAbout(0.7692308f); };
    zoomIn_.onClick = [this] { zoomAbout(1.3f); };
    addAndMakeVisible(zoomOut_);
    addAndMakeVisible(zoomIn_);
}

StageView::~StageView() = default;

void StageView::resized()
{
    finishedBackdrop_ = {};
    backdropOpaque_ = {};
    // Makes the next solve jump to its result; easing from the old size would let the picture
    // drift after a resize.
    cameraReady_ = false;
    updateCamera();
    zoomIn_.setBounds(getWidth() - 46, getHeight() - 40, 26, 26);
    zoomOut_.setBounds(getWidth() - 46 - 30, getHeight() - 40, 26, 26);
}

juce::Point<float> StageView::displayedSinger(int slot) const noexcept
{
    // An out-of-range slot is clamped to the nearest valid one.
    const auto& p = shownPos_[static_cast<std::size_t>(std::clamp(slot, 0, kSlotCount - 1))];
    return {p.first, p.second};
}

// An unknown id reads as 0.
float StageView::parameter(const char* id) const
{
    if (auto* raw = processor_.getParameters().getRawParameterValue(id))
        return raw->load();
    return 0.0f;
}

void StageView::writeParameter(const char* id, float value) { processor_.setParameter(id, value); }

void StageView::repaintStage()
{
    ++repaints_;
    repaint();
}

void StageView::refreshLead()
{
    const auto settings = processor_.readSettings();
    // The lead stands 0.4 behind the main position plus its own offset, the same sum that tick
    // uses.
    leadX_ = settings.mainX + settings.leadX;
    leadY_ = settings.mainY + 0.4f + settings.leadY;
}

void StageView::applyDragOverlay()
{
    // Mode 1 is the drag that moves figures; in other modes the snapshot's positions stand.
    if (dragMode_ != 1)
        return;
    for (int i = 0; i < kSlotCount; ++i)
        if (selected_[static_cast<std::size_t>(i)])
        {
            auto& singer = snap_.singers[static_cast<std::size_t>(i)];
            const auto& start = startShown_[static_cast<std::size_t>(i)];
            // The place is the one at the start of the drag plus the whole movement since, not a
            // sum of small steps, so a new snapshot cannot pull the figure off the pointer or add
            // up errors.
            singer.x = start.first + dragDelta_.x;
            singer.y = start.second + dragDelta_.y;
            shownPos_[static_cast<std::size_t>(i)] = {singer.x, singer.y};
        }
    if (listenerSelected_)
    {
        snap_.mainArray[0] = startListener_.x + listenerDelta_.x;
        snap_.mainArray[1] = startListener_.y + listenerDelta_.y;
        listener_ = {snap_.mainArray[0], snap_.mainArray[1]};
    }
}

void StageView::tick(const StageSnapshot& snapshot, float secondsSinceLastFrame)
{
    JUCE_ASSERT_MESSAGE_THREAD
    // 1.
    snap_ = snapshot;
    // A non-finite time counts as no time, and a long pause as at most 0.25 s.
    const float dt = std::isfinite(secondsSinceLastFrame) ? std::clamp(secondsSinceLastFrame, 0.0f, 0.25f) : 0.0f;
    lastDt_ = dt;
    // 2.
    applyDragOverlay();
    // 3.
    const float c = 1.0f - std::exp(-dt / 0.08f);
    // The share c follows the elapsed time, with a time constant of 80 ms, so motion looks alike
    // at different frame rates: a 1/60 s frame covers about 19 % of the remaining way. A singer
    // that has just appeared, or is being dragged, goes straight to its place.
    for (int i = 0; i < kSlotCount; ++i)
    {
        const auto index = static_cast<std::size_t>(i);
        auto& singer = snap_.singers[index];
        if (singer.enabled == 0)
        {
            shown_[index] = false;
            continue;
        }
        auto& shown = shownPos_[index];
        if (!shown_[index] || (dragMode_ == 1 && selected_[index]))
            shown = {singer.x, singer.y};
        else
            shown = {approach(shown.first, singer.x, c), approach(shown.second, singer.y, c)};
        shown_[index] = true;
        // The shown place is written back into the snapshot, so the camera and the signature work
        // with what is drawn and not with the target.
        singer.x = shown.first;
        singer.y = shown.second;
    }
    const juce::Point<float> main{snap_.mainArray[0], snap_.mainArray[1]};
    const juce::Point<float> room{snap_.roomPair[0], snap_.roomPair[1]};
    // On the first tick there is no earlier position to ease from, so both points start at their
    // targets.
    if (!positionsSet_ || (dragMode_ == 1 && listenerSelected_))
        listener_ = main;
    else
        listener_ = {approach(listener_.x, main.x, c), approach(listener_.y, main.y, c)};
    room_ = positionsSet_ ? juce::Point<float>{approach(room_.x, room.x, c), approach(room_.y, room.y, c)} : room;
    positionsSet_ = true;
    snap_.mainArray[0] = listener_.x;
    snap_.mainArray[1] = listener_.y;
    snap_.roomPair[0] = room_.x;
    snap_.roomPair[1] = room_.y;
    // 4.
    if (lowQuality_ && juce::Time::getMillisecondCounterHiRes() - lowQualityTime_ > 150.0)
    {
        // Once 150 ms have passed since lowQualityTime_, one more repaint brings the picture back
        // to full quality.
        lowQuality_ = false;
        repaintStage();
    }
    // 5.
    smoothing_ = 1.0f - std::pow(0.7f, 15.0f * dt);
    // 6.
    for (int i = 0; i < kSlotCount; ++i)
        if (snap_.singers[static_cast<std::size_t>(i)].enabled == 0)
            selected_[static_cast<std::size_t>(i)] = false;
    // A singer that was switched off can stay neither selected nor hovered.
    if (hoveredSlot_ >= 0 && snap_.singers[static_cast<std::size_t>(hoveredSlot_)].enabled == 0)
        hoveredSlot_ = -1;
    // 7.
    const auto settings = processor_.readSettings();
    leadX_ = settings.mainX + settings.leadX;
    leadY_ = settings.mainY + 0.4f + settings.leadY;
    // Maps -48 dB to 0 and -12 dB to 1; -30 dB gives 0.5.
    leadLevel_ = std::clamp((snap_.leadLevelDb + 48.0f) / 36.0f, 0.0f, 1.0f);
    // 8.
    leadSoloCloseUp(settings.leadSolo);
    // Runs after the close-up has set its targets, so they take effect in this frame. The state
    // text must also be ready before the signature, which includes it.
    updateCamera();
    updateStateText();
    // 9.
    const auto signature = computeSignature();
    if (signature != signature_)
    {
        signature_ = signature;
        idleTicks_ = 0;
        // An unchanged picture is not redrawn, except that while jobs or the bank are pending
        // every fourth idle tick repaints.
        repaintStage();
    }
    else if (processor_.jobsOrBankPending() && ++idleTicks_ % 4 == 0)
    {
        repaintStage();
    }
}

void StageView::updateStateText()
{
    const auto settings = processor_.readSettings();
    const auto learnState = processor_.learnState.load();
    // The first condition that holds wins, so bypass hides a running learn, and rendering shows
    // only once the vocal is learned and placed. The percentage appears only while the engine has
    // no valid phrases to play; progress 0.42 reads as 42 %.
    if (settings.bypass)
        stateText_ = "BYPASS  -  YOUR VOCAL ALONE";
    else if (learnState == kLearnCapturing)
        stateText_ = "LEARNING YOUR VOCAL  -  THE CHOIR IS QUIET WHILE IT LISTENS";
    else if (processor_.learnBusy.load() || learnState > kLearnCapturing)
        stateText_ = "LEARNING YOUR VOCAL...";
    else if (!processor_.hasLearnedVocal())
        stateText_ = "LEARN YOUR VOCAL  -  TO HEAR THE CHOIR";
    else if (processor_.alignState.load() == kAlignWaiting)
        stateText_ = "PLAY YOUR SONG  -  FINDING WHERE THE VOCAL SITS";
    else if (processor_.studioState.load() == 1 && !processor_.getEngine().phrasesValid())
        stateText_ = "RENDERING THE CHOIR  -  " +
                     juce::String(juce::roundToInt(processor_.getStudioProgress().progress.load() * 100.0f)) + " %";
    else
        stateText_.clear();
}

// Whatever the drawing comes to depend on has to be added here, or a change to it alone would not
// bring a repaint. Steps are chosen per value: 0.005 for positions, 0.1 for camera pixels.
std::uint64_t StageView::computeSignature() const
{
    const auto settings = processor_.readSettings();
    SignatureHash h;
    h.add(leadX_, 0.005f);
    h.add(leadY_, 0.005f);
    h.add(leadLevel_, 0.02f);
    for (int i = 0; i < kSlotCount; ++i)
    {
        const auto& singer = snap_.singers[static_cast<std::size_t>(i)];
        if (singer.enabled == 0)
            continue;
        // The slot number goes in too, so the same place and level in another slot give another
        // hash.
        h.add(static_cast<std::int64_t>(i));
        h.add(singer.x, 0.005f);
        h.add(singer.y, 0.005f);
        h.add(singer.envelope, 0.01f);
    }
    h.add(snap_.mainArray[0], 0.005f);
    h.add(snap_.mainArray[1], 0.005f);
    h.add(snap_.roomPair[0], 0.005f);
    h.add(snap_.roomPair[1], 0.005f);
    for (const auto& centre : snap_.sectionCentres)
    {
        h.add(centre[0], 0.005f);
        h.add(centre[1], 0.005f);
    }
    for (float v : {boundsXMin_, boundsXMax_, boundsYMin_, boundsYMax_})
        h.add(v, 0.002f);
    for (float v : {camera_.focalX, camera_.focalY, camera_.centreX, camera_.horizon})
        h.add(v, 0.1f);
    h.add(static_cast<std::int64_t>(hoveredSlot_));
    h.add(static_cast<std::int64_t>(dragMode_));
    char bits[kSlotCount];
    for (int i = 0; i < kSlotCount; ++i)
        bits[i] = selected_[static_cast<std::size_t>(i)] ? '1' : '0';
    h.add(static_cast<std::int64_t>(fnv1a(bits, sizeof(bits))));
    for (const auto& section : settings.sections)
        h.add(static_cast<std::int64_t>(section.muted));
    h.add(static_cast<std::int64_t>(settings.leadMute));
    h.add(static_cast<std::int64_t>(settings.leadSolo));
    // Six yes-or-no states share one word, one bit each.
    h.add(static_cast<std::int64_t>(leadSelected_) | static_cast<std::int64_t>(listenerSelected_) << 1 |
          static_cast<std::int64_t>(leadHovered_) << 2 | static_cast<std::int64_t>(listenerHovered_) << 3 |
          static_cast<std::int64_t>(mouseInside_) << 4 | static_cast<std::int64_t>(perspective_) << 5);
    // Width and height are folded into one number that tells 800 x 600 (6335800) from 600 x 800
    // (4752200).
    h.add(static_cast<std::int64_t>(getWidth()) * 7919 + getHeight());
    h.add(static_cast<std::int64_t>(snap_.keyRoot));
    h.add(static_cast<std::int64_t>(snap_.keyScale));
    h.add(static_cast<std::int64_t>(snap_.keyConfidence > 0.05f));
    h.add(static_cast<std::int64_t>(snap_.totalSingers));
    h.add(static_cast<std::int64_t>(settings.key));
    h.add(processor_.getStatus());
    h.add(stateText_);
    return h.h;
}

// ---- camera ---------------------------------------------------------------------------------

juce::Point<float> StageView::stageToScreen(float x, float y) const noexcept
{
    // Perspective: distance from the camera divides both axes, so a larger y lies nearer the
    // horizon. With focalY 300 and horizon 100, depth 2 falls on row 250 and depth 3 on row 200.
    // The floor of 0.25 keeps points at or behind the camera from dividing by zero or flipping.
    const float depth = std::max(y - camera_.depth, 0.25f);
    return {(x - camera_.x) * camera_.focalX / depth + camera_.centreX, camera_.focalY / depth + camera_.horizon};
}

juce::Point<float> StageView::screenToStage(juce::Point<float> p) const noexcept
{
    // The inverse of stageToScreen. No floor lies on or above the horizon, so such rows are read
    // as 3 pixels below it, which gives a far but finite point.
    const float row = std::max(p.y, camera_.horizon + 3.0f);
    const float depth = camera_.focalY / (row - camera_.horizon);
    return {(p.x - camera_.centreX) * depth / camera_.focalX + camera_.x, depth + camera_.depth};
}

float StageView::pixelsPerMetre(float y) const noexcept { return camera_.focalX / std::max(y - camera_.depth, 0.25f); }

float StageView::floorSquash(float y) const noexcept
{
    // How much a circle on the floor is flattened: a metre in depth covers about focalY / depth²
    // pixels and a metre across focalX / depth, and this is their ratio.
    return std::clamp(camera_.focalY / (std::max(y - camera_.depth, 0.25f) * camera_.focalX), 0.05f, 1.0f);
}

juce::Point<float> StageView::viewCentre() const noexcept
{
    // A little below the middle, where the figures stand: at height 600 it is row 372, between the
    // back row 345 and the front row 532.
    return {static_cast<float>(getWidth()) / 2.0f, 0.62f * static_cast<float>(getHeight())};
}

void StageView::updateCamera()
{
    // The camera holds still during a drag, so the mapping between pointer and stage does not
    // shift under the figure being moved.
    if (dragMode_ != 0 || getWidth() <= 0 || getHeight() <= 0)
        return;
    solveCamera();
}

void StageView::solveCamera()
{
    const auto W = static_cast<float>(getWidth());
    const auto H = static_cast<float>(getHeight());
    // 1. Extents of interest.
    float xmin = std::min(leadX_, listener_.x) - 3.0f;
    // The margins leave room around the figures, and they hold a minimum extent when no singer is
    // enabled.
    float xmax = std::max(leadX_, listener_.x) + 3.0f;
    float ymax = std::max(leadY_ + 1.2f, listener_.y + 4.0f);
    float ymin = std::min(leadY_, listener_.y) - 0.9f;
    for (const auto& singer : snap_.singers)
        if (singer.enabled != 0)
        {
            xmin = std::min(xmin, singer.x - 1.0f);
            xmax = std::max(xmax, singer.x + 1.0f);
            ymax = std::max(ymax, singer.y + 1.2f);
            ymin = std::min(ymin, singer.y - 1.0f);
        }
    // 2.
    const float s = cameraReady_ ? smoothing_ : 1.0f;
    extXMin_ = approach(extXMin_, xmin, s);
    extXMax_ = approach(extXMax_, xmax, s);
    extYMin_ = approach(extYMin_, ymin, s);
    extYMax_ = approach(extYMax_, ymax, s);
    // Easing alone only creeps closer, so within 0.002 the pan is set to its target and the
    // picture can come to rest.
    pan_.x = std::fabs(panTarget_.x - pan_.x) <= 0.002f ? panTarget_.x : approach(pan_.x, panTarget_.x, s);
    pan_.y = std::fabs(panTarget_.y - pan_.y) <= 0.002f ? panTarget_.y : approach(pan_.y, panTarget_.y, s);
    boundsXMin_ = extXMin_ + pan_.x;
    boundsXMax_ = extXMax_ + pan_.x;
    boundsYMin_ = extYMin_ + pan_.y;
    boundsYMax_ = extYMax_ + pan_.y;
    // 3.
    zoom_ = approach(zoom_, zoomTarget_, s);
    zoomOffset_ = {approach(zoomOffset_.x, zoomOffsetTarget_.x, s), approach(zoomOffset_.y, zoomOffsetTarget_.y, s)};
    if (std::fabs(zoom_ - zoomTarget_) <= 0.0005f && std::fabs(zoomOffset_.x - zoomOffsetTarget_.x) <= 0.05f &&
        std::fabs(zoomOffset_.y - zoomOffsetTarget_.y) <= 0.05f)
    {
        zoom_ = zoomTarget_;
        zoomOffset_ = zoomOffsetTarget_;
    }
    // 4. Rows: the back bound on 0.575 H, the front bound on H - 68.
    const float back = 0.575f * H;
    const float front = H - 68.0f;
    // F is the horizon row, chosen so that the back bound is 1.6 times as far from the camera as
    // the front bound. At H 600, back is 345, front 532 and F 33.3, so the distances below the
    // horizon are 311.7 and 498.7, a ratio of 1.6.
    const float F = (1.6f * back - front) / 0.6f;
    // Solves for the camera position that puts both bounds on their rows. With bounds -1 and 5 at
    // H 600 it gives -11, so the bounds lie 10 and 16 away; verticalFocal is then 4987, and 4987 /
    // 10 + 33.3 is row 532.
    const float depth = ((back - F) * boundsYMax_ - (front - F) * boundsYMin_) / (back - front);
    const float verticalFocal = (boundsYMin_ - depth) * (front - F);
    const float cameraX = (boundsXMin_ + boundsXMax_) / 2.0f;
    // 5. Every figure at least 80 px inside the left and right edges.
    float focal = (boundsYMin_ - depth) * 165.0f;
    const auto fit = [&](float x, float y) {
        // Lowers the focal length until this figure, with 0.6 m beside it, fits. At W 1000, a
        // figure 4.4 m off the axis and 12 m away allows 12 x 420 / 5 = 1008. The pan is taken out
        // of both terms, so panning moves the view without changing its scale.
        focal = std::min(focal, std::max(y - (depth - pan_.y), 0.5f) * (W / 2.0f - 80.0f) /
                                    (std::fabs(x - (cameraX - pan_.x)) + 0.6f));
    };
    fit(listener_.x, listener_.y);
    for (const auto& singer : snap_.singers)
        if (singer.enabled != 0)
            fit(singer.x, singer.y);
    // Where a wide choir has forced the focal length down, figureScale_ wins back part of the lost
    // size: 1650 wanted and 1008 used give the square root of 1.64, about 1.28, held between 1 and
    // 1.35.
    focal_ = cameraReady_ ? approach(focal_, focal, s) : focal;
    // 6.
    figureScale_ = std::clamp(std::sqrt((boundsYMin_ - depth) * 165.0f / std::max(focal_, 1.0f)), 1.0f, 1.35f);
    // 7.
    cameraReady_ = true;
    camera_.x = cameraX;
    camera_.depth = depth;
    // Zoom acts on the finished picture, as zoom times pixel plus offset, so both focal lengths,
    // the centre and the horizon scale together while the camera's place on the stage stays.
    camera_.focalX = zoom_ * focal_;
    camera_.focalY = zoom_ * verticalFocal;
    camera_.centreX = zoom_ * W / 2.0f + zoomOffset_.x;
    camera_.horizon = zoom_ * F + zoomOffset_.y;
}

void StageView::zoomAtPoint(juce::Point<float> p, float factor, bool immediate)
{
    const auto W = static_cast<float>(getWidth());
    const auto H = static_cast<float>(getHeight());
    const float z = std::clamp(zoomTarget_ * factor, 0.6f, 3.0f);
    // Works from the targets, not the eased values, so quick steps in a row add up in full.
    const float r = z / zoomTarget_;
    // Chosen so that the picture under p stays under p. From zoom 1 and offset 0, a factor of 1.3
    // at x 500 gives -150, and 500 x 1.3 - 150 is 500 again.
    float ox = (1.0f - r) * p.x + r * zoomOffsetTarget_.x;
    float oy = (1.0f - r) * p.y + r * zoomOffsetTarget_.y;
    // The zoomed picture still covers the view.
    if (z >= 1.0f)
    {
        ox = std::clamp(ox, (1.0f - z) * W, 0.0f);
        oy = std::clamp(oy, (1.0f - z) * H, 0.0f);
    }
    else
    {
        // Below zoom 1 the picture is smaller than the view, and the limits swap ends to keep it
        // wholly inside.
        ox = std::clamp(ox, 0.0f, (1.0f - z) * W);
        oy = std::clamp(oy, 0.0f, (1.0f - z) * H);
    }
    zoomTarget_ = z;
    zoomOffsetTarget_ = {ox, oy};
    if (immediate)
    {
        zoom_ = zoomTarget_;
        zoomOffset_ = zoomOffsetTarget_;
        updateCamera();
        repaintStage();
    }
}

void StageView::zoomAbout(float factor) { zoomAtPoint(viewCentre(), factor, false); }

void StageView::setPan(float x, float y, bool immediate)
{
    // Limits how far the view can be pushed away from the figures, with more room to the back than
    // to the front.
    panTarget_ = {std::clamp(x, -30.0f, 30.0f), std::clamp(y, -8.0f, 16.0f)};
    if (immediate)
    {
        pan_ = panTarget_;
        updateCamera();
        repaintStage();
    }
}

void StageView::resetView()
{
    // Only the targets change, so the view glides back over the next ticks.
    panTarget_ = {};
    zoomTarget_ = 1.0f;
    zoomOffsetTarget_ = {};
}

void StageView::leadSoloCloseUp(bool leadSolo)
{
    if (leadSolo == lastLeadSolo_ || !cameraReady_ || getWidth() <= 0 || getHeight() <= 0 || dragMode_ != 0)
        return;
    // Noted only after the checks above, so a solo switched during a drag or before the camera is
    // ready is still seen as new on a later tick.
    lastLeadSolo_ = leadSolo;
    if (!leadSolo)
    {
        resetView();
        return;
    }
    const auto W = static_cast<float>(getWidth());
    const auto H = static_cast<float>(getHeight());
    const auto rect = leadRect();
    // The lead's rectangle is in the current zoomed pixels; taking offset and zoom out gives its
    // size and centre at zoom 1, so the result does not depend on a zoom in progress.
    const float h = rect.getHeight() / zoom_;
    const float cx = (rect.getCentreX() - zoomOffset_.x) / zoom_;
    const float cy = (rect.getCentreY() - zoomOffset_.y) / zoom_;
    // Makes the lead 40 % of the height less 114 pixels: at H 714 that is 240, so a lead 100
    // pixels tall asks for zoom 2.4.
    zoomTarget_ = std::clamp((H - 114.0f) * 0.4f / std::max(h, 1.0f), 1.5f, 3.0f);
    // Brings the lead to the middle across and 7 pixels below the middle down, as far as the
    // zoomed picture can move and still cover the view.
    zoomOffsetTarget_ = {std::clamp(W / 2.0f - cx * zoomTarget_, (1.0f - zoomTarget_) * W, 0.0f),
                         std::clamp((H + 14.0f) / 2.0f - cy * zoomTarget_, (1.0f - zoomTarget_) * H, 0.0f)};
}

} // namespace torvalune::ui
