// The stage's hit tests, selection, drags, clicks, wheel, keys and popup menu.

#include "ui/StageView.h"

#include "plugin/TorvaluneProcessor.h"
#include "settings/ChoirSettings.h"
#include "settings/styles/ChoirTypeInfo.h"
#include "ui/Theme.h"

#include <algorithm>
#include <cmath>

namespace torvalune::ui {

namespace {

// Indexed by section number, that is slot / kSingersPerSection, so the order must follow the order
// of the slots.
constexpr const char* kMuteIds[4] = {"s_mute", "a_mute", "t_mute", "b_mute"};

// True when p lies in r widened by `by` pixels on each side. Left and top edges count, right and
// bottom don't: x 10, width 20 and by 2 accept 8 up to but not including 32. A negative `by` that
// eats up the whole size leaves nothing to hit.
bool insideGrown(juce::Rectangle<float> r, juce::Point<float> p, float by)
{
    return p.x >= r.getX() - by && p.x < r.getX() - by + std::max(0.0f, r.getWidth() + 2 * by) && p.y >= r.getY() - by &&
           p.y < r.getY() - by + std::max(0.0f, r.getHeight() + 2 * by);
}

// Width over height of the first singer picture, used for the singers and the lead alike, so hit
// boxes don't depend on which picture a figure shows. Without a picture it is 0.52.
float figureAspect()
{
    const auto& figure = Theme::get().singers[0][0];
    return figure.isValid() ? static_cast<float>(figure.getWidth()) / static_cast<float>(figure.getHeight()) : 0.52f;
}

// Tests the figure's outline with two pixels of tolerance: the point itself, then the points two
// pixels left, right, above and below. The size check must come before the divisions. Near the
// border the fractions passed to isInsideMask can fall below 0 or above 1.
bool maskHit(juce::Rectangle<float> r, juce::Point<float> p)
{
    if (!insideGrown(r, p, 2.0f) || r.getWidth() <= 0.0f || r.getHeight() <= 0.0f)
        return false;
    const auto& theme = Theme::get();
    static constexpr float offsets[5][2] = {{0, 0}, {-2, 0}, {2, 0}, {0, -2}, {0, 2}};
    for (const auto& o : offsets)
        if (theme.isInsideMask((p.x + o[0] - r.getX()) / r.getWidth(), (p.y + o[1] - r.getY()) / r.getHeight()))
            return true;
    return false;
}

// 0.45 at "stagesize" 0, 1 at 0.5, 2.5 at 1.
float spreadFactor(float v)
{
    v = std::clamp(v, 0.0f, 1.0f);
    // Both branches give 1 at 0.5, so the curve has no jump there; 0.25 gives about 0.67 and 0.75
    // about 1.58. The result is never zero, which lets moveSelectionBy divide by it.
    return v >= 0.5f ? std::pow(2.5f, 2.0f * (v - 0.5f)) : std::pow(0.45f, 2.0f * (0.5f - v));
}

} // namespace

// Screen box of an upright figure standing at stage point (x, y). The unit never drops below 12
// pixels, so far figures can still be hit. With unit 100, bodyFactor 0.96 and aspect 0.5 the box
// is 48 x 96 and its bottom lies 3.5 pixels below the projected point.
juce::Rectangle<float> StageView::figureRect(float x, float y, float heightFactor, float aspect, float bodyFactor) const
{
    const auto p = stageToScreen(x, y);
    const float unit = std::max(12.0f, figureScale_ * 0.85f * heightFactor * pixelsPerMetre(y));
    const float height = unit * bodyFactor;
    const float width = height * aspect;
    return {p.x - width / 2.0f, p.y + 0.035f * unit - height, width, height};
}

// Takes the position from the snapshot; a slot out of range is clamped to the nearest valid one
// instead of failing.
juce::Rectangle<float> StageView::singerRect(int slot) const
{
    const auto& singer = snap_.singers[static_cast<std::size_t>(std::clamp(slot, 0, kSlotCount - 1))];
    return figureRect(singer.x, singer.y, 1.0f, figureAspect(), 0.96f);
}

juce::Rectangle<float> StageView::leadRect() const { return figureRect(leadX_, leadY_, 1.06f, figureAspect(), 0.96f); }

juce::Rectangle<float> StageView::listenerRect() const
{
    const auto& mic = Theme::get().mic;
    const float aspect = mic.isValid() ? static_cast<float>(mic.getWidth()) / static_cast<float>(mic.getHeight()) : 0.35f;
    return figureRect(listener_.x, listener_.y, 1.12f, aspect, 0.98f);
}

// A box of fixed pixel size centred over the lead, its lower edge 3 pixels above the figure's box,
// so it doesn't grow or shrink with zoom.
juce::Rectangle<float> StageView::leadTagRect() const
{
    const auto lead = leadRect();
    return {lead.getCentreX() - 22.0f, lead.getY() - 19.0f, 44.0f, 16.0f};
}

// The microphone picture can be narrow, so its target is widened to at least 55 % of its height
// and then gets 3 pixels on each side. A 35 x 100 box becomes 61 x 106 around the same centre.
juce::Rectangle<float> StageView::listenerHitRect() const
{
    const auto r = listenerRect();
    const float w = std::max(0.55f * r.getHeight(), r.getWidth());
    return {r.getX() + (r.getWidth() - w) / 2.0f - 3.0f, r.getY() - 3.0f, w + 6.0f, r.getHeight() + 6.0f};
}

bool StageView::hitSingerFigure(int slot, juce::Point<float> p) const { return maskHit(singerRect(slot), p); }

// Where figures overlap, the enabled singer with the smallest y wins, and on equal y the lower
// slot. Returns -1 when no singer is hit.
int StageView::hitSinger(juce::Point<float> p) const
{
    int best = -1;
    for (int i = 0; i < kSlotCount; ++i)
    {
        const auto& singer = snap_.singers[static_cast<std::size_t>(i)];
        if (singer.enabled == 0 || !hitSingerFigure(i, p))
            continue;
        if (best < 0 || singer.y < snap_.singers[static_cast<std::size_t>(best)].y)
            best = i;
    }
    return best;
}

bool StageView::hitLeadFigure(juce::Point<float> p) const { return maskHit(leadRect(), p); }

// `slot` must be the result of hitSinger for the same point. The tag wins over any singer; the
// figure wins only over empty stage or a singer with a larger y, so on equal y the singer keeps
// the hit.
bool StageView::hitLead(juce::Point<float> p, int slot) const
{
    if (insideGrown(leadTagRect(), p, 2.0f))
        return true;
    return hitLeadFigure(p) && (slot < 0 || snap_.singers[static_cast<std::size_t>(slot)].y > leadY_);
}

// Tests an ellipse around the listener's floor point, flattened by floorSquash. With a = 20 and b
// = 0.4 the half axes are 23 and 13.4 pixels; the minimum sizes keep it clickable when zoomed far
// out and keep the divisors above zero.
bool StageView::hitListenerFloor(juce::Point<float> p) const
{
    const auto c = stageToScreen(listener_.x, listener_.y);
    const float a = std::max(16.0f, figureScale_ * 0.85f * 1.12f * pixelsPerMetre(listener_.y)) * 0.55f;
    const float b = floorSquash(listener_.y);
    const float dy = (p.y - c.y) / std::max(6.0f, 1.3f * a * b + 3.0f);
    const float dx = (p.x - c.x) / (a + 3.0f);
    return dy * dy + dx * dx <= 1.0f;
}

// `leadHit` must come from hitLead at the same point; the lead's tag and figure then take
// precedence over the listener.
bool StageView::hitListener(juce::Point<float> p, bool leadHit) const
{
    if (leadHit)
    {
        if (insideGrown(leadTagRect(), p, 2.0f))
            return false;
        return hitListenerFloor(p) && !hitLeadFigure(p);
    }
    return listenerHitRect().contains(p) || hitListenerFloor(p);
}

// ---- hover and selection ---------------------------------------------------------------------

void StageView::mouseMove(const juce::MouseEvent& e)
{
    const auto p = e.position;
    // The order matters: the lead test needs the singer found, and the listener test needs the
    // lead's result. At most one of the three hover states is set afterwards, and the stage is
    // repainted only when one of them changes.
    const int slot = hitSinger(p);
    const bool lead = hitLead(p, slot);
    const bool listener = hitListener(p, lead);
    const int hovered = (lead || listener) ? -1 : slot;
    const bool leadHover = lead && !listener;
    if (hovered != hoveredSlot_ || listener != listenerHovered_ || leadHover != leadHovered_)
    {
        hoveredSlot_ = hovered;
        listenerHovered_ = listener;
        leadHovered_ = leadHover;
        repaintStage();
    }
    setMouseCursor(hovered >= 0 || listener || leadHover ? juce::MouseCursor::DraggingHandCursor
                                                         : juce::MouseCursor::NormalCursor);
}

void StageView::mouseEnter(const juce::MouseEvent&)
{
    mouseInside_ = true;
    repaintStage();
}

void StageView::mouseExit(const juce::MouseEvent&)
{
    mouseInside_ = false;
    listenerHovered_ = false;
    leadHovered_ = false;
    hoveredSlot_ = -1;
    repaintStage();
}

void StageView::clearSelection()
{
    selected_.reset();
    leadSelected_ = false;
    listenerSelected_ = false;
}

// Selects only the enabled singers of the section. Without `add` the lead and the listener are
// deselected too. A section outside 0..3 changes nothing, not even the existing selection.
void StageView::selectSection(int section, bool add)
{
    if (section < 0 || section > 3)
        return;
    if (!add)
        clearSelection();
    for (int i = section * kSingersPerSection; i < (section + 1) * kSingersPerSection; ++i)
        if (snap_.singers[static_cast<std::size_t>(i)].enabled != 0)
            selected_[static_cast<std::size_t>(i)] = true;
    repaintStage();
}

void StageView::mouseDown(const juce::MouseEvent& e)
{
    grabKeyboardFocus();
    // Cleared first, so a press that opens the menu, hits empty stage or deselects its target
    // leaves mouseDrag with nothing to move.
    dragMode_ = 0;
    const auto p = e.position;
    if (e.mods.isPopupMenu())
    {
        showMenu(hitSinger(p));
        return;
    }
    const int slot = hitSinger(p);
    const bool lead = hitLead(p, slot);
    const bool listener = hitListener(p, lead);
    const bool extend = e.mods.isShiftDown() || e.mods.isCommandDown() || e.mods.isCtrlDown();
    if (!listener && !lead && slot < 0)
    {
        if (!extend)
            clearSelection();
        repaintStage();
        return;
    }
    // Used only in the singer branches. With a lead or listener hit, slot may be -1, and then
    // neither it nor section is used as an index.
    const int section = slot / kSingersPerSection;
    if (!extend)
    {
        // A plain press on something already selected keeps the whole selection, so that a group
        // can be dragged by any of its members. Only a press on an unselected target replaces it.
        const bool targetSelected = listener ? listenerSelected_ : lead ? leadSelected_ : selected_[static_cast<std::size_t>(slot)];
        if (!targetSelected)
        {
            clearSelection();
            if (listener)
                listenerSelected_ = true;
            else if (lead)
                leadSelected_ = true;
            else
                selectSection(section, true);
        }
    }
    else if (listener)
        listenerSelected_ = !listenerSelected_;
    else if (lead)
        leadSelected_ = !leadSelected_;
    else if (selected_[static_cast<std::size_t>(slot)])
        for (int i = section * kSingersPerSection; i < (section + 1) * kSingersPerSection; ++i)
            selected_[static_cast<std::size_t>(i)] = false;
    else
        selectSection(section, true);

    const bool nowSelected = listener ? listenerSelected_ : lead ? leadSelected_ : selected_[static_cast<std::size_t>(slot)];
    if (nowSelected)
    {
        // The anchor is the stage position of the thing grabbed. An extending click that has just
        // deselected its target doesn't get here and starts no drag.
        dragAnchor_ = listener ? listener_
                      : lead   ? juce::Point<float>{leadX_, leadY_}
                               : displayedSinger(slot);
        // Kept in screen pixels: an anchor at (100, 200) grabbed at (110, 190) gives (-10, 10).
        // mouseDrag adds it back to the pointer, so the figure doesn't jump when the drag starts.
        grabOffset_ = stageToScreen(dragAnchor_.x, dragAnchor_.y) - p;
        dragMode_ = 1;
        beginMove();
    }
    repaintStage();
}

// Records where everything stands before a move. moveSelectionBy adds its distance to these
// values, not to the current ones, so this must run once before each drag or key step; running it
// during a drag would count the distance covered twice.
void StageView::beginMove()
{
    const auto offsets = processor_.copySingerOffsets();
    for (int i = 0; i < kSlotCount; ++i)
        if (selected_[static_cast<std::size_t>(i)])
            startOffsets_[static_cast<std::size_t>(i)] = offsets[static_cast<std::size_t>(i)];
    startShown_ = shownPos_;
    startListener_ = listener_;
    startMainX_ = parameter("mainx");
    startMainY_ = parameter("mainy");
    startLeadX_ = parameter("leadx");
    startLeadY_ = parameter("leady");
    dragDelta_ = {};
    listenerDelta_ = {};
}

void StageView::mouseDrag(const juce::MouseEvent& e)
{
    if (dragMode_ != 1)
        return;
    // The distance is always the total from the anchor, not the step since the last event, so
    // missed or repeated events leave no error behind.
    const auto q = screenToStage(e.position + grabOffset_);
    moveSelectionBy(q.x - dragAnchor_.x, q.y - dragAnchor_.y);
}

// Moves the selection to its recorded start plus (dx, dy) in stage units. Singer offsets are
// stored without the spread: dx is divided by the factor and dy by its root, so at "stagesize" 1 a
// move of 2.5 across is stored as 1.
void StageView::moveSelectionBy(float dx, float dy)
{
    const float f = spreadFactor(parameter("stagesize"));
    const float g = std::sqrt(f);
    for (int i = 0; i < kSlotCount; ++i)
        if (selected_[static_cast<std::size_t>(i)])
        {
            const auto& start = startOffsets_[static_cast<std::size_t>(i)];
            processor_.setSingerOffset(i, start.first + dx / f, start.second + dy / g);
        }
    if (listenerSelected_)
    {
        writeParameter("mainx", startMainX_ + dx);
        writeParameter("mainy", startMainY_ + dy);
        // Read back after writing, so that the lead's correction below follows the position
        // actually stored and not the one asked for.
        const auto settings = processor_.readSettings();
        listenerDelta_ = {settings.mainX - startMainX_, settings.mainY - startMainY_};
    }
    // leadx and leady are relative to the listener. Moving the lead alone changes them directly,
    // with leady held at -0.4 or above.
    if (leadSelected_ && !listenerSelected_)
    {
        writeParameter("leadx", startLeadX_ + dx);
        writeParameter("leady", std::max(-0.4f, startLeadY_ + dy));
    }
    else if (listenerSelected_ && !leadSelected_)
    {
        // When only the listener moves, the lead is shifted the opposite way to stay where it
        // stands: a listener step of 1 turns a leadx of 0.5 into -0.5. With both selected neither
        // branch runs, and the lead travels along.
        writeParameter("leadx", startLeadX_ - listenerDelta_.x);
        writeParameter("leady", startLeadY_ - listenerDelta_.y);
    }
    if (leadSelected_ || listenerSelected_)
        refreshLead();
    dragDelta_ = {dx, dy};
    // Arrow keys arrive here with mode 0, but the overlay is applied as for a drag. The mode must
    // be restored, or after a key press the wheel and pinch gestures would stay blocked.
    const int mode = dragMode_;
    dragMode_ = 1;
    applyDragOverlay();
    dragMode_ = mode;
    repaintStage();
}

void StageView::mouseUp(const juce::MouseEvent&)
{
    if (dragMode_ == 1)
    {
        // A command may have been dropped on a full ring: send the final offsets again.
        const auto offsets = processor_.copySingerOffsets();
        for (int i = 0; i < kSlotCount; ++i)
            if (selected_[static_cast<std::size_t>(i)])
                processor_.getEngine().setSingerOffset(i, offsets[static_cast<std::size_t>(i)].first,
                                                       offsets[static_cast<std::size_t>(i)].second);
    }
    dragMode_ = 0;
    repaintStage();
}

// Uses the same precedence as mouseDown: listener, lead, singer's section, and the view itself on
// empty stage.
void StageView::mouseDoubleClick(const juce::MouseEvent& e)
{
    const auto p = e.position;
    const int slot = hitSinger(p);
    const bool lead = hitLead(p, slot);
    if (hitListener(p, lead))
        putListenerBack();
    else if (lead)
        toggleLeadMute();
    else if (slot >= 0)
        toggleSectionMute(slot / kSingersPerSection);
    else
        resetView();
}

void StageView::mouseWheelMove(const juce::MouseEvent& e, const juce::MouseWheelDetails& wheel)
{
    // The view stays put during a drag, because the grab offset was measured in the view at the
    // time of the press.
    if (dragMode_ != 0)
        return;
    if (!e.mods.isCommandDown() && !e.mods.isCtrlDown())
    {
        // Dividing by the zoom keeps the on-screen travel alike at different zooms: width 12, zoom
        // 2 and deltaX 0.5 shift the target by 1.5. Steps build on the pan target, so quick turns
        // add up while an animation is still running.
        const float width = std::max(extXMax_ - extXMin_, 4.0f);
        setPan(panTarget_.x - width * 0.5f / zoomTarget_ * wheel.deltaX, panTarget_.y + 6.0f / zoomTarget_ * wheel.deltaY,
               true);
        return;
    }
    const float delta = wheel.deltaY != 0.0f ? wheel.deltaY : wheel.deltaX;
    // The exponential makes opposite turns cancel out: 0.5 zooms by about 1.82 and -0.5 by about
    // 0.55.
    zoomAtPoint(e.position, std::exp(1.2f * delta), true);
}

void StageView::mouseMagnify(const juce::MouseEvent& e, float scale)
{
    // Written as a negated comparison so that NaN is rejected along with zero and negative scales.
    if (dragMode_ != 0 || !(scale > 0.0f))
        return;
    zoomAtPoint(e.position, scale, true);
}

bool StageView::keyPressed(const juce::KeyPress& key)
{
    const auto mods = key.getModifiers();
    const bool command = mods.isCommandDown() || mods.isCtrlDown();
    const bool plain = !mods.isShiftDown() && !command && !mods.isAltDown();
    const auto typed = key.getTextCharacter();
    if (command && (key.getKeyCode() == 'A' || key.getKeyCode() == 'a'))
    {
        // Assigns every slot, so disabled singers are deselected. The listener is left out, so the
        // choir and lead can then be moved against it.
        for (int i = 0; i < kSlotCount; ++i)
            selected_[static_cast<std::size_t>(i)] = snap_.singers[static_cast<std::size_t>(i)].enabled != 0;
        leadSelected_ = true;
        listenerSelected_ = false;
        repaintStage();
        return true;
    }
    if (key.getKeyCode() == juce::KeyPress::escapeKey && plain)
    {
        clearSelection();
        repaintStage();
        return true;
    }
    // Compares the typed character, not the key code, so Shift is allowed and the keyboard layout
    // decides which key it is.
    if (!command && (typed == '+' || typed == '='))
    {
        zoomAbout(1.3f);
        return true;
    }
    if (!command && (typed == '-' || typed == '_'))
    {
        // 1 / 1.3, so one step out undoes one step in.
        zoomAbout(0.7692308f);
        return true;
    }
    if (!command && typed == '0')
    {
        resetView();
        return true;
    }
    if ((key.getKeyCode() == juce::KeyPress::deleteKey || key.getKeyCode() == juce::KeyPress::backspaceKey) && plain)
    {
        putSelectionBack();
        return true;
    }
    const int code = key.getKeyCode();
    if (code == juce::KeyPress::leftKey || code == juce::KeyPress::rightKey || code == juce::KeyPress::upKey ||
        code == juce::KeyPress::downKey)
    {
        const float step = mods.isShiftDown() ? 1.0f : 0.25f;
        juce::Point<float> delta = code == juce::KeyPress::leftKey    ? juce::Point<float>{-step, 0.0f}
                                   : code == juce::KeyPress::rightKey ? juce::Point<float>{step, 0.0f}
                                   : code == juce::KeyPress::upKey    ? juce::Point<float>{0.0f, step}
                                                                      : juce::Point<float>{0.0f, -step};
        // With nothing selected the arrows pan by four times the step: 1 stage unit, or 4 with
        // Shift.
        if (selected_.none() && !leadSelected_ && !listenerSelected_)
            setPan(panTarget_.x + 4.0f * delta.x, panTarget_.y + 4.0f * delta.y, true);
        else
        {
            // A fresh start for each press makes repeated presses add up.
            beginMove();
            moveSelectionBy(delta.x, delta.y);
        }
        return true;
    }
    return false;
}

// ---- commands --------------------------------------------------------------------------------

void StageView::toggleSectionMute(int section)
{
    if (section < 0 || section > 3)
        return;
    writeParameter(kMuteIds[section], parameter(kMuteIds[section]) >= 0.5f ? 0.0f : 1.0f);
    repaintStage();
}

void StageView::toggleLeadMute()
{
    writeParameter("leadmute", parameter("leadmute") >= 0.5f ? 0.0f : 1.0f);
    repaintStage();
}

void StageView::putLeadBack()
{
    // getDefaultValue is normalised to 0..1, while writeParameter is given real units here, hence
    // the conversion.
    for (const char* id : {"leadx", "leady"})
        if (auto* p = processor_.getParameters().getParameter(id))
            writeParameter(id, p->convertFrom0to1(p->getDefaultValue()));
    refreshLead();
    repaintStage();
}

void StageView::putListenerBack()
{
    // Read before the writes below, as both the distance and the lead's old offset come from these
    // values.
    const auto settings = processor_.readSettings();
    const float moveX = settings.presetMicX - settings.mainX;
    const float moveY = settings.presetMicY - settings.mainY;
    writeParameter("mainx", settings.presetMicX);
    writeParameter("mainy", settings.presetMicY);
    // A lead away from the microphone keeps its place on the stage: with mainx going from 2 to 0,
    // a leadx of 0.5 becomes 2.5. One within 0.005 counts as standing at the microphone and goes
    // along with it.
    if (std::sqrt(settings.leadX * settings.leadX + settings.leadY * settings.leadY) >= 0.005f)
    {
        writeParameter("leadx", settings.leadX - moveX);
        writeParameter("leady", settings.leadY - moveY);
    }
    refreshLead();
    repaintStage();
}

void StageView::putSelectionBack()
{
    for (int i = 0; i < kSlotCount; ++i)
        if (selected_[static_cast<std::size_t>(i)])
            processor_.setSingerOffset(i, 0.0f, 0.0f);
    // The listener goes first, because putListenerBack may rewrite the lead's offset; putLeadBack
    // then has the last word.
    if (listenerSelected_)
        putListenerBack();
    if (leadSelected_)
        putLeadBack();
    repaintStage();
}

// ---- popup menu ------------------------------------------------------------------------------

std::vector<StageView::MenuItem> StageView::menuItems(int slot)
{
    const int section = slot >= 0 ? slot / kSingersPerSection : -1;
    if (slot >= 0 && !selected_[static_cast<std::size_t>(slot)])
        selectSection(section, false);
    std::vector<MenuItem> items;
    const auto settings = processor_.readSettings();
    if (section >= 0)
    {
        const auto name = juce::String(choirTypeInfo(settings.choirType).sections[section].name).toLowerCase();
        items.push_back({1, (settings.sections[section].muted ? "Unmute the " : "Mute the ") + name, true});
        items.push_back({2, "Put the " + name + " back in place", true});
        items.push_back({0, {}, true});
    }
    items.push_back({3, settings.leadMute ? "Unmute the lead (your vocal)" : "Mute the lead (your vocal)", true});
    const bool away = std::sqrt(settings.leadX * settings.leadX + settings.leadY * settings.leadY) >= 0.005f;
    items.push_back({4, "Put the lead back at the microphone", away});
    items.push_back({5, "Put everybody back in place (the lead too)", true});
    return items;
}

// Case 2 acts on the selection, which menuItems has prepared, and not on `section`. Case 5 leaves
// the listener where it is. A menu closed without a choice gives 0 and falls through to the
// default.
void StageView::menuResult(int result, int section)
{
    switch (result)
    {
    case 1: toggleSectionMute(section); break;
    case 2: putSelectionBack(); break;
    case 3: toggleLeadMute(); break;
    case 4: putLeadBack(); break;
    case 5:
        processor_.resetSingerOffsets();
        putLeadBack();
        break;
    default: break;
    }
}

void StageView::showMenu(int slot)
{
    const int section = slot >= 0 ? slot / kSingersPerSection : -1;
    juce::PopupMenu menu;
    for (const auto& item : menuItems(slot))
    {
        if (item.id == 0)
            menu.addSeparator();
        else
            menu.addItem(item.id, item.text, item.enabled);
    }
    auto options = juce::PopupMenu::Options().withTargetComponent(this).withMousePosition();
    if (auto* parent = findMenuParent(this))
        options = options.withParentComponent(parent);
    // The menu runs asynchronously and the view may be deleted while it is open; the SafePointer
    // is then null and the result is dropped.
    juce::Component::SafePointer<StageView> self(this);
    menu.showMenuAsync(options, [self, section](int result) {
        if (self != nullptr)
            self->menuResult(result, section);
    });
}

} // namespace torvalune::ui
