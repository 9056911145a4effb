#pragma once

#include "app/window/StandaloneWindow.h"

#include <juce_data_structures/juce_data_structures.h>
#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace torvalune {

// The desktop program: hosts the processor and its editor in the framework's standalone window,
// with its audio and MIDI settings and its state saving. Every start is an instance of its own;
// all of them share one settings file, <roaming folder>/Vornhale Halvestra/Vornhale
// Halvestra.settings, read when the window is made and written 3 s after a change and at the end.
// A settings file the state reader would refuse (not a regular file, too large, not UTF-8, or
// XML text that must not reach the framework's parser) is moved aside to
// "Vornhale Halvestra.settings.refused" before it is read. Message thread only.
class TorvaluneStandaloneApp : public juce::JUCEApplication
{
public:
    static constexpr int kQuitRetryMs = 100;
    // What the program prints, as one line on the error output, when it finds no display; it then
    // ends with status 1 without making its window.
    static constexpr const char* kNoDisplayMessage
        = "Vornhale Halvestra needs a display: none was found (set DISPLAY to a running X display).";

    TorvaluneStandaloneApp();
    ~TorvaluneStandaloneApp() override;

    // The settings file's storage parameters; the folder follows the environment when called.
    static juce::PropertiesFile::Options settingsOptions();

    // True when the settings file at `file` must not be read: a folder, pipe or device, more than
    // 256 MiB, or XML text (not the framework's binary form) that is invalid UTF-8 or that
    // xmlTextIsRefused refuses. A missing or unopenable file is not refused.
    static bool settingsFileIsRefused(const juce::File& file);

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise(const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted(const juce::String& commandLine) override;
    // Saves the state, asks every modal dialog to close (result 0) and quits once none is left,
    // trying again every 100 ms until then.
    void systemRequestedQuit() override;

    juce::ApplicationProperties& properties() noexcept { return appProperties; }
    StandaloneWindow* window() const noexcept { return mainWindow.get(); }

private:
    // The user settings, opened once the file has passed settingsFileIsRefused, without an
    // "audioSetup" value that xmlTextIsRefused refuses.
    juce::PropertiesFile* checkedUserSettings();

    juce::ApplicationProperties appProperties;
    std::unique_ptr<StandaloneWindow> mainWindow;
};

} // namespace torvalune
