/*
 * Holds the variant actions and the 47 preset menus as compile-time tables and turns them into the
 * menus of a library. An action is a list of parameter changes; its number picks both that list
 * and a plain function that applies it. Menu entries store the number, and buildPresetVariants
 * swaps it for the function pointer and hands each menu to setPresetVariants, which finds the
 * preset by name. The presets must therefore be in the library already. Tables tied together by
 * position have to change together: kActionChanges with the action numbers, and each default index
 * with the order of its menu.
 */
#include "settings/presets/PresetChange.h"
#include "settings/presets/PresetLibrary.h"
#include "settings/presets/PresetVariant.h"

#include <array>
#include <cstddef>
#include <string_view>
#include <utility>

namespace torvalune {
namespace {

// The variant actions. Each sets only the parameters it lists, in parameter units; the
// "_followcustom" values are signed steps.
constexpr PresetChange kAction1[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "UNISON DOUBLES")};
// Behind the common "HIGH & LOW" row and four entries with their own text, "LOOSE THIRDS", "CORO
// IN THIRDS", "SPLIT HARMONY" and "WITH THIRDS"; a change here reaches all of those menus.
constexpr PresetChange kAction2[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "THIRDS ABOVE & BELOW")};
// Reached only through the common "TUNE ON TOP" row. It leaves "answer" alone; kAction24 is the
// same list with the answer switched on.
constexpr PresetChange kAction3[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "TRIAD BELOW")};
// Leaves "style" untouched, so the chords follow the style the preset already has. That lets one
// action serve "FULL 4-PART" in "ABBEY 24", "CROWD UNISON" in "STADIUM" and "CHORD PAD" in "AAH
// PAD". Adding a style here would flatten those differences.
constexpr PresetChange kAction4[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("melody", "Auto (the harmony decides)")};
// Names the melody section but no style, so as with kAction4 the preset's own style stays. "TUNE
// IN THE TENORS" exists twice with this number: the common row, and a differently worded entry for
// "RENAISSANCE CONSORT".
constexpr PresetChange kAction5[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("melody", "Tenors")};
// Serves the common "OPEN FIFTHS" row and "ORGANUM" in the "TORVALUNE" menu. The "ORGANUM" entries
// of the two scholas use kAction20 and kAction21 instead, with steps set per section.
constexpr PresetChange kAction6[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "POWER (5ths)")};
// The counterpart of kAction3 with the stack on the other side of the tune; the common "TRIAD
// ABOVE" row and "STACKED ABOVE" of "SUNDAY" share it.
constexpr PresetChange kAction7[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "TRIAD ABOVE")};
// Unlike kAction4 this one replaces the preset's style, which is why "SUNDAY" can offer it next to
// "THREE-PART GOSPEL": that entry keeps the style from the base record.
constexpr PresetChange kAction8[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("style", "GOSPEL 7THS & 9THS"),
    changeChoice("melody", "Sopranos")};
// kAction4 plus the answer switch. Picking kAction4 afterwards needs no switch-off, because
// presetSettings starts again from the base settings; in "SOUTH AFRICAN CHOIR" the step from "CALL
// & RESPONSE" to "FULL HARMONY" gets "answer" from the base record.
constexpr PresetChange kAction9[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("melody", "Auto (the harmony decides)"),
    changeSwitch("answer", true)};
// "Altos" stands for the second section from the top, whoever sings it: the men's menus use this
// action for "TUNE IN THE SECOND TENORS", other menus for "SOPRANOS ABOVE THE TUNE".
constexpr PresetChange kAction10[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("melody", "Altos")};
// Switching the bass section off leaves three parts with the tune in the middle one. The common
// rows "CHORD NOTES ABOVE & BELOW" and "SISTER TRIO" both point here, so on the same preset they
// give the same settings and differ only in their text.
constexpr PresetChange kAction11[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("style", "CHORD TRIO"),
    changeChoice("melody", "Altos"),
    changeSwitch("b_enable", false)};
// The custom values count steps from the tune, and with "followdiatonic" on they are scale steps:
// in C major, a tune on C gives the sopranos 0 = C and the altos -2 = A, the third below that the
// "DUET" entry promises. The two lower sections are switched off, so they need no values.
constexpr PresetChange kAction12[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "CUSTOM (per section)"),
    changeChoice("s_follow", "Custom"),
    changeValue("s_followcustom", 0.0f),
    changeChoice("a_follow", "Custom"),
    changeValue("a_followcustom", -2.0f),
    changeSwitch("t_enable", false),
    changeSwitch("b_enable", false)};
// Fixes the melody on the top section to match "the tune on top" in both entries that use it, in
// "CHAMBER 8" and "VOCAL JAZZ GROUP"; "Auto" would leave that choice to the harmony.
constexpr PresetChange kAction13[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("style", "JAZZ CLOSE"),
    changeChoice("melody", "Sopranos")};
// kAction1 with the register set as well. kAction1 keeps the preset's own register, so "GREGORIAN
// SCHOLA" can offer both: this one as "UNISON", everyone on the same note, and kAction1 as
// "OCTAVES".
constexpr PresetChange kAction14[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("register", "AROUND LEAD"),
    changeChoice("followstack", "UNISON DOUBLES")};
// Only the sopranos keep singing, at step 0 on the tune itself. "TREBLES ALONE" needs all three
// switches; a section left alone would sing with whatever follow setting the record holds for it.
constexpr PresetChange kAction15[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "CUSTOM (per section)"),
    changeChoice("s_follow", "Custom"),
    changeValue("s_followcustom", 0.0f),
    changeSwitch("a_enable", false),
    changeSwitch("t_enable", false),
    changeSwitch("b_enable", false)};
