/*
 * Turns a VSBK folder into one sampled singer and appends it to a bank. Control runs from the
 * manifest to the data file, whose records are all read into slots by index, and then through the
 * manifest's unit list, where an entry picks a slot and becomes a voiced or a noise unit. Entries
 * unfit for use are skipped, while malformed values end the load with an error. The singer is
 * built in a local copy and handed to the bank as the last step, so the earlier returns leave the
 * bank as it was.
 */
#include "banks/VsbkBankLoader.h"

#include "banks/BankFiles.h"
#include "banks/BankJsonLoader.h"
#include "banks/DevelopmentBank.h"
#include "banks/JsonValue.h"
#include "banks/PitchMarks.h"
#include "platform/RegularFile.h"
#include "settings/dsp/AudioHelpers.h"
#include "settings/PhonemeTable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace torvalune {

namespace {

constexpr std::uint32_t kVsbkVersion = 2;
constexpr std::uint32_t kMaxRecords = 200000;
constexpr std::uint32_t kMaxRecordSamples = 10000000;
// Besides bounding memory, this keeps the mark count within a long for the seek in readRecords,
// even where long has 32 bits.
constexpr std::uint32_t kMaxRecordMarks = 1000000;
constexpr std::uint64_t kRecordHeaderBytes = 12;
constexpr std::int32_t kVsbkSingersPerSection = 4;

// One record of the data file, kept at the position its index names. Empty samples mean that the
// record was empty or that no record carried this index; such a slot yields no unit.
struct RecordSlot
{
    std::vector<std::int16_t> samples;
    std::vector<std::int32_t> marks;
};

// Assembles the value from the low byte up, so the result does not depend on the host's byte
// order. Widening before the shift keeps a high byte of 128 or more from overflowing a signed int.
std::uint32_t readU32(const unsigned char* p) noexcept
{
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8)
           | (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

// Reads the whole data file into its record slots. Every count is checked against the bytes that
// remain in the file before anything is allocated or read, so a forged header cannot make it
// allocate more than the file holds, and a record cut short is an error.
bool readRecords(const std::string& path, std::vector<RecordSlot>& slots, std::string& error)
{
    std::uint64_t fileSize = 0;
    platform::OpenFailure failure = platform::OpenFailure::none;
    const platform::FileHandle handle = platform::openRegularFile(path, &fileSize, &failure);
    std::FILE* in = handle.get();
    if (in == nullptr)
    {
        error = failure == platform::OpenFailure::notRegular ? "units.bin is not a regular file" : "units.bin not found";
        return false;
    }
    auto readBytes = [in](void* to, std::size_t n) { return std::fread(to, 1, n, in) == n; };

    unsigned char header[12];
    if (!readBytes(header, sizeof header) || header[0] != 'V' || header[1] != 'S'
        || header[2] != 'B' || header[3] != 'K' || readU32(header + 4) != kVsbkVersion || readU32(header + 8) == 0
        || readU32(header + 8) > kMaxRecords)
    {
        error = "not a VSBK v2 file";
        return false;
    }
    const std::uint32_t count = readU32(header + 8);
    std::uint64_t remaining = fileSize > sizeof header ? fileSize - sizeof header : 0;
    // Each record needs at least its 12-byte header, so a count of 1000 demands 12000 remaining
    // bytes before the slots are allocated.
    if (static_cast<std::uint64_t>(count) * kRecordHeaderBytes > remaining)
    {
        error = "corrupt units.bin";
        return false;
    }

    slots.assign(count, RecordSlot{});
    std::vector<unsigned char> bytes;
    for (std::uint32_t r = 0; r < count; ++r)
    {
        unsigned char recordHeader[kRecordHeaderBytes];
        if (remaining < kRecordHeaderBytes || !readBytes(recordHeader, sizeof recordHeader))
        {
            error = "corrupt units.bin";
            return false;
        }
        remaining -= kRecordHeaderBytes;
        const auto index = static_cast<std::int32_t>(readU32(recordHeader));
        const std::uint32_t sampleCount = readU32(recordHeader + 4);
        const std::uint32_t markCount = readU32(recordHeader + 8);
        // A sample takes 2 bytes and a mark 5, four for its position and one that is skipped: 1000
        // samples and 10 marks make 2000 + 50 = 2050 bytes. The 64-bit factors keep large counts
        // from wrapping.
        const std::uint64_t bodyBytes = 2ull * sampleCount + 5ull * markCount; // samples, marks, skipped bytes
        // An index above the signed 32-bit maximum has turned negative in the cast above, so the
        // first test rejects it.
        if (index < 0 || static_cast<std::uint32_t>(index) >= count || sampleCount > kMaxRecordSamples
            || markCount > kMaxRecordMarks || bodyBytes > remaining)
        {
            error = "corrupt units.bin";
            return false;
        }

        RecordSlot slot;
        bytes.resize(2ull * sampleCount + 4ull * markCount);
        // Seeking beyond the end of a file can succeed, so it is the bodyBytes test above that
        // catches missing skipped bytes.
        if (!readBytes(bytes.data(), bytes.size()) || std::fseek(in, static_cast<long>(markCount), SEEK_CUR) != 0)
        {
            error = "corrupt units.bin";
            return false;
        }
        remaining -= bodyBytes;
        slot.samples.resize(sampleCount);
        for (std::uint32_t i = 0; i < sampleCount; ++i)
            slot.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(bytes[2 * i])
                                                        | (static_cast<std::uint16_t>(bytes[2 * i + 1]) << 8));
        slot.marks.resize(markCount);
        const unsigned char* markBytes = bytes.data() + 2ull * sampleCount;
        for (std::uint32_t i = 0; i < markCount; ++i)
            slot.marks[i] = static_cast<std::int32_t>(readU32(markBytes + 4ull * i));
        // When two records carry the same index, the later one replaces the earlier.
        slots[static_cast<std::size_t>(index)] = std::move(slot);
    }
    return true;
}

} // namespace

