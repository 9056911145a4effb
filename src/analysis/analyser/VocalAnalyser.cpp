/*
 * Turns a sample stream into one analysis frame per hop of about 4 ms, plus phoneme, note and
 * activity reports. process() filters the samples into band power sums and a decimated ring, and
 * on each full hop has analyseHop() treat the hop kLookaheadHops back, so that later samples are
 * available. There the gate, voicing, formants, phoneme, tuning, note and vibrato follow in this
 * order, since later steps read earlier results. prepare() must come first, because process()
 * ignores input while the ring is empty; reset() starts a new stream with the same settings.
 */
#include "analysis/analyser/VocalAnalyser.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace torvalune {
namespace {

struct NullSink final : AnalyzerSink
{
    void frame(std::uint64_t, const AnalysisFrame&) override {}
    void phoneme(const PhonemeEvent&) override {}
    void note(std::int64_t, std::int32_t, bool, float) override {}
    void activity(std::int64_t, bool) override {}
};

// Receives the reports of an analyser run without a sink. Constant-initialised, so using it on
// the audio thread needs no guard.
NullSink nullSink;

const float kLnReferenceF3 = std::log(2678.4f); // ln(2480 x 1.08)

float median3(const float* v) noexcept
{
    // Median without sorting: 3, 1, 2 gives max(1, min(3, 2)) = 2.
    return std::max(std::min(v[0], v[1]), std::min(std::max(v[0], v[1]), v[2]));
}

float midiOf(float hz) noexcept
{
    return 12.0f * std::log2(std::max(hz, 1e-6f) / 440.0f) + 69.0f;
}

} // namespace

void VocalAnalyser::prepare(double sampleRate)
{
    if (!(sampleRate > 0.0) || !std::isfinite(sampleRate))
        sampleRate = 48000.0;
    sampleRate_ = sampleRate;
    // 48 kHz gives 192 samples and exactly 250 hops per second; 44.1 kHz gives 176 and about
    // 250.6. The rate is therefore derived from the rounded hop, and the trackers are prepared
    // with that value.
    hop_ = std::max(16, static_cast<std::int32_t>(std::round(sampleRate * 0.004)));
    latency_ = static_cast<std::int32_t>(std::round(sampleRate * 0.09));
    lookahead_ = kLookaheadHops * hop_;
    hopRate_ = static_cast<float>(sampleRate / hop_);
    // The smallest averaging weight matches a time constant of 6 s, so the tuning estimate never
    // stops adapting.
    minTuningWeight_ = 1.0f - std::exp(-1.0f / (hopRate_ * 6.0f));

    const float rate = static_cast<float>(sampleRate);
    designHighPass(highPass_, 50.0f, 0.707f, rate);
    designHighPass(airBand_, 5000.0f, 0.707f, rate);
    designLowPass(lowBand_, 450.0f, 0.707f, rate);
    {
        // A band-pass around 3 kHz with unit gain at its centre and zeros at 0 Hz and half the
        // sample rate. The cap keeps the centre below half the rate when the sample rate is low.
        const float f = std::min(0.49f * rate, 3000.0f);
        const float w = 2.0f * std::numbers::pi_v<float> * f / rate;
        const float alpha = std::sin(w) / 1.6f;
        presenceBand_.b0 = alpha / (1.0f + alpha);
        presenceBand_.b1 = 0.0f;
        presenceBand_.b2 = -alpha / (1.0f + alpha);
        presenceBand_.a1 = -2.0f * std::cos(w) / (1.0f + alpha);
        presenceBand_.a2 = (1.0f - alpha) / (1.0f + alpha);
    }

    // A whole-number step near 16 kHz: 48 kHz divides by 3 to 16 kHz, 44.1 kHz by 3 to 14.7 kHz.
    // The detector and the formant analysis are set up with the true result, and the filter corner
    // at 0.4 of it stays below its half.
    decimation_ = std::max(1, static_cast<std::int32_t>(std::round(sampleRate / 16000.0)));
    decimatedRate_ = sampleRate / decimation_;
    const float corner = static_cast<float>(0.4 * decimatedRate_);
    designLowPass(antiAlias1_, corner, 0.541f, rate);
    designLowPass(antiAlias2_, corner, 1.307f, rate);

    pitchRingSize_ = kPitchRingSize;
    // Twice the ring size, because each sample is stored twice, one ring length apart. A window up
    // to the ring size can then be read in one piece wherever the write position stands.
    pitchRing_.assign(static_cast<std::size_t>(2 * pitchRingSize_), 0.0f);

    pitchDetector_.setup(decimatedRate_, 62.0f, 1100.0f, 40.0f);
    lpc_.setup(decimatedRate_, 25.0f);

    // In dB per hop: the peak falls 3 dB and the floor rises 1.5 dB a second.
    fall_ = 3.0f / hopRate_;
    rise_ = 1.5f / hopRate_;
    vibrato_.prepare(hopRate_);
    notes_.prepare(hopRate_);
    holdHops_ = static_cast<std::int32_t>(hopRate_ * 0.25f);
    phonemes_.prepare(hopRate_, hop_);

    // Comes last because it runs the detector on the ring, which needs both set up.
    reset();
}

