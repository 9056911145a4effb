#pragma once

#include "analysis/CapturedPerformance.h"
#include "analysis/partwriter/ArrangedTake.h"
#include "analysis/records/VocalAnalysis.h"
#include "banks/SingerSourceBank.h"
#include "engine/core/ChoirEngine.h"
#include "engine/core/MidiEvent.h"
#include "engine/prerender/PhraseCache.h"
#include "engine/core/PlayheadInfo.h"
#include "plugin/jobs/StemWriter.h"
#include "plugin/records/JobKind.h"
#include "plugin/jobs/HeldRenders.h"
#include "plugin/records/MidiEventFifo.h"
#include "plugin/records/SharedFloatBuffer.h"
#include "plugin/records/TimelineDisplay.h"
#include "plugin/records/VocalSummary.h"
#include "settings/ChoirSettings.h"
#include "settings/ChoirShape.h"
#include "analysis/analyser/CaptureAnalyser.h"
#include "studio/StudioJob.h"
#include "studio/StudioResult.h"
#include "studio/dsp/SilenceGate.h"
#include "studio/slots/LeadContent.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace torvalune {

namespace studio {
class StudioVoices;
}

enum LearnState : std::int32_t
{
    kLearnIdle = 0,
    kLearnCapturing = 1,
    kLearnFinished = 2, // the learn job is posted
    kLearnEnded = 3,    // ended by the audio callback; the worker posts the learn job
};

enum AlignState : std::int32_t
{
    kAlignNone = 0,
    kAlignWaiting = 1, // waiting for host audio
    kAlignAligned = 2,
    kAlignNotFound = 3,
};

// 1200 bins over the samples: bin min(i x 1200 / n, 1199) holds the largest absolute sample i in it.
std::vector<float> peakBins(const std::vector<float>& samples);

// The audio processor of every deliverable: buses, the 143 parameters and the programs, the live
// choir engine, the audio callback with capture, the worker thread and the timer.
//
// Threads: the message thread constructs, destroys, runs the timer and changes programs; the audio
// thread runs processBlock only and never locks, waits or allocates; the worker runs run(); the
// bank loader runs BankLoader::run. Two locks, never held together: jobLock and stateLock.
// bufferLock guards the capture and alignment buffers' storage against prepareToPlay's resize;
// the audio thread never takes it (the host does not prepare while it processes).
class TorvaluneProcessor final : public juce::AudioProcessor, private juce::Thread, private juce::Timer
{
public:
    // Host surface: what the framework, its wrappers and createPluginFilter call.
    TorvaluneProcessor();
    ~TorvaluneProcessor() override;
    const juce::String getName() const override;
    void prepareToPlay(double sampleRate, int samplesPerBlock) override;
    void releaseResources() override;
    void processBlock(juce::AudioBuffer<float>& buffer, juce::MidiBuffer& midi) override;
    using juce::AudioProcessor::processBlock;
    double getTailLengthSeconds() const override;
    bool acceptsMidi() const override;
    bool producesMidi() const override;
    juce::AudioProcessorEditor* createEditor() override;
    bool hasEditor() const override;
    int getNumPrograms() override;
    int getCurrentProgram() override;
    void setCurrentProgram(int index) override;
    const juce::String getProgramName(int index) override;
    void changeProgramName(int index, const juce::String& name) override;
    void getStateInformation(juce::MemoryBlock& data) override;
    void setStateInformation(const void* data, int size) override;
    bool isBusesLayoutSupported(const BusesLayout& layouts) const override;

    // Construction and the state shared with the editor and the jobs (message thread unless stated).
    static constexpr std::uint64_t kDefaultSeed = 0x6b2f94d7ull;
    static constexpr std::int32_t kEventCapacity = 512;
    static constexpr double kCaptureSeconds = 180.0;
    static constexpr double kAlignSeconds = 24.0;
    ChoirEngine& getEngine() noexcept { return engine; }
    bool hasLearnedVocal() const;
    void setStatus(const juce::String& text);
    juce::String getStatus() const;
    juce::String getDetectedKeyText() const;
    TimelineDisplay snapshotTimeline() const;
    std::array<std::pair<float, float>, kSlotCount> copySingerOffsets() const;
    void setSingerOffset(std::int32_t slot, float x, float y);

