#include "app/TorvaluneStandaloneApp.h"

#include "platform/Environment.h"

#include <cstdio>

namespace torvalune {

namespace {

const char* const kApplicationName = "Vornhale Halvestra";

} // namespace

TorvaluneStandaloneApp::TorvaluneStandaloneApp() { appProperties.setStorageParameters(settingsOptions()); }

TorvaluneStandaloneApp::~TorvaluneStandaloneApp() = default;

juce::PropertiesFile::Options TorvaluneStandaloneApp::settingsOptions()
{
    juce::PropertiesFile::Options options;
    options.applicationName = kApplicationName;
    options.filenameSuffix = ".settings";
    // An absolute folder: the framework would otherwise read an empty name as ~/.<name>.
    options.folderName = juce::String::fromUTF8(platform::knownFolder(platform::KnownFolder::RoamingAppData).c_str())
                         + "/" + kApplicationName;
    options.osxLibrarySubFolder = "Application Support";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.doNotSave = false;
    options.millisecondsBeforeSaving = 3000;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.processLock = nullptr;
    return options;
}

const juce::String TorvaluneStandaloneApp::getApplicationName() { return kApplicationName; }

const juce::String TorvaluneStandaloneApp::getApplicationVersion() { return "1.0.0"; }

bool TorvaluneStandaloneApp::moreThanOneInstanceAllowed() { return true; }

void TorvaluneStandaloneApp::initialise(const juce::String&)
{
    // Without a display the framework's window would read a primary display that does not exist.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        std::fprintf(stderr, "%s\n", kNoDisplayMessage);
        setApplicationReturnValue(1);
        quit();
        return;
    }
    // The window makes the holder, which makes the processor, restores its state from the
    // settings and starts the audio device; MIDI inputs open by themselves.
    const auto background = juce::LookAndFeel::getDefaultLookAndFeel().findColour(
        juce::ResizableWindow::backgroundColourId);
    mainWindow.reset();
    mainWindow = std::make_unique<StandaloneWindow>(getApplicationName(), background, appProperties.getUserSettings(),
                                                    false, juce::String(), nullptr,
                                                    juce::Array<juce::StandalonePluginHolder::PluginInOuts>(), true);
    mainWindow->setVisible(true);
}

void TorvaluneStandaloneApp::shutdown()
{
    mainWindow.reset();
    appProperties.saveIfNeeded();
}

void TorvaluneStandaloneApp::anotherInstanceStarted(const juce::String&) {}

void TorvaluneStandaloneApp::systemRequestedQuit()
{
    if (mainWindow != nullptr)
        mainWindow->pluginHolder->savePluginState();
    if (juce::ModalComponentManager::getInstance()->cancelAllModalComponents())
    {
        juce::Timer::callAfterDelay(kQuitRetryMs, [] {
            if (auto* app = juce::JUCEApplicationBase::getInstance())
                app->systemRequestedQuit();
        });
    }
    else
        quit();
}

} // namespace torvalune
