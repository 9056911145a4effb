/*
 * Tests the strip under the stage where a vocal is learned, shown, auditioned and dragged out as
 * audio files. The strip reads the processor's atomics and a stage snapshot: updateState refreshes
 * captions and card, tickCapture collects the live level and pitch, and tickPlayhead moves the
 * play head. Tests therefore write a state into the processor, call one of these and check
 * captions, geometry or pixels. Mouse events are built by hand, and external drags and the
 * settings hash are replaced by callbacks. Background jobs are stubbed where their result is not
 * needed, and awaited where it is.
 */
#include "analysis/CapturedPerformance.h"
#include "settings/dsp/WavFile.h"
#include "support/PluginTestHost.h"
#include "support/SungLine.h"
#include "support/WaitFor.h"
#include "ui/Theme.h"
#include "ui/TorvaluneEditor.h"
#include "ui/VocalStrip.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <memory>

namespace torvalune::test {
namespace {

constexpr double kRate = 48000.0;

// Installs the sung line as the learned vocal, as the learn job does.
void installVocal(TorvaluneProcessor& p)
{
    // Analyses the line with the processor's own arrangement request, so that the result fits its
    // current settings.
    const auto samples = sungLine(kRate);
    const auto made = performanceFromAudio(samples.data(), static_cast<int>(samples.size()), kRate,
                                           p.makeArrangementRequest());
    // A fatal assertion in a helper returns from the helper alone; the calling test goes on and
    // fails at its own checks.
    ASSERT_NE(made, nullptr);
    // The processor takes ownership of a fresh copy of the result. The samples are a local, so
    // their pointer is good just for the duration of this call.
    p.setPerformance(std::make_unique<CapturedPerformance>(*made), &samples);
}

// Learns the sung line from a file through the learn job: a learned lead to audition.
void learnFile(PluginTestHost& host)
{
    auto& p = host.processor();
    host.prepare(kRate, 512);
    // Replaced before the file is loaded, so that a render requested by the learning finds the
    // stub already in place.
    p.setJobHandler(JobKind::studioRender, [](JobKind) {}); // the strip needs no rendered choir here
    const auto file = host.home().pathFor("line.wav");
    ASSERT_TRUE(writeWavMono(file, sungLine(kRate), kRate));
    ASSERT_TRUE(p.loadVocalFile(file));
    // Waits for both conditions: a vocal that is present while learnBusy is still set would mean
    // the job has not ended. The long limit allows for real analysis of the audio.
    ASSERT_TRUE(waitFor([&] { return p.hasLearnedVocal() && !p.learnBusy.load(); }, std::chrono::seconds(60)));
}

// The three colour tests exclude each other. The gold 0xe6c27a is (230, 194, 122): red minus blue
// is 108 and red minus green is 36, so it is goldish. Reddish needs a red to green gap above 90,
// and greyish needs red and blue within 30. An empty pixel fails them all, as its red is 0.
bool goldish(juce::Colour c) { return c.getRed() > 120 && c.getRed() - c.getBlue() > 50 && c.getRed() - c.getGreen() < 70; }
bool reddish(juce::Colour c) { return c.getRed() > 120 && c.getRed() - c.getGreen() > 90; }
bool greyish(juce::Colour c)
{
    return c.getRed() > 40 && std::abs(c.getRed() - c.getBlue()) < 30 && std::abs(c.getRed() - c.getGreen()) < 20;
}

class StripFixture : public ::testing::Test
{
protected:
    PluginTestHost host;
    // Keeps working on the host's processor, so the host has to be declared first and outlive it.
    VocalStrip strip{host.processor()};
    // The mouse-down position put into events made by mouse(). Set it before a drag, as the drag
    // distance is measured from it.
    juce::Point<float> pressedAt;

    void SetUp() override { strip.setSize(1148, 120); }
    void TearDown() override { ui::Theme::release(); }

    TorvaluneProcessor& processor() { return host.processor(); }
    // An empty snapshot means that no take is playing; the learn, render and export states come
    // from the processor.
    void update() { strip.updateState(StageSnapshot{}); }

    juce::MouseEvent mouse(juce::Point<float> p, bool dragged = false)
    {
        return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), p,
                                dragged ? juce::ModifierKeys::leftButtonModifier : juce::ModifierKeys{},
                                juce::MouseInputSource::defaultPressure, 0.0f, 0.0f, 0.0f, 0.0f, &strip, &strip,
                                juce::Time::getCurrentTime(), pressedAt, juce::Time::getCurrentTime(), 1, dragged);
    }

