/*
 * Lets the user capture a vocal, watch it being learned, play or clear it, and drag the finished
 * choir file out of the window. updateState copies the processor's state into members, sets the
 * buttons from it and repaints the card only when the hash from paintKey changes. Faster motion
 * goes around that hash: tickCapture adds live peaks and pitch points, and tickPlayhead repaints a
 * narrow strip. paint then picks one of four views, in the order capturing, learning, nothing
 * learned, learned. The mouse handlers work only over a learned vocal and start the drag once
 * updateDrag has found a file matching the current settings.
 */
#include "ui/VocalStrip.h"

#include "plugin/TorvaluneProcessor.h"
#include "ui/Theme.h"

#include <cmath>

namespace torvalune {

namespace {

// Sizes go through here so that a card too small for its margins gives an empty span, not a
// negative one.
float clampedSpan(float value) { return std::max(value, 0.0f); }

// FNV-1a over raw bytes: a cheap fingerprint of what the card shows.
void mix(std::uint64_t& h, const void* data, std::size_t size) noexcept
{
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (std::size_t i = 0; i < size; ++i)
        h = (h ^ bytes[i]) * 0x100000001b3ull;
}

// Hashes the object's own bytes, so T must be a plain value without padding or pointers. Strings
// take the overload below, which hashes their text.
template <typename T>
void mix(std::uint64_t& h, const T& value) noexcept
{
    mix(h, &value, sizeof(T));
}

// The closing zero byte marks where the text ends, so its last characters cannot run into the next
// field's bytes. An empty string still changes the hash.
void mix(std::uint64_t& h, const juce::String& text) noexcept
{
    mix(h, text.toRawUTF8(), text.getNumBytesAsUTF8());
    mix(h, std::uint8_t{0});
}

// updateDrag compares export stems with this exact text. If the spelling differs from the
// exporter's, no file is collected and the drag never becomes ready.
constexpr const char* kFullChoir = "Full Choir";

} // namespace

// The block buffer gets its full size here because tickCapture has copyCapture write up to
// kPeakBlock samples straight into it.
VocalStrip::VocalStrip(TorvaluneProcessor& p) : processor(p), block(kPeakBlock)
{
    learnButton.getProperties().set("accent", true);
    learnButton.setTooltip("Press, then play your song in the DAW: Halvestra listens to the vocal and learns it "
                           "(melody, words, phrasing). It is learned when you stop.");
    clearButton.setTooltip("Forget the learned vocal (and its choir).");
    auditionButton.setTooltip("Play the learned vocal with its choir; press again to stop.");
    learnButton.onClick = [this] { onLearnClicked(); };
    clearButton.onClick = [this] { onClearClicked(); };
    auditionButton.onClick = [this] { onAuditionClicked(); };
    addAndMakeVisible(learnButton);
    addAndMakeVisible(clearButton);

    // A host gives the transport that plays the song; the standalone program has none, so the
    // strip plays the learned vocal itself.
    hostGivesTransport = !juce::JUCEApplicationBase::isStandaloneApp()
                         && processor.wrapperType != juce::AudioProcessor::wrapperType_Standalone;
    // Added hidden, so that the next line alone decides whether it shows. It stays disabled until
    // updateAudition finds a learned vocal and no capture or learning under way.
    addChildComponent(auditionButton);
    auditionButton.setVisible(!hostGivesTransport);
    auditionButton.setEnabled(false);

    // Held as a function so that the drag can be replaced. The false argument tells the system
    // that the files may be copied but not moved, which keeps the export in place.
    externalDrag = [this](const juce::StringArray& files, std::function<void()> finished) {
        return juce::DragAndDropContainer::performExternalDragDropOfFiles(files, false, this, std::move(finished));
    };
}

// Each call loads the atomic again, so two calls can disagree. updateState therefore keeps one
// result for its whole pass.
bool VocalStrip::capturing() const noexcept { return processor.learnState.load() == kLearnCapturing; }

// Can also be true during a capture if learnBusy is set, which is why callers that tell the two
// apart test capturing first.
bool VocalStrip::busy() const noexcept
{
    return processor.learnBusy.load() || processor.learnState.load() > kLearnCapturing;
}

// Every size is cut to the space left, so a tiny strip gives empty rectangles. At 600 x 100 the
// inner area is 568 x 76, the learn button 172 x 44, the row below it 22 high at y 66, and the
// card starts at x 206 with width 378.
void VocalStrip::resized()
{
    const int w = getWidth(), h = getHeight();
    const int innerW = std::max(w - 32, 0), innerH = std::max(h - 24, 0);
    const int bw = std::min(innerW, 172), bh = std::min(innerH, 44);
    learnButton.setBounds(16, 12, bw, bh);
    const int gap = std::min(innerH - bh, 10);
    const juce::Rectangle<int> row(16, 12 + bh + gap, bw, std::min(innerH - bh - gap, 28));
    if (hostGivesTransport)
        clearButton.setBounds(row);
    else
    {
        // CLEAR and PLAY share the row: two halves 8 px apart.
        const int half = std::max(bw - 8, 0) / 2;
        clearButton.setBounds(row.withWidth(half));
        // With bw 172 each half is 82 wide: CLEAR ends at x 98 and PLAY starts at x 106.
        auditionButton.setBounds(row.withTrimmedLeft(bw - half));
    }
    const int left = 16 + bw + std::min(innerW - bw, 18);
    card = {left, 12, std::max(w - 16 - left, 0), innerH};
}

// Splits the card into a title line and a wave area, serving the title first when height is short.
// A card 76 high at y 12 has a body of 60: the title takes 16 from y 20, the gap 2, and the wave
// 42 from y 38, with its middle at 59.
VocalStrip::CardGeometry VocalStrip::geometry(juce::Rectangle<int> r) noexcept
{
    CardGeometry c;
    c.innerX = static_cast<float>(r.getX() + 14);
    c.innerWidth = clampedSpan(static_cast<float>(r.getWidth() - 28));
    const float body = clampedSpan(static_cast<float>(r.getHeight() - 16));
    c.titleY = static_cast<float>(r.getY() + 8);
    c.titleHeight = std::min(body, 16.0f);
    const float gap = std::min(body - c.titleHeight, 2.0f);
    c.waveTop = c.titleY + c.titleHeight + gap;
    c.waveHeight = body - c.titleHeight - gap;
    c.mid = c.waveTop + c.waveHeight / 2.0f;
    return c;
}

// Fractions are dropped and negative times count as zero: 75.9 gives 1:15. There is no hours
// field, so 3600 gives 60:00.
juce::String VocalStrip::minutesSeconds(double seconds)
{
    const auto whole = static_cast<std::int64_t>(std::max(seconds, 0.0));
    return juce::String(whole / 60) + ":" + juce::String(whole % 60).paddedLeft('0', 2);
}

// The result is appended to the title in paintLearned, hence the leading dash. Sample 5292000 at
// 44100 Hz reads as 2:00, and a rate of zero is raised to 1 to avoid dividing by it. Other align
// values add nothing.
juce::String VocalStrip::placementText(std::int32_t align, std::int64_t startSample, double sampleRate)
{
    switch (align)
    {
        case kAlignWaiting: return "   -   PLAY YOUR SONG: IT IS PLACED WHERE IT SITS";
        case kAlignAligned:
            return "   -   STARTS AT " + minutesSeconds(static_cast<double>(startSample) / std::max(sampleRate, 1.0))
                   + " IN YOUR SONG";
        case kAlignNotFound: return "   -   NOT FOUND IN THIS TRACK: PLAYS FROM THE SONG'S START";
        default: return {};
    }
}

void VocalStrip::updateState(const StageSnapshot& s)
{
    // Must come before the snapshot is replaced: it compares the new position with the old one and
    // repaints the old place. Afterwards the two would be equal and the old line would stay on the
    // card.
    tickPlayhead(s);
    snapshot = s;
    ++updateCount;
    // The card is drawn from these copies, so what paint shows of them is what paintKey hashed.
    summary = processor.copySummary();
    timeline = processor.snapshotTimeline();
    alignState = processor.alignState.load();
    vocalStart = processor.getAlignedFilePosition();

    const bool isCapturing = capturing(), isBusy = busy();
    // Capturing is tested before busy, the same order as in paint, so the caption and the card
    // tell the same story.
    juce::String caption;
    if (isCapturing)
        caption = processor.capturedCount.load() <= 0 ? "WAITING  -  STOP" : "LISTENING  -  STOP";
    else if (isBusy)
        caption = "LEARNING...";
    else if (learned())
        caption = "LEARN AGAIN";
    else
        caption = "LEARN VOCAL";
    if (learnButton.getButtonText() != caption)
        learnButton.setButtonText(caption);
    // While capturing the button is the STOP control, so it stays enabled even if learning is
    // already flagged as busy.
    if (const bool enabled = !(isBusy && !isCapturing); learnButton.isEnabled() != enabled)
        learnButton.setEnabled(enabled);
    if (ui::componentFlag(learnButton, "record") != isCapturing)
    {
        // Setting a property does not repaint a component, so the new look has to be requested.
        learnButton.getProperties().set("record", isCapturing);
        learnButton.repaint();
    }

    // Runs before the status text is chosen, because dragReady decides whether there is any text
    // at all.
    updateDrag();

    const std::int32_t studio = processor.studioState.load();
    // A negative value means no progress bar; paintDragArea draws the fill only from zero upwards.
    exportProgress = -1.0f;
    renderingShown = studio == 1 && !isCapturing && !isBusy;
    renderedFraction = processor.readyFraction.load();
    readyFrom = processor.windowStartFraction.load();
    readyTo = processor.windowEndFraction.load();

    const std::int32_t exported = processor.exportState.load();
    // The first match wins, so a finished export hides every other message. The last branch also
    // covers a render that has barely begun: a fraction of 0.005 with an empty ready window still
    // reads as rendering.
    juce::String text;
    if (dragReady)
        text = {};
    else if (exported == 1)
    {
        text = "PREPARING THE CHOIR TO DRAG";
        exportProgress = processor.exportProgress.load();
    }
    else if (studio == 3)
        text = "THE CHOIR COULD NOT RENDER";
    else if (renderingShown && (renderedFraction > 0.01f || readyFrom < readyTo))
        text = "PRESS PLAY  -  HEAR IT AS IT RENDERS";
    else if (studio == 2 && processor.getEngine().phrasesValid())
        text = exported == 3 ? "THE CHOIR'S FILE COULD NOT BE MADE" : "PREPARING THE CHOIR...";
    else
        text = "RENDERING THE CHOIR";
    dragText = text;

    if (const bool enabled = summary.durationSeconds > 0.0 && !isCapturing; clearButton.isEnabled() != enabled)
        clearButton.setEnabled(enabled);
    updateAudition(isCapturing, isBusy);

    // An idle strip repaints nothing: the card only when what it shows has changed.
    if (const auto key = paintKey(); key != paintedKey)
    {
        paintedKey = key;
        // Counts only the repaints caused by a changed key, not those from the mouse, the capture
        // or the playhead.
        ++stateRepaints;
        repaint(card);
    }
}

// A finished export can be dragged only while its hash equals that of the current settings.
// Changing a setting withdraws the offer until the hashes agree again.
void VocalStrip::updateDrag()
{
    juce::StringArray files;
    const bool ready = processor.exportState.load() == 2;
    if (ready)
        for (const auto& [file, stem] : processor.copyExportFiles())
            if (stem == kFullChoir)
                files.add(file.getFullPathName());
    // An installed settingsHash function takes precedence over the processor's own.
    const std::uint64_t now = settingsHash ? settingsHash() : processor.settingsHash();
    dragReady = ready && processor.exportedHash.load() == now && !files.isEmpty();
    if (files != dragFiles)
        dragFiles = std::move(files);
    // Readiness can change while the mouse rests on the card, when no mouseMove arrives to correct
    // the cursor.
    if (hover && !dragging)
        setMouseCursor(dragReady ? juce::MouseCursor::DraggingHandCursor : juce::MouseCursor::NormalCursor);
}

// Called on every update and right after a click, so the caption follows the processor's flag and
// not the click itself.
void VocalStrip::updateAudition(bool isCapturing, bool isBusy)
{
    if (hostGivesTransport)
        return;
    const bool on = processor.auditioning.load();
    if (const juce::String caption = on ? "STOP" : "PLAY"; auditionButton.getButtonText() != caption)
        auditionButton.setButtonText(caption);
    if (const bool enabled = learned() && !isCapturing && !isBusy; auditionButton.isEnabled() != enabled)
        auditionButton.setEnabled(enabled);
}

// Whatever the card shows must be hashed here or repainted by someone else, or it goes stale. The
// playhead position, live peaks, pitch points and mouse position are left out because
// tickPlayhead, tickCapture and the mouse handlers repaint for them.
std::uint64_t VocalStrip::paintKey() const
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    const bool isCapturing = capturing(), isBusy = busy();
    mix(h, isCapturing);
    mix(h, isBusy);
    // Only the step from no samples to some matters here, since it changes the title. tickCapture
    // repaints as the count grows.
    if (isCapturing)
        mix(h, processor.capturedCount.load() > 0);
    // The same expression as the dot count in paintLearning, so the card repaints once per dot
    // step and not on every update.
    if (isBusy)
        mix(h, (updateCount / 4) % 4);
    mix(h, summary.durationSeconds);
    mix(h, summary.typed);
    mix(h, summary.peaks.data(), summary.peaks.size() * sizeof(float));
    mix(h, alignState);
    mix(h, vocalStart);
    mix(h, timeline.sampleRate);
    mix(h, timeline.lengthSamples);
    mix(h, dragReady);
    mix(h, dragText);
    mix(h, exportProgress);
    mix(h, renderingShown);
    mix(h, renderedFraction);
    mix(h, readyFrom);
    mix(h, readyTo);
    mix(h, hover);
    mix(h, dragging);
    return h;
}

