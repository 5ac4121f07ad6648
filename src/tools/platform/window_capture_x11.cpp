// Window capture on X11, through the core protocol (xcb): windows are looked up
// in the root window's stacking order, topmost first, and a frame is the window's
// content as GetImage returns it. The core protocol reads a window from the
// screen: the parts of it that are covered by other windows or lie outside the
// screen are not its own content, and a window not entirely on the screen cannot
// be read at all.
#include "tools/platform/window_capture.hpp"

#include <array>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <xcb/xcb.h>

#include "common/text.hpp"

namespace vantorel::tools::platform {
namespace {

// Runs xcb_disconnect when a Connection is destroyed, so a connection that reports an error is
// still released when connect_display returns early.
struct ConnectionCloser {
    void operator()(xcb_connection_t* connection) const { xcb_disconnect(connection); }
};
using Connection = std::unique_ptr<xcb_connection_t, ConnectionCloser>;

// xcb replies and errors are malloc'd and freed with free().
struct FreeDeleter {
    void operator()(void* p) const { std::free(p); }
};
template <class T>
using Owned = std::unique_ptr<T, FreeDeleter>;

struct Display {
    Connection connection;
    // Points into the setup data that belongs to the connection, so it is only valid while
    // `connection` in the same Display is alive.
    const xcb_screen_t* screen = nullptr;
};

// The core protocol's error codes by number.
constexpr std::array<std::string_view, 18> kCoreErrorNames = {
    "",          "BadRequest", "BadValue", "BadWindow",   "BadPixmap",   "BadAtom",
    "BadCursor", "BadFont",    "BadMatch", "BadDrawable", "BadAccess",   "BadAlloc",
    "BadColor",  "BadGC",      "BadIDChoice", "BadName",  "BadLength",   "BadImplementation",
};

// Codes 1 to 17 are named from the table; 0 and codes from 18 up, such as those of extensions,
// print as numbers. For example, code 3 gives "X error BadWindow" and code 150 gives "X error
// 150".
std::string x_error_text(const xcb_generic_error_t& error) {
    if (error.error_code > 0 && error.error_code < kCoreErrorNames.size())
        return fmt::format("X error {}", kCoreErrorNames[error.error_code]);
    return fmt::format("X error {}", error.error_code);
}

Result<Display> connect_display() {
    const char* name = std::getenv("DISPLAY");
    // DISPLAY is checked here to give a clear message. xcb_connect with a null name reads the same
    // variable itself.
    if (name == nullptr || *name == '\0') return fail("no X display: DISPLAY is not set");
    int screen_number = 0;
    // xcb_connect sets screen_number to the screen named in the display string, so ":0.1" gives 1.
    Connection connection(xcb_connect(nullptr, &screen_number));
    if (xcb_connection_has_error(connection.get()))
        return fail(fmt::format("cannot connect to the X display {}", debug_quoted(name)));
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection.get()));
    // Walks the roots iterator up to the wanted screen. Asking for screen 1 on a display with one
    // screen leaves rem at 0 and fails below.
    for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
    if (screens.rem == 0)
        return fail(fmt::format("the X display {} has no screen {}", debug_quoted(name),
                                screen_number));
    return Display{std::move(connection), screens.data};
}

// ---- finding the window -------------------------------------------------------

// Window types that stand for tool windows rather than application windows.
constexpr std::array<const char*, 11> kToolWindowTypes = {
    "_NET_WM_WINDOW_TYPE_TOOLBAR",       "_NET_WM_WINDOW_TYPE_MENU",
    "_NET_WM_WINDOW_TYPE_UTILITY",       "_NET_WM_WINDOW_TYPE_SPLASH",
    "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU", "_NET_WM_WINDOW_TYPE_POPUP_MENU",
    "_NET_WM_WINDOW_TYPE_TOOLTIP",       "_NET_WM_WINDOW_TYPE_NOTIFICATION",
    "_NET_WM_WINDOW_TYPE_COMBO",         "_NET_WM_WINDOW_TYPE_DND",
    "_NET_WM_WINDOW_TYPE_DOCK",
};

struct Atoms {
    xcb_atom_t wm_state = XCB_ATOM_NONE;
    xcb_atom_t net_wm_name = XCB_ATOM_NONE;
    xcb_atom_t utf8_string = XCB_ATOM_NONE;
    xcb_atom_t net_wm_window_type = XCB_ATOM_NONE;
    std::array<xcb_atom_t, kToolWindowTypes.size()> tool_window_types{};
};