    // A scale of 1 makes image pixels equal to the strip's coordinates, so the layout's numbers
    // can be used as probe points.
    juce::Image picture() { return strip.createComponentSnapshot(strip.getLocalBounds(), true, 1.0f); }
    // Whether any pixel of the row y between x0 and x1 passes the test.
    template <typename Test>
    static bool rowHas(const juce::Image& image, float x0, float x1, float y, Test test)
    {
        // Coordinates are cut down to whole pixels, and x1 itself is not tested.
        for (int x = static_cast<int>(x0); x < static_cast<int>(x1); ++x)
            if (test(image.getPixelAt(x, static_cast<int>(y))))
                return true;
        return false;
    }
};

TEST_F(StripFixture, LaysOutButtonsAndCard)
{
    // The buttons' column runs from 16 to 188. The card starts 18 after it and ends at 206 + 926 =
    // 1132, again 16 from the edge of 1148.
    EXPECT_EQ(strip.learn().getBounds(), juce::Rectangle<int>(16, 12, 172, 44));
    EXPECT_EQ(strip.clear().getBounds(), juce::Rectangle<int>(16, 66, 172, 28));
    EXPECT_FALSE(strip.audition().isVisible()); // a host plays the song
    EXPECT_EQ(strip.cardBounds(), juce::Rectangle<int>(206, 12, 926, 96));

    const auto c = VocalStrip::geometry(strip.cardBounds());
    // The card's inside is 14 in from each side: 206 + 14 = 220 and 926 - 28 = 898.
    EXPECT_FLOAT_EQ(c.innerX, 220.0f);
    EXPECT_FLOAT_EQ(c.innerWidth, 898.0f);
    EXPECT_FLOAT_EQ(c.waveTop, 12.0f + 8.0f + 16.0f + 2.0f);
    EXPECT_FLOAT_EQ(c.waveHeight, 80.0f - 18.0f);

    strip.setSize(20, 10); // too small for anything: nothing negative
    EXPECT_GE(strip.cardBounds().getWidth(), 0);
    EXPECT_GE(strip.clear().getHeight(), 0);
}

TEST(VocalStripText, MinutesSecondsSpansAndPlacement)
{
    // Fractions of a second are cut off, not rounded: 7.9 reads 0:07.
    for (const auto& [seconds, text] : {std::pair{0.0, "0:00"}, std::pair{7.9, "0:07"}, std::pair{75.0, "1:15"},
                                        std::pair{750.0, "12:30"}})
        EXPECT_EQ(VocalStrip::minutesSeconds(seconds), text);
    // A short take still gets ten seconds of width, while 20 s get 23, which leaves free space
    // after the end.
    EXPECT_DOUBLE_EQ(VocalStrip::visibleSpan(3.0), 10.0);
    EXPECT_DOUBLE_EQ(VocalStrip::visibleSpan(20.0), 23.0);

    EXPECT_EQ(VocalStrip::placementText(kAlignNone, 0, kRate), "");
    EXPECT_EQ(VocalStrip::placementText(kAlignWaiting, 0, kRate), "   -   PLAY YOUR SONG: IT IS PLACED WHERE IT SITS");
    // The position is in samples: 75 * 48000 at 48 kHz is 75 s, so 1:15.
    EXPECT_EQ(VocalStrip::placementText(kAlignAligned, 75 * 48000, kRate), "   -   STARTS AT 1:15 IN YOUR SONG");
    // A rate of 0 must not be divided by. The position then counts as seconds: 100 reads 1:40.
    EXPECT_EQ(VocalStrip::placementText(kAlignAligned, 100, 0.0), "   -   STARTS AT 1:40 IN YOUR SONG");
    EXPECT_EQ(VocalStrip::placementText(kAlignNotFound, 0, kRate),
              "   -   NOT FOUND IN THIS TRACK: PLAYS FROM THE SONG'S START");
}

TEST_F(StripFixture, CaptionsFollowTheLearnState)
{
    auto& p = processor();
    update();
    EXPECT_EQ(strip.learn().getButtonText(), "LEARN VOCAL");
    EXPECT_FALSE(strip.clear().isEnabled());

    // While capturing, the caption depends on capturedCount: with nothing recorded yet it waits,
    // and with samples it listens.
    p.learnState.store(kLearnCapturing);
    update();
    EXPECT_EQ(strip.learn().getButtonText(), "WAITING  -  STOP");
    EXPECT_TRUE(ui::componentFlag(strip.learn(), "record"));
    p.capturedCount.store(100);
    update();
    EXPECT_EQ(strip.learn().getButtonText(), "LISTENING  -  STOP");

    p.learnState.store(kLearnFinished);
    update();
    EXPECT_EQ(strip.learn().getButtonText(), "LEARNING...");
    EXPECT_FALSE(strip.learn().isEnabled());
    EXPECT_FALSE(ui::componentFlag(strip.learn(), "record"));
    // Both values go back before the vocal is installed, or the capture's caption would still win
    // over LEARN AGAIN.
    p.learnState.store(kLearnIdle);
    p.capturedCount.store(0);

    installVocal(p);
    update();
    EXPECT_EQ(strip.learn().getButtonText(), "LEARN AGAIN");
    EXPECT_TRUE(strip.learn().isEnabled());
    EXPECT_TRUE(strip.clear().isEnabled());

    // Calling the button's callback runs it at once, without a message loop. The vocal is gone
    // right away, while the captions are checked after the next update.
    strip.clear().onClick();
    EXPECT_FALSE(p.hasLearnedVocal());
    update();
    EXPECT_EQ(strip.learn().getButtonText(), "LEARN VOCAL");
    EXPECT_FALSE(strip.clear().isEnabled());
}

