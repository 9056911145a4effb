/*
 * Turns a render's finished part preparations into a streamed run: each part becomes a StreamPart
 * record, the shaping and copy-reading code is wrapped into hooks, and streamStudioParts then
 * drives both. Inside a hook the shared tables are indexed by the part number it is given, which
 * lets different parts be worked on at the same time. Parts without a preparation bring finished
 * audio, which is moved along instead of sung. The makers of the other parts are handed back once
 * the run has ended without cancellation.
 */
#include "studio/render/StreamStage.h"

#include "ai/AiSingers.h"
#include "platform/AvailableMemory.h"
#include "studio/dsp/AiShaping.h"
#include "studio/dsp/StudioAiPrep.h"
#include "studio/render/StreamRounds.h"
#include "studio/slots/PartCopy.h"
#include "studio/slots/RenderPlan.h"

#include <algorithm>
#include <utility>

namespace torvalune::studio {
namespace {

std::size_t at(int i)
{
    return static_cast<std::size_t>(i);
}

// Rows of a spectra or timbre table; each row holds one band's values over all frames.
constexpr std::size_t kBands = 128;

// Band-major rows [first, first + frames) of a 128 x count table; empty unless the table is whole.
std::vector<float> bandSlice(const std::vector<float>& table, std::int32_t count, std::int32_t first, std::int32_t frames)
{
    // An incomplete table gives an empty slice, which the callers treat as no table. The range
    // itself is not checked: first + frames must stay within count, or a row would run into the
    // next band.
    if (count < 1 || table.size() != kBands * static_cast<std::size_t>(count))
        return {};
    std::vector<float> slice(kBands * static_cast<std::size_t>(frames));
    // With count 1000, first 441 and frames 100, band 2 is copied from index 2441 of the table to
    // index 200 of the slice.
    for (std::size_t b = 0; b < kBands; ++b)
        std::copy_n(table.begin() + static_cast<std::ptrdiff_t>(b * static_cast<std::size_t>(count) + static_cast<std::size_t>(first)),
                    frames, slice.begin() + static_cast<std::ptrdiff_t>(b * static_cast<std::size_t>(frames)));
    return slice;
}

// The lambdas capture `in` by reference, so the inputs must outlive the hooks. The copy hooks use
// the plan and the copy context without a null check and are meant for planned copies only.
StreamHooks hooksFor(const StreamStageInputs& in)
{
    StreamHooks hooks;
    hooks.shapeStretch = [&in](int p, const StretchInput& s, std::vector<float>& reference, std::vector<float>& out) {
        const StudioPart& whole = (*in.parts)[at(p)];
        const StudioAiPrep& prep = *(*in.preps)[at(p)];
        // A small stand-alone part for this stretch: its frame 0 is the stretch's first frame, and
        // fields not set here keep their defaults.
        StudioPart part;
        part.slot = whole.slot;
        part.section = whole.section;
        part.kind = whole.kind;
        part.frameCount = s.frames;
        // A stretch may reach past the f0 curve and then gets fewer values, or none. With 1000
        // values, first frame 882 and 441 frames, the end is 1000 and 118 values are copied.
        const auto f0End = std::min<std::size_t>(whole.f0.size(), static_cast<std::size_t>(s.firstFrame + s.frames));
        if (static_cast<std::size_t>(s.firstFrame) < f0End)
            part.f0.assign(whole.f0.begin() + s.firstFrame, whole.f0.begin() + static_cast<std::ptrdiff_t>(f0End));
        // Slicing copies 128 rows for each stretch, so it is done only when vowel shaping is on.
        if (prep.finish.vowelShape)
            part.spectra = bandSlice(whole.spectra, whole.frameCount, s.firstFrame, s.frames);
        std::vector<float> timbre;
        if (in.copies != nullptr && in.plan != nullptr && in.plan->isCopy(p))
            timbre = bandSlice((*in.copies->copies)[at(p)].timbre, whole.frameCount, s.firstFrame, s.frames);
        // The clamp keeps the unsigned count below from wrapping: a start of 120 with 100 levels
        // becomes 100, which leaves 0 levels.
        const std::size_t level = std::min(s.firstLevelFrame, prep.guideRms.size());
        std::vector<float> audio(s.audio48, s.audio48 + s.audio48Count);
        shapeAiAudio(std::move(audio), part, prep.guideRms.data() + level, prep.guideRms.size() - level,
                     static_cast<std::uint64_t>(s.length), prep.finish, reference, out,
                     timbre.empty() ? nullptr : &timbre);
    };
    hooks.breathPass = [&in](int p, std::vector<float>& audio, std::int64_t offset) {
        breathPass(audio, (*in.preps)[at(p)]->finish, offset);
    };
    hooks.shapePart = [&in](int p, std::vector<float> ai48) {
        return shapeAiPart((*in.parts)[at(p)], *(*in.preps)[at(p)], std::move(ai48), nullptr, in.profile);
    };
    // Nothing is sung yet, so the source counts as usable, and the alternative does whenever the
    // plan names one. makeCopy prepares again with what was really sung.
    hooks.prepareCopy = [&in](int p) {
        prepareCopy(*in.copies, p, true, in.plan->alternative[at(p)] >= 0);
    };
    hooks.readableCopySamples = [&in](int p, bool alternative, std::int64_t produced) {
        const PartCopy& copy = (*in.copies->copies)[at(p)];
        return readableCopySamples(alternative ? copy.altTimeMap : copy.timeMap, produced);
    };
    // Pending audio is passed with its base, the stream position of its first sample, so that from
    // and to can stay positions in the whole copy.
    hooks.readCopy = [&in](int p, const PartStream& s, const PartStream* a, std::int64_t from, std::int64_t to) {
        return readCopy(*in.copies, p, s.pending.data(), s.base, static_cast<std::int64_t>(s.pending.size()),
                        a != nullptr ? a->pending.data() : nullptr, a != nullptr ? a->base : 0,
                        a != nullptr ? static_cast<std::int64_t>(a->pending.size()) : 0, from, to);
    };
    // Tries copying first, then singing the part from its own preparation, and otherwise returns
    // empty audio marked silent.
    hooks.makeCopy = [&in](int p, const std::vector<std::vector<float>>& raw, PartMaker& madeBy) {
        const StudioAiPrep& prep = *(*in.preps)[at(p)];
        const int src = in.plan->source[at(p)];
        const int alt = in.plan->alternative[at(p)];
        const bool sourceUsable = !raw[at(src)].empty();
        const bool alternativeUsable = alt >= 0 && !raw[at(alt)].empty();
        if (prepareCopy(*in.copies, p, sourceUsable, alternativeUsable))
        {
            // Which parts are read comes from the prepared copy, not from the plan's src and alt.
            const PartCopy& copy = (*in.copies->copies)[at(p)];
            const std::vector<float>& source = raw[at(copy.source)];
            const std::vector<float>* alternative =
                copy.alternative >= 0 && !raw[at(copy.alternative)].empty() ? &raw[at(copy.alternative)] : nullptr;
            // Each pitch value covers 480 samples, 10 ms at 48 kHz, so 300 values ask for 144000
            // samples.
            const auto samples = static_cast<std::int64_t>(prep.pitch.size()) * 480;
            std::vector<float> audio = readCopy(*in.copies, p, source.data(), 0, static_cast<std::int64_t>(source.size()),
                                                alternative != nullptr ? alternative->data() : nullptr, 0,
                                                alternative != nullptr ? static_cast<std::int64_t>(alternative->size()) : 0,
                                                0, samples);
            madeBy = PartMaker::copy;
            return shapeAiPart((*in.parts)[at(p)], prep, std::move(audio), copy.timbre.empty() ? nullptr : &copy.timbre,
                               in.profile);
        }
        std::string error;
        std::vector<float> audio = in.ai->singPart(prep, error);
        if (audio.empty())
        {
            madeBy = PartMaker::silent;
            return audio;
        }
        madeBy = PartMaker::aiSinger;
        // No timbre table is passed, because this audio was sung for the part itself and not taken
        // from another one.
        return shapeAiPart((*in.parts)[at(p)], prep, std::move(audio), nullptr, in.profile);
    };
    return hooks;
}

} // namespace

// Builds the records, runs the stage to its end and passes on its result. `parts` is declared
// before `render`, which keeps a pointer to it.
std::string streamStudioStage(const StreamStageInputs& in, std::shared_ptr<PhraseCache> studio)
{
    const std::size_t n = in.parts->size();
    std::vector<StreamPart> parts(n);
    for (std::size_t p = 0; p < n; ++p)
    {
        const StudioPart& part = (*in.parts)[p];
        StreamPart& stream = parts[p];
        stream.slot = part.slot;
        stream.spectrumFrames = part.frameCount;
        if (const StudioAiPrep* prep = (*in.preps)[p].get())
        {
            stream.prep = prep;
            stream.guideSamples = static_cast<std::int64_t>(prep->guideSamples);
            stream.breathQuiet = prep->breathQuiet;
            // Without a plan the copy indices stay -1 and keepRaw stays false, so no part is
            // handled as a copy or kept as a source.
            if (in.plan != nullptr)
            {
                stream.copySource = in.plan->source[p];
                stream.copyAlternative = in.plan->alternative[p];
                stream.keepRaw = in.plan->usedAsSource[p];
            }
        }
        else
        {
            // The caller's buffer is moved from here, so its audio must not be read from `outputs`
            // afterwards.
            stream.output = std::move((*in.outputs)[p]);
        }
    }

    StreamRender render;
    render.singers = in.ai;
    render.parts = &parts;
    render.job = in.job;
    render.progress = in.progress;
    render.threads = in.threads;
    render.profile = in.profile;
    render.singStart = in.singStart;
    render.studioParts = in.parts;
    render.hooks = hooksFor(in);
    // The kept audio is not in the render job's memory check, so it takes at most a quarter of
    // what is free now: where memory is short the parts are sung again instead.
    if (const auto free = platform::availableMemoryBytes())
        render.keptSungBytes = std::min(kKeptSungBytes, *free / 4);
    const std::string error = streamStudioParts(render, std::move(studio));
    // After a cancelled run madeBy keeps the caller's values. After a full run the entries of
    // STUDIO-voice parts still do, since only parts with a preparation are set.
    if (error.empty())
        for (std::size_t p = 0; p < n; ++p)
            if (parts[p].prep != nullptr)
                (*in.madeBy)[p] = render.madeBy[p];
    return error;
}

} // namespace torvalune::studio