// Altos and tenors share step -2, so three sections give just two parts, 0 and -2: the "TWO-PART"
// of the children's choir. kAction18 is the two-part version that gives all four sections a step.
constexpr PresetChange kAction16[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "CUSTOM (per section)"),
    changeChoice("s_follow", "Custom"),
    changeValue("s_followcustom", 0.0f),
    changeChoice("a_follow", "Custom"),
    changeValue("a_followcustom", -2.0f),
    changeChoice("t_follow", "Custom"),
    changeValue("t_followcustom", -2.0f),
    changeSwitch("b_enable", false)};
// The barbershop style goes with the tune in the second section, matching the entry's "second from
// the top"; with "Sopranos" here the tune would be the top part.
constexpr PresetChange kAction17[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("style", "BARBERSHOP"),
    changeChoice("melody", "Altos")};
// Splits the sections two and two, 0 0 -2 -2, so the lower pair sings a third below the upper.
// "WOMEN'S CHOIR" calls that sopranos and altos, since its "FULL SSAA" entry divides each into
// first and second.
constexpr PresetChange kAction18[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "CUSTOM (per section)"),
    changeChoice("s_follow", "Custom"),
    changeValue("s_followcustom", 0.0f),
    changeChoice("a_follow", "Custom"),
    changeValue("a_followcustom", 0.0f),
    changeChoice("t_follow", "Custom"),
    changeValue("t_followcustom", -2.0f),
    changeChoice("b_follow", "Custom"),
    changeValue("b_followcustom", -2.0f)};
// kAction14 with the answer on, used for "ANTIPHONY" in both scholas and "CALL & RESPONSE" in
// "MAQAM CHORUS". Those menus also offer kAction14 itself, so the two lists should stay equal
// apart from the last line.
constexpr PresetChange kAction19[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("register", "AROUND LEAD"),
    changeChoice("followstack", "UNISON DOUBLES"),
    changeSwitch("answer", true)};
// Step -3 is a fourth below on the scale: under a tune on G in C major, 3 steps down is D. Only
// the lower two sections move, which makes the entry's "half the choir".
constexpr PresetChange kAction20[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("register", "AROUND LEAD"),
    changeChoice("followstack", "CUSTOM (per section)"),
    changeChoice("s_follow", "Custom"),
    changeValue("s_followcustom", 0.0f),
    changeChoice("a_follow", "Custom"),
    changeValue("a_followcustom", 0.0f),
    changeChoice("t_follow", "Custom"),
    changeValue("t_followcustom", -3.0f),
    changeChoice("b_follow", "Custom"),
    changeValue("b_followcustom", -3.0f)};
// The same two-and-two split as kAction20 one step lower: -4 from G is C, a fifth below. "NUNS'
// SCHOLA" uses this where "GREGORIAN SCHOLA" has the fourth.
constexpr PresetChange kAction21[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("register", "AROUND LEAD"),
    changeChoice("followstack", "CUSTOM (per section)"),
    changeChoice("s_follow", "Custom"),
    changeValue("s_followcustom", 0.0f),
    changeChoice("a_follow", "Custom"),
    changeValue("a_followcustom", 0.0f),
    changeChoice("t_follow", "Custom"),
    changeValue("t_followcustom", -4.0f),
    changeChoice("b_follow", "Custom"),
    changeValue("b_followcustom", -4.0f)};
// Both upper sections stay on the tune and the lower two rest, which yields the women alone for
// "WOMEN'S CHORUS" in "FILMI CHORUS". kAction12 differs only in the altos' step, -2 instead of 0.
constexpr PresetChange kAction22[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "CUSTOM (per section)"),
    changeChoice("s_follow", "Custom"),
    changeValue("s_followcustom", 0.0f),
    changeChoice("a_follow", "Custom"),
    changeValue("a_followcustom", 0.0f),
    changeSwitch("t_enable", false),
    changeSwitch("b_enable", false)};
// kAction1 plus the answer. The register is not set, unlike kAction19, so the answering chorus
// keeps the preset's own register; only "FILMI CHORUS" uses it.
constexpr PresetChange kAction23[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "UNISON DOUBLES"),
    changeSwitch("answer", true)};
// The choir answers with the kAction3 stack, which moves in parallel with the tune; kAction9
// answers in chords arranged from the harmony instead. "CORO ANSWERS" relies on this for its
// parallel harmony.
constexpr PresetChange kAction24[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "TRIAD BELOW"),
    changeSwitch("answer", true)};
// The positive step puts the part above the tune: a tune on C gives the sopranos +2 = E in C
// major. The altos at 0 hold the tune itself, so "TENOR ABOVE" is the tune with one part over it.
constexpr PresetChange kAction25[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "CUSTOM (per section)"),
    changeChoice("s_follow", "Custom"),
    changeValue("s_followcustom", 2.0f),
    changeChoice("a_follow", "Custom"),
    changeValue("a_followcustom", 0.0f),
    changeSwitch("t_enable", false),
    changeSwitch("b_enable", false)};
// Starts a family of three, kAction26 to kAction28, that differ only in the drone. "BYZANTINE
// CHANT" offers them side by side, so a change to the shared first four lines belongs in all
// three.
constexpr PresetChange kAction26[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("register", "AROUND LEAD"),
    changeChoice("followstack", "UNISON DOUBLES"),
    changeChoice("drone", "HOME NOTE")};
// Compared with kAction26 the drone adds the fifth: on a home note of D that is D and A.
constexpr PresetChange kAction27[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("register", "AROUND LEAD"),
    changeChoice("followstack", "UNISON DOUBLES"),
    changeChoice("drone", "HOME & FIFTH")};
