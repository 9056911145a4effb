#pragma once

#include "engine/handoff/StageSnapshot.h"
#include "settings/ChoirSettings.h"
#include "settings/ChoirShape.h"
#include "ui/stage/StageSprites.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <array>
#include <bitset>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <vector>

namespace torvalune {
class TorvaluneProcessor;
}

namespace torvalune::ui {

// The stage seen from the audience: the 96 singer slots in four sections, the lead and the
// listener ("YOU"), through a perspective camera that keeps the whole choir in frame. The editor
// calls tick() once per display frame with the engine's latest snapshot; the view repaints only
// when its frame signature changes. Gestures write parameters through the processor (inside
// host-notifying gestures) and singer offsets through the processor, which forwards them to the
// engine. Message thread only.
class StageView : public juce::Component
{
public:
    explicit StageView(TorvaluneProcessor& processor);
    ~StageView() override;

    void tick(const StageSnapshot& snapshot, float secondsSinceLastFrame);

    void paint(juce::Graphics& g) override;
    void resized() override;
    bool keyPressed(const juce::KeyPress& key) override;
    void mouseMove(const juce::MouseEvent& e) override;
    void mouseEnter(const juce::MouseEvent& e) override;
    void mouseExit(const juce::MouseEvent& e) override;
    void mouseDown(const juce::MouseEvent& e) override;
    void mouseDrag(const juce::MouseEvent& e) override;
    void mouseUp(const juce::MouseEvent& e) override;
    void mouseDoubleClick(const juce::MouseEvent& e) override;
    void mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel) override;
    void mouseMagnify(const juce::MouseEvent& e, float scale) override;

    // View operations.
    void zoomAbout(float factor);
    void zoomAtPoint(juce::Point<float> p, float factor, bool immediate);
    void setPan(float x, float y, bool immediate);
    void resetView();
    void updateCamera();
    juce::Point<float> stageToScreen(float x, float y) const noexcept;
    juce::Point<float> screenToStage(juce::Point<float> p) const noexcept;
    float pixelsPerMetre(float y) const noexcept;
    float floorSquash(float y) const noexcept;
    juce::Point<float> viewCentre() const noexcept;

    // Hit tests and figure rectangles (screen pixels).
    juce::Rectangle<float> figureRect(float x, float y, float heightFactor, float aspect, float bodyFactor) const;
    juce::Rectangle<float> singerRect(int slot) const;
    juce::Rectangle<float> leadRect() const;
    juce::Rectangle<float> listenerRect() const;
    juce::Rectangle<float> leadTagRect() const;
    juce::Rectangle<float> listenerHitRect() const;
    bool hitSingerFigure(int slot, juce::Point<float> p) const;
    int hitSinger(juce::Point<float> p) const;
    bool hitLeadFigure(juce::Point<float> p) const;
    bool hitLead(juce::Point<float> p, int slot) const;
    bool hitListenerFloor(juce::Point<float> p) const;
    bool hitListener(juce::Point<float> p, bool leadHit) const;

    // Commands.
    void selectSection(int section, bool add);
    void beginMove();
    void moveSelectionBy(float dx, float dy);
    void putSelectionBack();
    void putListenerBack();
    void putLeadBack();
    void toggleLeadMute();
    void toggleSectionMute(int section);

    // The stage's popup menu for a hit slot (-1 none), and what a chosen item does.
    struct MenuItem
    {
        int id = 0; // 0 for the separator
        juce::String text;
        bool enabled = true;
    };
    std::vector<MenuItem> menuItems(int slot);
    void menuResult(int result, int section);

