/*
 * Turns a bank folder's bank.json into a SingerSourceBank, checking file names and numbers before
 * they are used. loadBankJson parses the text, builds a development bank as a template, then
 * passes the unit list of each singer and ensemble to readUnits, which calls parseUnitEntryIn once
 * per entry. One UnitContext spans the load, so entries that name the same recording can share its
 * audio. A failure travels up as false, -1 or null with its sentence in `error`, and the
 * half-built bank is dropped on the way out. Empty sections are filled last, once the singers per
 * section are counted.
 */
#include "banks/BankJsonLoader.h"

#include "banks/BankFiles.h"
#include "banks/DevelopmentBank.h"
#include "banks/PitchMarks.h"
#include "banks/UnitSelection.h"
#include "platform/RegularFile.h"
#include "settings/dsp/AudioHelpers.h"
#include "settings/PhonemeTable.h"
#include "settings/dsp/WavFile.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <limits>
#include <system_error>

namespace torvalune {

namespace {

// Compared as a whole and case-sensitively, so a file without "format" is refused like one of
// another format.
constexpr const char* kBankFormat = "torvalune-bank-1";
// Lower bound for "variant", which may be negative, unlike a sample position. A double holds it
// exactly.
constexpr double kMinInt32 = -2147483648.0;

// The reference points either into `object`, and so lives no longer than it does, or to a shared
// empty list. Callers can loop over an absent key without a test of their own.
const std::vector<JsonValue>& itemsOf(const JsonValue& object, const std::string& key)
{
    static const std::vector<JsonValue> kNone;
    const JsonValue* member = object.find(key);
    return member != nullptr ? member->items : kNone;
}

// Matches the exact spelling, case included. An unknown name becomes articulation 0 instead of
// failing the load.
std::uint8_t articulationFromName(const std::string& name)
{
    for (std::uint8_t i = 0; i < kArticulationCount; ++i)
        if (name == articulationName(i))
            return i;
    return 0;
}

// A sample position from the entry as the i32 the sample data holds; see readBankPosition.
bool readPosition(const JsonValue& entry, const std::string& key, const std::string& file, std::int32_t& out,
                  std::string& error)
{
    std::int64_t value = 0;
    if (!readBankPosition(entry, key, file, value, error))
        return false;
    out = static_cast<std::int32_t>(value); // within i32 by the bound
    return true;
}

// What the unit entries of one load share: the folder, its real path and the audio made so far.
struct UnitContext
{
    explicit UnitContext(const std::string& folder) : dir(folder)
    {
        // With an error_code, canonical reports a folder it cannot resolve through `ec` instead of
        // throwing.
        std::error_code ec;
        realDir = std::filesystem::canonical(std::filesystem::path(folder), ec);
        if (ec)
            realDir.clear(); // every unit file then reads as missing
    }