TEST_F(StripFixture, AnIdleStripRepaintsNothing)
{
    auto& p = processor();
    installVocal(p);
    update();
    // Counted after the first update, since that one has the new vocal to show and may repaint.
    const int before = strip.stateRepaintCount();
    for (int i = 0; i < 5; ++i)
        update();
    EXPECT_EQ(strip.stateRepaintCount(), before);
    EXPECT_EQ(strip.learn().getButtonText(), "LEARN AGAIN");

    p.studioState.store(1); // a render starts: the card shows it
    update();
    // Exactly one more: the change of state repaints once, and the five equal updates above add
    // nothing.
    EXPECT_EQ(strip.stateRepaintCount(), before + 1);
    p.studioState.store(0);
}

TEST_F(StripFixture, LearnBeforeTheHostPreparedStartsNothing)
{
    // The host was deliberately left unprepared here. A click must then leave both the learn state
    // and the status text as they were.
    auto& p = processor();
    const auto status = p.getStatus();
    strip.learn().onClick();
    EXPECT_EQ(p.learnState.load(), kLearnIdle);
    EXPECT_EQ(p.getStatus(), status);
}

TEST_F(StripFixture, LearnLeavesStepWordsOnlyAndStopsTheCaptureOnce)
{
    auto& p = processor();
    host.prepare(kRate, 512);
    // Counted atomically, as the job handler can run on another thread than the test.
    std::atomic<int> learnJobs{0};
    p.setJobHandler(JobKind::learnCaptured, [&](JobKind) { ++learnJobs; });

    // Another lyric source keeps the mode the user chose.
    p.setParameter("source", 1.0f);
    p.setParameter("mode", 0.0f);
    strip.learn().onClick();
    EXPECT_EQ(p.learnState.load(), kLearnCapturing);
    EXPECT_EQ(p.readSettings().mode, 0);
    EXPECT_EQ(p.readSettings().source, 1);
    // Set back by hand, because a click during a capture would stop it instead of starting the
    // next one.
    p.learnState.store(kLearnIdle);

    // STEP words need the live input: LIVE INPUT and ARRANGE before the capture starts.
    p.setParameter("source", 2.0f);
    strip.learn().onClick();
    // Source went from 2 to 0 and mode from 0 to 1, whereas the first click, with source 1, left
    // both alone.
    EXPECT_EQ(p.readSettings().source, 0);
    EXPECT_EQ(p.readSettings().mode, 1);
    ASSERT_EQ(p.learnState.load(), kLearnCapturing);
    EXPECT_TRUE(p.getStatus().startsWith("LEARN VOCAL: play the song"));

    // The second click ends the capture and posts the learn job. The stub handler does nothing
    // more, so the state stays at kLearnFinished and the third click can be tested against it.
    strip.learn().onClick(); // STOP
    EXPECT_EQ(p.learnState.load(), kLearnFinished);
    ASSERT_TRUE(waitFor([&] { return learnJobs.load() == 1; }));
    strip.learn().onClick(); // while learning: nothing
    EXPECT_EQ(p.learnState.load(), kLearnFinished);
    // A wait that is meant to run out: it gives a second job 100 ms to show up.
    EXPECT_FALSE(waitFor([&] { return learnJobs.load() > 1; }, std::chrono::milliseconds(100)));
    p.learnState.store(kLearnIdle);
}

TEST_F(StripFixture, CapturePeaksGrowBy512AndRestartOnAJumpBack)
{
    host.setLayout(2, 2);
    host.prepare(kRate, 512);
    auto& p = processor();
    p.learnState.store(kLearnCapturing);
    StageSnapshot s;
    // 440 Hz is MIDI note 69, the value expected in the pitch points.
    s.leadF0 = 440.0f;
    s.leadClarity = 0.9f;

    p.capturedCount.store(1500);
    strip.tickCapture(s);
    // Just whole blocks of 512 become peaks: 1500 samples hold 2, and the remaining 476 wait for
    // more.
    EXPECT_EQ(strip.capturePeaks().size(), 2u);
    ASSERT_EQ(strip.pitchPoints().size(), 1u);
    EXPECT_FLOAT_EQ(strip.pitchPoints()[0].second, 69.0f);

    // The count fell from 1500 to 600, which cannot happen within one capture. The old peaks go
    // and 600 / 512 leaves 1; the pitch points start over as well.
    p.capturedCount.store(600); // a new capture
    strip.tickCapture(s);
    EXPECT_EQ(strip.capturePeaks().size(), 1u);
    EXPECT_EQ(strip.pitchPoints().size(), 1u);

    // A capture that ends and starts again begins with an empty picture.
    p.learnState.store(kLearnIdle);
    // This tick lets the strip see the idle state between the two captures.
    strip.tickCapture(s);
    p.learnState.store(kLearnCapturing);
    p.capturedCount.store(0);
    strip.tickCapture(s);
    EXPECT_TRUE(strip.capturePeaks().empty());
    // The snapshot still carries a clear pitch, but with no samples captured no point is added.
    EXPECT_TRUE(strip.pitchPoints().empty());
    p.learnState.store(kLearnIdle);
}