    // What a test or benchmark may read.
    struct Camera
    {
        float x = 0.0f, depth = -8.0f, focalX = 300.0f, focalY = 1000.0f, centreX = 0.0f, horizon = 0.0f;
        bool operator==(const Camera&) const noexcept = default;
    };
    const Camera& camera() const noexcept { return camera_; }
    float zoomTarget() const noexcept { return zoomTarget_; }
    float currentZoom() const noexcept { return zoom_; }
    juce::Point<float> zoomOffsetTarget() const noexcept { return zoomOffsetTarget_; }
    juce::Point<float> panTarget() const noexcept { return panTarget_; }
    float figureScale() const noexcept { return figureScale_; }
    float lastFrameTime() const noexcept { return lastDt_; }
    std::uint64_t frameSignature() const noexcept { return signature_; }
    int repaintCount() const noexcept { return repaints_; }
    const std::bitset<kSlotCount>& selection() const noexcept { return selected_; }
    bool leadSelected() const noexcept { return leadSelected_; }
    bool listenerSelected() const noexcept { return listenerSelected_; }
    int hoveredSlot() const noexcept { return hoveredSlot_; }
    int dragMode() const noexcept { return dragMode_; }
    juce::Point<float> displayedSinger(int slot) const noexcept;
    juce::Point<float> displayedListener() const noexcept { return listener_; }
    juce::Point<float> leadPosition() const noexcept { return {leadX_, leadY_}; }
    const juce::String& stateText() const noexcept { return stateText_; }
    const StageSnapshot& workingSnapshot() const noexcept { return snap_; }
    // Computes the frame signature of what the view would show now.
    std::uint64_t computeSignature() const;
    // Called for each item painted, in order ("singer", slot), ("lead", -1), ("listener", -1).
    std::function<void(const char* kind, int slot)> paintTrace;
    // The hover tip's text and box for the current hover (empty text when none).
    std::pair<juce::String, juce::Rectangle<float>> hoverTip() const;
    // Whether paint draws through the view's own frame image (the default) or straight onto the
    // context, for comparing the two: they give the same pixels.
    void setFrameBuffered(bool on) noexcept { frameBuffered_ = on; }
    // How many times the backdrop with the distance rings was drawn into its cached image.
    int baseRedraws() const noexcept { return baseRedraws_; }

private:
    void repaintStage();
    void solveCamera();
    void leadSoloCloseUp(bool leadSolo);
    void applyDragOverlay();
    void updateStateText();
    void refreshLead();
    float parameter(const char* id) const;
    void writeParameter(const char* id, float value);
    void clearSelection();
    void showMenu(int slot);

    // Painting.
    struct FrameTarget;
    bool paintThroughFrame(juce::Graphics& g, float s);
    void paintLayers(juce::Graphics& g, float s);
    void paintFigures(juce::Graphics& g, float s);
    void ensureBackdrop(float s);
    void paintBackdrop(juce::Graphics& g, float s);
    void paintRings(juce::Graphics& g);
    void makeFrameBase(float s);
    void makeFloorLayer(float s);
    void paintFloorLight(juce::Graphics& g, float s);
    void drawFigure(juce::Graphics& g, const juce::Image& sprite, juce::Rectangle<float> rect, float s, float opacity);
    void drawStageGlow(juce::Graphics& g, juce::Point<float> centre, float radiusX, float radiusY, juce::Colour colour);
    void paintSinger(juce::Graphics& g, int slot, float s);
    void paintLead(juce::Graphics& g, float s);
    void paintListener(juce::Graphics& g, float s);
    void paintTags(juce::Graphics& g);
    void paintHoverTip(juce::Graphics& g);
    void paintOutline(juce::Graphics& g, const juce::Image& sprite, juce::Rectangle<float> rect, float alpha,
                      float step, bool hollow, float s);
    void makeBackdrop(float s);