    // The folder as the caller wrote it, used to join file names; realDir is the resolved form
    // that link targets are compared with.
    std::string dir;
    std::filesystem::path realDir;
    // Keyed by real path, so two names that lead to one file through a link meet in the same
    // entry.
    SampleDataCache cache;
};

// The kind is part of the cache key because one recording ends up different under each: voiced
// goes through finaliseSampleData, ensemble may get a default loop, and noise gets neither.
constexpr int kFinishVoiced = 1;
constexpr int kFinishEnsemble = 2;
constexpr int kFinishNoise = 3;

// The recording of a unit file as mono samples, checked for what the bank records promise.
bool readUnitAudio(const std::string& realPath, const std::string& file, SampleData& sample, std::string& error)
{
    WavAudio wav;
    wav.sampleRate = 48000.0;
    if (!readWav(realPath, wav))
    {
        error = "cannot read " + file;
        return false;
    }
    if (!numberWithin(wav.sampleRate, kMinBankSampleRate, kMaxBankSampleRate))
    {
        error = file + ": sample rate " + std::to_string(static_cast<long long>(wav.sampleRate))
                + " Hz is not supported (8000 to 384000 Hz)";
        return false;
    }
    // A mono file is taken as it is, not copied.
    std::vector<float> mono = wav.channels.size() == 1 ? std::move(wav.channels.front()) : mixToMono(wav.channels);
    // Destroying the channel vectors frees their buffers. After a mix-down the recording would
    // otherwise stay in memory twice until the function returns.
    wav.channels.clear();
    // Loop positions and the sample count are held as i32 further on, so a longer recording could
    // not be addressed.
    if (mono.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()))
    {
        error = file + ": recording is too long";
        return false;
    }
    if (mono.empty())
    {
        error = file + ": the recording holds no audio (not one whole frame)";
        return false;
    }
    // One NaN is enough to turn a sum over the whole recording, such as its RMS, into NaN.
    if (!std::all_of(mono.begin(), mono.end(), [](float v) { return std::isfinite(v); }))
    {
        error = file + ": the recording holds samples that are not numbers (NaN or infinity); export it again";
        return false;
    }
    // `sample` is written only after all checks have passed, so a refused file leaves it as it
    // came.
    sample.samples = std::move(mono);
    sample.sampleRate = wav.sampleRate;
    return true;
}

// Works in a fixed order: place the file, get its audio, read the finishing values, classify the
// unit, then share or build the SampleData. `unit` must arrive in its default state, because
// vowelRow and noiseType are set only on some branches, and it may be partly filled when the
// result is false.
bool parseUnitEntryIn(const JsonValue& entry, UnitContext& context, BankUnit& unit, std::string& error)
{
    const std::string file = entry.string("file", "");
    std::string path;
    if (!resolveBankFile(context.dir, file, path))
    {
        error = "unit file '" + file + "' lies outside the bank folder; name it relative to the folder";
        return false;
    }
    std::string realPath;
    // resolveBankFile judged the name as text; this step follows links, which a harmless-looking
    // name can hide.
    switch (realPlaceOf(path, context.realDir, realPath))
    {
        case RealPlace::Inside: break;
        case RealPlace::Outside:
            error = "unit file '" + file + "' is a link that leads outside the bank folder; copy the file into the folder";
            return false;
        case RealPlace::Missing:
            error = "cannot read " + file;
            return false;
    }

    // The file is read once per load; later units naming it copy or share what was read.
    std::shared_ptr<SampleData> fresh;
    // Samples and rate do not depend on the finishing, so whatever was made first from this file
    // will do as a source.
    std::shared_ptr<const SampleData> audio = context.cache.anyFor(realPath);
    if (audio == nullptr)
    {
        // `fresh` stays null when the cache had the audio. That difference decides below whether
        // the object may be finished in place or must be copied.
        fresh = makeSampleData();
        if (!readUnitAudio(realPath, file, *fresh, error))
            return false;
        audio = fresh;
    }

    // Collected in full before any SampleData is touched, because it is the key of the cache
    // lookup. The range checks also keep NaN out, which the key's ordering relies on.
    SampleDataCache::Finishing finishing;
    const double pitch = entry.number("pitchHz", 0.0);
    if (!numberWithin(pitch, 0.0, kMaxBankPitchHz))
    {
        error = numberRangeError(file, "pitchHz", 0.0, kMaxBankPitchHz);
        return false;
    }
    finishing.sourcePitch = static_cast<float>(pitch);
    if (!readPosition(entry, "loopStart", file, finishing.sustainStart, error)
        || !readPosition(entry, "loopEnd", file, finishing.sustainEnd, error))
        return false;

    const auto length = static_cast<float>(audio->samples.size());
    for (const JsonValue& item : itemsOf(entry, "marks"))
    {
        // Marks are positions within the recording; a non-number reads as 0.
        const double value = item.numberValue;
        // An out-of-range value or NaN becomes -1, which the next test refuses; this also keeps a
        // huge double from being cast to float.
        const auto mark = static_cast<float>(numberWithin(value, 0.0, kMaxBankPosition) ? value : -1.0);
        // The end is exclusive: in a recording of 48000 samples a mark at 47999 passes and one at
        // 48000 is refused.
        if (!(mark >= 0.0f && mark < length))
        {
            error = file + ": pitch marks must lie within the recording (0 to "
                    + std::to_string(audio->samples.size()) + " samples)";
            return false;
        }
        // Out-of-order marks would also make the mark envelope cost marks x samples.
        if (!finishing.marks.empty() && !(mark > finishing.marks.back()))
        {
            // Marks are numbered from 0. With 100, 220, 220 the third is refused while two are
            // stored, so the text says mark 2 is not after mark 1.
            error = file + ": pitch marks must be strictly ascending (mark " + std::to_string(finishing.marks.size())
                    + " is not after mark " + std::to_string(finishing.marks.size() - 1) + ")";
            return false;
        }
        // Stored as float, and the order test compares floats, so two marks that differ only
        // beyond float precision count as equal and are refused.
        finishing.marks.push_back(mark);
    }

    // Absent fields take defaults: an entry that gives only "file" is read as a vowel on AH at mf.
    const std::string type = entry.string("type", "vowel");
    unit.phoneme = phonemeFromName(entry.string("phoneme", "AH"));
    unit.pitchHz = finishing.sourcePitch;
    unit.dynamic = dynamicFromName(entry.string("dynamic", "mf"));
    unit.articulation = articulationFromName(entry.string("articulation", "sustain"));
    const double variant = entry.number("variant", 0.0);
    // Checked before the cast, since converting a double outside the i32 range is undefined. A
    // fraction is dropped, so 2.7 becomes 2.
    if (!numberWithin(variant, kMinInt32, kMaxBankPosition))
    {
        error = numberRangeError(file, "variant", kMinInt32, kMaxBankPosition);
        return false;
    }
    unit.variant = static_cast<std::int32_t>(variant);
    // The name as written in bank.json, not the real path, so units that share audio can still
    // have different ids.
    unit.id = file;

    const PhonemeInfo& phoneme = phonemeInfo(unit.phoneme);
    if (type == "vowel" || type == "voiced")
    {
        finishing.kind = kFinishVoiced;
        unit.unitClass = kUnitClassVoiced;
        unit.vowelRow = phoneme.vowelRow;
        // A negative row means the phoneme has no vowel target. A voiced unit cannot do without
        // one, while an ensemble unit falls back to row 0.
        if (unit.vowelRow < 0)
        {
            error = file + ": phoneme has no voiced tract target";
            return false;
        }
    }
    else if (type == "ensemble")
    {
        finishing.kind = kFinishEnsemble;
        unit.unitClass = kUnitClassEnsemble;
        unit.vowelRow = phoneme.vowelRow < 0 ? 0 : phoneme.vowelRow;
    }
    else
    {
        // Every type other than the three names above lands here, misspelled ones included; the
        // phoneme then decides whether a noise unit exists.
        finishing.kind = kFinishNoise;
        unit.unitClass = kUnitClassNoise;
        const bool breath = type == "breath";
        // Breath has its own noise type, 10, whatever the phoneme says, so a breath entry needs no
        // "phoneme". Other types take the phoneme's noise type, where 0 means none.
        unit.noiseType = breath ? 10 : phoneme.noiseType;
        if (breath)
            unit.articulation = 4;
        if (unit.noiseType == 0)
        {
            error = file + ": phoneme has no noise unit";
            return false;
        }
    }

    // Possible only now, because the kind was settled by the branches above. A hit shares the
    // finished object and skips the rest.
    if (std::shared_ptr<const SampleData> same = context.cache.find(realPath, finishing))
    {
        unit.sample = std::move(same);
        return true;
    }
    // Audio read by this entry is finished in place. Cached audio already belongs to other units,
    // so it is copied first: a file named with loop 0 to 100 and then 50 to 200 yields two
    // objects, and a third entry repeating either loop shares one.
    std::shared_ptr<SampleData> sample = fresh;
    if (sample == nullptr)
    {
        sample = makeSampleData();
        sample->samples = audio->samples;
        sample->sampleRate = audio->sampleRate;
    }
    sample->sourcePitch = finishing.sourcePitch;
    sample->sustainStart = finishing.sustainStart;
    sample->sustainEnd = finishing.sustainEnd;
    // Copied, not moved, because `finishing` is still needed whole as the cache key.
    sample->marks = finishing.marks;
    if (finishing.kind == kFinishVoiced)
    {
        // Must follow the assignments above: pitch, loop and marks reach this call only through
        // the sample.
        finaliseSampleData(*sample);
    }
    else
    {
        // The floor keeps the RMS above zero even for a silent recording.
        sample->rms = std::max(rmsOf(sample->samples), 1e-5f);
        const auto n = static_cast<std::int32_t>(sample->samples.size());
        // An ensemble unit without a usable loop, such as one with both positions absent, gets the
        // stretch from 20 % to 90 %: 9600 to 43200 for 48000 samples.
        if (finishing.kind == kFinishEnsemble && sample->sustainStart >= sample->sustainEnd)
        {
            sample->sustainStart = n / 5;
            // Multiplied in 64 bits, since 9 * n overflows i32 above 238609294 samples.
            sample->sustainEnd = static_cast<std::int32_t>((9 * static_cast<std::int64_t>(n)) / 10);
        }
        // Like a voiced unit's, the region lies within the samples (the ensemble layer loops it).
        sample->sustainStart = std::clamp(sample->sustainStart, 0, n);
        sample->sustainEnd = std::clamp(sample->sustainEnd, 0, n);
    }
    // From here on the object may be shared, so nothing may change it after this call.
    context.cache.add(realPath, std::move(finishing), sample);
    unit.sample = std::move(sample);
    return true;
}

// Reads the units of one singer or ensemble object into `set`; `forcedClass` 0 keeps the class that
// the entry's type gives. Returns the number of voiced units, -1 on failure.
int readUnits(const JsonValue& owner, UnitContext& context, BankUnitSet& set, std::uint8_t forcedClass,
              const std::function<bool()>& cancelled, std::string& error)
{
    int voiced = 0;
    for (const JsonValue& entry : itemsOf(owner, "units"))
    {
        if (cancelled && cancelled())
        {
            error = "cancelled";
            return -1;
        }
        // A new unit per entry, so no field set by the previous entry carries over.
        BankUnit unit;
        if (!parseUnitEntryIn(entry, context, unit, error))
            return -1;
        // Changes the class only; the entry's own type has already decided how its audio was
        // finished.
        if (forcedClass != 0)
            unit.unitClass = forcedClass;
        // Counted after the override, so a call that forces the ensemble class returns 0 on
        // success.
        if (unit.unitClass == kUnitClassVoiced)
            ++voiced;
        set.addUnit(unit);
    }
    return voiced;
}

} // namespace

