// The choir types in "choir" choice order. Voice kinds: 0 woman, 1 man, 2 child. A section with
// level 0 does not exist in that type.

#include "settings/styles/ChoirTypeInfo.h"

#include <iterator>

namespace torvalune {
namespace {

// Short names for ChoirTypeSection::voiceKind, so that each section in the table below fits in a
// few columns. The numbers are the same coding StudioPart::kind uses, so they can't be renumbered
// here alone. A section with level 0 still carries a kind, as the "-" rows do.
constexpr std::uint8_t W = 0; // woman
constexpr std::uint8_t M = 1; // man
constexpr std::uint8_t C = 2; // child

// Fields after the sections: vibratoScale, loosenessOffset, powerOffset, breathOffset,
// driftOffset, chestOffset, dictionOffset, shout.
constexpr ChoirTypeInfo kChoirTypes[] = {
    {"MIXED CHOIR",
     "Women on soprano and alto, men on tenor and bass: the classic SATB concert choir",
     {{"Sopranos", W, 1.0f, 62, 79}, {"Altos", W, 1.0f, 55, 72}, {"Tenors", M, 1.0f, 48, 67}, {"Basses", M, 1.0f, 41, 60}},
     1.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f, 0.0f},
    {"GOSPEL",
     "A mass choir in three parts (women soprano and alto, men high tenor), chest voice, slides, wide vibrato, loose and loud",
     {{"Sopranos", W, 1.0f, 64, 79}, {"Altos", W, 1.1f, 57, 74}, {"Tenors", M, 0.9f, 52, 69}, {"Basses", M, 0.0f, 41, 60}},
     1.45f, 0.15f, 0.25f, 0.05f, 0.25f, 0.4f, 0.1f, 0.0f},
    {"TORVALUNE",
     "Boy trebles on the top line, men on alto (countertenor), tenor and bass: pure, straight, precise",
     {{"Trebles", C, 2.4f, 64, 81}, {"Altos (men)", M, 0.8f, 55, 72}, {"Tenors", M, 0.8f, 48, 67}, {"Basses", M, 1.0f, 41, 60}},
     0.15f, -0.2f, -0.1f, 0.0f, -0.1f, -0.2f, 0.1f, 0.0f},
    {"CHILDREN'S CHOIR",
     "Girls and boys in three equal-voice parts, most of them on the top line: light, bright, straight, a little loose",
     {{"Sopranos", C, 1.4f, 64, 79}, {"Second sopranos", C, 1.0f, 60, 76}, {"Altos", C, 0.8f, 57, 72}, {"-", C, 0.0f, 55, 70}},
     0.25f, 0.12f, -0.2f, 0.15f, 0.35f, 0.0f, 0.0f, 0.0f},
    {"WOMEN'S CHOIR",
     "Four women's parts (SSAA)",
     {{"Soprano 1", W, 1.0f, 65, 81}, {"Soprano 2", W, 1.0f, 62, 77}, {"Alto 1", W, 1.0f, 60, 76}, {"Alto 2", W, 0.9f, 57, 72}},
     0.7f, 0.0f, -0.05f, 0.05f, 0.0f, 0.0f, 0.0f, 0.0f},
    {"MEN'S CHORUS",
     "Four men's parts (TTBB): first and second tenors, baritones, basses",
     {{"Tenor 1", M, 1.0f, 52, 69}, {"Tenor 2", M, 1.0f, 48, 66}, {"Baritones", M, 1.0f, 45, 62}, {"Basses", M, 1.1f, 40, 58}},
     0.8f, 0.0f, 0.1f, 0.0f, 0.0f, 0.1f, 0.0f, 0.0f},
    {"POP BACKING",
     "A handful of session singers, women and men, tight and close-miked, straight tone",
     {{"High", W, 1.0f, 62, 77}, {"Middle", W, 1.0f, 57, 72}, {"Low", M, 1.0f, 50, 67}, {"-", M, 0.0f, 43, 60}},
     0.3f, -0.2f, 0.0f, 0.0f, -0.1f, 0.2f, 0.15f, 0.0f},
    {"SOUL STACK",
     "Close three-part soul harmony, mostly women, warm vibrato",
     {{"High", W, 1.0f, 64, 79}, {"Middle", W, 1.0f, 58, 74}, {"Low", M, 0.8f, 52, 68}, {"-", M, 0.0f, 43, 60}},
     0.9f, -0.05f, 0.1f, 0.05f, 0.1f, 0.25f, 0.05f, 0.0f},
    {"CHAMBER CHOIR",
     "A dozen trained singers, women and men, precise and transparent",
     {{"Sopranos", W, 1.0f, 62, 79}, {"Altos", W, 1.0f, 55, 72}, {"Tenors", M, 1.0f, 48, 67}, {"Basses", M, 1.0f, 41, 60}},
     0.5f, -0.2f, -0.05f, 0.0f, -0.05f, 0.0f, 0.1f, 0.0f},
    {"EPIC CHOIR",
     "A mass choir for film: dozens of women and men, heavy low end, powerful",
     {{"Sopranos", W, 0.9f, 62, 81}, {"Altos", W, 0.8f, 55, 72}, {"Tenors", M, 1.0f, 48, 69}, {"Basses", M, 1.3f, 40, 60}},
     0.9f, 0.05f, 0.2f, 0.0f, 0.1f, 0.2f, 0.0f, 0.0f},
    {"GANG VOCALS",
     "A crowd of women and men shouting the line together: unison and octaves, chest voice, loose, no vibrato, punchy",
     {{"Women", W, 0.9f, 55, 72}, {"Men", M, 1.1f, 47, 64}, {"More men", M, 1.1f, 45, 62}, {"Low men", M, 0.35f, 43, 60}},
     0.05f, 0.3f, 0.45f, -0.1f, 0.6f, 0.6f, 0.3f, 1.0f},
};

// The array takes its size from its rows, so a row added or removed without changing
// choirTypeCount stops the build here. choirTypeInfo depends on this, because it bounds its index
// by choirTypeCount and not by the array itself.
static_assert(std::size(kChoirTypes) == choirTypeCount);

// Per type, in the same order.
constexpr float kPopVoicePreference[] = {0.25f, 1.0f, 0.0f, 0.0f, 0.25f, 0.25f, 1.0f, 1.0f, 0.0f, 0.0f, 0.75f};

// Checks the length only. Values pair with kChoirTypes by position, for example index 1 (GOSPEL)
// with 1.0 and index 10 (GANG VOCALS) with 0.75, so reordering the types without reordering these
// values would still compile but give types the wrong preference.
static_assert(std::size(kPopVoicePreference) == choirTypeCount);

} // namespace

// The reference points into a constexpr table with static storage, so it stays valid for the whole
// run and, unlike choirStyle, needs no first call to build anything.
const ChoirTypeInfo& choirTypeInfo(std::uint8_t type) noexcept
{
    // The index is unsigned, so one upper check is enough: 10 reads row 10, while 11 and 255 both
    // fall back to row 10.
    return kChoirTypes[type < choirTypeCount ? type : choirTypeCount - 1];
}

// Out-of-range input is handled differently from choirTypeInfo: type 11 gets the GANG VOCALS row
// there, but 0 here and not that row's 0.75.
float popVoicePreference(std::uint8_t type) noexcept
{
    // The range test comes before the lookup, so an index past the end never reads the array.
    return type < choirTypeCount ? kPopVoicePreference[type] : 0.0f;
}

} // namespace torvalune
