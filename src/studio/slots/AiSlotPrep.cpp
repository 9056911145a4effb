/*
 * Builds what the AI singer needs for one choir part: a source of content frames, a pitch track, a
 * map of quiet frames, a seed and finishing settings. Content comes from a vowel table, from the
 * lead's words read through the part's recorded lags, or from encoding the guide audio. The first
 * two run later through closures holding raw pointers, so the lead content, maps, records and
 * silence frame must outlive the preparation. Each call fills its own part's entry.
 * releaseGuideData must follow prepareAiSlot, since it asks the finished preparation whether the
 * spectra are still needed.
 */
#include "studio/slots/AiSlotPrep.h"

#include "ai/AiSingers.h"
#include "ai/ContentEncoder.h"
#include "engine/offline/OfflinePrerender.h"
#include "engine/prerender/PhraseCache.h"
#include "platform/Environment.h"
#include "settings/HashCombine.h"
#include "settings/styles/ChoirTypeInfo.h"
#include "studio/StudioJob.h"
#include "studio/StudioVoices.h"
#include "studio/dsp/AiShaping.h"
#include "studio/dsp/LevelEnvelopes.h"
#include "studio/dsp/Resample.h"
#include "studio/render/StudioHelpers.h"
#include "studio/slots/LeadFrameMaps.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace torvalune::studio {
namespace {

constexpr double kGridRate = 44100.0;
constexpr double kEnvelopeStep = 220.0; // lead and guide envelope hop at 44.1 kHz
constexpr int kShiftSteps = 40;         // +-0.2 s in envelope steps
// Pairs lie two envelope steps apart, so 50 of them span about half a second of guide.
constexpr int kMinShiftPairs = 50;
constexpr float kAudible = 0.01f;       // record level at which a voice sounds
constexpr std::uint64_t kVowelTag = 5656407;     // "VOW"
constexpr std::uint64_t kSeedTag = 0x41495347;   // "AISG"

std::size_t recordFrames(const PrerenderSlot& record)
{
    // A record without levels is measured by its lag list; recordQuiet then has only the consonant
    // flags to go by.
    return record.level.empty() ? record.lag.size() : record.level.size();
}

// Quiet at record frame j: level below 0.01 or a consonant flag. Frames past the lists sound.
bool recordQuiet(const PrerenderSlot& record, std::size_t j)
{
    if (j < record.level.size() && record.level[j] < kAudible)
        return true;
    return j < record.consonant.size() && record.consonant[j] != 0;
}

double lagSeconds(const PrerenderSlot& record, std::size_t j, double sampleRate)
{
    // Lags are in samples at sampleRate, so 480 at 48000 is 0.01 s. Rows past the end keep the
    // last lag.
    if (record.lag.empty())
        return 0.0;
    return static_cast<double>(record.lag[std::min(j, record.lag.size() - 1)]) / sampleRate;
}

// Correlation of two series of equal length. A flat series has no defined correlation and gives
// -2, below the real range of -1 to 1, so leadShiftSeconds never picks it.
double pearson(const std::vector<double>& x, const std::vector<double>& y)
{
    const auto n = static_cast<double>(x.size());
    double mx = 0.0;
    double my = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        mx += x[i];
        my += y[i];
    }
    mx /= n;
    my /= n;
    double sxy = 0.0;
    double sxx = 0.0;
    double syy = 0.0;
    for (std::size_t i = 0; i < x.size(); ++i)
    {
        sxy += (x[i] - mx) * (y[i] - my);
        sxx += (x[i] - mx) * (x[i] - mx);
        syy += (y[i] - my) * (y[i] - my);
    }
    if (sxx <= 0.0 || syy <= 0.0)
        return -2.0;
    return sxy / std::sqrt(sxx * syy);
}

void copyFrame(const float* from, float* to)
{
    std::copy(from, from + kContentFrameSize, to);
}

} // namespace