// One picture per state, read at probe points of the card's layout.
TEST_F(StripFixture, PaintsEachState)
{
    host.setLayout(2, 2);
    host.prepare(kRate, 512);
    auto& p = processor();
    // The probe points come from the same geometry function as the layout test checks, so they
    // move with the card.
    const auto c = VocalStrip::geometry(strip.cardBounds());
    const float titleMid = c.titleY + c.titleHeight / 2.0f;

    // Nothing learned: the gold title and no waveform.
    update();
    auto image = picture();
    EXPECT_TRUE(rowHas(image, c.innerX, c.innerX + 60, titleMid, goldish));
    // Probed 20 below the middle line, where a waveform would reach but an empty card has no gold.
    EXPECT_FALSE(rowHas(image, c.innerX, c.innerX + c.innerWidth, c.mid + 20, goldish));

    // Capturing a loud line: the red title and level bars at the left of the span.
    strip.learn().onClick();
    ASSERT_EQ(p.learnState.load(), kLearnCapturing);
    const auto line = sungLine(kRate);
    HostTransport playing;
    playing.playing = true;
    for (int b = 0; b < 40; ++b)
    {
        // The position advances by one block each time, so the engine sees a transport that really
        // plays. 40 * 512 = 20480 samples is about 0.43 s.
        playing.timeSamples = b * 512;
        host.process(512, playing, {}, [&](std::int64_t i) { return 2.0f * line[static_cast<std::size_t>(i)]; });
    }
    // Asks for 30 of the 40 blocks, so a capture that starts a little late still passes.
    ASSERT_GT(p.capturedCount.load(), 512 * 30);
    strip.tickCapture(StageSnapshot{});
    update();
    ASSERT_FALSE(strip.capturePeaks().empty());
    image = picture();
    EXPECT_TRUE(rowHas(image, c.innerX, c.innerX + 200, titleMid, reddish));
    // On the ten-second span, 0.43 s takes about 0.043 * 898 = 38 pixels. The bars must show in
    // the first 30, and nothing may show from 300 on.
    EXPECT_TRUE(rowHas(image, c.innerX, c.innerX + 30, c.mid - 10, greyish));
    EXPECT_FALSE(rowHas(image, c.innerX + 300, c.innerX + c.innerWidth, c.mid - 10, greyish));

    // Learning: a gold title, no red.
    p.learnState.store(kLearnFinished);
    update();
    image = picture();
    EXPECT_TRUE(rowHas(image, c.innerX, c.innerX + 60, titleMid, goldish));
    EXPECT_FALSE(rowHas(image, c.innerX, c.innerX + c.innerWidth, titleMid, reddish));
    p.learnState.store(kLearnIdle);

    // Learned: the gold waveform across the card.
    installVocal(p);
    update();
    image = picture();
    // The middle line is probed at two distant places, so a waveform that covers just part of the
    // card would fail.
    EXPECT_TRUE(goldish(image.getPixelAt(static_cast<int>(c.innerX + 0.25f * c.innerWidth), static_cast<int>(c.mid))));
    EXPECT_TRUE(goldish(image.getPixelAt(static_cast<int>(c.innerX + 0.8f * c.innerWidth), static_cast<int>(c.mid))));

    // Rendering a third of it: the rest shimmers in ink, the rendered part stays gold.
    p.studioState.store(1);
    // With 0.33 rendered, the probe at 0.2 lies in the finished part and the one at 0.7 in the
    // part still to come.
    p.readyFraction.store(0.33f);
    update();
    EXPECT_TRUE(strip.isRenderingShown());
    EXPECT_EQ(strip.dragStatusText(), "PRESS PLAY  -  HEAR IT AS IT RENDERS");
    image = picture();
    EXPECT_TRUE(goldish(image.getPixelAt(static_cast<int>(c.innerX + 0.2f * c.innerWidth), static_cast<int>(c.mid))));
    const auto unrendered = image.getPixelAt(static_cast<int>(c.innerX + 0.7f * c.innerWidth), static_cast<int>(c.mid));
    EXPECT_FALSE(goldish(unrendered));
    EXPECT_TRUE(greyish(unrendered));
    p.studioState.store(0);
    p.readyFraction.store(0.0f);

    // Playing: a white playhead halfway through the take.
    StageSnapshot half;
    half.takePlaying = true;
    // Half the take's length, in seconds. The head belongs at half the inner width: 220 + 449 =
    // 669.
    half.takePosSeconds = static_cast<double>(p.snapshotTimeline().lengthSamples) / kRate / 2.0;
    strip.updateState(half);
    image = picture();
    const int x = static_cast<int>(c.innerX + 0.5f * c.innerWidth);
    const auto head = image.getPixelAt(x, static_cast<int>(c.waveTop + 1));
    // High blue tells the white head from the gold waveform, whose blue is far lower than its red.
    EXPECT_GT(head.getBlue(), 180) << head.toDisplayString(true);
    EXPECT_GT(head.getRed(), 180);
}

