#include "plugin/TorvaluneProcessor.h"

#include "platform/Environment.h"
#include "platform/RegularFile.h"
#include "plugin/state/ChoirFile.h"
#include "settings/ParameterSpec.h"
#include "settings/presets/PresetLibrary.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <unordered_set>
#include <vector>

namespace torvalune {
namespace {

// The song and mix parameters a saved choir leaves out ("leadx" and "leady" are the choir's).
bool isLeftOutOfChoir(const char* id) noexcept
{
    const juce::String text(id);
    return TorvaluneProcessor::isSongParameter(id) && text != "leadx" && text != "leady";
}

std::optional<SavedChoir> readChoir(const juce::File& file)
{
    // One read of the whole file into a buffer of its size; a pipe or device is never opened
    // for a blocking read (this runs on the message thread).
    std::uint64_t size = 0;
    const auto handle = platform::openRegularFile(file.getFullPathName().toStdString(), &size);
    if (handle == nullptr || size > static_cast<std::uint64_t>(kMaxChoirFileBytes))
        return std::nullopt;
    std::vector<char> bytes(static_cast<std::size_t>(size));
    if (size > 0 && std::fread(bytes.data(), 1, bytes.size(), handle.get()) != bytes.size())
        return std::nullopt;
    return readChoirFile(bytes.data(), bytes.size());
}

juce::String listedName(const SavedChoir& choir, const juce::File& file)
{
    return choir.name.has_value() ? *choir.name : file.getFileNameWithoutExtension();
}

} // namespace

juce::File TorvaluneProcessor::choirsFolder()
{
    return juce::File(juce::String(platform::folderVariable("APPDATA")))
        .getChildFile("Vornhale")
        .getChildFile("Halvestra 2")
        .getChildFile("Choirs");
}

// The folder's files, by name ignoring case (the order a Windows folder lists); hidden files (a
// left-over temporary file among them) and subfolders are not looked at. The ".xml" match and
// the root's tag ignore case explicitly: the framework's wildcards are case-sensitive here.
std::vector<std::pair<juce::String, juce::File>> TorvaluneProcessor::listSavedChoirs()
{
    std::vector<std::pair<juce::String, juce::File>> list;
    const auto folder = choirsFolder();
    if (!folder.isDirectory())
        return list;
    // Each name is made once, not once per comparison.
    std::vector<std::pair<juce::String, juce::File>> files;
    for (auto& file : folder.findChildFiles(juce::File::findFiles | juce::File::ignoreHiddenFiles, false, "*"))
        files.emplace_back(file.getFileName(), std::move(file));
    std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
        return a.first.compareIgnoreCase(b.first) < 0;
    });
    for (const auto& [fileName, file] : files)
    {
        if (!file.getFileExtension().equalsIgnoreCase(".xml") || file.isHidden())
            continue;
        if (const auto choir = readChoir(file))
            list.emplace_back(listedName(*choir, file), file);
    }
    return list;
}

juce::StringArray TorvaluneProcessor::savedChoirNames()
{
    // First occurrences in list order, as addIfNotAlreadyThere keeps them, found through a set.
    juce::StringArray names;
    std::unordered_set<std::string> seen;
    for (const auto& [name, file] : listSavedChoirs())
        if (seen.insert(name.toStdString()).second)
            names.add(name);
    names.sortNatural();
    return names;
}

juce::String TorvaluneProcessor::getUserChoir() const
{
    const juce::ScopedLock lock(stateLock);
    return userChoir;
}

bool TorvaluneProcessor::saveChoir(const juce::String& name)
{
    try
    {
        const auto n = name.trim();
        if (n.isEmpty())
            return false;

        juce::XmlElement root(kChoirRootTag);
        root.setAttribute("name", n);
        root.setAttribute("preset", currentProgram.load());
        root.setAttribute("variation", harmonyVariation.load());
        root.setAttribute("seed", juce::String(static_cast<juce::int64>(seed.load())));
        root.setAttribute("singerOffsets", formatSingerOffsets(copySingerOffsets()));
        for (const auto& spec : parameterSpecs())
        {
            if (isLeftOutOfChoir(spec.id))
                continue;
            auto* parameter = parameters.getParameter(spec.id);
            if (parameter == nullptr)
                continue;
            auto* child = root.createNewChildElement("PARAM");
            child->setAttribute("id", spec.id);
            child->setAttribute("value", static_cast<double>(parameter->convertFrom0to1(parameter->getValue())));
        }

        const auto folder = choirsFolder();
        (void)folder.createDirectory();

        // Two names can map to one file ("A/B" and "AB"): a file that holds another choir (or no
        // choir) is never overwritten; the next free " 2", " 3", ... is taken instead.
        const auto stem = choirFileStem(n);
        auto target = folder.getChildFile(stem + ".xml");
        for (int suffix = 2; target.exists(); ++suffix)
        {
            const auto existing = target.existsAsFile() ? readChoir(target) : std::nullopt;
            if (existing.has_value() && listedName(*existing, target) == n)
                break;
            target = folder.getChildFile(stem + " " + juce::String(suffix) + ".xml");
        }

        // The document goes to a hidden temporary file that then replaces the target, so a failed
        // write loses nothing and a left-over temporary file is not listed.
        {
            juce::TemporaryFile temporary(target, juce::TemporaryFile::useHiddenFile);
            {
                juce::FileOutputStream out(temporary.getFile());
                if (!out.openedOk())
                    return false;
                root.writeTo(out);
                out.flush();
                if (out.getStatus().failed())
                    return false;
            }
            if (!temporary.overwriteTargetFileWithTemporary())
                return false;
        }

        // Only now that the choir is safe: other files carrying the same name go.
        for (const auto& [listed, file] : listSavedChoirs())
            if (listed == n && file != target)
                (void)file.deleteFile();

        {
            const juce::ScopedLock lock(stateLock);
            userChoir = n;
        }
        setStatus("Saved in MY CHOIRS: " + n);
        return true;
    }
    catch (...)
    {
        return false;
    }
}

bool TorvaluneProcessor::loadChoir(const juce::String& name)
{
    try
    {
        std::optional<SavedChoir> choir;
        for (const auto& [listed, file] : listSavedChoirs())
            if (listed == name)
            {
                choir = readChoir(file);
                break;
            }
        if (!choir.has_value())
            return false;

        applyPreset(choir->preset);
        applyHarmonyVariation(choir->variation.value_or(presetAt(currentProgram.load()).variantIndex));
        for (const auto& [id, value] : choir->parameters)
        {
            const auto idText = id.toStdString();
            if (const auto* spec = findParameterSpec(idText); spec != nullptr && parameters.getParameter(spec->id) != nullptr)
                setParameter(spec->id, static_cast<float>(value));
        }
        if (choir->seed.has_value())
            seed.store(static_cast<std::uint64_t>(*choir->seed), std::memory_order_release);
        for (const auto& offset : choir->offsets)
            setSingerOffset(offset.slot, offset.x, offset.y);
        {
            const juce::ScopedLock lock(stateLock);
            userChoir = name;
        }
        setStatus("Choir: " + name + " (MY CHOIRS)");
        return true;
    }
    catch (...)
    {
        return false;
    }
}

} // namespace torvalune