// One button both starts and stops. The busy test is still needed because a click can arrive
// before updateState has disabled the button.
void VocalStrip::onLearnClicked()
{
    if (capturing())
    {
        processor.stopLearning(); // ends the capture once: a compare-and-exchange from capturing
        return;
    }
    if (busy())
        return;
    if (processor.readSettings().lyricSource() == LyricSource::step) // learning needs the live input
        processor.switchToArrangeMode();
    // Emptied before the start so that the new capture does not open with the previous one's
    // waveform and its peaks are read from sample zero.
    livePeaks.clear();
    pitchTrace.clear();
    analysedCount = 0;
    processor.startLearning();
}

void VocalStrip::onClearClicked()
{
    processor.clearLearnedVocal();
    livePeaks.clear();
    pitchTrace.clear();
    // Asked for directly because the live peaks and pitch trace are not part of paintKey. The
    // summary copy is refreshed by the next updateState.
    repaint(card);
}

void VocalStrip::onAuditionClicked()
{
    if (processor.auditioning.load())
        processor.stopAudition();
    else
        processor.startAudition();
    updateAudition(capturing(), busy());
}

void VocalStrip::resetCapture()
{
    livePeaks.clear();
    pitchTrace.clear();
    analysedCount = 0;
    lastCount = 0;
}