    // Parameters and programs (message thread unless stated).
    static juce::AudioProcessorValueTreeState::ParameterLayout createLayout();
    static bool isSongParameter(const char* id) noexcept;
    juce::AudioProcessorValueTreeState& getParameters() noexcept { return parameters; }
    void setParameter(const char* id, float plainValue);
    void readSettings(ChoirSettings& settings) const noexcept; // any thread; audio thread too
    ChoirSettings readSettings() const noexcept;
    void applyPreset(int index);
    void applyHarmonyVariation(int index);
    std::int32_t getHarmonyVariation() const noexcept { return harmonyVariation.load(); }
    void switchToArrangeMode();
    juce::StringArray typedWords() const;
    std::uint64_t getSeed() const noexcept { return seed.load(std::memory_order_acquire); }
    void setSeed(std::uint64_t value) noexcept { seed.store(value, std::memory_order_release); }

    // The audio callback's buffers. The capture and alignment buffers are copied under bufferLock;
    // a copy never reads beyond the buffer's size, whatever the counters say.
    std::size_t lastBlockEventCount() const noexcept { return blockEvents.size(); } // audio thread's last block
    std::vector<float> copyCapture() const;
    std::vector<float> copyAlignment() const;
    std::size_t captureCapacity() const;
    // Up to `count` captured samples from `from`, below the published count, into `out`; returns
    // how many were copied. Message thread; never copies the whole capture.
    std::size_t copyCapture(std::size_t from, std::size_t count, float* out) const;

    // Learning (learning/). startLearning, stopLearning, loadVocalFile: message thread.
    void startLearning();
    void stopLearning();
    bool loadVocalFile(const juce::String& path);
    void synthesiseDemoVocal();
    std::vector<float> copyLearnedVocal() const;
    std::int64_t getLearnedStart() const;
    std::int64_t getLearnedTrim() const;
    juce::String getSavedLead() const;
    juce::String getVocalFile() const;
    // The saved lead's file name: FNV-1a over every seventh sample's bits, hexadecimal, ".wav".
    static juce::String savedLeadName(const std::vector<float>& samples);
    // <roaming product folder>/Vocals.
    static juce::File vocalsFolder();

    // Installing a performance (install/). setPerformance: worker or message thread.
    void setPerformance(std::unique_ptr<CapturedPerformance> performance, const std::vector<float>* samples = nullptr);
    TakeOptions makeArrangementRequest() const;
    void clearLearnedVocal();
    void resetSingerOffsets();
    juce::String getArrangementHash() const;
    juce::String getTimelineHash() const;
    VocalSummary copySummary() const;
    std::uint64_t getPerformanceGeneration() const;
    void setTypedLyrics(const juce::String& text, const juce::String& chordsText, double chordSeconds);

    // Worker jobs (jobs/). A kind waits in the list at most once; FIFO by first post. Any thread.
    void postJob(JobKind kind);
    // Replaces a job's body (the studio render's, until it has one of its own; tests). Message
    // thread, before the job is posted.
    using JobHandler = std::function<void(JobKind)>;
    void setJobHandler(JobKind kind, JobHandler handler);
    bool workerShouldStop() const noexcept;
    bool jobsArePending() const noexcept { return jobsPending.load(); }
    // Read by the editor without locks: a job queued or running, or a bank folder still loading.
    bool jobsOrBankPending() const noexcept { return jobsPending.load() || bankPending.load(); }
    // Editor opening: posts loadStudioVoices once per processor, when no voices are cached.
    void warmStudioVoices();

    // Studio render requests (studio/) and the render job with its held renders (render/).
    std::uint64_t studioKey() const;
    void requestStudioRender();
    void dropStudioRender();
    studio::StudioProgress& getStudioProgress() noexcept { return studioProgress; }
    // The render the engine plays and the held renders, newest first (copies, under stateLock).
    std::shared_ptr<const PhraseCache> getCurrentStudioRender() const;
    std::vector<std::shared_ptr<const PhraseCache>> copyHeldRenders() const;
    // Seams for tests, set before the render job runs, never during: the studio renderer
    // (studio::renderStudio when empty) and a render's byte size (renderAudioBytes when empty).
    using StudioRenderer = std::function<studio::StudioResult(
        const studio::StudioVoices&, const studio::StudioJob&, std::unique_ptr<CapturedPerformance>,
        std::shared_ptr<const SingerSourceBank>, studio::StudioProgress*)>;
    void setStudioRenderer(StudioRenderer renderer) { studioRenderer = std::move(renderer); }
    void setRenderByteSize(RenderByteSize size) { renderByteSize = std::move(size); }

