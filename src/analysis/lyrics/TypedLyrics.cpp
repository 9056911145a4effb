/*
 * Turns typed lyrics into timed phoneme events, either laid over a sung analysis or built from
 * nothing. Both routes get their syllables from lyricsToSyllables, edit the analysis's event list,
 * then call rebuildPhrases to derive syllable records before attaching the typed text by index. On
 * a sung analysis, syllables are handled from last to first: detected events are relabelled in
 * place, and missing consonants borrow time from a neighbour, so the overall timeline keeps its
 * length. The text-only route instead walks a running write position forward and appends events
 * end to end. Event indices held by syllable records go stale once something is inserted, which
 * dictates much of the ordering here.
 */
#include "analysis/lyrics/TypedLyrics.h"

#include "analysis/lyrics/Lyrics.h"
#include "settings/PhonemeTable.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

namespace {

// Tested against the amount actually taken, so a request below 32 samples can never borrow time: a
// wanted duration of 20 gives a take of 20 and a zero-length event.
constexpr std::int32_t kMinInsertSamples = 32;

std::uint8_t classByte(std::uint8_t phoneme) noexcept
{
    return static_cast<std::uint8_t>(phonemeInfo(phoneme).phonemeClass);
}

bool isStopOrAffricate(std::uint8_t phoneme) noexcept
{
    const PhonemeClass c = phonemeInfo(phoneme).phonemeClass;
    return c == PhonemeClass::VoicedStop || c == PhonemeClass::Stop || c == PhonemeClass::Affricate;
}

// Changes only what the event is called, not when it sounds: start, duration, strength and
// syllableRole stay as detected.
void relabel(PhonemeEvent& e, std::uint8_t phoneme) noexcept
{
    e.phoneme = phoneme;
    e.phonemeClass = classByte(phoneme);
    e.fromLyrics = 1;
    e.confidence = 1.0f;
}

} // namespace

void appendPhonemeEvent(VocalAnalysis& analysis, std::uint8_t phoneme, std::int64_t start,
                        std::int32_t duration, std::uint8_t syllableRole)
{
    PhonemeEvent e{};
    e.index = -1;
    e.phoneme = phoneme;
    e.phonemeClass = classByte(phoneme);
    e.syllableRole = syllableRole;
    e.fromLyrics = 1;
    e.start = start;
    e.duration = duration;
    e.strength = 0.8f;
    e.confidence = 1.0f;
    e.f1 = e.f2 = e.f3 = 0.0f;
    // Index, syllable and phrase are left at -1 because they depend on the finished list; the
    // caller here runs rebuildPhrases after its last append.
    e.syllable = -1;
    e.phrase = -1;
    analysis.events.push_back(e);
}

