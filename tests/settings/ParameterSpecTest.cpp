/*
 * Checks the table that binds each host parameter to one field of the settings record through a
 * getter and a setter. One group of tests walks every row and checks general rules: consistent
 * ranges, matching defaults, and a field of its own, found by comparing the record's bytes before
 * and after a set. Another group uses case lists to pin the conversions in both directions,
 * reading or writing the raw field on one side. Lookup, host text and freedom from allocation
 * complete the set. Row counts and positions are fixed here, so adding or moving a row means
 * updating them.
 */
#include "settings/ParameterSpec.h"

#include "support/AllocationCounter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstring>
#include <limits>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace torvalune {
namespace {

// Throws on an unknown id, so a misspelt id in a case list is reported by name as a test failure
// and no null row is dereferenced.
const ParameterSpec& row(const char* id)
{
    const ParameterSpec* spec = findParameterSpec(id);
    if (spec == nullptr)
        throw std::runtime_error(std::string("no row ") + id);
    return *spec;
}

// These rows store a linear gain but expose dB, so a value passes through a power and a logarithm
// and comes back only approximately. Callers grant them a tolerance and demand exact equality from
// the other rows.
bool isGainRow(const ParameterSpec& spec)
{
    const std::string id = spec.id;
    return id == "mainlevel" || id == "closelevel" || id == "roomlevel";
}

// Bytes of the record that a row's setter changed.
std::vector<bool> changedBytes(const ChoirSettings& before, const ChoirSettings& after)
{
    // The mask shows bytes that differ, not whole fields: an int going from 24 to 40 changes a
    // single byte, and the other three stay unmarked.
    std::vector<bool> mask(sizeof(ChoirSettings));
    const auto* a = reinterpret_cast<const unsigned char*>(&before);
    const auto* b = reinterpret_cast<const unsigned char*>(&after);
    for (std::size_t i = 0; i < sizeof(ChoirSettings); ++i)
        mask[i] = a[i] != b[i];
    return mask;
}

// A value in range that differs from the row's default.
float otherValue(const ParameterSpec& spec)
{
    // Passing the default to a setter would change no byte, and the row would look as if it were
    // bound to nothing.
    return spec.defaultValue != spec.maxValue ? spec.maxValue : spec.minValue;
}

TEST(ParameterSpec, TableIsBuiltOnceWithExactlyEveryRow)
{
    const std::vector<ParameterSpec>& specs = parameterSpecs();
    EXPECT_EQ(&specs, &parameterSpecs());
    EXPECT_EQ(specs.size(), parameterCount);
    // Capacity equal to size shows that room was reserved for exactly this many rows. A row beyond
    // parameterCount would make the vector grow.
    EXPECT_EQ(specs.capacity(), parameterCount);
    // Built separately from the shared table, since the accessor must hand out the same object on
    // each call while this function returns a new vector.
    const std::vector<ParameterSpec> fresh = buildParameterSpecs();
    EXPECT_EQ(fresh.size(), parameterCount);
    EXPECT_EQ(fresh.capacity(), parameterCount);
}

TEST(ParameterSpec, EveryRowIsConsistentAndReadsItsDefaultFromADefaultRecord)
{
    const ChoirSettings defaults;
    std::set<std::string> ids;
    std::map<ParameterKind, int> kinds;
    std::map<std::string, int> units;

    for (const ParameterSpec& spec : parameterSpecs())
    {
        SCOPED_TRACE(spec.id);
        const std::string id = spec.id;
        EXPECT_TRUE(ids.insert(id).second) << "duplicate id";
        EXPECT_FALSE(id.empty());
        EXPECT_EQ(id.find_first_not_of("abcdefghijklmnopqrstuvwxyz_"), std::string::npos);
        // ASSERT is used for the pointers because later lines dereference or call them. It ends
        // the whole test, where EXPECT would go on to the next check.
        ASSERT_NE(spec.name, nullptr);
        EXPECT_STRNE(spec.name, "");
        ASSERT_NE(spec.unit, nullptr);
        ASSERT_NE(spec.getter, nullptr);
        ASSERT_NE(spec.setter, nullptr);

        ++kinds[spec.kind];
        // Rows without a unit are not entered in the map, so the comparison at the end covers just
        // the 35 rows that have one, and no empty key appears.
        if (spec.unit[0] != '\0')
        {
            ++units[spec.unit];
            EXPECT_EQ(spec.kind, ParameterKind::Float) << "only Float rows carry a unit";
        }

        EXPECT_LE(spec.minValue, spec.defaultValue);
        EXPECT_LE(spec.defaultValue, spec.maxValue);
        if (spec.kind == ParameterKind::Choice)
        {
            ASSERT_NE(spec.choices, nullptr);
            EXPECT_GT(spec.numChoices, 1);
            EXPECT_EQ(spec.minValue, 0.0f);
            // A choice value is an index into choices, so three choices give the range 0 to 2.
            // This check also keeps the loop below within the same bounds as the host range.
            EXPECT_EQ(spec.maxValue, static_cast<float>(spec.numChoices - 1));
            for (int i = 0; i < spec.numChoices; ++i)
            {
                ASSERT_NE(spec.choices[i], nullptr);
                EXPECT_STRNE(spec.choices[i], "");
            }
        }
        else
        {
            EXPECT_EQ(spec.choices, nullptr);
            EXPECT_EQ(spec.numChoices, 0);
        }
        if (spec.kind == ParameterKind::Bool)
        {
            EXPECT_EQ(spec.minValue, 0.0f);
            EXPECT_EQ(spec.maxValue, 1.0f);
        }
        // Int, Bool and Choice rows hold whole numbers. A fractional default would be rounded when
        // set and could not read back unchanged.
        if (spec.kind != ParameterKind::Float)
        {
            EXPECT_EQ(spec.defaultValue, std::trunc(spec.defaultValue));
        }

        const bool continuous = spec.kind == ParameterKind::Float || spec.kind == ParameterKind::Int;
        // Morph is the one continuous row that does not interpolate: it is the blend amount itself
        // and keeps the first record's value.
        EXPECT_EQ(spec.interpolates, continuous && id != "morph");

        // The getter on a default record gives the row's default; the stored gains are the
        // defaults' gains rounded to six digits.
        if (isGainRow(spec))
            EXPECT_NEAR(spec.getter(defaults), spec.defaultValue, 1e-4);
        else
            EXPECT_EQ(spec.getter(defaults), spec.defaultValue);

        // Quality is the one row where the host starts from another value than a plain record: 1
        // for the host, 0 in the record.
        if (id == "quality")
            EXPECT_EQ(hostDefaultValue(spec), 1.0f);
        else
            EXPECT_EQ(hostDefaultValue(spec), spec.defaultValue);
    }

    // The four counts add up to 143 rows, the last of which is found at index 142 in the lookup
    // test.
    EXPECT_EQ(kinds[ParameterKind::Float], 83);
    EXPECT_EQ(kinds[ParameterKind::Int], 13);
    EXPECT_EQ(kinds[ParameterKind::Bool], 19);
    EXPECT_EQ(kinds[ParameterKind::Choice], 28);
    const std::map<std::string, int> expectedUnits = {{"m", 19}, {"dB", 10}, {"x", 4}, {"s", 1}, {"%", 1}};
    EXPECT_EQ(units, expectedUnits);
}

TEST(ParameterSpec, EachRowBindsItsOwnFieldAndNoUnboundOne)
{
    // One flag per byte of the record, set once a row's setter has changed that byte. A later row
    // changing the same byte would mean that two parameters write to one field.
    std::vector<bool> claimed(sizeof(ChoirSettings));
    const ChoirSettings defaults;
    for (const ParameterSpec& spec : parameterSpecs())
    {
        SCOPED_TRACE(spec.id);
        for (const float value : {otherValue(spec), spec.minValue, spec.maxValue})
        {
            ChoirSettings s;
            spec.setter(s, value);
            // Rows other than the three gains must return exactly what was set, at both ends of
            // the range as well.
            const float tolerance = isGainRow(spec) ? 1e-4f : 0.0f;
            EXPECT_NEAR(spec.getter(s), value, tolerance) << "round trip of " << value;
        }

        // A fresh record for each row, so the mask holds the effect of this one setter and not of
        // those before it.
        ChoirSettings s;
        spec.setter(s, otherValue(spec));
        const std::vector<bool> mask = changedBytes(defaults, s);
        bool any = false;
        for (std::size_t i = 0; i < mask.size(); ++i)
        {
            if (!mask[i])
                continue;
            any = true;
            EXPECT_FALSE(claimed[i]) << "byte " << i << " is bound by an earlier row";
            claimed[i] = true;
        }
        EXPECT_TRUE(any) << "setter changed nothing";
    }

    // Tells whether no row claimed a byte in the given range. The fields passed in below have no
    // parameter, so changing a parameter must leave them alone.
    const auto untouched = [&](std::size_t offset, std::size_t size) {
        for (std::size_t i = offset; i < offset + size; ++i)
            if (claimed[i])
                return false;
        return true;
    };
    EXPECT_TRUE(untouched(offsetof(ChoirSettings, presetMicValid), sizeof(bool)));
    EXPECT_TRUE(untouched(offsetof(ChoirSettings, presetMicX), sizeof(float)));
    EXPECT_TRUE(untouched(offsetof(ChoirSettings, presetMicY), sizeof(float)));
    EXPECT_TRUE(untouched(offsetof(ChoirSettings, closeHeight), sizeof(float)));
    EXPECT_TRUE(untouched(offsetof(ChoirSettings, seed), sizeof(std::uint64_t)));
}

TEST(ParameterSpec, SettingEveryDefaultRestoresTheDefaultRecord)
{
    // Start from a record with every bound field moved away from its default, so each setter has
    // to write its whole field.
    ChoirSettings assembled;
    for (const ParameterSpec& spec : parameterSpecs())
        spec.setter(assembled, otherValue(spec));
    for (const ParameterSpec& spec : parameterSpecs())
        spec.setter(assembled, spec.defaultValue);

    // The default record stores the -9 dB and -6 dB gains rounded to six digits, so those two
    // fields agree only within float rounding; every other byte is identical.
    const ChoirSettings defaults;
    EXPECT_NEAR(assembled.closeGain, defaults.closeGain, 1e-6f);
    EXPECT_NEAR(assembled.roomGain, defaults.roomGain, 1e-6f);
    // 0 dB is a gain of exactly 1, so the main gain needs no tolerance.
    EXPECT_EQ(assembled.mainGain, defaults.mainGain);
    // With the two rounded gains already compared and now levelled, memcmp can cover the whole
    // record, including padding and the fields that no row binds.
    assembled.closeGain = defaults.closeGain;
    assembled.roomGain = defaults.roomGain;
    EXPECT_EQ(std::memcmp(&assembled, &defaults, sizeof(ChoirSettings)), 0);
}

TEST(ParameterSpec, SettersConvertValuesIntoTheStoredForm)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    using Read = double (*)(const ChoirSettings&);
    struct Case
    {
        const char* id;
        float value;
        // Reads the raw field and not the getter, so that errors which cancel out between setter
        // and getter still show. A double holds every 32-bit integer exactly, which a float does
        // not above 2^24.
        Read read;
        double expected;
        double tolerance;
    };
    const Read mainGain = [](const ChoirSettings& s) -> double { return s.mainGain; };
    const Read reverb = [](const ChoirSettings& s) -> double { return s.reverb; };
    const Read key = [](const ChoirSettings& s) -> double { return s.key; };
    const Read melody = [](const ChoirSettings& s) -> double { return s.melody; };
    const Read people = [](const ChoirSettings& s) -> double { return s.people; };
    const Read style = [](const ChoirSettings& s) -> double { return s.style; };
    const Read take = [](const ChoirSettings& s) -> double { return s.take; };
    const Read diatonic = [](const ChoirSettings& s) -> double { return s.followDiatonic ? 1 : 0; };
    const Read feedback = [](const ChoirSettings& s) -> double { return s.echoFeedback; };
    const Read bassFollow = [](const ChoirSettings& s) -> double { return s.sections[3].follow; };
    const Read altoPeople = [](const ChoirSettings& s) -> double { return s.sections[1].people; };