    // Stem export (export/).
    // The fingerprint of everything an export depends on: every parameter but the two lead
    // monitoring switches, the moved singers, the installed performance, the current render (by
    // its serial number) and the seed. Any thread.
    std::uint64_t settingsHash() const;
    void requestDragExport(); // message thread (the timer)
    std::vector<std::pair<juce::File, juce::String>> copyExportFiles() const;
    // What a finished export publishes: its stems under stateLock, then the hash they were
    // rendered for, the dragged flag cleared and the state ready. Worker or message thread.
    void publishExport(std::vector<std::pair<juce::File, juce::String>> files, std::uint64_t hash);
    juce::String getLastExportFolder() const;
    // <music folder>/Halvestra.
    static juce::File exportsFolder();
    // Opens each stem file's stream; empty: a buffered file stream. Set before an export runs.
    StemStreamOpener openExportStream;

    // Lining a learned vocal file up with the song (align/).
    std::int64_t getAlignedFilePosition() const noexcept { return alignedFilePosition.load(); }

    // The audition (audition/). startAudition (message thread) needs a learned lead and no capture
    // or learn running; it returns whether the audition runs. stopAudition (any thread, atomics
    // only) returns the position to 0. A new learned lead, LEARN and CLEAR stop it; a
    // re-arrangement keeps it.
    bool startAudition();
    void stopAudition() noexcept;

    // Banks (banks/). The first child folder of `banksFolder` (sorted by full path, ignoring
    // case) that holds a file named bank.json; none when there is no such folder.
    static juce::File findFirstBankFolder(const juce::File& banksFolder);
    // <roaming application data>/Vornhale/Torvalune/Banks.
    static juce::File userBanksFolder();
    bool setBankFolder(const juce::String& folder);
    juce::String getPendingBankFolder() const;
    std::shared_ptr<const SingerSourceBank> getBank() const;
    juce::String getBankText() const;
    bool isBankPending() const noexcept { return bankPending.load(); }
    // Reads a bank folder for the bank loader thread; the bank directory reader when not set.
    // Set before the first bank folder, never after.
    using BankFolderReader = std::function<std::unique_ptr<SingerSourceBank>(
        const std::string& folder, std::string& error, const std::function<bool()>& cancelled)>;
    BankFolderReader readBankFolder;

    // Saved state. Decides whether a path named by a restored state may be read (the lead WAV) or
    // used (the bank folder); every path when not set. Set before the host restores, never during.
    std::function<bool(const juce::File&)> restorablePath;

    // Saved choirs (message thread): one XML file per choir in choirsFolder, which is not made
    // here. Every call reads the folder again.
    static juce::File choirsFolder();
    static std::vector<std::pair<juce::String, juce::File>> listSavedChoirs();
    static juce::StringArray savedChoirNames();
    bool saveChoir(const juce::String& name);
    bool loadChoir(const juce::String& name);
    juce::String getUserChoir() const;

    // The timer (timer/). The millisecond clock of the timer and the progress texts (the
    // framework's high-resolution counter when empty): a seam for tests, set before the timer
    // passes that use it run, never during.
    using MillisecondClock = std::function<double()>;
    void setMillisecondClock(MillisecondClock clock) { millisecondClock = std::move(clock); }
    // One pass of the processor's timer now. Message thread; tests drive the timer this way.
    void runTimerPass() { timerCallback(); }

    // The status file (status/): nothing without TORVALUNE_STATUS_FILE.
    void writeStatusFile(bool reportReady);

    // The lock-free state that the audio callback, the jobs, the editor and the tests share: read
    // and written in place, never under a lock, with no getter in front of it.

    // The number of processors alive in this process.
    static std::atomic<std::int32_t> liveProcessors;
    // Learning a vocal: the capture's state and progress, written by the audio callback.
    std::atomic<std::int32_t> learnState{kLearnIdle};
    std::atomic<bool> learnBusy{false};
    std::atomic<std::int32_t> capturedCount{0};
    std::atomic<std::int64_t> captureStart{0};
    // The host's transport from the last block that gave a tempo and a time in samples.
    std::atomic<double> hostBpm{0.0}, hostPpq{0.0}, hostBarStartPpq{0.0};
    std::atomic<std::int64_t> hostTime{0};
    std::atomic<std::int32_t> hostNumerator{4}, hostDenominator{4};
    // The audition of the learned lead where the host gives no transport (the standalone): the
    // audio callback adopts the lead from leadAudio, reports a playing transport at
    // auditionPosition and feeds the lead, from auditionStart (where it was learned) to its end,
    // looping while auditionLoop holds.
    SharedFloatBuffer leadAudio;
    std::atomic<bool> auditioning{false}, auditionLoop{true};
    std::atomic<std::int64_t> auditionPosition{0};
    std::atomic<std::int64_t> auditionStart{0};
    std::atomic<std::int64_t> leadLength{0};
    // From the last block: whether the host stood still, and where the user listens (the studio
    // render starts streaming there).
    std::atomic<bool> hostStopped{true};
    std::atomic<std::int64_t> listeningPosition{0};
    // The drag export's state and progress, read by the vocal strip; exportDragged: a drag started.
    std::atomic<std::int32_t> exportState{0};
    std::atomic<float> exportProgress{0.0f};
    std::atomic<std::uint64_t> exportedHash{0}, requestedExportHash{0};
    std::atomic<bool> exportDragged{false};
    // The studio render's state and what the vocal strip draws while it runs, as fractions of the lead.
    std::atomic<float> readyFraction{0.0f}, windowStartFraction{0.0f}, windowEndFraction{0.0f};
    std::atomic<std::int32_t> studioState{0};
    // Lining a vocal file up with the song: its state and the ring of host audio the callback fills.
    std::atomic<std::int32_t> alignState{kAlignNone};
    std::atomic<std::int64_t> alignWritten{0}, alignStart{0};
    std::atomic<bool> alignBusy{false}; // an alignment job is posted or running; its job clears it

private:
    class BankLoader;
    class WordsPreview : public juce::Timer
    {
    public:
        void timerCallback() override {}
    };