void VocalAnalyser::reset() noexcept
{
    hopIndex_ = 0;
    hopSamples_ = 0;
    for (float& s : sums_)
        s = 0.0f;
    for (auto& ring : bandRings_)
        std::fill(std::begin(ring), std::end(ring), 0.0f);
    std::fill(pitchRing_.begin(), pitchRing_.end(), 0.0f);
    pitchWrite_ = 0;
    decimationCounter_ = 0;
    for (Biquad* b : {&highPass_, &airBand_, &presenceBand_, &lowBand_, &antiAlias1_, &antiAlias2_})
        b->clearState();
    // A silent window clears the detector's remembered period without touching its buffers.
    if (static_cast<std::int32_t>(pitchRing_.size()) >= pitchDetector_.windowSize())
        pitchDetector_.detect(pitchRing_.data());

    peak_ = -30.0f;
    floor_ = -80.0f;
    vibrato_.reset();
    notes_.reset();
    gatedHops_ = 100000;
    active_ = false;
    phonemes_.reset();
    voicedBefore_ = false;
    meanLnF3_ = kLnReferenceF3;
    // A frozen scale replaces the adaptive one; otherwise the start of 1.08 agrees with the F3
    // mean set just above.
    formantScale_ = frozenScale_ > 0.0f ? frozenScale_ : 1.08f;
    f1s_ = 600.0f;
    f2s_ = 1200.0f;
    f3s_ = 2500.0f;
    std::fill(std::begin(f1Ring_), std::end(f1Ring_), 600.0f);
    std::fill(std::begin(f2Ring_), std::end(f2Ring_), 1200.0f);
    formantRingIndex_ = 0;
    tuning_ = 0.0f;
    meanCos_ = 1.0f;
    meanSin_ = 0.0f;
    lastMidi_ = 0.0f;
    stableHops_ = 0;
}

