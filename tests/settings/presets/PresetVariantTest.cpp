/*
 * Checks the menus of harmony variants that belong to the presets, first on the built-in library
 * and then on small hand-made ones. A variant is a row with a name, a description and an action
 * that edits a ChoirSettings. Applying the default row to a preset's baseSettings has to give its
 * stored settings, and presetSettings does the same for a chosen row. Most comparisons go through
 * sameBytes, so a change to an unrelated field fails as well. The fixture at the end calls
 * setPresetVariants directly, where clamping and empty menus can be seen without the catalogue.
 */
#include "settings/presets/PresetVariant.h"

#include "settings/Morph.h"
#include "settings/ParameterSpec.h"
#include "settings/presets/PresetChange.h"
#include "settings/presets/PresetLibrary.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace torvalune {
namespace {

// Compares the whole object, so a field added later is covered without a change here. Padding
// bytes count too, which is why expected values are made by copying a settings object and editing
// the copy.
bool sameBytes(const ChoirSettings& a, const ChoirSettings& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

// Works on its own copy, so the caller's settings stay as the starting point for the next action.
// The action number must lie in 1..presetActionCount, because presetAction gives null outside that
// range and the result is called at once.
ChoirSettings applied(int32_t action, ChoirSettings s)
{
    presetAction(action)(s);
    return s;
}

TEST(PresetVariants, MenusAndDefaults)
{
    std::size_t entries = 0;
    for (int32_t i = 0; i < presetCount(); ++i)
    {
        const ChoirPreset& p = presetAt(i);
        EXPECT_GE(p.variants.size(), 3u) << i;
        EXPECT_LE(p.variants.size(), 7u) << i;
        EXPECT_GE(p.variantIndex, 0) << i;
        EXPECT_LT(p.variantIndex, static_cast<int32_t>(p.variants.size())) << i;
        entries += p.variants.size();
    }
    // The total catches a row lost or added in a menu whose size still lies within 3 to 7. It has
    // to be updated whenever a menu grows or shrinks.
    EXPECT_EQ(entries, 187u);

    // Default variants after the library is built (the catalogue changes some of them).
    struct Case
    {
        int32_t preset;
        int32_t variant;
        const char* name;
        std::size_t menuSize;
    };
    // Each row gives the preset index, default variant index, that variant's name and the menu
    // size. Preset 0, for example, has six rows and starts on row 3, FULL 4-PART.
    const Case cases[] = {
        {0, 3, "FULL 4-PART", 6},       {1, 5, "GOSPEL 7THS & 9THS", 7}, {2, 3, "FULL SSAA", 5},
        {5, 0, "CROWD UNISON", 4},      {7, 2, "CLOSE 4-PART", 5},       {10, 2, "ORGANUM", 5},
        {15, 3, "HIGH & LOW", 4},       {18, 0, "UNISON", 4},            {37, 0, "ISON ON THE HOME NOTE", 4},
        {43, 1, "FOUR-PART TTBB", 4},   {45, 3, "TUNE ON TOP", 4},       {46, 0, "CHORD PAD", 4},
    };
    for (const Case& c : cases)
    {
        const ChoirPreset& p = presetAt(c.preset);
        EXPECT_EQ(p.variantIndex, c.variant) << c.preset;
        EXPECT_EQ(p.variants.size(), c.menuSize) << c.preset;
        EXPECT_STREQ(p.variants[static_cast<std::size_t>(p.variantIndex)].name, c.name) << c.preset;
    }
}

TEST(PresetVariants, EffectiveSettingsAreTheBaseWithTheDefaultVariant)
{
    for (int32_t i = 0; i < presetCount(); ++i)
    {
        const ChoirPreset& p = presetAt(i);
        EXPECT_TRUE(sameBytes(presetSettings(i, p.variantIndex), p.settings)) << i;
    }
}

TEST(PresetVariants, PresetSettingsClampsBothIndices)
{
    const ChoirPreset& abbey = presetAt(0);
    const ChoirSettings unison = presetSettings(0, 0);
    EXPECT_EQ(unison.mode, 0);        // FOLLOW
    EXPECT_EQ(unison.followStack, 7); // UNISON DOUBLES
    EXPECT_TRUE(unison.followDiatonic);
    // Starts from baseSettings because abbey.settings already carries the default variant, row 3,
    // whose changes would show up as differences.
    ChoirSettings expected = abbey.baseSettings;
    expected.mode = 0;
    expected.followStack = 7;
    expected.followDiatonic = true;
    EXPECT_TRUE(sameBytes(unison, expected));

    // Preset 0 has six rows, so index 99 is clamped to 5.
    EXPECT_TRUE(sameBytes(presetSettings(0, 99), presetSettings(0, 5))); // OPEN FIFTHS
    EXPECT_EQ(presetSettings(0, 99).followStack, 6);                     // POWER (5ths)
    EXPECT_TRUE(sameBytes(presetSettings(0, -1), unison));
    EXPECT_TRUE(sameBytes(presetSettings(-3, 2), presetSettings(0, 2)));
    // 500 is clamped to the last preset, 46, while the variant index 1 is kept.
    EXPECT_TRUE(sameBytes(presetSettings(500, 1), presetSettings(46, 1)));
}

TEST(PresetVariants, ActionsTouchOnlyTheirFields)
{
    ChoirSettings s;
    // Mode 1 and the people counts 3, 4, 5 and 6 are set beforehand so that an action which
    // overwrites them, or fails to set the mode, is noticed.
    s.mode = 1;
    for (int i = 0; i < 4; ++i)
        s.sections[i].people = 3 + i;

    // DUET: tenors and basses rest, sopranos and altos on custom steps 0 and -2.
    const ChoirSettings duet = applied(12, s);
    EXPECT_EQ(duet.mode, 0);
    EXPECT_EQ(duet.followStack, 0);
    EXPECT_EQ(duet.sections[0].follow, 14);
    EXPECT_EQ(duet.sections[0].followCustom, 0);
    EXPECT_EQ(duet.sections[1].follow, 14);
    EXPECT_EQ(duet.sections[1].followCustom, -2);
    EXPECT_TRUE(duet.sections[0].enabled);
    EXPECT_TRUE(duet.sections[1].enabled);
    EXPECT_FALSE(duet.sections[2].enabled);
    EXPECT_FALSE(duet.sections[3].enabled);
    // Only the fields that DUET changes are edited. The followCustom of section 0 needs no line
    // because it is already 0 in s.
    ChoirSettings expected = s;
    expected.mode = 0;
    expected.followStack = 0;
    expected.sections[0].follow = 14;
    expected.sections[1].follow = 14;
    expected.sections[1].followCustom = -2;
    expected.sections[2].enabled = false;
    expected.sections[3].enabled = false;
    EXPECT_TRUE(sameBytes(duet, expected)); // people counts and everything else untouched

    // The melody is stored shifted: Tenors is choice 4, stored 2.
    EXPECT_EQ(applied(5, s).melody, 2);
    EXPECT_EQ(applied(8, s).style, 10); // GOSPEL 7THS & 9THS
    // Stored 0 is choice 2, by the same shift of two.
    EXPECT_EQ(applied(8, s).melody, 0); // Sopranos
    EXPECT_EQ(applied(21, s).sections[3].followCustom, -4);
    EXPECT_EQ(applied(21, s).vocalRegister, 0); // AROUND LEAD
    EXPECT_EQ(applied(27, s).drone, 2);         // HOME & FIFTH

    // The menu of the preset named like the default category starts with the trebles alone.
    const ChoirPreset& trebles = presetAt(10);
    ASSERT_STREQ(trebles.variants[0].name, "TREBLES ALONE");
    // Compares the action itself and not just its effect, so the row must point at action 15.
    EXPECT_EQ(trebles.variants[0].apply, presetAction(15));
    const ChoirSettings alone = presetSettings(10, 0);
    EXPECT_TRUE(alone.sections[0].enabled);
    EXPECT_FALSE(alone.sections[1].enabled);
    EXPECT_FALSE(alone.sections[2].enabled);
    EXPECT_FALSE(alone.sections[3].enabled);

    // Actions are numbered from 1, so 0 and presetActionCount + 1 are the nearest numbers outside
    // the range, and both give null.
    EXPECT_EQ(presetAction(0), nullptr);
    EXPECT_EQ(presetAction(presetActionCount + 1), nullptr);
}

// A harmony variation copies only the arrangement fields, so an action that set anything else
// would give a preset's variant a different sound from the same variation chosen later.
TEST(PresetVariants, ActionsSetOnlyArrangementParameters)
{
    const auto& ids = arrangementParameterIds();
    // The upper bound is inclusive because numbering starts at 1.
    for (int32_t n = 1; n <= presetActionCount; ++n)
        for (const PresetChange& change : presetActionChanges(n))
            EXPECT_NE(std::find(ids.begin(), ids.end(), change.id), ids.end()) << n << " " << change.id;
}

TEST(PresetVariants, CommonRowsAreCopiedUnchanged)
{
    // Stops the test here if the size is wrong, since rows are read by fixed index below.
    ASSERT_EQ(commonPresetVariants().size(), commonPresetVariantCount);
    EXPECT_STREQ(commonPresetVariants()[1].name, "HIGH & LOW");
    EXPECT_EQ(commonPresetVariants()[7].apply, commonPresetVariants()[8].apply); // both action 11
    // Rows are recognised by their description, because the action cannot tell rows 7 and 8 apart.
    // Menu rows with a description of their own are skipped.
    for (int32_t i = 0; i < presetCount(); ++i)
        for (const PresetVariant& v : presetAt(i).variants)
            for (const PresetVariant& common : commonPresetVariants())
                if (v.description == common.description)
                {
                    EXPECT_STREQ(v.name, common.name) << i;
                    EXPECT_EQ(v.apply, common.apply) << i;
                }
    // A common row may sit at another position in a menu: common row 4 is row 5 here.
    const PresetVariant& fifths = presetAt(0).variants[5];
    EXPECT_STREQ(fifths.name, "OPEN FIFTHS");
    EXPECT_EQ(fifths.description, commonPresetVariants()[4].description);
}

// Small libraries built by hand, to see setPresetVariants on its own.
class SetPresetVariants : public ::testing::Test
{
protected:
    // Two presets named A surround one named B, so a menu that stopped at the first match, or
    // reached a neighbour, would be noticed. The 30 people mark a value that none of the menu's
    // actions may disturb.
    void SetUp() override
    {
        ChoirSettings s;
        s.people = 30;
        addPreset(library, "A", "first", s);
        addPreset(library, "B", "other", s);
        addPreset(library, "A", "second", s);
    }

    // The three actions leave different traces: 1 sets followStack to 7, 5 sets melody to 2 and 12
    // disables sections 2 and 3. The resulting settings therefore show which row was applied.
    static std::vector<PresetVariant> menu()
    {
        return {{"ONE", "one", presetAction(1)}, {"TWO", "two", presetAction(5)}, {"THREE", "three", presetAction(12)}};
    }

    PresetLibrary library;
};

TEST_F(SetPresetVariants, EveryPresetOfTheNameGetsTheMenu)
{
    setPresetVariants(library, "A", menu(), 1);
    for (std::size_t i : {0u, 2u})
    {
        const ChoirPreset& p = library.presets[i];
        ASSERT_EQ(p.variants.size(), 3u) << i;
        EXPECT_STREQ(p.variants[2].name, "THREE");
        EXPECT_EQ(p.variantIndex, 1);
        EXPECT_EQ(p.baseSettings.people, 30);
        // The base keeps the unset melody, stored as -2, while the default row's action shows only
        // in settings.
        EXPECT_EQ(p.baseSettings.melody, -2);
        EXPECT_EQ(p.settings.melody, 2); // action 5: Tenors
        EXPECT_EQ(p.settings.people, 30);
    }
    EXPECT_TRUE(library.presets[1].variants.empty());
}

TEST_F(SetPresetVariants, UnknownNameChangesNothing)
{
    // One snapshot serves for all three presets because SetUp adds them with the same settings.
    const ChoirSettings before = library.presets[0].settings;
    setPresetVariants(library, "C", menu(), 0);
    for (const ChoirPreset& p : library.presets)
    {
        EXPECT_TRUE(p.variants.empty());
        EXPECT_TRUE(sameBytes(p.settings, before));
    }
}

// An index outside the menu would read past its end; it is clamped instead.
TEST_F(SetPresetVariants, DefaultIndexOutsideTheMenuIsClamped)
{
    // The menu has three rows, so 7 becomes 2.
    setPresetVariants(library, "A", menu(), 7);
    EXPECT_EQ(library.presets[0].variantIndex, 2);
    EXPECT_FALSE(library.presets[0].settings.sections[3].enabled); // action 12 applied

    setPresetVariants(library, "B", menu(), -4);
    EXPECT_EQ(library.presets[1].variantIndex, 0);
    EXPECT_EQ(library.presets[1].settings.followStack, 7); // action 1 applied

    // An empty menu replaces the one set just before. The index falls back to 0 although no row 0
    // exists, so a reader has to check that variants is not empty before indexing.
    setPresetVariants(library, "B", {}, 3);
    EXPECT_TRUE(library.presets[1].variants.empty());
    EXPECT_EQ(library.presets[1].variantIndex, 0);
}

} // namespace
} // namespace torvalune
