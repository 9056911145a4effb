#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <limits>

namespace torvalune::test {

// An output stream that keeps only its position: it takes `capacity` bytes (all, by default) and
// fails every write that would pass them, as a full disk does.
class DiscardingStream final : public juce::OutputStream
{
public:
    explicit DiscardingStream(juce::int64 capacity = std::numeric_limits<juce::int64>::max()) : capacity_(capacity) {}

    void flush() override {}
    bool setPosition(juce::int64 position) override
    {
        position_ = position;
        return true;
    }
    juce::int64 getPosition() override { return position_; }
    bool write(const void*, std::size_t bytes) override
    {
        if (static_cast<juce::int64>(bytes) > capacity_ - position_)
            return false;
        position_ += static_cast<juce::int64>(bytes);
        return true;
    }

private:
    juce::int64 capacity_;
    juce::int64 position_ = 0;
};

} // namespace torvalune::test