// Here the drone moves with the harmony, unlike the fixed home note of kAction26; the entry text
// speaks of a root held until the chord changes.
constexpr PresetChange kAction28[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("register", "AROUND LEAD"),
    changeChoice("followstack", "UNISON DOUBLES"),
    changeChoice("drone", "CHORD ROOTS")};
// States "OFF" outright, so the drone stops even when the base record has one switched on. It also
// leaves the register alone, which lets "CHANT IN OCTAVES" spread where kAction26 keeps the voices
// around the lead.
constexpr PresetChange kAction29[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "UNISON DOUBLES"),
    changeChoice("drone", "OFF")};
// kAction11 with a drone in place of the switched-off bass section. "b_enable" is left alone here,
// since the "GEORGIAN TRIO" entry has the bass hold the home note.
constexpr PresetChange kAction30[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("style", "CHORD TRIO"),
    changeChoice("melody", "Altos"),
    changeChoice("drone", "HOME NOTE")};
// Differs from kAction30 in the drone alone: the held note follows each chord's root. For a
// progression C, F, G it moves C, F, G, where kAction30 stays on the home note.
constexpr PresetChange kAction31[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("style", "CHORD TRIO"),
    changeChoice("melody", "Altos"),
    changeChoice("drone", "CHORD ROOTS")};
// kAction6 over a held home note, shared by "FIFTHS OVER A DRONE" in "GEORGIAN TRIO" and "OPEN
// FIFTHS OVER A DRONE" in "NORDIC RITUAL".
constexpr PresetChange kAction32[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "POWER (5ths)"),
    changeChoice("drone", "HOME NOTE")};
// Unlike kAction11 it leaves the bass section as it is and only stops the drone, so the bass is
// free to sing a part: the "THREE MOVING VOICES" of "GEORGIAN TRIO".
constexpr PresetChange kAction33[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("style", "CHORD TRIO"),
    changeChoice("melody", "Altos"),
    changeChoice("drone", "OFF")};
// kAction1 over a held home note. Without the "AROUND LEAD" register of kAction26 the voices keep
// the preset's own placing, as "LOW UNISON OVER A DRONE" in "NORDIC RITUAL" expects.
constexpr PresetChange kAction34[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "UNISON DOUBLES"),
    changeChoice("drone", "HOME NOTE")};
// The home-and-fifth version of kAction34; "BALKAN WOMEN" and "NORDIC RITUAL" offer both, next to
// kAction29 for the same unison with no drone.
constexpr PresetChange kAction35[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "UNISON DOUBLES"),
    changeChoice("drone", "HOME & FIFTH")};
// kAction2 over a held home note, used by "BALKAN WOMEN" alone.
constexpr PresetChange kAction36[] = {
    changeChoice("mode", "FOLLOW"),
    changeSwitch("followdiatonic", true),
    changeChoice("followstack", "THIRDS ABOVE & BELOW"),
    changeChoice("drone", "HOME NOTE")};
// kAction4 over a held home note; the style again comes from the preset, so "CHORDS OVER A DRONE"
// keeps the chord style of "FULL 4-PART" in the same menu.
constexpr PresetChange kAction37[] = {
    changeChoice("mode", "ARRANGE"),
    changeChoice("melody", "Auto (the harmony decides)"),
    changeChoice("drone", "HOME NOTE")};

// Index = action number; 0 is no action.
constexpr std::span<const PresetChange> kActionChanges[] = {
    {},        kAction1,  kAction2,  kAction3,  kAction4,  kAction5,  kAction6,  kAction7,
    kAction8,  kAction9,  kAction10, kAction11, kAction12, kAction13, kAction14, kAction15,
    kAction16, kAction17, kAction18, kAction19, kAction20, kAction21, kAction22, kAction23,
    kAction24, kAction25, kAction26, kAction27, kAction28, kAction29, kAction30, kAction31,
    kAction32, kAction33, kAction34, kAction35, kAction36, kAction37};

// 37 actions and the empty slot 0 make 38 entries. A new action needs its list, its place in the
// table and a higher presetActionCount; the count is checked here but not the order, so two
// swapped entries would still compile and give menus the wrong action.
static_assert(std::size(kActionChanges) == presetActionCount + 1);

// PresetAction is a bare function pointer and can't carry a number, so each number gets its own
// instantiation: runAction<9> applies kAction9.
template <std::size_t N>
void runAction(ChoirSettings& settings)
{
    applyPresetChanges(settings, kActionChanges[N]);
}

// Expands an index sequence into one pointer per index: 0, 1, 2 gives &runAction<0>,
// &runAction<1>, &runAction<2>.
template <std::size_t... N>
constexpr std::array<PresetAction, sizeof...(N)> makeActions(std::index_sequence<N...>)
{
    return {&runAction<N>...};
}

// The extra element keeps index equal to action number. Slot 0 runs an empty list and changes
// nothing.
constexpr auto kActions = makeActions(std::make_index_sequence<presetActionCount + 1>{});

// One menu entry: a name, a description and an action number.
struct MenuEntry
{
    const char* name;
    const char* description;
    // Index into kActions, so it has to lie in 1..37.
    int32_t action;
};

// consteval makes a bad number a build error, because a throw reached during constant evaluation
// does not compile: 38 stops the build. buildPresetVariants can then index kActions unchecked.
consteval MenuEntry ownEntry(const char* name, const char* description, int32_t action)
{
    if (action < 1 || action > presetActionCount)
        throw "variant action number out of range";
    return {name, description, action};
}

