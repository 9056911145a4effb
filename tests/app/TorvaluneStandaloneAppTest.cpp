#include "app/TorvaluneStandaloneApp.h"

#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>

#include <sys/stat.h>

namespace torvalune {
namespace {

juce::JUCEApplicationBase* makeApp() { return new TorvaluneStandaloneApp(); }

// The program's environment: a temporary home and XDG folders, the framework running as a
// desktop application (as the program's entry point makes it), no status file or autoload.
class StandaloneAppTest : public ::testing::Test
{
protected:
    StandaloneAppTest()
    {
        environment.set("HOME", home.pathFor("home"));
        environment.set("XDG_CONFIG_HOME", home.pathFor("config"));
        environment.set("XDG_DATA_HOME", home.pathFor("data"));
        environment.set("XDG_CACHE_HOME", home.pathFor("cache"));
        environment.set("XDG_MUSIC_DIR", home.pathFor("Music"));
        for (const char* name : {"TORVALUNE_STATUS_FILE", "TORVALUNE_AUTOLOAD_DEMO", "TORVALUNE_AUTOLOAD_FILE",
                                 "TORVALUNE_AUTOLOAD_BANK"})
            environment.set(name, std::nullopt);
        juce::JUCEApplicationBase::createInstance = &makeApp;
    }
    ~StandaloneAppTest() override { juce::JUCEApplicationBase::createInstance = nullptr; }

    juce::File decidedSettingsFile() const
    {
        return juce::File(home.pathFor("config")).getChildFile("Vornhale Halvestra/Vornhale Halvestra.settings");
    }