// Atoms that do not exist yet stay XCB_ATOM_NONE: no window can carry them.
Atoms intern_atoms(xcb_connection_t* c) {
    // Every request is sent before any reply is read, so the 15 lookups (4 named atoms plus 11
    // tool types) cost one round trip rather than 15. only_if_exists is 1, so no atom is created
    // on the server.
    auto ask = [c](const char* name) {
        return xcb_intern_atom(c, 1, std::uint16_t(std::char_traits<char>::length(name)), name);
    };
    auto answer = [c](xcb_intern_atom_cookie_t cookie) {
        Owned<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(c, cookie, nullptr));
        return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    };
    auto wm_state = ask("WM_STATE");
    auto net_wm_name = ask("_NET_WM_NAME");
    auto utf8_string = ask("UTF8_STRING");
    auto window_type = ask("_NET_WM_WINDOW_TYPE");
    std::array<xcb_intern_atom_cookie_t, kToolWindowTypes.size()> tool_types;
    for (std::size_t i = 0; i < tool_types.size(); ++i) tool_types[i] = ask(kToolWindowTypes[i]);
    Atoms atoms;
    atoms.wm_state = answer(wm_state);
    atoms.net_wm_name = answer(net_wm_name);
    atoms.utf8_string = answer(utf8_string);
    atoms.net_wm_window_type = answer(window_type);
    for (std::size_t i = 0; i < tool_types.size(); ++i)
        atoms.tool_window_types[i] = answer(tool_types[i]);
    return atoms;
}

// A property's value, or nothing when the window lacks it, holds it in another
// type than `type` (unless that is XCB_GET_PROPERTY_TYPE_ANY) or is gone.
Owned<xcb_get_property_reply_t> get_property(xcb_connection_t* c, xcb_window_t window,
                                             xcb_atom_t property, xcb_atom_t type) {
    // An atom that was never interned cannot be set on any window, so no request is sent.
    if (property == XCB_ATOM_NONE) return nullptr;
    // The length is counted in 32-bit units, so at most 65536 × 4 = 262144 bytes of a value are
    // fetched and anything longer is cut.
    constexpr std::uint32_t kMaxWords = 1u << 16;
    Owned<xcb_get_property_reply_t> reply(xcb_get_property_reply(
        c, xcb_get_property(c, 0, window, property, type, 0, kMaxWords), nullptr));
    // The server answers a missing property with type NONE. When the type differs from the one
    // asked for, it returns the actual type and no data, which the next check rejects.
    if (!reply || reply->type == XCB_ATOM_NONE) return nullptr;
    if (type != XCB_GET_PROPERTY_TYPE_ANY && reply->type != type) return nullptr;
    return reply;
}

std::string_view property_bytes(const xcb_get_property_reply_t& reply) {
    // Only 8-bit values are text; a 16- or 32-bit value gives an empty view, and so an empty
    // title.
    if (reply.format != 8) return {};
    return std::string_view(static_cast<const char*>(xcb_get_property_value(&reply)),
                            std::size_t(xcb_get_property_value_length(&reply)));
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (unsigned char byte : bytes) {
        if (byte < 0x80) {
            text.push_back(char(byte));
        } else {
            // Each byte from 0x80 up is the code point of the same value, written as two UTF-8
            // bytes: 0xE9 becomes 0xC3 0xA9.
            text.push_back(char(0xc0 | (byte >> 6)));
            text.push_back(char(0x80 | (byte & 0x3f)));
        }
    }
    return text;
}

// The window's title: _NET_WM_NAME (UTF-8), else WM_NAME (Latin-1 when typed
// STRING, taken as UTF-8 otherwise); empty when it has none.
Result<std::string> read_title(xcb_connection_t* c, xcb_window_t window, const Atoms& atoms) {
    // _NET_WM_NAME counts only when typed UTF8_STRING; otherwise WM_NAME of any type is tried.
    auto reply = get_property(c, window, atoms.net_wm_name, atoms.utf8_string);
    if (!reply) reply = get_property(c, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY);
    if (!reply) return std::string();
    std::string_view bytes = property_bytes(*reply);
    if (reply->type == XCB_ATOM_STRING) return latin1_to_utf8(bytes);
    // Any type other than STRING must already be UTF-8. A failure here ends the whole search in
    // find_window_by_title_part, not just this window.
    if (!is_valid_utf8(bytes))
        return fail(fmt::format("the title of window {:#x} is not valid UTF-8", window));
    return std::string(bytes);
}

bool has_property(xcb_connection_t* c, xcb_window_t window, xcb_atom_t property) {
    return get_property(c, window, property, XCB_GET_PROPERTY_TYPE_ANY) != nullptr;
}