// Rows that several menus copy unchanged.
constexpr MenuEntry kCommonRows[] = {
    {"UNISON",
     "Everyone sings the tune, each voice in its own octave",
     1},
    {"HIGH & LOW",
     "The tune in the middle, one part a third above it, one a third below, the basses an octave down",
     2},
    {"TRIAD ABOVE",
     "The tune at the bottom with a third and a fifth above it: bright and lifting",
     7},
    {"TUNE ON TOP",
     "The tune on top with two parts below it: the classic backing stack",
     3},
    {"OPEN FIFTHS",
     "No thirds: the tune with a fifth above and a fourth below it, hollow, ancient, huge",
     6},
    {"TUNE IN THE TENORS",
     "The men carry the tune, the women's parts move above it",
     5},
    {"SOPRANOS ABOVE THE TUNE",
     "The tune in the second section, the top voices float above it",
     10},
    {"CHORD NOTES ABOVE & BELOW",
     "The tune in the middle, the nearest chord note above it and the nearest chord note below it (country and worship trios)",
     11},
    {"SISTER TRIO",
     "Three close parts moving with the chords, the tune in the middle (the 1940s vocal trio sound)",
     11},
};

static_assert(std::size(kCommonRows) == commonPresetVariantCount);

// A copy of the common row of that name; a name that no common row has does not compile.
consteval MenuEntry commonEntry(std::string_view name)
{
    // string_view compares the characters; comparing two const char pointers would compare
    // addresses.
    for (const MenuEntry& row : kCommonRows)
        if (name == row.name)
            return row;
    throw "no common variant has this name";
}

// Replaces each row's number with its function pointer at compile time; a row with a number past
// the table would not be a constant expression.
template <std::size_t... I>
constexpr std::array<PresetVariant, sizeof...(I)> makeCommonVariants(std::index_sequence<I...>)
{
    return {PresetVariant{kCommonRows[I].name, kCommonRows[I].description,
                          kActions[static_cast<std::size_t>(kCommonRows[I].action)]}...};
}

// Static storage, so the span that commonPresetVariants returns stays valid for the whole run.
constexpr auto kCommonVariants = makeCommonVariants(std::make_index_sequence<commonPresetVariantCount>{});

// Menus in library order; the index of an entry is its harmony variation number.
// 0 "ABBEY 24"
constexpr MenuEntry kMenu0[] = {
    commonEntry("UNISON"),
    commonEntry("HIGH & LOW"),
    commonEntry("TUNE ON TOP"),
    ownEntry("FULL 4-PART",
             "Sopranos on the tune, altos, tenors and basses in four-part chords under it",
             4),
    commonEntry("TUNE IN THE TENORS"),
    commonEntry("OPEN FIFTHS"),
};

// 1 "SUNDAY"
constexpr MenuEntry kMenu1[] = {
    ownEntry("UNISON SHOUT",
             "The whole choir on the tune, women and men an octave apart",
             1),
    ownEntry("THREE-PART GOSPEL",
             "Sopranos, altos and tenors in close gospel chords that follow the tune",
             4),
    ownEntry("STACKED ABOVE",
             "The tune at the bottom, the altos and sopranos stacked a third and a fifth above it",
             7),
    commonEntry("TUNE ON TOP"),
    commonEntry("HIGH & LOW"),
    ownEntry("GOSPEL 7THS & 9THS",
             "Close gospel chords with the 7th and the 9th added (never a semitone from the tune)",
             8),
    ownEntry("CALL & RESPONSE",
             "The lead calls, the choir answers: it sings the end of each phrase back in the pause after it, in three-part gospel harmony",
             9),
};

// 2 "HEAVEN"
constexpr MenuEntry kMenu2[] = {
    commonEntry("UNISON"),
    commonEntry("OPEN FIFTHS"),
    commonEntry("HIGH & LOW"),
    ownEntry("FULL SSAA",
             "Four women's parts in soft, open chords",
             4),
    commonEntry("SOPRANOS ABOVE THE TUNE"),
};

// 3 "UNDERWORLD"
constexpr MenuEntry kMenu3[] = {
    ownEntry("LOW UNISON",
             "Tenors and basses on the tune in octaves",
             1),
    commonEntry("OPEN FIFTHS"),
    commonEntry("TUNE ON TOP"),
    ownEntry("DARK CHORDS",
             "Low, dark chords with the basses doubling the roots",
             4),
};

// 4 "70s SOUL"
constexpr MenuEntry kMenu4[] = {
    commonEntry("UNISON"),
    commonEntry("HIGH & LOW"),
    commonEntry("TRIAD ABOVE"),
    ownEntry("SOUL TRIAD",
             "Close three-part soul harmony that follows the chords",
             4),
    commonEntry("TUNE ON TOP"),
    commonEntry("SISTER TRIO"),
    ownEntry("CALL & RESPONSE",
             "The backing singers answer each phrase: the end of it sung back in close harmony in the pause after it",
             9),
};

// 5 "STADIUM"
constexpr MenuEntry kMenu5[] = {
    ownEntry("CROWD UNISON",
             "The whole crowd on the tune in octaves",
             4),
    commonEntry("OPEN FIFTHS"),
    commonEntry("HIGH & LOW"),
    ownEntry("CALL & RESPONSE",
             "The crowd shouts the end of each line back in the pause after it",
             9),
};

// 6 "WHISPER CHOIR"
constexpr MenuEntry kMenu6[] = {
    commonEntry("UNISON"),
    commonEntry("OPEN FIFTHS"),
    ownEntry("CINEMATIC CHORDS",
             "Wide, soft film-score chords under the tune",
             4),
    commonEntry("TUNE IN THE TENORS"),
};

