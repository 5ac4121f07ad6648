// A window with known content for the capture tests: a 64x48 window at a given
// place, its four 32x24 quarters filled with four given colours, titled with the
// given bytes (as _NET_WM_NAME and WM_NAME). It prints "ready" once the content is
// on the screen and then keeps the window until it is killed.
//
//   window_drawer TITLE X Y TOP_LEFT TOP_RIGHT BOTTOM_LEFT BOTTOM_RIGHT
//
// Colours are six hexadecimal digits, RRGGBB.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <xcb/xcb.h>

namespace {

constexpr int kWidth = 64;
constexpr int kHeight = 48;

[[noreturn]] void die(const char* what) {
    std::fprintf(stderr, "window_drawer: %s\n", what);
    std::exit(1);
}

const xcb_visualtype_t* root_visual(const xcb_screen_t* screen) {
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths))
        for (auto v = xcb_depth_visuals_iterator(depths.data); v.rem; xcb_visualtype_next(&v))
            if (v.data->visual_id == screen->root_visual) return v.data;
    die("no root visual");
}

// The pixel value of an RRGGBB colour in the root visual.
std::uint32_t pixel(const xcb_visualtype_t* visual, const char* rrggbb) {
    unsigned long rgb = std::strtoul(rrggbb, nullptr, 16);
    auto place = [](unsigned long value8, std::uint32_t mask) {
        int shift = __builtin_ctz(mask);
        std::uint32_t top = mask >> shift;
        return std::uint32_t((value8 * top + 127) / 255) << shift;
    };
    return place((rgb >> 16) & 0xff, visual->red_mask) | place((rgb >> 8) & 0xff, visual->green_mask) |
           place(rgb & 0xff, visual->blue_mask);
}

xcb_atom_t atom(xcb_connection_t* c, const char* name) {
    xcb_intern_atom_reply_t* reply =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::uint16_t(std::strlen(name)), name), nullptr);
    if (!reply) die("cannot intern an atom");
    xcb_atom_t a = reply->atom;
    std::free(reply);
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 8) die("usage: window_drawer TITLE X Y TL TR BL BR");
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(c)) die("cannot connect to the display");
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    const xcb_visualtype_t* visual = root_visual(screen);

    xcb_window_t window = xcb_generate_id(c);
    std::uint32_t values[] = {screen->black_pixel, XCB_EVENT_MASK_EXPOSURE};
    xcb_create_window(c, XCB_COPY_FROM_PARENT, window, screen->root, std::int16_t(std::atoi(argv[2])),
                      std::int16_t(std::atoi(argv[3])), kWidth, kHeight, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
    const char* title = argv[1];
    auto length = std::uint32_t(std::strlen(title));
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, atom(c, "_NET_WM_NAME"),
                        atom(c, "UTF8_STRING"), 8, length, title);
    xcb_change_property(c, XCB_PROP_MODE_REPLACE, window, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8,
                        length, title);

    xcb_gcontext_t gc = xcb_generate_id(c);
    xcb_create_gc(c, gc, window, 0, nullptr);
    const xcb_rectangle_t quarters[4] = {{0, 0, kWidth / 2, kHeight / 2},
                                         {kWidth / 2, 0, kWidth / 2, kHeight / 2},
                                         {0, kHeight / 2, kWidth / 2, kHeight / 2},
                                         {kWidth / 2, kHeight / 2, kWidth / 2, kHeight / 2}};
    auto draw = [&] {
        for (int i = 0; i < 4; ++i) {
            std::uint32_t foreground = pixel(visual, argv[4 + i]);
            xcb_change_gc(c, gc, XCB_GC_FOREGROUND, &foreground);
            xcb_poly_fill_rectangle(c, window, gc, 1, &quarters[i]);
        }
    };

    xcb_map_window(c, window);
    xcb_flush(c);
    bool ready = false;
    while (xcb_generic_event_t* event = xcb_wait_for_event(c)) {
        if ((event->response_type & 0x7f) == XCB_EXPOSE) {
            draw();
            // A round trip: the server has drawn everything once it answers.
            std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            if (!ready) {
                std::printf("ready\n");
                std::fflush(stdout);
                ready = true;
            }
        }
        std::free(event);
    }
    return 0;
}