    // At -59.8 dB the gain is 10^(-59.8/20) = 0.001023, while -59.9 dB is stored as 0. NaN rounds
    // to 0 before the offset is applied, so key stores 0 - 1 = -1. For people, 2147483520 is the
    // largest float below 2^31 and still converts, whereas 3e9 does not fit and gives 0. For
    // style, 260 - 256 = 4 and -1 wraps to 255.
    const Case cases[] = {
        // Mic levels: silent at or below -59.9 dB, else the linear gain.
        {"mainlevel", -60.0f, mainGain, 0.0, 0.0},
        {"mainlevel", -59.9f, mainGain, 0.0, 0.0},
        {"mainlevel", -59.8f, mainGain, 0.001023, 1e-6},
        {"mainlevel", -6.0f, mainGain, 0.501187, 1e-6},
        {"mainlevel", 0.0f, mainGain, 1.0, 0.0},
        {"mainlevel", 12.0f, mainGain, 3.981072, 1e-6},
        // Percent to fraction.
        {"reverb", 150.0f, reverb, 1.5, 0.0},
        {"reverb", 100.0f, reverb, 1.0, 0.0},
        // Choice index offsets.
        {"key", 0.0f, key, -1.0, 0.0},
        {"key", 1.0f, key, 0.0, 0.0},
        {"key", 12.0f, key, 11.0, 0.0},
        {"key", nan, key, -1.0, 0.0},
        {"melody", 0.0f, melody, -2.0, 0.0},
        {"melody", 1.0f, melody, -1.0, 0.0},
        {"melody", 2.0f, melody, 0.0, 0.0},
        {"melody", 5.0f, melody, 3.0, 0.0},
        // Rounding: nearest, halves away from zero; non-finite and out-of-range give 0.
        {"people", 2.5f, people, 3.0, 0.0},
        {"people", -2.5f, people, -3.0, 0.0},
        {"people", 2.49f, people, 2.0, 0.0},
        {"people", -0.5f, people, -1.0, 0.0},
        {"people", nan, people, 0.0, 0.0},
        {"people", inf, people, 0.0, 0.0},
        {"people", -inf, people, 0.0, 0.0},
        {"people", 3e9f, people, 0.0, 0.0},
        {"people", -3e9f, people, 0.0, 0.0},
        {"people", 2147483520.0f, people, 2147483520.0, 0.0},
        {"people", -2147483648.0f, people, -2147483648.0, 0.0},
        {"a_people", 24.5f, altoPeople, 25.0, 0.0},
        // i32 choices round the same way; u8 choices keep the low 8 bits.
        {"take", 2.5f, take, 3.0, 0.0},
        {"style", 2.5f, style, 3.0, 0.0},
        {"style", 260.0f, style, 4.0, 0.0},
        {"style", -1.0f, style, 255.0, 0.0},
        {"style", nan, style, 0.0, 0.0},
        {"b_follow", 7.0f, bassFollow, 7.0, 0.0},
        // Bool: on from 0.5.
        {"followdiatonic", 0.49f, diatonic, 0.0, 0.0},
        {"followdiatonic", 0.5f, diatonic, 1.0, 0.0},
        {"followdiatonic", nan, diatonic, 0.0, 0.0},
        {"followdiatonic", -1.0f, diatonic, 0.0, 0.0},
        // Float rows store any value unchanged; the host parameter keeps values in range.
        {"echofeedback", 2.0f, feedback, 2.0, 0.0},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(testing::Message() << c.id << " <- " << c.value);
        // Starting from the defaults matters for the cases that expect 0: a people setter that
        // ignored NaN would leave 24 in place and fail.
        ChoirSettings s;
        row(c.id).setter(s, c.value);
        EXPECT_NEAR(c.read(s), c.expected, c.tolerance);
    }
}

