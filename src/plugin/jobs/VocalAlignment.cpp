/*
 * Finds where a learned vocal sits in recorded host audio, first coarsely and then to the sample.
 * Both signals become curves of 10 ms block levels, each trimmed to its active range, and the
 * shorter curve slides over the longer one to score every lag. A clear peak gives a lag in blocks,
 * which a second correlation on the samples themselves corrects by up to 15 ms either way. Returns
 * before the first correlation leave the outcome at giveUp.
 */
#include "plugin/jobs/VocalAlignment.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace torvalune {

std::vector<double> blockLevelsDb(std::int64_t b, const float* samples, std::int64_t n)
{
    if (b < 1 || n < b || samples == nullptr)
        return {};
    std::vector<double> levels(static_cast<std::size_t>(n / b));
    for (std::size_t i = 0; i < levels.size(); ++i)
    {
        const float* block = samples + static_cast<std::int64_t>(i) * b;
        double sum = 0.0;
        for (std::int64_t k = 0; k < b; ++k)
            sum += static_cast<double>(block[k]) * static_cast<double>(block[k]);
        // The 1e-10 keeps the logarithm finite: a block of digital silence reads -100 dB.
        levels[i] = 10.0 * std::log10(sum / static_cast<double>(b) + 1e-10);
    }
    return levels;
}

std::pair<std::size_t, std::size_t> findActiveRange(const std::vector<double>& levels, double reference)
{
    const double floor = reference - 40.0;
    std::size_t first = levels.size(), end = levels.size();
    for (std::size_t i = 0; i < levels.size(); ++i)
        if (levels[i] > floor)
        {
            first = i;
            break;
        }
    // With no level above the floor, first is the size, so this loop does not run and end stays
    // the size too.
    for (std::size_t i = levels.size(); i > first; --i)
        if (levels[i - 1] > floor)
        {
            end = i;
            break;
        }
    return {first, end};
}

