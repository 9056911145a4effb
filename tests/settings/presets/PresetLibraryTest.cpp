/*
 * Checks the shared preset library as it stands after construction, together with the parts it is
 * built from: table rows, change records, the conversion of mic levels and addPreset. Tests read
 * finished presets through presetAt, and param reads a setting by its parameter id, in the unit
 * that the parameter's getter returns. Names and categories are compared with presetTable, which
 * keeps the texts as added, to tell catalogue edits from untouched presets. Tests that change
 * settings work on local objects, because the shared library serves the whole process.
 */
#include "settings/presets/PresetLibrary.h"

#include "settings/ParameterSpec.h"
#include "settings/presets/PresetCatalogue.h"
#include "settings/presets/PresetChange.h"
#include "settings/presets/PresetTable.h"
#include "settings/presets/PresetVariant.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <thread>

namespace torvalune {
namespace {

// An unknown id is recorded as a failure and gives NAN instead of a null dereference. NAN equals
// nothing, so the caller's own comparison fails as well and points to the place of use.
float param(const ChoirSettings& s, const char* id)
{
    const ParameterSpec* spec = findParameterSpec(id);
    EXPECT_NE(spec, nullptr) << id;
    return spec == nullptr ? NAN : spec->getter(s);
}

// Searches the finished names by text, so a preset renamed by the catalogue is found only under
// its new name. When nothing matches, the failure is recorded and 0 returned, which keeps the
// caller's indexing valid.
int32_t indexOf(const char* name)
{
    const auto& presets = presetLibrary().presets;
    for (std::size_t i = 0; i < presets.size(); ++i)
        if (std::strcmp(presets[i].name, name) == 0)
            return static_cast<int32_t>(i);
    ADD_FAILURE() << "no preset " << name;
    return 0;
}

TEST(PresetLibrary, CountAndClampedAccess)
{
    EXPECT_EQ(presetCount(), 47);
    struct Case
    {
        int32_t index;
        const char* name;
    };
    // Valid indexes are 0 to 46. Anything below gives the first preset and anything above the
    // last; the two INT32 extremes would expose arithmetic that overflows before clamping.
    const Case cases[] = {{INT32_MIN, "ABBEY 24"}, {-5, "ABBEY 24"}, {0, "ABBEY 24"},   {1, "SUNDAY"},
                          {46, "OOH PAD"},         {47, "OOH PAD"},  {1000, "OOH PAD"}, {INT32_MAX, "OOH PAD"}};
    for (const Case& c : cases)
        EXPECT_STREQ(presetAt(c.index).name, c.name) << c.index;
}

TEST(PresetLibrary, FirstUseFromTwoThreadsBuildsOneLibrary)
{
    // Each thread writes only its own slot, so no lock is needed, and the joins come before the
    // main thread reads either one.
    const PresetLibrary* seen[2] = {};
    std::thread first([&] { seen[0] = &presetLibrary(); });
    std::thread second([&] { seen[1] = &presetLibrary(); });
    first.join();
    second.join();
    // Equal addresses mean that both threads got the same object, not two equal copies.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0]->presets.size(), 47u);
}

TEST(PresetLibrary, NamesAreUniqueAndMorphTargetsKeepTheNamesAsAdded)
{
    const ParameterSpec* target = findParameterSpec("morphtarget");
    ASSERT_NE(target, nullptr);
    // The loop below indexes choices with every preset index, so a shorter list has to stop the
    // test here.
    ASSERT_EQ(target->numChoices, 47);

    std::set<std::string> names;
    for (int32_t i = 0; i < presetCount(); ++i)
    {
        const ChoirPreset& preset = presetAt(i);
        // insert reports false in second when the name is already there. The set holds
        // std::string, so texts are compared and not pointers.
        EXPECT_TRUE(names.insert(preset.name).second) << preset.name;
        // The catalogue renames only preset 6; the morph target texts stay as added.
        EXPECT_STREQ(target->choices[i], presetTable()[static_cast<std::size_t>(i)].name);
        if (i != 6)
        {
            EXPECT_STREQ(preset.name, target->choices[i]);
        }
    }
    EXPECT_STREQ(presetAt(6).name, "HUSH");
    EXPECT_STREQ(target->choices[6], "WHISPER CHOIR");
}

// A misspelt id or choice text in a table would otherwise be skipped silently.
TEST(PresetLibrary, EveryTableChangeNamesAParameterAndChoice)
{
    for (const PresetTableRow& row : presetTable())
    {
        ChoirSettings s;
        EXPECT_TRUE(applyPresetTableRow(s, row)) << row.name;
    }
    // Action numbers start at 1 and include presetActionCount.
    for (int32_t n = 1; n <= presetActionCount; ++n)
    {
        ChoirSettings s;
        // An empty list would apply without error, so a number with no changes behind it has to be
        // caught separately.
        EXPECT_FALSE(presetActionChanges(n).empty()) << n;
        EXPECT_TRUE(applyPresetChanges(s, presetActionChanges(n))) << "action " << n;
    }
    for (std::size_t row = 0; row < catalogueEntryCount; ++row)
    {
        ChoirSettings s;
        EXPECT_TRUE(applyPresetChanges(s, catalogueTweakChanges(row))) << "catalogue row " << row;
        // The two must agree both ways: a tweak with no changes fails, and so do changes with no
        // tweak to apply them.
        EXPECT_EQ(catalogueEntries()[row].tweak == nullptr, catalogueTweakChanges(row).empty()) << row;
    }
}

TEST(PresetLibrary, ChangeRejectsUnknownIdsAndMismatchedKinds)
{
    struct Case
    {
        PresetChange change;
        bool applied;
    };
    const Case cases[] = {
        {changeChoice("style", "GOSPEL"), true},
        {changeChoice("style", "gospel"), false},    // texts match exactly
        {changeChoice("stlye", "GOSPEL"), false},    // unknown id
        {changeValue("style", 3.0f), false},         // a Choice row wants its text
        {changeChoice("people", "GOSPEL"), false},   // a plain row wants a value
        {PresetChange{nullptr, nullptr, 0.0f}, true} // empty slot
    };
    // The reference for rejected changes: a refusal must leave the whole struct as it was, not
    // half written. An empty slot counts as applied because there is nothing to do.
    const ChoirSettings defaults;
    for (const Case& c : cases)
    {
        ChoirSettings s;
        // Streaming a null char pointer is undefined, and the empty slot has a null id.
        EXPECT_EQ(applyPresetChange(s, c.change), c.applied) << (c.change.id ? c.change.id : "null");
        if (!c.applied)
        {
            EXPECT_EQ(std::memcmp(&s, &defaults, sizeof s), 0) << c.change.id;
        }
    }
}

TEST(PresetLibrary, MicLevelsFromDbFollowsTheSetterRule)
{
    struct Case
    {
        float db;
        float gain;
    };
    // The gain is 10^(dB / 20), so -6 dB gives 0.501187 and 12 dB gives 3.981072. At -59.9 dB and
    // below the gain is exactly 0 instead of the formula's 0.00101; the check after the loop shows
    // that -59.8 dB is already above the cut.
    const Case cases[] = {{-60.0f, 0.0f}, {-59.9f, 0.0f},     {-100.0f, 0.0f},
                          {-6.0f, 0.501187f}, {0.0f, 1.0f},   {12.0f, 3.981072f}};
    for (const Case& c : cases)
    {
        ChoirSettings s;
        micLevelsFromDb(s, c.db, c.db, c.db);
        EXPECT_NEAR(s.mainGain, c.gain, 1e-6f) << c.db;
        EXPECT_NEAR(s.closeGain, c.gain, 1e-6f) << c.db;
        EXPECT_NEAR(s.roomGain, c.gain, 1e-6f) << c.db;
    }
    ChoirSettings s;
    // Three different levels show that the arguments reach main, close and room in that order,
    // which equal levels cannot.
    micLevelsFromDb(s, -59.8f, 0.0f, -3.0f);
    EXPECT_GT(s.mainGain, 0.0f);
    EXPECT_FLOAT_EQ(s.closeGain, 1.0f);
    EXPECT_NEAR(param(s, "roomlevel"), -3.0f, 1e-4f);
}

TEST(PresetLibrary, AddPresetAppendsAPlainPreset)
{
    PresetLibrary library;
    ChoirSettings s;
    s.people = 33;
    addPreset(library, "TEST", "A test preset", s);
    ASSERT_EQ(library.presets.size(), 1u);
    const ChoirPreset& p = library.presets[0];
    EXPECT_STREQ(p.name, "TEST");
    EXPECT_STREQ(p.description, "A test preset");
    EXPECT_STREQ(p.category, "TORVALUNE");
    EXPECT_EQ(p.settings.people, 33);
    EXPECT_TRUE(p.variants.empty());
    EXPECT_EQ(p.variantIndex, 0);
    const ChoirSettings defaults;
    // addPreset fills settings only: the 33 people do not reach baseSettings, which stays at the
    // defaults until a later step such as applyCatalogue sets it.
    EXPECT_EQ(std::memcmp(&p.baseSettings, &defaults, sizeof defaults), 0);
}

TEST(PresetLibrary, SpotChecksOfPresetSettings)
{
    // Preset 24 splits its singers by section and the basses are the biggest section.
    const ChoirSettings& africa = presetAt(24).settings;
    EXPECT_STREQ(presetAt(24).name, "SOUTH AFRICAN CHOIR");
    EXPECT_EQ(africa.people, 14);
    // The four sections add up to the people count: 2 + 2 + 3 + 7 = 14.
    const int32_t split[4] = {2, 2, 3, 7};
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(africa.sections[i].people, split[i]) << i;
    EXPECT_FLOAT_EQ(param(africa, "choirlevel"), -3.0f);
    EXPECT_FLOAT_EQ(param(africa, "mictype"), 1.0f); // ORTF

    // Presets 37 and 38 rest the tenors; the other sections keep singing.
    for (int32_t i : {37, 38})
    {
        EXPECT_FALSE(presetAt(i).settings.sections[2].enabled) << i;
        EXPECT_TRUE(presetAt(i).settings.sections[0].enabled) << i;
        EXPECT_TRUE(presetAt(i).settings.sections[3].enabled) << i;
    }
    EXPECT_EQ(presetAt(37).settings.tone, 4); // NASAL
    EXPECT_EQ(presetAt(37).settings.sections[3].people, 4);

    // Levels in dB go in as gains: close and room from the mic column, main only where listed.
    struct Mic
    {
        const char* name;
        float mainDb, closeDb, roomDb;
        int micType;
    };
    const Mic mics[] = {{"ABBEY 24", 0.0f, -10.0f, -6.0f, 0},
                        {"70s SOUL", -3.0f, -3.0f, -14.0f, 2},
                        {"POP STACK", -6.0f, 0.0f, -18.0f, 2},
                        {"UNDERWORLD", 0.0f, -8.0f, -4.0f, 4},
                        {"BLUEGRASS TRIO", -3.0f, -3.0f, -16.0f, 2}};
    for (const Mic& m : mics)
    {
        // Found by name, so these rows stay right if presets move in the table.
        const ChoirSettings& s = presetAt(indexOf(m.name)).settings;
        // The level has gone from dB to gain and back, so it is compared with a small tolerance.
        EXPECT_NEAR(param(s, "mainlevel"), m.mainDb, 1e-4f) << m.name;
        EXPECT_NEAR(param(s, "closelevel"), m.closeDb, 1e-4f) << m.name;
        EXPECT_NEAR(param(s, "roomlevel"), m.roomDb, 1e-4f) << m.name;
        EXPECT_EQ(s.micType, m.micType) << m.name;
    }

    const ChoirSettings& heaven = presetAt(2).settings;
    EXPECT_EQ(heaven.style, 5);      // ANGELIC
    EXPECT_EQ(heaven.choirType, 4);  // WOMEN'S CHOIR
    EXPECT_EQ(heaven.formation, 7);  // ANGEL
    EXPECT_EQ(heaven.people, 28);
    EXPECT_FLOAT_EQ(heaven.mainY, -1.0f);
    EXPECT_FLOAT_EQ(heaven.mainZ, 3.5f);
    EXPECT_FLOAT_EQ(heaven.mainSpacing, 1.0f);
    EXPECT_FLOAT_EQ(heaven.reverbTime, 2.8f);
    EXPECT_FLOAT_EQ(heaven.vibrato, 0.15f);

    const ChoirSettings& gang = presetAt(13).settings;
    EXPECT_EQ(gang.followStack, 7); // UNISON DOUBLES
    EXPECT_FLOAT_EQ(gang.spread, 1.0f);
    EXPECT_FLOAT_EQ(gang.roomLate, 0.5f);

    const ChoirSettings& hum = presetAt(44).settings;
    EXPECT_EQ(hum.singOn, 4); // MM (HUM)
    EXPECT_FLOAT_EQ(hum.choirLevelDb, 10.7f);
}

TEST(PresetLibrary, DescriptionsAndCategoriesAsAdded)
{
    EXPECT_STREQ(presetAt(41).description, "A 1960s film-western men's chorus singing the tune on \"oh\" in unison "
                                           "and octaves, a studio echo chamber");
    EXPECT_STREQ(presetAt(45).category, "POP & SOUL"); // moved by the catalogue
    EXPECT_STREQ(presetAt(46).category, "HUMS & PADS");
    EXPECT_STREQ(presetAt(46).description,
                 "Soul backing singers on a warm \"ooh\": close chords under the song with the lead's phrasing, "
                 "no words");
    EXPECT_STREQ(presetAt(42).category, "DEEP BASSES");
    EXPECT_STREQ(presetAt(3).category, "CINEMATIC");
    EXPECT_STREQ(presetAt(10).name, "TORVALUNE");
    EXPECT_STREQ(presetAt(10).category, "SACRED");
    EXPECT_STREQ(presetAt(23).category, "CLASSICAL & SACRED");
    EXPECT_STREQ(presetAt(24).category, "WORLD & FOLK");
    // Presets outside the catalogue keep the category they were added with.
    for (int32_t i = 15; i < presetCount(); ++i)
    {
        // These five are the catalogue's indexes from 15 up, and 0 to 14 are all in the catalogue,
        // which is why the loop starts at 15. A change to the catalogue order has to be matched
        // here.
        if (i != 15 && i != 18 && i != 21 && i != 34 && i != 45)
        {
            EXPECT_STREQ(presetAt(i).category, presetTable()[static_cast<std::size_t>(i)].category) << i;
        }
    }
}

TEST(PresetLibrary, FieldsWithoutAParameterKeepTheirDefaults)
{
    const ChoirSettings defaults;
    for (int32_t i = 0; i < presetCount(); ++i)
    {
        // Takes both structs by pointer, so a stray value in the base is caught even where a
        // variant hides it in settings.
        for (const ChoirSettings* s : {&presetAt(i).settings, &presetAt(i).baseSettings})
        {
            EXPECT_FALSE(s->presetMicValid) << i;
            // Compared exactly, because these fields should never have been written, let alone
            // computed.
            EXPECT_EQ(s->presetMicX, 0.0f) << i;
            EXPECT_EQ(s->presetMicY, 0.0f) << i;
            EXPECT_EQ(s->closeHeight, defaults.closeHeight) << i;
            EXPECT_EQ(s->seed, defaults.seed) << i;
            EXPECT_EQ(s->quality, 0) << i; // every preset is LIVE
        }
    }
}

} // namespace
} // namespace torvalune
