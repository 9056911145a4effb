/*
 * Exercises how one part's audio is made by reading another part's audio along a time map instead
 * of being sung. A fixture holds the parts, their pitch at 100 frames per second and optional
 * guide records. prepareCopy picks the usable source and alternative and stores time maps, blend
 * weights and a timbre correction in the part's PartCopy, and readCopy then turns source samples
 * into copy samples with them. Other tests call the pieces directly: copyTimeMap,
 * readThroughTimeMap, readableCopySamples and the lead offset and audibility queries. Expected
 * values are worked out by hand from 10 ms frames of 480 samples at 48 kHz.
 */
#include "studio/slots/PartCopy.h"

#include "ai/TimbreProfile.h"
#include "engine/offline/OfflinePrerender.h"
#include "studio/dsp/StudioAiPrep.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/studio/SignalMeasures.h"
#include "support/studio/StudioProfileFiles.h"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <deque>
#include <memory>

namespace torvalune::studio {
namespace {

constexpr double kRate = 48000.0;
constexpr double kPi = 3.141592653589793;

// A few prepared parts with optional guide records, wired into one copy context.
struct CopyFixture
{
    std::vector<StudioPart> parts;
    std::vector<std::unique_ptr<StudioAiPrep>> preps;
    // A deque because records keeps pointers to its elements and tests keep the references
    // addRecord returns. Growing a deque at the end leaves both valid, which a vector would not.
    std::deque<PrerenderSlot> store;
    std::array<const PrerenderSlot*, 96> records{};
    std::vector<PartCopy> copies;
    std::vector<std::int32_t> sources;
    std::vector<std::int32_t> alternatives;
    CopyContext context;

    // The index doubles as the part's slot and as its position in the parallel vectors, so all of
    // them grow together here. Add every part before taking a reference into copies, since a later
    // part may reallocate it. The new part has no planned source or alternative (-1) and no guide
    // record.
    int addPart(float hz, std::size_t frames = 300)
    {
        const int index = static_cast<int>(parts.size());
        StudioPart part;
        part.slot = index;
        parts.push_back(part);
        auto prep = std::make_unique<StudioAiPrep>();
        prep->pitch.assign(frames, hz);
        preps.push_back(std::move(prep));
        copies.emplace_back();
        sources.push_back(-1);
        alternatives.push_back(-1);
        wire();
        return index;
    }

    // A guide record for the part's slot: `frames` frames at `rowsPerSecond`, every level `level`.
    PrerenderSlot& addRecord(int part, double rowsPerSecond, std::size_t frames, float level)
    {
        PrerenderSlot& record = store.emplace_back();
        record.slot = part;
        record.rowsPerSecond = rowsPerSecond;
        record.level.assign(frames, level);
        record.lag.assign(frames, 0.0f);
        records[static_cast<std::size_t>(part)] = &record;
        return record;
    }

