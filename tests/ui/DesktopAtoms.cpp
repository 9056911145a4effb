// Xvfb runs without a window manager, so atoms such as WM_PROTOCOLS do not exist yet when a test
// puts a window on the desktop; the framework looks them up "if they exist" and then sets window
// properties with atom 0, which the server refuses (BadAtom) and Xlib turns into an exit. Interning
// them once per test process, on a connection kept open to the end (the server would reset its
// atoms when its last client left), lets such tests open windows.

#include <X11/Xlib.h>

#include <cstdlib>
#include <initializer_list>

namespace {

struct DesktopAtoms
{
    DesktopAtoms()
    {
        if (std::getenv("DISPLAY") == nullptr)
            return;
        display = XOpenDisplay(nullptr);
        if (display == nullptr)
            return;
        for (const char* name : {"WM_PROTOCOLS", "WM_TAKE_FOCUS", "WM_DELETE_WINDOW", "_NET_WM_PING", "WM_CHANGE_STATE",
                                 "WM_STATE", "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_NORMAL", "_NET_WM_STATE"})
            (void)XInternAtom(display, name, False);
        XSync(display, False);
    }
    Display* display = nullptr; // kept open on purpose
};

const DesktopAtoms atoms;

} // namespace
