/*
 * Checks how the settings become singers, gains and a stage, first through the free functions that
 * count singers and then through whole engine steps. People are shared out among the sections, the
 * conductor decides how many of those placed sound, and the sounding ones are the first slots of
 * their section's 24. The engine tests edit the harness's settings or send an offset command,
 * step, and read the result through EngineTestAccess. Where counts are worked out both outside and
 * inside the engine, the two must agree.
 */
#include "engine/core/EngineHarness.h"
#include "engine/core/SettingsPass.h"

#include "settings/styles/ChoirStyle.h"
#include "settings/styles/ChoirTypeInfo.h"
#include "support/EngineTestAccess.h"

#include <limits>

namespace torvalune {
namespace {

using Access = EngineTestAccess;
using test::EngineHarness;
using Counts = std::array<std::int32_t, kSectionCount>;

// Fixed counts, held at 24, come off the people first, and the enabled automatic sections share
// the rest by weight. With 20 people and 8 fixed sopranos, 12 are left for three sections, 4 each.
// With weights 3, 1, 0, 0 and 40 people the sopranos stop at 24, the two sections without weight
// still get 2 each, and the altos get the other 12. A fixed count may exceed the people: 24
// sopranos out of 10 stand, and nobody is left for the others.
TEST(SettingsPass, DistributeSingers)
{
    struct Case
    {
        const char* name;
        std::int32_t people;
        std::array<float, kSectionCount> weights;
        Counts fixed;
        std::array<bool, kSectionCount> enabled;
        Counts expected;
    };
    const std::array<float, 4> equal{1.0f, 1.0f, 1.0f, 1.0f};
    const std::array<bool, 4> all{true, true, true, true};
    const Case cases[] = {
        {"24 equal", 24, equal, {0, 0, 0, 0}, all, {6, 6, 6, 6}},
        {"10 equal: the earliest sections win the top-up", 10, equal, {0, 0, 0, 0}, all, {3, 3, 2, 2}},
        {"3 for four sections: no minimum", 3, equal, {0, 0, 0, 0}, all, {1, 1, 1, 0}},
        {"soprano fixed above people", 10, equal, {24, 0, 0, 0}, all, {24, 0, 0, 0}},
        // The fixed count is taken off once: the automatic sections share what is left.
        {"soprano fixed 8 beside three automatic", 20, equal, {8, 0, 0, 0}, all, {8, 4, 4, 4}},
        {"alto fixed 4, 10 people", 10, equal, {0, 4, 0, 0}, all, {2, 4, 2, 2}},
        {"fixed above 24 is 24", 30, equal, {0, 0, 40, 0}, all, {2, 2, 24, 2}},
        {"weights share", 40, {3.0f, 1.0f, 0.0f, 0.0f}, {0, 0, 0, 0}, all, {24, 12, 2, 2}},
        {"no weight at all: equal shares", 8, {0.0f, -1.0f, 0.0f, 0.0f}, {0, 0, 0, 0}, all, {2, 2, 2, 2}},
        {"disabled sections get nobody, fixed or not", 12, equal, {5, 0, 0, 0}, {false, true, false, true}, {0, 6, 0, 6}},
        {"every automatic section full", 96, equal, {0, 0, 0, 0}, {true, true, true, false}, {24, 24, 24, 0}},
        {"people clamped to 96", 500, equal, {0, 0, 0, 0}, all, {24, 24, 24, 24}},
        {"no people", -3, equal, {0, 0, 0, 0}, all, {0, 0, 0, 0}},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        // Starts from counts no case expects, so an entry the function leaves unwritten shows up,
        // even where the answer is 0.
        Counts out{9, 9, 9, 9};
        distributeSingers(c.people, c.weights, c.fixed, c.enabled, out);
        EXPECT_EQ(out, c.expected);
    }
}

// The conductor sets which share of the placed singers sounds and how loud the choir is: at 0 it
// is 40 percent at -5 dB, and all of them sound by 0.75. A value far above the range, 7, gives no
// more than +5 dB.
TEST(SettingsPass, SoundingCountsFollowTheConductor)
{
    const ConductorShape quiet = conductorShape(0.0f);
    EXPECT_FLOAT_EQ(quiet.activeFraction, 0.4f);
    EXPECT_FLOAT_EQ(quiet.gain, std::pow(10.0f, -0.25f));
    EXPECT_FLOAT_EQ(quiet.closeLevelScale, 1.3f);
    EXPECT_FLOAT_EQ(conductorShape(0.75f).activeFraction, 1.0f);
    EXPECT_FLOAT_EQ(conductorShape(7.0f).gain, std::pow(10.0f, 0.25f));

    SingerIdentityTable table;
    // The return value is the sum over the sections. The 30 is held at 24 before the share is
    // taken; otherwise the basses would have 12 sounding instead of 10.
    EXPECT_EQ(soundingSingerCounts(table, {12, 1, 0, 30}, quiet.activeFraction), 5 + 1 + 0 + 10);
    EXPECT_EQ(table.sections[0].soundingCount, 5); // 4.8
    EXPECT_EQ(table.sections[1].soundingCount, 1); // 0.4, but a placed section sings
    EXPECT_EQ(table.sections[2].soundingCount, 0);
    EXPECT_EQ(table.sections[3].placedCount, 24);
    EXPECT_EQ(table.sections[3].soundingCount, 10); // 9.6
    // Each 2.5 becomes 3, so the sum is 12; rounding halves to even would give 8.
    EXPECT_EQ(soundingSingerCounts(table, {5, 5, 5, 5}, 0.5f), 12); // 2.5 rounds away from zero
}

// The studio sizes its cache by settingsSingerCounts: it must count exactly the slots the
// engine's settings pass sets sounding.
TEST(SettingsPass, SettingsSingerCountsAreTheSlotsThePassSetsSounding)
{
    struct Case
    {
        const char* name;
        void (*change)(ChoirSettings&);
    };
    // No case states its counts, since the test is only that both ways agree. The cases aim at
    // places where two calculations could drift apart: rounding, missing or disabled sections,
    // fixed counts beyond the people, and a NaN that compares false with everything.
    const Case cases[] = {
        {"default settings", [](ChoirSettings&) {}},
        {"few singers, quiet conductor", [](ChoirSettings& s) { s.people = 5; s.conductor = 0.0f; }},
        {"a large choir, a conductor between", [](ChoirSettings& s) { s.people = 64; s.conductor = 0.3f; }},
        {"no singers", [](ChoirSettings& s) { s.people = 0; }},
        {"a choir type without basses", [](ChoirSettings& s) { s.choirType = 1; s.people = 40; }},
        {"the style's weights", [](ChoirSettings& s) { s.style = 9; s.people = 37; s.conductor = 0.45f; }},
        {"disabled sections, fixed or not", [](ChoirSettings& s) {
             s.people = 30;
             s.sections[1].enabled = false;
             s.sections[2].enabled = false;
             s.sections[2].people = 12;
         }},
        {"fixed counts above people", [](ChoirSettings& s) {
             s.people = 10;
             s.sections[0].people = 8;
             s.sections[3].people = 30;
             s.conductor = 0.1f;
         }},
        {"every section fixed", [](ChoirSettings& s) {
             for (SectionSettings& x : s.sections)
                 x.people = 24;
         }},
        {"a conductor that is not a number", [](ChoirSettings& s) {
             s.people = 20;
             s.conductor = std::numeric_limits<float>::quiet_NaN();
         }},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        c.change(h.settings);
        h.step();
        // Counts the slots the engine really enabled, not the numbers in its table, so the total
        // is checked against what will sing.
        std::int32_t sounding = 0;
        for (int slot = 0; slot < kSlotCount; ++slot)
            sounding += Access::slotEnabled(*h.engine, slot) ? 1 : 0;

        SingerIdentityTable counts;
        EXPECT_EQ(settingsSingerCounts(h.settings, counts), sounding);
        // Equal totals could hide a singer counted in the wrong section, so the sections are
        // compared one by one as well.
        for (std::size_t s = 0; s < static_cast<std::size_t>(kSectionCount); ++s)
        {
            EXPECT_EQ(counts.sections[s].placedCount, h.engine->identities().sections[s].placedCount) << s;
            EXPECT_EQ(counts.sections[s].soundingCount, h.engine->identities().sections[s].soundingCount) << s;
        }
    }
}

// Many settings are changed before a single step, each aimed at a section of its own where
// possible, so the checks below show how the general value, the section's own value, the style,
// the choir type and the conductor combine.
TEST(SettingsPass, SectionPerformanceGainsAndSlots)
{
    EngineHarness h;
    // A reference into the harness, so later edits through s reach the engine at the next step.
    ChoirSettings& s = h.settings;
    s.choirType = 1; // three parts: no basses
    s.conductor = 0.0f;
    s.human = 0.9f;
    s.sections[0].human = 1.0f;   // 0.5 + 0.9 clamps to 1
    s.sections[1].tightness = -1.0f;
    s.tightness = 0.0f;
    s.sections[1].levelDb = 6.0f;
    s.sections[1].soloed = true;
    s.sections[2].soloed = true;
    s.sections[2].muted = true;
    s.sections[2].formant = 1.0f;
    s.breath = 1.0f;
    h.step();
    const ChoirEngine& e = *h.engine;
    const ChoirStyle& style = choirStyle(s.style);
    const ChoirTypeInfo& type = choirTypeInfo(1);
    const ConductorShape conductor = conductorShape(0.0f);

    EXPECT_EQ(Access::sectionPerformance(e, 0).human, 1.0f);
    // A general tightness of 0 gives a looseness of 1, and the section's -1 does not raise it
    // further. The offsets of style, conductor and choir type are added before the clamp, so a
    // negative one still counts.
    EXPECT_FLOAT_EQ(Access::sectionPerformance(e, 1).looseness,
                    std::clamp(1.0f + style.loosenessOffset + conductor.loosenessOffset + type.loosenessOffset, 0.0f, 1.0f));
    EXPECT_FLOAT_EQ(Access::sectionPerformance(e, 2).vibratoDepth,
                    conductor.vibratoScale * style.vibratoScale * type.vibratoScale);
    // Performance values are worked out even for the basses, who have no singers in this choir
    // type.
    EXPECT_EQ(Access::sectionPerformance(e, 3).breath, 1.0f);
    // A formant setting of 1 raises the formants by 0.2 octave, a ratio of about 1.149; a section
    // left alone keeps exactly 1.
    EXPECT_FLOAT_EQ(Access::formantRatio(e, 2), std::pow(2.0f, 0.2f));
    EXPECT_EQ(Access::formantRatio(e, 0), 1.0f);

    // Soloed alto and tenor, but the tenor is muted; sopranos are not soloed.
    EXPECT_EQ(Access::sectionGain(e, 0), 0.0f);
    // 6 dB is a factor of about 2. The conductor's gain is not part of it, although the conductor
    // stands at 0 here.
    EXPECT_FLOAT_EQ(Access::sectionGain(e, 1), std::pow(10.0f, 0.3f));
    EXPECT_EQ(Access::sectionGain(e, 2), 0.0f);
    EXPECT_EQ(Access::sectionGain(e, 3), 0.0f);

    // Silenced sections keep singing; the type's missing basses get nobody.
    const SingerIdentityTable& t = e.identities();
    EXPECT_GT(t.sections[0].soundingCount, 0);
    EXPECT_EQ(t.sections[3].placedCount, 0);
    EXPECT_EQ(t.sections[3].soundingCount, 0);
    // Sounding singers fill a section from its first slot: with 3 sounding altos, slots 24, 25 and
    // 26 are enabled and 27 to 47 are not.
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        const auto& section = t.sections[static_cast<std::size_t>(slot / kSingersPerSection)];
        EXPECT_EQ(Access::slotEnabled(e, slot), slot % kSingersPerSection < section.soundingCount) << slot;
    }
    // The places of the missing basses go to the other three sections, so nobody is lost.
    EXPECT_EQ(t.sections[0].placedCount + t.sections[1].placedCount + t.sections[2].placedCount, s.people);

