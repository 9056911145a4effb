/*
 * Writes an analysis as lines of text and parses such text back. The writer emits a header, a
 * lyrics line, then the event lines and the note lines, with every number passing through the same
 * two formatting helpers. The reader splits the text at line feeds, takes each line's numbers in
 * order through a FieldReader and gathers the results in local variables. Checks that compare
 * records with the header wait until the last line, because the lines may come in any order. Only
 * then are the results moved into the analysis and its phrases rebuilt.
 */
#include "analysis/records/Ctl1.h"

#include "settings/PhonemeTable.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

namespace torvalune {

namespace {

// to_chars and from_chars never consult the locale, so a host with a decimal comma cannot change
// the text.
void appendInteger(std::string& out, std::int64_t value)
{
    // A 64-bit integer needs at most 20 characters with its sign, so the conversion cannot run out
    // of room and its error code is not looked at.
    char buffer[32];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
    out.append(buffer, result.ptr);
}

// %.9g: nine significant digits give every float back exactly.
void appendFloat(std::string& out, double value)
{
    // The longest nine-digit result, such as -1.23456789e-308, has 16 characters, so this always
    // fits.
    char buffer[64];
    const auto result = std::to_chars(buffer, buffer + sizeof buffer, value,
                                      std::chars_format::general, 9);
    out.append(buffer, result.ptr);
}

// The line feed is not listed because lines are already split at it. Counting the carriage return
// as blank lets numeric lines that end in CR LF parse.
bool isBlank(char c) noexcept
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

// Reads the fields of one line in order. A missing field or one that does not parse stops the
// reading: it and every later field keep their defaults. A number beyond the field's range (a
// length of 10^23, a rate of 1e400) also stops it and is reported by outOfRange(): such a text
// was not written by this system, so the reader refuses it rather than keep a default.
class FieldReader
{
public:
    explicit FieldReader(std::string_view text) : rest(text) {}

    // The field's type selects integer or floating-point parsing, so the order and types of the
    // calls define the line's format. A stop is permanent: later calls return at once, which keeps
    // a bad field from shifting the following values into the wrong places.
    template <typename T>
    void read(T& field)
    {
        if (stopped)
            return;
        std::string_view token = nextToken();
        if (token.empty())
        {
            stopped = true;
            return;
        }
        // from_chars does not accept a leading plus sign. A lone "+" is left as it is and then
        // fails to parse.
        if (token.size() > 1 && token.front() == '+')
            token.remove_prefix(1);
        T value{};
        const auto result = std::from_chars(token.data(), token.data() + token.size(), value);
        // The whole token must be consumed: "12.5" read into an integer stops at the point and
        // counts as unparsable, not as 12.
        if (result.ec != std::errc() || result.ptr != token.data() + token.size())
        {
            outOfRange_ = outOfRange_ || result.ec == std::errc::result_out_of_range;
            stopped = true;
            return;
        }
        // Assigned only after a complete parse, so a failed field still holds the caller's
        // default.
        field = value;
    }

    bool outOfRange() const noexcept { return outOfRange_; }

private:
    // Returns a view into the line, without copying, and an empty one when only blanks are left.
    std::string_view nextToken()
    {
        std::size_t p = 0;
        while (p < rest.size() && isBlank(rest[p]))
            ++p;
        std::size_t q = p;
        while (q < rest.size() && !isBlank(rest[q]))
            ++q;
        const std::string_view token = rest.substr(p, q - p);
        rest.remove_prefix(q);
        return token;
    }

