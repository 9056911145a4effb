// Re-voicing quality on recorded singing: renders sung leads, stepped into two tunes from the solo
// voice samples of the General MIDI sound font, through the engine's LEAD VOCAL path and, for
// comparison, through the bank singers, and prints per section (+12, +7, -12, -24 semitones):
//   src   the component at the lead's own pitch against the new fundamental (dB, steady frames)
//   per   the share of frames whose normalised autocorrelation at the target period is >= 0.7
//   low   the share of power below 70 Hz (and below 0.7 x the part's lowest fundamental) against
//         the lead's share there (dB)
//   burst the largest > 6 kHz level (5 ms windows) from 20 ms before a note change to 20 ms after
//         the part reaches the new note, over the louder steady level of the two notes (dB)
//   own   the lead's own largest > 6 kHz level over the same windows, moved by how late the part's
//         high band follows the lead's, against the lead's steady levels (dB): how much of the
//         burst the lead brings with it
//   reach the time from the lead reaching a new note to the part reaching its note within 50 cents
//         (ms, median and largest over the changes; a change never reached counts as 400 ms)
// Each re-voiced row ends with the aims it meets: src <= -40 dB, per >= 90 % at -12 and >= 75 % at
// -24, low <= +3 dB, burst <= 6 dB, reach no later than the bank singer's (medians).
// Usage: torvalune_revoice_quality [path to FluidR3_GM.sf2]; REVOICE_DUMP=folder also writes the
// lead and every part as raw 32-bit floats at 48 kHz.

#include "engine/core/ChoirEngine.h"
#include "settings/dsp/Biquad.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <numbers>
#include <string>
#include <vector>

namespace {

using torvalune::ChoirEngine;
using torvalune::ChoirSettings;

constexpr double kRate = 48000.0;
constexpr double kNoteSeconds = 0.6;
constexpr double kGlideSeconds = 0.04;

struct SampleHeader
{
    std::string name;
    std::uint32_t start = 0, end = 0, loopStart = 0, loopEnd = 0, rate = 0;
};

struct SoundFont
{
    std::vector<std::int16_t> samples;
    std::vector<SampleHeader> headers;
};

std::uint32_t u32(const char* p)
{
    std::uint32_t v = 0;
    std::memcpy(&v, p, 4);
    return v;
}

// Walks the RIFF chunks of an .sf2: the 16-bit samples of sdta/smpl and the headers of pdta/shdr.
bool loadSoundFont(const std::string& path, SoundFont& font)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    const std::vector<char> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (data.size() < 12 || std::memcmp(data.data(), "RIFF", 4) != 0 || std::memcmp(data.data() + 8, "sfbk", 4) != 0)
        return false;
    const auto walk = [&](std::size_t from, std::size_t to, auto&& self) -> void {
        for (std::size_t at = from; at + 8 <= to;)
        {
            const std::uint32_t size = u32(data.data() + at + 4);
            const std::size_t body = at + 8;
            if (body + size > to)
                return;
            if (std::memcmp(data.data() + at, "LIST", 4) == 0 && size >= 4)
                self(body + 4, body + size, self);
            else if (std::memcmp(data.data() + at, "smpl", 4) == 0)
            {
                font.samples.resize(size / 2);
                std::memcpy(font.samples.data(), data.data() + body, font.samples.size() * 2);
            }
            else if (std::memcmp(data.data() + at, "shdr", 4) == 0)
                for (std::size_t r = body; r + 46 <= body + size; r += 46)
                {
                    SampleHeader h;
                    h.name.assign(data.data() + r, strnlen(data.data() + r, 20));
                    h.start = u32(data.data() + r + 20);
                    h.end = u32(data.data() + r + 24);
                    h.loopStart = u32(data.data() + r + 28);
                    h.loopEnd = u32(data.data() + r + 32);
                    h.rate = u32(data.data() + r + 36);
                    font.headers.push_back(h);
                }
            at = body + size + (size & 1u);
        }
    };
    walk(12, data.size(), walk);
    return !font.samples.empty() && !font.headers.empty();
}

struct Tune
{
    const char* sample;
    int sampleNote; // the pitch the sample was recorded at
    std::vector<int> notes;
};

struct Lead
{
    std::vector<float> x;
    std::vector<int> notes;
    std::vector<std::int64_t> starts; // nominal note starts, samples
    std::int64_t leadIn = 0;
};

