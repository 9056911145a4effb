#include "StageFixture.h"

#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

namespace torvalune {
namespace {

using StageView = test::StageFixture;

TEST_F(StageView, MapsStagePointsToTheScreenAndBack)
{
    const std::pair<float, float> points[] = {{0.0f, 0.0f}, {-5.0f, 2.0f}, {4.5f, 4.4f}, {0.3f, 9.0f}, {-7.0f, -0.5f}};
    for (const auto& [x, y] : points)
    {
        const auto screen = view.stageToScreen(x, y);
        const auto back = view.screenToStage(screen);
        EXPECT_NEAR(back.x, x, 1e-3f) << x << ", " << y;
        EXPECT_NEAR(back.y, y, 1e-3f) << x << ", " << y;
        // Metres further back are smaller and higher on the screen.
        EXPECT_LT(view.pixelsPerMetre(y + 1.0f), view.pixelsPerMetre(y));
        EXPECT_LT(view.stageToScreen(x, y + 1.0f).y, screen.y);
        EXPECT_GE(view.floorSquash(y), 0.05f);
        EXPECT_LE(view.floorSquash(y), 1.0f);
    }
    // Rows above the horizon are raised to 3 px below it, so the inverse never flips.
    const auto high = view.screenToStage({100.0f, view.camera().horizon - 50.0f});
    EXPECT_NEAR(high.y, view.camera().focalY / 3.0f + view.camera().depth, 1e-2f);
}

TEST_F(StageView, KeepsEveryFigureInsideTheEdgesWithAFullChoirOrAnEmptyStage)
{
    const float W = static_cast<float>(view.getWidth());
    for (int i = 0; i < kSlotCount; ++i)
    {
        const auto p = view.displayedSinger(i);
        const auto screen = view.stageToScreen(p.x, p.y);
        EXPECT_GE(screen.x, 80.0f - 0.5f) << i;
        EXPECT_LE(screen.x, W - 80.0f + 0.5f) << i;
        EXPECT_GT(screen.y, 0.575f * view.getHeight() - 1.0f) << i; // at or in front of the back row
    }
    EXPECT_GE(view.figureScale(), 1.0f);
    EXPECT_LE(view.figureScale(), 1.35f);

    snapshot = test::choirSnapshot(host.processor(), 0);
    settle();
    const auto lead = view.leadPosition();
    const auto listener = view.displayedListener();
    for (const auto& p : {lead, listener})
    {
        const auto s = view.stageToScreen(p.x, p.y);
        EXPECT_GT(s.x, 80.0f);
        EXPECT_LT(s.x, W - 80.0f);
        EXPECT_LT(s.y, view.getHeight() - 60.0f);
    }
}

TEST_F(StageView, StopsZoomAndPanAtTheirLimits)
{
    for (int i = 0; i < 20; ++i)
        view.zoomAbout(1.3f);
    EXPECT_FLOAT_EQ(view.zoomTarget(), 3.0f);
    const float W = static_cast<float>(view.getWidth()), H = static_cast<float>(view.getHeight());
    EXPECT_GE(view.zoomOffsetTarget().x, -2.0f * W - 1e-3f);
    EXPECT_LE(view.zoomOffsetTarget().x, 0.0f);
    for (int i = 0; i < 40; ++i)
        view.zoomAtPoint({0.0f, 0.0f}, 0.7692308f, true);
    EXPECT_FLOAT_EQ(view.zoomTarget(), 0.6f);
    EXPECT_FLOAT_EQ(view.currentZoom(), 0.6f);
    // Zoomed out, the picture sits between the offsets 0 and (1 - zoom) x size.
    EXPECT_GE(view.zoomOffsetTarget().x, 0.0f);
    EXPECT_LE(view.zoomOffsetTarget().x, 0.4f * W + 1e-3f);
    EXPECT_GE(view.zoomOffsetTarget().y, 0.0f);
    EXPECT_LE(view.zoomOffsetTarget().y, 0.4f * H + 1e-3f);

    view.setPan(100.0f, 100.0f, true);
    EXPECT_EQ(view.panTarget(), juce::Point<float>(30.0f, 16.0f));
    view.setPan(-100.0f, -100.0f, false);
    EXPECT_EQ(view.panTarget(), juce::Point<float>(-30.0f, -8.0f));
    view.resetView();
    settle();
    EXPECT_FLOAT_EQ(view.currentZoom(), 1.0f);
    EXPECT_EQ(view.panTarget(), juce::Point<float>());
}

TEST_F(StageView, ClampsTheFrameTimeAndPlacesNewSlotsAtOnce)
{
    view.tick(snapshot, 5.0f);
    EXPECT_FLOAT_EQ(view.lastFrameTime(), 0.25f);
    view.tick(snapshot, -1.0f);
    EXPECT_FLOAT_EQ(view.lastFrameTime(), 0.0f);

    // A moved singer glides; a slot present for the first time stands at its place at once.
    snapshot.singers[0].x += 1.0f;
    snapshot.singers[5].enabled = 0;
    view.tick(snapshot, 1.0f / 60.0f);
    const float moved = view.displayedSinger(0).x;
    EXPECT_GT(moved, snapshot.singers[0].x - 1.0f);
    EXPECT_LT(moved, snapshot.singers[0].x - 0.5f);
    snapshot.singers[5].enabled = 1;
    snapshot.singers[5].x = 9.0f;
    view.tick(snapshot, 1.0f / 60.0f);
    EXPECT_FLOAT_EQ(view.displayedSinger(5).x, 9.0f);
    for (int i = 0; i < 15; ++i) // a quarter of a second
        view.tick(snapshot, 1.0f / 60.0f);
    EXPECT_NEAR(view.displayedSinger(0).x, snapshot.singers[0].x, 0.05f);
}

TEST_F(StageView, RepaintsForEveryVisibleChangeAndNotOtherwise)
{
    waitUntilIdle();
    settle(60);
    const int before = view.repaintCount();
    settle(20);
    EXPECT_EQ(view.repaintCount(), before) << "an idle stage repaints nothing";

    auto& processor = host.processor();
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"a singer moves", [&] { snapshot.singers[30].x += 0.02f; }},
        {"a singer sings", [&] { snapshot.singers[40].envelope = 0.5f; }},
        {"the lead sings", [&] { snapshot.leadLevelDb = -20.0f; }},
        {"a singer leaves", [&] { snapshot.singers[95].enabled = 0; }},
        {"the key changes", [&] { snapshot.keyRoot = 5; }},
        {"the singer count changes", [&] { snapshot.totalSingers = 80; }},
        {"a section is muted", [&] { processor.setParameter("a_mute", 1.0f); }},
        {"the lead is muted", [&] { processor.setParameter("leadmute", 1.0f); }},
        {"the lead moves", [&] { processor.setParameter("leadx", 0.5f); }},
        {"the status changes", [&] { processor.setStatus("Something new"); }},
        {"bypass changes the state text", [&] { processor.setParameter("bypass", 1.0f); }},
        {"a section is selected", [&] { view.selectSection(2, false); }},
        {"the view is resized", [&] { view.setSize(1000, 600); }},
    };
    for (const auto& [what, change] : changes)
    {
        const auto signature = view.frameSignature();
        change();
        view.tick(snapshot, 1.0f / 60.0f);
        EXPECT_NE(view.frameSignature(), signature) << what;
        settle(300);
    }
}