TEST_F(StripFixture, PlayheadTickRepaintsABandAroundThePosition)
{
    auto& p = processor();
    installVocal(p);
    update();
    EXPECT_TRUE(strip.playheadArea().isEmpty()); // not playing

    StageSnapshot s;
    s.takePlaying = true;
    s.takePosSeconds = static_cast<double>(p.snapshotTimeline().lengthSamples) / kRate / 2.0;
    strip.tickPlayhead(s);
    const auto c = VocalStrip::geometry(strip.cardBounds());
    // The band has to be centred on the head to within a pixel, or moving it would leave parts of
    // the old line behind.
    const auto area = strip.playheadArea();
    EXPECT_NEAR(area.getCentreX(), c.innerX + c.innerWidth / 2.0f, 1.0f);
    EXPECT_EQ(area.getWidth(), 9); // 7 pixels grown by one on each side
    // The waveform starts at 12 + 8 + 18 = 38, and the band begins one pixel above it. The height
    // check asks for the same extra pixel below.
    EXPECT_EQ(area.getY(), 12 + 8 + 18 - 1);
    EXPECT_GE(area.getHeight(), static_cast<int>(c.waveHeight) + 2);

    p.learnState.store(kLearnCapturing); // no playhead over the capture
    // No update is needed in between: the area is worked out from the processor's current learn
    // state.
    EXPECT_TRUE(strip.playheadArea().isEmpty());
    p.learnState.store(kLearnIdle);
}

// The editor over a processor whose engine runs: a capture of a held 220 Hz A draws the live pitch
// trace at note 57, and a learned take that plays under the host's transport draws the play head
// where the engine says the take is.
TEST_F(StripFixture, TheEditorDrawsTheRunningEnginesPitchTraceAndPlayhead)
{
    auto& p = processor();
    host.setLayout(2, 2);
    host.prepare(kRate, 512);
    // Replaces the learn job, so this test's capture cannot turn into a vocal of its own.
    p.setJobHandler(JobKind::learnCaptured, [](JobKind) {});
    std::unique_ptr<juce::AudioProcessorEditor> editor{p.createEditor()};
    auto& view = dynamic_cast<ui::TorvaluneEditor&>(*editor);
    auto& live = view.vocalStrip();
    const auto c = VocalStrip::geometry(live.cardBounds());
    const auto livePicture = [&] { return live.createComponentSnapshot(live.getLocalBounds(), true, 1.0f); };
    double clock = 10.0;
    // Host blocks of 512 samples, each followed by a display refresh 1/50 s later.
    const auto play = [&](int blocks, HostTransport transport, const std::function<float(std::int64_t)>& input) {
        // The transport is a copy that this loop advances. The caller gets the final one back and
        // can continue from where the song has come to.
        for (int b = 0; b < blocks; ++b)
        {
            host.process(512, transport, {}, input);
            transport.timeSamples = *transport.timeSamples + 512;
            // Steps of 0.02 s are longer than the editor's minimum of 1/75 s, so no refresh is
            // skipped and each block reaches the strip.
            view.onVBlank(clock += 0.02);
        }
        return transport;
    };

    live.learn().onClick();
    ASSERT_EQ(p.learnState.load(), kLearnCapturing);
    HostTransport playing;
    playing.playing = true;
    // A 220 Hz tone with its octave at half the level. The tracker has to report the fundamental,
    // note 57, and not the octave, note 69.
    const auto a3 = [](std::int64_t i) {
        const double t = static_cast<double>(i) / kRate;
        return static_cast<float>(0.2 * std::sin(2.0 * M_PI * 220.0 * t) + 0.1 * std::sin(2.0 * M_PI * 440.0 * t));
    };
    // 120 blocks are 61440 samples, or 1.28 s, which gives the pitch tracker a steady tone to
    // settle on.
    play(120, playing, a3);
    ASSERT_FALSE(live.pitchPoints().empty()) << "the snapshot carries the live lead";
    EXPECT_NEAR(live.pitchPoints().back().second, 57.0f, 0.3f);
    live.updateState(StageSnapshot{});
    auto image = livePicture();
    // The card's height spans 48 notes upwards from note 36. Note 57 lies 21 / 48 = 0.4375 of the
    // way up, about 27 of 62 pixels above the bottom.
    const float traceY = c.waveTop + c.waveHeight - (57.0f - 36.0f) / 48.0f * c.waveHeight;
    EXPECT_TRUE(rowHas(image, c.innerX, c.innerX + c.innerWidth, traceY, goldish)) << "the pitch trace is drawn";
    // Going straight to idle drops the capture without learning from it.
    p.learnState.store(kLearnIdle);

    // The learned take plays from its host start: the play head follows the engine.
    installVocal(p);
    p.setParameter("source", 1.0f); // CAPTURED
    playing.timeSamples = 0;
    // 150 blocks are 1.6 s of song. The check for more than 1.0 s leaves room for a delay before
    // the take sounds.
    auto after = play(150, playing, {});
    StageSnapshot shown;
    p.getEngine().readSnapshot(shown);
    ASSERT_TRUE(shown.takePlaying);
    EXPECT_GT(shown.takePosSeconds, 1.0);
    live.updateState(shown);
    const auto area = live.playheadArea();
    ASSERT_FALSE(area.isEmpty());
    const auto timeline = p.snapshotTimeline();
    // The head's place is the played share of the take: seconds times rate gives samples, divided
    // by the take's length and spread over the inner width.
    const float x = c.innerX + static_cast<float>(shown.takePosSeconds * timeline.sampleRate
                                                  / static_cast<double>(timeline.lengthSamples)) * c.innerWidth;
    EXPECT_NEAR(area.getCentreX(), x, 1.0f);
    image = livePicture();
    const auto head = image.getPixelAt(static_cast<int>(x), static_cast<int>(c.waveTop + 1));
    EXPECT_GT(head.getBlue(), 180) << head.toDisplayString(true);
    EXPECT_GT(head.getRed(), 180);

    // The transport stops: the play head goes.
    after.playing = false;
    play(4, after, {});
    // Nobody calls updateState here; the refreshes made during the four stopped blocks have to
    // clear the head by themselves.
    EXPECT_TRUE(live.playheadArea().isEmpty());
}