TEST(ParameterSpec, GettersConvertTheStoredFormIntoValues)
{
    using Store = void (*)(ChoirSettings&);
    struct Case
    {
        const char* id;
        // Writes the raw field without the setter, so the getter also meets values that the setter
        // would not produce, such as a negative gain.
        Store store;
        float expected;
        float tolerance;
    };
    // A gain of 0.0011 still reads as silence, while 0.00111 gives 20 * log10(0.00111) = -59.09
    // dB. The choice offsets run opposite to the setters: key 11 reads as 12, and melody -1 reads
    // as 1.
    const Case cases[] = {
        {"mainlevel", [](ChoirSettings& s) { s.mainGain = 0.0f; }, -60.0f, 0.0f},
        {"mainlevel", [](ChoirSettings& s) { s.mainGain = 0.0011f; }, -60.0f, 0.0f},
        {"mainlevel", [](ChoirSettings& s) { s.mainGain = 0.00111f; }, -59.09f, 0.01f},
        {"mainlevel", [](ChoirSettings& s) { s.mainGain = -1.0f; }, -60.0f, 0.0f},
        {"mainlevel", [](ChoirSettings& s) { s.mainGain = 1.0f; }, 0.0f, 0.0f},
        {"closelevel", [](ChoirSettings& s) { s.closeGain = 0.35481f; }, -9.0f, 1e-3f},
        {"roomlevel", [](ChoirSettings& s) { s.roomGain = 0.501187f; }, -6.0f, 1e-4f},
        {"reverb", [](ChoirSettings& s) { s.reverb = 1.0f; }, 100.0f, 0.0f},
        {"key", [](ChoirSettings& s) { s.key = -1; }, 0.0f, 0.0f},
        {"key", [](ChoirSettings& s) { s.key = 11; }, 12.0f, 0.0f},
        {"melody", [](ChoirSettings& s) { s.melody = -1; }, 1.0f, 0.0f},
        {"style", [](ChoirSettings& s) { s.style = 255; }, 255.0f, 0.0f},
        {"s_octave", [](ChoirSettings& s) { s.sections[0].octave = -1; }, -1.0f, 0.0f},
        {"answer", [](ChoirSettings& s) { s.answer = true; }, 1.0f, 0.0f},
        // A record copied in from raw bytes may hold any byte in a flag: not 0 reads as on.
        {"answer",
         [](ChoirSettings& s) {
             // Assigning 2 to a bool would store true, so the byte has to be copied in.
             const unsigned char two = 2;
             std::memcpy(&s.answer, &two, 1);
         },
         1.0f, 0.0f},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        ChoirSettings s;
        c.store(s);
        const float value = row(c.id).getter(s);
        EXPECT_NEAR(value, c.expected, c.tolerance);
    }

    // Between -59.9 dB and about -59.17 dB the stored gain is at most 0.0011, so it reads back as
    // silence.
    ChoirSettings s;
    // -59.5 dB lies above the setter's cutoff and is stored as 10^(-59.5/20) = 0.00106. That is
    // not zero, but it is below the getter's limit, so the value does not survive the round trip.
    row("mainlevel").setter(s, -59.5f);
    EXPECT_EQ(row("mainlevel").getter(s), -60.0f);
}