void VocalAnalyser::process(const float* samples, std::int32_t count, AnalyzerSink* sink) noexcept
{
    if (pitchRing_.empty() || samples == nullptr || count <= 0)
        return;
    AnalyzerSink& out = sink != nullptr ? *sink : nullSink;

    float* ring = pitchRing_.data();
    for (std::int32_t i = 0; i < count; ++i)
    {
        float v = samples[i];
        // A single NaN or infinity would stay in the recursive filters and spoil the samples after
        // it.
        if (!std::isfinite(v))
            v = 0.0f;
        v = std::clamp(v, -8.0f, 8.0f);

        const float h = highPass_.process(v);
        // The bands are taken from the high-passed signal, the same one whose power is the
        // denominator of their ratios.
        const float a = airBand_.process(h);
        const float b = presenceBand_.process(h);
        const float c = lowBand_.process(h);
        sums_[0] += h * h;
        sums_[1] += a * a;
        sums_[2] += b * b;
        sums_[3] += c * c;

        const float d = antiAlias2_.process(antiAlias1_.process(h));
        if (++decimationCounter_ == decimation_)
        {
            decimationCounter_ = 0;
            ring[pitchWrite_] = d;
            ring[pitchWrite_ + pitchRingSize_] = d;
            pitchWrite_ = (pitchWrite_ + 1) % pitchRingSize_;
        }

        if (++hopSamples_ == hop_)
        {
            const auto slot = static_cast<std::size_t>(hopIndex_ % kBandRingSize);
            for (int band = 0; band < 4; ++band)
            {
                // Stores the mean power of the finished hop, so the values do not depend on the
                // hop size.
                bandRings_[band][slot] = sums_[band] / static_cast<float>(hop_);
                sums_[band] = 0.0f;
            }
            ++hopIndex_;
            hopSamples_ = 0;
            // Nothing is reported until kLookaheadHops hops are complete; the first report is then
            // for hop 0.
            if (hopIndex_ - kLookaheadHops >= 0)
                analyseHop(hopIndex_ - kLookaheadHops, out);
        }
    }

    for (Biquad* s : {&highPass_, &airBand_, &presenceBand_, &lowBand_, &antiAlias1_, &antiAlias2_})
        s->flushState();
}

float VocalAnalyser::bandPower(std::int32_t band, std::int64_t hopIndex) const noexcept
{
    // Hops before the start count as silence. analyseHop() reaches back to k - 3 while the newest
    // stored hop is k + kLookaheadHops - 1, so the ring must hold at least kLookaheadHops + 3
    // hops.
    if (hopIndex < 0)
        return 0.0f;
    return bandRings_[band][static_cast<std::size_t>(hopIndex % kBandRingSize)];
}