// Which text the waveform's drag area shows, by export and render state.
TEST_F(StripFixture, DragTextCascade)
{
    auto& p = processor();
    installVocal(p);
    const juce::File full = juce::File(host.home().pathFor("Choir - Full Choir.wav"));
    const juce::File room = juce::File(host.home().pathFor("Choir - Room.wav"));
    // Stands for the current settings. An export is current when it was published under the same
    // number.
    std::uint64_t now = 7;
    strip.setSettingsHash([&] { return now; });

    struct Row
    {
        // Export state 2 is a finished export and 1 one in preparation. Studio state 1 is a
        // running render and 3 a failed one.
        std::int32_t exportState, studio;
        // The rendered share of the whole take, then the start and end of a rendered window as
        // shares of it.
        float rendered, from, to;
        bool current, withFullChoir;
        const char* text;
    };
    // Read from the top, the rows show what wins. A finished export counts if it is current and
    // has the full choir. A running export goes before the render's own state. During a render,
    // either a rendered window (0.2 to 0.4) or enough of the take invites to press play; a share
    // of 0.005 is too little.
    const Row rows[] = {
        {2, 2, 1.0f, 0.0f, 0.0f, true, true, ""},
        {2, 0, 0.0f, 0.0f, 0.0f, false, true, "RENDERING THE CHOIR"}, // settings changed since
        {2, 0, 0.0f, 0.0f, 0.0f, true, false, "RENDERING THE CHOIR"}, // no full-choir stem
        {1, 1, 0.5f, 0.0f, 0.0f, true, true, "PREPARING THE CHOIR TO DRAG"},
        {0, 3, 0.0f, 0.0f, 0.0f, true, true, "THE CHOIR COULD NOT RENDER"},
        {0, 1, 0.5f, 0.0f, 0.0f, true, true, "PRESS PLAY  -  HEAR IT AS IT RENDERS"},
        {0, 1, 0.0f, 0.2f, 0.4f, true, true, "PRESS PLAY  -  HEAR IT AS IT RENDERS"},
        {0, 1, 0.005f, 0.0f, 0.0f, true, true, "RENDERING THE CHOIR"},
    };
    for (const auto& row : rows)
    {
        std::vector<std::pair<juce::File, juce::String>> files{{room, "Room"}};
        // The full choir goes to the front of the list, and the room stem stays in each row to
        // show that it is not dragged along.
        if (row.withFullChoir)
            files.insert(files.begin(), {full, "Full Choir"});
        p.publishExport(files, row.current ? now : now + 1);
        // Stored after publishExport, which by itself makes an export ready, so that the row's
        // state is the one that holds.
        p.exportState.store(row.exportState);
        p.studioState.store(row.studio);
        p.readyFraction.store(row.rendered);
        p.windowStartFraction.store(row.from);
        p.windowEndFraction.store(row.to);
        update();
        SCOPED_TRACE(row.text);
        EXPECT_EQ(strip.dragStatusText(), row.text);
        EXPECT_EQ(strip.isDragReady(), juce::String(row.text).isEmpty());
        // The file list does not depend on the settings: the outdated second row still names its
        // file, and isDragReady is what holds it back.
        if (row.exportState == 2 && row.withFullChoir)
        {
            EXPECT_EQ(strip.filesToDrag(), juce::StringArray(full.getFullPathName())); // the other stems stay
        }
        else
        {
            EXPECT_TRUE(strip.filesToDrag().isEmpty());
        }
    }
    p.studioState.store(0);
}