const float* SilenceFrame::get(const ContentEncoder& encoder)
{
    // If the encoder throws, call_once stays unspent and the next caller tries again. After
    // success frame_ is never resized, so the returned pointer holds for the life of this object.
    std::call_once(once_, [this, &encoder] {
        std::int32_t frames = 0;
        const std::vector<float> zeros(16000, 0.0f);
        const std::vector<float> features = encoder.encode(zeros, frames, 1);
        frame_.assign(kContentFrameSize, 0.0f);
        // The reported frame count and the buffer size may differ; taking the smaller keeps the
        // sum inside the buffer. With none usable, the zeros assigned above remain as the result.
        const std::size_t usable = std::min<std::size_t>(static_cast<std::size_t>(std::max(frames, 0)),
                                                         features.size() / kContentFrameSize);
        if (usable == 0)
            return;
        std::vector<double> sum(kContentFrameSize, 0.0);
        for (std::size_t f = 0; f < usable; ++f)
            for (std::size_t j = 0; j < kContentFrameSize; ++j)
                sum[j] += features[f * kContentFrameSize + j];
        for (std::size_t j = 0; j < kContentFrameSize; ++j)
            frame_[j] = static_cast<float>(sum[j] / static_cast<double>(usable));
    });
    return frame_.data();
}

void vowelContentFrames(const StudioAiPrep& prep, const PrerenderSlot& record, const float* silence, int first,
                        int count, float* out)
{
    const std::size_t frames = recordFrames(record);
    const int rows = std::max(prep.vowelRowCount, 1);
    for (int i = 0; i < count; ++i)
    {
        const int c = first + i;
        float* frame = out + static_cast<std::size_t>(i) * kContentFrameSize;
        // Content frames last 20 ms and are judged at their centre: frame 10 is at 0.21 s, which
        // at 110 record rows a second falls in row 23.
        const double centre = 0.02 * c + 0.01;
        const auto j = static_cast<std::size_t>(std::max(0.0, std::floor(centre * record.rowsPerSecond)));
        if (frames == 0 || recordQuiet(record, std::min(j, frames - 1)) || prep.vowelRows == nullptr)
        {
            copyFrame(silence, frame);
            continue;
        }
        // With phase 2.25 and 3 rows, frame 12 gives x = 3.75: i0 wraps to 0, i1 is 1 and w is
        // 0.75, so the result is a quarter of row 0 and three quarters of row 1. The phase must
        // not be negative, or the remainder could index before the table.
        const double x = 0.125 * c + prep.vowelPhase;
        const double whole = std::floor(x);
        const int i0 = static_cast<int>(static_cast<std::int64_t>(whole) % rows);
        const int i1 = (i0 + 1) % rows;
        const auto w = static_cast<float>(x - whole);
        const float* r0 = prep.vowelRows + static_cast<std::size_t>(i0) * kContentFrameSize;
        const float* r1 = prep.vowelRows + static_cast<std::size_t>(i1) * kContentFrameSize;
        for (std::size_t k = 0; k < kContentFrameSize; ++k)
            frame[k] = (1.0f - w) * r0[k] + w * r1[k];
    }
}

