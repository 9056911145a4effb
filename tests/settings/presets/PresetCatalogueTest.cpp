/*
 * Pins the finished state of the shared preset library, then checks the rules that produce it on a
 * small library of its own. The first tests compare menu order, category groups and selected
 * settings after the catalogue has been applied. The fixture tests build two presets with
 * addPreset and setPresetVariants and run applyCatalogue on them. For a preset with variants, the
 * entry's tweak and level offset go into baseSettings, and settings is that base with the chosen
 * variant on top; both must agree after every change.
 */
#include "settings/presets/PresetCatalogue.h"

#include "settings/presets/PresetLibrary.h"
#include "settings/presets/PresetVariant.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <vector>

namespace torvalune {
namespace {

// Covers every field without listing them, so new fields are included by themselves. It is
// stricter than comparing values: 0.0f and -0.0f differ, and padding bytes count too, so it suits
// structs copied from one another.
bool sameBytes(const ChoirSettings& a, const ChoirSettings& b)
{
    return std::memcmp(&a, &b, sizeof a) == 0;
}

TEST(PresetCatalogue, OrderNamesTwentyPresetsOnce)
{
    // Entries are preset indexes in menu order, not positions, so adding or moving a preset in the
    // table shifts them.
    const std::vector<int32_t> expected = {8, 4, 1, 45, 7, 0, 14, 12, 11, 15, 10, 18, 21, 9, 2, 3, 6, 5, 13, 34};
    EXPECT_EQ(catalogueOrder(), expected);
    // Compares addresses: the function must hand out the library's own vector, not a copy.
    EXPECT_EQ(&catalogueOrder(), &presetLibrary().catalogueOrder);
    const std::set<int32_t> unique(catalogueOrder().begin(), catalogueOrder().end());
    EXPECT_EQ(unique.size(), catalogueOrder().size());
}

TEST(PresetCatalogue, MenuGroupsFollowTheCategories)
{
    std::vector<std::string> groups;
    // Adds a name only where the category changes from the one before. A category that came back
    // later would appear twice, as in A, B, A, so the comparison also proves that each group is
    // contiguous.
    for (int32_t index : catalogueOrder())
        if (groups.empty() || groups.back() != presetAt(index).category)
            groups.push_back(presetAt(index).category);
    const std::vector<std::string> expected = {"POP & SOUL", "CHOIRS", "SACRED", "CINEMATIC", "CROWD"};
    EXPECT_EQ(groups, expected);
}

TEST(PresetCatalogue, FinishedPresets)
{
    const ChoirPreset& abbey = presetAt(0);
    EXPECT_STREQ(abbey.category, "CHOIRS");
    EXPECT_NEAR(abbey.settings.choirLevelDb, 2.2f, 1e-5f);
    EXPECT_NEAR(abbey.baseSettings.choirLevelDb, 2.2f, 1e-5f);
    // Counted from zero, so this is the fourth of the six variants.
    EXPECT_EQ(abbey.variantIndex, 3);
    EXPECT_EQ(abbey.variants.size(), 6u);
    EXPECT_STREQ(abbey.description,
                 "Mixed choir: women and men, balanced SATB, 24 performers, medium hall, controlled tuning");

    const ChoirPreset& sunday = presetAt(1);
    EXPECT_EQ(sunday.variantIndex, 5);
    // Variant 5 shows the split between the two structs: style goes from 0 to 10 and melody from
    // -2 to 0 in settings only, while power 0.8 is passed through from the base.
    EXPECT_EQ(sunday.settings.style, 10); // GOSPEL 7THS & 9THS
    EXPECT_EQ(sunday.settings.melody, 0); // Sopranos
    EXPECT_EQ(sunday.baseSettings.style, 0); // GOSPEL
    EXPECT_EQ(sunday.baseSettings.melody, -2);
    EXPECT_FLOAT_EQ(sunday.baseSettings.power, 0.8f);
    EXPECT_FLOAT_EQ(sunday.settings.power, 0.8f);
    EXPECT_NEAR(sunday.settings.choirLevelDb, -2.2f, 1e-5f);

    const ChoirPreset& pad = presetAt(45);
    EXPECT_STREQ(pad.category, "POP & SOUL");
    EXPECT_EQ(pad.settings.style, 1);     // CINEMATIC
    EXPECT_EQ(pad.settings.choirType, 0); // MIXED CHOIR
    EXPECT_EQ(pad.settings.people, 16);
    EXPECT_EQ(pad.settings.formation, 4); // WALL
    EXPECT_FLOAT_EQ(pad.settings.echo, 0.07f);
    EXPECT_EQ(pad.settings.echoTime, 4); // 1/4 DOTTED
    EXPECT_FLOAT_EQ(pad.settings.echoFeedback, 0.25f);
    EXPECT_EQ(pad.settings.singOn, 1);   // AAH, as added
    EXPECT_EQ(pad.variantIndex, 3);
    EXPECT_STREQ(pad.variants[3].name, "TUNE ON TOP");
    EXPECT_EQ(pad.settings.mode, 0);        // FOLLOW
    EXPECT_EQ(pad.settings.followStack, 3); // TRIAD BELOW

    // Kept above the 12 dB top of the host range on purpose: a morph blends towards it.
    const ChoirPreset& heaven = presetAt(2);
    EXPECT_NEAR(heaven.settings.choirLevelDb, 14.7f, 1e-5f);
    EXPECT_EQ(heaven.settings.singOn, 2); // OOH
    EXPECT_EQ(heaven.settings.echoTime, 5); // 1/2

    const ChoirPreset& hush = presetAt(6);
    EXPECT_STREQ(hush.name, "HUSH");
    EXPECT_STREQ(hush.category, "CINEMATIC");
    EXPECT_STREQ(hush.description, "Breathy, whispered voices in wide, soft film chords, a large group");
    // Written as two terms because a catalogue offset is added to the level already there: 8.0 -
    // 1.7 = 6.3 dB.
    EXPECT_NEAR(hush.settings.choirLevelDb, 8.0f - 1.7f, 1e-5f);

    const ChoirPreset& organum = presetAt(10);
    EXPECT_EQ(organum.variantIndex, 2);
    EXPECT_EQ(organum.settings.followStack, 6); // POWER (5ths)
    EXPECT_EQ(organum.settings.mode, 0);

    const ChoirPreset& opera = presetAt(15);
    EXPECT_EQ(opera.settings.tone, 1); // OPERATIC
    EXPECT_FLOAT_EQ(opera.settings.vibrato, 1.0f);
    EXPECT_FLOAT_EQ(opera.settings.power, 0.9f);
    EXPECT_EQ(opera.settings.followStack, 1); // HIGH & LOW: THIRDS ABOVE & BELOW

    EXPECT_EQ(presetAt(3).settings.subOctave, 1); // A FEW
    EXPECT_FLOAT_EQ(presetAt(12).baseSettings.power, 0.7f);
    EXPECT_NEAR(presetAt(34).settings.choirLevelDb, -3.6f + 0.9f, 1e-5f);
    // Presets outside the catalogue are left as they were.
    EXPECT_NEAR(presetAt(36).settings.choirLevelDb, 9.0f, 1e-5f);
    EXPECT_STREQ(presetAt(36).category, "CROWD");
}

// Preset 0, PLAIN, has no variants and preset 1, MENU, has three. Both start at 2.0 dB, the number
// the level checks below count from.
class ApplyCatalogue : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ChoirSettings s;
        s.choirLevelDb = 2.0f;
        addPreset(library, "PLAIN", "plain", s);
        addPreset(library, "MENU", "menu", s);
        // The last argument selects variant 0, so a later index of 2 can only come from the
        // catalogue.
        setPresetVariants(library, "MENU",
                          {{"ONE", "one", presetAction(1)},
                           {"TWO", "two", presetAction(5)},
                           {"THREE", "three", presetAction(8)}},
                          0);
    }