std::size_t insertPhonemeEvent(std::vector<PhonemeEvent>& events, std::size_t position,
                               std::uint8_t phoneme, std::int32_t wantedDuration)
{
    position = std::min(position, events.size());

    PhonemeEvent e{};
    e.index = -1;
    e.phoneme = phoneme;
    e.phonemeClass = classByte(phoneme);
    e.syllableRole = 0;
    e.fromLyrics = 1;
    e.strength = 0.7f;
    e.confidence = 1.0f;
    e.f1 = e.f2 = e.f3 = 0.0f;
    e.syllable = -1;
    e.phrase = -1;

    bool placed = false;
    if (position > 0)
    {
        PhonemeEvent& before = events[position - 1];
        const std::uint8_t c = before.phonemeClass;
        // Any other class gives 0.0, which skips this donor and leaves the event at the position
        // to pay.
        const double factor = c == 0 ? 0.85 : (c == 2 || c == 3) ? 0.35 : 0.0;
        if (factor > 0.0)
        {
            const std::int32_t take = std::min(
                static_cast<std::int32_t>(std::trunc(before.duration * factor)), wantedDuration);
            if (take >= kMinInsertSamples)
            {
                // Shortening first makes the new event start where its donor now ends. A silence
                // of 1000 samples with 300 wanted offers 850, gives 300, keeps 700, and the new
                // event starts 700 samples in.
                before.duration -= take;
                e.start = before.start + before.duration;
                e.duration = take;
                placed = true;
            }
        }
    }
    // Also reached when the event before was a possible donor but too short: a vowel of 80 samples
    // offers only 28, below the minimum.
    if (!placed && position < events.size())
    {
        PhonemeEvent& at = events[position];
        const std::int32_t take =
            std::min(static_cast<std::int32_t>(std::trunc(at.duration * 0.35)), wantedDuration);
        if (take >= kMinInsertSamples)
        {
            // The old start must be read before it moves; the donor gives up its beginning and
            // still ends at the same sample.
            e.start = at.start;
            at.start += take;
            at.duration -= take;
            e.duration = take;
            placed = true;
        }
    }
    // The phoneme is still recorded, at the point where it belongs, but takes no time from its
    // neighbours.
    if (!placed)
    {
        e.duration = 0;
        if (position < events.size())
            e.start = events[position].start;
        else if (!events.empty())
            e.start = events.back().start + events.back().duration;
        else
            e.start = 0;
    }
    // Indices at or after the position move up by one, and references into the vector may dangle,
    // so callers must fetch events again by index.
    events.insert(events.begin() + static_cast<std::ptrdiff_t>(position), e);
    return position;
}