bool readTextFile(const std::string& path, std::string& text)
{
    const platform::FileHandle handle = platform::openRegularFile(path);
    std::FILE* file = handle.get();
    if (file == nullptr)
        return false;
    std::string content;
    char buffer[65536];
    for (;;)
    {
        // A short read means end of file or an error, told apart by ferror after the loop. A file
        // of exactly 65536 bytes takes a second read that returns 0.
        const std::size_t got = std::fread(buffer, 1, sizeof buffer, file);
        content.append(buffer, got);
        if (got < sizeof buffer)
            break;
    }
    if (std::ferror(file) != 0)
        return false;
    // Reached only after a complete read, so `text` keeps its old content on failure.
    text = std::move(content);
    return true;
}

std::int32_t sectionFromName(std::string name)
{
    // Lowers ASCII letters only, independent of the locale; `name` is a copy, so the caller's
    // string is untouched.
    for (char& c : name)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    // Longer names match by their first three letters, but a single letter must be the whole name:
    // "Sopran 1" and "S" are 0, "s1" is -1.
    if (name.starts_with("sop") || name == "s")
        return 0;
    if (name.starts_with("alt") || name == "a")
        return 1;
    if (name.starts_with("ten") || name == "t")
        return 2;
    if (name.starts_with("bas") || name.starts_with("bar") || name == "b")
        return 3;
    return -1;
}

