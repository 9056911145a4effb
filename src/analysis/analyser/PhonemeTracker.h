#pragma once

#include <cstdint>

namespace torvalune {

struct AnalyzerSink;

// What one analysed hop measures, handed by the vocal analyser to the phoneme tracker. Ratios are
// band power over full-band power; levels in dB.
struct HopFeatures
{
    float rms = 0.0f;
    float levelDb = -100.0f;   // 10 log10 of the mean full-band power + 1e-10
    float airRatio = 0.0f;
    float presenceRatio = 0.0f;
    float lowRatio = 0.0f;
    float onsetDb = 0.0f;      // rise of this hop and the next over the two before the previous
    float f0 = 0.0f;           // Hz, 0 when unvoiced
    float clarity = 0.0f;      // as detected, also when unvoiced
    bool voiced = false;
    float F1s = 600.0f;        // Hz: the analyser's smoothed, normalised formants
    float F2s = 1200.0f;
    float F3s = 2500.0f;
    float airPower = 0.0f;     // mean band powers
    float presencePower = 0.0f;
};

// The three best vowel rows (0..10) for a pair of formants, best first, with weights summing to 1.
struct VowelVote
{
    std::uint8_t rows[3] = {2, 2, 2};
    float weights[3] = {1.0f, 0.0f, 0.0f};
};

// The level below which a hop counts as gated: max(peak - 45, floor + 6, -66) dB.
float gateThreshold(float peakDb, float floorDb) noexcept;

// Gaussian vote in log-formant space over the 11 vowel rows; on ties the lower row wins.
VowelVote classifyVowel(float f1, float f2) noexcept;

// The vowel phoneme id (2..12) of the best row for the hop's smoothed formants.
std::uint8_t vowelPhonemeFor(const HopFeatures& features) noexcept;

// Classifies each hop as silence, vowel or one of four consonant kinds, commits a state after it
// lasted two hops (three for silence) and emits phoneme events to the sink; inside a settled
// vowel it follows level dips that mark an inner consonant. After prepare() it allocates
// nothing: it runs on the audio thread inside the engine's analyser.
struct PhonemeTracker
{
    // States.
    static constexpr std::int32_t kSilence = 0;
    static constexpr std::int32_t kVowel = 1;
    static constexpr std::int32_t kNasal = 2;
    static constexpr std::int32_t kVoicedFricative = 3;
    static constexpr std::int32_t kSibilant = 4;
    static constexpr std::int32_t kUnvoiced = 5;

    float hopRate = 250.0f;
    std::int32_t hopSize = 192;
    std::int32_t state = 0;
    std::int32_t candidate = 0;
    std::int32_t candidateCount = 0;
    std::int32_t candidateStart = 0;
    std::int32_t stateStart = 0;
    std::int32_t lastEvent = -1;
    std::int32_t eventCount = 0;
    std::uint8_t lastPhoneme = 0;
    float maxOnset = 0.0f;
    HopFeatures snapshot;
    std::int32_t silenceLength = 100000;
    bool afterVoiced = false;
    float vowelRef = -100.0f; // dB
    float dipMin = 0.0f;      // dB
    float f1Ref = 500.0f;
    float f2Ref = 1500.0f;
    bool dipActive = false;
    std::int32_t dipCount = 0;
    std::int32_t dipStart = 0;
    std::int32_t vowelHops = 0;
    std::int32_t riseCount = 0;

    void prepare(float hopsPerSecond, std::int32_t samplesPerHop) noexcept;
    void reset() noexcept;

    // One hop a. peak and floor are the analyser's level tracker after this hop's update. Returns
    // the id of the last emitted phoneme. Audio thread.
    std::uint8_t update(std::int32_t a, const HopFeatures& features, float peak, float floor,
                        std::int32_t gatedHops, AnalyzerSink& sink) noexcept;

    // Builds one event dated at hop and sends it to the sink.
    void emit(std::uint8_t phoneme, std::int32_t hop, float strength, float confidence,
              const HopFeatures& formantsFrom, AnalyzerSink& sink) noexcept;

private:
    // One hop as the steps of update() read it; h is the strength of the consonants it emits.
    struct Hop
    {
        std::int32_t a;
        const HopFeatures& f;
        float peak;
        float h;
        std::int32_t gatedHops;
    };

    // The state the hop alone suggests.
    std::int32_t hopState(const HopFeatures& f, float peak, float floor) const noexcept;
    // Counts the hops of a candidate state m other than the current one; true once it has lasted.
    bool candidateLasted(std::int32_t m, const Hop& hop) noexcept;
    // Makes the candidate the state and emits its phonemes.
    void commit(const Hop& hop, AnalyzerSink& sink) noexcept;
    // The phonemes that open the newly committed state, coming from old.
    void emitOnset(std::int32_t old, bool shortGap, const Hop& hop, AnalyzerSink& sink) noexcept;
    std::uint8_t sibilantOnset(std::int32_t old, bool shortGap, const HopFeatures& f) const noexcept;
    std::uint8_t unvoicedOnset(std::int32_t old, const Hop& hop) const noexcept;
    void emitAspiration(const Hop& hop, AnalyzerSink& sink) noexcept;
    // Inside a settled vowel: follows its level and formants, or the dip under way.
    void followVowel(const Hop& hop, AnalyzerSink& sink) noexcept;
    void trackVowelLevel(const Hop& hop) noexcept;
    void followDip(const Hop& hop, AnalyzerSink& sink) noexcept;
    // The inner consonant of a dip, from the snapshot at its deepest hop.
    std::uint8_t innerConsonant() const noexcept;
    // Ends any dip and takes the hop as the vowel's new level and formant reference.
    void restartVowelReference(const HopFeatures& f) noexcept;
};

} // namespace torvalune