TEST(ParameterSpec, FindMatchesIdsExactly)
{
    const std::vector<ParameterSpec>& specs = parameterSpecs();
    struct Case
    {
        std::string_view id;
        std::ptrdiff_t index; // -1: no row
    };
    // The positions pin the table order. The section blocks start at 60, 77 and 94, which is 17
    // rows each, so the fourth runs from 111 to b_followcustom at 127. The six-character view
    // keeps its embedded NUL, and a lookup that compared C strings would take it for "mode".
    const Case cases[] = {
        {"mode", 0},
        {"morph", 59},
        {"s_enable", 60},
        {"a_enable", 77},
        {"t_enable", 94},
        {"b_followcustom", 127},
        {"drone", 128},
        {"suboctave", 129},
        {"tone", 130},
        {"singon", 131},
        {"echofeedback", 142},
        {"Mode", -1},
        {"", -1},
        {"mode ", -1},
        {"mod", -1},
        {std::string_view("mode\0x", 6), -1},
        {"nosuchparameter", -1},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(std::string(c.id));
        // Addresses are compared below, so the lookup has to return the row inside the shared
        // table and not a copy.
        const ParameterSpec* found = findParameterSpec(c.id);
        if (c.index < 0)
            EXPECT_EQ(found, nullptr);
        else
            EXPECT_EQ(found, &specs[static_cast<std::size_t>(c.index)]);
    }
    // This also shows that no earlier row answers to the same id.
    for (const ParameterSpec& spec : specs)
        EXPECT_EQ(findParameterSpec(spec.id), &spec);
}

