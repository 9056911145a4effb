/*
 * Renders a job through a private engine and gathers what its singers produced. prerenderPhrases
 * sets up the engine, installs the slot sink and calls runPrerender, which feeds lead, side-chain,
 * MIDI and transport block by block. During those process calls the sink fills the phrase cache
 * and the slot rows, while runPrerender itself collects the stems. Marks, cache key and the
 * removal of silent slots follow once the loop is done. Slot audio is placed by host position
 * minus the start offset; stems and marks have the engine's latency subtracted instead.
 */
#include "engine/offline/OfflinePrerender.h"

#include "engine/prerender/PrerenderKey.h"

#include <algorithm>
#include <cmath>

namespace torvalune {

ChoirSettings offlineDefaultSettings() noexcept
{
    ChoirSettings settings;
    settings.dryLevelDb = -60.0f;
    settings.blend = 1.0f;
    return settings;
}

std::int64_t prerenderLength(const OfflineJob& job, double sampleRate) noexcept
{
    if (job.lengthSeconds > 0.0)
        return static_cast<std::int64_t>(sampleRate * job.lengthSeconds);
    // The tail is truncated on its own and added to the lead: 48000 lead samples and 2.5 s at 48
    // kHz give 168000.
    return static_cast<std::int64_t>(job.lead.size()) + static_cast<std::int64_t>(sampleRate * job.tailSeconds);
}

PlayheadInfo prerenderPlayhead(const OfflineJob& job, std::int64_t M, double sampleRate) noexcept
{
    PlayheadInfo playhead;
    playhead.positionValid = job.playing ? 1 : 0;
    playhead.isPlaying = job.playing ? 1 : 0;
    playhead.timeSamples = M + job.startOffset;
    if (job.bpm > 0.0)
    {
        playhead.tempoValid = 1;
        playhead.bpm = job.bpm;
        // Divides by the samples per quarter note: at 48 kHz and 120 BPM that is 24000, so M =
        // 48000 lies 2 quarters after ppqOffset. startOffset moves the host time but not the beat
        // position.
        playhead.ppqPosition = static_cast<double>(M) / (sampleRate * 60.0 / job.bpm) + job.ppqOffset;
        playhead.ppqBarStart = job.ppqBarStart;
        playhead.timeSigNumerator = job.timeSigNumerator;
        playhead.timeSigDenominator = job.timeSigDenominator;
    }
    else
    {
        playhead.tempoValid = 0;
        playhead.bpm = 120.0;
        playhead.ppqPosition = 0.0;
        playhead.ppqBarStart = 0.0;
        playhead.timeSigNumerator = 4;
        playhead.timeSigDenominator = 4;
    }
    return playhead;
}

void blockMidiEvents(const std::vector<OfflineMidiEvent>& sorted, std::size_t& next, std::int64_t M,
                     std::int32_t n, double sampleRate, std::vector<MidiEvent>& out)
{
    out.clear();
    // next stays with the caller between blocks, so each call resumes at the first event not yet
    // delivered.
    for (; next < sorted.size(); ++next)
    {
        const OfflineMidiEvent& e = sorted[next];
        const double at = std::round(sampleRate * e.time);
        // A non-finite or far-off time lands at the nearest end of the render.
        const auto sample = static_cast<std::int64_t>(std::clamp(std::isnan(at) ? 0.0 : at, -9.0e18, 9.0e18));
        // This event and those after it wait for a later block. With M = 256 and n = 256, sample
        // 300 goes out at offset 44, while sample 512 ends the loop.
        if (sample >= M + n)
            break;
        MidiEvent event;
        // An event from before the block, such as one with a negative time, is played at offset 0
        // rather than dropped. The inner max keeps the clamp's bounds in order when n is 0.
        event.sampleOffset = static_cast<std::int32_t>(std::clamp<std::int64_t>(sample - M, 0, std::max(n - 1, 0)));
        event.kind = static_cast<std::uint8_t>(e.kind & 0xff);
        event.note = static_cast<std::uint8_t>(e.note & 0xff);
        event.velocity = static_cast<std::uint8_t>(e.velocity & 0xff);
        out.push_back(event);
    }
}

ChoirEngine::SlotSink prerenderSlotSink(PrerenderResult& result, const OfflineJob& job, ChoirEngine& engine,
                                        std::int64_t bufferLength, double rowsPerSecond)
{
    const std::int64_t startOffset = job.startOffset;
    // Holds result and engine by reference, so both must outlive the installed sink; of the job
    // only the start offset is copied.
    return [&result, &engine, startOffset, bufferLength, rowsPerSecond](std::int32_t slot, const float* samples,
                                                                       std::int32_t count, std::int64_t position) {
        if (slot < 0 || slot >= kSlotCount || count <= 0 || result.cache == nullptr)
            return;
        const auto k = static_cast<std::size_t>(slot);
        std::vector<float>& buffer = result.cache->slots[k];
        // Allocated on the slot's first write, so slots the engine never reports cost no memory.
        // Stretches that are never written stay silent.
        if (buffer.empty())
            buffer.assign(static_cast<std::size_t>(bufferLength), 0.0f);
        for (std::int32_t i = 0; i < count; ++i)
        {
            const std::int64_t index = position + i - startOffset;
            // Samples before the job's start or past the buffer are dropped.
            if (index >= 0 && index < static_cast<std::int64_t>(buffer.size()))
                buffer[static_cast<std::size_t>(index)] = samples[i];
        }

        PrerenderSlot& record = result.slots[k];
        const std::int32_t section = slot / kSingersPerSection;
        const SingerIdentity& identity = engine.identities().sections[static_cast<std::size_t>(section)]
                                             .singers[static_cast<std::size_t>(slot % kSingersPerSection)];
        // The first call for a slot fills the fields that stay the same for the whole render; slot
        // = -1 marks a record not yet written.
        if (record.slot == -1)
        {
            record.slot = slot;
            record.section = section;
            record.rowsPerSecond = rowsPerSecond;
            const SingerSourceBank* bank = engine.bank();
            const SingerSource* singer = bank != nullptr ? bank->singerFor(section, identity.sourceIndex) : nullptr;
            record.singerName = singer != nullptr ? singer->name : std::string();
        }

        SingerVoice& voice = engine.captureVoice(slot);
        // Takes count as the step length, so the quotient is the step's index: 640 samples after
        // the start with steps of 128 give row 5. Positions before the start fall into row 0.
        const auto row = static_cast<std::size_t>(std::max<std::int64_t>(0, (position - startOffset) / count));
        // The five columns grow together and keep equal lengths; skipped steps stay at zero.
        if (row >= record.level.size())
        {
            record.pitchHz.resize(row + 1, 0.0f);
            record.level.resize(row + 1, 0.0f);
            record.phoneme.resize(row + 1, 0);
            record.lag.resize(row + 1, 0.0f);
            record.consonant.resize(row + 1, 0);
        }
        const bool audible = voice.envelope > 0.01f;
        // Cents are turned into semitones before the MIDI conversion: target pitch 69 with a
        // deviation of 100 cents gives note 70, about 466.2 Hz.
        record.pitchHz[row] = audible ? 440.0f * std::exp2((voice.targetPitch + voice.deviationCents / 100.0f - 69.0f) / 12.0f) : 0.0f;
        record.level[row] = voice.envelope;
        record.phoneme[row] = voice.phoneme;
        record.lag[row] = voice.lag;
        record.consonant[row] = voice.renderer.consonantSounding() && !voice.sounding ? 1 : 0;

        // Bounded by the step, the buffer's capacity and what the voice captured. The count is
        // reset before the early returns below, so that a silent step does not leave its samples
        // to the next one.
        const std::int32_t m = std::min({count, SingerVoice::kCaptureCapacity, voice.captureCount});
        voice.captureCount = 0;
        if (m <= 0)
            return;
        const float* captured = voice.capture.data();
        if (std::all_of(captured, captured + m, [](float v) { return v == 0.0f; }))
            return;
        const std::int64_t at = position - startOffset;
        // Extends the last chunk only when this step begins exactly where it ended. After a chunk
        // covering 0 to 127, audio at 128 is appended, while audio at 256 opens a new chunk
        // because the silent step between was skipped.
        if (record.chunks.empty()
            || record.chunks.back().start + static_cast<std::int64_t>(record.chunks.back().samples.size()) != at)
            record.chunks.push_back(PrerenderChunk{at, {}});
        record.chunks.back().samples.insert(record.chunks.back().samples.end(), captured, captured + m);
    };
}

void runPrerender(PrerenderResult& result, ChoirEngine& engine, const OfflineJob& job)
{
    const double rate = engine.sampleRate();
    result.sampleRate = rate;
    // Without keepStems they stay empty, even when result held stems from an earlier run.
    for (std::vector<float>& stem : result.stems)
        stem.clear();
    engine.resetEngine();

    const std::int64_t L = std::max<std::int64_t>(prerenderLength(job, rate), 0);
    const std::int64_t latency = engine.latencySamples();
    // Output comes out late by the latency, so the engine runs that much longer to deliver the
    // last of the L samples.
    const std::int64_t total = L + latency;
    if (job.keepStems)
        for (std::vector<float>& stem : result.stems)
            stem.assign(static_cast<std::size_t>(L), 0.0f);

    std::vector<OfflineMidiEvent> sorted = job.events;
    // Stable, so events with equal times keep the order the job lists them in, which matters for a
    // note-off and note-on at the same moment.
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const OfflineMidiEvent& a, const OfflineMidiEvent& b) { return a.time < b.time; });

    // A block size of 0 would keep the loop below from advancing.
    const std::int32_t b = std::max(job.blockSize, 1);
    std::vector<float> leadBlock(static_cast<std::size_t>(b));
    std::vector<float> sideBlock(static_cast<std::size_t>(b));
    std::array<std::vector<float>, ChoirEngine::kChannelCount> outputs;
    std::array<float*, ChoirEngine::kChannelCount> pointers{};
    for (std::size_t c = 0; c < outputs.size(); ++c)
    {
        outputs[c].assign(static_cast<std::size_t>(b), 0.0f);
        pointers[c] = outputs[c].data();
    }
    std::vector<MidiEvent> events;
    events.reserve(sorted.size());
    std::size_t nextEvent = 0;
    // One copy for the whole render: what settingsAt changes carries over into later blocks and
    // leaves the job untouched.
    ChoirSettings working = job.settings;
    const auto leadLength = static_cast<std::int64_t>(job.lead.size());
    const auto sideLength = static_cast<std::int64_t>(job.sideChain.size());

    for (std::int64_t M = 0; M < total; M += b)
    {
        const auto n = static_cast<std::int32_t>(std::min<std::int64_t>(b, total - M));
        for (std::int32_t i = 0; i < n; ++i)
        {
            const std::int64_t at = M + i;
            // Past the end of the lead the engine hears silence, through the tail and the latency.
            leadBlock[static_cast<std::size_t>(i)] = at < leadLength ? job.lead[static_cast<std::size_t>(at)] : 0.0f;
            sideBlock[static_cast<std::size_t>(i)] = at < sideLength ? job.sideChain[static_cast<std::size_t>(at)] : 0.0f;
        }
        blockMidiEvents(sorted, nextEvent, M, n, rate, events);
        if (job.settingsAt)
            job.settingsAt(static_cast<double>(M) / rate, working);
        const PlayheadInfo playhead = prerenderPlayhead(job, M, rate);
        engine.process(leadBlock.data(), job.sideChain.empty() ? nullptr : sideBlock.data(), pointers.data(), n, &working,
                       events.empty() ? nullptr : events.data(), static_cast<std::int32_t>(events.size()), playhead);
        if (job.progress)
            job.progress(static_cast<double>(M + n) / rate);
        // Checked after progress, so a callback that sets the flag stops the render at this block,
        // whose stem samples are then not stored.
        if (job.cancel != nullptr && job.cancel->load())
            return;
        if (job.keepStems)
            for (std::int32_t i = 0; i < n; ++i)
            {
                // Moves the output back by the latency: with a latency of 1000 and blocks of 256,
                // stem sample 0 is sample 232 of the block at M = 768. Earlier output is
                // discarded.
                const std::int64_t k = M + i - latency;
                if (k < 0 || k >= L)
                    continue;
                for (std::size_t c = 0; c < outputs.size(); ++c)
                    result.stems[c][static_cast<std::size_t>(k)] = outputs[c][static_cast<std::size_t>(i)];
            }
    }
}