// 7 "CHAMBER 8"
constexpr MenuEntry kMenu7[] = {
    ownEntry("DUET",
             "Two parts: the tune and a part a third below it (tenors and basses rest)",
             12),
    commonEntry("HIGH & LOW"),
    ownEntry("CLOSE 4-PART",
             "One quartet per part in close four-part harmony",
             4),
    commonEntry("TUNE IN THE TENORS"),
    ownEntry("JAZZ CLOSE",
             "The tune on top, the other parts tucked close under it with 6ths, 7ths and 9ths",
             13),
};

// 8 "POP STACK"
constexpr MenuEntry kMenu8[] = {
    ownEntry("TIGHT DOUBLES",
             "Every singer doubles the tune, close to the lead's own octave",
             14),
    commonEntry("HIGH & LOW"),
    commonEntry("TRIAD ABOVE"),
    ownEntry("POP STACK",
             "Pop backing chords that follow the song, the tune on top",
             4),
    commonEntry("TUNE ON TOP"),
    commonEntry("CHORD NOTES ABOVE & BELOW"),
    ownEntry("CALL & RESPONSE",
             "The backing singers answer each phrase: the end of it sung back in the pause after it",
             9),
};

// 9 "EPIC 64"
constexpr MenuEntry kMenu9[] = {
    ownEntry("EPIC OCTAVES",
             "Women on the tune, men an octave and two octaves below",
             1),
    commonEntry("OPEN FIFTHS"),
    ownEntry("EPIC CHORDS",
             "Wide trailer chords with doubled roots in the basses",
             4),
    commonEntry("TUNE IN THE TENORS"),
};

// 10 "TORVALUNE"
constexpr MenuEntry kMenu10[] = {
    ownEntry("TREBLES ALONE",
             "The boys sing the tune alone",
             15),
    commonEntry("UNISON"),
    ownEntry("ORGANUM",
             "The tune with a fifth above and a fourth below: medieval chant harmony",
             6),
    ownEntry("FULL ANGLICAN",
             "Trebles on the tune, altos, tenors and basses in four-part chords",
             4),
    commonEntry("TUNE IN THE TENORS"),
};

// 11 "CHILDREN'S CHOIR"
constexpr MenuEntry kMenu11[] = {
    commonEntry("UNISON"),
    ownEntry("TWO-PART",
             "The tune and a part a third below it",
             16),
    ownEntry("THREE-PART",
             "Three equal children's parts in light chords",
             4),
};

// 12 "MEN'S CHORUS"
constexpr MenuEntry kMenu12[] = {
    ownEntry("UNISON & OCTAVES",
             "All the men on the tune, tenors and basses an octave apart",
             1),
    commonEntry("OPEN FIFTHS"),
    ownEntry("FOUR-PART TTBB",
             "First and second tenors, baritones and basses in four-part chords",
             4),
    ownEntry("TUNE IN THE SECOND TENORS",
             "The tune in the second tenors, first tenors above, basses below",
             10),
    ownEntry("BARBERSHOP",
             "Four close parts with the tune second from the top, the bass on the root and ringing dominant 7ths",
             17),
};

// 13 "GANG VOCALS"
constexpr MenuEntry kMenu13[] = {
    ownEntry("GANG UNISON",
             "Everyone shouts the tune in unison and octaves",
             4),
    commonEntry("OPEN FIFTHS"),
    commonEntry("HIGH & LOW"),
    ownEntry("CALL & RESPONSE",
             "The gang shouts the end of each line back in the pause after it",
             9),
};

// 14 "WOMEN'S CHOIR"
constexpr MenuEntry kMenu14[] = {
    commonEntry("UNISON"),
    ownEntry("TWO-PART",
             "Sopranos on the tune, altos a third below",
             18),
    commonEntry("HIGH & LOW"),
    ownEntry("FULL SSAA",
             "First and second sopranos, first and second altos in four-part chords",
             4),
    commonEntry("SOPRANOS ABOVE THE TUNE"),
    commonEntry("SISTER TRIO"),
};

// 15 "OPERA CHORUS"
constexpr MenuEntry kMenu15[] = {
    ownEntry("UNISON & OCTAVES",
             "The whole chorus on the tune, women and men an octave apart: the big opera unison",
             1),
    ownEntry("FULL CHORUS",
             "Four-part opera chorus, the sopranos on the tune",
             4),
    commonEntry("TUNE IN THE TENORS"),
    commonEntry("HIGH & LOW"),
};

// 16 "BAROQUE CHORUS"
constexpr MenuEntry kMenu16[] = {
    commonEntry("UNISON"),
    commonEntry("HIGH & LOW"),
    ownEntry("FULL 4-PART",
             "Four-part chorale, the sopranos on the tune",
             4),
    commonEntry("TUNE IN THE TENORS"),
};

// 17 "RENAISSANCE CONSORT"
constexpr MenuEntry kMenu17[] = {
    commonEntry("UNISON"),
    commonEntry("OPEN FIFTHS"),
    ownEntry("CLOSE 4-PART",
             "Four pure parts close together, the tune on top",
             4),
    ownEntry("TUNE IN THE TENORS",
             "The old way: the tune held in the tenors, the other parts weave round it",
             5),
};

