/*
 * Pins what goes into the 64-bit prerender key: the stored fingerprint of a captured performance,
 * part of the choir settings and the name of a singer bank. Two tables of one-field edits divide
 * the settings: an edit from the first must give a new key, an edit from the second must leave the
 * key as it was. The fingerprint is rebuilt by hand with the hash-combining helpers, so a change
 * in the order or encoding of its parts shows up. The last test wants the same key on another
 * thread and no heap allocation while computing it.
 */
#include "engine/prerender/PrerenderKey.h"

#include "analysis/CapturedPerformance.h"
#include "banks/SingerSourceBank.h"
#include "settings/ChoirSettings.h"
#include "settings/HashCombine.h"
#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>
#include <thread>

namespace torvalune {
namespace {

// Builds a small performance with one phoneme, one note and one segment, the segment in the second
// take only. The fingerprint is an ordinary stored field that does not follow later edits, so it
// is computed last, when everything it reads is in place.
CapturedPerformance samplePerformance()
{
    CapturedPerformance p;
    p.hostStart = 48000;
    p.analysis.length = 96000;
    PhonemeEvent e;
    e.phoneme = 4;
    e.start = 100;
    e.duration = 2000;
    p.analysis.events.push_back(e);
    SungNote n;
    n.start = 100;
    n.length = 4000;
    n.pitch = 62;
    p.analysis.notes.push_back(n);
    TakeSegment s;
    s.start = 100;
    s.voicing = {74, 69, 62, 50};
    p.takes[1].segments.push_back(s);
    p.fingerprint = performanceFingerprint(p);
    return p;
}

// Moves a float to its next representable neighbour, for example 0.5 to about 0.50000006. A key
// that rounded or quantised its floats would miss such a step. The direction is upward for values
// below 1e9.
float nextUp(float v) { return std::nextafter(v, 1e9f); }

// Every setting that changes what is sung changes the key, floats down to the last bit.
TEST(PrerenderKey, ChangesWithEveryKeyedField)
{
    const CapturedPerformance perf = samplePerformance();
    const ChoirSettings base;
    // The cast states which overload is meant, since the function is also called here with a
    // string and with an optional string view.
    const std::uint64_t baseKey = prerenderKey(perf, base, static_cast<const SingerSourceBank*>(nullptr));
    // Each entry has to leave its field different from the default. Flips such as seed ^= 1 or 1 -
    // voiceSource do so by construction, while fixed values such as mode = 2 depend on the default
    // being something else. The last entry covers signed zero: 0.0f and -0.0f compare equal but
    // differ in their bits, so where the section power defaults to zero only a key over the bits
    // can tell them apart.
    const std::vector<std::pair<const char*, std::function<void(ChoirSettings&)>>> changes = {
        {"seed", [](ChoirSettings& s) { s.seed ^= 1; }},
        {"mode", [](ChoirSettings& s) { s.mode = 2; }},
        {"take", [](ChoirSettings& s) { s.take = 3; }},
        {"people", [](ChoirSettings& s) { s.people += 1; }},
        {"conductor", [](ChoirSettings& s) { s.conductor = nextUp(s.conductor); }},
        {"tightness", [](ChoirSettings& s) { s.tightness = nextUp(s.tightness); }},
        {"human", [](ChoirSettings& s) { s.human = nextUp(s.human); }},
        {"power", [](ChoirSettings& s) { s.power = nextUp(s.power); }},
        {"diction", [](ChoirSettings& s) { s.diction = nextUp(s.diction); }},
        {"vibrato", [](ChoirSettings& s) { s.vibrato = nextUp(s.vibrato); }},
        {"breath", [](ChoirSettings& s) { s.breath = nextUp(s.breath); }},
        {"expression", [](ChoirSettings& s) { s.expression = nextUp(s.expression); }},
        {"pitchfollow", [](ChoirSettings& s) { s.pitchFollow = nextUp(s.pitchFollow); }},
        {"divisi", [](ChoirSettings& s) { s.divisi = 2; }},
        {"density", [](ChoirSettings& s) { s.density = nextUp(s.density); }},
        {"unison", [](ChoirSettings& s) { s.unison = nextUp(s.unison); }},
        {"key", [](ChoirSettings& s) { s.key = 5; }},
        {"scale", [](ChoirSettings& s) { s.scale = 3; }},
        {"style", [](ChoirSettings& s) { s.style = 9; }},
        {"melody", [](ChoirSettings& s) { s.melody = 1; }},
        {"followdiatonic", [](ChoirSettings& s) { s.followDiatonic = !s.followDiatonic; }},
        {"voicesource", [](ChoirSettings& s) { s.voiceSource = 1 - s.voiceSource; }},
        {"register", [](ChoirSettings& s) { s.vocalRegister = 1 - s.vocalRegister; }},
        {"choir", [](ChoirSettings& s) { s.choirType = 7; }},
        {"leadvoice", [](ChoirSettings& s) { s.leadVoice = 3; }},
        {"followstack", [](ChoirSettings& s) { s.followStack = 5; }},
        {"answer", [](ChoirSettings& s) { s.answer = !s.answer; }},
        {"drone", [](ChoirSettings& s) { s.drone = 1; }},
        {"suboctave", [](ChoirSettings& s) { s.subOctave = 2; }},
        {"tone", [](ChoirSettings& s) { s.tone = 1; }},
        {"singon", [](ChoirSettings& s) { s.singOn = 1; }},
        {"s_enable", [](ChoirSettings& s) { s.sections[0].enabled = !s.sections[0].enabled; }},
        {"a_people", [](ChoirSettings& s) { s.sections[1].people = 9; }},
        {"t_power", [](ChoirSettings& s) { s.sections[2].power = nextUp(s.sections[2].power); }},
        {"b_human", [](ChoirSettings& s) { s.sections[3].human = nextUp(s.sections[3].human); }},
        {"s_tight", [](ChoirSettings& s) { s.sections[0].tightness = nextUp(s.sections[0].tightness); }},
        {"a_vibrato", [](ChoirSettings& s) { s.sections[1].vibrato = nextUp(s.sections[1].vibrato); }},
        {"t_diction", [](ChoirSettings& s) { s.sections[2].diction = nextUp(s.sections[2].diction); }},
        {"b_formant", [](ChoirSettings& s) { s.sections[3].formant = nextUp(s.sections[3].formant); }},
        {"s_octave", [](ChoirSettings& s) { s.sections[0].octave = -1; }},
        {"a_follow", [](ChoirSettings& s) { s.sections[1].follow = 4; }},
        {"b_followcustom", [](ChoirSettings& s) { s.sections[3].followCustom = -3; }},
        {"-0 is not 0", [](ChoirSettings& s) { s.sections[0].power = s.sections[0].power == 0.0f ? -0.0f : 0.0f; }},
    };
    for (const auto& [name, change] : changes)
    {
        // A fresh copy for each entry keeps the edits apart, so a failure names exactly the field
        // that was missed.
        ChoirSettings s = base;
        change(s);
        EXPECT_NE(prerenderKey(perf, s, static_cast<const SingerSourceBank*>(nullptr)), baseKey) << name;
    }
}

// Sections are split between the two tables: people, power or octave of a section count, while its
// level, width, position, mute and solo do not. The answer switch likewise counts and answerTime
// does not. Section settings therefore cannot be hashed as one block.
TEST(PrerenderKey, IgnoresSourceQualityMixAndStage)
{
    const CapturedPerformance perf = samplePerformance();
    const ChoirSettings base;
    const std::uint64_t baseKey = prerenderKey(perf, base, static_cast<const SingerSourceBank*>(nullptr));
    // An entry equal to the default would pass here without testing anything, so check these
    // values again whenever a default changes.
    const std::vector<std::pair<const char*, std::function<void(ChoirSettings&)>>> changes = {
        {"source", [](ChoirSettings& s) { s.source = 2; }},
        {"midifill", [](ChoirSettings& s) { s.midiFill = !s.midiFill; }},
        {"quality", [](ChoirSettings& s) { s.quality = 1 - s.quality; }},
        {"s_level", [](ChoirSettings& s) { s.sections[0].levelDb -= 3.0f; }},
        {"a_width", [](ChoirSettings& s) { s.sections[1].width = 2.5f; }},
        {"t_posx", [](ChoirSettings& s) { s.sections[2].posX = 1.0f; }},
        {"b_posy", [](ChoirSettings& s) { s.sections[3].posY = 1.0f; }},
        {"s_mute", [](ChoirSettings& s) { s.sections[0].muted = !s.sections[0].muted; }},
        {"a_solo", [](ChoirSettings& s) { s.sections[1].soloed = !s.sections[1].soloed; }},
        {"formation", [](ChoirSettings& s) { s.formation = 4; }},
        {"roomsize", [](ChoirSettings& s) { s.roomSize = nextUp(s.roomSize); }},
        {"reverb", [](ChoirSettings& s) { s.reverb = 0.3f; }},
        {"outgain", [](ChoirSettings& s) { s.outGainDb = -6.0f; }},
        {"answertime", [](ChoirSettings& s) { s.answerTime = 4; }},
    };
    for (const auto& [name, change] : changes)
    {
        ChoirSettings s = base;
        change(s);
        EXPECT_EQ(prerenderKey(perf, s, static_cast<const SingerSourceBank*>(nullptr)), baseKey) << name;
    }
}

TEST(PrerenderKey, BankEntersByNameOnly)
{
    const CapturedPerformance perf = samplePerformance();
    const ChoirSettings settings;
    // The banks share a name and differ in their description, so equal keys show that the
    // description stays out. The same name given as a plain string must lead to the same key as
    // the bank that carries it.
    SingerSourceBank a, b;
    a.name = b.name = "Choir One";
    b.description = "another bank of the same name";
    const std::uint64_t none = prerenderKey(perf, settings, static_cast<const SingerSourceBank*>(nullptr));
    EXPECT_EQ(prerenderKey(perf, settings, &a), prerenderKey(perf, settings, &b));
    EXPECT_EQ(prerenderKey(perf, settings, &a), prerenderKey(perf, settings, std::string("Choir One")));
    EXPECT_EQ(prerenderKey(perf, settings, std::optional<std::string_view>()), none);
    EXPECT_NE(prerenderKey(perf, settings, &a), none);
    // Name bytes fold after the settings: an empty name is the same as none.
    SingerSourceBank unnamed;
    EXPECT_EQ(prerenderKey(perf, settings, &unnamed), none);
    // The rename has to come after the equality checks, which need both banks to carry the same
    // name.
    b.name = "Choir Two";
    EXPECT_NE(prerenderKey(perf, settings, &a), prerenderKey(perf, settings, &b));
}

TEST(PrerenderKey, FingerprintOfTheBarePerformanceAndItsParts)
{
    CapturedPerformance empty;
    empty.hostStart = 1234;
    empty.analysis.length = 5678;
    // Without events, notes and segments only the start value, the host start and the analysis
    // length remain. The cases below keep those two at the end, after everything the lists
    // contribute.
    EXPECT_EQ(performanceFingerprint(empty), hashCombine3(0x50455246, 1234, 5678));

    // A segment without notes enters its four notes as -1 + 200 = 199, each after the start.
    CapturedPerformance silentSegment = empty;
    TakeSegment segment;
    segment.start = 77;
    silentSegment.takes[2].segments.push_back(segment);
    std::uint64_t h = 0x50455246;
    // The start is folded in again for each of the four sections, so the sequence is 77, 199, 77,
    // 199 and so on, not 77 once followed by four notes.
    for (int section = 0; section < 4; ++section)
        h = hashCombine(hashCombine(h, 77), 199);
    EXPECT_EQ(performanceFingerprint(silentSegment), hashCombine3(h, 1234, 5678));

    // A negative start enters sign-extended, a note pitch + 1000 in int32.
    CapturedPerformance noted = empty;
    SungNote note;
    note.start = -3;
    note.length = 10;
    note.pitch = -1000;
    noted.analysis.notes.push_back(note);
    // ~2 in 64 bits is the two's complement pattern of -3, which is what sign extension of the
    // start gives. The pitch enters as -1000 + 1000 = 0 and the length as 10.
    const std::uint64_t withNote = hashCombine(hashCombine3(0x50455246, ~std::uint64_t{2}, 10), 0);
    EXPECT_EQ(performanceFingerprint(noted), hashCombine3(withNote, 1234, 5678));

    // Moving the host start moves the fingerprint and with it the key.
    const CapturedPerformance perf = samplePerformance();
    CapturedPerformance moved = perf;
    moved.hostStart += 1;
    // The copy still carries the old fingerprint after the edit, so it is computed again before
    // the keys are compared.
    moved.fingerprint = performanceFingerprint(moved);
    EXPECT_NE(moved.fingerprint, perf.fingerprint);
    EXPECT_NE(prerenderKey(moved, ChoirSettings(), std::optional<std::string_view>()),
              prerenderKey(perf, ChoirSettings(), std::optional<std::string_view>()));
}

TEST(PrerenderKey, SameOnEveryThreadWithoutAllocating)
{
    const CapturedPerformance perf = samplePerformance();
    ChoirSettings settings;
    settings.tone = 2;
    SingerSourceBank bank;
    // The name is too long for the string's internal buffer, so a std::string copy made while
    // computing the key would need the heap and be counted. It is assigned before the counting
    // scope opens, because this assignment allocates too.
    bank.name = "A rather long bank name that no small-string buffer holds";
    std::uint64_t here = 0;
    {
        // The inner block ends the counting before the thread is created, since starting a thread
        // may allocate by itself.
        test::AllocationScope scope;
        here = prerenderKey(perf, settings, &bank);
        EXPECT_EQ(scope.allocations(), 0u);
    }
    std::uint64_t there = 0;
    std::thread other([&] { there = prerenderKey(perf, settings, &bank); });
    // Joining first makes the read of the result free of a data race and keeps the captured locals
    // alive for as long as the thread uses them.
    other.join();
    EXPECT_EQ(here, there);
}

} // namespace
} // namespace torvalune