bool loadVsbkBank(SingerSourceBank& bank, const std::string& folder, std::int32_t section, const std::string& name,
                  std::string& error)
{
    const std::filesystem::path dir(folder);
    std::string text;
    switch (readBankText((dir / "manifest.json").string(), text))
    {
        case BankTextRead::Read: break;
        case BankTextRead::Unreadable: error = "manifest.json not found"; return false;
        case BankTextRead::NotRegular: error = "manifest.json is not a regular file"; return false;
        case BankTextRead::TooLarge: error = bankTextTooLargeError("manifest.json"); return false;
    }
    JsonValue manifest;
    if (!parseJson(text, manifest, error))
        return false;

    const double rate = manifest.number("sampleRate", 44100.0);
    const std::string binaryFile = manifest.string("binaryFile", "units.bin");
    std::string dataPath;
    if (!resolveBankFile(folder, binaryFile, dataPath))
    {
        error = "manifest.json: data file '" + binaryFile + "' lies outside the bank folder; name it relative to the folder";
        return false;
    }
    std::error_code ec;
    const std::filesystem::path realDir = std::filesystem::canonical(dir, ec);
    std::string realDataPath;
    if (realPlaceOf(dataPath, ec ? std::filesystem::path() : realDir, realDataPath) == RealPlace::Outside)
    {
        error = "manifest.json: data file '" + binaryFile
                + "' is a link that leads outside the bank folder; copy the file into the folder";
        return false;
    }
    std::vector<RecordSlot> slots;
    // The resolved path is preferred, so that the file opened is the one whose real place was just
    // tested.
    if (!readRecords(realDataPath.empty() ? dataPath : realDataPath, slots, error))
        return false;
    if (!numberWithin(rate, kMinBankSampleRate, kMaxBankSampleRate))
    {
        error = numberRangeError("manifest.json", "sampleRate", kMinBankSampleRate, kMaxBankSampleRate);
        return false;
    }

    // The development singer supplies the properties that are not overwritten below. The section
    // must be one the development bank holds, because the result is dereferenced directly.
    const std::unique_ptr<SingerSourceBank> templateBank = makeDevelopmentBank(kVsbkSingersPerSection, kDevelopmentBankSeed);
    SingerSource singer = *templateBank->singerFor(section, 0);
    singer.units = BankUnitSet{};
    singer.name = name;
    singer.section = section;
    const std::string dataset = manifest.string("sourceDataset", "");
    const std::string creator = manifest.string("sourceDatasetCreator", "");
    const std::string url = manifest.string("sourceDatasetUrl", "");
    const std::string license = manifest.string("license", "CC BY-SA 4.0");
    singer.licence = license + " - " + dataset + " by " + creator;
    singer.attribution = "Contains the voice of " + dataset + " (" + url + "), " + license;

    const JsonValue* units = manifest.find("units");
    if (units == nullptr)
    {
        error = "manifest has no units";
        return false;
    }

    // Units naming the same record with the same finishing share one SampleData.
    SampleDataCache cache;
    const auto recordCount = static_cast<double>(slots.size());
    // The shortest sustain accepted for a vowel is 0.08 seconds, which is 3528 samples at 44100
    // Hz.
    const auto minimumSustain = static_cast<std::int64_t>(rate * 0.08);
    int vowels = 0;
    for (const JsonValue& item : units->items)
    {
        const std::string type = item.string("type", "");
        const JsonValue* id = item.find("id");
        if (id == nullptr || id->type != JsonType::Number)
            continue;
        if (!std::isfinite(id->numberValue))
        {
            error = "manifest.json: a unit id is not a finite number";
            return false;
        }
        // A fractional id is cut towards zero, so 12.7 names record 12. The range is tested on the
        // double because converting an out-of-range double to an integer is undefined.
        const double record = std::trunc(id->numberValue);
        if (record < 0.0 || record >= recordCount)
            continue;
        const auto idx = static_cast<std::size_t>(record);
        const RecordSlot& slot = slots[idx];
        if (slot.samples.empty())
            continue;
        const std::string key = item.string("key", "");
        if (type != "V" && type != "C" && type != "BREATH")
            continue;
        // One leading underscore is dropped for the phoneme lookup only; the unit's id keeps the
        // key as written, as in "Solo:_a#12".
        const std::string phonemeName = key.starts_with('_') ? key.substr(1) : key;
        const std::uint8_t phonemeId = type == "BREATH" ? 1 : phonemeFromName(phonemeName);
        const PhonemeInfo& phoneme = phonemeInfo(phonemeId);

        BankUnit unit;
        unit.phoneme = phonemeId;
        unit.id = name + ":" + key + "#" + std::to_string(idx);

        const std::string source = "#" + std::to_string(idx);
        SampleDataCache::Finishing finishing;
        const auto n = static_cast<std::int64_t>(slot.samples.size());
        if (type == "V")
        {
            if (phoneme.phonemeClass != PhonemeClass::Vowel)
                continue;
            const std::string context = "manifest.json, unit " + unit.id;
            const double pitch = item.number("sourcePitch", 0.0);
            if (!numberWithin(pitch, 0.0, kMaxBankPitchHz))
            {
                error = numberRangeError(context, "sourcePitch", 0.0, kMaxBankPitchHz);
                return false;
            }
            std::int64_t start = 0, sustainStart = 0, sustainEnd = 0;
            if (!readBankPosition(item, "start", context, start, error)
                || !readBankPosition(item, "sustainStart", context, sustainStart, error)
                || !readBankPosition(item, "sustainEnd", context, sustainEnd, error))
                return false;
            // Subtracting start turns the manifest's positions into positions within the record.
            // With start 10000, a sustain from 12000 to 20000 and 9000 samples, the span becomes
            // 2000 to 9000, its end clamped from 10000.
            sustainStart = std::clamp<std::int64_t>(sustainStart - start, 0, n);
            sustainEnd = std::clamp<std::int64_t>(sustainEnd - start, 0, n);
            // A reversed span has a negative length and is skipped here too. The marks are tested
            // only after this, so a vowel skipped here cannot fail the whole bank through its
            // marks.
            if (sustainEnd - sustainStart < minimumSustain || slot.marks.size() < 8)
                continue;
            for (std::size_t m = 0; m < slot.marks.size(); ++m)
            {
                const std::int32_t mark = slot.marks[m];
                if (mark < 0 || mark >= n)
                {
                    error = "units.bin: record " + std::to_string(idx) + " has pitch marks outside its samples";
                    return false;
                }
                // Out-of-order marks would also make the mark envelope cost marks x samples.
                if (m > 0 && mark <= slot.marks[m - 1])
                {
                    error = "units.bin: record " + std::to_string(idx) + " (unit " + unit.id
                            + ") has pitch marks that are not strictly ascending";
                    return false;
                }
            }
            unit.unitClass = kUnitClassVoiced;
            unit.vowelRow = phoneme.vowelRow;
            finishing.kind = kUnitClassVoiced;
            // Pitch and sustain limits belong to the finishing, so two vowels that use one record
            // with different spans get separate SampleData.
            finishing.sourcePitch = static_cast<float>(pitch);
            finishing.sustainStart = static_cast<std::int32_t>(sustainStart);
            finishing.sustainEnd = static_cast<std::int32_t>(sustainEnd);
            unit.pitchHz = finishing.sourcePitch;
        }
        else
        {
            // Breaths bypass this test; a consonant must be unvoiced and have a noise type other
            // than 0.
            if (type == "C" && (phoneme.voiced != 0 || phoneme.noiseType == 0))
                continue;
            unit.unitClass = kUnitClassNoise;
            // 10 is the highest noise type a UnitRequest names, and articulation 4 is "breath" in
            // articulationName.
            unit.noiseType = type == "BREATH" ? 10 : phoneme.noiseType;
            unit.articulation = type == "BREATH" ? 4 : 0;
            finishing.kind = kUnitClassNoise;
        }

        if (unit.unitClass == kUnitClassVoiced)
            ++vowels;
        unit.sample = cache.find(source, finishing);
        if (unit.sample == nullptr)
        {
            const std::shared_ptr<SampleData> sample = makeSampleData();
            sample->sampleRate = rate;
            // Samples already converted for this record are taken over even when the finishing
            // differs, so the integer conversion is not repeated.
            if (const std::shared_ptr<const SampleData> converted = cache.anyFor(source))
            {
                sample->samples = converted->samples;
            }
            else
            {
                sample->samples.resize(slot.samples.size());
                // The scale maps -32768 to exactly -1 and 16384 to 0.5, while 32767 stays just
                // below 1.
                for (std::size_t i = 0; i < slot.samples.size(); ++i)
                    sample->samples[i] = static_cast<float>(slot.samples[i]) * (1.0f / 32768.0f);
            }
            if (unit.unitClass == kUnitClassVoiced)
            {
                sample->sourcePitch = finishing.sourcePitch;
                sample->marks.assign(slot.marks.begin(), slot.marks.end());
                sample->sustainStart = finishing.sustainStart;
                sample->sustainEnd = finishing.sustainEnd;
                // Called last, once the samples, rate, pitch, marks and sustain limits are all in
                // place.
                finaliseSampleData(*sample);
            }
            else
            {
                // The floor gives a silent record an rms of 1e-5 instead of 0.
                sample->rms = std::max(rmsOf(sample->samples), 1e-5f);
            }
            // finishing is moved from here and must not be read afterwards; the unit took its
            // pitch from it earlier.
            cache.add(source, std::move(finishing), sample);
            unit.sample = sample;
        }
        singer.units.addUnit(unit);
    }

    // Only vowels that passed all their tests are counted, so a bank of breaths and consonants
    // alone is refused.
    if (vowels == 0)
    {
        error = "no usable vowel units in " + folder;
        return false;
    }
    // Without this flag voicedUnitFor and noiseUnitFor return null whatever units the singer
    // holds.
    singer.sampled = true;
    bank.addSinger(std::move(singer));
    return true;
}

} // namespace torvalune