    // 1. Repaint bookkeeping.
    std::uint64_t signature_ = 0;
    float smoothing_ = 0.3f;
    int repaints_ = 0;
    int idleTicks_ = 0;
    float lastDt_ = 0.0f;
    // 2. Displayed positions.
    std::array<std::pair<float, float>, kSlotCount> shownPos_{};
    juce::Point<float> listener_, room_;
    bool positionsSet_ = false;
    std::bitset<kSlotCount> shown_;
    // 3-5. Backdrop caches.
    juce::Image zoomCache_;
    std::int64_t zoomCacheKey_ = -1, lastZoomKey_ = -1;
    double zoomKeyTime_ = 0.0;
    juce::Image floorLayer_, floorComposite_; // half-resolution floor light and its doubled copy
    juce::Rectangle<int> floorDrawn_;          // the floor layer's pixels drawn on this frame
    // The floor layer with the choir's wide glow alone, what it shows, and its pixels drawn.
    struct FloorBaseKey
    {
        int width = 0, height = 0; // the layer's pixels
        float scale = 0.0f;
        bool glow = false; // false with no singer on the stage
        juce::Point<float> centre;
        float radiusX = 0.0f, radiusY = 0.0f;
        bool operator==(const FloorBaseKey&) const noexcept = default;
    };
    juce::Image floorBase_;
    FloorBaseKey floorBaseKey_;
    juce::Rectangle<int> floorBaseDrawn_;
    juce::Rectangle<int> floorTouched_; // the floor layer's pixels the singers drew on this frame
    std::vector<std::pair<float, int>> order_; // this frame's figures, back to front (-1 the lead)
    ChoirSettings paintSettings_;              // the settings read once for this frame
    // 6-7.
    TorvaluneProcessor& processor_;
    StageSnapshot snap_;
    // 8. Flags.
    bool perspective_ = true, mouseInside_ = false, listenerHovered_ = false, cameraReady_ = false,
         leadHovered_ = false;
    // 9-12.
    juce::String stateText_;
    float leadX_ = 0.0f, leadY_ = 0.4f, leadLevel_ = 0.0f;
    float startLeadX_ = 0.0f, startLeadY_ = 0.0f, startMainX_ = 0.0f, startMainY_ = 0.0f;
    bool leadSelected_ = false, listenerSelected_ = false;
    // 13. Framing.
    float boundsXMin_ = -8.0f, boundsXMax_ = 8.0f, boundsYMin_ = -3.0f, boundsYMax_ = 10.0f;
    float extXMin_ = -8.0f, extXMax_ = 8.0f, extYMin_ = -3.0f, extYMax_ = 10.0f;
    juce::Point<float> panTarget_, pan_;
    bool lastLeadSolo_ = false;
    float zoomTarget_ = 1.0f, zoom_ = 1.0f;
    float focal_ = 300.0f, figureScale_ = 1.0f;
    juce::Point<float> zoomOffsetTarget_, zoomOffset_;
    // 14-16. Backdrop and camera.
    juce::Image cleanBackdrop_, finishedBackdrop_;
    juce::Image backdropOpaque_; // the finished backdrop above its fade, as RGB
    float backdropScale_ = 0.0f;
    int backdropGeneration_ = 0;
    juce::Image backdropNave_;   // the theme's nave the backdrop was made from, kept for its identity
    // The frame: the rows above the backdrop's fade in device pixels. frameBase_ holds the opaque
    // backdrop with the distance rings, drawn again when anything in baseKey_ changes;
    // frameOpaque_ is the finished frame as RGB, blitted without blending.
    juce::Image frame_, frameBase_, frameOpaque_;
    struct BaseKey
    {
        int backdrop = -1; // backdropGeneration_
        const juce::Typeface* typeface = nullptr;
        float scale = 0.0f, zoom = 0.0f, zoomOffsetY = 0.0f, listenerX = 0.0f, listenerY = 0.0f;
        Camera camera;
        int width = 0, height = 0;
        bool operator==(const BaseKey&) const noexcept = default;
    };
    BaseKey baseKey_;
    juce::Typeface::Ptr baseTypeface_; // keeps the key's typeface alive
    int baseRedraws_ = 0;
    bool frameBuffered_ = true;
    bool fadePass_ = false;                 // drawing the fade rows after the frame: no trace
    const FrameTarget* frameTarget_ = nullptr; // set while the figures are drawn into the frame
    juce::TextButton zoomOut_, zoomIn_;
    Camera camera_;
    float pixelScale_ = 1.0f;
    // 17. Sprite caches.
    StageSprites sprites_;
    // 18.
    juce::Image topBand_;
    bool lowQuality_ = false;
    double lowQualityTime_ = 0.0;
    // 19-22. Drag.
    int dragMode_ = 0;
    juce::Point<float> grabOffset_, dragAnchor_;
    std::bitset<kSlotCount> selected_;
    std::array<std::pair<float, float>, kSlotCount> startOffsets_{};
    std::array<std::pair<float, float>, kSlotCount> startShown_{};
    juce::Point<float> startListener_, dragDelta_, listenerDelta_;
    int hoveredSlot_ = -1;
};

} // namespace torvalune::ui