// A new capture is recognised in two ways: it is the first tick seen while capturing, or the count
// has fallen below what was already analysed. The second catches a restart that happened between
// two ticks.
void VocalStrip::tickCapture(const StageSnapshot& s)
{
    if (!capturing())
    {
        captureSeen = false;
        return;
    }
    if (!captureSeen)
        resetCapture();
    captureSeen = true;

    const int a = processor.capturedCount.load();
    if (a < analysedCount)
        resetCapture();
    // Only whole blocks become peaks, and one tick may catch up on several. At two and a half
    // blocks, two peaks are added and the half waits for more samples.
    while (analysedCount + kPeakBlock <= a)
    {
        // Reads below the published count only, under the processor's buffer lock.
        const auto n = processor.copyCapture(static_cast<std::size_t>(analysedCount), kPeakBlock, block.data());
        if (n < static_cast<std::size_t>(kPeakBlock))
            break; // the buffer is shorter than the count says
        float peak = 0.0f;
        for (const float x : block)
            peak = std::max(peak, std::abs(x));
        livePeaks.push_back(peak);
        analysedCount += kPeakBlock;
    }
    const double rate = std::max(processor.getSampleRate(), 1.0);
    // A pitch point needs new audio, so a paused transport adds none, and a clear enough pitch
    // above 50 Hz. The formula gives MIDI note numbers: 440 Hz is 69 and 220 Hz is 57.
    if (a > lastCount && s.leadF0 > 50.0f && s.leadClarity > 0.5f)
        pitchTrace.emplace_back(static_cast<float>(a / rate), 69.0f + 12.0f * std::log2(s.leadF0 / 440.0f));
    if (a != lastCount)
        repaint(card);
    // Stored last, since both tests above compare against the previous tick's count.
    lastCount = a;
}