// The tune sung from one sample: read at a rate that steps the sample's pitch to each note (a
// 40 ms legato glide between notes), looping through the sample's own loop, with a short rest
// before the first and after the last note.
Lead makeLead(const SoundFont& font, const Tune& tune)
{
    Lead lead;
    const SampleHeader* h = nullptr;
    for (const SampleHeader& s : font.headers)
        if (s.name == tune.sample)
            h = &s;
    if (h == nullptr)
        return lead;
    const double loopStart = h->loopStart > h->start && h->loopStart < h->end ? h->loopStart : h->start;
    const double loopEnd = h->loopEnd > loopStart + 64 && h->loopEnd <= h->end ? h->loopEnd : h->end - 4;
    const auto at = [&](double p) {
        const auto i = static_cast<std::size_t>(p);
        const double f = p - static_cast<double>(i);
        return (1.0 - f) * font.samples[i] / 32768.0 + f * font.samples[i + 1] / 32768.0;
    };
    lead.leadIn = static_cast<std::int64_t>(0.5 * kRate);
    const auto noteLength = static_cast<std::int64_t>(kNoteSeconds * kRate);
    const std::int64_t total = lead.leadIn * 2 + noteLength * static_cast<std::int64_t>(tune.notes.size());
    lead.x.assign(static_cast<std::size_t>(total), 0.0f);
    double p = h->start;
    const double baseStep = h->rate / kRate;
    const auto glide = static_cast<std::int64_t>(kGlideSeconds * kRate);
    double peak = 0.0;
    for (std::size_t k = 0; k < tune.notes.size(); ++k)
    {
        lead.notes.push_back(tune.notes[k]);
        lead.starts.push_back(lead.leadIn + static_cast<std::int64_t>(k) * noteLength);
    }
    for (std::int64_t i = lead.leadIn; i < lead.leadIn + noteLength * static_cast<std::int64_t>(tune.notes.size()); ++i)
    {
        const std::int64_t k = (i - lead.leadIn) / noteLength;
        const std::int64_t into = (i - lead.leadIn) % noteLength;
        double semis = tune.notes[static_cast<std::size_t>(k)] - tune.sampleNote;
        if (k > 0 && into < glide)
        {
            const double t = static_cast<double>(into) / static_cast<double>(glide);
            const double before = tune.notes[static_cast<std::size_t>(k - 1)] - tune.sampleNote;
            semis = before + (semis - before) * (0.5 - 0.5 * std::cos(std::numbers::pi * t));
        }
        const double fadeIn = std::min(1.0, static_cast<double>(i - lead.leadIn) / (0.03 * kRate));
        const double fadeOut = std::min(1.0, static_cast<double>(lead.leadIn + noteLength * static_cast<std::int64_t>(tune.notes.size()) - i) / (0.05 * kRate));
        const double v = at(p) * fadeIn * fadeOut;
        lead.x[static_cast<std::size_t>(i)] = static_cast<float>(v);
        peak = std::max(peak, std::fabs(v));
        p += baseStep * std::exp2(semis / 12.0);
        if (p >= loopEnd)
            p -= loopEnd - loopStart;
    }
    for (float& v : lead.x)
        v = static_cast<float>(v * 0.3 / std::max(peak, 1e-9));
    return lead;
}

struct Section
{
    const char* name;
    int shift;
    int follow;  // the follow-interval choice
    int octave;
};

constexpr std::array<Section, 4> kSections{{
    {"soprano", 12, 2, 0},
    {"alto", 7, 8, 0},
    {"tenor", -12, 3, 0},
    {"bass", -24, 3, -1},
}};