// A window manager wraps each application window in a frame of its own; the
// application's window is the one that carries WM_STATE. Without a window manager
// the top-level window is the application's.
xcb_window_t application_window(xcb_connection_t* c, xcb_window_t top, const Atoms& atoms) {
    // Searches breadth-first, level by level, under the frame. The shallowest child carrying
    // WM_STATE wins, and each query_tree is a round trip. When WM_STATE was never interned, no
    // window can carry it, so the search is skipped.
    if (atoms.wm_state == XCB_ATOM_NONE || has_property(c, top, atoms.wm_state)) return top;
    std::vector<xcb_window_t> level{top};
    while (!level.empty()) {
        std::vector<xcb_window_t> next;
        for (xcb_window_t parent : level) {
            Owned<xcb_query_tree_reply_t> tree(
                xcb_query_tree_reply(c, xcb_query_tree(c, parent), nullptr));
            if (!tree) continue;
            const xcb_window_t* children = xcb_query_tree_children(tree.get());
            int count = xcb_query_tree_children_length(tree.get());
            for (int i = 0; i < count; ++i) {
                if (has_property(c, children[i], atoms.wm_state)) return children[i];
                next.push_back(children[i]);
            }
        }
        level = std::move(next);
    }
    return top;
}

bool is_tool_window(xcb_connection_t* c, xcb_window_t window, const Atoms& atoms) {
    auto reply = get_property(c, window, atoms.net_wm_window_type, XCB_ATOM_ATOM);
    // _NET_WM_WINDOW_TYPE is a list of 32-bit atoms; the byte length divided by 4 gives their
    // count. A window without the property counts as an application window.
    if (!reply || reply->format != 32) return false;
    const auto* types = static_cast<const xcb_atom_t*>(xcb_get_property_value(reply.get()));
    int count = xcb_get_property_value_length(reply.get()) / 4;
    for (int i = 0; i < count; ++i)
        for (xcb_atom_t tool : atoms.tool_window_types)
            if (tool != XCB_ATOM_NONE && types[i] == tool) return true;
    return false;
}

bool has_area(xcb_connection_t* c, xcb_window_t window) {
    Owned<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), nullptr));
    // A failed geometry request, for a window that has just closed, also counts as having no area.
    return geometry && geometry->width > 0 && geometry->height > 0;
}

// Top-level windows that are shown, take part in the desktop (not override-redirect
// popups) and can be drawn on; topmost first.
Result<std::vector<xcb_window_t>> shown_top_level_windows(xcb_connection_t* c, xcb_window_t root) {
    xcb_generic_error_t* raw_error = nullptr;
    Owned<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(c, xcb_query_tree(c, root), &raw_error));
    // Owning the error ensures it is freed whichever way the function returns.
    Owned<xcb_generic_error_t> error(raw_error);
    if (!tree)
        return fail(fmt::format("cannot list the windows: {}",
                                error ? x_error_text(*error) : "the connection broke"));
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    int count = xcb_query_tree_children_length(tree.get());

    std::vector<xcb_get_window_attributes_cookie_t> cookies;
    cookies.reserve(std::size_t(count));
    // All attribute requests are sent first and their replies collected afterwards, so there is
    // one round trip for the whole list.
    for (int i = 0; i < count; ++i) cookies.push_back(xcb_get_window_attributes(c, children[i]));
    std::vector<xcb_window_t> shown;
    // query_tree lists the root's children bottom-most first, so walking backwards yields the
    // topmost window first.
    for (int i = count - 1; i >= 0; --i) {
        Owned<xcb_get_window_attributes_reply_t> attributes(
            xcb_get_window_attributes_reply(c, cookies[std::size_t(i)], nullptr));
        // Viewable means the window and all its ancestors are mapped. InputOnly windows have no
        // pixels to read, and override-redirect ones are unmanaged popups.
        if (attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE &&
            !attributes->override_redirect && attributes->_class == XCB_WINDOW_CLASS_INPUT_OUTPUT)
            shown.push_back(children[i]);
    }
    return shown;
}

// ---- reading a frame ------------------------------------------------------------

// How the pixels of an image of the window are laid out.
struct PixelLayout {
    // Masks come from the window's visual; bits_per_pixel and scanline_pad come from the pixmap
    // format of the visual's depth.
    std::uint32_t red_mask = 0, green_mask = 0, blue_mask = 0, alpha_mask = 0;
    unsigned bits_per_pixel = 0;
    unsigned scanline_pad = 0;
    bool msb_first = false;
};