// Gives the area to repaint for the playhead, or an empty one when no playhead is drawn. It must
// cover all that paintLearned draws there.
juce::Rectangle<int> VocalStrip::playheadArea() const
{
    if (!snapshot.takePlaying || timeline.sampleRate <= 0.0 || capturing() || busy())
        return {};
    const auto c = geometry(card);
    // At 48000 Hz, 30 s into 5760000 samples is a quarter of the width. A length of zero is raised
    // to 1 for the division.
    const float x = c.innerX
                    + static_cast<float>(std::trunc(timeline.sampleRate * snapshot.takePosSeconds)
                                         / static_cast<double>(std::max<std::int64_t>(timeline.lengthSamples, 1)))
                          * c.innerWidth;
    // Works out to the same y as waveTop: 18 px is the title's 16 plus the gap of 2, or less when
    // the card is too low.
    const float top = static_cast<float>(card.getY() + 8 + std::min(std::max(card.getHeight() - 16, 0), 18));
    return juce::Rectangle<float>(x - 3.0f, top, 7.0f, c.waveHeight).getSmallestIntegerContainer().expanded(1);
}

void VocalStrip::tickPlayhead(const StageSnapshot& s)
{
    if (s.takePlaying == snapshot.takePlaying && std::abs(s.takePosSeconds - snapshot.takePosSeconds) < 0.0001)
        return;
    // The first call clears the line at its old place and the second draws it at the new one, so
    // the members have to change between them.
    repaint(playheadArea());
    snapshot.takePlaying = s.takePlaying;
    snapshot.takePosSeconds = s.takePosSeconds;
    repaint(playheadArea());
}

