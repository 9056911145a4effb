#pragma once

#include "analysis/CapturedPerformance.h"
#include "analysis/analyser/AnalyzerSink.h"
#include "analysis/analyser/VocalAnalyser.h"
#include "analysis/partwriter/ArrangedTake.h"
#include "analysis/partwriter/ChordVoicer.h"
#include "analysis/partwriter/StageLayout.h"
#include "analysis/theory/ChordsForMelody.h"
#include "analysis/theory/ChromaAnalyser.h"
#include "banks/SingerSourceBank.h"
#include "engine/mix/BrightnessShelf.h"
#include "engine/handoff/EngineCommand.h"
#include "engine/mix/EnsembleLayerPlayer.h"
#include "engine/handoff/HandoffSlot.h"
#include "engine/core/MidiEvent.h"
#include "engine/prerender/PhraseCache.h"
#include "engine/core/PlayheadInfo.h"
#include "engine/prerender/PrerenderedSingerRenderer.h"
#include "engine/handoff/SeqlockSnapshot.h"
#include "engine/handoff/StageSnapshot.h"
#include "engine/core/SettingsPass.h"
#include "engine/core/VoiceWorkers.h"
#include "engine/stage/StageAcoustics.h"
#include "engine/stage/StageFormation.h"
#include "engine/voice/revoicing/LeadFrameRing.h"
#include "engine/voice/revoicing/LeadInput.h"
#include "engine/voice/SectionPerformance.h"
#include "engine/voice/SingerIdentity.h"
#include "engine/voice/SingerVoice.h"
#include "engine/voice/VoiceStepControl.h"
#include "settings/ChoirSettings.h"
#include "settings/ChoirShape.h"

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace torvalune {

// One phoneme event as the offline recording keeps it.
struct RecordedPhoneme
{
    std::int32_t slot = 0;
    std::int64_t time = 0;   // engine sample
    std::int32_t number = 0; // the phoneme's running number
    std::uint8_t phoneme = 0;
};

// One live lead note kept for an answer; onset in engine samples of the lead's own time.
struct LeadNote
{
    std::int64_t onset = 0;
    std::int32_t pitch = -1;
    bool joined = false;
    float level = 0.0f; // 0..1
};

// One pending answer or echo of call and response.
struct AnswerPhrase
{
    static constexpr std::int32_t kMaxNotes = 128;

    std::int64_t start = 0; // engine sample at which the answer begins
    std::int64_t end = 0;   // engine sample at which it ends; INT64_MAX while an echo is open
    std::int64_t delay = 0; // samples between the lead's material and the answer
    std::int32_t count = 0;
    std::int32_t next = 0;  // the next note to play
    std::array<LeadNote, kMaxNotes> notes{};
};

// One entry of the step words' phoneme timeline.
struct StepPhonemeMark
{
    std::int64_t sample = 0;
    std::uint8_t phoneme = 0;
};

// What the live lead and the harmony decisions show in the stage snapshot.
struct LiveDisplay
{
    float pitchHz = 0.0f;
    float clarity = 0.0f;
    std::int32_t note = -1;
    std::uint8_t phoneme = 0;
    float levelDb = -100.0f; // until the first frame; a silent frame gives -180
    bool inputActive = false;
    std::array<char, 17> chordName{}; // at most 16 characters, terminated
    float chordConfidence = 0.0f;
    std::uint8_t chordSource = 0; // 0 key, 1 held MIDI notes, 2 side-chain chord, 3 arranged take
};

// What the phrase-cache hand-off carries: a cache and the offset by which its tracks move on the
// host timeline.
struct PhraseCacheBox
{
    std::shared_ptr<const PhraseCache> cache;
    std::int64_t offset = 0; // host samples, added to the cache's startOffset
};

// What a note placement knows of the music its notes belong to; the defaults know nothing.
struct PlacementContext
{
    const Chord* chord = nullptr; // the chord the notes spell, when one was chosen
    bool phraseStart = false;     // the notes begin a phrase, after a rest
};

// The real-time choir voice engine: takes the lead vocal, an optional side-chain, the settings,
// MIDI and the host transport block by block and renders up to 96 singers into 14 channels
// (seven stereo pairs: "Choir", "Soprano", "Alto", "Tenor", "Bass", "Room", "Lead").
//
// It works in fixed steps of stepSize samples (128, 256 above 60 kHz) whatever the host's block
// size; the mixed steps reach the outputs spreadSamples + stepSize samples later, and the voices
// follow the lead's analysis a further lookahead behind.
//
// Threads: prepare, resetEngine and destruction only while no process call runs. process and
// everything below it run on one thread at a time (the audio thread live, a worker offline) and
// never lock, wait, allocate or free. Other threads use only the hand-off setters, reclaimRetired
// and phrasesValid. An offline engine given voice threads renders each step's voices on them and
// waits for them inside process: never give them to an engine on the audio thread.
//
// The member functions are defined in the files of their concern (core/, score/, offline/).
class ChoirEngine final : public AnalyzerSink
{
public:
    static constexpr int kChannelCount = 14;
    static constexpr int kEventCapacity = 512;
    static constexpr std::uint64_t kIdentitySeed = 0x6b2f94d7ull;

    using SlotSink = std::function<void(std::int32_t slot, const float* samples, std::int32_t count,
                                        std::int64_t position)>;

    ChoirEngine();
    ~ChoirEngine() override;
    ChoirEngine(const ChoirEngine&) = delete;
    ChoirEngine& operator=(const ChoirEngine&) = delete;

    // Sizes everything for a rate and the largest host block, installs the development bank when
    // no bank was ever handed over, and resets. Allocates.
    void prepare(double sampleRate, std::int32_t maxBlock);

    // Renders one host block. leadIn and sideIn hold numSamples samples or are null (silence, no
    // side-chain); outputs holds 14 channel pointers, each numSamples long or null (skipped);
    // settings must not be null; events are in time order (null with numEvents 0). Audio thread.
    void process(const float* leadIn, const float* sideIn, float* const* outputs, std::int32_t numSamples,
                 const ChoirSettings* settings, const MidiEvent* events, std::int32_t numEvents,
                 const PlayheadInfo& playhead) noexcept;

    // Worker threads besides the one in process that render the voices of each step; 0 (the
    // default) renders them all on the thread in process. The output keeps its bits: every voice
    // renders alone and the voices are mixed in slot order on the thread in process. Starts or
    // stops threads; never while process runs, never on an engine of the audio thread.
    void setVoiceThreads(std::int32_t threads);
    std::int32_t voiceThreads() const noexcept { return voiceWorkers_ != nullptr ? voiceWorkers_->threadCount() : 0; }

    // Silence at position 0, keeping settings, bank, performance and phrase cache. Allocates
    // nothing; never while process runs.
    void resetEngine() noexcept;

    // Hand-offs, any thread but the one in process (core/EngineHandoffs.cpp).
    void setBank(std::shared_ptr<const SingerSourceBank> bank);      // null: nothing
    void adoptBank(std::unique_ptr<SingerSourceBank> bank);          // null: nothing
    void setPerformance(std::unique_ptr<CapturedPerformance> performance); // null: an empty one
    void setPhraseCache(std::shared_ptr<const PhraseCache> cache, std::int64_t offset); // null: an empty one
    void adoptPhraseCache(std::unique_ptr<PhraseCache> cache);       // offset 0; null: an empty one
    // One writing thread at a time; dropped when 4096 commands wait.
    void setSingerOffset(std::int32_t slot, float x, float y) noexcept;
    void resetSingerOffsets() noexcept;
    // Frees what the audio thread retired from the bank, performance and phrase-cache slots.
    void reclaimRetired();

    // Whether the installed phrase cache fits the current performance, settings and bank; written
    // at every step, read from any thread.
    bool phrasesValid() const noexcept { return cacheValid_.load(std::memory_order_acquire); }

    // Copies the stage snapshot the engine last published (the new values before the first
    // step). Any thread; never waits: after 16 torn tries the copy may mix two steps.
    void readSnapshot(StageSnapshot& out) const noexcept;

    // The engine's inherent delay in samples, valid after prepare.
    std::int32_t latencySamples() const noexcept { return spreadSamples_ + stepSize_ + lookahead_; }

    double sampleRate() const noexcept { return sampleRate_; }
    std::int32_t voiceChunk() const noexcept { return voiceChunk_; }

    // State of the thread in process; read it only while process is not running.
    const SingerSourceBank* bank() const noexcept { return bank_; }
    const CapturedPerformance* performance() const noexcept { return performance_; }
    const SingerIdentityTable& identities() const noexcept { return identities_; }

    // The phoneme events of the offline pre-rendering: reserves room for capacity records and
    // records from the next step on (allocates; never while process runs). The recording never
    // grows on the audio thread; what does not fit is not recorded.
    void startPhonemeRecording(std::size_t capacity);
    void stopPhonemeRecording() noexcept { recordingPhonemes_ = false; }
    // Offline pre-rendering (offline/EngineRecording.cpp): on, the recording starts empty with room
    // for 262144 phoneme records; off, it stops and is emptied. Allocates; never while process
    // runs.
    void setRecording(bool on);
    // A voice for the pre-rendering's slot sink to take its capture from; from the thread in
    // process only.
    SingerVoice& captureVoice(int slot) noexcept { return voices_[static_cast<std::size_t>(slot)]; }
    const std::vector<RecordedPhoneme>& recordedNotes() const noexcept { return recordedNotes_; }

    // The engine's own analysis of the live lead (score/EngineLiveFollowing.cpp). Audio thread.
    void frame(std::uint64_t hopIndex, const AnalysisFrame& frame) override;
    void phoneme(const PhonemeEvent& event) override;
    void note(std::int64_t start, std::int32_t pitch, bool joined, float level) override;
    void activity(std::int64_t sample, bool active) override;

    // Per-slot sink of offline pre-rendering; empty on a live engine.
    SlotSink slotSink;
    // Per-slot tracks without stage, room or ensemble layer (offline pre-rendering only).
    bool slotsOnly = false;
    // Singers and ensemble layers sound only from a fitting phrase cache (the processor's engine).
    bool preRenderedOnly = false;
    // Also plays a cache laid at the performance's own host start, whatever the settings.
    bool acceptsPositionMatch = false;
    // Slots outside the mask are never listed for rendering.
    std::bitset<kSlotCount> slotMask = std::bitset<kSlotCount>().set();

private:
    // core/EngineProcess.cpp
    void processSubBlock(const float* leadIn, const float* sideIn, float* const* outputs, std::int32_t n,
                         const ChoirSettings& settings, const MidiEvent* events, std::int32_t numEvents,
                         const PlayheadInfo& playhead) noexcept;
    // core/EngineStep.cpp
    void renderStep(std::int64_t position) noexcept;
    void rebindSingers(std::uint64_t seed) noexcept;
    void markEnabledSlotsToRejoin() noexcept;
    void fillStepControl() noexcept;
    void rampSectionGains() noexcept;
    // core/EngineHandoffs.cpp
    void takeBank() noexcept;
    void takePerformance() noexcept;
    void drainCommands() noexcept;
    // core/EnginePhrases.cpp
    void takePhraseCache() noexcept;
    void decidePrerendered() noexcept;
    // core/EngineMix.cpp
    void mixStep() noexcept;
    void renderVoices(std::int32_t limit) noexcept;
    void renderVoiceSamples(std::int32_t entry, float* out, VoiceStepControl& control) noexcept;
    // Voices waiting for the choir stage, which takes them a batch at a time.
    struct StageBatch
    {
        std::array<std::int32_t, StageAcoustics::kBatchVoices> entries{};
        std::array<const float*, StageAcoustics::kBatchVoices> samples{};
        std::int32_t count = 0;
    };
    void mixVoice(std::int32_t entry, float* samples, StageBatch& batch) noexcept;
    void stageVoices(StageBatch& batch) noexcept;
    static void renderVoiceTask(void* engine, std::int32_t index) noexcept;
    void delayLead() noexcept;
    void writeOutputRings() noexcept;
    void publishSnapshot() noexcept;
    // core/EngineEnsembleLayer.cpp
    void renderEnsembleLayer(const ChoirSettings& settings) noexcept;
    // core/EngineBrightnessShelf.cpp
    void applyBrightnessShelf(const ChoirSettings& settings, std::int32_t n) noexcept;
    // core/EngineSettingsPass.cpp
    void applySettings(const ChoirSettings& settings) noexcept;
    void layoutChoirStage(const StageLayoutParams& inputs, bool firstLayout, float presetWeight, float stageSize) noexcept;
    void pushRoomAndMicrophones(StageAcoustics& stage, const ChoirSettings& settings) noexcept;
    void placeLead(const ChoirSettings& settings) noexcept;
    // core/EngineLeadInput.cpp
    void updateLeadInGate() noexcept;
    // score/EngineVoiceEvents.cpp
    void voiceNotes(std::int32_t section, const std::int32_t* notes, std::int32_t count, std::int64_t time,
                    bool legato, float level, bool inTurn) noexcept;
    std::int32_t singerNote(std::int32_t section, std::int32_t index, std::int32_t sounding,
                            const std::int32_t* notes, std::int32_t count, std::int32_t group) const noexcept;
    void phonemeEvent(std::uint8_t phoneme, std::int64_t time, float level, std::int32_t number) noexcept;
    void breathEvent(std::int64_t from, std::int64_t to, bool all) noexcept;
    void setLeadDelay(float samples) noexcept;
    void bindVoice(std::int32_t slot, const SingerSource* singer) noexcept;
    void rebindForChoirType() noexcept;
    void releaseAllVoices() noexcept;
    void releaseVoice(std::int32_t slot) noexcept;
    void joinVoice(std::int32_t slot) noexcept;
    bool voiceIdle(std::int32_t slot) const noexcept;
    // core/EngineStep.cpp
    void prepareVoiceControl(std::int32_t slot, VoiceStepControl& c) const noexcept;
    // score/EngineLiveFollowing.cpp
    void resetLiveFollowing() noexcept;
    void forgetVoicingHistory() noexcept;
    void leadNote(std::int64_t time, std::int32_t pitch, bool legato, float level) noexcept;
    bool keepsChord(std::int64_t time, std::int32_t pitch, bool legato) const noexcept;
    void voiceSegment(const ChoirSettings& settings, const ArrangedTake& take, const TakeSegment& segment,
                      std::int64_t time) noexcept;
    Chord impliedChord(std::int32_t pitch) noexcept;
    void trackKey(std::int32_t note) noexcept;
    void showChord(const Chord& chord, std::uint8_t source) noexcept;
    // score/EngineLearnedTake.cpp
    void scheduleLearnedTake() noexcept;
    void scheduleLearnedAnswers(double from, double to, double ratio) noexcept;
    void fillDefaultFrames() noexcept;
    void seekLearnedTake(double u) noexcept;
    void forgetPerformanceTimeline() noexcept;
    // score/EngineMidiWords.cpp
    void processMidi(const ChoirSettings& settings) noexcept;
    void scheduleStepWords() noexcept;
    void stepPhoneme(std::int64_t time, std::uint8_t phoneme, float level) noexcept;
    void addTimelineMark(std::int64_t time, std::uint8_t phoneme) noexcept;
    void writeStepFrames() noexcept;
    void resetMidiWords() noexcept;
    // score/EngineAnswers.cpp
    void scheduleAnswers() noexcept;
    void recordAnswerNote(std::int64_t start, std::int32_t pitch, bool joined, float level) noexcept;
    void closeLeadPhrase(std::int64_t now) noexcept;
    void cancelAnswers(std::int64_t time) noexcept;
    std::int64_t answerDelay(double seconds) const noexcept;
    std::int64_t nextGridTime(std::int64_t time, std::int32_t type) const noexcept;
    std::int64_t answerDelayLimit() const noexcept;
    double echoTempo() const noexcept;
    void resetAnswers() noexcept;
    // score/EngineNotePlacement.cpp
    void testDroneRelease() noexcept;
    void setSectionNotes(const PartNotes& notes, std::int64_t time, bool legato, float level,
                         const PlacementContext& context = {}) noexcept;
    void updateDrone(std::int64_t time, bool silent, float level) noexcept;
    std::int32_t droneNotes(std::int32_t section, std::int32_t* out) const noexcept;
    void placeAroundLead(std::int32_t section, std::int32_t* notes, std::int32_t count, std::int32_t octave,
                         const Chord* chord = nullptr) const noexcept;
    void placeInChoirRanges(std::int32_t section, std::int32_t* notes, std::int32_t count, std::int32_t octave,
                            const PartNotes& take, const PlacementContext& context) const noexcept;
    std::int32_t avoidLeadClash(std::int32_t note, std::int32_t section = -1, const Chord* chord = nullptr) const noexcept;
    std::int32_t snapToKnownScale(std::int32_t note, const Chord* chord = nullptr) const noexcept;
    std::uint16_t uncertainNotes() const noexcept;
    Key workingKey() const noexcept;
    bool leadVoiceInUse() const noexcept;
    bool leadKnown() const noexcept;
    std::int32_t leadReference() const noexcept;
    std::int32_t droneSectionNow() const noexcept;
    void narrowAroundLead(std::int32_t& lo, std::int32_t& hi) const noexcept;

    // Sizes and configuration (prepare).
    double sampleRate_ = 48000.0;
    std::int32_t analysisHop_ = 192;
    std::int32_t voiceChunk_ = 32;
    std::int32_t lookahead_ = 4320;
    std::int32_t analysisSpan_ = 960;
    std::int32_t stepSize_ = 128;
    std::int32_t maxBlock_ = 512;
    std::int32_t subBlock_ = 512;
    std::int32_t spreadSamples_ = 0;
    float leadLevelFloorDecay_ = 1.0f; // per hop, -0.5 dB per second
    static constexpr std::int32_t kFrameRingCapacity = 4096;

    // Step state.
    bool stepInFlight_ = false;
    std::int64_t inputPosition_ = 0;
    std::int64_t stepEndPosition_ = 0;
    std::array<std::int32_t, kSlotCount> activeSlots_{};
    std::int32_t activeCount_ = 0;
    std::int32_t renderedCount_ = 0;
    std::array<float, kSectionCount> sectionGainStart_{};
    std::array<float, kSectionCount> sectionGainIncrement_{};
    std::array<float, kSectionCount> sectionGainTarget_{};     // set by applySettings
    std::array<float, kSectionCount> sectionGainLastTarget_{};
    std::int64_t hostStepPosition_ = 0;
    std::int32_t stepDroneSection_ = -1;
    std::int32_t stepSoundingCount_ = 0;
    ChoirSettings incomingSettings_;
    std::vector<float> leadStepCopy_;
    std::array<std::vector<float>, kChannelCount> outputRings_;
    std::uint64_t ringMask_ = 0;
    std::uint64_t ringWrite_ = 0;
    std::uint64_t ringRead_ = 0;
    std::int64_t mixedPosition_ = 0;
    ChoirSettings stepSettings_;
    std::vector<float> leadStep_;
    std::vector<float> sideStep_;
    std::array<std::vector<float>, kChannelCount> stemStep_;
    std::int32_t stepFill_ = 0;
    bool sideChainPresent_ = false;
    std::array<EngineEvent, kEventCapacity> eventFifo_{};
    std::int32_t eventCount_ = 0;
    PlayheadInfo playhead_;
    std::int64_t hostOffset_ = 0;
    BeatGrid beatGrid_;
    VocalAnalyser analyser_;
    LeadInput leadInput_;
    LeadFrameRing frameRing_;
    float leadInGate_ = 0.0f;     // 0..1, rises while the live input is quiet where the take sings
    bool leadInGateOpen_ = false; // while set the voices get no lead input
    ChromaAnalyser chroma_;
    std::uint8_t seenMode_ = 0;
    std::uint8_t seenSource_ = 0;
    std::uint8_t seenVoiceSource_ = 0;
    std::uint8_t seenChoir_ = 0;
    // The seed and per-section singer counts the identities were last built for.
    std::uint64_t identitySeed_ = kIdentitySeed;
    std::array<std::int32_t, kSectionCount> identityCounts_{12, 12, 12, 12};
    SingerIdentityTable identities_;
    StageLayout stageLayout_;
    bool stageCacheValid_ = false;
    std::array<bool, kSlotCount> slotEnabled_{};
    std::array<bool, kSlotCount> slotJump_{};
    std::array<bool, kSlotCount> slotActive_{};
    std::array<bool, kSlotCount> slotRejoin_{};
    std::array<std::int32_t, kSlotCount> slotNote_{};

    // Voices and their events (score/EngineVoiceEvents.cpp).
    std::vector<SingerVoice> voices_;
    VoiceStepControl stepControl_;
    std::array<std::int8_t, kSlotCount> slotGroup_{};
    std::array<float, kSlotCount> slotOnsetMs_{};
    std::array<std::int64_t, kSlotCount> slotLastEventTime_{};
    std::int32_t noteCounter_ = 0;
    std::int32_t syllableCounter_ = 0;
    std::int32_t phonemeCounter_ = 0;
    std::int32_t breathCounter_ = 0;
    std::uint8_t lastPhoneme_ = 0;
    float lastPhonemeLevel_ = 0.0f;
    bool lastVoiced_ = false;
    bool recordingPhonemes_ = false;
    std::vector<RecordedPhoneme> recordedNotes_;
    PartNotes currentNotes_;
    std::int32_t droneSection_ = -1;
    std::int64_t droneReleaseAt_ = -1;
    std::int32_t leadPitch_ = -1;
    std::int32_t chordRoot_ = -1;
    std::int64_t lastChordTime_ = 0;
    bool phraseStart_ = true;
    float leadDelay_ = 0.0f;     // samples every voice adds to its reading of the lead
    float lastVelocity_ = 0.8f;  // the last MIDI note-on velocity / 127

    // Live following and harmony decisions (score/EngineLiveFollowing.cpp).
    Key trackedKey_;
    float trackedKeyConfidence_ = -2.0f;
    std::array<float, 12> pitchClassHistogram_{};
    std::int32_t frameCount_ = 0;
    std::int32_t voicedFrames_ = 0;
    std::int32_t switchVotes_ = 0;
    std::uint16_t uncertainMask_ = 0;
    float leadLevelFloor_ = 0.004f;
    float leadLevelMax_ = 0.0f;
    bool pendingRunNote_ = false;
    std::int64_t pendingStart_ = 0;
    std::int32_t pendingPitch_ = -1;
    float pendingLevel_ = 0.0f;
    ChordFollower chordFollower_;
    Voicing previousVoicing_;
    bool previousVoicingValid_ = false;
    bool chordVoicedBefore_ = false;
    Chord previousChord_;
    Chord chordBefore_;
    std::int32_t chordChangeCounter_ = 0;
    std::int32_t voicingCounter_ = 0;
    ChordVoicer voicer_; // its candidate buffer is made with the engine
    // Held MIDI keys as the keyboard leaves them: pitch-class mask, count and lowest key.
    std::uint32_t heldKeyMask_ = 0;
    std::int32_t heldKeyCount_ = 0;
    std::int32_t heldKeyLowest_ = -1;
    LiveDisplay display_;

    // The learned take's cursor (score/EngineLearnedTake.cpp).
    bool tracking_ = false;
    double expectedPos_ = 0.0;
    std::uint64_t nextPhoneme_ = 0;
    std::uint64_t nextNote_ = 0;
    std::uint64_t nextPhrase_ = 0;
    std::uint64_t nextSegment_ = 0;
    std::int32_t chordChanges_ = 0;
    bool breathBeforeWord_ = false;
    double takePosSeconds_ = 0.0;
    bool takePlaying_ = false;

    // Call and response (score/EngineAnswers.cpp).
    static constexpr std::int32_t kNoteRingSize = 256;
    static constexpr std::int32_t kOnsetRingSize = 9;
    static constexpr std::int32_t kAnswerQueueSize = 4;
    std::array<LeadNote, kNoteRingSize> noteRing_{};
    std::int64_t noteRingCount_ = 0;
    std::int64_t phraseStartTime_ = 0;
    std::array<AnswerPhrase, kAnswerQueueSize> answers_{};
    std::int32_t answerHead_ = 0;
    std::int32_t answerPending_ = 0;
    std::int64_t lastAnswerMade_ = 0;
    std::array<std::int64_t, kOnsetRingSize> onsetRing_{};
    std::int32_t onsetCount_ = 0;
    std::int32_t openEcho_ = -1;
    std::int32_t lastTiming_ = 0;

    // MIDI keyboard and step words (score/EngineMidiWords.cpp).
    static constexpr std::int32_t kTimelineSize = 32;
    std::array<bool, 128> keyDown_{};
    std::array<bool, 128> sustained_{};
    std::array<std::uint8_t, 128> keyVelocity_{};
    bool pedal_ = false;
    std::int32_t heldCount_ = 0;
    bool chordPending_ = false;
    std::int64_t firstChange_ = 0;
    std::int64_t lastChange_ = 0;
    bool allReleased_ = false;
    bool newNoteOn_ = false;
    std::int32_t decidedCount_ = 0;
    PartNotes coreAssignment_;
    bool coreValid_ = false;
    PartNotes soundingAssignment_;
    bool stepWordStart_ = false;
    bool stepWordEnd_ = false;
    std::int64_t stepWordStartAt_ = 0;
    std::int64_t stepWordEndAt_ = 0;
    std::int32_t syllableIndex_ = 0;
    std::int32_t currentSyllable_ = -1;
    std::int64_t wordStartTime_ = 0;
    bool syllableSounding_ = false;
    std::int64_t stepRelease_ = -1;
    std::array<StepPhonemeMark, kTimelineSize> timeline_{};
    std::int32_t timelineCount_ = 0;

    // Hand-offs.
    HandoffSlot<std::shared_ptr<const SingerSourceBank>> bankSlot_;
    HandoffSlot<CapturedPerformance> performanceSlot_;
    HandoffSlot<PhraseCacheBox> phraseCacheSlot_;
    const PhraseCacheBox* boundCacheBox_ = nullptr;
    std::atomic<bool> cacheValid_{false};
    const PhraseCache* phraseCache_ = nullptr;
    std::int64_t cacheOffset_ = 0;
    std::array<PrerenderedSingerRenderer, kSlotCount> prerendered_;
    bool usePrerendered_ = false;
    const SingerSourceBank* bank_ = nullptr;
    const CapturedPerformance* performance_ = nullptr;
    EngineCommandRing commandRing_;

    // Stage snapshot (core/EngineSnapshot.cpp). The draft belongs to the thread in process.
    StageSnapshot snapshotDraft_;
    SeqlockSnapshot<StageSnapshot> snapshot_;

    // Ensemble layer and brightness shelf (core/EngineEnsembleLayer.cpp,
    // core/EngineBrightnessShelf.cpp).
    std::array<EnsembleLayerPlayer, kSectionCount> ensemblePlayers_{};
    std::array<float, kSectionCount> ensembleLevels_{}; // smoothed mean envelopes
    BrightnessShelf brightness_;

    // Settings pass (core/EngineSettingsPass.cpp).
    ConductorShape conductor_;
    std::array<SectionPerformance, kSectionCount> sectionPerformance_{};
    std::array<float, kSectionCount> formantRatio_{1.0f, 1.0f, 1.0f, 1.0f};
    StageLayoutParams stageInputs_;
    float presetMicWeight_ = 0.0f;
    std::array<std::array<float, 3>, kSectionCount> stageCentres_{};
    float stageDepth_ = 1.0f;
    float stageWidth_ = 1.0f;
    std::int32_t layoutCount_ = 0;
    StageAcoustics choirStage_;
    StageAcoustics leadStage_;

    // Mix (core/EngineMix.cpp). The choir stage's outputs per step: soprano, alto, tenor, bass
    // and room, left then right; the lead stage's soprano and room outputs likewise.
    std::array<std::vector<float>, 10> choirBuses_;
    std::array<std::vector<float>, 4> leadBuses_;
    float leadWeight_ = 0.0f;
    bool leadStaged_ = false;
    float echoLowLeft_ = 0.0f;
    float echoLowRight_ = 0.0f;
    float echoHighLeft_ = 0.0f;
    float echoHighRight_ = 0.0f;
    std::int32_t echoDelay_ = 0;
    float outputPeak_ = 0.0f;
    std::vector<float> voiceScratch_; // a step per slot, for the voice threads
    std::unique_ptr<VoiceWorkers> voiceWorkers_;
    std::vector<float> drySum_;
    std::vector<float> delayedLead_;
    std::vector<float> leadDelayRing_;
    std::int32_t leadDelayWrite_ = 0;
    std::vector<float> echoLeft_;
    std::vector<float> echoRight_;
    std::int32_t echoWrite_ = 0;
    float choirGain_ = 0.0f;
    float leadGain_ = 0.0f;
    float roomGain_ = 0.0f;

    static_assert(std::atomic<bool>::is_always_lock_free);

    friend struct EngineTestAccess; // the tests' and benchmarks' view of the step's state and calls
};

} // namespace torvalune
