// Chord symbols and typed chord lists over any text, and the list laid out in time by
// chordsFromList. The first byte picks the seconds per chord and the timeline; the rest is the
// text.

#include "analysis/theory/ChordsForMelody.h"
#include "analysis/theory/MusicTheory.h"
#include "support/FuzzSupport.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

void checkChord(const torvalune::Chord& chord)
{
    FUZZ_CHECK(chord.root >= 0 && chord.root < 12);
    FUZZ_CHECK(chord.type < torvalune::kChordTypeCount);
    FUZZ_CHECK(chord.bass >= -1 && chord.bass < 12);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    using namespace torvalune;
    if (size == 0)
        return 0;
    const std::uint8_t choice = data[0];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);

    Chord chord;
    if (parseChordSymbol(text, chord))
    {
        checkChord(chord);
        // A chord's own name reads back as the same chord (a bass equal to the root is kept when
        // read but not named).
        Chord again;
        FUZZ_CHECK(parseChordSymbol(chordName(chord), again));
        FUZZ_CHECK(again.root == chord.root && again.type == chord.type);
        FUZZ_CHECK(again.bass == (chord.bass == chord.root ? -1 : chord.bass));
    }

    const std::vector<Chord> list = parseChordList(text);
    for (const Chord& c : list)
        checkChord(c);
    if (list.empty())
        return 0;

    constexpr double kRate = 48000.0;
    constexpr double kSecondsPerChord[] = {2.0, 0.5, 1e-3, 1e-9};
    const double secondsPerChord = kSecondsPerChord[choice & 3];
    // Short timelines, except the longest one a saved state holds when the chords are long.
    const std::int64_t length = (choice & 3) == 0 && (choice & 4) != 0 ? static_cast<std::int64_t>(4 * 3600 * kRate)
                                                                        : 1 + (choice >> 3) * 4801;
    const std::int64_t firstNoteStart = (static_cast<std::int64_t>(choice) * 7919) % (length + 1);
    const std::vector<ChordEvent> events = chordsFromList(list, secondsPerChord, length, kRate, firstNoteStart);
    FUZZ_CHECK(!events.empty() || firstNoteStart >= length);
    FUZZ_CHECK(events.size() <= kMaxChordListEvents);
    for (std::size_t i = 0; i < events.size(); ++i)
    {
        FUZZ_CHECK(events[i].start < events[i].end);
        FUZZ_CHECK(i == 0 ? events[i].start == 0 : events[i].start == events[i - 1].end);
        checkChord(events[i].chord);
    }
    FUZZ_CHECK(events.empty() || events.back().end == length);
    return 0;
}