bool VocalStrip::acceptsMouse(juce::Point<float> p) const noexcept
{
    return card.toFloat().contains(p) && learned() && !capturing() && !processor.learnBusy.load()
           && processor.learnState.load() <= kLearnCapturing;
}

void VocalStrip::mouseMove(const juce::MouseEvent& e)
{
    mousePosition = e.position;
    if (acceptsMouse(mousePosition))
    {
        hover = true;
        // Repaints on every move, not just on entry, because the badge follows the pointer.
        repaint(card);
        setMouseCursor(dragReady ? juce::MouseCursor::DraggingHandCursor : juce::MouseCursor::NormalCursor);
        return;
    }
    if (hover)
    {
        hover = false;
        repaint(card);
    }
    setMouseCursor(juce::MouseCursor::NormalCursor);
}

// Covers the pointer leaving the component altogether; mouseMove handles leaving the card while
// still inside the strip.
void VocalStrip::mouseExit(const juce::MouseEvent&)
{
    if (!hover)
        return;
    hover = false;
    repaint(card);
}

void VocalStrip::mouseDrag(const juce::MouseEvent& e)
{
    // The distance test keeps a slightly shaky click from becoming a drag, and the dragging flag
    // keeps later move events from starting a second one.
    if (!hover || !dragReady || dragging || e.getDistanceFromDragStart() <= kDragThreshold || dragFiles.isEmpty())
        return;
    // Set before the drag begins, so that a finished callback running before externalDrag returns
    // is not overwritten.
    dragging = true;
    // With the flag set the processor keeps this export's folder when a newer export replaces it.
    processor.exportDragged.store(true);
    repaint(card);
    // The callback reaches the strip through self and tests it for null, because the drag may end
    // after the strip is gone. With no function installed the drag counts as not started.
    const bool started = externalDrag && externalDrag(dragFiles, [safe = self] {
                             if (safe != nullptr)
                             {
                                 safe->dragging = false;
                                 safe->repaint(safe->card);
                             }
                         });
    if (!started)
        dragging = false;
}

// Either this or the finished callback ends the drag, whichever comes first; the later one finds
// the flag already cleared.
void VocalStrip::mouseUp(const juce::MouseEvent&)
{
    if (!dragging)
        return;
    dragging = false;
    repaint(card);
}

void VocalStrip::title(juce::Graphics& g, const CardGeometry& c, const juce::String& text, juce::Colour colour)
{
    g.setColour(colour);
    g.setFont(ui::Theme::labelFont(10.0f));
    g.drawText(text, juce::Rectangle<float>(c.innerX, c.titleY, c.innerWidth, c.titleHeight),
               juce::Justification::centredLeft, true);
}

void VocalStrip::paint(juce::Graphics& g)
{
    const auto r = card.toFloat();
    g.setColour(juce::Colour(0x9a050608u));
    g.fillRoundedRectangle(r, 12.0f);
    g.setColour(juce::Colours::white.withAlpha(static_cast<std::uint8_t>(0x0d)));
    // The half-pixel inset centres the 1 px stroke on whole pixels, which keeps the border sharp
    // and inside the card.
    g.drawRoundedRectangle(r.getX() + 0.5f, r.getY() + 0.5f, clampedSpan(r.getWidth() - 1.0f),
                           clampedSpan(r.getHeight() - 1.0f), 12.0f, 1.0f);

    const auto c = geometry(card);
    if (capturing())
        paintCapture(g, c);
    else if (busy())
        paintLearning(g, c);
    else if (summary.durationSeconds <= 0.0)
        paintPrompt(g, c);
    else
        paintLearned(g, c);
}