// The four section stems (left channels) of the lead rendered with a voice source.
std::array<std::vector<float>, 4> render(const Lead& lead, int voiceSource, std::int64_t& latency)
{
    ChoirEngine engine;
    engine.prepare(kRate, 512);
    latency = engine.latencySamples();
    ChoirSettings s;
    s.mode = 0;
    s.key = 0;
    s.followDiatonic = false;
    s.vocalRegister = 0;
    s.voiceSource = static_cast<std::uint8_t>(voiceSource);
    s.people = 4;
    s.roomEarly = 0.0f;
    s.roomLate = 0.0f;
    for (std::size_t i = 0; i < kSections.size(); ++i)
    {
        s.sections[i].follow = static_cast<std::uint8_t>(kSections[i].follow);
        s.sections[i].octave = kSections[i].octave;
    }
    torvalune::PlayheadInfo playhead;
    playhead.positionValid = 1;
    playhead.isPlaying = 1;
    const std::size_t length = lead.x.size() + static_cast<std::size_t>(latency) + 4800;
    std::vector<float> in(length, 0.0f);
    std::copy(lead.x.begin(), lead.x.end(), in.begin());
    std::array<std::vector<float>, ChoirEngine::kChannelCount> out;
    for (auto& c : out)
        c.assign(length, 0.0f);
    std::array<float*, ChoirEngine::kChannelCount> pointers{};
    for (std::size_t at = 0; at < length; at += 512)
    {
        const auto n = static_cast<std::int32_t>(std::min<std::size_t>(512, length - at));
        for (std::size_t c = 0; c < out.size(); ++c)
            pointers[c] = out[c].data() + at;
        engine.process(in.data() + at, nullptr, pointers.data(), n, &s, nullptr, 0, playhead);
        playhead.timeSamples += n;
    }
    std::array<std::vector<float>, 4> stems;
    for (std::size_t i = 0; i < 4; ++i)
        stems[i] = std::vector<float>(out[2 * (i + 1)].begin() + latency, out[2 * (i + 1)].end());
    return stems;
}

double hz(double note)
{
    return 440.0 * std::exp2((note - 69.0) / 12.0);
}

// The best normalised autocorrelation over lags period x [lo, hi] of x[at .. at + n), and its lag.
double bestCorrelation(const std::vector<float>& x, std::int64_t at, int n, double period, double lo, double hi, double& lag)
{
    lag = 0.0;
    const auto tauLo = static_cast<int>(std::floor(period * lo));
    const auto tauHi = static_cast<int>(std::ceil(period * hi));
    if (at < 0 || at + n + tauHi + 1 >= static_cast<std::int64_t>(x.size()))
        return 0.0;
    const float* a = x.data() + at;
    double e0 = 0.0;
    for (int k = 0; k < n; ++k)
        e0 += static_cast<double>(a[k]) * a[k];
    if (e0 < 1e-12)
        return 0.0;
    std::vector<double> r(static_cast<std::size_t>(tauHi - tauLo + 1));
    double best = -2.0;
    int bestJ = 0;
    for (int tau = tauLo; tau <= tauHi; ++tau)
    {
        double xy = 0.0, e1 = 0.0;
        for (int k = 0; k < n; ++k)
        {
            xy += static_cast<double>(a[k]) * a[k + tau];
            e1 += static_cast<double>(a[k + tau]) * a[k + tau];
        }
        const double v = e1 > 1e-12 ? xy / std::sqrt(e0 * e1) : 0.0;
        r[static_cast<std::size_t>(tau - tauLo)] = v;
        if (v > best)
        {
            best = v;
            bestJ = tau - tauLo;
        }
    }
    double shift = 0.0;
    if (bestJ > 0 && bestJ + 1 < static_cast<int>(r.size()))
    {
        const double y0 = r[static_cast<std::size_t>(bestJ - 1)], y1 = r[static_cast<std::size_t>(bestJ)], y2 = r[static_cast<std::size_t>(bestJ + 1)];
        const double d = y0 - 2.0 * y1 + y2;
        if (std::fabs(d) > 1e-12)
            shift = std::clamp(0.5 * (y0 - y2) / d, -0.5, 0.5);
    }
    lag = tauLo + bestJ + shift;
    return best;
}

// The Hann-windowed magnitude of x[at .. at + n) at a frequency.
double magnitudeAt(const std::vector<float>& x, std::int64_t at, int n, double f)
{
    double re = 0.0, im = 0.0;
    const double w = 2.0 * std::numbers::pi * f / kRate;
    for (int k = 0; k < n; ++k)
    {
        const double win = 0.5 - 0.5 * std::cos(2.0 * std::numbers::pi * k / n);
        const double v = x[static_cast<std::size_t>(at + k)] * win;
        re += v * std::cos(w * k);
        im -= v * std::sin(w * k);
    }
    return std::hypot(re, im);
}

// x through a fourth-order Butterworth low-pass or high-pass.
std::vector<float> filtered(const std::vector<float>& x, double f, bool high)
{
    torvalune::Biquad one, two;
    const auto design = high ? torvalune::designHighPass : torvalune::designLowPass;
    design(one, static_cast<float>(f), 0.5412f, static_cast<float>(kRate));
    design(two, static_cast<float>(f), 1.3066f, static_cast<float>(kRate));
    std::vector<float> y(x.size());
    for (std::size_t i = 0; i < x.size(); ++i)
        y[i] = two.process(one.process(x[i]));
    return y;
}

