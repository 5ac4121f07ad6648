/*
 * Reads the top-level windows of the X display over XCB and sends window-manager close requests to
 * them. Each public call opens its own Connection and disconnects when it returns, so no state is
 * kept between calls. top_windows lists the root's children with their title, size, map state and
 * icon size. wait_for_window and count_windows filter that list by exact title and by viewability.
 */
#include "x_windows.hpp"

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace vantorel::testing {
namespace {

// XCB replies are allocated with malloc and the caller frees them, so Reply hands them to
// std::free.
struct Free {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Reply = std::unique_ptr<T, Free>;

struct Connection {
    // A null display name makes XCB use the display named in DISPLAY.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    ~Connection() { xcb_disconnect(c); }
    bool ok() const { return !xcb_connection_has_error(c); }
    // The root window of the first screen the setup lists.
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(c)).data->root; }
    xcb_atom_t atom(const char* name) const {
        Reply<xcb_intern_atom_reply_t> reply(
            xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr));
        // A failed request gives no reply, and then XCB_ATOM_NONE is returned.
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    }
    // length counts 32-bit units read from offset 0, and any property type is accepted.
    Reply<xcb_get_property_reply_t> property(xcb_window_t window, xcb_atom_t name, std::uint32_t length) const {
        return Reply<xcb_get_property_reply_t>(xcb_get_property_reply(
            c, xcb_get_property(c, 0, window, name, XCB_GET_PROPERTY_TYPE_ANY, 0, length), nullptr));
    }
};

std::string text_property(const Connection& x, xcb_window_t window, xcb_atom_t name) {
    // 1024 units cover up to 4096 bytes of title; a longer value arrives cut short. The value
    // length used below is in bytes.
    auto reply = x.property(window, name, 1024);
    if (!reply) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       std::size_t(xcb_get_property_value_length(reply.get())));
}

}  // namespace

std::vector<XWindow> top_windows() {
    std::vector<XWindow> windows;
    Connection x;
    if (!x.ok()) return windows;
    xcb_atom_t net_name = x.atom("_NET_WM_NAME");
    xcb_atom_t net_icon = x.atom("_NET_WM_ICON");
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(x.c, xcb_query_tree(x.c, x.root()), nullptr));
    if (!tree) return windows;
    xcb_window_t* children = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        XWindow window;
        window.id = children[i];
        window.title = text_property(x, children[i], net_name);
        // An empty or absent _NET_WM_NAME falls back to WM_NAME.
        if (window.title.empty()) window.title = text_property(x, children[i], XCB_ATOM_WM_NAME);
        Reply<xcb_get_geometry_reply_t> geometry(
            xcb_get_geometry_reply(x.c, xcb_get_geometry(x.c, children[i]), nullptr));
        // Without a geometry reply the size stays 0 by 0.
        if (geometry) {
            window.width = geometry->width;
            window.height = geometry->height;
        }
        Reply<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(x.c, xcb_get_window_attributes(x.c, children[i]), nullptr));
        window.viewable = attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE;
        // Up to 1 << 20 units (4 MiB) are read; the value length is in bytes, so dividing by 4
        // counts 32-bit values.
        if (auto icon = x.property(children[i], net_icon, 1u << 20))
            window.icon_values = std::size_t(xcb_get_property_value_length(icon.get())) / 4;
        windows.push_back(std::move(window));
    }
    return windows;
}

std::optional<XWindow> wait_for_window(const std::string& title, std::chrono::milliseconds limit) {
    auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Every pass rescans with a fresh connection, and the deadline is checked after a scan, so
        // a limit of zero still scans once.
        for (const XWindow& window : top_windows())
            if (window.viewable && window.title == title) return window;
        if (std::chrono::steady_clock::now() >= end) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

std::size_t count_windows(const std::string& title) {
    std::size_t count = 0;
    // The bool adds as 0 or 1.
    for (const XWindow& window : top_windows()) count += window.viewable && window.title == title;
    return count;
}

bool close_window(std::uint32_t id) {
    Connection x;
    if (!x.ok()) return false;
    // A ClientMessage of type WM_PROTOCOLS whose first 32-bit datum is WM_DELETE_WINDOW and whose
    // second is the time; format 32 marks the data as 32-bit values.
    xcb_client_message_event_t event{};
    event.response_type = XCB_CLIENT_MESSAGE;
    event.format = 32;
    event.window = id;
    event.type = x.atom("WM_PROTOCOLS");
    event.data.data32[0] = x.atom("WM_DELETE_WINDOW");
    event.data.data32[1] = XCB_CURRENT_TIME;
    // With propagation off and an empty event mask, X delivers the event to the client that
    // created the window.
    xcb_send_event(x.c, 0, id, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&event));
    // True means only that the request was flushed to the server, not that the window closed.
    return xcb_flush(x.c) > 0;
}

}  // namespace vantorel::testing