void guideContentFrames(const StudioAiPrep& prep, const PrerenderSlot& record, const float* lead, int leadFrames,
                        const std::int32_t* nearestLoud, const float* silence, double sampleRate, int first, int count,
                        float* out)
{
    const std::size_t frames = recordFrames(record);
    for (int i = 0; i < count; ++i)
    {
        const int c = first + i;
        float* frame = out + static_cast<std::size_t>(i) * kContentFrameSize;
        const double b = 0.02 * c + 0.01;
        const auto j = static_cast<std::size_t>(std::max(0.0, std::floor(b * record.rowsPerSecond)));
        if (frames == 0 || leadFrames < 1 || recordQuiet(record, std::min(j, frames - 1)))
        {
            copyFrame(silence, frame);
            continue;
        }
        const std::size_t jj = std::min(j, frames - 1);
        // Lead frame q is centred at 0.02 q + 0.01 s, hence the factor 50 and the half frame taken
        // off. For frame 10 (0.21 s) with a lag of 0.05 s and a shift of 0.035 s, the lead moment
        // is 0.195 s and g is 9.25: three quarters of frame 9 and a quarter of frame 10.
        const double g = (b - lagSeconds(record, jj, sampleRate) + prep.leadShift) * 50.0 - 0.5;
        const double whole = std::floor(g);
        const int q = static_cast<int>(std::clamp(whole, 0.0, static_cast<double>(leadFrames - 1)));
        const auto w = static_cast<float>(std::clamp(g - whole, 0.0, 1.0));
        // At the lead's end both neighbours are the last frame, so that frame is held whatever the
        // weight.
        const int q1 = std::min(q + 1, leadFrames - 1);
        // The map is applied to each neighbour after the weight is fixed, so the timing of the
        // blend stays that of the unmapped lead. A map must hold at least leadFrames entries.
        const auto source = [&](int k) {
            const int s = nearestLoud != nullptr ? nearestLoud[k] : k;
            return lead + static_cast<std::size_t>(std::clamp(s, 0, leadFrames - 1)) * kContentFrameSize;
        };
        const float* a = source(q);
        const float* z = source(q1);
        for (std::size_t k = 0; k < kContentFrameSize; ++k)
            frame[k] = (1.0f - w) * a[k] + w * z[k];
    }
}

double leadShiftSeconds(const std::vector<float>& guideEnvelope, const std::vector<float>& leadEnvelope,
                        const PrerenderSlot& record, double sampleRate)
{
    if (record.lag.empty() || record.rowsPerSecond <= 0.0)
        return 0.0;
    const std::size_t lastFrame = record.lag.size() - 1;
    // The lead step each guide value reads before the shift.
    std::vector<std::int64_t> base;
    std::vector<double> values;
    // Every second guide value is enough for the match and halves the work of the 81 shifts tried
    // below.
    for (std::size_t i = 0; i < guideEnvelope.size(); i += 2)
    {
        const double t = static_cast<double>(i) * kEnvelopeStep / kGridRate;
        const auto j = std::min(static_cast<std::size_t>(std::floor(std::max(0.0, t * record.rowsPerSecond))), lastFrame);
        const double lead = t - static_cast<double>(record.lag[j]) / sampleRate;
        // The lag is resolved once here, so trying a shift is only an integer addition. Guide step
        // 200 with a lag of 2400 samples at 48000 lands on 189.98, rounded to lead step 190.
        base.push_back(std::lround(lead * kGridRate / kEnvelopeStep));
        values.push_back(guideEnvelope[i]);
    }
    const auto leadSize = static_cast<std::int64_t>(leadEnvelope.size());
    double best = -2.0;
    int bestShift = 0;
    std::vector<double> x;
    std::vector<double> y;
    for (int shift = -kShiftSteps; shift <= kShiftSteps; ++shift)
    {
        x.clear();
        y.clear();
        for (std::size_t k = 0; k < base.size(); ++k)
        {
            const std::int64_t m = base[k] + shift;
            if (m >= 0 && m < leadSize)
            {
                x.push_back(values[k]);
                y.push_back(leadEnvelope[static_cast<std::size_t>(m)]);
            }
        }
        // Pairs falling outside the lead were dropped; a handful of remaining ones could correlate
        // highly by chance.
        if (x.size() < static_cast<std::size_t>(kMinShiftPairs))
            continue;
        const double r = pearson(x, y);
        // The strict comparison keeps the most negative shift among equals, and leaves the shift
        // at 0 when every candidate was flat or too short.
        if (r > best)
        {
            best = r;
            bestShift = shift;
        }
    }
    return bestShift * kEnvelopeStep / kGridRate;
}

