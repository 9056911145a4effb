/*
 * Renders short jobs through prerenderPhrases and checks the stems, slot records and cache against
 * exact sample counts and values. The slot sink, the MIDI splitter and the playhead builder are
 * then called directly, with positions chosen around their edges. Two timelines run through the
 * tests: job time, which starts at 0, and host time, which is job time plus startOffset. The last
 * test hands a finished cache to a live engine, which accepts it when both sides arrive at the
 * same key.
 */
#include "engine/offline/OfflinePrerender.h"

#include "banks/DevelopmentBank.h"
#include "engine/core/EngineHarness.h"
#include "engine/prerender/PrerenderKey.h"
#include "support/EngineTestAccess.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <type_traits>

namespace torvalune {
namespace {

// A job can be copied and rendered again, while a result can only be moved, so its stems and cache
// have one holder at a time.
static_assert(std::is_copy_constructible_v<OfflineJob>);
static_assert(!std::is_copy_constructible_v<PrerenderResult>);
static_assert(std::is_move_assignable_v<PrerenderResult>);
static_assert(sizeof(OfflineMidiEvent) == 24);

// A performance with a length of one second at 48 kHz and nothing else set. Each caller needs a
// fresh one, because the unique_ptr gives it away.
std::unique_ptr<CapturedPerformance> smallPerformance()
{
    auto performance = std::make_unique<CapturedPerformance>();
    performance->analysis.length = 48000;
    return performance;
}

// A 10 s lead with the defaults: L = 10 s + the 2.5 s tail, every stem exactly L long and
// latency-compensated, so the lead's impulse sits on the lead pair at its own sample.
TEST(OfflinePrerender, TenSecondLeadGivesStemsOfTheRenderLengthAligned)
{
    OfflineJob job;
    job.lead.assign(480000, 0.0f);
    job.lead[24000] = 0.5f;
    int progressCalls = 0;
    double lastProgress = 0.0;
    job.progress = [&](double seconds) {
        ++progressCalls;
        lastProgress = seconds;
    };
    // The three nulls are the bank, the performance and the slot set; the render has to cope
    // without any of them.
    const PrerenderResult result = prerenderPhrases(job, 48000.0, nullptr, nullptr, true, nullptr);
    EXPECT_EQ(result.sampleRate, 48000.0);
    for (const std::vector<float>& stem : result.stems)
        ASSERT_EQ(stem.size(), 480000u + 120000u);
    // Stems 12 and 13 are the lead pair. The impulse arrives on both at exactly 0.5, so with
    // default settings the lead is neither scaled nor smeared.
    EXPECT_EQ(test::firstSound(result.stems[12]), 24000u);
    EXPECT_EQ(result.stems[12][24000], 0.5f);
    EXPECT_EQ(result.stems[13][24000], 0.5f);
    ASSERT_NE(result.cache, nullptr);
    EXPECT_EQ(result.cache->source, "engine");
    EXPECT_EQ(result.cache->sampleRate, 48000.0);
    EXPECT_NE(result.cache->key, 0u); // from the empty performance put in for none
    // Nothing sings yet without a note source: no slot sounds, so none is listed.
    EXPECT_TRUE(result.slots.empty());
    for (const std::vector<float>& slot : result.cache->slots)
        EXPECT_TRUE(slot.empty());
    // The last block reaches L + latency.
    EXPECT_GT(progressCalls, 2000);
    // The latency is read from an engine prepared at the same rate. Stems are shifted back by it,
    // so the render must run that many samples beyond the 600000 it keeps, and progress counts
    // those extra samples too.
    ChoirEngine probe;
    probe.prepare(48000.0, 256);
    EXPECT_DOUBLE_EQ(lastProgress, (600000.0 + probe.latencySamples()) / 48000.0);
}

// A cancel flag set from the progress callback stops the render after that block, with no
// cache; an unset flag changes nothing.
TEST(OfflinePrerender, CancelFlagStopsAfterTheBlockWithoutACache)
{
    OfflineJob job;
    job.lead.assign(48000, 0.0f);
    std::atomic<bool> cancel{false};
    job.cancel = &cancel;
    int blocks = 0;
    job.progress = [&](double) {
        // The flag goes up inside the third callback. The count of 3 checked below shows that no
        // fourth block is started.
        if (++blocks == 3)
            cancel.store(true);
    };
    const PrerenderResult stopped = prerenderPhrases(job, 48000.0, nullptr, smallPerformance(), true, nullptr);
    EXPECT_EQ(blocks, 3);
    EXPECT_EQ(stopped.cache, nullptr);

    // The job still points at the flag, so it must be cleared here or the second render would stop
    // early as well.
    cancel.store(false);
    job.progress = nullptr;
    const PrerenderResult whole = prerenderPhrases(job, 48000.0, nullptr, smallPerformance(), true, nullptr);
    EXPECT_NE(whole.cache, nullptr);
}

TEST(OfflinePrerender, TheSameJobGivesTheSameResultAndLengthByTruncation)
{
    OfflineJob job = OfflineJob{};
    job.lead = test::testLead(30000);
    // An explicit length is the whole length: the 2.5 s tail of the first test is not added. 48000
    // x 0.7777 is 37329.6, so rounding instead of truncating would give 37330.
    job.lengthSeconds = 0.7777;
    job.blockSize = 100;
    job.startOffset = 96000;
    const std::bitset<kSlotCount> set = std::bitset<kSlotCount>().set(3).set(7);
    // Each render gets its own bank and performance, built from equal values. Equal keys therefore
    // cannot come from object addresses.
    const PrerenderResult one = prerenderPhrases(job, 48000.0, makeDevelopmentBank(2, 5), smallPerformance(), true, &set);
    const PrerenderResult two = prerenderPhrases(job, 48000.0, makeDevelopmentBank(2, 5), smallPerformance(), true, &set);
    EXPECT_EQ(one.stems[12].size(), 37329u); // (int)(48000 x 0.7777)
    EXPECT_EQ(one.stems, two.stems);
    EXPECT_EQ(one.cache->key, two.cache->key);
    EXPECT_EQ(one.cache->startOffset, 96000);
    // The set is an upper bound: slots other than 3 and 7 must not be listed, but neither of these
    // has to sound.
    for (const PrerenderSlot& slot : one.slots)
        EXPECT_TRUE(set.test(static_cast<std::size_t>(slot.slot)));
}

// The sink on its own: the cache buffer is indexed host position - startOffset, rows are
// (position - startOffset) / count and never negative, and the first call names the slot.
TEST(OfflinePrerender, SlotSinkPlacesSamplesAndRowsOnTheJobsTimeline)
{
    auto engine = std::make_unique<ChoirEngine>();
    engine->prepare(48000.0, 256);
    OfflineJob job;
    job.startOffset = 96000;
    PrerenderResult result;
    // The sink fills the cache and the records as it is called, so both are set up first. Here the
    // records are indexed by slot number, unlike in a finished result, which lists just the slots
    // that sound.
    result.cache = std::make_unique<PhraseCache>();
    result.slots.assign(kSlotCount, PrerenderSlot{});
    const std::int64_t bufferLength = 4096;
    const ChoirEngine::SlotSink sink = prerenderSlotSink(result, job, *engine, bufferLength, 93.75);
    std::vector<float> block(128);
    // The ramp 1 to 128 has no zero, so a written sample differs from silence and its value tells
    // which input sample it was.
    for (std::size_t i = 0; i < block.size(); ++i)
        block[i] = 1.0f + static_cast<float>(i);

    sink(30, block.data(), 128, 96000 - 128); // before the job: row 0, nothing in the buffer
    // The first call sizes the buffer to its full length even though none of its samples land
    // there. The row would be -128 / 128 = -1 and is raised to 0.
    const std::vector<float>& buffer = result.cache->slots[30];
    ASSERT_EQ(buffer.size(), 4096u);
    EXPECT_EQ(test::firstSound(buffer), buffer.size());
    const PrerenderSlot& record = result.slots[30];
    EXPECT_EQ(record.slot, 30);
    // Slot 30 is singer 6 of section 1, as 30 = 1 x 24 + 6.
    EXPECT_EQ(record.section, 1);
    EXPECT_EQ(record.rowsPerSecond, 93.75);
    EXPECT_EQ(record.singerName, engine->bank()->singerFor(1, engine->identities().sections[1].singers[6].sourceIndex)->name);
    EXPECT_EQ(record.level.size(), 1u);

    sink(30, block.data(), 128, 96000);
    EXPECT_EQ(buffer[0], 1.0f);
    EXPECT_EQ(buffer[127], 128.0f);
    // This is row 3. The block at 96000 used row 0 again, so rows 1 and 2 were skipped, yet the
    // lists must grow to 4 entries to keep row number and index equal.
    sink(30, block.data(), 128, 96000 + 3 * 128);
    EXPECT_EQ(buffer[3 * 128], 1.0f);
    EXPECT_EQ(record.level.size(), 4u);
    EXPECT_EQ(record.pitchHz.size(), 4u);
    EXPECT_EQ(record.consonant.size(), 4u);
    sink(30, block.data(), 128, 96000 + 4096 - 64); // the tail past the buffer is cut
    // The block starts at buffer index 4032, so 64 of its 128 samples fit and the last one written
    // is block[63] = 64.
    EXPECT_EQ(buffer[4095], 64.0f);
}

// Chunks hold the voice's capture (its consonant and breath noise): a breath gives a chunk at its
// time, contiguous steps extend it, and a sung vowel without consonants gives none.
TEST(OfflinePrerender, ChunksComeFromTheVoicesCapture)
{
    auto engine = std::make_unique<ChoirEngine>();
    engine->prepare(48000.0, 256);
    OfflineJob job;
    job.startOffset = 1000;
    PrerenderResult result;
    result.cache = std::make_unique<PhraseCache>();
    result.slots.assign(kSlotCount, PrerenderSlot{});
    const ChoirEngine::SlotSink sink = prerenderSlotSink(result, job, *engine, 48000, 93.75);

    // Sings the events on the slot's voice and passes each step to the sink. The singer is looked
    // up in section 0, so the slot must be a valid singer index there.
    auto sing = [&](int slot, const std::vector<VoiceEvent>& events, std::int64_t from, int steps) {
        SingerVoice& voice = engine->captureVoice(slot);
        voice.setSinger(engine->identities().sections[0].singers[static_cast<std::size_t>(slot)], engine->bank()->singerFor(0, 0));
        // Capture must be on before the first render, since chunks are cut from what the voice
        // captures and not from the block given to the sink.
        voice.captureOn = true;
        voice.captureCount = 0;
        for (const VoiceEvent& e : events)
            voice.queueEvent(e);
        VoiceStepControl control;
        std::vector<float> out(128);
        for (int s = 0; s < steps; ++s)
        {
            // Four renders of 32 samples fill one step of 128, each with its own position. The
            // sink is called after all four, when the step is complete.
            for (std::int32_t m = 0; m < 128; m += 32)
            {
                control.position = from + s * 128 + m;
                voice.render(out.data() + m, 32, control);
            }
            // The voice runs on job time and the sink expects host time, so startOffset is added
            // here. The chunk start of 256 below shows that the sink takes it off again.
            sink(slot, out.data(), 128, job.startOffset + from + s * 128);
        }
    };

    VoiceEvent breath;
    breath.kind = VoiceEventKind::Breath;
    breath.time = 256;
    breath.breathLevel = 0.8f;
    breath.breathLengthMs = 200.0f;
    sing(0, {breath}, 256, 20);
    const std::vector<PrerenderChunk>& chunks = result.slots[0].chunks;
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].start, 256);
    // The 20 steps cover 2560 samples, less than the 9600 of a 200 ms breath. At least five of
    // them must have joined into the one chunk, and whole steps keep its size a multiple of 128.
    EXPECT_GE(chunks[0].samples.size(), 128u * 5);
    EXPECT_EQ(chunks[0].samples.size() % 128, 0u);