// 18 "GREGORIAN SCHOLA"
constexpr MenuEntry kMenu18[] = {
    ownEntry("UNISON",
             "Everyone on the same note: plainchant",
             14),
    ownEntry("ANTIPHONY",
             "The choir answers each phrase in unison, like two half-choirs taking turns",
             19),
    ownEntry("ORGANUM",
             "Half the choir a fourth below in parallel: the first harmony, from the Middle Ages",
             20),
    ownEntry("OCTAVES",
             "The tune with the low voices an octave down",
             1),
};

// 19 "NUNS' SCHOLA"
constexpr MenuEntry kMenu19[] = {
    ownEntry("UNISON",
             "Everyone on the same note: plainchant",
             14),
    ownEntry("ANTIPHONY",
             "The choir answers each phrase in unison, like two half-choirs taking turns",
             19),
    ownEntry("ORGANUM",
             "Half the choir a fifth below in parallel: medieval harmony",
             21),
};

// 20 "MEDITATIVE CHANT"
constexpr MenuEntry kMenu20[] = {
    commonEntry("UNISON"),
    ownEntry("FOUR-PART PRAYER",
             "Soft four-part chords, the tune on top",
             4),
    commonEntry("OPEN FIFTHS"),
};

// 21 "CONGREGATION"
constexpr MenuEntry kMenu21[] = {
    ownEntry("EVERYONE ON THE TUNE",
             "The whole church on the tune, the men an octave down",
             1),
    ownEntry("A FEW SING PARTS",
             "Most on the tune, the confident ones in four-part harmony",
             4),
    commonEntry("HIGH & LOW"),
};

// 22 "CAROLERS"
constexpr MenuEntry kMenu22[] = {
    commonEntry("UNISON"),
    ownEntry("FOUR-PART CAROL",
             "Sopranos on the tune, four-part harmony",
             4),
    commonEntry("SOPRANOS ABOVE THE TUNE"),
};

// 23 "WELSH MALE CHOIR"
constexpr MenuEntry kMenu23[] = {
    ownEntry("UNISON & OCTAVES",
             "All the men on the tune, tenors and basses an octave apart",
             1),
    commonEntry("OPEN FIFTHS"),
    ownEntry("FOUR-PART HYMN",
             "First tenors on the tune, four-part men's hymn harmony",
             4),
    ownEntry("TUNE IN THE SECOND TENORS",
             "The tune in the second tenors, the first tenors above it",
             10),
};

// 24 "SOUTH AFRICAN CHOIR"
constexpr MenuEntry kMenu24[] = {
    ownEntry("CALL & RESPONSE",
             "The lead calls, the choir answers each phrase in deep harmony",
             9),
    ownEntry("FULL HARMONY",
             "The choir sings with the lead in deep, blended harmony",
             4),
    ownEntry("LOW UNISON",
             "Everyone on the tune in octaves",
             1),
};

// 25 "DALMATIAN KLAPA"
constexpr MenuEntry kMenu25[] = {
    ownEntry("CLOSE HARMONY",
             "The first tenor on the tune, the others in close harmony under it",
             4),
    ownEntry("UNISON & OCTAVES",
             "Everyone on the tune in octaves",
             1),
    commonEntry("TUNE ON TOP"),
};

// 26 "CORSICAN TRIO"
constexpr MenuEntry kMenu26[] = {
    ownEntry("THREE VOICES",
             "The tune in the middle, a voice below it and a voice above it",
             11),
    ownEntry("UNISON",
             "All three on the same note",
             14),
    commonEntry("OPEN FIFTHS"),
};

// 27 "SEA SHANTY CREW"
constexpr MenuEntry kMenu27[] = {
    ownEntry("CALL & RESPONSE",
             "The shantyman sings the line, the crew bellows it back in the pause",
             9),
    ownEntry("ALL TOGETHER",
             "The whole crew sings with the shantyman",
             4),
    ownEntry("LOOSE THIRDS",
             "The crew with a part a third above and a part a third below",
             2),
};

// 28 "FILMI CHORUS"
constexpr MenuEntry kMenu28[] = {
    ownEntry("UNISON & OCTAVES",
             "Women and men on the refrain together, an octave apart",
             1),
    ownEntry("WOMEN'S CHORUS",
             "Only the women, on the tune",
             22),
    ownEntry("CALL & RESPONSE",
             "The chorus answers each line in unison",
             23),
};

// 29 "MAQAM CHORUS"
constexpr MenuEntry kMenu29[] = {
    ownEntry("UNISON",
             "Everyone on the singer's note, every turn of the tune with it",
             14),
    ownEntry("OCTAVES",
             "The tune with the low voices an octave down",
             1),
    ownEntry("CALL & RESPONSE",
             "The chorus answers each phrase in unison",
             19),
};

// 30 "SALSA CORO"
constexpr MenuEntry kMenu30[] = {
    ownEntry("CORO ANSWERS",
             "The coro answers each line in close parallel harmony",
             24),
    ownEntry("CORO IN THIRDS",
             "A part a third above the tune and one a third below, all the way",
             2),
    ownEntry("UNISON",
             "The coro doubles the tune",
             1),
};

// 31 "BLUEGRASS TRIO"
constexpr MenuEntry kMenu31[] = {
    ownEntry("HIGH LONESOME TRIO",
             "The tune, the next chord note above it (tenor) and the next below it (baritone)",
             11),
    commonEntry("UNISON"),
    ownEntry("TENOR ABOVE",
             "Only a tenor part, a third above the tune",
             25),
};

// 32 "BROADWAY ENSEMBLE"
constexpr MenuEntry kMenu32[] = {
    ownEntry("ENSEMBLE UNISON",
             "Everyone on the tune, women and men an octave apart",
             1),
    ownEntry("SPLIT HARMONY",
             "A part a third above the tune and one a third below",
             2),
    ownEntry("FULL FINALE",
             "Four-part harmony, the sopranos on the tune, a big finish",
             4),
};