double power(const std::vector<float>& x, std::int64_t from, std::int64_t to)
{
    double sum = 0.0;
    for (std::int64_t i = std::max<std::int64_t>(0, from); i < std::min<std::int64_t>(to, static_cast<std::int64_t>(x.size())); ++i)
        sum += static_cast<double>(x[static_cast<std::size_t>(i)]) * x[static_cast<std::size_t>(i)];
    return sum / static_cast<double>(std::max<std::int64_t>(1, to - from));
}

double median(std::vector<double> v)
{
    if (v.empty())
        return 0.0;
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

double db(double ratio)
{
    return 10.0 * std::log10(std::max(ratio, 1e-30));
}

// The first time from `from` on at which x sits within 50 cents of the note for 10 ms running
// (20 ms frames every 2.5 ms); -1 when it never does before `until`.
std::int64_t reachTime(const std::vector<float>& x, std::int64_t from, std::int64_t until, double note)
{
    const double period = kRate / hz(note);
    const int n = std::max(960, static_cast<int>(2.2 * period));
    const int hop = 120;
    int run = 0;
    std::int64_t first = -1;
    for (std::int64_t t = from; t + n < until; t += hop)
    {
        double lag = 0.0;
        const double r = bestCorrelation(x, t - n / 2, n, period, 0.8, 1.25, lag);
        const bool on = r >= 0.5 && lag > 0.0 && std::fabs(1200.0 * std::log2(period / lag)) < 50.0;
        if (on)
        {
            if (run == 0)
                first = t;
            if (++run >= 4)
                return first;
        }
        else
            run = 0;
    }
    return -1;
}

// How late x's high-band envelope follows the lead's (2.5 ms steps within +-40 ms, by the
// correlation of their log levels over [from, to)): the part's content is the lead read late.
std::int64_t contentLag(const std::vector<float>& leadHigh, const std::vector<float>& high, std::int64_t from, std::int64_t to)
{
    const auto step = static_cast<std::int64_t>(0.0025 * kRate);
    const auto envelope = [&](const std::vector<float>& x) {
        std::vector<double> e;
        for (std::int64_t t = from - 16 * step; t + step <= to + 16 * step; t += step)
            e.push_back(std::log10(power(x, t, t + step) + 1e-20));
        return e;
    };
    const std::vector<double> a = envelope(leadHigh), b = envelope(high);
    const auto n = static_cast<std::int64_t>(a.size()) - 32;
    std::int64_t best = 0;
    double bestR = -2.0;
    for (std::int64_t lag = -16; lag <= 16; ++lag)
    {
        double ma = 0.0, mb = 0.0;
        for (std::int64_t i = 16; i < 16 + n; ++i)
        {
            ma += a[static_cast<std::size_t>(i)];
            mb += b[static_cast<std::size_t>(i + lag)];
        }
        ma /= static_cast<double>(n);
        mb /= static_cast<double>(n);
        double ab = 0.0, aa = 0.0, bb = 0.0;
        for (std::int64_t i = 16; i < 16 + n; ++i)
        {
            const double x = a[static_cast<std::size_t>(i)] - ma, y = b[static_cast<std::size_t>(i + lag)] - mb;
            ab += x * y;
            aa += x * x;
            bb += y * y;
        }
        const double r = ab / std::sqrt(aa * bb + 1e-30);
        if (r > bestR)
        {
            bestR = r;
            best = lag;
        }
    }
    return best * step;
}

struct Figures
{
    double src = 0.0;
    double periodic = 0.0;
    double low = 0.0;
    double burst = 0.0;
    double leadBurst = 0.0; // the lead's own largest level over the same windows (read as late as the part reads it)
    double reachMedian = 0.0;
    double reachMax = 0.0;
};

Figures measure(const Lead& lead, const std::vector<float>& part, int shift)
{
    Figures out;
    const auto noteLength = static_cast<std::int64_t>(kNoteSeconds * kRate);
    const std::int64_t steadyFrom = static_cast<std::int64_t>(0.2 * kRate);
    const std::int64_t steadyTo = noteLength - static_cast<std::int64_t>(0.05 * kRate);
    std::vector<double> src;
    int frames = 0, periodic = 0;
    for (std::size_t k = 0; k < lead.notes.size(); ++k)
    {
        const double target = lead.notes[k] + shift;
        const double period = kRate / hz(target);
        const std::int64_t s = lead.starts[k];
        // Steady frames: the lead's actual pitch and the part's, then their components.
        for (std::int64_t t = s + steadyFrom; t + 4096 <= s + steadyTo; t += 1024)
        {
            double leadLag = 0.0, partLag = 0.0;
            const double sourcePeriod = kRate / hz(lead.notes[k]);
            if (bestCorrelation(lead.x, t, 2048, sourcePeriod, 0.94, 1.06, leadLag) < 0.5
                || bestCorrelation(part, t, 2048, period, 0.94, 1.06, partLag) < 0.3)
                continue;
            if (shift > 0)
            {
                const double own = magnitudeAt(part, t, 4096, kRate / leadLag);
                const double fundamental = magnitudeAt(part, t, 4096, kRate / partLag);
                src.push_back(20.0 * std::log10(std::max(own, 1e-12) / std::max(fundamental, 1e-12)));
            }
        }
        const int n = std::max(2048, static_cast<int>(3.0 * period));
        for (std::int64_t t = s + steadyFrom; t + n + period * 1.1 <= s + steadyTo; t += 512)
        {
            if (power(part, t, t + n) < 1e-8)
                continue;
            double lag = 0.0;
            ++frames;
            if (bestCorrelation(part, t, n, period, 0.97, 1.03, lag) >= 0.7)
                ++periodic;
        }
    }
    out.src = median(src);
    out.periodic = frames > 0 ? 100.0 * periodic / frames : 0.0;

    const std::int64_t sungFrom = lead.leadIn;
    const std::int64_t sungTo = lead.starts.back() + noteLength;
    // Below 70 Hz, and below the part's lowest fundamental, so that a bass's own notes are no rumble.
    const int lowest = *std::min_element(lead.notes.begin(), lead.notes.end()) + shift;
    const double cutoff = std::min(70.0, 0.7 * hz(lowest));
    // Eighth order, so that a part's fundamental just above the corner does not count.
    const std::vector<float> leadLow = filtered(filtered(lead.x, cutoff, false), cutoff, false);
    const std::vector<float> partLow = filtered(filtered(part, cutoff, false), cutoff, false);
    out.low = db(power(partLow, sungFrom, sungTo) / std::max(power(part, sungFrom, sungTo), 1e-30))
              - db(power(leadLow, sungFrom, sungTo) / std::max(power(lead.x, sungFrom, sungTo), 1e-30));

    const std::vector<float> high = filtered(part, 6000.0, true);
    const std::vector<float> leadHigh = filtered(lead.x, 6000.0, true);
    const auto window = static_cast<std::int64_t>(0.005 * kRate);
    // A note's steady high-band level: the median of its 5 ms windows.
    const auto steadyLevel = [&](const std::vector<float>& x, std::size_t k) {
        std::vector<double> steady;
        for (std::int64_t t = lead.starts[k] + steadyFrom; t + window <= lead.starts[k] + steadyTo; t += window)
            steady.push_back(power(x, t, t + window));
        return std::max(median(steady), 1e-20);
    };
    double burst = -100.0;
    double leadBurst = -100.0;
    const std::int64_t lag = contentLag(leadHigh, high, sungFrom, sungTo);
    std::vector<double> reach;
    for (std::size_t k = 1; k < lead.notes.size(); ++k)
    {
        const std::int64_t change = lead.starts[k];
        const std::int64_t until = change + noteLength - static_cast<std::int64_t>(0.05 * kRate);
        const std::int64_t leadAt = reachTime(lead.x, change - static_cast<std::int64_t>(0.02 * kRate), until, lead.notes[k]);
        const std::int64_t partAt = reachTime(part, change - static_cast<std::int64_t>(0.02 * kRate), until, lead.notes[k] + shift);
        const double ms = leadAt < 0 ? 0.0 : partAt < 0 ? 400.0 : 1000.0 * static_cast<double>(partAt - leadAt) / kRate;
        reach.push_back(ms);
        const std::int64_t end = (partAt < 0 ? change + static_cast<std::int64_t>(0.1 * kRate) : partAt) + static_cast<std::int64_t>(0.02 * kRate);
        // Against the louder of the two notes' steady levels, so that a brighter note is no burst.
        const double steady = std::max(steadyLevel(high, k - 1), steadyLevel(high, k));
        const double leadSteady = std::max(steadyLevel(leadHigh, k - 1), steadyLevel(leadHigh, k));
        for (std::int64_t t = change - static_cast<std::int64_t>(0.02 * kRate); t + window <= end; t += window / 2)
        {
            burst = std::max(burst, db(power(high, t, t + window) / steady));
            leadBurst = std::max(leadBurst, db(power(leadHigh, t - lag, t - lag + window) / leadSteady));
        }
    }
    out.burst = burst;
    out.leadBurst = leadBurst;
    out.reachMedian = median(reach);
    out.reachMax = reach.empty() ? 0.0 : *std::max_element(reach.begin(), reach.end());
    return out;
}

// Writes raw 32-bit floats, for a look with other tools (REVOICE_DUMP=folder).
void writeRaw(const std::string& path, const std::vector<float>& x)
{
    if (std::FILE* f = std::fopen(path.c_str(), "wb"))
    {
        std::fwrite(x.data(), sizeof(float), x.size(), f);
        std::fclose(f);
    }
}

// Which aims a re-voiced part meets, against the bank singer of the same part.
std::string aims(const Figures& f, const Figures& bank, int shift)
{
    std::string out;
    const auto mark = [&out](const char* name, bool met) { out += std::string(" ") + name + (met ? " ok" : " MISS"); };
    if (shift > 0)
        mark("src", f.src <= -40.0);
    if (shift < 0)
        mark("per", f.periodic >= (shift <= -24 ? 75.0 : 90.0));
    mark("low", f.low <= 3.0);
    mark("burst", f.burst <= 6.0);
    mark("reach", f.reachMedian <= bank.reachMedian);
    return out;
}

} // namespace