const xcb_visualtype_t* find_visual(const xcb_setup_t* setup, xcb_visualid_t id,
                                    std::uint8_t& depth) {
    for (auto screens = xcb_setup_roots_iterator(setup); screens.rem; xcb_screen_next(&screens))
        for (auto depths = xcb_screen_allowed_depths_iterator(screens.data); depths.rem;
             xcb_depth_next(&depths))
            for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem;
                 xcb_visualtype_next(&visuals))
                if (visuals.data->visual_id == id) {
                    // depth is written only when the visual is found; on nullptr the caller's
                    // value is left as it was.
                    depth = depths.data->depth;
                    return visuals.data;
                }
    return nullptr;
}

Result<PixelLayout> pixel_layout(const xcb_setup_t* setup, xcb_visualid_t visual_id) {
    std::uint8_t depth = 0;
    const xcb_visualtype_t* visual = find_visual(setup, visual_id, depth);
    if (visual == nullptr) return fail("the window's visual is unknown");
    // Only TrueColor and DirectColor visuals carry colour masks. Palette-based classes would need
    // a colormap lookup.
    if (visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR &&
        visual->_class != XCB_VISUAL_CLASS_DIRECT_COLOR)
        return fail(fmt::format("the window's visual class {} has no colour masks",
                                visual->_class));
    PixelLayout layout;
    layout.red_mask = visual->red_mask;
    layout.green_mask = visual->green_mask;
    layout.blue_mask = visual->blue_mask;
    // At depth 32 the bits unused by the colour masks are alpha: masks 0xff0000, 0xff00 and 0xff
    // give 0xff000000. At other depths alpha stays 0, and channel() turns that into 255, fully
    // opaque.
    if (depth == 32) layout.alpha_mask = ~(layout.red_mask | layout.green_mask | layout.blue_mask);
    // If several formats share the depth, the last one listed is kept.
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem;
         xcb_format_next(&formats))
        if (formats.data->depth == depth) {
            layout.bits_per_pixel = formats.data->bits_per_pixel;
            layout.scanline_pad = formats.data->scanline_pad;
        }
    // Only whole-byte pixels of 2, 3 or 4 bytes are handled, since to_rgba reads each pixel byte
    // by byte.
    if (layout.bits_per_pixel != 16 && layout.bits_per_pixel != 24 && layout.bits_per_pixel != 32)
        return fail(fmt::format("{} bits a pixel are not supported", layout.bits_per_pixel));
    layout.msb_first = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    return layout;
}

// A channel of a pixel, scaled to 8 bits.
std::uint8_t channel(std::uint32_t pixel, std::uint32_t mask) {
    // The masked bits are moved down to bit 0 and scaled to 0..255 with rounding. With the 5-bit
    // mask 0xf800, top is 31 and value 16 gives (16 × 255 + 15) / 31 = 132. An 8-bit mask returns
    // its value unchanged.
    if (mask == 0) return 255;
    std::uint32_t value = (pixel & mask) >> std::countr_zero(mask);
    std::uint32_t top = mask >> std::countr_zero(mask);
    return std::uint8_t((value * 255 + top / 2) / top);
}

Result<Frame> to_rgba(const xcb_get_image_reply_t& image, std::uint32_t width,
                      std::uint32_t height, const PixelLayout& layout) {
    std::size_t bytes_per_pixel = layout.bits_per_pixel / 8;
    std::size_t row_bits = std::size_t(width) * layout.bits_per_pixel;
    // Each row is padded to a multiple of scanline_pad bits. With width 3, 24 bits a pixel and a
    // pad of 32, the 72 bits become 96, a stride of 12 bytes. A pad of 0 is taken as 8, one byte.
    std::size_t pad = layout.scanline_pad ? layout.scanline_pad : 8;
    std::size_t stride = (row_bits + pad - 1) / pad * pad / 8;
    const auto* data = xcb_get_image_data(&image);
    // Checking the length up front keeps the loop below from reading past the end of the reply.
    if (std::size_t(xcb_get_image_data_length(&image)) < stride * height)
        return fail("the X server returned a short image");

    Frame frame{width, height, std::vector<std::uint8_t>(std::size_t(width) * height * 4)};
    std::uint8_t* out = frame.rgba.data();
    for (std::uint32_t y = 0; y < height; ++y) {
        const std::uint8_t* row = data + y * stride;
        for (std::uint32_t x = 0; x < width; ++x, out += 4) {
            const std::uint8_t* p = row + x * bytes_per_pixel;
            std::uint32_t pixel = 0;
            for (std::size_t b = 0; b < bytes_per_pixel; ++b) {
                // Bytes are assembled in the server's image byte order. LSB-first 0x11 0x22 0x33
                // 0x44 makes the pixel 0x44332211.
                std::size_t shift = layout.msb_first ? 8 * (bytes_per_pixel - 1 - b) : 8 * b;
                pixel |= std::uint32_t(p[b]) << shift;
            }
            out[0] = channel(pixel, layout.red_mask);
            out[1] = channel(pixel, layout.green_mask);
            out[2] = channel(pixel, layout.blue_mask);
            out[3] = channel(pixel, layout.alpha_mask);
        }
    }
    return frame;
}