std::vector<std::uint8_t> quietFrames(const PrerenderSlot& record, const StudioPart& part, bool gated, int frames)
{
    const std::size_t n = record.level.size();
    const double rate = record.rowsPerSecond;
    // f0 may hold fewer entries than frameCount claims, and a negative count becomes 0.
    const auto spectrumFrames = static_cast<std::size_t>(
        std::clamp<std::int64_t>(part.frameCount, 0, static_cast<std::int64_t>(part.f0.size())));
    // Running count of sounding rows before each index. Equal counts at both ends of a window mean
    // nothing sounds in it, so each frame costs two lookups however wide the window is.
    std::vector<std::int64_t> audible(n + 1, 0);
    for (std::size_t k = 0; k < n; ++k)
        audible[k + 1] = audible[k] + (record.level[k] >= kAudible && !(k < record.consonant.size() && record.consonant[k] != 0) ? 1 : 0);
    std::vector<std::int64_t> voiced(spectrumFrames + 1, 0);
    for (std::size_t k = 0; k < spectrumFrames; ++k)
        voiced[k + 1] = voiced[k] + (part.f0[k] > 0.0f ? 1 : 0);
    const auto clampIndex = [](double v, std::size_t hi) {
        return static_cast<std::size_t>(std::clamp(v, 0.0, static_cast<double>(hi)));
    };
    std::vector<std::uint8_t> quiet(static_cast<std::size_t>(std::max(frames, 0)), 0);
    for (int f = 0; f < frames; ++f)
    {
        // The frame is widened by 70 ms on both sides: frame 100 looks at 0.93 to 1.08 s. At 90
        // rows a second that is rows 83 to 98, the end index 99 being exclusive.
        const double t0 = 0.01 * f - 0.07;
        const double t1 = 0.01 * (f + 1) + 0.07;
        const std::size_t a0 = clampIndex(std::floor(rate * t0), n);
        const std::size_t a1 = clampIndex(std::ceil(rate * t1) + 1.0, n);
        // Spectrum frame k is taken to sit at sample 512 k + 256 at 44.1 kHz, with spare frames
        // added at both ends. For frame 100 the range is 78 up to but not including 95.
        const std::size_t b0 = clampIndex(std::floor((kGridRate * t0 - 256.0) / 512.0) - 1.0, spectrumFrames);
        const std::size_t b1 = clampIndex(std::ceil((kGridRate * t1 - 256.0) / 512.0) + 2.0, spectrumFrames);
        // A window reaching past the record is never marked quiet, as nothing is known there; an
        // empty record therefore marks no frame.
        const bool inside = static_cast<double>(n) > rate * t1;
        const bool silentRecord = audible[a1] == audible[a0];
        // A gate zeroes levels where the lead is not loud, but the guide's f0 can still be voiced
        // there. Checking it would undo the gate, so a gated record decides alone.
        const bool unvoiced = gated || voiced[b1] == voiced[b0];
        quiet[static_cast<std::size_t>(f)] = inside && silentRecord && unvoiced ? 1 : 0;
    }
    return quiet;
}