void VocalStrip::paintCapture(juce::Graphics& g, const CardGeometry& c)
{
    const double rate = std::max(processor.getSampleRate(), 1.0);
    const int count = std::max(processor.capturedCount.load(), 0);
    const double s = count / rate;
    title(g, c,
          count == 0 ? juce::String("WAITING FOR PLAY  -  press play in your DAW and let the vocal play")
                     : "LISTENING  " + minutesSeconds(s) + "  -  learned when you stop the DAW (or press STOP)",
          ui::colour(ui::colours::recordRed));

    const double span = visibleSpan(s);
    // One bin per pixel column, and at least one so that the division into bins works. The -1 fill
    // marks columns without a block, which stay blank, while a silent block with peak 0 still
    // draws a thin line.
    const int n = std::max(1, static_cast<int>(c.innerWidth));
    std::vector<float> bins(static_cast<std::size_t>(n), -1.0f);
    for (std::size_t k = 0; k < livePeaks.size(); ++k)
    {
        const double t = static_cast<double>(k) * kPeakBlock / rate;
        // With a span of 30 s and 350 columns, a block at 15 s lands in column 175. Blocks that
        // share a column keep the loudest peak.
        const auto bin = static_cast<std::int64_t>(t / span * n);
        if (bin >= 0 && bin < n)
            bins[static_cast<std::size_t>(bin)] = std::max(bins[static_cast<std::size_t>(bin)], livePeaks[k]);
    }
    g.setColour(ui::withAlpha(ui::colours::ink, std::uint8_t{0x73}));
    const int left = static_cast<int>(c.innerX);
    for (int i = 0; i < n; ++i)
        if (const float v = bins[static_cast<std::size_t>(i)]; v >= 0.0f)
        {
            // Quiet input is magnified 2.5 times and levels off at a peak of 0.4. In a wave area
            // 42 high, a peak of 0.2 gives a half height of 9.45.
            const float half = std::max(std::min(v * 2.5f, 1.0f) * 0.45f * c.waveHeight, 0.5f);
            g.fillRect(static_cast<float>(left + i), c.mid - half, 1.0f, 2.0f * half);
        }

    juce::Path trace;
    float lastT = 0.0f, lastX = 0.0f;
    bool started = false;
    for (const auto& [t, note] : pitchTrace)
    {
        const float x = c.innerX + static_cast<float>(t / span) * c.innerWidth;
        // Note 36 sits at the bottom, 60 halfway and 84 at the top; notes beyond are held at the
        // edges.
        const float y = c.waveTop + c.waveHeight - juce::jlimit(0.0f, 1.0f, (note - 36.0f) / 48.0f) * c.waveHeight;
        // A pause longer than 0.07 s begins a new line, so separate phrases are not joined across
        // the silence.
        if (!started || t - lastT > 0.07f)
        {
            trace.startNewSubPath(x, y);
            lastX = x;
        }
        else if (x >= lastX + 0.75f)
        {
            trace.lineTo(x, y);
            lastX = x;
        }
        started = true;
        // Updated even for points skipped as closer than 0.75 px, so a dense stretch of singing is
        // not mistaken for a pause.
        lastT = t;
    }
    g.setColour(ui::colour(ui::colours::gold));
    g.strokePath(trace, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

void VocalStrip::paintLearning(juce::Graphics& g, const CardGeometry& c)
{
    // Steps every four updates: a count of 8 shows two dots, 12 shows three, and 16 starts again
    // with none.
    const int dots = (updateCount / 4) % 4;
    title(g, c, "LEARNING THE VOCAL" + juce::String("...").substring(0, dots) + "  (melody, words, phrasing, key)",
          ui::colour(ui::colours::gold));
    g.setColour(ui::withAlpha(ui::colours::ink, std::uint8_t{0x38}));
    const auto count = std::max<std::size_t>(1, livePeaks.size());
    // Reuses the peaks left from the capture, now stretched over the full width. Unlike the
    // capture view, they are not magnified.
    for (std::size_t i = 0; i < livePeaks.size(); ++i)
    {
        const float x = std::trunc(static_cast<float>(i) / static_cast<float>(count) * c.innerWidth + c.innerX);
        const float half = 0.45f * c.waveHeight * livePeaks[i];
        g.fillRect(x, c.mid - half, 1.0f, 2.0f * half);
    }
}

void VocalStrip::paintPrompt(juce::Graphics& g, const CardGeometry& c)
{
    title(g, c, "YOUR VOCAL", ui::withAlpha(ui::colours::gold, std::uint8_t{0xd9}));
    g.setColour(ui::withAlpha(ui::colours::dim, std::uint8_t{0x9e}));
    g.setFont(ui::Theme::font(13.0f));
    g.drawFittedText("Press LEARN VOCAL and play your song. Halvestra learns the vocal's melody, words and phrasing "
                     "and renders the choir for it.",
                     juce::Rectangle<float>(c.innerX, c.waveTop, c.innerWidth, c.waveHeight).toNearestInt(),
                     juce::Justification::centredLeft, 3);
}

void VocalStrip::paintLearned(juce::Graphics& g, const CardGeometry& c)
{
    const auto gold = ui::colour(ui::colours::gold);
    title(g, c,
          "YOUR VOCAL  " + minutesSeconds(summary.durationSeconds)
              + placementText(alignState, vocalStart, processor.getSampleRate()),
          gold);
    // Shares the title row from the right-hand side. It is dropped once the choir can be dragged,
    // when the hover badge takes over.
    if (!dragReady && dragText.isNotEmpty())
    {
        g.setColour(ui::colour(ui::colours::dim));
        g.setFont(ui::Theme::labelFont(9.5f));
        g.drawText(dragText, juce::Rectangle<float>(c.innerX, c.titleY, c.innerWidth, c.titleHeight),
                   juce::Justification::centredRight, true);
    }

    // The gradient spans the whole wave area, not each bar, so quiet bars stay bright and loud
    // ones darken towards their tips.
    auto fill = juce::ColourGradient::vertical(gold.darker(0.45f), c.mid - c.waveHeight / 2.0f, gold.darker(0.45f),
                                               c.mid + c.waveHeight / 2.0f);
    fill.addColour(0.5, gold.brighter(0.25f));
    const auto bins = summary.peaks.size();
    if (bins > 0)
    {
        // The shimmer: a soft highlight that sweeps across what is still being rendered every 2.4 s.
        const double sweep = juce::Time::getMillisecondCounterHiRes() / 2400.0;
        // Runs from -0.15 to 1.15. The highlight reaches only 0.12 to each side, so it is fully
        // off the card when it wraps and no jump shows.
        const float p = static_cast<float>(sweep - std::floor(sweep)) * 1.3f - 0.15f;
        const float cw = c.innerWidth / static_cast<float>(bins);
        const float barWidth = std::max(0.7f * cw, 1.0f);
        // Remembers whether the gradient is the current fill, so a run of finished bars sets it
        // once. setColour replaces it, hence the reset in the pending branch.
        bool gradient = false;
        for (std::size_t i = 0; i < bins; ++i)
        {
            const float half = std::max(std::min(summary.peaks[i] * 2.5f, 1.0f) * c.waveHeight / 2.0f, 0.6f);
            const float r = (static_cast<float>(i) + 0.5f) / static_cast<float>(bins);
            // A bar is pending when it lies past the rendered part and outside the ready window.
            // With 0.3 rendered and a window from 0.5 to 0.7, a bar at 0.4 shimmers and one at 0.6
            // is gold.
            if (renderingShown && r > renderedFraction && (r < readyFrom || r > readyTo))
            {
                // Falls from 1 at the highlight's centre to 0 at a distance of 0.12. Halfway out q
                // is 0.5, which gives an alpha of 0.265 between the limits 0.16 and 0.58.
                const float q = std::max(0.0f, 1.0f - std::abs(r - p) / 0.12f);
                g.setColour(ui::withAlpha(ui::colours::ink, 0.16f + 0.42f * q * q));
                gradient = false;
            }
            else if (!gradient)
            {
                g.setGradientFill(fill);
                gradient = true;
            }
            g.fillRect(c.innerX + static_cast<float>(i) * cw, c.mid - half, barWidth, 2.0f * half);
        }
    }

    if (snapshot.takePlaying && timeline.sampleRate > 0.0)
    {
        // Must stay the same formula as in playheadArea; otherwise the strip being repainted
        // misses the line and leaves traces.
        const float x = c.innerX
                        + static_cast<float>(std::trunc(timeline.sampleRate * snapshot.takePosSeconds)
                                             / static_cast<double>(std::max<std::int64_t>(timeline.lengthSamples, 1)))
                              * c.innerWidth;
        g.setColour(juce::Colours::white.withAlpha(static_cast<std::uint8_t>(0x2e)));
        g.fillRect(x - 2.0f, c.waveTop, 5.0f, c.waveHeight);
        g.setColour(juce::Colours::white.withAlpha(static_cast<std::uint8_t>(0xd9)));
        g.drawVerticalLine(static_cast<int>(x), c.waveTop, c.waveTop + c.waveHeight);
    }

    // Drawn last so that the badge lies over the waveform and the playhead.
    paintDragArea(g);
}

void VocalStrip::paintDragArea(juce::Graphics& g)
{
    if (!hover || dragging)
        return;
    const juce::String text = dragReady ? juce::String("DRAG CHOIR") : dragText;
    if (text.isEmpty())
        return;
    const auto font = ui::Theme::labelFont(10.5f);
    const float tw = std::ceil(font.getStringWidthFloat(text));
    // The ready badge needs more room for the grip marks: its text starts 32 px in and ends 12 px
    // before the edge, which leaves 2 px to spare out of 46.
    const float bwid = std::trunc(tw) + (dragReady ? 46.0f : 28.0f);
    const float bh = static_cast<float>(std::min(std::max(card.getHeight() - 12, 0), 24));
    const float width = std::min(static_cast<float>(std::max(card.getWidth() - 12, 0)), bwid);
    const float left = static_cast<float>(card.getX() + 6), top = static_cast<float>(card.getY() + 6);
    // Centres the badge on the pointer but keeps it 6 px inside the card. The inner max holds the
    // upper limit at or above the lower one, as jlimit requires, when the badge is wider than the
    // card.
    const float x = juce::jlimit(left, left + std::max(static_cast<float>(card.getWidth() - 12) - bwid, 0.0f),
                                 mousePosition.x - bwid / 2.0f);
    // Subtracting 32 from the pointer leaves a 24 px badge ending 8 px above it, unless the card's
    // edge pushes it back.
    const float y = juce::jlimit(top, top + static_cast<float>(std::max(card.getHeight() - 12 - 24, 0)),
                                 mousePosition.y - 32.0f);
    const juce::Rectangle<float> badge(x, y, width, bh);

    g.setFont(font);
    if (dragReady)
    {
        const auto r = card.toFloat();
        g.setColour(ui::withAlpha(ui::colours::gold, std::uint8_t{0x14}));
        g.fillRoundedRectangle(r, 12.0f);
        g.setColour(ui::withAlpha(ui::colours::gold, std::uint8_t{0x59}));
        g.drawRoundedRectangle(r.reduced(0.5f), 12.0f, 1.0f);
        g.setColour(ui::colour(ui::colours::gold));
        g.fillRoundedRectangle(badge, 12.0f);
        g.setColour(ui::withAlpha(ui::colours::background, std::uint8_t{0x99}));
        for (const float dy : {-4.0f, 0.0f, 4.0f})
            g.fillRoundedRectangle(x + 13.0f, badge.getCentreY() + dy - 1.0f, 12.0f, 2.0f, 1.0f);
        g.setColour(ui::colour(ui::colours::background));
        g.drawText(text, juce::Rectangle<float>(x + 32.0f, y, std::max(width - 44.0f, 0.0f), bh),
                   juce::Justification::centred, true);
        return;
    }
    ui::drawPanel(g, badge, 12.0f, 1.0f);
    if (exportProgress >= 0.0f)
    {
        // The clip gives the progress fill the badge's rounded corners. It ends with this block,
        // so the text below is drawn without it.
        const juce::Graphics::ScopedSaveState saved(g);
        juce::Path shape;
        shape.addRoundedRectangle(badge, 12.0f);
        g.reduceClipRegion(shape);
        g.setColour(ui::withAlpha(ui::colours::gold, std::uint8_t{0x38}));
        g.fillRect(badge.withWidth(juce::jlimit(0.0f, 1.0f, exportProgress) * width));
    }
    g.setColour(ui::withAlpha(ui::colours::ink, std::uint8_t{0xcc}));
    g.drawText(text, badge, juce::Justification::centred, true);
}

} // namespace torvalune
