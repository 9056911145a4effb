// The host parameters, in host order. The order is also the order of the per-block setter calls,
// and the ids are stored in saved host states and saved choirs: ids, ranges and defaults are
// fixed once released.

#include "settings/ParameterAccessors.h"
#include "settings/ParameterSpec.h"

#include <cstddef>
#include <iterator>
#include <type_traits>
#include <utility>

namespace torvalune {
namespace {

using namespace parameter_access;
using K = ParameterKind;
using CS = ChoirSettings;
using SS = SectionSettings;

// ---- Row builders -------------------------------------------------------------------------------

template <class A>
constexpr ParameterSpec makeRow(const char* id, const char* name, K kind, float lo, float hi, float def,
                                const char* const* choices, std::int32_t numChoices, bool interpolates,
                                const char* unit)
{
    // The initialiser is positional, so its order must follow the members of ParameterSpec;
    // swapping two floats would still compile. A::get and A::set become plain function pointers,
    // which ties the row to one field at compile time with no object behind it.
    return {id, name, kind, lo, hi, def, choices, numChoices, &A::get, &A::set, interpolates, unit};
}

// F names the field and Conversion how its stored form relates to the parameter. Plain stores the
// value as it is, Percent turns the "reverb" default of 100 into a stored 1.0, and MicLevel turns
// the "mainlevel" default of 0 dB into a gain of 1.0. The range and default are given in parameter
// units, not in the stored form. Interpolation is on unless the caller passes false, and the unit
// has to be spelled out to reach that argument.
template <class F, template <class> class Conversion = Plain>
constexpr ParameterSpec floatRow(const char* id, const char* name, float lo, float hi, float def,
                                 const char* unit = "", bool interpolates = true)
{
    return makeRow<Conversion<F>>(id, name, K::Float, lo, hi, def, nullptr, 0, interpolates, unit);
}

// Binds an i32 field with no offset. The row interpolates, and morphSettings rounds the blend
// before storing it: people going from 24 to 31 at an amount of 0.5 gives 27.5, which becomes 28.
template <class F>
constexpr ParameterSpec intRow(const char* id, const char* name, float lo, float hi, float def)
{
    // The unit is empty, so formatParameterValue gives a bare whole number such as "24".
    return makeRow<Whole<F>>(id, name, K::Int, lo, hi, def, nullptr, 0, true, "");
}

// Takes the default as 0 or 1, since the host deals in floats. Switch turns 0.5 and above into
// true on the way in, and NaN into false because the comparison fails.
template <class F>
constexpr ParameterSpec boolRow(const char* id, const char* name, float def)
{
    // With interpolation off, a morph takes the second record's state from an amount of 0.5 up
    // instead of passing fractions through the switch.
    return makeRow<Switch<F>>(id, name, K::Bool, 0.0f, 1.0f, def, nullptr, 0, false, "");
}

// u8 fields keep the low 8 bits; i32 fields hold the rounded value plus Offset.
template <class F, int Offset = 0, std::size_t N>
constexpr ParameterSpec choiceRow(const char* id, const char* name, const char* const (&choices)[N], float def)
{
    using Stored = std::remove_cvref_t<decltype(F::of(std::declval<CS&>()))>;
    // The selection below sends any type other than u8 to Whole, so without this check a float or
    // 16-bit field would compile and be converted silently. Field types other than these two are
    // refused here.
    static_assert(std::is_same_v<Stored, std::uint8_t> || std::is_same_v<Stored, std::int32_t>);
    // Byte has no offset, so one given for a u8 field would be dropped without notice. Negative
    // stored values also need the signed type: the -1 that "key" stores for Auto would turn into
    // 255 in a byte.
    static_assert(std::is_same_v<Stored, std::int32_t> || Offset == 0);
    using A = std::conditional_t<std::is_same_v<Stored, std::uint8_t>, Byte<F>, Whole<F, Offset>>;
    // N is deduced from the array, so the range follows the list: the 13 key names give a maximum
    // of 12. The row keeps a pointer to the array rather than a copy, so the array must outlive
    // the row; the lists below do, having static storage.
    return makeRow<A>(id, name, K::Choice, 0.0f, static_cast<float>(N - 1), def, choices,
                      static_cast<std::int32_t>(N), false, "");
}

// ---- Choice texts -------------------------------------------------------------------------------

constexpr const char* kModeChoices[] = {"FOLLOW", "ARRANGE", "MIDI"};
// A choice is known by its position, here 0 to 2, and not by its text. Inserting or reordering
// names in this or another list changes the meaning of values already saved, while rewording one
// changes just what is displayed.
constexpr const char* kSourceChoices[] = {"LIVE INPUT", "CAPTURED", "STEP (MIDI words)"};
// The "key" row uses an offset of -1, so Auto is stored as -1, C as 0 and B, choice 12, as 11. The
// getter subtracts the offset again: -1 - (-1) gives choice 0.
constexpr const char* kKeyChoices[] = {"Auto", "C", "C#", "D", "Eb", "E", "F", "F#", "G", "Ab", "A", "Bb", "B"};
// Choices run from 0 to 9. The "scale" row keeps the first record's value in a morph, as "key"
// does, so the two stay together.
constexpr const char* kScaleChoices[] = {
    "Major",  "Minor",    "Harmonic Minor",   "Dorian",           "Mixolydian",
    "Lydian", "Phrygian", "Major Pentatonic", "Minor Pentatonic", "Chromatic",
};
// Choices run from 0 to 13, and the row's default of 4 is CHURCH. Style is one of the fields moved
// by copyArrangementFields.
constexpr const char* kStyleChoices[] = {
    "GOSPEL", "CINEMATIC", "SOUL", "POP", "CHURCH", "ANGELIC", "DARK", "EPIC", "CHAMBER", "GANG",
    "GOSPEL 7THS & 9THS", "BARBERSHOP", "JAZZ CLOSE", "CHORD TRIO",
};
// The "melody" row uses an offset of -2: Auto is stored as -2, Nobody as -1, and Sopranos to
// Basses as 0 to 3. Those last four equal the indices of the section blocks, so the order here has
// to match the order of the blocks.
constexpr const char* kMelodyChoices[] = {
    "Auto (the harmony decides)", "Nobody (harmonise around me)", "Sopranos", "Altos", "Tenors", "Basses",
};
// The default of 1 selects AUTO, not the first entry.
constexpr const char* kDivisiChoices[] = {"OFF", "AUTO", "ON"};
// A morph leaves the take alone, so blending towards another record does not switch takes halfway.
constexpr const char* kTakeChoices[] = {"TAKE 1", "TAKE 2", "TAKE 3", "TAKE 4"};
// Not among the rows excluded from morphing, so this choice switches to the second record at 0.5.
constexpr const char* kVoiceSourceChoices[] = {"LEAD VOCAL", "CHOIR SINGERS"};
// Bound to vocalRegister under the id "register", with CHOIR RANGES, index 1, as the default. It
// belongs to the arrangement fields.
constexpr const char* kRegisterChoices[] = {"AROUND LEAD", "CHOIR RANGES"};
// Choices run from 0 to 10. Some of these names also occur among the morph targets, but at other
// positions: GANG VOCALS is 10 here and 13 there, so an index from one list must not be used in
// the other.
constexpr const char* kChoirChoices[] = {
    "MIXED CHOIR",  "GOSPEL",     "TORVALUNE",     "CHILDREN'S CHOIR", "WOMEN'S CHOIR", "MEN'S CHORUS",
    "POP BACKING",  "SOUL STACK", "CHAMBER CHOIR", "EPIC CHOIR",       "GANG VOCALS",
};
// The default of 0 is AUTO; the three explicit voices follow as 1 to 3.
constexpr const char* kLeadVoiceChoices[] = {"AUTO", "MAN", "WOMAN", "CHILD"};
// Choices run from 0 to 7. This is one choir-wide value, stored apart from the follow interval of
// each section, and copyArrangementFields carries both.
constexpr const char* kFollowStackChoices[] = {
    "CUSTOM (per section)", "THIRDS ABOVE & BELOW", "TRIAD ABOVE", "TRIAD BELOW",
    "SIXTHS",               "OCTAVES",              "POWER (5ths)", "UNISON DOUBLES",
};
// hostDefaultValue returns a literal 1 for "quality", so STUDIO must stay at index 1. The row's
// own default is 0, LIVE.
constexpr const char* kQualityChoices[] = {"LIVE", "STUDIO"};
// Choices run from 0 to 8. The formation is not interpolated: in a morph it jumps at 0.5, while
// neighbouring float rows such as spread and depth glide.
constexpr const char* kFormationChoices[] = {
    "CLASSICAL", "CINEMATIC", "GOSPEL", "CHAMBER", "WALL", "CIRCLE", "STADIUM", "ANGEL", "UNDERWORLD",
};
// REALISTIC is 0 and the default.
constexpr const char* kStageModeChoices[] = {"REALISTIC", "FREE"};
// Choices run from 0 to 5. In a morph the array type jumps at 0.5 while the microphone positions
// and spacings blend through the whole range.
constexpr const char* kMicTypeChoices[] = {"AB (spaced omni)", "ORTF", "XY", "Mid/Side", "Decca Tree", "Binaural"};
// The names the built-in presets are added with, in library order: choice n is preset n. A later
// renaming of a preset in the catalogue does not change these texts.
constexpr const char* kMorphTargetChoices[] = {
    "ABBEY 24",          "SUNDAY",              "HEAVEN",           "UNDERWORLD",       "70s SOUL",
    "STADIUM",           "WHISPER CHOIR",       "CHAMBER 8",        "POP STACK",        "EPIC 64",
    "TORVALUNE",         "CHILDREN'S CHOIR",    "MEN'S CHORUS",     "GANG VOCALS",      "WOMEN'S CHOIR",
    "OPERA CHORUS",      "BAROQUE CHORUS",      "RENAISSANCE CONSORT", "GREGORIAN SCHOLA", "NUNS' SCHOLA",
    "MEDITATIVE CHANT",  "CONGREGATION",        "CAROLERS",         "WELSH MALE CHOIR", "SOUTH AFRICAN CHOIR",
    "DALMATIAN KLAPA",   "CORSICAN TRIO",       "SEA SHANTY CREW",  "FILMI CHORUS",     "MAQAM CHORUS",
    "SALSA CORO",        "BLUEGRASS TRIO",      "BROADWAY ENSEMBLE", "VOCAL JAZZ GROUP", "TAVERN SINGALONG",
    "PROTEST MARCH",     "ARENA SINGALONG",     "BYZANTINE CHANT",  "GEORGIAN TRIO",    "BALKAN WOMEN",
    "NORDIC RITUAL",     "WESTERN CHANT",       "ORTHODOX BASSES",  "ARMY MEN'S CHOIR", "HUMMING CHORUS",
    "AAH PAD",           "OOH PAD",
};
// Shared by the four sections' follow-interval rows.
constexpr const char* kFollowChoices[] = {
    "Off",      "Unison", "Octave Up", "Octave Down", "3rd Up", "3rd Down", "4th Up", "4th Down",
    "5th Up",   "5th Down", "6th Up",  "6th Down",    "7th Up", "7th Down", "Custom",
};
// OFF is 0 and the default. The drone is part of the arrangement, unlike the sub-octave choice
// next to it in the table.
constexpr const char* kDroneChoices[] = {"OFF", "HOME NOTE", "HOME & FIFTH", "CHORD ROOTS"};
// OFF is 0 and the default, and a morph switches this row at 0.5.
constexpr const char* kSubOctaveChoices[] = {"OFF", "A FEW", "HALF THE BASSES"};
// NATURAL is 0 and the default.
constexpr const char* kToneChoices[] = {"NATURAL", "OPERATIC", "BELT", "OPEN CHEST", "NASAL"};
// WORDS is 0 and the default.
constexpr const char* kSingOnChoices[] = {"WORDS", "AAH", "OOH", "OH", "MM (HUM)"};
// Choices run from 0 to 10, with the echo entries starting at 5. The row is excluded from
// morphing, whereas "answer" itself does switch at 0.5.
constexpr const char* kAnswerTimeChoices[] = {
    "RIGHT AFTER", "NEXT BEAT", "NEXT BAR", "1 BAR LATER", "2 BARS LATER", "ECHO 1 WORD",
    "ECHO 1/8",    "ECHO 1/4",  "ECHO 1/2", "ECHO 1 BAR",  "ECHO 2 BARS",
};
// The default of 3 is 1/4. The list is in order of length, but a morph still jumps from one
// record's entry to the other's without passing through those between.
constexpr const char* kEchoTimeChoices[] = {"1/16", "1/8", "1/8 DOTTED", "1/4", "1/4 DOTTED", "1/2"};

// ---- Rows ---------------------------------------------------------------------------------------

// The 17 rows of one section block. P is the id prefix ("s", "a", "t", "b"), N the display-name
// prefix; only the follow-interval default differs between the blocks.
#define TORVALUNE_SECTION_ROWS(I, P, N, FOLLOW)                                                      \
    boolRow<SectionField<I, &SS::enabled>>(P "_enable", N " Enable", 1),                             \
    boolRow<SectionField<I, &SS::muted>>(P "_mute", N " Mute", 0),                                   \
    boolRow<SectionField<I, &SS::soloed>>(P "_solo", N " Solo", 0),                                  \
    intRow<SectionField<I, &SS::people>>(P "_people", N " People (0 = auto)", 0, 24, 0),             \
    floatRow<SectionField<I, &SS::levelDb>>(P "_level", N " Level", -60, 12, 0, "dB"),               \
    floatRow<SectionField<I, &SS::width>>(P "_width", N " Width", 0.2f, 3, 1, "x"),                  \
    floatRow<SectionField<I, &SS::posX>>(P "_posx", N " Position X", -12, 12, 0, "m"),               \
    floatRow<SectionField<I, &SS::posY>>(P "_posy", N " Position Y", -12, 20, 0, "m"),               \
    floatRow<SectionField<I, &SS::power>>(P "_power", N " Power", -1, 1, 0),                         \
    floatRow<SectionField<I, &SS::human>>(P "_human", N " Human", -1, 1, 0),                         \
    floatRow<SectionField<I, &SS::tightness>>(P "_tight", N " Tightness", -1, 1, 0),                 \
    floatRow<SectionField<I, &SS::vibrato>>(P "_vibrato", N " Vibrato", -1, 1, 0),                   \
    floatRow<SectionField<I, &SS::diction>>(P "_diction", N " Diction", -1, 1, 0),                   \
    floatRow<SectionField<I, &SS::formant>>(P "_formant", N " Formant", -1, 1, 0),                   \
    intRow<SectionField<I, &SS::octave>>(P "_octave", N " Octave", -1, 1, 0),                        \
    choiceRow<SectionField<I, &SS::follow>>(P "_follow", N " Follow Interval", kFollowChoices, FOLLOW), \
    intRow<SectionField<I, &SS::followCustom>>(P "_followcustom", N " Follow Custom Steps", -14, 14, 0)

// A row's position is its index for the host and for morphingRows. Within the section blocks it is
// 60 + 17 * section + row: "t_follow" is 60 + 34 + 15 = 109. A row added in the middle, or to the
// section macro, moves those after it, and a macro row adds four at once. Ids and names are string
// literals, so copies of a row can share their pointers.
constexpr ParameterSpec kRows[] = {
    // 0
    choiceRow<Field<&CS::mode>>("mode", "Mode", kModeChoices, 1),
    choiceRow<Field<&CS::source>>("source", "Lyric Source", kSourceChoices, 0),
    choiceRow<Field<&CS::key>, -1>("key", "Key", kKeyChoices, 0),
    choiceRow<Field<&CS::scale>>("scale", "Scale", kScaleChoices, 0),
    choiceRow<Field<&CS::style>>("style", "Arrangement Style", kStyleChoices, 4),
    choiceRow<Field<&CS::melody>, -2>("melody", "Melody Voice", kMelodyChoices, 0),
    boolRow<Field<&CS::followDiatonic>>("followdiatonic", "Follow Diatonic", 1),
    choiceRow<Field<&CS::divisi>>("divisi", "Divisi", kDivisiChoices, 1),
    floatRow<Field<&CS::unison>>("unison", "Unison Preference", 0, 1, 0),
    floatRow<Field<&CS::density>>("density", "Section Density", 0, 1, 1),
    // 10
    choiceRow<Field<&CS::take>>("take", "Rehearse Take", kTakeChoices, 0),
    boolRow<Field<&CS::midiFill>>("midifill", "MIDI Fill Sections", 1),
    intRow<Field<&CS::people>>("people", "People", 4, 64, 24),
    floatRow<Field<&CS::conductor>>("conductor", "Conductor", 0, 1, 0.5f),
    floatRow<Field<&CS::tightness>>("tightness", "Tightness", 0, 1, 0.65f),
    floatRow<Field<&CS::human>>("human", "Human", 0, 1, 0.6f),
    floatRow<Field<&CS::power>>("power", "Power", 0, 1, 0.5f),
    floatRow<Field<&CS::diction>>("diction", "Diction", 0, 1, 0.5f),
    floatRow<Field<&CS::vibrato>>("vibrato", "Vibrato", 0, 1, 0.5f),
    floatRow<Field<&CS::breath>>("breath", "Breath", 0, 1, 0.4f),
    // 20
    floatRow<Field<&CS::expression>>("expression", "Expression Follow", 0, 1, 0.8f),
    floatRow<Field<&CS::pitchFollow>>("pitchfollow", "Pitch Contour Follow", 0, 1, 0.35f),
    choiceRow<Field<&CS::voiceSource>>("voicesource", "Voice Source", kVoiceSourceChoices, 0),
    choiceRow<Field<&CS::vocalRegister>>("register", "Register", kRegisterChoices, 1),
    choiceRow<Field<&CS::choirType>>("choir", "Choir Type", kChoirChoices, 0),
    choiceRow<Field<&CS::leadVoice>>("leadvoice", "Lead Voice", kLeadVoiceChoices, 0),
    choiceRow<Field<&CS::followStack>>("followstack", "Harmony Stack", kFollowStackChoices, 0),
    choiceRow<Field<&CS::quality>>("quality", "Quality", kQualityChoices, 0),
    boolRow<Field<&CS::answer>>("answer", "Call & Response", 0),
    choiceRow<Field<&CS::formation>>("formation", "Formation", kFormationChoices, 0),
    // 30
    floatRow<Field<&CS::spread>>("spread", "Spread", 0, 1, 0.6f),
    floatRow<Field<&CS::depth>>("depth", "Depth", 0, 1, 0.3f),
    choiceRow<Field<&CS::stageMode>>("stagemode", "Stage Mode", kStageModeChoices, 0),
    floatRow<Field<&CS::roomSize>>("roomsize", "Room Size", 0, 1, 0.5f),
    floatRow<Field<&CS::roomAbsorb>>("roomabsorb", "Room Absorption", 0, 1, 0.4f),
    floatRow<Field<&CS::roomDiffusion>>("roomdiffusion", "Room Diffusion", 0, 1, 0.7f),
    floatRow<Field<&CS::reverbTime>>("reverbtime", "Reverb Time", 0.2f, 8, 2, "s"),
    floatRow<Field<&CS::roomEarly>>("roomearly", "Early Reflections", 0, 1.5f, 0.7f),
    floatRow<Field<&CS::roomLate>>("roomlate", "Late Reverb", 0, 1.5f, 0.6f),
    choiceRow<Field<&CS::micType>>("mictype", "Main Mic Array", kMicTypeChoices, 0),
    // 40
    floatRow<Field<&CS::mainX>>("mainx", "Main Mic X", -10, 10, 0, "m"),
    floatRow<Field<&CS::mainY>>("mainy", "Main Mic Y", -10, 12, 0, "m"),
    floatRow<Field<&CS::mainZ>>("mainz", "Main Mic Height", 1, 8, 3, "m"),
    floatRow<Field<&CS::mainSpacing>>("mainspacing", "Main Mic Spacing", 0.1f, 3, 0.6f, "m"),
    floatRow<Field<&CS::roomX>>("roomx", "Room Mic X", -10, 10, 0, "m"),
    floatRow<Field<&CS::roomY>>("roomy", "Room Mic Y", -30, 0, -8, "m"),
    floatRow<Field<&CS::roomZ>>("roomz", "Room Mic Height", 1, 12, 4.5f, "m"),
    floatRow<Field<&CS::roomSpacing>>("roomspacing", "Room Mic Spacing", 0.5f, 10, 4, "m"),
    floatRow<Field<&CS::closeDistance>>("closedist", "Close Mic Distance", 0.3f, 4, 1.2f, "m"),
    floatRow<Field<&CS::mainGain>, MicLevel>("mainlevel", "Main Mic Level", -60, 12, 0, "dB"),
    // 50
    floatRow<Field<&CS::closeGain>, MicLevel>("closelevel", "Close Mic Level", -60, 12, -9, "dB"),
    floatRow<Field<&CS::roomGain>, MicLevel>("roomlevel", "Room Mic Level", -60, 12, -6, "dB"),
    floatRow<Field<&CS::reverb>, Percent>("reverb", "Reverb", 0, 150, 100, "%"),
    floatRow<Field<&CS::dryLevelDb>>("drylevel", "Lead Vocal Level", -60, 6, 0, "dB"),
    floatRow<Field<&CS::choirLevelDb>>("choirlevel", "Choir Level", -60, 12, 0, "dB"),
    floatRow<Field<&CS::blend>>("blend", "Lead / Choir Blend", 0, 1, 0.5f),
    floatRow<Field<&CS::body>>("body", "Section Body Layer", 0, 1, 0),
    floatRow<Field<&CS::outGainDb>>("outgain", "Output Gain", -24, 12, 0, "dB"),
    choiceRow<Field<&CS::morphTarget>>("morphtarget", "Morph Target", kMorphTargetChoices, 0),
    // The morph amount itself is never morphed.
    floatRow<Field<&CS::morph>>("morph", "Morph Amount", 0, 1, 0, "", false),
    // 60 to 127: soprano, alto, tenor and bass blocks; follow defaults 3rd Up, Unison, 3rd Down,
    // Octave Down.
    TORVALUNE_SECTION_ROWS(0, "s", "Soprano", 4),
    TORVALUNE_SECTION_ROWS(1, "a", "Alto", 1),
    TORVALUNE_SECTION_ROWS(2, "t", "Tenor", 5),
    TORVALUNE_SECTION_ROWS(3, "b", "Bass", 3),
    // 128
    choiceRow<Field<&CS::drone>>("drone", "Drone", kDroneChoices, 0),
    choiceRow<Field<&CS::subOctave>>("suboctave", "Sub-Octave Basses", kSubOctaveChoices, 0),
    choiceRow<Field<&CS::tone>>("tone", "Tone", kToneChoices, 0),
    choiceRow<Field<&CS::singOn>>("singon", "Sing On", kSingOnChoices, 0),
    floatRow<Field<&CS::stageSize>>("stagesize", "Close / Spread Out", 0, 1, 0.5f),
    floatRow<Field<&CS::leadX>>("leadx", "Lead Position X", -20, 20, 0, "m"),
    floatRow<Field<&CS::leadY>>("leady", "Lead Position Y", -20, 40, 0, "m"),
    boolRow<Field<&CS::bypass>>("bypass", "Bypass Choir", 0),
    boolRow<Field<&CS::leadMute>>("leadmute", "Lead Vocal Mute", 0),
    boolRow<Field<&CS::leadSolo>>("leadsolo", "Lead Vocal Solo", 0),
    // 138
    choiceRow<Field<&CS::answerTime>>("answertime", "Response Timing", kAnswerTimeChoices, 0),
    boolRow<Field<&CS::copyRuns>>("copyruns", "Copy the Lead's Runs", 0),
    floatRow<Field<&CS::echo>>("echo", "Echo", 0, 1, 0),
    choiceRow<Field<&CS::echoTime>>("echotime", "Echo Time", kEchoTimeChoices, 3),
    floatRow<Field<&CS::echoFeedback>>("echofeedback", "Echo Feedback", 0, 0.85f, 0.3f),
};

#undef TORVALUNE_SECTION_ROWS

// The array takes its size from its rows, so a row added or lost without changing parameterCount
// stops the build. Otherwise the morph loops, which end at parameterCount, would skip the surplus
// rows. The check covers the count, not the order.
static_assert(std::size(kRows) == parameterCount);

} // namespace

// Each call allocates a new vector, which belongs to the caller. Pointers from findParameterSpec
// refer to the shared table and not to such a copy.
std::vector<ParameterSpec> buildParameterSpecs()
{
    // The rows are copied shallowly: texts, choice lists and accessors remain the static ones, so
    // a copy needs no clean-up of its own.
    return std::vector<ParameterSpec>(std::begin(kRows), std::end(kRows));
}

} // namespace torvalune
