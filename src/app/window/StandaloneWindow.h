#pragma once

// The framework's standalone window header needs its modules included before it.
#include <juce_audio_devices/juce_audio_devices.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_audio_utils/juce_audio_utils.h>
#include <juce_gui_extra/juce_gui_extra.h>

#include <memory>

#include <juce_audio_plugin_client/Standalone/juce_StandaloneFilterWindow.h>

namespace torvalune {

// The program's one window: the framework's standalone window, whose close button would save the
// state and quit at once, leaving open dialogs behind. Here closing the window is a quit request
// to the application, which closes the dialogs first. Message thread.
class StandaloneWindow final : public juce::StandaloneFilterWindow
{
public:
    using juce::StandaloneFilterWindow::StandaloneFilterWindow;

    void closeButtonPressed() override;
};

} // namespace torvalune
