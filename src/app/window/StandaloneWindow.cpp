/*
 * Turns a click on the close button into a quit request to the running application.
 */
#include "app/window/StandaloneWindow.h"

namespace torvalune {

void StandaloneWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplicationBase::getInstance())
        app->systemRequestedQuit();
    else
        juce::StandaloneFilterWindow::closeButtonPressed();
}

} // namespace torvalune
