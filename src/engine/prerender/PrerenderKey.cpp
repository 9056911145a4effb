/*
 * Reduces a captured performance, the choir settings and a bank name to 64-bit hashes by widening
 * each value to a word and folding the words, in a fixed order, into a running hash.
 * performanceFingerprint walks the phonemes, notes and takes; prerenderKey starts from the
 * fingerprint already stored in the performance instead of walking them again, so that field must
 * be up to date before a key is made.
 */
#include "engine/prerender/PrerenderKey.h"

#include "analysis/CapturedPerformance.h"
#include "banks/SingerSourceBank.h"
#include "settings/ChoirSettings.h"
#include "settings/HashCombine.h"

#include <bit>

namespace torvalune {

namespace {

// Every value enters the hash as 64 bits: floats by their bit pattern zero-extended, signed
// integers sign-extended, unsigned ones zero-extended. Offsets such as +200 are added in int32
// before widening.
std::uint64_t word(float v) noexcept { return std::bit_cast<std::uint32_t>(v); }
std::uint64_t word(std::int32_t v) noexcept { return static_cast<std::uint64_t>(static_cast<std::int64_t>(v)); }
std::uint64_t word(std::int64_t v) noexcept { return static_cast<std::uint64_t>(v); }
std::uint64_t word(std::uint8_t v) noexcept { return v; }
std::uint64_t word(bool v) noexcept { return v ? 1u : 0u; }
std::uint64_t word(std::uint64_t v) noexcept { return v; }

template <typename A>
std::uint64_t h1(std::uint64_t h, A a) noexcept
{
    // Floats count by their bits, so 0.0f and -0.0f enter as different words although they compare
    // equal.
    return hashCombine(h, word(a));
}

template <typename A, typename B>
std::uint64_t h3(std::uint64_t h, A a, B b) noexcept
{
    return hashCombine3(h, word(a), word(b));
}

std::int32_t plus(std::int32_t v, std::int32_t offset) noexcept { return v + offset; }
std::int32_t plus(std::int8_t v, std::int32_t offset) noexcept { return static_cast<std::int32_t>(v) + offset; }

// The order and grouping of the folds belong to the key: moving a setting, or joining two h1 calls
// into one h3, can give unchanged settings a different key, and caches made earlier would no
// longer match.
std::uint64_t settingsKey(std::uint64_t fingerprint, const ChoirSettings& s) noexcept
{
    std::uint64_t h = h3(fingerprint, s.seed, s.mode);
    h = h1(h, s.take);
    h = h3(h, s.people, s.conductor);
    h = h1(h, s.tightness);
    h = h3(h, s.human, s.power);
    h = h1(h, s.diction);
    h = h3(h, s.vibrato, s.breath);
    h = h1(h, s.expression);
    h = h3(h, s.pitchFollow, s.divisi);
    h = h1(h, s.density);
    // The offset is added before widening, so a key of -1 enters as 1.
    h = h3(h, s.unison, plus(s.key, 2));
    h = h1(h, s.scale);
    h = h3(h, s.style, plus(s.melody, 4));
    h = h1(h, s.followDiatonic);
    h = h3(h, s.voiceSource, s.vocalRegister);
    h = h3(h, s.choirType, s.leadVoice);
    h = h1(h, s.followStack);
    h = h1(h, s.answer);
    // Only when one of them is set, so that keys made before these settings existed still hold.
    if (s.drone != 0 || s.subOctave != 0 || s.tone != 0 || s.singOn != 0)
    {
        // One nonzero value brings in all four, zeros included, so each value keeps its place in
        // the sequence.
        h = h3(h, s.drone, s.subOctave);
        h = h3(h, s.tone, s.singOn);
    }
    // A disabled section is folded in like the others, so changing its power also changes the key.
    for (const SectionSettings& section : s.sections)
    {
        h = h3(h, section.enabled, section.people);
        h = h1(h, section.power);
        h = h3(h, section.human, section.tightness);
        h = h1(h, section.vibrato);
        h = h3(h, section.diction, section.formant);
        h = h1(h, plus(section.octave, 2));
        h = h1(h, section.follow);
        h = h1(h, plus(section.followCustom, 64));
    }
    return h;
}

std::uint64_t nameKey(std::uint64_t h, std::string_view name) noexcept
{
    // The cast makes a byte such as 0xC3 enter as 195 whether char is signed or not. An empty name
    // folds in nothing and leaves the hash as it was.
    for (const char c : name)
        h = h1(h, static_cast<std::uint8_t>(c));
    return h;
}

} // namespace

std::uint64_t performanceFingerprint(const CapturedPerformance& performance) noexcept
{
    std::uint64_t h = 0x50455246ull; // "PERF"
    for (const PhonemeEvent& e : performance.analysis.events)
        h = h1(h3(h, e.start, e.duration), e.phoneme);
    for (const SungNote& n : performance.analysis.notes)
        h = h1(h3(h, n.start, n.length), plus(n.pitch, 1000));
    for (const ArrangedTake& take : performance.takes)
    {
        for (const TakeSegment& segment : take.segments)
        {
            // The start is folded in again before each of the four parts, so a segment takes eight
            // folds. A soprano value of 60 enters as 260.
            const std::int64_t q = segment.start;
            h = h1(h1(h, q), plus(segment.voicing.soprano, 200));
            h = h1(h1(h, q), plus(segment.voicing.alto, 200));
            h = h1(h1(h, q), plus(segment.voicing.tenor, 200));
            h = h1(h1(h, q), plus(segment.voicing.bass, 200));
        }
    }
    // The host start takes part, so the same material at another place on the timeline gets
    // another fingerprint.
    return h3(h, performance.hostStart, performance.analysis.length);
}

std::uint64_t prerenderKey(const CapturedPerformance& performance, const ChoirSettings& settings,
                           const SingerSourceBank* bank) noexcept
{
    const std::uint64_t h = settingsKey(performance.fingerprint, settings);
    return bank != nullptr ? nameKey(h, bank->name) : h;
}

std::uint64_t prerenderKey(const CapturedPerformance& performance, const ChoirSettings& settings,
                           std::optional<std::string_view> bankName) noexcept
{
    const std::uint64_t h = settingsKey(performance.fingerprint, settings);
    // Folds the name exactly as the overload taking a bank does, so both give the same key for the
    // same name.
    return bankName ? nameKey(h, *bankName) : h;
}

} // namespace torvalune