TEST(ParameterSpec, AccessorsAllocateNothing)
{
    // Fetched before the scope opens, so that building the table cannot be counted.
    const std::vector<ParameterSpec>& specs = parameterSpecs();
    ChoirSettings s;
    // Collecting the getter results and testing the sum afterwards keeps the calls from being
    // dropped as unused.
    float sum = 0.0f;
    test::AllocationScope scope;
    for (const ParameterSpec& spec : specs)
    {
        spec.setter(s, spec.defaultValue);
        sum += spec.getter(s);
    }
    EXPECT_EQ(scope.allocations(), 0u);
    EXPECT_TRUE(std::isfinite(sum));
}

TEST(ParameterSpec, FormatsTheHostText)
{
    struct Case
    {
        const char* id;
        float value;
        const char* text;
    };
    // In these cases m, dB, s and x show one decimal, percent none, floats without a unit two, and
    // integers none. -0.04 rounds to zero and must lose its sign, where plain printf formatting
    // would give "-0.0". 99.6 % rounds up to "100 %".
    const Case cases[] = {
        {"closelevel", -9.0f, "-9.0 dB"},
        {"tightness", 0.65f, "0.65"},
        {"reverb", 100.0f, "100 %"},
        {"reverb", 99.6f, "100 %"},
        {"reverbtime", 2.0f, "2.0 s"},
        {"s_width", 1.5f, "1.5 x"},
        {"leady", 40.0f, "40.0 m"},
        {"mainx", -0.04f, "0.0 m"},
        {"echofeedback", 0.3f, "0.30"},
        {"morph", 0.123f, "0.12"},
        {"people", 24.0f, "24"},
        {"s_octave", -1.0f, "-1"},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(formatParameterValue(row(c.id), c.value), c.text);
    }
}

} // namespace
} // namespace torvalune
