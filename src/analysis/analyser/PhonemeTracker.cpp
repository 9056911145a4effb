/*
 * Sorts each hop into one of six states by level, voicing and band ratios, and turns lasting state
 * changes into phoneme events. update() lets a differing state mature as a candidate, commits it,
 * and picks phonemes from the old state, the onset strength and the snapshot of the candidate's
 * first hop. The same hop may then add a noise after a stop or feed the dip search inside a vowel,
 * which reuses snapshot for the deepest hop of the dip. Hops have to arrive in order, one call
 * each, since durations are differences of hop indices.
 */
#include "analysis/analyser/PhonemeTracker.h"

#include "analysis/analyser/AnalyzerSink.h"
#include "settings/PhonemeTable.h"

#include <algorithm>
#include <cmath>

namespace torvalune {
namespace {

// Phoneme ids of the table.
constexpr std::uint8_t kSil = 0, kBreath = 1, kL = 17, kR = 18, kW = 19, kY = 20, kM = 21, kN = 22,
                       kZ = 25, kZH = 26, kF = 28, kS = 29, kSH = 30, kHH = 32, kB = 33, kD = 34,
                       kG = 35, kP = 36, kT = 37, kK = 38, kCH = 39;

float vowelStrength(float levelDb, float peak) noexcept
{
    // The 30 dB below the peak map to 0..1: with a peak of -20 dB, a level of -35 dB gives 0.5.
    return std::clamp((levelDb - (peak - 30.0f)) / 30.0f, 0.0f, 1.0f);
}

std::uint8_t sibilantFor(const HopFeatures& f) noexcept
{
    // Compares powers rather than ratios, so the result does not depend on loudness; equal powers
    // give kSH.
    return f.airPower <= 1.4f * f.presencePower ? kSH : kS;
}

std::uint8_t unvoicedFricativeFor(const HopFeatures& f) noexcept
{
    return f.airRatio + f.presenceRatio > 0.2f ? kF : kHH;
}

} // namespace

float gateThreshold(float peakDb, float floorDb) noexcept
{
    // The highest limit wins: peak -20 and floor -80 give max(-65, -74, -66) = -65, while a peak
    // of -30 leaves the fixed -66 in charge.
    return std::max({peakDb - 45.0f, floorDb + 6.0f, -66.0f});
}

VowelVote classifyVowel(float f1, float f2) noexcept
{
    // Distances in logarithms are frequency ratios, so low and high formants are judged alike. The
    // lower bounds keep the logarithm finite for zero or negative input.
    const float l1 = std::log(std::max(f1, 100.0f));
    const float l2 = std::log(std::max(f2, 300.0f));
    float scores[3] = {0.0f, 0.0f, 0.0f};
    VowelVote vote;
    for (std::int32_t r = 0; r < kVowelRowCount; ++r)
    {
        const VowelFormantRow& row = VowelFormantTable[static_cast<std::size_t>(r)];
        // One unit of distance is a factor of about 1.25 in F1 or 1.22 in F2; a row that far off
        // in one formant scores exp(-0.5), about 0.61.
        const float d1 = (l1 - std::log(row.F1)) / 0.22f;
        const float d2 = (l2 - std::log(row.F2)) / 0.2f;
        const float score = std::exp(-0.5f * (d1 * d1 + d2 * d2));
        const auto id = static_cast<std::uint8_t>(r);
        // Keeps the best three sorted by insertion. The lower places must be shifted first, or the
        // former best would be overwritten before it moves down.
        if (score > scores[0])
        {
            scores[2] = scores[1];
            vote.rows[2] = vote.rows[1];
            scores[1] = scores[0];
            vote.rows[1] = vote.rows[0];
            scores[0] = score;
            vote.rows[0] = id;
        }
        else if (score > scores[1])
        {
            scores[2] = scores[1];
            vote.rows[2] = vote.rows[1];
            scores[1] = score;
            vote.rows[1] = id;
        }
        else if (score > scores[2])
        {
            scores[2] = score;
            vote.rows[2] = id;
        }
    }
    const float sum = scores[0] + scores[1] + scores[2];
    // Formants far from the whole table leave almost nothing to divide by, so the best row takes
    // the full weight. If the scores underflow to zero, no row was ever stored and the default row
    // 2 stands.
    if (sum < 1e-6f)
    {
        vote.rows[1] = vote.rows[2] = vote.rows[0];
        vote.weights[0] = 1.0f;
        vote.weights[1] = vote.weights[2] = 0.0f;
    }
    else
    {
        for (int j = 0; j < 3; ++j)
            vote.weights[j] = scores[j] / sum;
    }
    return vote;
}

std::uint8_t vowelPhonemeFor(const HopFeatures& features) noexcept
{
    return phonemeForFormantRow(classifyVowel(features.F1s, features.F2s).rows[0]);
}

void PhonemeTracker::prepare(float hopsPerSecond, std::int32_t samplesPerHop) noexcept
{
    hopRate = hopsPerSecond;
    hopSize = samplesPerHop;
}

void PhonemeTracker::reset() noexcept
{
    state = 0;
    candidate = 0;
    candidateCount = 0;
    candidateStart = 0;
    stateStart = 0;
    lastEvent = -1;
    eventCount = 0;
    lastPhoneme = 0;
    maxOnset = 0.0f;
    snapshot = HopFeatures{};
    silenceLength = 100000;
    afterVoiced = false;
    // Values of -90 or less mean that no vowel has set a reference yet, which keeps hopState()
    // from choosing kNasal.
    vowelRef = -100.0f;
    dipMin = 0.0f;
    f1Ref = 500.0f;
    f2Ref = 1500.0f;
    dipActive = false;
    dipCount = 0;
    dipStart = 0;
    vowelHops = 0;
    riseCount = 0;
}

void PhonemeTracker::emit(std::uint8_t phoneme, std::int32_t hop, float strength, float confidence,
                          const HopFeatures& formantsFrom, AnalyzerSink& sink) noexcept
{
    PhonemeEvent event;
    event.index = eventCount++;
    event.phoneme = phoneme;
    event.phonemeClass = static_cast<std::uint8_t>(phonemeInfo(phoneme).phonemeClass);
    event.syllableRole = 0;
    event.fromLyrics = 0;
    // Widening before the product keeps long streams from overflowing 32 bits: hop 250 at 192
    // samples starts at sample 48000. A negative hop is dated to 0.
    event.start = static_cast<std::int64_t>(std::max(0, hop)) * hopSize;
    event.duration = 0;
    event.strength = std::clamp(strength, 0.0f, 1.0f);
    event.confidence = confidence;
    event.f1 = formantsFrom.F1s;
    event.f2 = formantsFrom.F2s;
    event.f3 = formantsFrom.F3s;
    event.syllable = -1;
    event.phrase = -1;
    lastEvent = event.index;
    lastPhoneme = phoneme;
    sink.phoneme(event);
}

std::uint8_t PhonemeTracker::update(std::int32_t a, const HopFeatures& f, float peak, float floor,
                                    std::int32_t gatedHops, AnalyzerSink& sink) noexcept
{
    // Consonant strength runs over the 40 dB below the peak, at least 0.05: peak -20 and level -40
    // give 0.5.
    const Hop hop{a, f, peak, std::clamp((f.levelDb - (peak - 40.0f)) / 40.0f, 0.05f, 1.0f), gatedHops};
    const std::int32_t m = hopState(f, peak, floor);
    // Falling back to the current state drops the candidate, so its hops must be consecutive.
    if (m == state)
        candidateCount = 0;
    else if (candidateLasted(m, hop))
        commit(hop, sink);

    // Aspiration after a stop, on the one hop 60 ms into the following noise.
    if (state == kSibilant || state == kUnvoiced)
        emitAspiration(hop, sink);

    // Inner consonants of a settled vowel: a level dip followed by a rise.
    if (state == kVowel && candidateCount == 0)
        followVowel(hop, sink);

    return lastPhoneme;
}

std::int32_t PhonemeTracker::hopState(const HopFeatures& f, float peak, float floor) const noexcept
{
    const float threshold = gateThreshold(peak, floor);
    const float hp = f.airRatio + f.presenceRatio;
    // The gate comes before voicing, so a pitch found in a gated hop cannot open a vowel.
    if (threshold > f.levelDb)
        return kSilence;
    if (f.voiced)
    {
        // Strong air energy is tested before the nasal, which needs a level 12 dB under the vowel
        // reference and almost nothing in the upper bands.
        if (f.airRatio > 0.3f)
            return kVoicedFricative;
        if (vowelRef > -90.0f && f.levelDb < vowelRef - 12.0f && hp < 0.03f)
            return kNasal;
        return kVowel;
    }
    return hp > 0.5f ? kSibilant : kUnvoiced;
}

bool PhonemeTracker::candidateLasted(std::int32_t m, const Hop& hop) noexcept
{
    // The count is checked too because candidate keeps its old value after being dropped. A new
    // run stores its first hop, so events are dated and mostly classified at the onset rather than
    // at the later commit.
    if (m == candidate && candidateCount > 0)
    {
        ++candidateCount;
        maxOnset = std::max(maxOnset, hop.f.onsetDb);
    }
    else
    {
        candidate = m;
        candidateCount = 1;
        candidateStart = hop.a;
        maxOnset = hop.f.onsetDb;
        snapshot = hop.f;
    }
    return candidateCount >= (m == kSilence ? 3 : 2);
}

void PhonemeTracker::commit(const Hop& hop, AnalyzerSink& sink) noexcept
{
    // The old state and the length of a silence must be read before state and stateStart are
    // overwritten below.
    const std::int32_t old = state;
    if (old == kSilence)
        silenceLength = candidateStart - stateStart;
    stateStart = candidateStart;
    state = candidate;
    candidateCount = 0;
    // A dip still under way when the vowel ends is dropped without an event.
    dipActive = false;
    dipCount = 0;
    // A short gap lasts 16 to 140 ms, which is 4 to 35 hops at 250 hops per second.
    const bool shortGap = old == kSilence
                          && static_cast<std::int32_t>(hopRate * 0.016f) <= silenceLength
                          && silenceLength <= static_cast<std::int32_t>(hopRate * 0.14f);
    emitOnset(old, shortGap, hop, sink);
}

void PhonemeTracker::emitOnset(std::int32_t old, bool shortGap, const Hop& hop, AnalyzerSink& sink) noexcept
{
    const HopFeatures& f = hop.f;
    switch (state)
    {
    case kSilence:
        emit(kSil, candidateStart, 0.0f, 1.0f, snapshot, sink);
        // Stored on entering the silence because the sound before it is no longer known when the
        // silence ends.
        afterVoiced = old == kVowel || old == kNasal || old == kVoicedFricative;
        break;
    case kVowel:
    {
        std::int32_t vowelStart = candidateStart;
        // A strong onset after a brief gap between voiced sounds is read as a voiced stop, told
        // apart by the current F2: 1100 Hz gives kB, 1500 kG and 1800 kD. The vowel is then dated
        // three hops after the stop, which can lie ahead of the current hop.
        if (shortGap && afterVoiced && maxOnset > 14.0f)
        {
            const std::uint8_t stop = f.F2s < 1200.0f ? kB : (f.F2s > 1750.0f ? kD : kG);
            emit(stop, candidateStart, hop.h, 0.4f, snapshot, sink);
            vowelStart = candidateStart + 3;
        }
        emit(vowelPhonemeFor(f), vowelStart, vowelStrength(f.levelDb, hop.peak), 0.5f, f, sink);
        // A vowel entered from a nasal or voiced fricative keeps the earlier reference, so the
        // level it is compared with survives the consonant.
        if (old != kNasal && old != kVoicedFricative)
            vowelRef = f.levelDb;
        vowelHops = 0;
        break;
    }
    case kNasal:
        emit(f.F2s >= 1250.0f ? kN : kM, candidateStart, hop.h, 0.4f, snapshot, sink);
        break;
    case kVoicedFricative:
        emit(f.airPower <= 1.3f * f.presencePower ? kZH : kZ, candidateStart, hop.h, 0.5f, snapshot, sink);
        break;
    case kSibilant:
        emit(sibilantOnset(old, shortGap, f), candidateStart, hop.h, 0.6f, snapshot, sink);
        break;
    default:
        emit(unvoicedOnset(old, hop), candidateStart, hop.h, 0.4f, snapshot, sink);
        break;
    }
}

// A stop released into the hiss, an affricate after a short gap, or the hiss itself.
std::uint8_t PhonemeTracker::sibilantOnset(std::int32_t old, bool shortGap, const HopFeatures& f) const noexcept
{
    // The strong onset is tested first, so a burst over 16 dB out of silence counts as a stop even
    // when the gap would also allow kCH.
    if (old == kSilence && maxOnset > 16.0f)
        return snapshot.airPower <= snapshot.presencePower ? kK : kT;
    if (shortGap && snapshot.presencePower >= snapshot.airPower)
        return kCH;
    return sibilantFor(f);
}

// A stop out of silence, a soft breath after a long enough silence, or an unvoiced fricative.
std::uint8_t PhonemeTracker::unvoicedOnset(std::int32_t old, const Hop& hop) const noexcept
{
    const HopFeatures& f = hop.f;
    if (old == kSilence && maxOnset > 14.0f)
        return snapshot.airRatio > 0.3f ? kT : (snapshot.presenceRatio > 0.22f ? kK : kP);
    // The longer of the two silence measures counts; 0.15 s means at least 38 hops at 250 hops per
    // second.
    if (old == kSilence && f.levelDb < hop.peak - 22.0f && f.airRatio < 0.55f
        && static_cast<float>(std::max(hop.gatedHops, silenceLength)) >= hopRate * 0.15f)
        return kBreath;
    return unvoicedFricativeFor(f);
}

void PhonemeTracker::emitAspiration(const Hop& hop, AnalyzerSink& sink) noexcept
{
    const auto lastClass = phonemeInfo(lastPhoneme).phonemeClass;
    const bool afterStop = lastClass == PhonemeClass::VoicedStop || lastClass == PhonemeClass::Stop
                           || lastClass == PhonemeClass::Affricate;
    // The state does not tell whether it opened with a stop, so the last phoneme is asked. Testing
    // for equality lets this fire on one hop per state, the 15th after its start at 250 hops per
    // second.
    if (afterStop && lastPhoneme != kCH && hop.a - stateStart == static_cast<std::int32_t>(hopRate * 0.06f))
        emit(state == kSibilant ? sibilantFor(hop.f) : unvoicedFricativeFor(hop.f), hop.a, hop.h, 0.4f, hop.f, sink);
}

void PhonemeTracker::followVowel(const Hop& hop, AnalyzerSink& sink) noexcept
{
    // update() skips hops on which another state is a candidate, so those are not counted.
    ++vowelHops;
    if (!dipActive)
        trackVowelLevel(hop);
    else
        followDip(hop, sink);
}

// The level reference rises halfway to a louder hop at once and falls 12 dB a second; after the
// first 50 ms, two hops in a row well under it (less so when the formants move) start a dip.
void PhonemeTracker::trackVowelLevel(const Hop& hop) noexcept
{
    const HopFeatures& f = hop.f;
    // Sums the relative shifts of both formants: F2 going from 1500 to 2100 Hz with a steady F1
    // gives ln 1.4, about 0.34, which passes the 0.3 limit below.
    const float movement = std::fabs(std::log(f.F2s / f2Ref)) + std::fabs(std::log(f.F1s / f1Ref));
    if (f.levelDb > vowelRef)
        vowelRef += (f.levelDb - vowelRef) * 0.5f;
    else
        vowelRef -= 12.0f / hopRate;
    bool dipping = false;
    if (vowelHops > static_cast<std::int32_t>(hopRate * 0.05f))
    {
        const float drop = vowelRef - f.levelDb;
        dipping = drop > 6.0f || (drop > 3.0f && movement > 0.3f);
    }
    if (dipping)
    {
        ++dipCount;
        // Keeps the first of the two hops, so the consonant is later dated to where the level
        // began to drop.
        if (dipCount == 1)
            dipStart = hop.a;
        if (dipCount >= 2)
        {
            dipActive = true;
            dipMin = f.levelDb;
            snapshot = f;
            riseCount = 0;
        }
    }
    else
    {
        dipCount = 0;
        // The first three hops copy the formants, replacing those of an earlier vowel; later ones
        // follow at 8 percent a hop. Dipping hops are left out, so the references still describe
        // the vowel when a dip is judged.
        if (vowelHops > 3)
        {
            f1Ref += (f.F1s - f1Ref) * 0.08f;
            f2Ref += (f.F2s - f2Ref) * 0.08f;
        }
        else
        {
            f1Ref = f.F1s;
            f2Ref = f.F2s;
        }
    }
}

// Two rising hops out of the dip emit its consonant and the vowel again; a dip that lasts over
// 250 ms without one is given up.
void PhonemeTracker::followDip(const Hop& hop, AnalyzerSink& sink) noexcept
{
    const HopFeatures& f = hop.f;
    // The deepest hop is where the consonant is most distinct, so its features are the ones
    // classified.
    if (dipMin > f.levelDb)
    {
        dipMin = f.levelDb;
        snapshot = f;
    }
    bool emitted = false;
    // A hop that fails one of these conditions restarts the count, so a single upward flicker does
    // not close the dip.
    if (f.levelDb > dipMin + 3.0f && f.onsetDb > 0.0f && f.airRatio < 0.12f)
    {
        ++riseCount;
        if (riseCount >= 2)
        {
            // Must run before the reference restarts, because innerConsonant() measures the depth
            // against the old vowelRef. The vowel is dated to the first of the two rising hops.
            emit(innerConsonant(), dipStart, hop.h, 0.3f, snapshot, sink);
            emit(vowelPhonemeFor(f), hop.a - 1, vowelStrength(f.levelDb, hop.peak), 0.5f, f, sink);
            restartVowelReference(f);
            vowelHops = 0;
            emitted = true;
        }
    }
    else
    {
        riseCount = 0;
    }
    // Without this, a lasting drop in level would keep the dip open and stop the vowel tracking;
    // the quieter level becomes the new normal instead.
    if (!emitted && hop.a - dipStart > static_cast<std::int32_t>(hopRate * 0.25f))
        restartVowelReference(f);
}

std::uint8_t PhonemeTracker::innerConsonant() const noexcept
{
    const HopFeatures& s = snapshot;
    // The first match wins. A reference of -20 dB and a minimum of -32 dB make a depth of 12 dB,
    // enough for a nasal if the upper bands are nearly empty; the later tests look at formants
    // alone.
    if (vowelRef - dipMin > 11.0f && s.airRatio + s.presenceRatio < 0.03f)
        return s.F2s >= 1250.0f ? kN : kM;
    if (s.F2s > 1900.0f && s.F1s < 380.0f)
        return kY;
    if (s.F2s < 900.0f)
        return kW;
    if (s.F3s < 2000.0f)
        return kR;
    return kL;
}

void PhonemeTracker::restartVowelReference(const HopFeatures& f) noexcept
{
    // vowelHops is left to the caller: after an emitted pair the 50 ms wait starts again, after an
    // abandoned dip the search goes on at once.
    dipActive = false;
    dipCount = 0;
    vowelRef = f.levelDb;
    f1Ref = f.F1s;
    f2Ref = f.F2s;
}

} // namespace torvalune
