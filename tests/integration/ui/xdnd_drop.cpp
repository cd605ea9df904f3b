// Drags files onto a window the way a file manager does (the XDND protocol, version 5), so that
// the client's drop target is exercised by a real drag rather than a call.
// Usage: xdnd_drop WINDOW ROOT_X ROOT_Y PATH...   Exit 0 once the target has finished the drop.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

#include <sys/select.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Acts as the source of an XDND drag for a test. A 1x1 window owns XdndSelection. The program
// sends XdndEnter, then keeps sending XdndPosition until an XdndStatus accepts it, then sends
// XdndDrop. It answers the target's text/uri-list requests with the file URIs and exits 0 on
// XdndFinished. Dnd holds the display, both windows and the atoms, send builds each client message
// and next waits for events against a deadline.
std::string fileUri(const char* path)
{
    static const char HEX[] = "0123456789ABCDEF";
    std::string uri = "file://";
    for (const unsigned char c : std::string(path)) {
        // Every byte outside letters, digits and /-._~ is percent-encoded from its two nibbles,
        // e.g. a space (0x20) becomes "%20".
        if (std::isalnum(c) || std::strchr("/-._~", c))
            uri += static_cast<char>(c);
        else
            uri += std::string("%") + HEX[c >> 4] + HEX[c & 15];
    }
    // Each path gives one CRLF-ended line, so several paths concatenate into a valid uri-list.
    return uri + "\r\n";
}

struct Dnd {
    Display* d;
    Window source, target;
    Atom enter, position, status, drop, finished, selection, copy, uriList;

    void send(Atom type, long l1, long l2, long l3, long l4)
    {
        XEvent ev{};
        ev.xclient.type = ClientMessage;
        ev.xclient.display = d;
        ev.xclient.window = target;
        ev.xclient.message_type = type;
        ev.xclient.format = 32;
        // Every XDND message carries the source window in l[0], which the target uses to address
        // its replies.
        ev.xclient.data.l[0] = static_cast<long>(source);
        ev.xclient.data.l[1] = l1;
        ev.xclient.data.l[2] = l2;
        ev.xclient.data.l[3] = l3;
        ev.xclient.data.l[4] = l4;
        XSendEvent(d, target, False, NoEventMask, &ev);
        XFlush(d);
    }

    // The next event, or false when none came in time.
    bool next(XEvent& ev, std::chrono::steady_clock::time_point deadline)
    {
        // select waits at most 100 ms at a time, so the deadline is rechecked even when no event
        // arrives.
        while (!XPending(d)) {
            const auto left = deadline - std::chrono::steady_clock::now();
            if (left <= std::chrono::steady_clock::duration::zero())
                return false;
            fd_set fds;
            FD_ZERO(&fds);
            FD_SET(ConnectionNumber(d), &fds);
            timeval tv{0, 100'000};
            select(ConnectionNumber(d) + 1, &fds, nullptr, nullptr, &tv);
        }
        XNextEvent(d, &ev);
        return true;
    }
};

} // namespace

int main(int argc, char* argv[])
{
    if (argc < 5) {
        std::fprintf(stderr, "usage: xdnd_drop WINDOW ROOT_X ROOT_Y PATH...\n");
        return 2;
    }
    Display* d = XOpenDisplay(nullptr);
    if (!d)
        return 2;
    Dnd dnd{d,
            XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0),
            static_cast<Window>(std::strtoul(argv[1], nullptr, 0)),
            XInternAtom(d, "XdndEnter", False),
            XInternAtom(d, "XdndPosition", False),
            XInternAtom(d, "XdndStatus", False),
            XInternAtom(d, "XdndDrop", False),
            XInternAtom(d, "XdndFinished", False),
            XInternAtom(d, "XdndSelection", False),
            XInternAtom(d, "XdndActionCopy", False),
            XInternAtom(d, "text/uri-list", False)};
    std::string uris;
    for (int i = 4; i < argc; ++i)
        uris += fileUri(argv[i]);
    // Owning the selection lets the target's conversion request arrive here as a SelectionRequest.
    XSetSelectionOwner(d, dnd.selection, dnd.source, CurrentTime);

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    // Root x goes in the high 16 bits and y in the low 16, e.g. 300,200 gives 300<<16|200 =
    // 19661000.
    const long point = (std::atol(argv[2]) << 16) | (std::atol(argv[3]) & 0xFFFF);
    // Version 5 sits in the top byte of l1; with bit 0 clear, the types are l2..l4, and only
    // text/uri-list is offered.
    dnd.send(dnd.enter, 5L << 24, static_cast<long>(dnd.uriList), 0, 0);
    dnd.send(dnd.position, 0, point, CurrentTime, static_cast<long>(dnd.copy));
    bool dropped = false;
    XEvent ev;
    while (dnd.next(ev, deadline)) {
        // Once the drop has been sent, later XdndStatus messages are ignored so the drop is sent
        // only once.
        if (ev.type == ClientMessage && ev.xclient.message_type == dnd.status && !dropped) {
            if (!(ev.xclient.data.l[1] & 1)) { // not accepted yet: move again
                dnd.send(dnd.position, 0, point, CurrentTime, static_cast<long>(dnd.copy));
                continue;
            }
            dnd.send(dnd.drop, 0, CurrentTime, 0, 0);
            dropped = true;
        } else if (ev.type == SelectionRequest) {
            const XSelectionRequestEvent& req = ev.xselectionrequest;
            XEvent reply{};
            reply.xselection.type = SelectionNotify;
            reply.xselection.display = d;
            reply.xselection.requestor = req.requestor;
            reply.xselection.selection = req.selection;
            reply.xselection.target = req.target;
            reply.xselection.time = req.time;
            // Any target other than text/uri-list gets property None, which refuses the
            // conversion.
            reply.xselection.property = None;
            if (req.target == dnd.uriList) {
                // The URIs are stored as 8-bit data on the requestor's property before the
                // SelectionNotify tells it to read them.
                XChangeProperty(d, req.requestor, req.property, req.target, 8, PropModeReplace,
                                reinterpret_cast<const unsigned char*>(uris.data()), static_cast<int>(uris.size()));
                reply.xselection.property = req.property;
            }
            XSendEvent(d, req.requestor, False, NoEventMask, &reply);
            XFlush(d);
        } else if (ev.type == ClientMessage && ev.xclient.message_type == dnd.finished) {
            XCloseDisplay(d);
            return 0;
        }
    }
    // The message names the stage that timed out: acceptance if no drop was sent, otherwise
    // finishing.
    std::fprintf(stderr, "xdnd_drop: the target did not %s in time\n", dropped ? "finish the drop" : "accept");
    XCloseDisplay(d);
    return 1;
}
