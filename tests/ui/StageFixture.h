/*
 * Sets up a stage view over a real processor, with singers at known places and mouse events built
 * by hand. SetUp ticks the view with the snapshot until its glides have ended. Tests then change
 * `snapshot` or a parameter, tick again and examine the view or a painted image.
 */
#pragma once

#include "support/PluginTestHost.h"
#include "engine/handoff/StageSnapshot.h"
#include "settings/ChoirSettings.h"
#include "ui/StageView.h"
#include "ui/Theme.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace torvalune::test {

// A full choir in four blocks of 6 x 4, sopranos left to basses right, 2..4.4 m behind the front.
inline StageSnapshot choirSnapshot(const TorvaluneProcessor& processor, int present = kSlotCount)
{
    StageSnapshot s;
    for (int i = 0; i < present; ++i)
    {
        // Slots from `present` upwards keep their default state. `present` must not exceed the
        // number of slots, as nothing here checks it.
        auto& singer = s.singers[static_cast<std::size_t>(i)];
        const int section = i / kSingersPerSection, place = i % kSingersPerSection;
        singer.enabled = 1;
        // Blocks are 3.2 m apart and neighbours 0.5 m, both centred on x = 0: slot 0 stands at
        // -4.8 - 1.25 = -6.05, the last slot at +6.05. In y, the integer division place / 6 gives
        // the row.
        singer.x = static_cast<float>(section - 1.5) * 3.2f + static_cast<float>(place % 6 - 2.5) * 0.5f;
        singer.y = 2.0f + static_cast<float>(place / 6) * 0.8f;
    }
    const auto settings = processor.readSettings();
    s.mainArray = {settings.mainX, settings.mainY, 1.5f};
    s.roomPair = {settings.mainX, settings.mainY + 8.0f, 3.0f};
    return s;
}

// A processor and a 1180 x 632 stage view that has seen `frames` ticks of a snapshot.
class StageFixture : public ::testing::Test
{
protected:
    // Declared before the view, which is built from its processor and so must be destroyed first.
    PluginTestHost host;
    ui::StageView view{host.processor()};
    StageSnapshot snapshot;

    void SetUp() override
    {
        view.setSize(1180, 632);
        snapshot = choirSnapshot(host.processor());
        settle();
    }
    void TearDown() override { ui::Theme::release(); }

    // Enough frames for every glide to come to rest.
    void settle(int frames = 600)
    {
        // 600 ticks are ten seconds of the view's time, but no real waiting.
        for (int i = 0; i < frames; ++i)
            view.tick(snapshot, 1.0f / 60.0f);
    }
    void waitUntilIdle()
    {
        // Gives up after 200 x 10 ms, about two seconds, without failing the test.
        for (int i = 0; i < 200 && host.processor().jobsOrBankPending(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    float plain(const char* id) { return host.processor().getParameters().getRawParameterValue(id)->load(); }

    juce::Image paintAt(float scale)
    {
        // At scale 1.5 the image is 1770 x 948 pixels, while the transform lets the view go on
        // painting in its own 1180 x 632 units.
        juce::Image image(juce::Image::ARGB, juce::roundToInt(view.getWidth() * scale),
                          juce::roundToInt(view.getHeight() * scale), true);
        juce::Graphics g(image);
        g.addTransform(juce::AffineTransform::scale(scale));
        view.paint(g);
        return image;
    }

    juce::MouseEvent mouse(juce::Point<float> p, juce::ModifierKeys mods = {}, int clicks = 1, bool dragged = false)
    {
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), p, mods,
                                juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &view, &view,
                                juce::Time::getCurrentTime(), pressedAt, juce::Time::getCurrentTime(), clicks, dragged);
    }
    void press(juce::Point<float> p, juce::ModifierKeys mods = juce::ModifierKeys::leftButtonModifier)
    {
        // Set before the event is built, because mouse() passes it on as the mouse-down position.
        // Later drags are measured from it.
        pressedAt = p;
        view.mouseDown(mouse(p, mods));
    }
    void dragTo(juce::Point<float> p) { view.mouseDrag(mouse(p, juce::ModifierKeys::leftButtonModifier, 1, true)); }
    void release(juce::Point<float> p) { view.mouseUp(mouse(p)); }
    // A point on a singer's robe.
    juce::Point<float> onSinger(int slot) const
    {
        const auto r = view.singerRect(slot);
        return {r.getCentreX(), r.getY() + 0.7f * r.getHeight()};
    }

    juce::Point<float> pressedAt;
};

} // namespace torvalune::test