    // Construction.
    static BusesProperties declaredBuses();
    void resizeCaptureBuffers(double rate);
    void reportLatency();

    // The audio callback's steps (audio thread), over one block's state.
    struct AudioBlock;
    void collectEvents(juce::MidiBuffer& midi) noexcept;
    void readBuses(AudioBlock& block) const noexcept;
    void readBlockSettings(AudioBlock& block) const noexcept;
    void readTransport(AudioBlock& block) noexcept;
    void beginAudition(AudioBlock& block) noexcept;
    void wrapAudition(AudioBlock& block) const noexcept;
    void publishListening(AudioBlock& block) noexcept;
    void processSubBlocks(AudioBlock& block, juce::AudioBuffer<float>& buffer) noexcept;
    void captureLead(const AudioBlock& block, int j, int m) noexcept;
    void writeAlignRing(const AudioBlock& block, int j, int m) noexcept;
    void pointOutputs(AudioBlock& block, juce::AudioBuffer<float>& buffer, int j) noexcept;
    PlayheadInfo subBlockTransport(const AudioBlock& block, int j) const noexcept;
    void storeAuditionPosition(const AudioBlock& block) noexcept;

    // Learning and installing a performance.
    void updateLiveAnalysis();
    struct LiveResults
    {
        CaptureAnalyser* analyser = nullptr;
        studio::ContentStream* stream = nullptr;
        std::int64_t trimStart = 0;
    };
    void learnVocal(std::vector<float> samples, std::int64_t start, bool capture, const juce::String& name,
                    const LiveResults* live);
    void saveLead(const std::vector<float>& samples);
    void learnCapturedJob();
    void learnFileJob(juce::AudioFormatManager& formats);
    void demoVocalJob();
    void updateArrangementJob();

    // The worker.
    void run() override;
    void runJob(JobKind kind, juce::AudioFormatManager& formats);

    // The studio render (render/).
    void studioRenderJob();
    void rememberStudioRender(HeldRender render); // stateLock held
    void renderProgressText(double readySeconds, double totalSeconds);
    bool makeRoomForRender(std::uint64_t needed, std::uint64_t& available);

    // Export, alignment and banks.
    void dragExportJob();
    void alignVocalJob();
    void alignVocalToSong();
    void loadPendingBanks(juce::Thread& thread);

    // The timer (timer/) and the status file.
    void timerCallback() override;
    std::int64_t nowMilliseconds() const;
    void writeStatusFileHoldingLock(bool reportReady); // statusWriteLock held

    // Declaration order is construction order, and the destructor stops the threads before any of
    // these goes: keep the order when adding a member. Everything a lock guards is here.
    juce::AudioProcessorValueTreeState parameters;
    ChoirEngine engine;
    std::vector<std::atomic<float>*> rawParameterValues;
    double sampleRate = 48000.0;
    std::atomic<std::uint64_t> seed{kDefaultSeed};
    std::atomic<std::int32_t> currentProgram{0};
    std::atomic<std::int32_t> harmonyVariation{0};
    WordsPreview wordsPreview;
    juce::AudioBuffer<float> monoOutScratch;
    std::vector<float> leadScratch;
    std::vector<float> sideScratch;
    std::vector<MidiEvent> blockEvents;
    MidiEventFifo previewMidi;
    mutable juce::CriticalSection bufferLock; // guards the storage of captureBuffer and alignBuffer
    std::vector<float> captureBuffer;
    VocalSummary summary;
    juce::String userChoir;