TEST_F(StripFixture, DragsTheCurrentExportOnlyBeyondThreePixels)
{
    auto& p = processor();
    installVocal(p);
    const juce::File full = juce::File(host.home().pathFor("Choir - Full Choir.wav"));
    std::uint64_t now = 11;
    strip.setSettingsHash([&] { return now; });
    std::vector<juce::StringArray> drags;
    std::function<void()> finish;
    // Plays the part of the system's drag: it notes the files, keeps the completion callback and
    // reports success. The drag stays open until the test calls finish.
    strip.setExternalDrag([&](const juce::StringArray& files, std::function<void()> done) {
        drags.push_back(files);
        finish = std::move(done);
        return true;
    });
    p.publishExport({{full, "Full Choir"}}, now);
    update();
    ASSERT_TRUE(strip.isDragReady());

    const auto centre = strip.cardBounds().getCentre().toFloat();
    strip.mouseMove(mouse({10.0f, 10.0f})); // over the buttons' side: not the card
    EXPECT_FALSE(strip.isHovering());
    strip.mouseMove(mouse(centre));
    ASSERT_TRUE(strip.isHovering());
    // The badge follows the mouse, drawn in gold over the tinted card.
    const auto badge = picture().getPixelAt(static_cast<int>(centre.x), static_cast<int>(centre.y - 32.0f + 12.0f));
    EXPECT_TRUE(goldish(badge)) << badge.toDisplayString(true);

    // Distances rounded to whole pixels: 3 stays a press, 4 drags.
    for (const auto& [dx, dy, drags_] :
         {std::tuple{3.0f, 0.0f, false}, std::tuple{2.2f, 2.2f, false}, std::tuple{4.0f, 0.0f, true},
          std::tuple{2.9f, 2.9f, true}})
    {
        drags.clear();
        // Cleared for each row, or the mark left by an earlier drag would hide a missing or wrong
        // one.
        p.exportDragged.store(false);
        pressedAt = centre;
        strip.mouseDrag(mouse(centre + juce::Point<float>(dx, dy), true));
        SCOPED_TRACE(dx);
        EXPECT_EQ(drags.size(), drags_ ? 1u : 0u);
        EXPECT_EQ(p.exportDragged.load(), drags_);
        EXPECT_EQ(strip.isDragging(), drags_);
        if (drags_)
        {
            EXPECT_EQ(drags[0], juce::StringArray(full.getFullPathName()));
            strip.mouseDrag(mouse(centre + juce::Point<float>(20.0f, 0.0f), true)); // one drag at a time
            EXPECT_EQ(drags.size(), 1u);
            // Ending the drag here also frees the strip for the next row, as a drag still open
            // would block a new one.
            finish();
            EXPECT_FALSE(strip.isDragging());
        }
    }

    // After the settings change the old export is not offered, however far the mouse goes.
    now = 12;
    update();
    EXPECT_FALSE(strip.isDragReady());
    drags.clear();
    strip.mouseMove(mouse(centre));
    pressedAt = centre;
    strip.mouseDrag(mouse(centre + juce::Point<float>(40.0f, 0.0f), true));
    EXPECT_TRUE(drags.empty());
    EXPECT_FALSE(strip.isDragging());

    // While a capture runs the card takes no drags.
    now = 11;
    update();
    p.learnState.store(kLearnCapturing);
    strip.mouseMove(mouse(centre));
    EXPECT_FALSE(strip.isHovering());
    p.learnState.store(kLearnIdle);
}