void VocalAnalyser::analyseHop(std::int64_t k, AnalyzerSink& sink) noexcept
{
    // Band means over the four hops around k.
    float e[4];
    for (int band = 0; band < 4; ++band)
    {
        float sum = 0.0f;
        for (std::int64_t j = k - 2; j <= k + 1; ++j)
            sum += bandPower(band, j);
        e[band] = sum * 0.25f;
    }
    HopFeatures features;
    features.rms = std::sqrt(e[0]);
    // The small addend keeps the logarithm finite and makes digital silence -100 dB.
    features.levelDb = 10.0f * std::log10(e[0] + 1e-10f);
    features.airRatio = e[1] / (e[0] + 1e-10f);
    features.presenceRatio = e[2] / (e[0] + 1e-10f);
    features.lowRatio = e[3] / (e[0] + 1e-10f);
    features.onsetDb = 10.0f * std::log10((bandPower(0, k) + bandPower(0, k + 1) + 1e-9f)
                                          / (bandPower(0, k - 3) + bandPower(0, k - 2) + 1e-9f));
    const float levelDb = features.levelDb;

    // Pitch on the latest window of decimated samples (centred on hop k by the look-ahead).
    const std::int32_t pitchWindow = pitchDetector_.windowSize();
    // The newest sample sits just before pitchWrite_ + pitchRingSize_ in the second copy, so the
    // window ends there without wrapping.
    const PitchEstimate pitch =
        pitchDetector_.detect(pitchRing_.data() + pitchWrite_ + pitchRingSize_ - pitchWindow);

    // The gate uses the peak and floor from before this hop, while the phoneme tracker further
    // down receives the updated ones.
    const bool gated = gateThreshold(peak_, floor_) > levelDb;
    const bool voiced = !gated && pitch.f0 > 0.0f && pitch.clarity > (voicedBefore_ ? 0.45f : 0.62f);
    const float f0 = voiced ? pitch.f0 : 0.0f;
    voicedBefore_ = voiced;

    // A louder hop pulls the peak halfway up at once: from -30 dB, a level of -10 gives -20.
    // Otherwise it sinks slowly, down to -50 at the lowest.
    if (levelDb > peak_)
        peak_ += (levelDb - peak_) * 0.5f;
    else
        peak_ = std::max(peak_ - fall_, -50.0f);
    // The floor drops to a quieter hop at once and otherwise creeps up, held 50 dB under the peak
    // so that long singing is not taken for background.
    if (floor_ > levelDb)
        floor_ = std::max(levelDb, -90.0f);
    else
        floor_ = std::min(floor_ + rise_, peak_ - 50.0f);

    if (voiced)
    {
        const std::int32_t lpcWindow = lpc_.windowSize();
        // Centres the window lookahead_ samples back, at the start of hop k. The limits keep it
        // from passing the newest sample or reaching beyond the ring.
        std::int32_t back = std::max(0, lookahead_ / decimation_ - lpcWindow / 2);
        back = std::min(back, pitchRingSize_ - lpcWindow);
        const std::int32_t begin = pitchWrite_ + pitchRingSize_ - back - lpcWindow;
        const FormantEstimate formants = lpc_.analyse(pitchRing_.data() + begin);
        if (formants.valid)
        {
            // The average runs over ln F3 at 0.4 percent per measured hop, so the scale follows
            // the voice rather than single vowels. A mean F3 of 2678.4 Hz gives 2678.4 / 2480 =
            // 1.08.
            if (formants.f3Measured && frozenScale_ <= 0.0f)
            {
                meanLnF3_ += (std::log(formants.F3) - meanLnF3_) * 0.004f;
                formantScale_ = std::clamp(std::exp(meanLnF3_) / 2480.0f, 0.88f, 1.32f);
            }
            // The median of three drops a lone outlier before the smoothing can spread it. Hops
            // without valid formants leave the smoothed values as they were.
            f1Ring_[formantRingIndex_] = formants.F1 / formantScale_;
            f2Ring_[formantRingIndex_] = formants.F2 / formantScale_;
            formantRingIndex_ = (formantRingIndex_ + 1) % 3;
            f1s_ += (median3(f1Ring_) - f1s_) * 0.35f;
            f2s_ += (median3(f2Ring_) - f2s_) * 0.35f;
            f3s_ += (formants.F3 / formantScale_ - f3s_) * 0.2f;
        }
    }

    const std::int64_t hopStart = k * hop_;
    if (gated)
    {
        ++gatedHops_;
        // Equality reports the end once, after a quarter second of gated hops in a row: the 62nd
        // at 250 hops per second. Shorter pauses keep the activity on.
        if (active_ && gatedHops_ == holdHops_)
        {
            active_ = false;
            sink.activity(hopStart, false);
        }
    }
    else
    {
        gatedHops_ = 0;
        if (!active_)
        {
            active_ = true;
            sink.activity(hopStart, true);
        }
    }

    features.f0 = f0;
    features.clarity = pitch.clarity;
    features.voiced = voiced;
    features.F1s = f1s_;
    features.F2s = f2s_;
    features.F3s = f3s_;
    features.airPower = e[1];
    features.presencePower = e[2];
    const auto hop32 = static_cast<std::int32_t>(k);
    const std::uint8_t phoneme = phonemes_.update(hop32, features, peak_, floor_, gatedHops_, sink);

    if (voiced)
    {
        const float m = midiOf(f0);
        // Only steady, clear pitch feeds the tuning estimate, which keeps glides and wide vibrato
        // from bending it.
        const bool stable = std::fabs(m - lastMidi_) < 0.08f && pitch.clarity > 0.8f;
        lastMidi_ = m;
        if (stable)
        {
            ++stableHops_;
            // The distance to the nearest semitone becomes an angle, 60.25 a quarter turn, because
            // offsets wrap: +49 and -49 cents are neighbours, and a plain mean would wrongly give
            // 0.
            const float phi = 2.0f * std::numbers::pi_v<float> * (m - std::round(m));
            // Early hops weigh more, about 1/63 for the first at 250 hops per second, so the
            // estimate settles fast; the minimum weight takes over later.
            const float weight = std::max(
                1.0f / static_cast<float>(stableHops_ + static_cast<std::int32_t>(hopRate_ / 4.0f)),
                minTuningWeight_);
            meanCos_ += (std::cos(phi) - meanCos_) * weight;
            meanSin_ += (std::sin(phi) - meanSin_) * weight;
            float t = std::atan2(meanSin_, meanCos_) * 100.0f / (2.0f * std::numbers::pi_v<float>);
            // Picks the turn nearest the present estimate, so the tuning does not jump at the
            // wrap: with tuning_ at 48, a new -49 becomes 51.
            while (t - tuning_ > 50.0f)
                t -= 100.0f;
            while (t - tuning_ < -50.0f)
                t += 100.0f;
            tuning_ = std::clamp(t, -100.0f, 100.0f);
        }
    }
    else
    {
        // Zero is far from the detector's range, whose 62 Hz limit is about MIDI 35, so the first
        // voiced hop after a pause is not taken as stable.
        lastMidi_ = 0.0f;
    }

    const float loudnessFormula = std::clamp((levelDb - (peak_ - 30.0f)) / 30.0f, 0.0f, 1.0f);
    // Removes the singer's overall offset before notes are chosen: singing 30 cents sharp
    // throughout is lowered by 30 cents. The frame still reports the uncorrected f0.
    const float corrected = f0 > 0.0f ? f0 * std::exp2(-tuning_ / 1200.0f) : 0.0f;
    const NoteChange change = notes_.update(hop32, corrected, voiced, pitch.clarity);
    // The hop comes from the tracker and can lie before k, so a note may be dated earlier than
    // frames already sent.
    if (change.noteOn)
        sink.note(static_cast<std::int64_t>(change.hop) * hop_, change.note, change.joined, loudnessFormula);
    else if (change.noteOff)
        sink.note(static_cast<std::int64_t>(change.hop) * hop_, -1, false, 0.0f);

    // Runs after the note update because the deviation is measured from the note held now.
    vibrato_.update(change.deviation, voiced && notes_.active && notes_.current >= 0);

    AnalysisFrame frame;
    frame.f0 = f0;
    frame.clarity = voiced ? pitch.clarity : 0.0f;
    frame.rms = features.rms;
    frame.loudness = gated ? 0.0f : loudnessFormula;
    frame.pitchDeviation = change.deviation;
    frame.f1 = f1s_;
    frame.f2 = f2s_;
    frame.f3 = f3s_;
    // Computed on unvoiced hops too, from the last smoothed formants, so the vowel weights do not
    // drop out during consonants.
    const VowelVote vote = classifyVowel(f1s_, f2s_);
    for (int j = 0; j < 3; ++j)
    {
        frame.vowelRows[j] = vote.rows[j];
        frame.vowelWeights[j] = vote.weights[j];
    }
    frame.phoneme = phoneme;
    frame.airRms = std::sqrt(e[1]);
    frame.presenceRms = std::sqrt(e[2]);
    frame.vibratoRate = vibrato_.vibratoRate;
    frame.vibratoDepth = vibrato_.vibratoDepth;
    frame.note = static_cast<std::int16_t>(notes_.active ? notes_.current : -1);
    // Stored in hundredths of a cent; the limit of 100 cents gives 10000, which fits 16 bits.
    frame.tuningOffset = static_cast<std::int16_t>(std::round(tuning_ * 100.0f));
    frame.eventIndex = phonemes_.lastEvent;
    sink.frame(static_cast<std::uint64_t>(k), frame);
}

} // namespace torvalune