int main(int argc, char** argv)
{
    const std::string path = argc > 1 ? argv[1] : "/usr/share/sounds/sf2/FluidR3_GM.sf2";
    SoundFont font;
    if (!loadSoundFont(path, font))
    {
        std::fprintf(stderr, "cannot read the sound font %s; install fluid-soundfont-gm (scripts/setup.sh)\n", path.c_str());
        return 1;
    }
    const std::array<Tune, 2> tunes{{
        // A sung "oo" recorded at C4 and a bright "ah" recorded at C5 (the names are an octave low).
        {"solo_vox_c3", 60, {60, 62, 64, 65, 67, 65, 64, 62, 60}},
        {"Vox C4", 72, {64, 67, 69, 72, 69, 67, 65, 64, 60}},
    }};
    const char* dump = std::getenv("REVOICE_DUMP");
    std::printf("%-12s %-6s %-8s %-6s | %7s %6s %6s %6s %6s %12s | aims (lead against bank)\n", "lead", "source", "part", "shift",
                "src dB", "per %", "low dB", "burst", "own", "reach ms");
    for (const Tune& tune : tunes)
    {
        const Lead lead = makeLead(font, tune);
        if (lead.x.empty())
        {
            std::fprintf(stderr, "no sample %s in the sound font\n", tune.sample);
            return 1;
        }
        // The lead measured as a part of its own, for the level of its own high-band flicker.
        const Figures own = measure(lead, lead.x, 0);
        std::printf("%-12s %-6s %-8s %+-6d | %7s %6.1f %6s %6.1f %6s %12s |\n", tune.sample, "itself", "lead", 0, "-", own.periodic, "-",
                    own.burst, "-", "-");
        std::array<std::array<Figures, 4>, 2> figures{};
        for (int source = 1; source >= 0; --source)
        {
            std::int64_t latency = 0;
            const auto stems = render(lead, source, latency);
            const std::string base = dump != nullptr ? std::string(dump) + "/" + tune.sample + (source == 0 ? "-lead" : "-bank") : "";
            if (dump != nullptr)
                writeRaw(base + "-in.f32", lead.x);
            for (std::size_t i = 0; i < kSections.size(); ++i)
            {
                if (dump != nullptr)
                    writeRaw(base + "-" + kSections[i].name + ".f32", stems[i]);
                const Figures f = measure(lead, stems[i], kSections[i].shift);
                figures[static_cast<std::size_t>(source)][i] = f;
                char src[16] = "-";
                if (kSections[i].shift > 0)
                    std::snprintf(src, sizeof src, "%.1f", f.src);
                const std::string met = source == 0 ? aims(f, figures[1][i], kSections[i].shift) : "";
                std::printf("%-12s %-6s %-8s %+-6d | %7s %6.1f %6.1f %6.1f %6.1f %5.0f / %4.0f |%s\n", tune.sample,
                            source == 0 ? "lead" : "bank", kSections[i].name, kSections[i].shift, src, f.periodic, f.low, f.burst,
                            f.leadBurst, f.reachMedian, f.reachMax, met.c_str());
            }
        }
    }
    return 0;
}