// The framework ends an external drag when the drop lands, which may come after the window closed.
TEST_F(StripFixture, ADragThatEndsAfterTheStripIsGoneTouchesNothing)
{
    auto& p = processor();
    installVocal(p);
    // Lives outside the inner block, so the callback survives the strip that handed it out.
    std::function<void()> finish;
    {
        VocalStrip other(p);
        other.setSize(1148, 120);
        other.setSettingsHash([] { return std::uint64_t{5}; });
        other.setExternalDrag([&](const juce::StringArray&, std::function<void()> done) {
            finish = std::move(done);
            return true;
        });
        p.publishExport({{juce::File(host.home().pathFor("Choir - Full Choir.wav")), "Full Choir"}}, 5);
        other.updateState(StageSnapshot{});
        const auto centre = other.cardBounds().getCentre().toFloat();
        // The fixture's mouse() names its own strip as the target, so this second strip needs
        // events of its own.
        const auto event = [&](juce::Point<float> at, bool dragged) {
            return juce::MouseEvent(juce::Desktop::getInstance().getMainMouseSource(), at,
                                    juce::ModifierKeys::leftButtonModifier, juce::MouseInputSource::defaultPressure,
                                    0.0f, 0.0f, 0.0f, 0.0f, &other, &other, juce::Time::getCurrentTime(), centre,
                                    juce::Time::getCurrentTime(), 1, dragged);
        };
        // The move makes the strip hover before the drag begins, as with a real mouse.
        other.mouseMove(event(centre, false));
        other.mouseDrag(event(centre + juce::Point<float>(10.0f, 0.0f), true));
        ASSERT_TRUE(other.isDragging());
    }
    ASSERT_TRUE(finish);
    // The callback has to find out by itself that its strip no longer exists. Reaching through a
    // plain pointer here would touch freed memory.
    finish(); // the strip is destroyed: nothing to clear
}

TEST_F(StripFixture, AnExportGoesStaleWhenASettingChanges)
{
    auto& p = processor();
    installVocal(p);
    const juce::File full(host.home().pathFor("Choir - Full Choir.wav"));
    // No hash callback is set in this test, so the strip compares with the processor's own
    // settings hash.
    p.publishExport({{full, "Full Choir"}}, p.settingsHash());
    update();
    EXPECT_TRUE(strip.isDragReady());
    p.setParameter("leadmute", 1.0f); // monitoring only: the export still holds
    update();
    EXPECT_TRUE(strip.isDragReady());
    p.setParameter("blend", 0.2f);
    update();
    // Unlike leadmute, blend is part of the hash, so the export no longer matches and the strip
    // withdraws it.
    EXPECT_FALSE(strip.isDragReady());
    EXPECT_EQ(strip.filesToDrag(), juce::StringArray(full.getFullPathName())); // kept, not offered
}

// The standalone program has no host transport: PLAY shares the CLEAR row.
class StandaloneStripFixture : public ::testing::Test
{
protected:
    PluginTestHost host{[](const TempFolder&) {
        // JUCE hands this type to the next processor that is constructed, so it has to be set in
        // the callback, before the host builds its own.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Standalone);
    }};
    VocalStrip strip{host.processor()};

    void SetUp() override
    {
        // Puts the global type back, so that processors built later in the same run do not count
        // as standalone too.
        juce::AudioProcessor::setTypeOfNextNewPlugin(juce::AudioProcessor::wrapperType_Undefined);
        strip.setSize(1148, 120);
    }
    void TearDown() override { ui::Theme::release(); }
};

TEST_F(StandaloneStripFixture, PlayBesideClearAuditionsTheLearnedVocal)
{
    auto& p = host.processor();
    // The row of 172 is shared: 82 for CLEAR, a gap of 8, and 82 for PLAY starting at 16 + 82 + 8
    // = 106.
    EXPECT_EQ(strip.clear().getBounds(), juce::Rectangle<int>(16, 66, 82, 28));
    EXPECT_EQ(strip.audition().getBounds(), juce::Rectangle<int>(106, 66, 82, 28));
    EXPECT_TRUE(strip.audition().isVisible());
    strip.updateState(StageSnapshot{});
    EXPECT_FALSE(strip.audition().isEnabled()); // nothing learned

    learnFile(host);
    strip.updateState(StageSnapshot{});
    ASSERT_TRUE(strip.audition().isEnabled());
    EXPECT_EQ(strip.audition().getButtonText(), "PLAY");
    strip.audition().onClick();
    EXPECT_TRUE(p.auditioning.load());
    // The caption changes within the click itself, with no updateState in between.
    EXPECT_EQ(strip.audition().getButtonText(), "STOP");
    // Moves the position off the start, so that the 0 below proves that STOP rewinds.
    p.auditionPosition.store(4800);
    strip.audition().onClick();
    EXPECT_FALSE(p.auditioning.load());
    EXPECT_EQ(p.auditionPosition.load(), 0);
    EXPECT_EQ(strip.audition().getButtonText(), "PLAY");

    // A learned vocal is still there in both states, so it is the learn state alone that disables
    // the button.
    for (const auto state : {kLearnCapturing, kLearnFinished})
    {
        p.learnState.store(state);
        strip.updateState(StageSnapshot{});
        EXPECT_FALSE(strip.audition().isEnabled()) << state;
    }
    p.learnState.store(kLearnIdle);
}

} // namespace
} // namespace torvalune::test
