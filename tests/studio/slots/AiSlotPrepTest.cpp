/*
 * Builds one-part jobs in memory, prepares them for an AI singer and checks which content source,
 * singer row, finishing amounts, gate and quiet map come out. PrepRig owns the inputs and a
 * context of pointers to them; a test changes the inputs first and calls prepareAiSlot afterwards,
 * because the result is stored in the rig and handed back on later calls. Lead frames and vowel
 * rows hold numbers made from their own index, so a value read back tells where it came from. The
 * shift search, the quiet map and the vowel reader are also called directly on small inputs.
 */
#include "studio/slots/AiSlotPrep.h"

#include "engine/offline/OfflinePrerender.h"
#include "engine/prerender/PhraseCache.h"
#include "studio/StudioVoices.h"
#include "studio/slots/LeadFrameMaps.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/studio/StudioProfileFiles.h"
#include "support/studio/StudioVoicesFiles.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

namespace torvalune::studio {
namespace {

constexpr double kRate = 48000.0;
constexpr int kSlot = 30; // a tenor
// Fifty frames over one second are 20 ms each, so lead frame k spans rows 2k and 2k + 1 of a
// record with 100 rows per second.
constexpr int kLeadFrames = 50;
constexpr int kVowelRows = 12;

// A wandering level pattern, the same for the lead and an in-time guide.
float pattern(int i)
{
    // Two sines of different step keep the curve from repeating early. The 0.07 sine alone would
    // match itself again after about 90 steps and leave the shift search with rival answers.
    // Negative i is fine and simply continues the curve to the left.
    return static_cast<float>(std::sin(0.07 * i) + 0.5 * std::sin(0.23 * i + 1.0));
}

// One tenor part of one second over a record sounding throughout and in time with the lead,
// singers "tenor_1" and "tenor_10", a 3 x 12 vowel table (row r of vowel v holds 100 v + r) and
// lead content frame k holding k everywhere.
struct PrepRig
{
    std::shared_ptr<StudioVoices> voices;
    std::vector<StudioPart> parts = std::vector<StudioPart>(1);
    PhraseCache guides;
    PrerenderSlot record;
    // Indexed by slot and not owning. Preparation may replace an entry with a pointer to a gated
    // copy, so read it again after prepareAiSlot.
    std::array<const PrerenderSlot*, kSlotCount> records{};
    // Owns the gated copies by slot, apart from preps, so that a copy outlives the preparation
    // that made it.
    std::vector<std::unique_ptr<PrerenderSlot>> gated = std::vector<std::unique_ptr<PrerenderSlot>>(kSlotCount);
    ChoirSettings settings;
    std::vector<float> lead = std::vector<float>(static_cast<std::size_t>(kLeadFrames) * kContentFrameSize);
    std::vector<float> leadEnvelope = std::vector<float>(240);
    LeadFrameMaps maps;
    std::vector<std::unique_ptr<StudioAiPrep>> preps = std::vector<std::unique_ptr<StudioAiPrep>>(1);
    SilenceFrame silence;
    // Holds raw pointers to the members above, so a rig must stay where it was built: in a copied
    // or moved one they would still point into the old object.
    PrepContext context;

