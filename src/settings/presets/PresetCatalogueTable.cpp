/*
 * Holds the built-in catalogue as constant data: short lists of parameter changes, a table that
 * assigns them to row numbers, and the rows themselves. A row's tweak is a function that applies
 * the list stored under its own number, and the same list can be read as data through the accessor
 * at the end. The two tables are therefore tied by position and have to be edited together.
 */
#include "settings/presets/PresetCatalogue.h"
#include "settings/presets/PresetChange.h"

#include <array>
#include <cstddef>

namespace torvalune {
namespace {

// Finishing touches, in parameter units.
constexpr PresetChange kPopStackTweak[] = {
    changeValue("echo", 0.08f), changeChoice("echotime", "1/8 DOTTED"), changeValue("echofeedback", 0.2f)};
// Choice texts such as "1/4" are compared exactly with the parameter's own choices, so spelling,
// case and spaces all matter.
constexpr PresetChange kSoulTweak[] = {
    changeValue("echo", 0.06f), changeChoice("echotime", "1/4"), changeValue("echofeedback", 0.15f)};
constexpr PresetChange kSundayTweak[] = {changeValue("power", 0.8f)};
// Where the preset has variants, a tweak goes into the base settings and the row's variant is
// applied afterwards, so a field that both write ends up with the variant's value.
constexpr PresetChange kAahPadTweak[] = {
    changeChoice("style", "CINEMATIC"), changeValue("people", 16.0f),  changeChoice("choir", "MIXED CHOIR"),
    changeChoice("formation", "WALL"),  changeValue("echo", 0.07f),    changeChoice("echotime", "1/4 DOTTED"),
    changeValue("echofeedback", 0.25f)};
constexpr PresetChange kMensChorusTweak[] = {changeValue("power", 0.7f)};
constexpr PresetChange kOperaTweak[] = {
    changeValue("power", 0.9f), changeValue("vibrato", 1.0f), changeChoice("tone", "OPERATIC")};
constexpr PresetChange kHeavenTweak[] = {changeChoice("singon", "OOH"), changeValue("echo", 0.06f),
                                         changeChoice("echotime", "1/2"), changeValue("echofeedback", 0.25f)};
constexpr PresetChange kUnderworldTweak[] = {changeChoice("suboctave", "A FEW"), changeValue("echo", 0.05f),
                                             changeChoice("echotime", "1/2"), changeValue("echofeedback", 0.2f)};
constexpr PresetChange kStadiumTweak[] = {
    changeValue("echo", 0.12f), changeChoice("echotime", "1/4"), changeValue("echofeedback", 0.1f)};

// Index = catalogue row.
constexpr std::span<const PresetChange> kTweakChanges[] = {
    kPopStackTweak, kSoulTweak, kSundayTweak, kAahPadTweak, {}, {}, {}, kMensChorusTweak, {}, kOperaTweak,
    {}, {}, {}, {}, kHeavenTweak, kUnderworldTweak, {}, kStadiumTweak, {}, {}};

// Catches a list missing at the end of the table, but not two lists in the wrong order. Inserting
// a row in the middle shifts every later position, and the runTweak numbers after it have to move
// too.
static_assert(std::size(kTweakChanges) == catalogueEntryCount);

// A SettingsTweak takes only the settings, so the row number is baked in as a template argument
// and each row gets a plain function of its own. The argument must equal the row's position: MEN'S
// CHORUS is the eighth row and uses 7. A row with a null tweak needs an empty list, or
// catalogueTweakChanges would report changes that are not applied.
template <std::size_t Row>
void runTweak(ChoirSettings& settings)
{
    applyPresetChanges(settings, kTweakChanges[Row]);
}

// A variant of -1 leaves the preset's default alone, while 0, as for STADIUM, selects the first
// one. The trim is added after the tweak has run, on top of whatever level the settings then hold.
constexpr CatalogueEntry kEntries[] = {
    {"POP & SOUL", "POP STACK", nullptr,
     "Six pop session singers stacked tight round the tune, close-miked, a light dotted-eighth echo behind them",
     -1, runTweak<0>, -1.6f},
    {"POP & SOUL", "70s SOUL", nullptr,
     "A soul backing group, mostly women, in close soul harmony with warm vibrato, a soft echo",
     -1, runTweak<1>, -1.7f},
    {"POP & SOUL", "SUNDAY", nullptr,
     "A gospel mass choir in rich gospel chords with 7ths and 9ths: chest voice, slides, loud and loose, a church",
     5, runTweak<2>, -0.7f},
    {"POP & SOUL", "AAH PAD", nullptr,
     "Sixteen voices on a soft \"aah\": the tune on top, two parts moving under it, a light echo",
     3, runTweak<3>, 0.0f},
    {"CHOIRS", "CHAMBER 8", nullptr, nullptr, -1, nullptr, -0.9f},
    {"CHOIRS", "ABBEY 24", nullptr, nullptr, -1, nullptr, 1.2f},
    {"CHOIRS", "WOMEN'S CHOIR", nullptr,
     "Women's choir (SSAA): first and second sopranos, first and second altos, all in women's registers, warm, "
     "natural vibrato, concert hall",
     -1, nullptr, -1.0f},
    {"CHOIRS", "MEN'S CHORUS", nullptr, nullptr, -1, runTweak<7>, 0.6f},
    {"CHOIRS", "CHILDREN'S CHOIR", nullptr, nullptr, -1, nullptr, 0.3f},
    {"CHOIRS", "OPERA CHORUS", nullptr,
     "A full opera chorus round the tune - a third above it, a third below, the basses an octave down - operatic "
     "tone, wide ringing vibrato, an opera house",
     3, runTweak<9>, -1.8f},
    {"SACRED", "TORVALUNE", nullptr,
     "Men and boys in organum - the tune with a fifth above it and a fourth below, the oldest harmony - straight "
     "tone, a stone torvalune",
     2, nullptr, -1.8f},
    {"SACRED", "GREGORIAN SCHOLA", nullptr, nullptr, -1, nullptr, -1.5f},
    {"SACRED", "CONGREGATION", nullptr, nullptr, -1, nullptr, 0.0f},
    {"CINEMATIC", "EPIC 64", nullptr, nullptr, -1, nullptr, 1.3f},
    {"CINEMATIC", "HEAVEN", nullptr,
     "Women on a soft \"ooh\" in open four-part chords, straight tone, a large hall and a light echo",
     3, runTweak<14>, 2.7f},
    {"CINEMATIC", "UNDERWORLD", nullptr,
     "Low men in dark chords with an octave below the basses, a light dark echo",
     3, runTweak<15>, 0.5f},
    {"CINEMATIC", "WHISPER CHOIR", "HUSH",
     "Breathy, whispered voices in wide, soft film chords, a large group",
     -1, nullptr, -1.7f},
    {"CROWD", "STADIUM", nullptr,
     "A stadium crowd chanting the line in unison and octaves, shouted and loose, the stadium's slapback",
     0, runTweak<17>, 1.6f},
    {"CROWD", "GANG VOCALS", nullptr, nullptr, -1, nullptr, 0.6f},
    {"CROWD", "TAVERN SINGALONG", nullptr, nullptr, -1, nullptr, 0.9f},
};

static_assert(std::size(kEntries) == catalogueEntryCount);

} // namespace

std::span<const CatalogueEntry> catalogueEntries() noexcept
{
    return kEntries;
}

// Row 20 and beyond give an empty span, and so does a valid row without a tweak such as 8, so a
// caller cannot tell the two apart by the result.
std::span<const PresetChange> catalogueTweakChanges(std::size_t row) noexcept
{
    if (row >= catalogueEntryCount)
        return {};
    return kTweakChanges[row];
}

} // namespace torvalune