    mutable juce::CriticalSection jobLock;
    std::vector<std::int32_t> jobs;
    juce::String pendingVocalFile;
    juce::String pendingBankFolder;
    std::array<JobHandler, 11> jobHandlers;
    juce::WaitableEvent workerEvent;
    std::atomic<bool> jobsPending{false};
    std::atomic<bool> voicesWarmPosted{false};
    std::unique_ptr<BankLoader> bankLoader;
    std::atomic<bool> bankPending{false}, bankChanged{false};

    mutable juce::CriticalSection stateLock;
    juce::String lyrics, chords;
    juce::String arrangementText;
    juce::String status;
    juce::String bankText;
    juce::String vocalFile;
    juce::String bankFolder;
    double secondsPerChord = 2.0;
    std::unique_ptr<VocalAnalysis> analysis;
    // Counts every replacement of the analysis (it is never changed in place), so that a saved
    // state's Timeline texts, which depend on nothing else, are made once per analysis.
    std::uint64_t analysisGeneration = 0;
    // The analysis generation of a restore that warned about its lead, 0 for none: arrangement
    // updates of that generation, and of older ones still running, leave the warning standing
    // until the user changes the arrangement.
    std::uint64_t restoreWarningGeneration = 0;
    struct SavedTimelineTexts
    {
        std::uint64_t generation = ~std::uint64_t{0};
        juce::String text;   // CTL1
        juce::String frames; // encodeFrames
    };
    SavedTimelineTexts savedTimeline;
    // Makes the Timeline texts of an analysis and keeps them when it is still the one of
    // `generation` (state/).
    SavedTimelineTexts keepTimelineTexts(const VocalAnalysis& from, std::uint64_t generation);
    std::int64_t hostStart = 0;
    bool lyricsOnly = false;
    TakeOptions arrangementSnapshot;
    bool hasArrangementSnapshot = false;
    TimelineDisplay timeline;
    std::array<std::vector<TakeSegment>, 4> takeSegments;
    juce::String arrangementHash, timelineHash;
    juce::File statusFile;
    std::array<std::pair<float, float>, kSlotCount> singerOffsets{}; // written and copied under stateLock
    std::vector<float> learnedVocal;
    std::vector<float> leadContent;
    juce::String studioVocal;
    std::int32_t leadContentFrames = 0;
    std::int64_t studioVocalStart = 0, studioVocalTrim = 0;
    std::unique_ptr<CapturedPerformance> performance;
    std::shared_ptr<const SingerSourceBank> bank;
    std::shared_ptr<const PhraseCache> currentStudioRender;
    std::int64_t studioRenderOffset = 0;
    std::atomic<std::uint64_t> requestedStudioKey{0};
    std::vector<HeldRender> keptRenders;
    std::uint64_t currentStudioSerial = 0, lastRenderSerial = 0; // under stateLock; 0 = no render
    StudioRenderer studioRenderer;
    RenderByteSize renderByteSize;
    MillisecondClock millisecondClock;
    double playableFrom = 0.0, playableTo = 0.0; // the render's play window, seconds; worker only
    double lastProgressText = 0.0;               // milliseconds; worker only
    bool progressTextShown = false;
    std::vector<float> trimmedCapture;
    std::unique_ptr<CaptureAnalyser> captureAnalyser;
    std::unique_ptr<studio::ContentStream> contentStream;
    std::unique_ptr<studio::SilenceGate> silenceGate;
    std::mutex statusWriteLock; // one status file build and write at a time, so the last word is the newest
    std::atomic<bool> resetLiveAnalysis{false};
    std::uint64_t performanceGeneration = 0;

    juce::String lastExportFolder;
    std::int64_t exportPendingSince = 0;
    std::vector<std::pair<juce::File, juce::String>> exportFiles;
    studio::StudioProgress studioProgress;
    std::int64_t renderPendingSince = 0;
    std::vector<float> alignBuffer; // storage guarded by bufferLock
    std::atomic<std::int64_t> alignedFilePosition{0};
    std::int32_t alignFailures = 0;
    std::int64_t lastAlignTry = 0;
    std::int32_t reportedLatency = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(TorvaluneProcessor)
};

class TorvaluneProcessor::BankLoader final : public juce::Thread
{
public:
    explicit BankLoader(TorvaluneProcessor& owner);
    void run() override;
    void wake() { event.signal(); }

private:
    TorvaluneProcessor& processor;
    juce::WaitableEvent event;
};

} // namespace torvalune
