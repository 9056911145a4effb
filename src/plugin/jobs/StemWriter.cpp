#include "plugin/jobs/StemWriter.h"

#include "settings/presets/PresetLibrary.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace torvalune {
namespace {

// Forwards to the stem's real stream and notes every failure and the furthest byte written, so a
// full disk is seen even where the WAV writer or the stream's destructor does not report it.
class CheckedStream final : public juce::OutputStream
{
public:
    CheckedStream(std::unique_ptr<juce::OutputStream> inner, std::shared_ptr<StemStreamReport> report)
        : inner_(std::move(inner)), report_(std::move(report))
    {
    }

    ~CheckedStream() override
    {
        inner_->flush();
        checkFileStatus();
    }

    void flush() override
    {
        inner_->flush();
        checkFileStatus();
    }

    bool setPosition(juce::int64 position) override
    {
        if (inner_->setPosition(position))
            return true;
        report_->failed = true;
        return false;
    }

    juce::int64 getPosition() override { return inner_->getPosition(); }

    bool write(const void* data, std::size_t bytes) override
    {
        if (!inner_->write(data, bytes))
        {
            report_->failed = true;
            return false;
        }
        report_->end = std::max<std::int64_t>(report_->end, inner_->getPosition());
        return true;
    }

private:
    void checkFileStatus()
    {
        if (const auto* file = dynamic_cast<juce::FileOutputStream*>(inner_.get()); file != nullptr
            && file->getStatus().failed())
            report_->failed = true;
    }

    std::unique_ptr<juce::OutputStream> inner_;
    std::shared_ptr<StemStreamReport> report_;
};

} // namespace

std::unique_ptr<juce::OutputStream> openStemFileStream(const juce::File& file)
{
    auto stream = std::make_unique<juce::FileOutputStream>(file, 32768);
    if (!stream->openedOk())
        return nullptr;
    // A file of that name (never expected in a new folder) is overwritten, not appended to.
    if (!stream->setPosition(0) || stream->truncate().failed())
        return nullptr;
    return stream;
}

bool openStemWriter(std::vector<StemWriter>& writers, const juce::File& folder, const juce::String& exportName,
                    const juce::String& stemName, std::int32_t pair, double rate, const StemStreamOpener& open)
{
    const auto file = folder.getChildFile(juce::File::createLegalFileName(exportName + " - " + stemName + ".wav"));
    auto inner = open ? open(file) : openStemFileStream(file);
    if (inner == nullptr)
        return false;
    auto report = std::make_shared<StemStreamReport>();
    auto stream = std::make_unique<CheckedStream>(std::move(inner), report);
    juce::WavAudioFormat wav;
    // On failure the stream stays ours; on success the writer owns and deletes it.
    std::unique_ptr<juce::AudioFormatWriter> writer(wav.createWriterFor(stream.get(), rate, 2, 24, {}, 0));
    if (writer == nullptr)
    {
        stream.reset();
        file.deleteFile();
        return false;
    }
    [[maybe_unused]] auto* owned = stream.release();
    StemWriter stem;
    stem.name = stemName;
    stem.pair = pair;
    stem.writer = std::move(writer);
    stem.file = file;
    stem.report = std::move(report);
    writers.push_back(std::move(stem));
    return true;
}

bool closeStemWriters(std::vector<StemWriter>& writers)
{
    bool ok = true;
    for (auto& stem : writers)
    {
        stem.writer.reset(); // writes the header and closes the file
        if (stem.writeFailed || stem.report == nullptr || stem.report->failed
            || stem.file.getSize() != stem.report->end)
            ok = false;
    }
    return ok;
}

juce::String exportNameFor(std::int32_t program, std::int32_t variation)
{
    const auto& preset = presetAt(program);
    auto name = juce::String::fromUTF8(preset.name);
    if (!preset.variants.empty())
    {
        const auto last = static_cast<std::int32_t>(preset.variants.size()) - 1;
        const auto& variant = preset.variants[static_cast<std::size_t>(std::clamp(variation, 0, last))];
        const auto variantName = juce::String::fromUTF8(variant.name);
        if (variantName != name)
            name += " " + variantName;
    }
    return name;
}

juce::String exportFolderName(const juce::Time& when, const juce::String& exportName)
{
    return juce::File::createLegalFileName(when.formatted("%Y-%m-%d %H.%M.%S ") + exportName);
}

juce::File makeExportFolder(const juce::File& parent, const juce::String& name)
{
    if (!parent.createDirectory())
        return {};
    for (int attempt = 1; attempt <= 1000; ++attempt)
    {
        const auto candidate = parent.getChildFile(attempt == 1 ? name : name + " " + juce::String(attempt));
        std::error_code error;
        // create_directory is one mkdir: false, without an error, when a folder of that name
        // exists already, so the folder it does make belongs to this export alone.
        if (std::filesystem::create_directory(candidate.getFullPathName().toStdString(), error))
            return candidate;
        if (error && error != std::errc::file_exists)
            return {};
    }
    return {};
}

} // namespace torvalune