    // Static, so that its name converts to the plain function pointer an entry holds.
    static void quieter(ChoirSettings& s) { s.power = 0.1f; }

    PresetLibrary library;
};

TEST_F(ApplyCatalogue, UnknownNamesAreSkipped)
{
    // Entries are handled in order and looked up by the current name. The second renames PLAIN, so
    // the third finds nothing. Skipped entries add nothing to the order, which therefore ends as
    // just {0}.
    const CatalogueEntry entries[] = {
        {"X", "MISSING", nullptr, nullptr, 1, quieter, 5.0f},
        {"Y", "PLAIN", "RENAMED", "new text", -1, quieter, -1.5f},
        {"Z", "PLAIN", nullptr, nullptr, -1, nullptr, 0.0f}, // the old name no longer matches
    };
    applyCatalogue(library, entries);
    EXPECT_EQ(library.catalogueOrder, std::vector<int32_t>{0});
    const ChoirPreset& plain = library.presets[0];
    EXPECT_STREQ(plain.name, "RENAMED");
    EXPECT_STREQ(plain.category, "Y");
    EXPECT_STREQ(plain.description, "new text");
    // Without a menu the effective settings are finished and copied into the base.
    EXPECT_FLOAT_EQ(plain.settings.power, 0.1f);
    // 2.0 - 1.5 = 0.5 dB.
    EXPECT_FLOAT_EQ(plain.settings.choirLevelDb, 0.5f);
    EXPECT_TRUE(sameBytes(plain.baseSettings, plain.settings));
    // No entry names MENU, so it keeps the category that addPreset gives.
    EXPECT_STREQ(library.presets[1].category, "TORVALUNE");
}

TEST_F(ApplyCatalogue, PresetWithAMenuKeepsEffectiveAsBasePlusVariant)
{
    const CatalogueEntry entries[] = {{"C", "MENU", nullptr, nullptr, 99, quieter, 1.0f}};
    applyCatalogue(library, entries);
    const ChoirPreset& p = library.presets[1];
    EXPECT_EQ(p.variantIndex, 2); // clamped to the menu
    EXPECT_FLOAT_EQ(p.baseSettings.power, 0.1f);
    // 2.0 + 1.0 = 3.0 dB, set on the base.
    EXPECT_FLOAT_EQ(p.baseSettings.choirLevelDb, 3.0f);
    // The variant must not leak into the base: style stays 4 here while action 8 makes it 10 in
    // settings.
    EXPECT_EQ(p.baseSettings.style, 4);
    // Rebuilds the effective settings by the rule itself, base first and action 8 after, so the
    // check covers every field.
    ChoirSettings expected = p.baseSettings;
    presetAction(8)(expected);
    EXPECT_TRUE(sameBytes(p.settings, expected));
    EXPECT_EQ(p.settings.style, 10);

    // -1 keeps the default variant.
    const CatalogueEntry keep[] = {{"C", "MENU", nullptr, nullptr, -1, nullptr, 0.0f}};
    // Runs on the already finished library, so the variant kept is the 2 from the first call, not
    // the 0 from SetUp. The order list is appended to and not rebuilt, hence index 1 twice.
    applyCatalogue(library, keep);
    EXPECT_EQ(p.variantIndex, 2);
    EXPECT_EQ(library.catalogueOrder, (std::vector<int32_t>{1, 1}));
}

} // namespace
} // namespace torvalune
