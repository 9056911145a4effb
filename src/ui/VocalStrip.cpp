#include "ui/VocalStrip.h"

#include "plugin/TorvaluneProcessor.h"
#include "ui/Theme.h"

#include <cmath>

namespace torvalune {

namespace {

float clampedSpan(float value) { return std::max(value, 0.0f); }

} // namespace

VocalStrip::VocalStrip(TorvaluneProcessor& p) : processor(p), block(kPeakBlock)
{
    learnButton.getProperties().set("accent", true);
    learnButton.setTooltip("Press, then play your song in the DAW: Halvestra listens to the vocal and learns it "
                           "(melody, words, phrasing). It is learned when you stop.");
    clearButton.setTooltip("Forget the learned vocal (and its choir).");
    addAndMakeVisible(learnButton);
    addAndMakeVisible(clearButton);
}

bool VocalStrip::capturing() const noexcept { return processor.learnState.load() == kLearnCapturing; }

bool VocalStrip::busy() const noexcept
{
    return processor.learnBusy.load() || processor.learnState.load() > kLearnCapturing;
}

void VocalStrip::resized()
{
    const int w = getWidth(), h = getHeight();
    const int innerW = std::max(w - 32, 0), innerH = std::max(h - 24, 0);
    const int bw = std::min(innerW, 172), bh = std::min(innerH, 44);
    learnButton.setBounds(16, 12, bw, bh);
    const int gap = std::min(innerH - bh, 10);
    clearButton.setBounds(16, 12 + bh + gap, bw, std::min(innerH - bh - gap, 28));
    const int left = 16 + bw + std::min(innerW - bw, 18);
    card = {left, 12, std::max(w - 16 - left, 0), innerH};
}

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

juce::String VocalStrip::minutesSeconds(double seconds)
{
    const auto whole = static_cast<std::int64_t>(std::max(seconds, 0.0));
    return juce::String(whole / 60) + ":" + juce::String(whole % 60).paddedLeft('0', 2);
}

void VocalStrip::updateState(const StageSnapshot& s)
{
    snapshot = s;
    ++updateCount;
    summary = processor.copySummary();

    const bool isCapturing = capturing(), isBusy = busy();
    juce::String caption;
    if (isCapturing)
        caption = processor.capturedCount.load() <= 0 ? "WAITING  -  STOP" : "LISTENING  -  STOP";
    else if (isBusy)
        caption = "LEARNING...";
    else if (summary.durationSeconds > 0.0 && !summary.typed)
        caption = "LEARN AGAIN";
    else
        caption = "LEARN VOCAL";
    if (learnButton.getButtonText() != caption)
        learnButton.setButtonText(caption);
    if (const bool enabled = !(isBusy && !isCapturing); learnButton.isEnabled() != enabled)
        learnButton.setEnabled(enabled);
    if (ui::componentFlag(learnButton, "record") != isCapturing)
    {
        learnButton.getProperties().set("record", isCapturing);
        learnButton.repaint();
    }

    renderingShown = processor.getStudioState() == 1 && !isCapturing && !isBusy;

    if (const bool enabled = summary.durationSeconds > 0.0 && !isCapturing; clearButton.isEnabled() != enabled)
        clearButton.setEnabled(enabled);
    repaint(card);
}

void VocalStrip::resetCapture()
{
    livePeaks.clear();
    pitchTrace.clear();
    analysedCount = 0;
    lastCount = 0;
}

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
    while (analysedCount + kPeakBlock <= a)
    {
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
    if (a > lastCount && s.leadF0 > 50.0f && s.leadClarity > 0.5f)
        pitchTrace.emplace_back(static_cast<float>(a / rate), 69.0f + 12.0f * std::log2(s.leadF0 / 440.0f));
    if (a != lastCount)
        repaint(card);
    lastCount = a;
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
    const int n = std::max(1, static_cast<int>(c.innerWidth));
    std::vector<float> bins(static_cast<std::size_t>(n), -1.0f);
    for (std::size_t k = 0; k < livePeaks.size(); ++k)
    {
        const double t = static_cast<double>(k) * kPeakBlock / rate;
        const auto bin = static_cast<std::int64_t>(t / span * n);
        if (bin >= 0 && bin < n)
            bins[static_cast<std::size_t>(bin)] = std::max(bins[static_cast<std::size_t>(bin)], livePeaks[k]);
    }
    g.setColour(ui::withAlpha(ui::colours::ink, std::uint8_t{0x73}));
    const int left = static_cast<int>(c.innerX);
    for (int i = 0; i < n; ++i)
        if (const float v = bins[static_cast<std::size_t>(i)]; v >= 0.0f)
        {
            const float half = std::max(std::min(v * 2.5f, 1.0f) * 0.45f * c.waveHeight, 0.5f);
            g.fillRect(static_cast<float>(left + i), c.mid - half, 1.0f, 2.0f * half);
        }

    juce::Path trace;
    float lastT = 0.0f, lastX = 0.0f;
    bool started = false;
    for (const auto& [t, note] : pitchTrace)
    {
        const float x = c.innerX + static_cast<float>(t / span) * c.innerWidth;
        const float y = c.waveTop + c.waveHeight - juce::jlimit(0.0f, 1.0f, (note - 36.0f) / 48.0f) * c.waveHeight;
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
        lastT = t;
    }
    g.setColour(ui::colour(ui::colours::gold));
    g.strokePath(trace, juce::PathStrokeType(2.0f, juce::PathStrokeType::curved, juce::PathStrokeType::rounded));
}

void VocalStrip::paintLearning(juce::Graphics& g, const CardGeometry& c)
{
    const int dots = (updateCount / 4) % 4;
    title(g, c, "LEARNING THE VOCAL" + juce::String("...").substring(0, dots) + "  (melody, words, phrasing, key)",
          ui::colour(ui::colours::gold));
    g.setColour(ui::withAlpha(ui::colours::ink, std::uint8_t{0x38}));
    const auto count = std::max<std::size_t>(1, livePeaks.size());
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
    title(g, c, "YOUR VOCAL  " + minutesSeconds(summary.durationSeconds), ui::colour(ui::colours::gold));
    const auto gold = ui::colour(ui::colours::gold);
    auto fill = juce::ColourGradient::vertical(gold.darker(0.45f), c.mid - c.waveHeight / 2.0f, gold.darker(0.45f),
                                               c.mid + c.waveHeight / 2.0f);
    fill.addColour(0.5, gold.brighter(0.25f));
    g.setGradientFill(fill);
    const auto bins = summary.peaks.size();
    if (bins == 0)
        return;
    const float cw = c.innerWidth / static_cast<float>(bins);
    const float barWidth = std::max(0.7f * cw, 1.0f);
    for (std::size_t i = 0; i < bins; ++i)
    {
        const float half = std::max(std::min(summary.peaks[i] * 2.5f, 1.0f) * c.waveHeight / 2.0f, 0.6f);
        g.fillRect(c.innerX + static_cast<float>(i) * cw, c.mid - half, barWidth, 2.0f * half);
    }
}

} // namespace torvalune