// 33 "VOCAL JAZZ GROUP"
constexpr MenuEntry kMenu33[] = {
    commonEntry("UNISON"),
    commonEntry("CHORD NOTES ABOVE & BELOW"),
    ownEntry("JAZZ CLOSE",
             "The tune on top, the other parts tucked close under it with 6ths, 7ths and 9ths",
             13),
};

// 34 "TAVERN SINGALONG"
constexpr MenuEntry kMenu34[] = {
    ownEntry("ALL TOGETHER",
             "Everyone joins the refrain in unison and octaves",
             4),
    ownEntry("WITH THIRDS",
             "A few voices add a third above and below",
             2),
    ownEntry("CALL & RESPONSE",
             "The room shouts each line back",
             9),
};

// 35 "PROTEST MARCH"
constexpr MenuEntry kMenu35[] = {
    ownEntry("CALL & RESPONSE",
             "The crowd shouts each line back to the leader",
             9),
    ownEntry("ALL TOGETHER",
             "The crowd shouts with the leader",
             4),
    commonEntry("OPEN FIFTHS"),
};

// 36 "ARENA SINGALONG"
constexpr MenuEntry kMenu36[] = {
    ownEntry("CROWD SINGS ALONG",
             "The whole arena on the tune in octaves",
             4),
    ownEntry("CROWD ANSWERS",
             "The crowd sings each line back to the stage",
             9),
    commonEntry("HIGH & LOW"),
};

// 37 "BYZANTINE CHANT"
constexpr MenuEntry kMenu37[] = {
    ownEntry("ISON ON THE HOME NOTE",
             "The chanters on the tune in unison, the isokrates holding the home note under it",
             26),
    ownEntry("ISON ON HOME & FIFTH",
             "The ison split between the home note and the fifth above it",
             27),
    ownEntry("ISON FOLLOWS THE CHORDS",
             "The ison moves to the root of the chord the tune implies, held until it changes",
             28),
    ownEntry("CHANT IN OCTAVES",
             "No ison: everyone on the tune, the low voices an octave down",
             29),
};

// 38 "GEORGIAN TRIO"
constexpr MenuEntry kMenu38[] = {
    ownEntry("THREE VOICES OVER A DRONE",
             "A voice above the tune, the tune, the bass holding the home note",
             30),
    ownEntry("DRONE ON THE CHORD ROOTS",
             "The bass moves to each chord's root and holds it",
             31),
    ownEntry("FIFTHS OVER A DRONE",
             "The top voice a fifth above the tune, the bass holding the home note",
             32),
    ownEntry("THREE MOVING VOICES",
             "No drone: the bass sings its own part",
             33),
};

// 39 "BALKAN WOMEN"
constexpr MenuEntry kMenu39[] = {
    ownEntry("TUNE OVER A DRONE",
             "Everyone on the tune, the low altos holding the home note",
             34),
    ownEntry("TUNE OVER HOME & FIFTH",
             "The drone split between the home note and the fifth",
             35),
    ownEntry("CLOSE PARTS OVER A DRONE",
             "A part a third above the tune and one below it, over the drone",
             36),
    ownEntry("UNISON",
             "No drone: everyone on the tune",
             29),
};

// 40 "NORDIC RITUAL"
constexpr MenuEntry kMenu40[] = {
    ownEntry("LOW UNISON OVER A DRONE",
             "The men on the tune in their low register, the basses holding the home note",
             34),
    ownEntry("OPEN FIFTHS OVER A DRONE",
             "A fifth above and a fourth below the tune, over the drone",
             32),
    ownEntry("DRONE ON HOME & FIFTH",
             "The tune over a drone split between the home note and the fifth",
             35),
    ownEntry("LOW UNISON",
             "No drone: everyone on the tune",
             29),
};

// 41 "WESTERN CHANT"
constexpr MenuEntry kMenu41[] = {
    ownEntry("UNISON & OCTAVES",
             "Everyone on the tune, tenors and basses an octave apart",
             1),
    commonEntry("OPEN FIFTHS"),
    commonEntry("HIGH & LOW"),
    ownEntry("OVER A DRONE",
             "The tune over the basses holding the home note",
             34),
};

// 42 "ORTHODOX BASSES"
constexpr MenuEntry kMenu42[] = {
    ownEntry("FULL 4-PART",
             "Slow block chords, the sopranos on the tune, the basses doubled an octave below",
             4),
    ownEntry("UNISON & OCTAVES",
             "Everyone on the tune, women and men an octave apart",
             1),
    ownEntry("CHORDS OVER A DRONE",
             "The upper voices in chords, the basses holding the home note (and an octave below it)",
             37),
    commonEntry("OPEN FIFTHS"),
};

// 43 "ARMY MEN'S CHOIR"
constexpr MenuEntry kMenu43[] = {
    ownEntry("UNISON & OCTAVES",
             "All the men on the tune, tenors and basses an octave apart",
             1),
    ownEntry("FOUR-PART TTBB",
             "First and second tenors, baritones and basses in four-part chords",
             4),
    ownEntry("TUNE IN THE SECOND TENORS",
             "The tune in the second tenors, first tenors above, basses below",
             10),
    commonEntry("OPEN FIFTHS"),
};

// 44 "HUMMING CHORUS"
constexpr MenuEntry kMenu44[] = {
    ownEntry("FOUR-PART HUM",
             "Four-part chords hummed, the sopranos on the tune",
             4),
    commonEntry("UNISON"),
    commonEntry("HIGH & LOW"),
    commonEntry("TUNE ON TOP"),
};