    VoiceEvent vowel;
    vowel.kind = VoiceEventKind::Phoneme;
    vowel.time = 0;
    vowel.phoneme = 4; // AH
    vowel.silentConsonant = true;
    VoiceEvent note;
    note.kind = VoiceEventKind::NoteOn;
    note.time = 0;
    note.pitch = 60.0f;
    sing(1, {vowel, note}, 0, 20);
    // Level and pitch are checked first, so that the missing chunks cannot be explained by a
    // silent voice. MIDI 60 is about 261.6 Hz, hence the bound of 200.
    EXPECT_GT(result.slots[1].level.back(), 0.01f) << "the vowel sounds";
    EXPECT_GT(result.slots[1].pitchHz.back(), 200.0f);
    EXPECT_TRUE(result.slots[1].chunks.empty());
}

TEST(OfflinePrerender, MidiEventsInOrderWithClampedOffsets)
{
    // Times are seconds and unsorted. The values 300 and 356 do not fit a byte, and the time of -1
    // lies before the first block.
    std::vector<OfflineMidiEvent> events{{0.0025, 1, 60, 100}, {0.001, 1, 62, 90}, {0.001, 0, 64, 0},
                                         {-1.0, 1, 300, 356}, {0.0100, 1, 67, 80}};
    // The sort must be stable: two events share 0.001 s, and the first given has to stay first.
    std::stable_sort(events.begin(), events.end(),
                     [](const OfflineMidiEvent& a, const OfflineMidiEvent& b) { return a.time < b.time; });
    // The cursor is carried from call to call, so each event is delivered once and the blocks must
    // be asked for in rising order.
    std::size_t next = 0;
    std::vector<MidiEvent> block;
    blockMidiEvents(events, next, 0, 128, 48000.0, block);
    ASSERT_EQ(block.size(), 4u);
    struct Expected
    {
        std::int32_t offset;
        std::uint8_t kind, note, velocity;
    };
    // Offsets are time x 48000: 0.001 s gives 48 and 0.0025 s gives 120, while -1 s is raised to
    // 0. Note and velocity keep their low byte: 300 - 256 = 44 and 356 - 256 = 100.
    const Expected expected[4] = {{0, 1, 44, 100}, {48, 1, 62, 90}, {48, 0, 64, 0}, {120, 1, 60, 100}};
    for (std::size_t i = 0; i < 4; ++i)
    {
        EXPECT_EQ(block[i].sampleOffset, expected[i].offset) << i;
        EXPECT_EQ(block[i].kind, expected[i].kind) << i;
        EXPECT_EQ(block[i].note, expected[i].note) << i;
        EXPECT_EQ(block[i].velocity, expected[i].velocity) << i;
    }
    // The output still holds four events from the last call, so an empty result also shows that
    // the splitter clears it.
    blockMidiEvents(events, next, 128, 128, 48000.0, block);
    EXPECT_TRUE(block.empty());
    blockMidiEvents(events, next, 256, 300, 48000.0, block); // 480 lies in 256..555
    ASSERT_EQ(block.size(), 1u);
    EXPECT_EQ(block[0].sampleOffset, 224);
}