TEST_F(StageView, ZoomsOntoTheSoloedLeadAndBackOut)
{
    host.processor().setParameter("leadsolo", 1.0f);
    view.tick(snapshot, 1.0f / 60.0f);
    EXPECT_GE(view.zoomTarget(), 1.5f);
    EXPECT_LE(view.zoomTarget(), 3.0f);
    settle();
    // The lead is in the middle of the picture.
    const auto lead = view.leadRect();
    EXPECT_NEAR(lead.getCentreX(), view.getWidth() / 2.0f, view.getWidth() * 0.2f);
    host.processor().setParameter("leadsolo", 0.0f);
    settle();
    EXPECT_FLOAT_EQ(view.currentZoom(), 1.0f);
    EXPECT_EQ(view.zoomOffsetTarget(), juce::Point<float>());
}

// ---- painting --------------------------------------------------------------------------------

TEST_F(StageView, PaintsBackToFrontWithTheListenerAtItsDepth)
{
    snapshot = test::choirSnapshot(host.processor(), 3);
    const float listenerY = snapshot.mainArray[1];
    snapshot.singers[0].y = listenerY;        // at the listener's depth: painted before it
    snapshot.singers[1].y = listenerY - 0.5f; // in front of it: after
    snapshot.singers[2].y = listenerY + 3.0f;
    settle();
    std::vector<std::pair<std::string, int>> trace;
    view.paintTrace = [&](const char* kind, int slot) { trace.emplace_back(kind, slot); };
    for (float scale : {1.0f, 2.0f})
    {
        trace.clear();
        const auto image = paintAt(scale);
        EXPECT_EQ(image.getWidth(), juce::roundToInt(view.getWidth() * scale));
        std::vector<std::string> order;
        for (const auto& [kind, slot] : trace)
            order.push_back(kind == "singer" ? "singer" + std::to_string(slot) : kind);
        const auto at = [&](const std::string& name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
        ASSERT_EQ(order.size(), 5u);
        EXPECT_LT(at("singer2"), at("singer0"));
        EXPECT_LT(at("singer0"), at("listener"));
        EXPECT_LT(at("listener"), at("singer1"));
    }
}

// Pixels that differ between two images of one size, raw premultiplied words compared.
int differingPixels(const juce::Image& a, const juce::Image& b)
{
    const juce::Image::BitmapData pa(a, juce::Image::BitmapData::readOnly), pb(b, juce::Image::BitmapData::readOnly);
    int differing = 0;
    for (int y = 0; y < a.getHeight(); ++y)
        for (int x = 0; x < a.getWidth(); ++x)
            differing += std::memcmp(pa.getPixelPointer(x, y), pb.getPixelPointer(x, y), 4) != 0 ? 1 : 0;
    return differing;
}

// The view painted through its frame and straight onto the context, onto two copies of `under`
// (the editor's pixels beneath the view, or transparent); the number of pixels that differ.
int frameAgainstDirect(ui::StageView& view, float scale, const juce::Image& under)
{
    juce::Image framed = under.createCopy(), direct = under.createCopy();
    for (auto* image : {&framed, &direct})
    {
        view.setFrameBuffered(image == &framed);
        juce::Graphics g(*image);
        g.addTransform(juce::AffineTransform::scale(scale));
        view.paint(g);
    }
    view.setFrameBuffered(true);
    return differingPixels(framed, direct);
}

juce::Image underlay(const ui::StageView& view, float scale, bool opaque)
{
    juce::Image image(juce::Image::ARGB, juce::roundToInt(view.getWidth() * scale), juce::roundToInt(view.getHeight() * scale),
                      true, juce::SoftwareImageType());
    if (opaque)
    {
        juce::Graphics g(image);
        g.setGradientFill(juce::ColourGradient(juce::Colour(0xff203040), 0.0f, 0.0f, juce::Colour(0xff605040), 0.0f,
                                               static_cast<float>(image.getHeight()), false));
        g.fillAll();
    }
    return image;
}

// The frame gives every pixel the bits of drawing straight onto the context: lit and muted
// figures, a selected section, a hovered one with its tip, the listener and lead glowing, at
// scales the frame takes (1, 1.5, 2) and ones it leaves to the direct drawing (1.1, zoomed in),
// over a transparent and an opaque editor beneath.
TEST_F(StageView, ThroughItsFramePaintsTheSameBitsAsStraightOntoTheContext)
{
    for (int i = 0; i < kSlotCount; ++i)
        snapshot.singers[static_cast<std::size_t>(i)].envelope = 0.5f + 0.5f * std::sin(static_cast<float>(i));
    snapshot.leadLevelDb = -12.0f;
    host.processor().setParameter("a_mute", 1.0f);
    settle();
    view.selectSection(2, false);
    view.mouseMove(mouse(onSinger(5)));
    ASSERT_TRUE(view.hoverTip().first.isNotEmpty());
    for (const float scale : {1.0f, 2.0f, 1.5f, 1.1f})
        for (const bool opaque : {false, true})
            EXPECT_EQ(frameAgainstDirect(view, scale, underlay(view, scale, opaque)), 0) << scale << (opaque ? " opaque" : "");
    view.zoomAbout(1.3f);
    settle(60);
    ASSERT_GT(view.currentZoom(), 1.01f);
    // For 150 ms after the zoom moves its backdrop is drawn quickly, then sharp: both frames sharp.
    {
        juce::Image warm = underlay(view, 1.0f, true);
        juce::Graphics g(warm);
        view.paint(g);
    }
    juce::Thread::sleep(200);
    EXPECT_EQ(frameAgainstDirect(view, 1.0f, underlay(view, 1.0f, true)), 0);
}

// The cached backdrop with its rings is drawn again for a change of each thing it shows, and
// not for a frame where only the singers change.
TEST_F(StageView, RedrawsTheCachedBackdropWhenWhatItShowsChanges)
{
    float scale = 1.0f;
    const auto check = [&](const char* change, bool redraws) {
        const int before = view.baseRedraws();
        EXPECT_EQ(frameAgainstDirect(view, scale, underlay(view, scale, false)), 0) << change;
        EXPECT_EQ(view.baseRedraws() - before, redraws ? 1 : 0) << change;
    };
    check("first frame", true);
    snapshot.singers[3].envelope = 1.0f;
    settle(2);
    check("a singer lit", false);
    snapshot.mainArray[0] += 1.5f;
    settle();
    check("listener moved", true);
    view.setPan(2.0f, 1.0f, true);
    check("camera panned", true);
    view.setSize(1000, 600);
    settle(2);
    check("size", true);
    scale = 2.0f;
    check("scale", true);
    auto theme = std::make_unique<ui::Theme>();
    theme->load();
    theme->nave = {};
    ui::Theme::replaceForTesting(std::move(theme));
    check("theme", true);
    const auto image = paintAt(scale);
    EXPECT_EQ(image.getPixelAt(40, 400).getARGB(), ui::colours::background);
}

// What a frame leaves in the view's layers does not show in the next: a dark choir after a lit
// one paints as it does the second time.
TEST_F(StageView, LeavesNothingOfAFrameInTheNext)
{
    for (auto& singer : snapshot.singers)
        singer.envelope = 1.0f;
    settle(2);
    paintAt(1.0f);
    for (auto& singer : snapshot.singers)
        singer.envelope = 0.0f;
    snapshot.singers[40].x += 2.0f;
    settle();
    const auto first = paintAt(1.0f);
    EXPECT_EQ(differingPixels(first, paintAt(1.0f)), 0);
}

TEST_F(StageView, PaintsThePlainBackgroundWithoutTheNave)
{
    auto theme = std::make_unique<ui::Theme>();
    theme->load();
    theme->nave = {};
    ui::Theme::replaceForTesting(std::move(theme));
    snapshot = test::choirSnapshot(host.processor(), 0);
    view.setSize(1180, 632); // same size: the backdrop is made again below by the scale change
    settle();
    for (float scale : {2.0f, 1.0f})
    {
        const auto image = paintAt(scale);
        const auto probe = image.getPixelAt(juce::roundToInt(20 * scale), juce::roundToInt(200 * scale));
        EXPECT_EQ(probe.getARGB(), ui::colours::background) << scale;
    }
}

TEST_F(StageView, DrawsAMutedSingerDimmed)
{
    snapshot = test::choirSnapshot(host.processor(), 1);
    settle();
    const auto rect = view.singerRect(0);
    const int px = juce::roundToInt(rect.getCentreX()), py = juce::roundToInt(rect.getY() + 0.6f * rect.getHeight());
    const auto lit = paintAt(1.0f).getPixelAt(px, py);
    host.processor().setParameter("s_mute", 1.0f);
    settle(2);
    const auto muted = paintAt(1.0f).getPixelAt(px, py);
    snapshot.singers[0].enabled = 0;
    settle();
    const auto empty = paintAt(1.0f).getPixelAt(px, py);
    const auto distance = [](juce::Colour a, juce::Colour b) {
        return std::abs(a.getRed() - b.getRed()) + std::abs(a.getGreen() - b.getGreen()) + std::abs(a.getBlue() - b.getBlue());
    };
    // The figure at 0.28 opacity (its grey copy at 80 % alpha) sits much nearer the floor than the
    // figure itself.
    EXPECT_GT(distance(lit, empty), 0);
    EXPECT_LT(distance(muted, empty), distance(lit, empty) / 2 + 4);
}

TEST_F(StageView, KeepsTheHoverTipInsideItsMargins)
{
    // The rightmost singer of the back row, then the leftmost.
    for (int slot : {95, 18})
    {
        view.mouseMove(mouse(onSinger(slot)));
        const auto [text, box] = view.hoverTip();
        ASSERT_TRUE(text.isNotEmpty()) << slot;
        EXPECT_GE(box.getX(), 8.0f);
        EXPECT_LE(box.getRight(), view.getWidth() - 8.0f + 0.01f);
        EXPECT_GE(box.getY(), 72.0f);
        EXPECT_FLOAT_EQ(box.getHeight(), 26.0f);
        EXPECT_TRUE(text.contains("drag to move"));
    }
    view.mouseExit(mouse({0.0f, 0.0f}));
    EXPECT_TRUE(view.hoverTip().first.isEmpty());
}

} // namespace
} // namespace torvalune