PrerenderResult prerenderPhrases(const OfflineJob& job, double sampleRate, std::shared_ptr<const SingerSourceBank> bank,
                                 std::unique_ptr<CapturedPerformance> performance, bool slotsOnly,
                                 const std::bitset<kSlotCount>* slots)
{
    PrerenderResult result;
    auto engine = std::make_unique<ChoirEngine>();
    // The same lower bound as in runPrerender, so its blocks never exceed the size prepared here.
    engine->prepare(sampleRate, std::max(job.blockSize, 1));
    engine->setVoiceThreads(job.voiceThreads);
    engine->slotsOnly = slotsOnly;
    if (slots != nullptr)
        engine->slotMask = *slots;
    if (bank != nullptr)
        engine->setBank(std::move(bank));
    engine->setPerformance(std::move(performance));
    engine->setRecording(true);
    for (int slot = 0; slot < kSlotCount; ++slot)
    {
        SingerVoice& voice = engine->captureVoice(slot);
        // The sink reads the capture on each step and empties it, so capturing has to be on before
        // the first block.
        voice.captureOn = true;
        voice.captureCount = 0;
    }

    result.cache = std::make_unique<PhraseCache>();
    result.cache->sampleRate = sampleRate;
    result.cache->startOffset = job.startOffset;
    result.cache->source = "engine";

    const std::int64_t L = std::max<std::int64_t>(prerenderLength(job, sampleRate), 0);
    const std::int64_t latency = engine->latencySamples();
    const std::int64_t bufferLength = L + latency + 4096;
    // Indexed by slot number until the silent ones are erased at the end; the sink and the marks
    // rely on that.
    result.slots.assign(static_cast<std::size_t>(kSlotCount), PrerenderSlot{});
    // One row covers four voice chunks: chunks of 32 samples at 48 kHz give 375 rows per second.
    const double rowsPerSecond = sampleRate / (4.0 * engine->voiceChunk());

    engine->slotSink = prerenderSlotSink(result, job, *engine, bufferLength, rowsPerSecond);
    runPrerender(result, *engine, job);
    // The sink refers to result and the engine, so it is removed as soon as the loop is over.
    engine->slotSink = nullptr;
    // Also discards a render that ran to its end if the flag was set in the meantime.
    if (job.cancel != nullptr && job.cancel->load())
        return PrerenderResult{};

    for (const RecordedPhoneme& r : engine->recordedNotes())
    {
        if (r.slot < 0 || r.slot >= kSlotCount)
            continue;
        PrerenderSlot& record = result.slots[static_cast<std::size_t>(r.slot)];
        // Marks go only to slots the sink has written. A phoneme recorded at 49000 with a latency
        // of 1000 lands at 1.0 s at 48 kHz.
        if (record.slot >= 0)
            record.marks.push_back(PhraseMark{static_cast<double>(r.time - latency) / sampleRate, r.phoneme});
    }

    if (engine->performance() != nullptr)
        result.cache->key = prerenderKey(*engine->performance(), job.settings, engine->bank());

    for (std::vector<float>& buffer : result.cache->slots)
        if (std::all_of(buffer.begin(), buffer.end(), [](float v) { return v == 0.0f; }))
            std::vector<float>().swap(buffer);

    const PhraseCache& cache = *result.cache;
    // Comes last because it shifts the records: from here on a record is identified by its slot
    // field, not by its index.
    std::erase_if(result.slots, [&cache](const PrerenderSlot& s) {
        return s.slot < 0 || s.slot >= kSlotCount || cache.slots[static_cast<std::size_t>(s.slot)].empty();
    });
    return result;
}

} // namespace torvalune
