#pragma once

#include <cstdint>
#include <vector>

namespace torvalune::studio {

// The measures compare per-part pitch series: f0 in Hz every 10 ms, 0 = unvoiced.

struct OffNoteRunCount
{
    std::int32_t compared = 0; // frames in which both parts are voiced
    std::int32_t offRun = 0;   // frames in runs of 20 or more voiced frames 150 cents or more apart
};

OffNoteRunCount offNoteRuns(const std::vector<float>& a, const std::vector<float>& b);

struct SameLineRule
{
    bool oldRead = false;    // TORVALUNE_STUDIO_AI_OLD_READ present: the older every-second-frame test
    double lineApart = 0.01; // TORVALUNE_STUDIO_AI_LINE_APART: share of the shared voiced time allowed off-note
};

// The rule from the process environment.
SameLineRule readSameLineRule();

// Whether two parts sing one line closely enough that one can be made from the other.
bool isSameLine(const std::vector<float>& a, const std::vector<float>& b, const SameLineRule& rule);

// A running off-note counter: frames are fed one by one; runs longer than 9 frames (100 ms or
// more) count in the total and in the section that is current when the run ends.
class OffNoteRunCounter
{
public:
    explicit OffNoteRunCounter(int sections = 4);

    void setSection(int section); // where the next runs that end are counted
    void extend() { ++run_; }     // one more frame of the current run
    void closeOffNoteRun();       // ends the current run

    std::int32_t run() const { return run_; }
    std::int64_t total() const { return total_; }
    const std::vector<std::int64_t>& perSection() const { return perSection_; }

private:
    std::int32_t run_ = 0;
    std::int64_t total_ = 0;
    std::vector<std::int64_t> perSection_;
    int section_ = 0;
};

// The average number of distinct MIDI notes sounding at once over the frames where anyone sings
// (f > 30 Hz). `prepared` holds each part's preparation pitch (null for a part without one); its
// longest series sets the frames. With `heard`, the notes are read from those series instead (by
// part, null or short = silent there) for the prepared parts.
double notesAtOnce(const std::vector<const std::vector<float>*>& prepared,
                   const std::vector<const std::vector<float>*>* heard = nullptr);

} // namespace torvalune::studio