std::int32_t dynamicFromName(const std::string& name)
{
    if (name == "pp" || name == "p" || name == "soft")
        return 0;
    if (name == "f" || name == "ff" || name == "loud")
        return 2;
    return 1;
}

bool parseUnitEntry(const JsonValue& entry, const std::string& dir, BankUnit& unit, std::string& error)
{
    // A context of its own, so nothing is shared between calls and each call reads its file again.
    UnitContext context(dir);
    return parseUnitEntryIn(entry, context, unit, error);
}

std::unique_ptr<SingerSourceBank> loadBankJson(const std::string& dir, std::string& error,
                                               const std::function<bool()>& cancelled)
{
    std::string text;
    const std::string bankFile = (std::filesystem::path(dir) / "bank.json").string();
    switch (readBankText(bankFile, text))
    {
        case BankTextRead::Read: break;
        case BankTextRead::Unreadable: error = "bank.json not found in " + dir; return nullptr;
        case BankTextRead::NotRegular: error = "bank.json in " + dir + " is not a regular file"; return nullptr;
        case BankTextRead::TooLarge: error = bankTextTooLargeError(bankFile); return nullptr;
    }
    JsonValue root;
    if (!parseJson(text, root, error))
        return nullptr;
    const std::string format = root.string("format", "");
    if (format != kBankFormat)
    {
        error = "unsupported bank format '" + format + "'";
        return nullptr;
    }

    // Serves twice: as the base for each singer in the file and as the stock for empty sections.
    // The fixed seed makes repeated loads start from the same singers.
    const std::unique_ptr<SingerSourceBank> templateBank =
        makeDevelopmentBank(kDevelopmentSingersPerSection, kDevelopmentBankSeed);
    std::unique_ptr<SingerSourceBank> bank = makeEmptyBank();
    bank->name = root.string("name", "Unnamed bank");
    bank->description = root.string("description", "");
    bank->development = false;

    UnitContext context(dir);
    // Singers accepted so far in each section. The count picks the next template singer and, at
    // the end, shows which sections are empty.
    std::array<std::int32_t, kSectionCount> perSection{};
    int sampledSingers = 0;
    for (const JsonValue& item : itemsOf(root, "singers"))
    {
        const std::int32_t section = sectionFromName(item.string("section", ""));
        // A bad section on a singer fails the whole load, while an ensemble with one is skipped.
        if (section < 0)
        {
            error = "singer '" + item.string("id", "") + "' has no valid section";
            return nullptr;
        }
        const SingerSource* base = templateBank->singerFor(section, perSection[static_cast<std::size_t>(section)]);
        SingerSource singer = *base;
        // Keeps the template's recipes but drops its units, so the singer holds only what the file
        // lists.
        singer.units = BankUnitSet{};
        // Set before the level check so that the error can name the singer.
        singer.name = item.string("id", base->name);
        const double levelDb = item.number("levelDb", 0.0);
        if (!numberWithin(levelDb, kMinBankLevelDb, kMaxBankLevelDb))
        {
            error = numberRangeError("singer '" + singer.name + "'", "levelDb", kMinBankLevelDb, kMaxBankLevelDb);
            return nullptr;
        }
        singer.levelDb = static_cast<float>(levelDb);
        // Absent fields become empty, so the template's licence text does not stay on a singer
        // from the file.
        singer.licence = item.string("license", "");
        singer.attribution = item.string("attribution", "");

        const int voiced = readUnits(item, context, singer.units, 0, cancelled, error);
        if (voiced < 0)
            return nullptr;
        // Only voiced units count. A singer with nothing but noise units keeps them but is not
        // marked as sampled.
        singer.sampled = voiced > 0;
        if (singer.sampled)
            ++sampledSingers;
        bank->addSinger(std::move(singer));
        ++perSection[static_cast<std::size_t>(section)];
    }

    for (const JsonValue& item : itemsOf(root, "ensembles"))
    {
        const std::int32_t section = sectionFromName(item.string("section", ""));
        if (section < 0)
            continue;
        // Objects that name the same section add to one set. With the class forced the voiced
        // count is 0, so only the sign of the result matters.
        if (readUnits(item, context, bank->ensembles[static_cast<std::size_t>(section)], kUnitClassEnsemble, cancelled,
                      error)
            < 0)
            return nullptr;
    }

    // Only a section with no singer at all is filled; one listed singer is enough to leave it as
    // the file gives it. Ensemble units do not count as singers here.
    for (std::int32_t s = 0; s < kSectionCount; ++s)
        if (perSection[static_cast<std::size_t>(s)] == 0)
            bank->copySingersFrom(*templateBank, s, kDevelopmentSingersPerSection);
    // Without a single singer that has voiced recordings the bank still counts as a development
    // bank, even if it carries ensemble units.
    bank->development = sampledSingers == 0;
    return bank;
}

} // namespace torvalune