    // Releasing singers: disabled slots leave the list once their voices are idle.
    s.people = 4;
    h.step();
    h.step();
    for (int slot = 0; slot < kSlotCount; ++slot)
        EXPECT_EQ(Access::slotActive(e, slot), Access::slotEnabled(e, slot)) << slot;
}

// Each change must cost exactly one new layout and each unchanged step none. The counts build on
// one another, so a single extra layout early on fails the later checks too.
TEST(SettingsPass, RelayoutOnlyOnChange)
{
    EngineHarness h;
    h.step();
    const std::int32_t first = Access::layoutCount(*h.engine);
    ASSERT_GE(first, 1);
    h.step();
    h.step();
    EXPECT_EQ(Access::layoutCount(*h.engine), first) << "unchanged inputs";

    h.settings.sections[2].width = 1.5f;
    h.step();
    EXPECT_EQ(Access::layoutCount(*h.engine), first + 1) << "a changed section width";
    h.step();
    EXPECT_EQ(Access::layoutCount(*h.engine), first + 1);

    // The offset comes as a command to the engine, not through the settings, and has to trigger a
    // layout just the same.
    h.engine->setSingerOffset(3, 0.5f, 0.0f);
    h.step();
    EXPECT_EQ(Access::layoutCount(*h.engine), first + 2) << "an offset command";
    EXPECT_EQ(Access::stageLayout(*h.engine).offset[3][0], 0.5f);

    h.settings.people = 30;
    h.step();
    EXPECT_EQ(Access::layoutCount(*h.engine), first + 3) << "more singers";

    // This case has to come last: the NaN differs from the stored value in every step, so each of
    // the two steps lays out again and takes the count from 3 to 5 above the first.
    h.settings.spread = std::numeric_limits<float>::quiet_NaN();
    h.step();
    h.step();
    EXPECT_EQ(Access::layoutCount(*h.engine), first + 5) << "a NaN never equals itself";
}

// A singer is separated by moving the microphone away from its preset place, which affects
// everyone, or by dragging that singer. Either way 1.2 m gives 0.5, and 2.5 m in either direction
// is already full. A drag grows with the stage: at size 1.0 the same 1.2 m counts as 3 m and
// separates fully. With both at once the dragged singer reaches 1, not 1.5, and the others keep
// the microphone's 0.5.
TEST(SettingsPass, PresetMicrophoneWeightAndDragsSeparateSingers)
{
    struct Case
    {
        const char* name;
        float mainX;      // the preset put the main microphone at x = 0
        bool presetKnown;
        float stageSize;
        float dragX;      // of slot 1
        float weight;     // J
        float dragged;    // slot 1's separation
        float others;     // every other sounding singer's
    };
    const Case cases[] = {
        {"microphone at the preset's place", 0.0f, true, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f},
        {"microphone moved 1.2 m", 1.2f, true, 0.5f, 0.0f, 0.5f, 0.5f, 0.5f},
        {"moved, but no preset position known", 1.2f, false, 0.5f, 0.0f, 0.0f, 0.0f, 0.0f},
        {"moved 2.5 m", -2.5f, true, 0.5f, 0.0f, 1.0f, 1.0f, 1.0f},
        {"a 1.2 m drag at stage size 0.5", 0.0f, true, 0.5f, 1.2f, 0.0f, 0.5f, 0.0f},
        {"a 1.2 m drag at stage size 1.0 counts as 3 m", 0.0f, true, 1.0f, 1.2f, 0.0f, 1.0f, 0.0f},
        {"a drag under a moved microphone", 1.2f, true, 1.0f, 1.2f, 0.5f, 1.0f, 0.5f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        EngineHarness h;
        h.settings.mainX = c.mainX;
        h.settings.presetMicValid = c.presetKnown;
        h.settings.stageSize = c.stageSize;
        // Sent in each case, also with a drag of 0, which must leave slot 1 like the others.
        h.engine->setSingerOffset(1, c.dragX, 0.0f);
        h.step();
        EXPECT_FLOAT_EQ(Access::presetMicWeight(*h.engine), c.weight);
        const StageAcoustics& stage = Access::choirStage(*h.engine);
        EXPECT_FLOAT_EQ(stage.voices[1].separation, c.dragged);
        EXPECT_FLOAT_EQ(stage.voices[0].separation, c.others);
        // Slot 0 is a neighbour in the same section and this is the first slot of the next one, so
        // a drag that spread to either would be noticed.
        EXPECT_FLOAT_EQ(stage.voices[kSingersPerSection].separation, c.others);
    }
}

TEST(SettingsPass, TheLeadIsStagedOnceMovedAndFacesTheMicrophone)
{
    EngineHarness h;
    // One step with the lead at home shows that staging is off to begin with, so the check after
    // the move sees a real change.
    h.step();
    EXPECT_FALSE(Access::leadStaged(*h.engine));
    h.settings.leadX = 3.0f;
    h.settings.mainX = 1.0f;
    h.step();
    ASSERT_TRUE(Access::leadStaged(*h.engine));
    const SpatialVoice& lead = Access::leadStage(*h.engine).voices[0];
    // leadX counts from the main microphone, so the lead stands at 1 + 3 = 4 on the stage.
    EXPECT_FLOAT_EQ(lead.target[0], 4.0f);
    EXPECT_FLOAT_EQ(lead.target[1], 0.4f);
    EXPECT_FLOAT_EQ(lead.target[2], 1.6f);
    const float d = std::hypot(3.0f, 0.4f);
    // The facing is a unit vector from the lead back to the microphone: (-3, -0.4) over a length
    // of about 3.03 gives roughly (-0.99, -0.13).
    EXPECT_FLOAT_EQ(lead.facing[0], -3.0f / d);
    EXPECT_FLOAT_EQ(lead.facing[1], -0.4f / d);
    EXPECT_EQ(lead.separation, 1.0f);
    EXPECT_FLOAT_EQ(Access::leadStage(*h.engine).mics.mainX, 1.0f);
    EXPECT_FLOAT_EQ(Access::leadWeight(*h.engine), h.settings.leadDistanceWeight());

    // Back home: the weight ramps to 0 over a step, then staging stops.
    h.settings.leadX = 0.0f;
    h.step();
    h.step();
    EXPECT_FALSE(Access::leadStaged(*h.engine));
    EXPECT_EQ(Access::leadWeight(*h.engine), 0.0f);
}

} // namespace
} // namespace torvalune