void applyTypedWords(VocalAnalysis& analysis, const std::string& text)
{
    analysis.lyrics = text;
    const std::vector<PhoneticSyllable> typed = lyricsToSyllables(text);
    // Brings the syllable records' event indices in line with the current events before the loop
    // below relies on them.
    analysis.rebuildPhrases();

    const std::size_t n = std::min(analysis.syllables.size(), typed.size());
    const std::int64_t ms = static_cast<std::int64_t>(std::trunc(analysis.sampleRate * 0.001));
    // Asks for 80 % of the table duration in whole milliseconds. At 44100 Hz ms is 44, so a 50 ms
    // phoneme wants 40 * 44 = 1760 samples.
    const auto wanted = [ms](std::uint8_t phoneme) {
        const auto units = static_cast<std::int64_t>(std::trunc(phonemeInfo(phoneme).durationMs * 0.8));
        return static_cast<std::int32_t>(std::min<std::int64_t>(units * ms, INT32_MAX));
    };
    const std::int64_t borrowReach = static_cast<std::int64_t>(std::trunc(analysis.sampleRate * 0.02));

    // The syllable records keep the event indices of the first rebuild; going from the last
    // syllable to the first, inserted events only ever move events of syllables already done.
    std::vector<PhonemeEvent>& events = analysis.events;
    for (std::size_t k = n; k-- > 0;)
    {
        const Syllable& S = analysis.syllables[k];
        const PhoneticSyllable& T = typed[k];

        std::vector<std::int32_t> codaEvents;
        for (const PhonemeRef& ref : S.coda)
            codaEvents.push_back(ref.eventIndex);
        // With no detected coda, consonants that closely follow this vowel may have been counted
        // in the next syllable's onset. Only those beyond what the next typed onset needs are
        // borrowed, and only if that onset starts within 20 ms of the vowel's end.
        if (k + 1 < n && S.coda.empty())
        {
            const Syllable& next = analysis.syllables[k + 1];
            const std::size_t asked = typed[k + 1].onset.size();
            // The size test also keeps the unsigned subtraction below from wrapping.
            if (!next.onset.empty()
                && next.onset.front().start <= S.nucleusStart + S.nucleusDuration + borrowReach
                && next.onset.size() > asked)
            {
                // The next syllable, already done, relabelled its onset from the end, so the
                // leading ones are free. With three detected and one typed, entries 0 and 1 are
                // lent and entry 2 stays. Their indices still hold, because a surplus onset had
                // nothing inserted into it.
                for (std::size_t i = 0; i < next.onset.size() - asked; ++i)
                    codaEvents.push_back(next.onset[i].eventIndex);
            }
        }

        const std::size_t nucleus = static_cast<std::size_t>(S.nucleusEvent);

        // Coda: typed and detected consonants are matched from the end.
        const std::size_t c = codaEvents.size();
        const std::size_t t = T.coda.size();
        const std::size_t codaShared = std::min(c, t);
        // Relabelling comes before inserting, since the insertions below would shift these
        // indices. With one detected and three typed consonants, the detected one becomes the
        // third and the first two are inserted right after the nucleus.
        for (std::size_t i = 0; i < codaShared; ++i)
            relabel(events[static_cast<std::size_t>(codaEvents[c - codaShared + i])],
                    T.coda[t - codaShared + i]);
        for (std::size_t i = 0; i + codaShared < t; ++i)
            insertPhonemeEvent(events, nucleus + 1 + i, T.coda[i], wanted(T.coda[i]));

        // Fetched only after the coda insertions, which may reallocate the vector. The index
        // itself still holds because they went in behind the nucleus.
        PhonemeEvent& nucleusEvent = events[nucleus];
        relabel(nucleusEvent, T.nucleus);
        // relabel leaves the role alone, so the nucleus role is set separately.
        nucleusEvent.syllableRole = 2;

        const std::size_t o = S.onset.size();
        const std::size_t u = T.onset.size();
        const std::size_t onsetShared = std::min(o, u);
        // Matched from the end, so the consonants nearest the vowel reuse measured timing; these
        // indices lie before the coda insertions and have not moved.
        for (std::size_t i = 0; i < onsetShared; ++i)
            relabel(events[static_cast<std::size_t>(S.onset[o - onsetShared + i].eventIndex)],
                    T.onset[u - onsetShared + i]);
        if (u > o)
        {
            const std::size_t at =
                o > 0 ? static_cast<std::size_t>(S.onset.front().eventIndex) : nucleus;
            // Inserting backwards at one fixed index yields typed order: with two missing, the
            // second goes in first and the first then lands in front of it.
            for (std::size_t i = u - o; i-- > 0;)
                insertPhonemeEvent(events, at, T.onset[i], wanted(T.onset[i]));
        }
    }

    // Insertions outdated the indices, so the records are rebuilt before text is attached. The
    // rebuilt count may differ from n, hence the double bound in the loop.
    analysis.rebuildPhrases();
    for (std::size_t i = 0; i < n && i < analysis.syllables.size(); ++i)
        analysis.syllables[i].text = typed[i].text;
    analysis.stampVowels();
}

