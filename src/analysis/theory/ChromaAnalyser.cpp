/*
 * Estimates the current chord from a stream of audio. push fills a ring buffer and runs one
 * analysis per hop, which windows the latest frame, transforms it and folds the spectrum into
 * smoothed chroma, one for the whole range and one for the bass. Each root and candidate type is
 * scored against these, and the winner becomes the current chord only after holding for two
 * analyses or when confidence is low. prepare must come first, since it sizes the buffers; until
 * then push does nothing.
 */
#include "analysis/theory/ChromaAnalyser.h"

#include <algorithm>
#include <cmath>

namespace torvalune {
namespace {

// Searched in this order; a later type must win by more than its 0.015 handicap per place.
constexpr std::array<std::uint8_t, 7> kCandidateTypes = {0, 1, 8, 6, 7, 5, 2};

constexpr float kSilenceLevel = 0.0001f;

} // namespace

ChromaAnalyser::ChromaAnalyser()
{
    plan_.init(13);
}

void ChromaAnalyser::prepare(double sampleRate)
{
    sampleRate_ = sampleRate > 0.0 ? sampleRate : 48000.0;
    ring_.assign(kFrameSize, 0.0f);
    re_.assign(kFrameSize, 0.0f);
    im_.assign(kFrameSize, 0.0f);
    window_.resize(kFrameSize);
    for (std::int32_t i = 0; i < kFrameSize; ++i)
        window_[static_cast<std::size_t>(i)] = static_cast<float>(
            0.5 - 0.5 * std::cos(2.0 * 3.141592653589793 * i / (kFrameSize - 1)));
    hop_ = kHop;
    reset();
}

// With confidence at 0, the next winner that differs from the current chord is taken at once,
// without the two-frame wait.
void ChromaAnalyser::reset() noexcept
{
    std::fill(ring_.begin(), ring_.end(), 0.0f);
    chroma_.fill(0.0f);
    bassChroma_.fill(0.0f);
    writePos_ = 0;
    samplesSinceFrame_ = 0;
    confidence_ = 0.0f;
    level_ = 0.0f;
    candidateCount_ = 0;
}

void ChromaAnalyser::push(const float* samples, std::int32_t count) noexcept
{
    if (ring_.size() != static_cast<std::size_t>(kFrameSize) || samples == nullptr)
        return;
    for (std::int32_t n = 0; n < count; ++n)
    {
        ring_[static_cast<std::size_t>(writePos_)] = samples[n];
        writePos_ = (writePos_ + 1) % kFrameSize;
        if (++samplesSinceFrame_ >= hop_)
        {
            samplesSinceFrame_ = 0;
            analyseFrame();
        }
    }
}

void ChromaAnalyser::analyseFrame() noexcept
{
    float energy = 0.0f;
    for (std::int32_t i = 0; i < kFrameSize; ++i)
    {
        const auto k = static_cast<std::size_t>(i);
        // After a write, writePos_ points at the oldest sample, so this reads the ring in time
        // order. The energy is summed before windowing, so level_ is the plain RMS of the frame.
        const float x = ring_[static_cast<std::size_t>((writePos_ + i) % kFrameSize)];
        re_[k] = x * window_[k];
        im_[k] = 0.0f;
        energy += x * x;
    }
    level_ = std::sqrt(energy / static_cast<float>(kFrameSize));

    // In silence the chord is held while confidence and chroma fade, and no new winner is sought.
    if (level_ < kSilenceLevel)
    {
        confidence_ *= 0.5f;
        for (float& c : chroma_)
            c *= 0.7f;
        return;
    }

    plan_.forward(re_.data(), im_.data());

    const float binHz = static_cast<float>(sampleRate_) / static_cast<float>(kFrameSize);
    // Starting at bin 1 or higher keeps DC out.
    const std::int32_t kLow = std::max(1, static_cast<std::int32_t>(70.0f / binHz));
    const std::int32_t kHigh = std::min(kFrameSize / 2 - 1, static_cast<std::int32_t>(2000.0f / binHz));

    std::array<float, 12> raw{};
    std::array<float, 12> rawBass{};
    for (std::int32_t k = kLow; k <= kHigh; ++k)
    {
        const float f = static_cast<float>(k) * binHz;
        const float m = 12.0f * std::log2(std::max(0.000001f, f) / 440.0f) + 69.0f;
        const float q = std::round(m);
        // Weighs a bin by its closeness to a semitone: 1 when exactly on it, 0.5 at m = 60.25 and
        // 0 halfway between two.
        const float weight = 1.0f - 2.0f * std::abs(m - q);
        if (!(weight > 0.0f))
            continue;
        const auto i = static_cast<std::size_t>(k);
        const float magnitude = std::sqrt(re_[i] * re_[i] + im_[i] * im_[i]);
        const auto pc = static_cast<std::size_t>(pitchClass(static_cast<std::int32_t>(q)));
        raw[pc] += magnitude * weight;
        if (f < 260.0f)
            rawBass[pc] += magnitude * weight;
    }

    // Dividing by the strongest class makes the chroma independent of loudness.
    const float peak = std::max(0.0f, *std::max_element(raw.begin(), raw.end()));
    if (!(peak > 0.0f))
        return;
    const float bassPeak = std::max(0.0f, *std::max_element(rawBass.begin(), rawBass.end()));

    for (std::size_t p = 0; p < 12; ++p)
    {
        chroma_[p] += (raw[p] / peak - chroma_[p]) * 0.5f;
        const float bass = bassPeak > 0.0f ? rawBass[p] / bassPeak : 0.0f;
        bassChroma_[p] += (bass - bassChroma_[p]) * 0.5f;
    }

    float best = -1e9f;
    float second = -1e9f;
    Chord winner;
    for (std::int32_t j = 0; j < 12; ++j)
    {
        for (std::size_t k = 0; k < kCandidateTypes.size(); ++k)
        {
            Chord chord;
            chord.root = j;
            chord.type = kCandidateTypes[k];
            float in = 0.0f, out = 0.0f;
            std::int32_t inCount = 0, outCount = 0;
            for (std::int32_t p = 0; p < 12; ++p)
            {
                if (chordRoleOf(chord, p) >= 0)
                {
                    in += chroma_[static_cast<std::size_t>(p)];
                    ++inCount;
                }
                else
                {
                    out += chroma_[static_cast<std::size_t>(p)];
                    ++outCount;
                }
            }
            // Means rather than sums, so chords with more notes gain nothing by their size. If the
            // tones of a type at place 0 are all 1, the others 0 and the bass is 1 on the root, w
            // is 1.12; at place 2 the same match would give 1.09.
            const float w = in / static_cast<float>(inCount) - out / static_cast<float>(outCount)
                + 0.12f * bassChroma_[static_cast<std::size_t>(j)] - 0.015f * static_cast<float>(k);
            if (w > best)
            {
                second = best;
                best = w;
                winner = chord;
            }
            else
            {
                second = std::max(second, w);
            }
        }
    }

    // A lead of one sixth over the runner-up counts in full. With best 0.5 and second 0.4, the
    // margin is 0.6 and c = 0.8 * 0.6 = 0.48.
    const float margin = std::clamp(6.0f * (best - second), 0.0f, 1.0f);
    const float c = std::clamp(1.6f * best, 0.0f, 1.0f) * margin;

    bool settle = false; // the winner is not (yet) the current chord
    if (sameChord(winner, currentChord_))
    {
        candidateCount_ = 0;
        confidence_ += (c - confidence_) * 0.5f;
    }
    else if (sameChord(winner, candidateChord_))
    {
        // The count restarts whenever another chord wins in between, so a single stray frame
        // cannot change a confident result.
        if (++candidateCount_ >= 2)
        {
            currentChord_ = winner;
            candidateCount_ = 0;
            confidence_ = c;
        }
        else
        {
            settle = true;
        }
    }
    else
    {
        candidateCount_ = 1;
        candidateChord_ = winner;
        settle = true;
    }
    if (settle)
    {
        // A weak chord gives way immediately; a stronger one decays while others win. From 0.5,
        // eight such frames bring it to about 0.14, and the ninth switches even if the winners
        // keep changing.
        if (confidence_ < 0.15f)
        {
            currentChord_ = winner;
            candidateCount_ = 0;
            confidence_ = c;
        }
        else
        {
            confidence_ *= 0.85f;
        }
    }
    // Written last because assigning winner above also replaced the stored confidence.
    currentChord_.confidence = confidence_;
}

} // namespace torvalune