// The text for an error about a window that was found before.
std::string window_error_text(const xcb_generic_error_t* error) {
    // xcb gives a null reply with no error object when the connection has failed.
    if (error == nullptr) return "the connection to the X display broke";
    switch (error->error_code) {
        case XCB_WINDOW:
        case XCB_DRAWABLE: return "the window has closed";
        // GetImage reports BadMatch for a window that is not wholly inside the screen.
        case XCB_MATCH: return "the window is not shown entirely on the screen";
        default: return x_error_text(*error);
    }
}

// Geometry is read again for every frame, so the frame size follows the window when it is resized.
Result<Frame> grab_frame(xcb_connection_t* c, xcb_window_t window, const PixelLayout& layout) {
    xcb_generic_error_t* raw_error = nullptr;
    Owned<xcb_get_geometry_reply_t> geometry(
        xcb_get_geometry_reply(c, xcb_get_geometry(c, window), &raw_error));
    Owned<xcb_generic_error_t> error(raw_error);
    if (!geometry) return fail(window_error_text(error.get()));
    // The image starts at the window's origin and covers its full size. The plane mask ~0u asks
    // for every bit plane, and Z_PIXMAP gives packed pixels that match the layout.
    Owned<xcb_get_image_reply_t> image(xcb_get_image_reply(
        c,
        xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, window, 0, 0, geometry->width,
                      geometry->height, ~0u),
        &raw_error));
    // reset frees any error left from the geometry request and takes ownership of the GetImage
    // error.
    error.reset(raw_error);
    if (!image) return fail(window_error_text(error.get()));
    return to_rgba(*image, geometry->width, geometry->height, layout);
}

// Time between two frames when the handler asks for more.
constexpr std::chrono::milliseconds kFrameInterval(16);

}  // namespace

Result<WindowId> find_window_by_title_part(std::string_view part) {
    // Each call opens its own connection and closes it on return. Only the window number outlives
    // the call, and it names the window only while that window exists.
    auto display = connect_display();
    if (!display) return tl::unexpected(display.error());
    xcb_connection_t* c = display->connection.get();
    Atoms atoms = intern_atoms(c);
    auto windows = shown_top_level_windows(c, display->screen->root);
    if (!windows) return tl::unexpected(windows.error());
    for (xcb_window_t top : *windows) {
        xcb_window_t window = application_window(c, top, atoms);
        if (is_tool_window(c, window, atoms) || !has_area(c, window)) continue;
        auto title = read_title(c, window, atoms);
        if (!title) return tl::unexpected(title.error());
        // The returned id is the application window found under the frame, not the frame. An empty
        // part matches at position 0.
        if (title->find(part) != std::string::npos) return WindowId{window};
    }
    return fail("no shown top-level window has it in its title");
}

Result<void> capture_window(WindowId window, const FrameHandler& handler) {
    auto display = connect_display();
    if (!display) return tl::unexpected(display.error());
    xcb_connection_t* c = display->connection.get();

    xcb_generic_error_t* raw_error = nullptr;
    Owned<xcb_get_window_attributes_reply_t> attributes(xcb_get_window_attributes_reply(
        c, xcb_get_window_attributes(c, window.value), &raw_error));
    Owned<xcb_generic_error_t> error(raw_error);
    // The visual, and so the pixel layout, is read once here and used for every frame of the
    // capture.
    if (!attributes) return fail(window_error_text(error.get()));
    if (attributes->map_state != XCB_MAP_STATE_VIEWABLE) return fail("the window is not shown");
    auto layout = pixel_layout(xcb_get_setup(c), attributes->visual);
    if (!layout) return tl::unexpected(layout.error());

    for (;;) {
        auto frame = grab_frame(c, window.value, *layout);
        if (!frame) return tl::unexpected(frame.error());
        auto reply = handler(*frame);
        // The handler's message is kept and only prefixed, so callers can tell a handler failure
        // from an X failure.
        if (!reply) return fail("Frame handler error: " + reply.error().message);
        if (*reply == FrameReply::stop) return {};
        // With 16 ms between frames, at most about 62 frames a second are delivered, fewer when
        // grabbing or the handler takes time.
        std::this_thread::sleep_for(kFrameInterval);
    }
}

}  // namespace vantorel::tools::platform
