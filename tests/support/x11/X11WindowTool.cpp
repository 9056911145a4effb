// A small X client for the program tests, which run under a bare X server (no window manager):
//   X11WindowTool list          one line per mapped top-level window: "<id> <title>"
//   X11WindowTool close <id>    sends the window WM_DELETE_WINDOW, as a window manager's close
//   X11WindowTool hold          interns the window-manager atoms, prints "ready" and stays
//                               connected until killed
// A bare server forgets its atoms whenever its last client leaves, and a program that finds no
// WM_DELETE_WINDOW atom when it starts cannot be asked to close: the tests hold a connection
// (as a window manager would) before they start a program.
// Exits 1 when the display cannot be opened or the arguments are wrong.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <unistd.h>

namespace {

// _NET_WM_NAME, else WM_NAME, whatever its text type (the framework stores WM_NAME as UTF8_STRING).
std::string windowTitle(Display* display, Window window)
{
    for (const char* property : {"_NET_WM_NAME", "WM_NAME"})
    {
        Atom type = 0;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const Atom name = XInternAtom(display, property, False);
        if (XGetWindowProperty(display, window, name, 0, 1024, False, AnyPropertyType, &type, &format, &count, &after,
                               &data)
                != Success
            || data == nullptr)
            continue;
        std::string title;
        if (format == 8)
            title.assign(reinterpret_cast<const char*>(data), count);
        XFree(data);
        if (!title.empty())
            return title;
    }
    return {};
}

int list(Display* display)
{
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(display, DefaultRootWindow(display), &root, &parent, &children, &count) == 0)
        return 1;
    for (unsigned int i = 0; i < count; ++i)
    {
        XWindowAttributes attributes;
        if (XGetWindowAttributes(display, children[i], &attributes) == 0 || attributes.map_state != IsViewable)
            continue;
        const auto title = windowTitle(display, children[i]);
        if (!title.empty())
            std::printf("%lu %s\n", static_cast<unsigned long>(children[i]), title.c_str());
    }
    if (children != nullptr)
        XFree(children);
    return 0;
}

int close(Display* display, Window window)
{
    XEvent event;
    std::memset(&event, 0, sizeof(event));
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    event.xclient.format = 32;
    event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    event.xclient.data.l[1] = CurrentTime;
    const Status sent = XSendEvent(display, window, False, NoEventMask, &event);
    XSync(display, False);
    return sent != 0 ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2)
        return 1;
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr)
    {
        std::fprintf(stderr, "cannot open the display\n");
        return 1;
    }
    int result = 1;
    if (std::strcmp(argv[1], "list") == 0)
        result = list(display);
    else if (std::strcmp(argv[1], "hold") == 0)
    {
        XInternAtom(display, "WM_PROTOCOLS", False);
        XInternAtom(display, "WM_DELETE_WINDOW", False);
        XInternAtom(display, "WM_TAKE_FOCUS", False);
        XInternAtom(display, "_NET_WM_PING", False);
        XSync(display, False);
        std::printf("ready\n");
        std::fflush(stdout);
        for (;;)
            pause();
    }
    else if (std::strcmp(argv[1], "close") == 0 && argc == 3)
        result = close(display, static_cast<Window>(std::strtoul(argv[2], nullptr, 10)));
    XCloseDisplay(display);
    return result;
}