TEST(OfflinePrerender, TempoGivenOrNot)
{
    OfflineJob job;
    job.startOffset = 500;
    job.ppqOffset = 2.0;
    job.ppqBarStart = 1.0;
    job.timeSigNumerator = 3;
    job.timeSigDenominator = 8;
    // Without a bpm the job's bar position and 3/8 metre are ignored too, and 120 bpm in 4/4 is
    // reported. The sample time needs no tempo: 500 + 48000 = 48500.
    PlayheadInfo none = prerenderPlayhead(job, 48000, 48000.0);
    EXPECT_EQ(none.tempoValid, 0);
    EXPECT_EQ(none.bpm, 120.0);
    EXPECT_EQ(none.ppqPosition, 0.0);
    EXPECT_EQ(none.ppqBarStart, 0.0);
    EXPECT_EQ(none.timeSigNumerator, 4);
    EXPECT_EQ(none.timeSigDenominator, 4);
    EXPECT_EQ(none.timeSamples, 48500);
    EXPECT_EQ(none.isPlaying, 1);
    job.bpm = 90.0;
    job.playing = false;
    const PlayheadInfo given = prerenderPlayhead(job, 96000, 48000.0);
    EXPECT_EQ(given.tempoValid, 1);
    // 96000 samples are 2 s, which is 3 quarter notes at 90 bpm. They are added to ppqOffset, and
    // the startOffset of 500 samples plays no part in it.
    EXPECT_DOUBLE_EQ(given.ppqPosition, 2.0 + 3.0); // 1.5 quarter notes per second
    EXPECT_EQ(given.ppqBarStart, 1.0);
    EXPECT_EQ(given.timeSigNumerator, 3);
    EXPECT_EQ(given.positionValid, 0);
    EXPECT_EQ(given.isPlaying, 0);
}