// 45 "AAH PAD"
constexpr MenuEntry kMenu45[] = {
    ownEntry("CHORD PAD",
             "Chords that follow the song, the tune on top",
             4),
    commonEntry("UNISON"),
    commonEntry("HIGH & LOW"),
    commonEntry("TUNE ON TOP"),
};

// 46 "OOH PAD"
constexpr MenuEntry kMenu46[] = {
    ownEntry("CHORD PAD",
             "Close soul chords that follow the song",
             4),
    commonEntry("UNISON"),
    commonEntry("HIGH & LOW"),
    commonEntry("TUNE ON TOP"),
};

// Ties a menu to its preset. The span lets menus of different lengths, from 3 entries to 7, share
// one type.
struct PresetMenu
{
    const char* presetName; // the name as added, before the catalogue
    std::span<const MenuEntry> entries;
    // Zero-based position in entries: 3 for "ABBEY 24" selects "FULL 4-PART". Inserting or
    // reordering entries means adjusting it.
    int32_t defaultIndex;
};

// Presets are found by exact name, not by position here. A name that matches no preset makes
// setPresetVariants return without doing anything, so spelling, case and apostrophes must equal
// the preset's.
constexpr PresetMenu kMenus[] = {
    {"ABBEY 24", kMenu0, 3},
    {"SUNDAY", kMenu1, 1},
    {"HEAVEN", kMenu2, 3},
    {"UNDERWORLD", kMenu3, 3},
    {"70s SOUL", kMenu4, 3},
    {"STADIUM", kMenu5, 0},
    {"WHISPER CHOIR", kMenu6, 2},
    {"CHAMBER 8", kMenu7, 2},
    {"POP STACK", kMenu8, 3},
    {"EPIC 64", kMenu9, 2},
    {"TORVALUNE", kMenu10, 3},
    {"CHILDREN'S CHOIR", kMenu11, 2},
    {"MEN'S CHORUS", kMenu12, 2},
    {"GANG VOCALS", kMenu13, 0},
    {"WOMEN'S CHOIR", kMenu14, 3},
    {"OPERA CHORUS", kMenu15, 1},
    {"BAROQUE CHORUS", kMenu16, 2},
    {"RENAISSANCE CONSORT", kMenu17, 2},
    {"GREGORIAN SCHOLA", kMenu18, 0},
    {"NUNS' SCHOLA", kMenu19, 0},
    {"MEDITATIVE CHANT", kMenu20, 1},
    {"CONGREGATION", kMenu21, 0},
    {"CAROLERS", kMenu22, 1},
    {"WELSH MALE CHOIR", kMenu23, 2},
    {"SOUTH AFRICAN CHOIR", kMenu24, 0},
    {"DALMATIAN KLAPA", kMenu25, 0},
    {"CORSICAN TRIO", kMenu26, 0},
    {"SEA SHANTY CREW", kMenu27, 0},
    {"FILMI CHORUS", kMenu28, 0},
    {"MAQAM CHORUS", kMenu29, 0},
    {"SALSA CORO", kMenu30, 0},
    {"BLUEGRASS TRIO", kMenu31, 0},
    {"BROADWAY ENSEMBLE", kMenu32, 2},
    {"VOCAL JAZZ GROUP", kMenu33, 2},
    {"TAVERN SINGALONG", kMenu34, 0},
    {"PROTEST MARCH", kMenu35, 0},
    {"ARENA SINGALONG", kMenu36, 0},
    {"BYZANTINE CHANT", kMenu37, 0},
    {"GEORGIAN TRIO", kMenu38, 0},
    {"BALKAN WOMEN", kMenu39, 0},
    {"NORDIC RITUAL", kMenu40, 0},
    {"WESTERN CHANT", kMenu41, 0},
    {"ORTHODOX BASSES", kMenu42, 0},
    {"ARMY MEN'S CHOIR", kMenu43, 1},
    {"HUMMING CHORUS", kMenu44, 0},
    {"AAH PAD", kMenu45, 0},
    {"OOH PAD", kMenu46, 0},
};

// Counts the menus only; it says nothing about whether the names match.
static_assert(std::size(kMenus) == 47);

} // namespace

PresetAction presetAction(int32_t number) noexcept
{
    // 0 is refused although kActions has that slot, so callers get null rather than a function
    // that does nothing.
    if (number < 1 || number > presetActionCount)
        return nullptr;
    return kActions[static_cast<std::size_t>(number)];
}

std::span<const PresetChange> presetActionChanges(int32_t number) noexcept
{
    if (number < 1 || number > presetActionCount)
        return {};
    // The same index as in presetAction, so list and function belong together: 4 gives the two
    // changes of kAction4, 15 the eight of kAction15.
    return kActionChanges[static_cast<std::size_t>(number)];
}

std::span<const PresetVariant> commonPresetVariants() noexcept
{
    return kCommonVariants;
}

void buildPresetVariants(PresetLibrary& library)
{
    for (const PresetMenu& menu : kMenus)
    {
        std::vector<PresetVariant> variants;
        variants.reserve(menu.entries.size());
        // For "ABBEY 24" this copies six entries, the last with kActions[6]; only pointers are
        // copied, as the texts are string literals.
        for (const MenuEntry& entry : menu.entries)
            variants.push_back({entry.name, entry.description, kActions[static_cast<std::size_t>(entry.action)]});
        // A new vector is made for each menu, so this one can be given away.
        setPresetVariants(library, menu.presetName, std::move(variants), menu.defaultIndex);
    }
}

} // namespace torvalune