    explicit PrepRig(int singer = 0, int vowels = 3)
    {
        test::ReadyVoicesParts extra;
        extra.chunkFrames = 200;
        extra.singers = {"tenor_1", "tenor_10"};
        extra.vowelsShape = {vowels, kVowelRows, kContentFrameSize};
        voices = test::readyStudioVoices(test::countingContentNetwork(std::make_shared<std::atomic<int>>(0)), extra);
        // The folder lasts only as long as this constructor, so the profile has to be loaded into
        // voices before it ends.
        const test::TempFolder temp("torvalune-prep-profile");
        std::string error;
        EXPECT_TRUE(voices->timbreProfile.load(
            temp.write("profiles.cvw", test::fullProfileFileBytes({{"tenor_1", "man", 52.0f, ""}, {"tenor_10", "man", 50.0f, ""}}))
                .string(),
            error))
            << error;
        std::vector<float>& table = voices->vowels.tensors["vowels"].data;
        // Entry i belongs to row i / kContentFrameSize, counted through all vowels. Row 14
        // overall, for example, is vowel 1, row 2, and holds 102.
        for (std::size_t i = 0; i < table.size(); ++i)
            table[i] = static_cast<float>(100 * (i / (kVowelRows * kContentFrameSize)) + (i / kContentFrameSize) % kVowelRows);

        StudioPart& part = parts[0];
        part.slot = kSlot;
        part.section = 1;
        part.kind = 1;
        part.singer = singer;
        part.frameCount = 87;
        part.f0.assign(87, 220.0f);
        part.spectra.assign(128 * 87, -1.0f);
        // The part's envelope equals the first 220 of the lead's 240 steps, so the best match lies
        // at shift zero until a test alters it.
        for (int i = 0; i < 220; ++i)
            part.guideEnvelope.push_back(pattern(i));
        for (int i = 0; i < 240; ++i)
            leadEnvelope[static_cast<std::size_t>(i)] = pattern(i);
        std::vector<float>& guide = guides.slots[kSlot];
        guide.resize(static_cast<std::size_t>(kRate));
        // The tone has the same 220 Hz as the part's f0, so audio and pitch track agree.
        for (std::size_t i = 0; i < guide.size(); ++i)
            guide[i] = 0.2f * static_cast<float>(std::sin(2.0 * 3.14159265 * 220.0 * static_cast<double>(i) / kRate));

        record.slot = kSlot;
        record.rowsPerSecond = 100.0;
        // 101 rows at 100 per second reach from 0 to 1.00 s with both ends included.
        record.level.assign(101, 0.5f);
        record.lag.assign(101, 0.0f);
        record.consonant.assign(101, 0);
        records[kSlot] = &record;

        for (int k = 0; k < kLeadFrames; ++k)
        {
            std::fill_n(lead.begin() + k * kContentFrameSize, kContentFrameSize, static_cast<float>(k));
            maps.sourceFrame.push_back(k);
        }
        maps.loud.assign(kLeadFrames, true);

        context.parts = &parts;
        context.guides = &guides;
        context.voices = voices.get();
        context.records = records.data();
        context.gatedRecords = &gated;
        context.settings = &settings;
        context.leadContent = &lead;
        context.leadFrames = kLeadFrames;
        context.leadEnvelope = &leadEnvelope;
        context.leadMaps = &maps;
        context.sampleRate = kRate;
        context.preps = &preps;
        context.silence = &silence;
    }