StudioAiPrep* prepareAiSlot(const PrepContext& context, int p)
{
    // The entry is assigned only at the very end, so a null return or an exception leaves it empty
    // and a later call starts over.
    std::unique_ptr<StudioAiPrep>& entry = (*context.preps)[static_cast<std::size_t>(p)];
    if (entry != nullptr)
        return entry.get();

    StudioPart& part = (*context.parts)[static_cast<std::size_t>(p)];
    const StudioVoices& voices = *context.voices;
    const ChoirSettings& settings = *context.settings;
    const double rate = context.sampleRate;
    const int slot = part.slot;
    const std::vector<float>& guide = context.guides->slots[static_cast<std::size_t>(slot)];
    const PrerenderSlot* record = context.records[slot];

    auto prep = std::make_unique<StudioAiPrep>();
    const std::vector<ProfileSinger>& singers = voices.timbreProfile.singers;
    if (part.singer < 0 || static_cast<std::size_t>(part.singer) >= singers.size() || guide.empty())
        return nullptr;
    const std::string& singerName = singers[static_cast<std::size_t>(part.singer)].name;
    prep->singerRow = voices.aiSingers->singerIndex(singerName);
    if (prep->singerRow < 0)
        return nullptr;
    prep->guideSamples = guide.size();

    const bool guideContent = present("TORVALUNE_STUDIO_AI_GUIDE_CONTENT");
    const bool words = settings.singOn == 0;
    // This and vowelSung exclude each other through singOn. When neither holds, for want of a
    // usable record or because the variable forces it, the guide audio itself is encoded.
    prep->leadWords = words && settings.drone == 0 && record != nullptr && !record->lag.empty()
                      && record->rowsPerSecond > 0.0 && context.leadFrames >= 1 && !guideContent;
    prep->vowelSung = !words && voices.vowelIdentity && record != nullptr && !record->level.empty()
                      && record->rowsPerSecond > 0.0 && !guideContent;
    // Fifty frames a second, rounded down: 96480 samples at 48000 are 2.01 s and give 100 frames.
    const auto contentFrames = static_cast<std::int32_t>(static_cast<double>(prep->guideSamples) / rate * 50.0);
    // The closures take this plain pointer because ownership moves to the context's list at the
    // end; the object itself stays at the same address.
    StudioAiPrep* raw = prep.get();

    if (prep->vowelSung)
    {
        const VoiceTensor& table = voices.vowels.tensor("vowels");
        const int rows = table.shape[1];
        const int vowel = settings.singOn == 1 ? 0 : settings.singOn == 3 ? 1 : 2; // AAH, OH, else OOH and MM
        // The table stores each vowel's rows together: with 10 rows, vowel 2 begins at float 2 x
        // 10 x 768 = 15360.
        prep->vowelRows = table.data.data() + static_cast<std::size_t>(vowel) * static_cast<std::size_t>(rows) * kContentFrameSize;
        prep->vowelRowCount = rows;
        // The hash gives a start from 0 up to but not including the row count, so slots need not
        // step through the vowel in unison. A remainder of 250 with 8 rows gives phase 2.0.
        prep->vowelPhase = static_cast<double>(hashCombine3(settings.seed, kVowelTag, static_cast<std::uint64_t>(slot)) % 1000)
                           / 1000.0 * rows;
        const float* silence = context.silence->get(voices.contentEncoder);
        prep->contentFrames = contentFrames;
        prep->contentSource = [raw, record, silence](int first, int count, float* out) {
            vowelContentFrames(*raw, *record, silence, first, count, out);
        };
    }
    else if (prep->leadWords)
    {
        // The shift has to be known before the gate, which uses it to find the lead moment of each
        // record row.
        prep->leadShift = leadShiftSeconds(part.guideEnvelope, *context.leadEnvelope, *record, rate);
        if (!present("TORVALUNE_STUDIO_NO_GATE"))
        {
            // The record is const and reached by pointer from the shared list, so the gate edits a
            // copy.
            auto gated = std::make_unique<PrerenderSlot>(*record);
            const std::size_t last = gated->lag.size() - 1;
            const std::vector<bool>& loud = context.leadMaps->loud;
            for (std::size_t i = 0; i < gated->level.size(); ++i)
            {
                // Same time mapping as guideContentFrames, but without the half frame, because the
                // question is which lead frame contains the moment. Row 100 at 100 rows a second,
                // lag 0.05 s and shift 0.035 s give 0.985 s, lead frame 49. Moments outside the
                // lead are silenced too.
                const double lead = static_cast<double>(i) / gated->rowsPerSecond
                                    - static_cast<double>(gated->lag[std::min(i, last)]) / rate + prep->leadShift;
                const double q = std::floor(lead * 50.0);
                if (q < 0.0 || q >= static_cast<double>(context.leadFrames) || static_cast<std::size_t>(q) >= loud.size()
                    || !loud[static_cast<std::size_t>(q)])
                    gated->level[i] = 0.0f;
            }
            // Everything below must see the gated record: the content closure, the quiet map and
            // the finishing step. Moving the owning pointer into the render's list does not change
            // the address.
            record = gated.get();
            prep->gatedRecord = record;
            context.records[slot] = record;
            (*context.gatedRecords)[static_cast<std::size_t>(slot)] = std::move(gated);
        }
        const float* silence = context.silence->get(voices.contentEncoder);
        prep->contentFrames = contentFrames;
        const float* lead = context.leadContent->data();
        const int leadFrames = std::min<int>(context.leadFrames,
                                             static_cast<int>(context.leadContent->size() / kContentFrameSize));
        // guideContentFrames indexes the map up to leadFrames - 1, so a shorter map is left out
        // and lead frames are read directly.
        const std::int32_t* map = context.leadMaps->sourceFrame.size() >= static_cast<std::size_t>(leadFrames)
                                      ? context.leadMaps->sourceFrame.data()
                                      : nullptr;
        prep->contentSource = [raw, record, lead, leadFrames, map, silence, rate](int first, int count, float* out) {
            guideContentFrames(*raw, *record, lead, leadFrames, map, silence, rate, first, count, out);
        };
    }
    else
    {
        // This path encodes at once and sets no contentSource. A loaded content model takes
        // precedence over the CPU encoder, which runs here on one thread.
        const std::vector<float> audio16k = resampleAudio(guide, rate, 16000.0);
        std::int32_t frames = 0;
        if (voices.contentModel->isLoaded())
            prep->features = voices.contentModel->features(audio16k.data(), static_cast<std::int32_t>(audio16k.size()),
                                                          frames, prep->error);
        else
            prep->features = voices.contentEncoder.encode(audio16k, frames, 1);
        if (prep->features.empty())
            return nullptr;
    }

    // One pitch value per 10 ms, rounded to the nearest count; the quiet map below takes its
    // length from this list.
    prep->pitch = f0PerTenMs(part.f0, static_cast<int>(std::llrint(static_cast<double>(prep->guideSamples) / rate * 100.0)));

    if (record != nullptr && !record->level.empty() && record->rowsPerSecond > 0.0 && context.breaths)
    {
        prep->breathQuiet = true;
        if (!present("TORVALUNE_STUDIO_SING_ALL"))
        {
            prep->quiet = quietFrames(*record, part, prep->gatedRecord != nullptr, static_cast<int>(prep->pitch.size()));
            // Points into the same heap object, so it survives the move into the list but would
            // not survive copying the preparation.
            prep->quietMap = &prep->quiet;
        }
    }

    // Setting the lowest bit keeps the seed from ever being zero.
    prep->seed = hashCombine3(settings.seed, kSeedTag, static_cast<std::uint64_t>(slot)) | 1u;
    if (prep->vowelSung)
    {
        const std::string identity = valueOf("TORVALUNE_STUDIO_AI_VOWEL_IDENTITY");
        if (!identity.empty())
            prep->retrievalRate = static_cast<float>(platform::switchNumber(identity.c_str(), 0.0, 1.0, prep->retrievalRate));
    }
    prep->cancel = context.progress != nullptr ? &context.progress->cancel : nullptr;
    prep->finish.rate = rate;
    prep->finish.tone = settings.tone;
    // singOn 1 is sung from the table without shaping. This flag also makes releaseGuideData keep
    // the spectra.
    prep->finish.vowelShape = prep->vowelSung && settings.singOn >= 2 && !present("TORVALUNE_STUDIO_AI_NO_VOWEL_SHAPE");
    prep->finish.settingsSeed = settings.seed;
    prep->finish.popPreference = popVoicePreference(settings.choirType);
    prep->finish.guideRecord = record;
    prep->finish.dehiss = dehissAmountFor(singerName);
    prep->finish.airCut = airCutAmountFor(singerName);
    prep->guideRms = rmsEnvelope10ms(guide, rate);

    entry = std::move(prep);
    return entry.get();
}

void releaseGuideData(const PrepContext& context, int p)
{
    StudioPart& part = (*context.parts)[static_cast<std::size_t>(p)];
    // Swapping with an empty vector gives the memory back, whereas clear would keep the capacity.
    std::vector<float>().swap(part.guide44);
    const StudioAiPrep* prep = (*context.preps)[static_cast<std::size_t>(p)].get();
    if (prep == nullptr || !prep->finish.vowelShape)
        std::vector<float>().swap(part.spectra);
}

} // namespace torvalune::studio