    // Repeating this for each part is harmless: the context gets the addresses of the containers,
    // not of their elements, so they remain right when a vector grows.
    void wire()
    {
        context.parts = &parts;
        context.preps = &preps;
        context.records = records.data();
        context.sampleRate = kRate;
        context.copies = &copies;
        context.plannedSource = &sources;
        context.plannedAlternative = &alternatives;
    }
};

std::vector<float> sines(std::size_t n, std::initializer_list<double> hz)
{
    std::vector<float> out(n, 0.0f);
    for (const double f : hz)
        for (std::size_t i = 0; i < n; ++i)
            out[i] += static_cast<float>(0.3 * std::sin(2.0 * kPi * f * static_cast<double>(i) / kRate));
    return out;
}

using test::rms;

// A step is the source time covered by one 10 ms copy frame, so 0.01 is normal speed. Reading
// faster raises the pitch: 224.4 / 200 = 1.122 gives 0.01122. When the read position has drifted
// from where the lead's words are, the rate is bent towards it by a limited share, which is small
// near unison, where a change of speed would be heard as detuning, and larger where the pitch is
// not followed or the source is silent.
TEST(PartCopy, TimeMapRateRules)
{
    struct Case
    {
        const char* name;
        float copyHz;
        float sourceHz;
        double lagJump;     // seconds the copy's lead offset jumps by at 0.5 s (leadWords)
        bool sourceSilent;  // the source's guide is quiet everywhere
        bool oldRead;
        // Frame 0 shows the plain rate because there is no drift yet. By frame 10 a whole tone has
        // run 10 x 0.00122 = 0.0122 s ahead, so the correction is visible. Frame 52 comes just
        // after the lag jump at frame 50.
        std::size_t frame;  // the step map[frame + 1] - map[frame] is checked
        double step;
    };
    const Case cases[] = {
        {"unison", 200.0f, 200.0f, 0.0, false, false, 10, 0.01},
        {"a whole tone above is read faster", 224.4f, 200.0f, 0.0, false, false, 0, 0.01122},
        {"the drift correction is capped at 0.3 %", 224.4f, 200.0f, 0.0, false, false, 10, 0.01122 * 0.997},
        {"a semitone above is read faster", 211.8f, 200.0f, 0.0, false, false, 0, 0.01059},
        {"a moderate interval with a small error", 260.0f, 200.0f, 0.0, false, false, 0, 0.013},
        {"an octave below keeps the source's pitch", 100.0f, 200.0f, 0.0, false, false, 0, 0.01},
        {"an unvoiced copy frame keeps the rate", 0.0f, 200.0f, 0.0, false, false, 0, 0.01},
        {"near unison follows a lag jump by 0.3 %", 200.0f, 200.0f, 0.2, false, false, 52, 0.00997},
        {"an octave below catches up by 25 %", 100.0f, 200.0f, 0.2, false, false, 52, 0.0075},
        {"an octave below runs ahead by 25 %", 100.0f, 200.0f, -0.2, false, false, 52, 0.0125},
        {"over a silent source: 50 % slower", 100.0f, 200.0f, 0.2, true, false, 52, 0.005},
        {"over a silent source: 100 % faster", 100.0f, 200.0f, -0.2, true, false, 52, 0.02},
        {"old rule: a semitone is followed", 211.8f, 200.0f, 0.0, false, true, 0, 0.01059},
        {"old rule: a whole tone is not", 224.4f, 200.0f, 0.0, false, true, 0, 0.01},
        {"old rule: a lag jump by at most 8 %", 200.0f, 200.0f, 0.2, false, true, 52, 0.0092},
    };
    for (const Case& c : cases)
    {
        CopyFixture f;
        const int copy = f.addPart(c.copyHz, 100);
        const int source = f.addPart(c.sourceHz, 300);
        if (c.lagJump != 0.0)
        {
            f.preps[static_cast<std::size_t>(copy)]->leadWords = true;
            PrerenderSlot& record = f.addRecord(copy, 100.0, 200, 0.5f);
            // A larger lag means the copy sings later, so the source has to be read at an earlier
            // time and the map slows down. A negative jump speeds it up. The 0.2 s become 9600
            // samples, and record frame 50 is at 0.5 s.
            for (std::size_t j = 50; j < 200; ++j)
                record.lag[j] = static_cast<float>(c.lagJump * kRate);
        }
        // The silence has to be recorded explicitly, because a part without a guide record counts
        // as audible.
        if (c.sourceSilent)
            f.addRecord(source, 100.0, 300, 0.0f);
        f.context.oldRead = c.oldRead;
        const std::vector<double> map = copyTimeMap(f.context, copy, source);
        // The map holds frame boundaries, so 100 copy frames need 101 entries.
        ASSERT_EQ(map.size(), 101u) << c.name;
        EXPECT_NEAR(map[0], 0.0, 1e-12) << c.name;
        EXPECT_NEAR(map[c.frame + 1] - map[c.frame], c.step, 1e-9) << c.name;
    }
}

TEST(PartCopy, ReadableSamples)
{
    std::vector<double> map(101);
    for (std::size_t j = 0; j < map.size(); ++j)
        map[j] = 0.01 * static_cast<double>(j);
    const struct
    {
        std::int64_t produced;
        // Only whole copy frames are released, and each needs 16 source samples beyond its end.
        // With 16 + 479 produced the first frame is still one sample short, with 16 + 480 it is
        // ready. A huge count stops at the 100 frames the map covers.
        std::int64_t readable;
    } cases[] = {{0, 0}, {16, 0}, {16 + 479, 0}, {16 + 480, 480}, {16 + 24000, 24000}, {1000000000, 100 * 480}};
    for (const auto& c : cases)
        EXPECT_EQ(readableCopySamples(map, c.produced), c.readable) << c.produced;
    EXPECT_EQ(readableCopySamples({}, 1000000), 0);
    // A single boundary encloses no frame, so nothing is readable however much audio exists.
    EXPECT_EQ(readableCopySamples({0.0}, 1000000), 0);
}

TEST(PartCopy, CopyOnTheSourcesNotesIsTheDelayedLowPassedSource)
{
    CopyFixture f;
    const int copy = f.addPart(200.0f, 100);
    const int source = f.addPart(200.0f, 100);
    f.sources[static_cast<std::size_t>(copy)] = source;
    // The copy sings 50 ms behind the lead, the source in time with it.
    f.preps[static_cast<std::size_t>(copy)]->leadWords = true;
    PrerenderSlot& record = f.addRecord(copy, 100.0, 100, 0.5f);
    std::fill(record.lag.begin(), record.lag.end(), static_cast<float>(0.05 * kRate));
    ASSERT_TRUE(prepareCopy(f.context, copy, true, false));
    const PartCopy& made = f.copies[static_cast<std::size_t>(copy)];
    EXPECT_NEAR(made.timeMap.front(), -0.05, 1e-12);
    // The last boundary is at 1.00 s of the copy, and 50 ms earlier in the source is 0.95 s.
    EXPECT_NEAR(made.timeMap.back(), 0.95, 1e-9);

    const std::size_t n = 48000;
    const std::vector<float> src = sines(n, {440.0, 3000.0, 12000.0});
    const std::vector<float> out = readCopy(f.context, copy, src.data(), 0, static_cast<std::int64_t>(n), nullptr, 0, 0, 0, 48000);
    ASSERT_EQ(out.size(), 48000u);
    // The source starts at output sample 0.05 x 48000 = 2400. The ten samples before it are not
    // held to exact silence, as the low-pass filter spreads the onset a little.
    for (std::size_t i = 0; i < 2390; ++i)
        ASSERT_EQ(out[i], 0.0f) << i; // before the source starts
    double worst = 0.0;
    // Unison keeps the speed at 1, so the output can be compared sample by sample with the source
    // 2400 earlier. Both ends are left out of the comparison, and the highest tone, 12 kHz, is far
    // below the cut-off.
    for (std::size_t i = 3000; i < 47000; ++i)
        worst = std::max(worst, static_cast<double>(std::fabs(out[i] - src[i - 2400])));
    EXPECT_LT(worst, 1e-3);

    // Reading from a buffer that starts later: its base says where.
    const std::vector<float> tail(src.begin() + 24000, src.end());
    // Positions in the time map count from the start of the whole source, so the base is
    // subtracted to find a sample in the buffer. Output 30000 reads around source sample 27600,
    // which is 3600 into this tail and well clear of its start.
    const std::vector<float> later = readCopy(f.context, copy, tail.data(), 24000, static_cast<std::int64_t>(tail.size()),
                                              nullptr, 0, 0, 30000, 30100);
    for (std::size_t i = 0; i < later.size(); ++i)
        EXPECT_FLOAT_EQ(later[i], out[30000 + i]);

    // Cut-off at 0.9 of the Nyquist frequency: -6 dB at 21.6 kHz, a tone at 23.5 kHz well down.
    std::vector<double> identity(101);
    for (std::size_t j = 0; j < identity.size(); ++j)
        identity[j] = 0.01 * static_cast<double>(j);
    for (const auto& [hz, lo, hi] : {std::array<double, 3>{21600.0, 0.45, 0.55}, std::array<double, 3>{23500.0, 0.0, 0.3}})
    {
        const std::vector<float> tone = sines(n, {hz});
        const std::vector<float> read = readThroughTimeMap(tone.data(), 0, static_cast<std::int64_t>(n), identity, 0, 48000);
        // Leaving out 1000 samples at either end keeps the filter's edge effects from changing the
        // measured gain. -6 dB is half the amplitude, hence the bounds 0.45 and 0.55.
        const double gain = rms(read, 1000, 47000) / rms(tone, 1000, 47000);
        EXPECT_GT(gain, lo) << hz;
        EXPECT_LT(gain, hi) << hz;
    }
    // Nothing to read gives silence.
    EXPECT_EQ(readThroughTimeMap(nullptr, 0, 0, identity, 0, 10), std::vector<float>(10, 0.0f));
    EXPECT_TRUE(readThroughTimeMap(src.data(), 0, 100, identity, 10, 10).empty());
}

TEST(PartCopy, CandidatesAndReuse)
{
    CopyFixture f;
    const int copy = f.addPart(200.0f, 50);
    f.addPart(200.0f, 50);
    f.addPart(200.0f, 50);
    f.sources[0] = 1;
    f.alternatives[0] = 2;
    const struct
    {
        bool sourceUsable, alternativeUsable, result;
        // An unusable source is replaced by the alternative, which then leaves no second
        // candidate: the third case gives 2 and -1. With neither usable the entry is emptied. The
        // weights have 51 values for any successful copy, even one without an alternative.
        std::int32_t source, alternative;
    } cases[] = {{true, true, true, 1, 2}, {true, false, true, 1, -1}, {false, true, true, 2, -1}, {false, false, false, -1, -1}};
    for (const auto& c : cases)
    {
        EXPECT_EQ(prepareCopy(f.context, copy, c.sourceUsable, c.alternativeUsable), c.result);
        const PartCopy& made = f.copies[0];
        EXPECT_EQ(made.source, c.source);
        EXPECT_EQ(made.alternative, c.alternative);
        EXPECT_EQ(made.timeMap.size(), c.result ? 51u : 0u);
        EXPECT_EQ(made.altTimeMap.size(), c.alternative >= 0 ? 51u : 0u);
        EXPECT_EQ(made.altWeights.size(), c.result ? 51u : 0u);
    }

    ASSERT_TRUE(prepareCopy(f.context, copy, true, true));
    // A marker no real map would contain: it survives only if the next call leaves the stored map
    // alone. Dropping the alternative in the call after that changes the chosen pair, so the map
    // is built again and the marker disappears.
    f.copies[0].timeMap[0] = 123.0;
    EXPECT_TRUE(prepareCopy(f.context, copy, true, true));
    EXPECT_EQ(f.copies[0].timeMap[0], 123.0); // unchanged sources: nothing recomputed
    EXPECT_TRUE(prepareCopy(f.context, copy, true, false));
    EXPECT_NE(f.copies[0].timeMap[0], 123.0);

    // A part without a preparation is never a copy.
    f.preps[0].reset();
    EXPECT_FALSE(prepareCopy(f.context, copy, true, true));
    EXPECT_EQ(f.copies[0].source, -1);
}

TEST(PartCopy, AlternativeFillsInWhereTheSourceIsSilent)
{
    CopyFixture f;
    const int copy = f.addPart(200.0f, 100);
    const int source = f.addPart(200.0f, 300);
    const int alternative = f.addPart(200.0f, 300);
    f.sources[0] = source;
    f.alternatives[0] = alternative;
    // The copy's own guide sounds only around 0.5 s (5 ms record frames), its source never;
    // the alternative has no record and counts as audible.
    PrerenderSlot& own = f.addRecord(copy, 200.0, 400, 0.0f);
    // At 200 rows per second these two rows lie at 0.495 s and 0.5 s, so exactly one 10 ms copy
    // frame, number 50, finds the guide audible while the source is silent.
    own.level[99] = own.level[100] = 0.01f; // exactly 0.01 is audible
    f.addRecord(source, 100.0, 300, 0.0f);
    ASSERT_TRUE(prepareCopy(f.context, copy, true, true));
    const PartCopy& made = f.copies[0];
    ASSERT_EQ(made.altWeights.size(), 101u);
    // One marked frame: spread over +-2 frames, then a 5-frame mean gives a single peak.
    std::vector<float> expected(101, 0.0f);
    // Marking frame 50 and spreading it by 2 fills frames 48 to 52. The 5-frame mean at frame 46
    // covers 44 to 48 and holds one of them, so 1 / 5 = 0.2, while at frame 50 it holds all five
    // and gives 1.
    const float ramp[] = {0.2f, 0.4f, 0.6f, 0.8f, 1.0f, 0.8f, 0.6f, 0.4f, 0.2f};
    for (int k = 0; k < 9; ++k)
        expected[static_cast<std::size_t>(46 + k)] = ramp[k];
    for (std::size_t j = 0; j < expected.size(); ++j)
        EXPECT_NEAR(made.altWeights[j], expected[j], 1e-6) << j;

    const std::vector<float> s = sines(60000, {300.0});
    const std::vector<float> a = sines(60000, {500.0});
    const auto count = static_cast<std::int64_t>(s.size());
    const std::vector<float> fromSource = readThroughTimeMap(s.data(), 0, count, made.timeMap, 0, 48000);
    const std::vector<float> fromAlternative = readThroughTimeMap(a.data(), 0, count, made.altTimeMap, 0, 48000);
    const std::vector<float> out = readCopy(made, s.data(), 0, count, a.data(), 0, count, 0, 48000);
    EXPECT_FLOAT_EQ(out[4800], fromSource[4800]);                                          // weight 0
    EXPECT_FLOAT_EQ(out[24000], fromAlternative[24000]);                                   // weight 1
    // Sample 24240 is half-way between frames 50 and 51, so the weight is (1 + 0.8) / 2 = 0.9.
    EXPECT_NEAR(out[24240], 0.9f * fromAlternative[24240] + 0.1f * fromSource[24240], 1e-6); // between 1 and 0.8
    // Every sample is the blend by the weights interpolated per sample, also for a read that
    // starts and ends inside frames.
    for (std::size_t m = 0; m < out.size(); ++m)
    {
        const double p = static_cast<double>(m) / 480.0;
        // Limited to 99 so that i + 1 still names one of the 101 weights.
        const std::size_t i = std::min<std::size_t>(m / 480, 99);
        const double w = made.altWeights[i] + std::min(p - static_cast<double>(i), 1.0) * (made.altWeights[i + 1] - made.altWeights[i]);
        ASSERT_NEAR(out[m], w * fromAlternative[m] + (1.0 - w) * fromSource[m], 1e-6) << m;
    }
    // The slice runs from inside frame 45 to inside frame 54 and so takes in the whole ramp. Exact
    // equality means that the result for a sample does not depend on where a read begins, so audio
    // can be produced in pieces.
    const std::vector<float> slice = readCopy(made, s.data(), 0, count, a.data(), 0, count, 22001, 26003);
    EXPECT_EQ(slice, std::vector<float>(out.begin() + 22001, out.begin() + 26003));
    // Without the alternative's audio the source is read alone.
    EXPECT_EQ(readCopy(made, s.data(), 0, count, nullptr, 0, 0, 0, 48000), fromSource);
    // A stretch where every weight is 0 is the source alone as well.
    const std::vector<float> early = readCopy(made, s.data(), 0, count, a.data(), 0, count, 0, 4800);
    EXPECT_EQ(early, std::vector<float>(fromSource.begin(), fromSource.begin() + 4800));
}

TEST(PartCopy, TimbreCorrectionOnlyForUnwarpedSingers)
{
    test::TempFolder temp("torvalune-part-copy");
    TimbreProfile profile;
    std::string error;
    ASSERT_TRUE(profile.load(
        temp.write("profiles.cvw", test::fullProfileFileBytes({{"Ada", "woman", 60.0f, ""}, {"Bo", "woman", 62.0f, ""}}))
            .string(),
        error))
        << error;
    // One class per lead frame. The correction needs these classes, the profile and the singer
    // numbers of both parts.
    const std::vector<std::int32_t> classes(100, 1);

    struct Case
    {
        const char* name;
        float copyTract;
        float sourceTract;
        const char* strength; // TORVALUNE_STUDIO_AI_TIMBRE, null = absent
        bool noTimbre;
        // Full strength gives 0.1 and the default half of it. NaN marks the cases without
        // correction and has to be tested with isnan, because it compares unequal even to itself.
        float expected; // every value; NaN = no correction
    };
    const float none = std::nanf("");
    const Case cases[] = {
        {"default strength", 1.0f, 1.0f, nullptr, false, 0.05f},
        {"full strength", 1.0f, 1.0f, "1", false, 0.1f},
        {"strength above 1 is clamped", 1.0f, 1.0f, "3", false, 0.1f},
        {"strength 0", 1.0f, 1.0f, "0", false, none},
        {"switched off", 1.0f, 1.0f, nullptr, true, none},
        {"copy tract 0.9", 0.9f, 1.0f, nullptr, false, none},
        {"source tract 0.9", 1.0f, 0.9f, nullptr, false, none},
    };
    for (const Case& c : cases)
    {
        test::ScopedEnvironment environment;
        environment.set("TORVALUNE_STUDIO_AI_TIMBRE", c.strength ? std::optional<std::string>(c.strength) : std::nullopt);
        // The switch counts as soon as the variable exists, even with an empty value.
        environment.set("TORVALUNE_STUDIO_AI_NO_TIMBRE", c.noTimbre ? std::optional<std::string>("") : std::nullopt);
        CopyFixture f;
        const int copy = f.addPart(200.0f, 100);
        const int source = f.addPart(200.0f, 100);
        f.sources[0] = source;
        for (StudioPart& part : f.parts)
        {
            part.frameCount = 40;
            part.f0.assign(40, 200.0f);
            part.loudnessDb.assign(40, -20.0f);
        }
        f.parts[0].singer = 1;
        f.parts[0].tract = c.copyTract;
        f.parts[1].singer = 0;
        f.parts[1].tract = c.sourceTract;
        f.context.profile = &profile;
        f.context.leadTimbreClasses = &classes;
        // Has to come after the variables are set and before prepareCopy, which takes the timbre
        // settings from the context.
        readCopyEnvironment(f.context);
        ASSERT_TRUE(prepareCopy(f.context, copy, true, false)) << c.name;
        const std::vector<float>& timbre = f.copies[0].timbre;
        if (std::isnan(c.expected))
        {
            EXPECT_TRUE(timbre.empty()) << c.name;
            continue;
        }
        // 128 values for each of the part's 40 frames. The size follows frameCount, not the 100
        // pitch frames of the preparation.
        ASSERT_EQ(timbre.size(), 128u * 40u) << c.name;
        for (const float v : timbre)
            ASSERT_NEAR(v, c.expected, 1e-4) << c.name;
    }
}

TEST(PartCopy, LeadOffsetAndAudibility)
{
    CopyFixture f;
    const int a = f.addPart(200.0f, 100);
    const int b = f.addPart(200.0f, 100);
    const int plain = f.addPart(200.0f, 100);
    PrerenderSlot& ra = f.addRecord(a, 100.0, 100, 0.5f);
    std::fill(ra.lag.begin(), ra.lag.end(), static_cast<float>(0.1 * kRate));
    ra.consonant.assign(100, 0);
    ra.consonant[20] = 1;
    ra.level[30] = 0.009f;
    PrerenderSlot& rb = f.addRecord(b, 100.0, 100, 0.5f);
    std::fill(rb.lag.begin(), rb.lag.end(), static_cast<float>(0.03 * kRate));
    f.preps[0]->leadWords = true;
    f.preps[0]->leadShift = 0.02;
    f.preps[1]->leadWords = true;

    // The lag of 0.1 s less the part's own shift of 0.02 s.
    EXPECT_NEAR(leadOffsetAt(f.context, a, 0.5), 0.08, 1e-6);
    EXPECT_NEAR(leadOffsetAt(f.context, a, 50.0), 0.08, 1e-6); // past the record: its last frame
    EXPECT_EQ(leadOffsetAt(f.context, plain, 0.5), 0.0);        // not singing the lead's words
    // a sings lead moment x - 0.08 at x; b sings it 0.03 later.
    EXPECT_NEAR(sourceTimeFor(f.context, a, b, 1.0), 0.95, 1e-6);

    EXPECT_TRUE(isGuideAudible(f.context, a, 0.1));
    EXPECT_FALSE(isGuideAudible(f.context, a, 0.205)); // consonant frame
    EXPECT_FALSE(isGuideAudible(f.context, a, 0.305)); // level below 0.01
    EXPECT_TRUE(isGuideAudible(f.context, plain, 0.305)); // no record
}

} // namespace
} // namespace torvalune::studio
