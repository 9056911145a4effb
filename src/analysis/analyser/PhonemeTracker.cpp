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
    return std::clamp((levelDb - (peak - 30.0f)) / 30.0f, 0.0f, 1.0f);
}

std::uint8_t sibilantFor(const HopFeatures& f) noexcept
{
    return f.airPower <= 1.4f * f.presencePower ? kSH : kS;
}

std::uint8_t unvoicedFricativeFor(const HopFeatures& f) noexcept
{
    return f.airRatio + f.presenceRatio > 0.2f ? kF : kHH;
}

} // namespace

float gateThreshold(float peakDb, float floorDb) noexcept
{
    return std::max({peakDb - 45.0f, floorDb + 6.0f, -66.0f});
}

VowelVote classifyVowel(float f1, float f2) noexcept
{
    const float l1 = std::log(std::max(f1, 100.0f));
    const float l2 = std::log(std::max(f2, 300.0f));
    float scores[3] = {0.0f, 0.0f, 0.0f};
    VowelVote vote;
    for (std::int32_t r = 0; r < kVowelRowCount; ++r)
    {
        const VowelFormantRow& row = VowelFormantTable[static_cast<std::size_t>(r)];
        const float d1 = (l1 - std::log(row.F1)) / 0.22f;
        const float d2 = (l2 - std::log(row.F2)) / 0.2f;
        const float score = std::exp(-0.5f * (d1 * d1 + d2 * d2));
        const auto id = static_cast<std::uint8_t>(r);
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
    const float threshold = gateThreshold(peak, floor);
    const float h = std::clamp((f.levelDb - (peak - 40.0f)) / 40.0f, 0.05f, 1.0f);
    const float hp = f.airRatio + f.presenceRatio;

    std::int32_t m;
    if (threshold > f.levelDb)
        m = kSilence;
    else if (f.voiced)
    {
        if (f.airRatio > 0.3f)
            m = kVoicedFricative;
        else if (vowelRef > -90.0f && f.levelDb < vowelRef - 12.0f && hp < 0.03f)
            m = kNasal;
        else
            m = kVowel;
    }
    else
        m = hp > 0.5f ? kSibilant : kUnvoiced;

    if (m == state)
    {
        candidateCount = 0;
    }
    else
    {
        if (m == candidate && candidateCount > 0)
        {
            ++candidateCount;
            maxOnset = std::max(maxOnset, f.onsetDb);
        }
        else
        {
            candidate = m;
            candidateCount = 1;
            candidateStart = a;
            maxOnset = f.onsetDb;
            snapshot = f;
        }

        if (candidateCount >= (m == kSilence ? 3 : 2))
        {
            const std::int32_t old = state;
            if (old == kSilence)
                silenceLength = candidateStart - stateStart;
            stateStart = candidateStart;
            state = m;
            candidateCount = 0;
            dipActive = false;
            dipCount = 0;
            const bool shortGap = old == kSilence
                                  && static_cast<std::int32_t>(hopRate * 0.016f) <= silenceLength
                                  && silenceLength <= static_cast<std::int32_t>(hopRate * 0.14f);
            switch (m)
            {
            case kSilence:
                emit(kSil, candidateStart, 0.0f, 1.0f, snapshot, sink);
                afterVoiced = old == kVowel || old == kNasal || old == kVoicedFricative;
                break;
            case kVowel:
            {
                std::int32_t vowelStart = candidateStart;
                if (shortGap && afterVoiced && maxOnset > 14.0f)
                {
                    const std::uint8_t stop = f.F2s < 1200.0f ? kB : (f.F2s > 1750.0f ? kD : kG);
                    emit(stop, candidateStart, h, 0.4f, snapshot, sink);
                    vowelStart = candidateStart + 3;
                }
                emit(vowelPhonemeFor(f), vowelStart, vowelStrength(f.levelDb, peak), 0.5f, f, sink);
                if (old != kNasal && old != kVoicedFricative)
                    vowelRef = f.levelDb;
                vowelHops = 0;
                break;
            }
            case kNasal:
                emit(f.F2s >= 1250.0f ? kN : kM, candidateStart, h, 0.4f, snapshot, sink);
                break;
            case kVoicedFricative:
                emit(f.airPower <= 1.3f * f.presencePower ? kZH : kZ, candidateStart, h, 0.5f,
                     snapshot, sink);
                break;
            case kSibilant:
            {
                std::uint8_t id;
                if (old == kSilence && maxOnset > 16.0f)
                    id = snapshot.airPower <= snapshot.presencePower ? kK : kT;
                else if (shortGap && snapshot.presencePower >= snapshot.airPower)
                    id = kCH;
                else
                    id = sibilantFor(f);
                emit(id, candidateStart, h, 0.6f, snapshot, sink);
                break;
            }
            default:
            {
                std::uint8_t id;
                if (old == kSilence && maxOnset > 14.0f)
                    id = snapshot.airRatio > 0.3f ? kT : (snapshot.presenceRatio > 0.22f ? kK : kP);
                else if (old == kSilence && f.levelDb < peak - 22.0f && f.airRatio < 0.55f
                         && static_cast<float>(std::max(gatedHops, silenceLength)) >= hopRate * 0.15f)
                    id = kBreath;
                else
                    id = unvoicedFricativeFor(f);
                emit(id, candidateStart, h, 0.4f, snapshot, sink);
                break;
            }
            }
        }
    }

    // Aspiration after a stop, on the one hop 60 ms into the following noise.
    if (state == kSibilant || state == kUnvoiced)
    {
        const auto lastClass = phonemeInfo(lastPhoneme).phonemeClass;
        const bool afterStop = lastClass == PhonemeClass::VoicedStop || lastClass == PhonemeClass::Stop
                               || lastClass == PhonemeClass::Affricate;
        if (afterStop && lastPhoneme != kCH && a - stateStart == static_cast<std::int32_t>(hopRate * 0.06f))
            emit(state == kSibilant ? sibilantFor(f) : unvoicedFricativeFor(f), a, h, 0.4f, f, sink);
    }

    // Inner consonants of a settled vowel: a level dip followed by a rise.
    if (state == kVowel && candidateCount == 0)
    {
        ++vowelHops;
        const float movement = std::fabs(std::log(f.F2s / f2Ref)) + std::fabs(std::log(f.F1s / f1Ref));
        if (!dipActive)
        {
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
                if (dipCount == 1)
                    dipStart = a;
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
        else
        {
            if (dipMin > f.levelDb)
            {
                dipMin = f.levelDb;
                snapshot = f;
            }
            bool emitted = false;
            if (f.levelDb > dipMin + 3.0f && f.onsetDb > 0.0f && f.airRatio < 0.12f)
            {
                ++riseCount;
                if (riseCount >= 2)
                {
                    std::uint8_t id;
                    const HopFeatures& s = snapshot;
                    if (vowelRef - dipMin > 11.0f && s.airRatio + s.presenceRatio < 0.03f)
                        id = s.F2s >= 1250.0f ? kN : kM;
                    else if (s.F2s > 1900.0f && s.F1s < 380.0f)
                        id = kY;
                    else if (s.F2s < 900.0f)
                        id = kW;
                    else if (s.F3s < 2000.0f)
                        id = kR;
                    else
                        id = kL;
                    emit(id, dipStart, h, 0.3f, snapshot, sink);
                    emit(vowelPhonemeFor(f), a - 1, vowelStrength(f.levelDb, peak), 0.5f, f, sink);
                    dipActive = false;
                    dipCount = 0;
                    vowelHops = 0;
                    vowelRef = f.levelDb;
                    f1Ref = f.F1s;
                    f2Ref = f.F2s;
                    emitted = true;
                }
            }
            else
            {
                riseCount = 0;
            }
            if (!emitted && a - dipStart > static_cast<std::int32_t>(hopRate * 0.25f))
            {
                dipActive = false;
                dipCount = 0;
                vowelRef = f.levelDb;
                f1Ref = f.F1s;
                f2Ref = f.F2s;
            }
        }
    }

    return lastPhoneme;
}

} // namespace torvalune