    std::string_view rest;
    bool stopped = false;
    bool outOfRange_ = false;
};

// The value the writer's nine significant digits give back, so that a bound tested on it gives
// the same answer when the text is written and read again.
double asWritten(double value)
{
    // A double can hold more than nine digits: 44100.123456 is written as 44100.1235, and that is
    // the value returned here.
    std::string text;
    appendFloat(text, value);
    double back = value;
    std::from_chars(text.data(), text.data() + text.size(), back);
    return back;
}

// from_chars accepts "inf" and "nan" as valid floats without reporting a range error, so they have
// to be caught after parsing.
bool allFinite(std::initializer_list<float> values) noexcept
{
    return std::all_of(values.begin(), values.end(), [](float v) { return std::isfinite(v); });
}

} // namespace

std::string writeCtl1(const VocalAnalysis& analysis)
{
    std::string out;
    // Only an estimate to save reallocations; the string still grows when lines turn out longer.
    out.reserve(64 + analysis.lyrics.size() + analysis.events.size() * 96
                + analysis.notes.size() * 64);

    out += "CTL1 ";
    appendFloat(out, analysis.sampleRate);
    out += ' ';
    appendInteger(out, analysis.hop);
    out += ' ';
    appendInteger(out, analysis.length);
    out += '\n';

    out += "L ";
    for (char c : analysis.lyrics)
    {
        // A raw line feed would end the record, so it is written as a backslash and the letter n.
        if (c == '\n')
            out += "\\n";
        else
            out += c;
    }
    out += '\n';

    for (const PhonemeEvent& e : analysis.events)
    {
        out += "E ";
        appendInteger(out, e.phoneme);
        out += ' ';
        appendInteger(out, e.start);
        out += ' ';
        appendInteger(out, e.duration);
        // This order must match the reads in readCtl1, since fields carry no names. The class,
        // index, syllable and phrase are not written: the reader derives the class from the
        // phoneme and sets the others to -1 before the rebuild.
        for (float v : {e.strength, e.confidence, e.f1, e.f2, e.f3})
        {
            out += ' ';
            appendFloat(out, v);
        }
        out += e.fromLyrics != 0 ? " 1 " : " 0 ";
        appendInteger(out, e.syllableRole);
        out += '\n';
    }

    for (const SungNote& n : analysis.notes)
    {
        out += "N ";
        appendInteger(out, n.start);
        out += ' ';
        appendInteger(out, n.length);
        out += ' ';
        appendInteger(out, n.pitch);
        for (float v : {n.cents, n.level, n.vibratoRate, n.vibratoDepth})
        {
            out += ' ';
            appendFloat(out, v);
        }
        out += '\n';
    }
    return out;
}

bool readCtl1(VocalAnalysis& analysis, const std::string& text)
{
    std::string error;
    return readCtl1(analysis, text, error);
}

bool readCtl1(VocalAnalysis& analysis, const std::string& text, std::string& error)
{
    error.clear();
    const auto fail = [&error](const char* why) {
        error = std::string("The saved timeline could not be restored: ") + why;
        return false;
    };

    // Everything is read aside and installed only when the whole text is good.
    double sampleRate = analysis.sampleRate;
    // The header values start from the analysis, so fields missing from the header keep them, and
    // they still pass the range checks at the end. Lyrics, events and notes start empty, so a text
    // without such lines clears them.
    std::int32_t hop = analysis.hop;
    std::int64_t length = analysis.length;
    std::string lyrics;
    std::vector<PhonemeEvent> events;
    std::vector<SungNote> notes;
    std::size_t lyricsWrittenBytes = 0;
    bool headerSeen = false;

    // An empty text passes here and is refused later for its missing header.
    if (!text.empty() && text.back() != '\n')
        return fail("the text is cut off inside its last line.");

    const std::string_view all(text);
    std::size_t lineStart = 0;
    while (lineStart < all.size())
    {
        const std::size_t lineEnd = all.find('\n', lineStart);
        const std::string_view line = all.substr(lineStart, lineEnd - lineStart);
        lineStart = lineEnd + 1; // the text ends with a line feed, so lineEnd is never npos

        if (line == "CTL1")
        {
            headerSeen = true; // a header without values keeps the analysis's own
            continue;
        }
        // Guards the substr(2) below, which would throw on an empty line.
        if (line.size() < 2)
            continue;

        if (line.size() >= 5 && line.substr(0, 4) == "CTL1")
        {
            headerSeen = true;
            FieldReader fields(line.substr(5));
            fields.read(sampleRate);
            fields.read(hop);
            fields.read(length);
            if (fields.outOfRange())
                return fail("its header holds a number beyond the range the system keeps.");
            continue;
        }

        const std::string_view body = line.substr(2);
        switch (line[0])
        {
            case 'L':
            {
                // Bounded as the writer will write them (a line feed as two bytes), so that a text
                // read once is accepted again when written back.
                if (lyricsWrittenBytes + body.size() > kCtl1MaxLyricsBytes)
                    return fail("its lyrics are longer than the system keeps.");
                // Several lyrics lines are joined with nothing between them. The body a\nb, with
                // its line feed escaped, has 4 bytes; it adds 3 characters to the lyrics and 4 to
                // the written count.
                for (std::size_t i = 0; i < body.size(); ++i)
                {
                    // A backslash at the very end of the line has no partner and is kept as a
                    // character.
                    if (body[i] == '\\' && i + 1 < body.size() && body[i + 1] == 'n')
                    {
                        lyrics += '\n';
                        lyricsWrittenBytes += 2;
                        ++i;
                    }
                    else
                    {
                        lyrics += body[i];
                        lyricsWrittenBytes += 1;
                    }
                }
                break;
            }
            case 'E':
            {
                if (events.size() >= kCtl1MaxEvents)
                    return fail("it holds more phoneme events than the system keeps.");
                // These defaults stand in for fields the line lacks: "E 5 100" is accepted as
                // phoneme 5 at sample 100 with zero duration.
                std::int32_t phoneme = 0, duration = 0, fromLyrics = 0, role = 0;
                std::int64_t start = 0;
                float strength = 0.0f, confidence = 0.0f, f1 = 0.0f, f2 = 0.0f, f3 = 0.0f;
                FieldReader fields(body);
                fields.read(phoneme);
                fields.read(start);
                fields.read(duration);
                fields.read(strength);
                fields.read(confidence);
                fields.read(f1);
                fields.read(f2);
                fields.read(f3);
                fields.read(fromLyrics);
                fields.read(role);
                // A bad time or a non-finite measurement refuses the whole text, whereas an
                // unknown phoneme or role is clamped below.
                if (fields.outOfRange() || start < 0 || duration < 0
                    || !allFinite({strength, confidence, f1, f2, f3}))
                    return fail("a phoneme event holds a value out of range.");
                // Events are kept in ascending start order; the phrase builder relies on it.
                if (!events.empty() && start < events.back().start)
                    return fail("its phoneme events are not in time order.");

                PhonemeEvent e;
                e.index = -1;
                // Clamping comes before narrowing: 300 cast directly to a byte would become 44,
                // while clamped it becomes the last table id. The lookup on the next line relies
                // on an id within the table.
                e.phoneme = static_cast<std::uint8_t>(std::clamp(phoneme, 0, kPhonemeCount - 1));
                e.phonemeClass = static_cast<std::uint8_t>(phonemeInfo(e.phoneme).phonemeClass);
                e.syllableRole = static_cast<std::uint8_t>(std::clamp(role, 0, 3));
                e.fromLyrics = fromLyrics != 0 ? 1 : 0;
                e.start = start;
                e.duration = duration;
                e.strength = strength;
                e.confidence = confidence;
                e.f1 = f1;
                e.f2 = f2;
                e.f3 = f3;
                e.syllable = -1;
                e.phrase = -1;
                events.push_back(e);
                break;
            }
            case 'N':
            {
                if (notes.size() >= kCtl1MaxNotes)
                    return fail("it holds more notes than the system keeps.");
                // The values set here remain when the line ends early, so a note without a pitch
                // field gets 60.
                SungNote n;
                n.start = 0;
                n.length = 0;
                n.pitch = 60;
                n.cents = 0.0f;
                n.level = 0.0f;
                n.vibratoRate = 0.0f;
                n.vibratoDepth = 0.0f;
                FieldReader fields(body);
                fields.read(n.start);
                fields.read(n.length);
                fields.read(n.pitch);
                fields.read(n.cents);
                fields.read(n.level);
                fields.read(n.vibratoRate);
                fields.read(n.vibratoDepth);
                // Unlike a phoneme id, a pitch outside 0..127 is refused, not clamped.
                if (fields.outOfRange() || n.start < 0 || n.length < 0 || n.pitch < 0 || n.pitch > 127
                    || !allFinite({n.cents, n.level, n.vibratoRate, n.vibratoDepth}))
                    return fail("a note holds a value out of range.");
                // Equal starts are allowed; only a step backwards is refused.
                if (!notes.empty() && n.start < notes.back().start)
                    return fail("its notes are not in time order.");
                n.syllable = -1;
                n.joined = 0;
                notes.push_back(n);
                break;
            }
            default: break; // lines of other types are ignored
        }
    }

    if (!headerSeen)
        return fail("the text has no CTL1 header.");
    // The negated form also refuses a NaN rate, for which both comparisons are false. The hop is
    // tested before it divides length, which rules out a division by zero. With a hop of 192 the
    // frame bound admits lengths up to 201326591; at 1000 Hz and a hop of 65536 the time bound of
    // 14400000 samples applies first.
    if (!(sampleRate >= kCtl1MinSampleRate && sampleRate <= kCtl1MaxSampleRate) || hop < 1
        || hop > kCtl1MaxHop || length < 0 || length / hop >= kCtl1MaxFrames
        || static_cast<double>(length) > kCtl1MaxSeconds * asWritten(sampleRate))
        return fail("its header holds a sample rate, hop or length out of range.");
    // Checked here because a header may follow the events or replace an earlier length. A start
    // equal to length is accepted.
    for (const PhonemeEvent& e : events)
        if (e.start > length)
            return fail("a phoneme event starts after the end of the timeline.");
    for (const SungNote& n : notes)
        if (n.start > length)
            return fail("a note starts after the end of the timeline.");

    // No refusal is possible from here on, which is what leaves the analysis untouched on failure.
    analysis.sampleRate = sampleRate;
    analysis.hop = hop;
    analysis.length = length;
    analysis.lyrics = std::move(lyrics);
    analysis.events = std::move(events);
    analysis.notes = std::move(notes);
    // Must follow the moves, as it builds syllables and phrases from the analysis's own events and
    // notes; the old ones would refer to replaced records.
    analysis.rebuildPhrases();
    return true;
}

} // namespace torvalune