VocalAnalysis analysisFromText(const std::string& text, double sampleRate,
                               double secondsPerSyllable, int midiPitch)
{
    const double R = sampleRate;
    VocalAnalysis a;
    a.sampleRate = R;
    // The hop is about 4 ms, 192 samples at 48000 Hz, and never below 16.
    a.hop = std::max(16, static_cast<std::int32_t>(std::lround(R * 0.004)));
    a.length = 0;
    a.lyrics = text;

    const std::vector<PhoneticSyllable> P = lyricsToSyllables(text);
    const auto samples = [](double x) { return static_cast<std::int64_t>(std::trunc(x)); };
    const std::int64_t lead = samples(R * 0.06);
    // Phoneme 0 fills the stretches without a typed sound: this lead-in, the closures, the pauses
    // and the tail. Empty text gives just lead-in and tail.
    appendPhonemeEvent(a, 0, 0, static_cast<std::int32_t>(lead), 0);
    std::int64_t w = lead;

    if (!P.empty())
    {
        const std::int64_t perSyllable = samples(R * secondsPerSyllable);
        const double budget = static_cast<double>(perSyllable) * 0.6;
        const auto len = [&](std::uint8_t c) {
            return samples(static_cast<double>(phonemeInfo(c).durationMs) * 0.75 * 0.001 * R);
        };
        const std::int64_t stopClosure = samples(R * 0.03);
        // Stops and affricates get 30 ms of closure in front, which counts towards the consonant
        // total and shrinks with it.
        const auto closure = [&](std::uint8_t c) { return isStopOrAffricate(c) ? stopClosure : 0; };

        for (const PhoneticSyllable& syllable : P)
        {
            std::int64_t g = 0;
            for (std::uint8_t c : syllable.onset)
                g += len(c) + closure(c);
            for (std::uint8_t c : syllable.coda)
                g += len(c) + closure(c);
            // Consonants never take more than 60 % of the syllable.
            const double s = samples(budget) < g ? budget / static_cast<double>(g) : 1.0;
            // The vowel never drops below the 60 ms lead length, so at very short settings a
            // syllable may run longer than requested.
            const std::int64_t d =
                std::max(lead, perSyllable - samples(static_cast<double>(g) * s));

            // Advances w by the same truncated lengths it stores, so rounding leaves no holes
            // between events. It must be called in sung order: onset, nucleus, coda.
            const auto consonants = [&](const PhonemeList& list) {
                for (std::uint8_t c : list)
                {
                    if (closure(c) > 0)
                    {
                        const std::int64_t gap = samples(static_cast<double>(closure(c)) * s);
                        appendPhonemeEvent(a, 0, w, static_cast<std::int32_t>(gap), 0);
                        w += gap;
                    }
                    const std::int64_t l = samples(static_cast<double>(len(c)) * s);
                    appendPhonemeEvent(a, c, w, static_cast<std::int32_t>(l), 0);
                    w += l;
                }
            };

            consonants(syllable.onset);
            // The note spans exactly the nucleus event, so consonants lie outside it.
            SungNote note{};
            note.start = w;
            note.length = static_cast<std::int32_t>(d);
            note.pitch = midiPitch;
            note.cents = 0.0f;
            note.level = 0.8f;
            note.vibratoRate = 0.0f;
            note.vibratoDepth = 0.0f;
            note.syllable = -1;
            note.joined = 0;
            a.notes.push_back(note);
            appendPhonemeEvent(a, syllable.nucleus, w, static_cast<std::int32_t>(d), 2);
            w += d;
            consonants(syllable.coda);
            if (syllable.phraseBreak)
            {
                const std::int64_t pause = samples(R * 0.35);
                appendPhonemeEvent(a, 0, w, static_cast<std::int32_t>(pause), 0);
                w += pause;
            }
        }
    }

    const std::int64_t closing = samples(R * 0.3);
    appendPhonemeEvent(a, 0, w, static_cast<std::int32_t>(closing), 0);
    // Taken after the last append, so the length covers the closing event too.
    a.length = w + closing;

    a.rebuildPhrases();
    a.synthesizeFrames();
    for (std::size_t i = 0; i < a.syllables.size() && i < P.size(); ++i)
        a.syllables[i].text = P[i].text;
    return a;
}

std::string VocalAnalysis::wordsText() const
{
    std::string out;
    for (std::size_t i = 0; i < syllables.size(); ++i)
    {
        const Syllable& s = syllables[i];
        // A new phrase is marked by a double slash, a syllable within the same phrase by a bar.
        if (i > 0)
            out += s.phrase == syllables[i - 1].phrase ? " | " : "  //  ";
        for (const PhonemeRef& ref : s.onset)
        {
            out += phonemeInfo(ref.phoneme).name;
            out += '-';
        }
        out += phonemeInfo(s.nucleusPhoneme).name;
        // Only a vowel held over several notes shows its count: onset x, vowel y over three notes
        // and coda z read "x-y~3-z".
        if (s.noteCount > 1)
        {
            out += '~';
            out += std::to_string(s.noteCount);
        }
        for (const PhonemeRef& ref : s.coda)
        {
            out += '-';
            out += phonemeInfo(ref.phoneme).name;
        }
    }
    return out;
}

} // namespace torvalune