TEST(OfflinePrerender, SettingsAtKeepsItsChangesAndRecordingReserves)
{
    OfflineJob job;
    job.lengthSeconds = 0.05;
    job.tailSeconds = 0.0;
    std::vector<float> seen;
    // The callback receives the render's running settings, not a fresh copy each time. By the
    // fourth call three additions of 0.01 have piled up, while job.settings itself keeps its
    // value.
    job.settingsAt = [&](double, ChoirSettings& s) {
        seen.push_back(s.body);
        s.body += 0.01f;
    };
    prerenderPhrases(job, 48000.0, nullptr, nullptr, true, nullptr);
    ASSERT_GT(seen.size(), 3u);
    EXPECT_FLOAT_EQ(seen[3], job.settings.body + 0.03f);

    ChoirEngine engine;
    engine.setRecording(true);
    // The room is reserved when recording is switched on, so that many notes can be appended
    // without a reallocation.
    EXPECT_GE(engine.recordedNotes().capacity(), 262144u);
    EXPECT_TRUE(engine.recordedNotes().empty());
    engine.setRecording(false);
    EXPECT_TRUE(engine.recordedNotes().empty());
}

// A cache the pre-renderer made is valid on a live engine holding the same performance, settings
// and bank.
TEST(OfflinePrerender, ARenderedCacheIsValidOnALiveEngine)
{
    // The same bank object serves both sides, while the performance is built twice from equal
    // values.
    const std::shared_ptr<const SingerSourceBank> bank = makeDevelopmentBank(2, 9);
    OfflineJob job;
    job.settings.source = 1;
    job.lengthSeconds = 0.2;
    PrerenderResult result = prerenderPhrases(job, 48000.0, bank, smallPerformance(), true, nullptr);
    ASSERT_NE(result.cache, nullptr);

    test::EngineHarness live;
    live.engine->preRenderedOnly = true;
    live.engine->acceptsPositionMatch = true;
    live.settings = job.settings;
    live.engine->setBank(bank);
    live.engine->setPerformance(smallPerformance());
    live.engine->adoptPhraseCache(std::move(result.cache));
    live.step();
    live.step();
    // Validity needs the right key. Playback alone would prove less, because with
    // acceptsPositionMatch on a cache can also play by its position.
    EXPECT_TRUE(live.engine->phrasesValid());
    EXPECT_TRUE(EngineTestAccess::usePrerendered(*live.engine));
}

} // namespace
} // namespace torvalune
