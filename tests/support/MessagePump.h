#pragma once

#include <juce_events/juce_events.h>

namespace juce {
// The framework's own single-message dispatch (Linux), which its dispatch loop runs; the modal
// loop that would wrap it is compiled out.
bool dispatchNextMessageOnSystemQueue(bool returnIfNoPendingMessages);
} // namespace juce

namespace torvalune::test {

// Delivers the messages already posted to the message thread (async notifications, command
// messages), so a test sees what the next turn of the loop would do. Message thread only.
inline void dispatchPendingMessages(int limit = 1000)
{
    for (int i = 0; i < limit && juce::dispatchNextMessageOnSystemQueue(true); ++i)
    {
    }
}

} // namespace torvalune::test
