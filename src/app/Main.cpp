// The program's entry point comes from the framework's standalone wrapper; this is its factory.
#include "app/TorvaluneStandaloneApp.h"

JUCE_CREATE_APPLICATION_DEFINE(torvalune::TorvaluneStandaloneApp)