    test::TempFolder home{"torvalune-app"};
    test::ScopedEnvironment environment;
    juce::ScopedJuceInitialiser_GUI juce;
};

TEST_F(StandaloneAppTest, KeepsItsSettingsInTheRoamingFolderUnderItsName)
{
    struct Case
    {
        std::optional<std::string> xdgConfig;
        std::string folder;
    };
    const Case cases[] = {
        {home.pathFor("config"), home.pathFor("config")},
        {std::nullopt, home.pathFor("home") + "/.config"},
    };
    for (const auto& c : cases)
    {
        environment.set("XDG_CONFIG_HOME", c.xdgConfig);
        const auto options = TorvaluneStandaloneApp::settingsOptions();
        EXPECT_EQ(options.getDefaultFile().getFullPathName(),
                  juce::String(c.folder) + "/Vornhale Halvestra/Vornhale Halvestra.settings");
        EXPECT_EQ(options.millisecondsBeforeSaving, 3000);
        EXPECT_EQ(options.storageFormat, juce::PropertiesFile::storeAsXML);
    }
}

TEST_F(StandaloneAppTest, OpensOneWindowWithTheInputMutedAndQuitsAtOnceWithoutDialogs)
{
    TorvaluneStandaloneApp app;
    EXPECT_EQ(app.getApplicationName(), "Vornhale Halvestra");
    EXPECT_EQ(app.getApplicationVersion(), "1.0.0");
    EXPECT_TRUE(app.moreThanOneInstanceAllowed());
    app.initialise({});
    ASSERT_NE(app.window(), nullptr);
    EXPECT_EQ(app.window()->getName(), "Vornhale Halvestra");
    EXPECT_TRUE(app.window()->isVisible());
    auto* holder = app.window()->pluginHolder.get();
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(holder->processor, nullptr);
    EXPECT_EQ(holder->processor->wrapperType, juce::AudioProcessor::wrapperType_Standalone);
    EXPECT_NE(holder->processor->getActiveEditor(), nullptr);
    // The wrapper's feedback guard: the input is muted and its notice shown until unmuted.
    EXPECT_TRUE(holder->getProcessorHasPotentialFeedbackLoop());
    EXPECT_TRUE(static_cast<bool>(holder->getMuteInputValue().getValue()));

    auto* settings = app.properties().getUserSettings();
    EXPECT_FALSE(settings->containsKey("filterState"));
    app.systemRequestedQuit();
    EXPECT_TRUE(juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_TRUE(settings->containsKey("filterState"));

    app.shutdown();
    EXPECT_EQ(app.window(), nullptr);
    ASSERT_TRUE(decidedSettingsFile().existsAsFile());
    juce::PropertiesFile saved(decidedSettingsFile(), TorvaluneStandaloneApp::settingsOptions());
    for (const char* key : {"filterState", "shouldMuteInput", "windowX", "windowY"})
        EXPECT_TRUE(saved.containsKey(key)) << key;
}

// The settings file holds the processor's state: text the state reader would refuse never reaches
// the framework's parser, and a pipe or folder under its name is never opened for a blocking read.
TEST_F(StandaloneAppTest, RefusesSettingsTheStateReaderWouldRefuse)
{
    const auto settings = decidedSettingsFile();
    ASSERT_TRUE(settings.getParentDirectory().createDirectory());
    const auto write = [&](const char* bytes) { ASSERT_TRUE(settings.replaceWithData(bytes, std::strlen(bytes))); };
    const struct
    {
        const char* what;
        std::function<void()> make;
        bool refused;
    } cases[] = {
        {"missing", [] {}, false},
        {"as written", [&] { write("<?xml version=\"1.0\"?>\n<PROPERTIES><VALUE name=\"a\" val=\"&lt;&amp;&#65;\"/></PROPERTIES>"); }, false},
        {"binary form", [&] { write("PROP\x01"); }, false},
        {"unknown entity", [&] { write("<H>&<H>&#xA;"); }, true},
        {"document type", [&] { write("<!DOCTYPE a [<!ENTITY a \"&a;\">]><PROPERTIES/>"); }, true},
        {"invalid UTF-8", [&] { write("<PROPERTIES name=\"\xf0\x9f\"/>"); }, true},
        {"pipe", [&] { ASSERT_EQ(::mkfifo(settings.getFullPathName().toRawUTF8(), 0600), 0); }, true},
        {"folder", [&] { settings.createDirectory(); }, true},
    };
    for (const auto& c : cases)
    {
        settings.deleteRecursively();
        c.make();
        EXPECT_EQ(TorvaluneStandaloneApp::settingsFileIsRefused(settings), c.refused) << c.what;
    }

    // A refused file is set aside for a look and the program starts afresh.
    settings.deleteRecursively();
    ASSERT_TRUE(settings.replaceWithText("<H>&<H>&#xA;"));
    TorvaluneStandaloneApp app;
    app.initialise({});
    ASSERT_NE(app.window(), nullptr);
    EXPECT_EQ(settings.getSiblingFile(settings.getFileName() + ".refused").loadFileAsString(), "<H>&<H>&#xA;");
    EXPECT_FALSE(settings.existsAsFile() && settings.loadFileAsString().contains("&<H>"));
    app.shutdown();
}

// Closing the window with a dialog open closes the dialog first (result 0) and quits only when
// the retry 100 ms later finds no dialog left; the state is saved at the first request.
TEST_F(StandaloneAppTest, ClosingTheWindowClosesOpenDialogsBeforeItQuits)
{
    TorvaluneStandaloneApp app;
    app.initialise({});
    ASSERT_NE(app.window(), nullptr);

    juce::Component dialog;
    dialog.setSize(200, 100);
    dialog.addToDesktop(juce::ComponentPeer::windowHasTitleBar);
    dialog.setVisible(true);
    auto result = std::make_shared<int>(-1);
    dialog.enterModalState(false, juce::ModalCallbackFunction::create([result](int r) { *result = r; }), false);
    ASSERT_TRUE(dialog.isCurrentlyModal());

    app.window()->userTriedToCloseWindow(); // what a window manager's close does
    EXPECT_FALSE(dialog.isCurrentlyModal());
    EXPECT_FALSE(juce::MessageManager::getInstance()->hasStopMessageBeenSent());
    EXPECT_TRUE(app.properties().getUserSettings()->containsKey("filterState"));

    // The message loop runs until the application quits; a watchdog ends it if it never does.
    struct Watchdog final : juce::Timer
    {
        bool fired = false;
        void timerCallback() override
        {
            fired = true;
            stopTimer();
            juce::MessageManager::getInstance()->stopDispatchLoop();
        }
    } watchdog;
    watchdog.startTimer(10000);
    const auto started = juce::Time::getMillisecondCounterHiRes();
    juce::MessageManager::getInstance()->runDispatchLoop();
    const auto elapsed = juce::Time::getMillisecondCounterHiRes() - started;
    watchdog.stopTimer();
    EXPECT_FALSE(watchdog.fired);
    EXPECT_GE(elapsed, 90.0);
    EXPECT_EQ(*result, 0);
    dialog.removeFromDesktop();
    app.shutdown();
}

} // namespace
} // namespace torvalune
