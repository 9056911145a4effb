/*
 * Turns the lead voice into content features at 16 kHz, window by window. ContentStream::update
 * encodes the next window once enough audio is there, and leadContentFeatures reuses those
 * segments, encodes the remaining windows in parallel and merges them all. Leads that fit in one
 * window are encoded whole. The stream must have been fed the same lead at the same rate, because
 * reuse checks only window positions and lengths.
 */
#include "studio/slots/LeadContent.h"

#include "studio/StudioVoices.h"
#include "studio/dsp/Resample.h"
#include "studio/pool/ParallelFor.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace torvalune::studio {

namespace {

constexpr double kContentRate = 16000.0;
// The 16 kHz resampler's reach past an output sample, in zero crossings of its kernel, and its
// cutoff as a fraction of the lower Nyquist frequency.
constexpr double kResamplerZeroCrossings = 32.0;
constexpr double kResamplerCutoff = 0.97;

int threadsOrDefault(int threads)
{
    return threads < 1 ? studioWorkerCount() : threads;
}

} // namespace

bool ContentStream::update(const StudioVoices& voices, const float* audio, std::size_t count)
{
    const ContentEncoder& encoder = voices.contentEncoder;
    if (!encoder.valid || audio == nullptr || !(sampleRate > 0.0) || !std::isfinite(sampleRate))
        return false;
    const double r = kContentRate / sampleRate;
    const double s = static_cast<double>(segments.size()) * kContentWindowStep;
    const double e = s + (kContentWindowSamples - 1);
    // The resampler looks beyond the window's last sample, so the window waits until that input
    // exists and later audio cannot change it. At 48000 the ratio is 1/3 and the reach is 32 /
    // (0.333 x 0.97), about 99 input samples past 3 x e.
    const double needed = kResamplerZeroCrossings / (std::min(r, 1.0) * kResamplerCutoff) + e / r + 2.0;
    if (static_cast<double>(count) <= needed)
        return false;

    const std::vector<float> window = resampleRange(audio, static_cast<std::int64_t>(count), sampleRate, kContentRate,
                                                    static_cast<std::int64_t>(s), kContentWindowSamples);
    // The segment count sets the next window's start, so each successful call advances one step;
    // call again until it returns false to catch up.
    segments.push_back(encoder.encodeSegment(window.data(), kContentWindowSamples));
    return true;
}

std::vector<float> leadContentFeatures(const ContentStream& stream, const StudioVoices& voices,
                                       const std::vector<float>& lead, int& frames, int threads)
{
    frames = 0;
    const ContentEncoder& encoder = voices.contentEncoder;
    if (!encoder.valid || lead.empty())
        return {};
    const double rate = stream.sampleRate;
    const double len16Real = std::ceil(static_cast<double>(lead.size()) * (kContentRate / rate));
    // Written as a negation so that a NaN length is rejected as well.
    if (!(len16Real >= 0.0))
        return {};
    if (len16Real <= kContentWindowSamples)
        return encodeLeadContent(voices, lead, rate, frames, threads);
    if (len16Real > std::numeric_limits<std::int32_t>::max())
        throw std::length_error("lead longer than 2147483647 samples at 16 kHz");
    const auto len16 = static_cast<std::int32_t>(len16Real);

    const std::vector<ContentWindow> windows = contentSegments(len16);
    std::vector<ContentSegment> results(windows.size());
    std::vector<std::size_t> todo;
    for (std::size_t i = 0; i < windows.size(); ++i)
    {
        // A window that is shorter or starts off the regular step differs from what the stream
        // encoded at that index and is encoded afresh.
        const bool onGrid = windows[i].start == static_cast<std::int64_t>(kContentWindowStep) * static_cast<std::int64_t>(i)
                            && windows[i].length == kContentWindowSamples;
        if (i < stream.segments.size() && stream.segments[i].frames > 0 && onGrid)
            results[i] = stream.segments[i];
        else
            todo.push_back(i);
    }

    // Each thread writes only its own result slots; the merge follows the joins.
    const auto items = static_cast<int>(todo.size());
    // No more workers than windows, and at least one: 3 windows with 8 threads use 3.
    const int workers = std::min(std::max(items, 1), std::max(threadsOrDefault(threads), 1));
    parallelFor(items, workers, [&](int item) {
        const std::size_t i = todo[static_cast<std::size_t>(item)];
        const ContentWindow& window = windows[i];
        const std::vector<float> audio16k = resampleRange(lead.data(), static_cast<std::int64_t>(lead.size()), rate,
                                                          kContentRate, window.start, window.length);
        ContentSegment& result = results[i];
        result.features = encoder.forward(audio16k.data(), window.length, result.frames);
    });
    return mergeContentSegments(windows, results, len16, frames);
}

std::vector<float> encodeLeadContent(const StudioVoices& voices, const std::vector<float>& lead, double sampleRate,
                                     int& frames, int threads)
{
    frames = 0;
    if (!voices.contentEncoder.valid || lead.empty())
        return {};
    const std::vector<float> audio16k = resampleAudio(lead, sampleRate, kContentRate);
    return voices.contentEncoder.encode(audio16k, frames, threadsOrDefault(threads));
}

} // namespace torvalune::studio