namespace {

// A dot product in four independent sums, so the adds do not wait on one another.
double dot(const double* a, const double* b, std::size_t n) noexcept
{
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
    {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i)
        s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

// A view into vectors the caller keeps alive; audio points at the first sample of the block behind
// levels[0].
struct Curve
{
    const double* levels;
    std::size_t count;
    const float* audio;
    std::int64_t length; // samples
};

// c[k] for every lag k of the template over the search curve; 0 where either side is flat.
std::vector<double> normalisedCorrelation(const Curve& templ, const Curve& search)
{
    const std::size_t nt = templ.count;
    double mean = 0.0;
    for (std::size_t i = 0; i < nt; ++i)
        mean += templ.levels[i];
    mean /= static_cast<double>(nt);
    std::vector<double> t(nt);
    double et = 0.0;
    for (std::size_t i = 0; i < nt; ++i)
    {
        t[i] = templ.levels[i] - mean;
        et += t[i] * t[i];
    }

    // Needs a template of at least one level and no longer than the search curve, or this unsigned
    // subtraction wraps.
    const std::size_t lags = search.count - nt + 1;
    std::vector<double> c(lags, 0.0);
    double sum = 0.0, sumSq = 0.0;
    for (std::size_t i = 0; i < nt; ++i)
    {
        sum += search.levels[i];
        sumSq += search.levels[i] * search.levels[i];
    }
    for (std::size_t k = 0; k < lags; ++k)
    {
        if (k > 0)
        {
            // The window moves one level on, so its sums drop levels[k - 1] and gain levels[k + nt
            // - 1] instead of being added up anew.
            const double out = search.levels[k - 1], in = search.levels[k + nt - 1];
            sum += in - out;
            sumSq += in * in - out * out;
        }
        // The template has its mean removed and sums to zero, so the search window's own mean
        // cancels out of this product.
        const double product = dot(t.data(), search.levels + k, nt);
        const double var = sumSq - sum * sum / static_cast<double>(nt);
        if (var > 1e-9 && et > 1e-9)
            c[k] = product / std::sqrt(var * et);
    }
    return c;
}

} // namespace

VocalMatch matchVocalToHost(const std::vector<float>& host, const std::vector<float>& vocal, double rate)
{
    VocalMatch match;
    const auto b = std::max<std::int64_t>(1, std::llround(rate * 0.01)); // 10 ms blocks
    auto h = blockLevelsDb(b, host.data(), static_cast<std::int64_t>(host.size()));
    auto v = blockLevelsDb(b, vocal.data(), static_cast<std::int64_t>(vocal.size()));
    if (h.empty() || v.empty())
        return match;
    const double peak = *std::max_element(h.begin(), h.end());
    if (peak < -70.0)
        return match;
    // At least 300 blocks, 3 seconds in all, must lie within 30 dB of the peak; they need not be
    // adjacent.
    const auto loud = std::count_if(h.begin(), h.end(), [&](double level) { return level > peak - 30.0; });
    if (loud <= 299)
        return match;

    const auto [hs, he] = findActiveRange(h, peak);
    const auto [vs, ve] = findActiveRange(v, *std::max_element(v.begin(), v.end()));
    const Curve heard{h.data() + hs, he - hs, host.data() + static_cast<std::int64_t>(hs) * b,
                      static_cast<std::int64_t>(he - hs) * b};
    const Curve learned{v.data() + vs, ve - vs, vocal.data() + static_cast<std::int64_t>(vs) * b,
                        static_cast<std::int64_t>(ve - vs) * b};
    // A learned range of 1000 blocks needs 800 heard ones; one of 6000 would need 4800, but the
    // cap asks for 1200 (12 seconds).
    match.covered = static_cast<double>(heard.count) >= std::min(0.8 * static_cast<double>(learned.count), 1200.0);

    const bool vocalIsTemplate = learned.count < heard.count;
    const Curve& templ = vocalIsTemplate ? learned : heard;
    const Curve& search = vocalIsTemplate ? heard : learned;
    if (templ.count < 200 || search.count < templ.count)
        return match;

    const auto c = normalisedCorrelation(templ, search);
    const auto best = static_cast<std::size_t>(std::max_element(c.begin(), c.end()) - c.begin());
    // Lags within 100 blocks (1 second) of the best belong to the same peak and are skipped. If no
    // lag lies further away, second stays -1 and the margin test passes.
    double second = -1.0;
    for (std::size_t k = 0; k < c.size(); ++k)
        if ((k > best ? k - best : best - k) > 100)
            second = std::max(second, c[k]);
    // Written as a negation so that a NaN score also ends as notFound.
    if (!(c[best] >= 0.8 && c[best] - second >= 0.12))
    {
        match.outcome = VocalMatch::Outcome::notFound;
        return match;
    }

    // Refinement to the sample over the template's loudest two seconds.
    const auto lag = static_cast<std::int64_t>(best) * b;
    const auto span = static_cast<std::int64_t>(rate * 0.015);
    const auto w = std::min(templ.length - 2 * span, static_cast<std::int64_t>(2.0 * rate));
    const auto windowBlocks = static_cast<std::size_t>(std::max<std::int64_t>(w / b, 0));
    std::int64_t d = 0;
    if (windowBlocks < templ.count)
    {
        double loudest = -std::numeric_limits<double>::infinity();
        // A rough scan is enough to pick a loud window: starts are 10 blocks apart and every fifth
        // level is summed. The bound keeps the window inside the template.
        for (std::size_t s = 0; s + windowBlocks < templ.count; s += 10)
        {
            double sum = 0.0;
            for (std::size_t j = 0; j < windowBlocks; j += 5)
                sum += templ.levels[s + j];
            if (sum > loudest)
            {
                loudest = sum;
                d = static_cast<std::int64_t>(s) * b;
            }
        }
    }
    // The fine search reads every second sample: the template's from d, the search audio's from
    // p, in two copies by the parity of p, so each lag is one contiguous dot product.
    const auto taps = static_cast<std::size_t>(std::max<std::int64_t>((w + 1) / 2, 0));
    std::vector<double> templTaps(taps);
    if (w > 0 && d + w <= templ.length)
        for (std::size_t i = 0; i < taps; ++i)
            templTaps[i] = templ.audio[d + 2 * static_cast<std::int64_t>(i)];
    const double templEnergy = dot(templTaps.data(), templTaps.data(), taps);
    const auto fineSpan = static_cast<int>(rate * 0.015);
    const auto firstTap = std::max<std::int64_t>(lag + d - fineSpan, 0);
    const auto lastTap = std::min<std::int64_t>(lag + d + fineSpan + w, search.length);
    std::vector<double> parity[2];
    for (int q = 0; q < 2; ++q)
        for (auto i = firstTap + q; i < lastTap; i += 2)
            parity[q].push_back(search.audio[i]);
    double bestScore = -2.0;
    std::int64_t fine = 0;
    for (int f = -fineSpan; f <= fineSpan && w > 0; ++f)
    {
        const auto p = lag + d + f;
        if (p < 0 || p + w > search.length || d + w > templ.length)
            continue;
        // For p - firstTap = 7 the odd copy is taken from index 3, which holds sample firstTap + 1
        // + 2 * 3. The range checks above ensure that taps values follow.
        const auto& taken = parity[(p - firstTap) % 2 == 0 ? 0 : 1];
        const double* s = taken.data() + (p - firstTap) / 2;
        const double energy = dot(s, s, taps);
        const double product = dot(s, templTaps.data(), taps);
        // A silent side scores -2, below any correlation and not above the initial bestScore, so
        // fine stays 0 and the coarse lag stands when nothing can be compared.
        const double score = energy > 0.0 && templEnergy > 0.0 ? product / std::sqrt(energy * templEnergy) : -2.0;
        if (score > bestScore)
        {
            bestScore = score;
            fine = f;
        }
    }

    const auto heardStart = static_cast<std::int64_t>(hs) * b;
    const auto learnedStart = static_cast<std::int64_t>(vs) * b;
    match.outcome = VocalMatch::Outcome::found;
    // lag + fine is a position in the searched audio, so its sign depends on which side was
    // searched. With heardStart 44100, lag + fine 88200 and learnedStart 4410, a vocal template
    // gives 127890; a heard template gives -48510, a vocal that began before the recording.
    match.offset = vocalIsTemplate ? heardStart + lag + fine - learnedStart : heardStart - (lag + fine) - learnedStart;
    return match;
}

} // namespace torvalune
