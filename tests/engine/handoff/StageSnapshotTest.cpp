#include "engine/core/EngineHarness.h"
#include "engine/handoff/SeqlockSnapshot.h"
#include "engine/handoff/StageSnapshot.h"

#include "engine/stage/StageAcoustics.h"
#include "support/EngineTestAccess.h"

#include <cmath>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace torvalune {
namespace {

using Access = EngineTestAccess;

// A record whose size is not a whole number of words: the last word's spare bytes are neither
// read from nor written past the record.
struct OddRecord
{
    std::uint8_t bytes[7] = {1, 2, 3, 4, 5, 6, 7};
};

TEST(SeqlockSnapshot, CopiesRecordsOfAnySizeAndCountsInPairs)
{
    SeqlockSnapshot<OddRecord> snapshot;
    struct Guarded
    {
        OddRecord record;
        std::uint8_t guard = 0xa5;
    } out;
    std::memset(out.record.bytes, 0, sizeof out.record.bytes);
    EXPECT_TRUE(snapshot.read(out.record));
    EXPECT_EQ(out.record.bytes[6], 7);

    OddRecord next;
    for (std::uint8_t i = 0; i < 7; ++i)
        next.bytes[i] = static_cast<std::uint8_t>(100 + i);
    snapshot.publish(next);
    snapshot.publish(next);
    EXPECT_EQ(snapshot.sequence(), 4);
    EXPECT_TRUE(snapshot.read(out.record));
    EXPECT_EQ(std::memcmp(out.record.bytes, next.bytes, 7), 0);
    EXPECT_EQ(out.guard, 0xa5);
}

TEST(StageSnapshot, BeforeTheFirstStepAReadGivesTheNewValues)
{
    ChoirEngine engine;
    StageSnapshot out;
    out.leadLevelDb = 5.0f;
    out.keyRoot = 7;
    out.singers[40].unitIndex = 3;
    engine.readSnapshot(out);
    EXPECT_EQ(out.leadLevelDb, -100.0f);
    EXPECT_EQ(out.leadNote, -1);
    EXPECT_EQ(out.keyRoot, 0);
    for (const SingerSnap& singer : out.singers)
    {
        EXPECT_EQ(singer.unitIndex, -1);
        EXPECT_EQ(singer.enabled, 0);
    }
    EXPECT_EQ(out.sectionNotes.notes[2][0], -1);
}

struct KeyCase
{
    const char* name;
    std::int32_t key;    // the "key" setting, -1 automatic
    std::uint8_t source; // 0 LIVE INPUT, 1 CAPTURED
    bool events;         // the performance has phoneme events
    std::int32_t root;
    std::int32_t scale;
    float confidence;
};

// The performance's key is 9 (scale 1) at confidence 0.25.
TEST(StageSnapshot, KeyShown)
{
    const KeyCase cases[] = {
        {"fixed key, confidence 1 whatever the analysis", 4, 1, true, 4, 3, 1.0f},
        {"fixed key with live input", 4, 0, false, 4, 3, 1.0f},
        {"automatic, captured: the performance's key", -1, 1, true, 9, 1, 0.25f},
        {"automatic, captured, no phoneme events: no key, its confidence", -1, 1, false, 0, 0, 0.25f},
        {"automatic, live input without a key tracked", -1, 0, true, 0, 0, 0.0f},
    };
    for (const KeyCase& c : cases)
    {
        SCOPED_TRACE(c.name);
        test::EngineHarness h;
        auto performance = std::make_unique<CapturedPerformance>();
        performance->key.root = 9;
        performance->key.scale = 1;
        performance->keyConfidence = 0.25f;
        if (c.events)
            performance->analysis.events.resize(3);
        h.engine->setPerformance(std::move(performance));
        h.settings.key = c.key;
        h.settings.scale = 3;
        h.settings.source = c.source;
        h.step();
        h.step();
        StageSnapshot out;
        h.engine->readSnapshot(out);
        EXPECT_EQ(out.keyRoot, c.root);
        EXPECT_EQ(out.keyScale, c.scale);
        EXPECT_EQ(out.keyConfidence, c.confidence);
    }
}

// The published values of a running engine: sounding counts, positions and readings of the
// active slots, the choir stage's microphones and the layout's section centres. A slot that leaves
// shows enabled 0, sounding 0 and envelope 0 and keeps its last position.
TEST(StageSnapshot, PublishesTheStageAndKeepsALeavingSlotsPlace)
{
    test::EngineHarness h;
    h.settings.people = 32;
    for (int s = 0; s < 3; ++s)
        h.step();
    StageSnapshot before;
    h.engine->readSnapshot(before);
    std::int32_t total = 0;
    for (std::size_t j = 0; j < 4; ++j)
    {
        EXPECT_EQ(before.sectionSingers[j], h.engine->identities().sections[j].soundingCount);
        total += before.sectionSingers[j];
        EXPECT_EQ(before.sectionCentres[j][0], Access::stageLayout(*h.engine).sectionCentre[j][0]);
        EXPECT_EQ(before.sectionCentres[j][1], Access::stageLayout(*h.engine).sectionCentre[j][1]);
    }
    EXPECT_EQ(before.totalSingers, total);
    EXPECT_GT(total, 8);
    EXPECT_EQ(before.mainArray[1], Access::choirStage(*h.engine).mainArray.y);
    EXPECT_EQ(before.roomBounds[0], Access::choirStage(*h.engine).geometry.xMin);

    std::size_t leaving = kSlotCount;
    for (std::size_t i = 0; i < kSlotCount; ++i)
        if (before.singers[i].enabled != 0)
        {
            EXPECT_TRUE(Access::slotActive(*h.engine, static_cast<int>(i)));
            EXPECT_EQ(before.singers[i].x, Access::stageLayout(*h.engine).position[i][0]);
            EXPECT_EQ(before.singers[i].distanceToMain, Access::choirStage(*h.engine).voices[i].readings.distanceToMain);
            EXPECT_EQ(before.singers[i].pitch, Access::voice(*h.engine, static_cast<int>(i)).pitch);
            EXPECT_EQ(before.singers[i].vibratoRate, Access::voice(*h.engine, static_cast<int>(i)).vibratoRate);
            EXPECT_EQ(before.singers[i].unitIndex, -1); // nothing sung yet
            if (i % kSingersPerSection == 5)
                leaving = i;
        }
    ASSERT_LT(leaving, kSlotCount);
    ASSERT_NE(before.singers[leaving].y, 0.0f);

    h.settings.people = 4;
    for (int s = 0; s < 3; ++s)
        h.step();
    StageSnapshot after;
    h.engine->readSnapshot(after);
    ASSERT_FALSE(Access::slotActive(*h.engine, static_cast<int>(leaving)));
    EXPECT_EQ(after.singers[leaving].enabled, 0);
    EXPECT_EQ(after.singers[leaving].sounding, 0);
    EXPECT_EQ(after.singers[leaving].envelope, 0.0f);
    EXPECT_EQ(after.singers[leaving].x, before.singers[leaving].x);
    EXPECT_EQ(after.singers[leaving].y, before.singers[leaving].y);
    EXPECT_LT(after.totalSingers, before.totalSingers);
}

// A sung-like line: each note a harmonic tone (five partials falling as 1/k) with a short gap
// before the next, so that the analyser hears every onset.
std::vector<float> harmonicLine(const std::vector<std::pair<int, double>>& notes, double rate = 48000.0)
{
    std::vector<float> line;
    for (const auto& [midi, seconds] : notes)
    {
        const double hz = 440.0 * std::pow(2.0, (midi - 69) / 12.0);
        const auto length = static_cast<std::size_t>(seconds * rate);
        const auto gap = static_cast<std::size_t>(0.04 * rate);
        for (std::size_t i = 0; i < length; ++i)
        {
            const double t = static_cast<double>(i) / rate;
            double v = 0.0;
            for (int k = 1; k <= 5; ++k)
                v += std::sin(2.0 * 3.14159265358979 * hz * k * t) / k;
            line.push_back(i + gap < length ? static_cast<float>(0.15 * v) : 0.0f);
        }
    }
    return line;
}

// LIVE INPUT with an automatic key: after a line in A minor that ends on a held 220 Hz A, the
// published lead, chord and key are the values the engine holds, and they describe that A.
TEST(StageSnapshot, LiveInputPublishesTheLeadChordAndTrackedKey)
{
    test::EngineHarness h;
    h.settings.source = 0;
    h.settings.key = -1;
    h.settings.voiceSource = 1;
    const std::vector<float> line
        = harmonicLine({{57, 0.5}, {60, 0.5}, {64, 0.5}, {62, 0.5}, {59, 0.5}, {64, 0.5}, {60, 0.5}, {57, 1.5}});
    std::vector<float> held(line.begin(), line.end() - static_cast<std::ptrdiff_t>(0.3 * 48000));
    h.run(held, 512);

    StageSnapshot out;
    h.engine->readSnapshot(out);
    const LiveDisplay& live = Access::liveDisplay(*h.engine);
    EXPECT_EQ(out.leadF0, live.pitchHz);
    EXPECT_EQ(out.leadClarity, live.clarity);
    EXPECT_EQ(out.leadLevelDb, live.levelDb);
    EXPECT_EQ(out.leadNote, live.note);
    EXPECT_EQ(out.leadPhoneme, live.phoneme);
    EXPECT_EQ(out.leadActive, live.inputActive ? 1 : 0);
    EXPECT_EQ(std::string(out.chordName, strnlen(out.chordName, sizeof out.chordName)), std::string(live.chordName.data()));
    EXPECT_EQ(out.chordConfidence, live.chordConfidence);
    EXPECT_EQ(out.chordSource, live.chordSource);
    EXPECT_NEAR(out.leadF0, 220.0f, 2.0f);
    EXPECT_EQ(out.leadNote, 57);
    EXPECT_GT(out.leadClarity, 0.8f);
    EXPECT_GT(out.leadLevelDb, -30.0f);
    EXPECT_EQ(out.leadActive, 1);
    EXPECT_GT(out.chordName[0], 0) << "a chord was chosen";
    EXPECT_FALSE(out.takePlaying);

    ASSERT_GT(Access::trackedKeyConfidence(*h.engine), 0.0f) << "the line settles a key";
    EXPECT_EQ(out.keyRoot, Access::trackedKey(*h.engine).root);
    EXPECT_EQ(out.keyScale, Access::trackedKey(*h.engine).scale);
    EXPECT_EQ(out.keyConfidence, Access::trackedKeyConfidence(*h.engine));
    EXPECT_EQ(out.keyRoot, 9) << "A minor: root " << out.keyRoot << " scale " << out.keyScale;
}

// CAPTURED with the transport playing: the snapshot follows the learned take's position and shows
// it stopped once the transport stops.
TEST(StageSnapshot, CapturedPublishesTheTakePositionWhileItPlays)
{
    test::EngineHarness h;
    h.settings.source = 1;
    h.settings.voiceSource = 1;
    h.engine->setPerformance(test::sungTake(3.0));
    std::vector<float> silence(48000, 0.0f);
    h.run(silence, 512);

    StageSnapshot out;
    h.engine->readSnapshot(out);
    EXPECT_TRUE(out.takePlaying);
    EXPECT_EQ(out.takePosSeconds, Access::takePosSeconds(*h.engine));
    // The last step began at host time 1 s less the part of a step still waiting in the input.
    EXPECT_NEAR(out.takePosSeconds, 1.0, 2.0 * Access::stepSize(*h.engine) / 48000.0);
    EXPECT_GT(out.syllableCount + out.phonemeCount, 0) << "the take's phonemes reached the voices";

    h.playhead.isPlaying = 0;
    h.step();
    h.engine->readSnapshot(out);
    EXPECT_FALSE(out.takePlaying);
}

TEST(StageSnapshot, TakesTheStagesMicrophonesAndRoom)
{
    StageAcoustics stage;
    stage.prepare(48000.0, 128);
    MicSettings mics;
    mics.mainX = 0.5f;
    mics.mainY = -1.5f;
    mics.roomY = -9.0f;
    stage.setMicrophones(mics);
    stage.updateGeometry();
    StageSnapshot out;
    snapshotStage(out, stage);
    EXPECT_EQ(out.mainArray[0], stage.mainArray.x);
    EXPECT_EQ(out.mainArray[1], stage.mainArray.y);
    EXPECT_EQ(out.roomPair[1], stage.roomPair.y);
    EXPECT_EQ(out.closeMics[3][0], stage.closeMics[3].x);
    EXPECT_EQ(out.roomBounds[4], stage.geometry.ceiling);
    EXPECT_EQ(out.reverbTime, stage.geometry.reverbTime);
}

} // namespace
} // namespace torvalune