    std::vector<float> content(const StudioAiPrep& prep, int first, int count) const
    {
        // Filled with -7, a number no lead frame holds, so entries the source fails to write show
        // up in the comparison.
        std::vector<float> out(static_cast<std::size_t>(count) * kContentFrameSize, -7.0f);
        prep.contentSource(first, count, out.data());
        return out;
    }
};

enum class Source
{
    leadWords,
    vowel,
    guideAudio
};

TEST(AiSlotPrep, SourceVowelAndShapingBySingOnDroneAndVariables)
{
    struct Case
    {
        std::uint8_t singOn;
        std::uint8_t drone;
        std::vector<std::pair<std::string, std::optional<std::string>>> variables;
        Source source;
        int vowel;       // -1 when not vowel-sung
        bool vowelShape;
        float retrievalRate;
    };
    // GUIDE_CONTENT acts by being set at all: empty and "0" both select the guide, even over a
    // sung vowel. VOWEL_IDENTITY needs a value: "3" raises the retrieval rate to 1, while an empty
    // one leaves 0.75, and it has no effect on a part singing the lead's words.
    const std::vector<Case> cases = {
        {0, 0, {}, Source::leadWords, -1, false, 0.75f},
        {0, 1, {}, Source::guideAudio, -1, false, 0.75f}, // WORDS over a drone sings its own guide
        {1, 0, {}, Source::vowel, 0, false, 0.75f},       // AAH
        {2, 0, {}, Source::vowel, 2, true, 0.75f},        // OOH
        {3, 0, {}, Source::vowel, 1, true, 0.75f},        // OH
        {4, 0, {}, Source::vowel, 2, true, 0.75f},        // MM (HUM)
        {2, 0, {{"TORVALUNE_STUDIO_AI_NO_VOWEL_SHAPE", ""}}, Source::vowel, 2, false, 0.75f},
        {0, 0, {{"TORVALUNE_STUDIO_AI_GUIDE_CONTENT", ""}}, Source::guideAudio, -1, false, 0.75f},
        {1, 0, {{"TORVALUNE_STUDIO_AI_GUIDE_CONTENT", "0"}}, Source::guideAudio, -1, false, 0.75f},
        {1, 0, {{"TORVALUNE_STUDIO_AI_VOWEL_IDENTITY", "3"}}, Source::vowel, 0, false, 1.0f},
        {1, 0, {{"TORVALUNE_STUDIO_AI_VOWEL_IDENTITY", ""}}, Source::vowel, 0, false, 0.75f},
        {0, 0, {{"TORVALUNE_STUDIO_AI_VOWEL_IDENTITY", "3"}}, Source::leadWords, -1, false, 0.75f},
    };
    for (std::size_t i = 0; i < cases.size(); ++i)
    {
        const Case& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        test::ScopedEnvironment environment;
        // The variables must be in place before prepareAiSlot runs, as the choices under test are
        // made there.
        for (const auto& [name, value] : c.variables)
            environment.set(name, value);
        PrepRig rig;
        rig.settings.singOn = c.singOn;
        rig.settings.drone = c.drone;
        StudioAiPrep* prep = prepareAiSlot(rig.context, 0);
        ASSERT_NE(prep, nullptr);
        // The pointer returned is borrowed from preps, which owns the preparation at the part's
        // index.
        EXPECT_EQ(prep, rig.preps[0].get());
        EXPECT_EQ(prepareAiSlot(rig.context, 0), prep) << "a second call returns the first record";
        EXPECT_EQ(prep->leadWords, c.source == Source::leadWords);
        EXPECT_EQ(prep->vowelSung, c.source == Source::vowel);
        // Exactly one of the two is filled: guide content is stored ready in features, while lead
        // words and vowels are fetched frame by frame through contentSource.
        EXPECT_EQ(prep->features.empty(), c.source != Source::guideAudio);
        EXPECT_EQ(static_cast<bool>(prep->contentSource), c.source != Source::guideAudio);
        EXPECT_EQ(prep->finish.vowelShape, c.vowelShape);
        EXPECT_FLOAT_EQ(prep->retrievalRate, c.retrievalRate);
        if (c.vowel >= 0)
        {
            EXPECT_EQ(prep->vowelRowCount, kVowelRows);
            // Row 0 of vowel v holds 100 v, so vowelRows must start at 200 for vowel 2. A wrong
            // offset into the table would show another hundred or a row number.
            EXPECT_FLOAT_EQ(prep->vowelRows[0], 100.0f * static_cast<float>(c.vowel));
            // The starting phase is a position in the twelve rows, at least 0 and below 12, so the
            // first read already lies inside the table's cycle.
            EXPECT_GE(prep->vowelPhase, 0.0);
            EXPECT_LT(prep->vowelPhase, kVowelRows);
        }
        if (c.source != Source::guideAudio)
        {
            EXPECT_EQ(prep->contentFrames, 50);
        }
        // Common fields.
        EXPECT_EQ(prep->guideSamples, 48000u);
        // One second gives 100 pitch values, whereas guideRms below has 101 because it also counts
        // the end point.
        EXPECT_EQ(prep->pitch.size(), 100u);
        EXPECT_FLOAT_EQ(prep->pitch[50], 220.0f);
        EXPECT_EQ(prep->seed & 1u, 1u);
        EXPECT_EQ(prep->singerRow, 0);
        EXPECT_TRUE(prep->breathQuiet);
        // quietMap points into the same preparation, so it is valid only while that object lives
        // at its address.
        EXPECT_EQ(prep->quietMap, &prep->quiet);
        EXPECT_EQ(prep->guideRms.size(), 101u);
    }
}

TEST(AiSlotPrep, PreparationNeedsAnAiSingerAGuideAndAUsableVowelTable)
{
    PrepRig noGuide;
    // With no guide audio there is nothing to convert: the call returns null and leaves the preps
    // entry empty.
    noGuide.guides.slots[kSlot].clear();
    EXPECT_EQ(prepareAiSlot(noGuide.context, 0), nullptr);
    EXPECT_EQ(noGuide.preps[0], nullptr);

    // A table of two vowels cannot give vowel 2: such parts sing their guide's content instead.
    PrepRig twoVowels(0, 2);
    twoVowels.settings.singOn = 2;
    const StudioAiPrep* fromGuide = prepareAiSlot(twoVowels.context, 0);
    ASSERT_NE(fromGuide, nullptr);
    EXPECT_FALSE(fromGuide->vowelSung);
    EXPECT_FALSE(fromGuide->features.empty());

    PrepRig unknownSinger;
    // Only the profile's entry is renamed. The part still asks for singer 0, whose name no longer
    // has a match in the profile, and preparation gives up.
    unknownSinger.voices->timbreProfile.singers[0].name = "nobody";
    EXPECT_EQ(prepareAiSlot(unknownSinger.context, 0), nullptr);
}

TEST(AiSlotPrep, FinishingAmountsMatchTheWholeSingerName)
{
    struct Case
    {
        std::optional<std::string> dehiss;
        std::optional<std::string> airCut;
        int singer;
        float expectedDehiss;
        float expectedAirCut;
    };
    // Each list holds name:amount pairs split by commas, and a singer without a pair gets 0. In
    // the third row "-" names nobody, so dehiss stays 0 while tenor_10 takes its air cut of 2.
    const std::vector<Case> cases = {
        {"alto_2:0.3,tenor_1:0.5", std::nullopt, 0, 0.5f, 0.0f},
        {"alto_2:0.3,tenor_1:0.5", std::nullopt, 1, 0.0f, 0.0f}, // tenor_10 is not tenor_1
        {"-", "tenor_10:2", 1, 0.0f, 2.0f},
        {"", "tenor_1:2", 0, 0.0f, 2.0f},
    };
    for (const Case& c : cases)
    {
        test::ScopedEnvironment environment;
        environment.set("TORVALUNE_STUDIO_DEHISS", c.dehiss);
        environment.set("TORVALUNE_STUDIO_AIR_CUT", c.airCut);
        PrepRig rig(c.singer);
        const StudioAiPrep* prep = prepareAiSlot(rig.context, 0);
        ASSERT_NE(prep, nullptr);
        EXPECT_EQ(prep->singerRow, c.singer);
        EXPECT_FLOAT_EQ(prep->finish.dehiss, c.expectedDehiss);
        EXPECT_FLOAT_EQ(prep->finish.airCut, c.expectedAirCut);
    }
}

TEST(AiSlotPrep, InTimePartReadsTheLeadFramesAtItsOwnTime)
{
    test::ScopedEnvironment environment;
    environment.set("TORVALUNE_STUDIO_NO_GATE", std::nullopt);
    PrepRig rig;
    const StudioAiPrep* prep = prepareAiSlot(rig.context, 0);
    ASSERT_NE(prep, nullptr);
    ASSERT_TRUE(prep->leadWords);
    // Both envelopes follow the same curve, so no correction is applied and content frame c must
    // be lead frame c. A shift of one 20 ms frame would put every value off by one.
    EXPECT_DOUBLE_EQ(prep->leadShift, 0.0);
    const std::vector<float> frames = rig.content(*prep, 0, 50);
    for (int c = 0; c < 50; ++c)
        EXPECT_FLOAT_EQ(frames[static_cast<std::size_t>(c) * kContentFrameSize + 5], static_cast<float>(c)) << c;
}

TEST(AiSlotPrep, ShiftSearchFindsALateGuide)
{
    PrepRig rig;
    // The guide's envelope runs 10 steps (about 50 ms) behind the lead's at zero lag.
    for (int i = 0; i < 220; ++i)
        rig.parts[0].guideEnvelope[static_cast<std::size_t>(i)] = pattern(i - 10);
    // A late guide gives a negative shift, as the matching lead moment is earlier: -10 steps of
    // 220 / 44100 s is about -0.0499 s.
    EXPECT_DOUBLE_EQ(leadShiftSeconds(rig.parts[0].guideEnvelope, rig.leadEnvelope, rig.record, kRate), -10 * 220.0 / 44100.0);
    // Fewer than 50 pairs at every shift: no shift.
    const std::vector<float> shortGuide(60, 1.0f);
    EXPECT_DOUBLE_EQ(leadShiftSeconds(shortGuide, rig.leadEnvelope, rig.record, kRate), 0.0);
}

TEST(AiSlotPrep, GateMutesWhereTheLeadIsQuietAndTheRenderKeepsTheGatedRecord)
{
    // Lead frames 20 to 29 are marked quiet, which is 0.40 to 0.60 s and therefore record rows 40
    // to 59.
    PrepRig rig;
    for (int q = 20; q < 30; ++q)
        rig.maps.loud[static_cast<std::size_t>(q)] = false;
    StudioAiPrep* prep = prepareAiSlot(rig.context, 0);
    ASSERT_NE(prep, nullptr);
    // The entry is read after preparation, which has swapped it for the gated copy. Rendering,
    // finishing and the preparation itself must all refer to that one copy.
    const PrerenderSlot* gated = rig.records[kSlot];
    ASSERT_NE(gated, &rig.record);
    EXPECT_EQ(gated, rig.gated[kSlot].get());
    EXPECT_EQ(prep->gatedRecord, gated);
    EXPECT_EQ(prep->finish.guideRecord, gated);
    for (std::size_t i = 0; i < gated->level.size(); ++i)
        EXPECT_EQ(gated->level[i], (i >= 40 && i < 60) || i >= 100 ? 0.0f : 0.5f) << i; // row 100 reads past the lead
    EXPECT_EQ(rig.record.level[45], 0.5f) << "the engine's record is left alone";

    const std::vector<float> frames = rig.content(*prep, 0, 50);
    const float silence = rig.silence.get(rig.voices->contentEncoder)[5];
    // Content frame 25 is centred on row 51, inside the muted stretch, and takes the silence
    // frame. Frame 35 is centred on row 71 and still reads the lead.
    EXPECT_FLOAT_EQ(frames[25 * kContentFrameSize + 5], silence);
    EXPECT_FLOAT_EQ(frames[35 * kContentFrameSize + 5], 35.0f);

    // A failed part's preparation is dropped; the record list still points at a live record.
    rig.preps[0].reset();
    EXPECT_EQ(rig.records[kSlot]->level[45], 0.0f);
    EXPECT_EQ(rig.records[kSlot]->level.size(), 101u);
}

TEST(AiSlotPrep, QuietMapCountsALevelOfExactlyOneHundredthAsAudible)
{
    struct Case
    {
        float level;
        bool voiced;
        bool gated;
        int quietFrames;
    };
    // 101 rows at 100 per second: windows ending past the record are never quiet (f >= 93).
    const std::vector<Case> cases = {
        {0.01f, false, false, 0},
        {0.0099f, false, false, 93},
        {0.0099f, true, false, 0},
        {0.0099f, true, true, 93}, // a gated part ignores its own voiced frames
    };
    for (const Case& c : cases)
    {
        PrepRig rig;
        rig.record.level.assign(101, c.level);
        // An f0 of 0 marks a frame as unvoiced. Left at 220 Hz, the part counts as voiced
        // throughout and, unless gated, keeps its frames from being quiet.
        if (!c.voiced)
            rig.parts[0].f0.assign(87, 0.0f);
        const std::vector<std::uint8_t> quiet = quietFrames(rig.record, rig.parts[0], c.gated, 100);
        int count = 0;
        // Summing counts the quiet frames because each flag is 0 or 1.
        for (const std::uint8_t q : quiet)
            count += q;
        EXPECT_EQ(count, c.quietFrames) << c.level << " " << c.voiced << " " << c.gated;
    }
}

TEST(AiSlotPrep, VowelRowsWrapAndQuietFramesTakeTheSilenceFrame)
{
    std::vector<float> rows(static_cast<std::size_t>(kVowelRows) * kContentFrameSize);
    for (std::size_t i = 0; i < rows.size(); ++i)
        rows[i] = static_cast<float>(i / kContentFrameSize);
    StudioAiPrep prep;
    // A borrowed pointer: rows must outlive every read made through prep.
    prep.vowelRows = rows.data();
    prep.vowelRowCount = kVowelRows;
    // Position 11.5 lies between the last row and the first, so the very first frame has to wrap:
    // half of row 11 and half of row 0 give 5.5.
    prep.vowelPhase = 11.5;
    PrerenderSlot record;
    record.rowsPerSecond = 100.0;
    // The frames are centred on rows 1, 3, 5 and 7. Their levels are 0.01, 0, 0.5 and 0.5, and row
    // 5 is a consonant, so frames 1 and 2 fall silent for different reasons.
    record.level = {0.01f, 0.01f, 0.0f, 0.0f, 0.5f, 0.5f, 0.5f, 0.5f};
    record.consonant = {0, 0, 0, 0, 0, 1, 0, 0};
    const std::vector<float> silence(kContentFrameSize, -3.0f);
    // Frame c is centred on record row 2c + 1.
    std::vector<float> out(4 * kContentFrameSize);
    vowelContentFrames(prep, record, silence.data(), 0, 4, out.data());
    EXPECT_FLOAT_EQ(out[0], 0.5f * 11.0f + 0.5f * 0.0f) << "rows 11 and 0 (a level of exactly 0.01 sounds)";
    EXPECT_FLOAT_EQ(out[kContentFrameSize], -3.0f) << "level 0";
    EXPECT_FLOAT_EQ(out[2 * kContentFrameSize], -3.0f) << "consonant";
    // By frame 3 the position is 11.875, still between rows 11 and 0, which gives 0.125 x 11 =
    // 1.375.
    EXPECT_FLOAT_EQ(out[3 * kContentFrameSize], 0.125f * 11.0f + 0.875f * 0.0f);
}

} // namespace
} // namespace torvalune::studio
