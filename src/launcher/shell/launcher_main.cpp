/*
 * Starts the GTK launcher: it scans the arguments, takes the single-instance lock in the
 * launcher's folder, deletes update leftovers, prepares the page's content policy and the bridge
 * script, initialises GTK, sets the icon, then builds the GtkHost and runs its loop. A failure
 * before the loop prints one line to standard error and returns 101, while a refused lock shows a
 * notice and returns 0.
 */
#include "launcher/shell/launcher_main.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "launcher/icon.hpp"
#include "launcher/page.hpp"
#include "launcher/paths.hpp"
#include "launcher/placement.hpp"
#include "launcher/shell/gtk_host.hpp"
#include "launcher/startup.hpp"

namespace vantorel::launcher::shell {
namespace {

// The exit status for any failure before the event loop starts.
constexpr int kCouldNotStart = 101;

int could_not_start(std::string_view error) {
    std::fprintf(stderr, "the launcher could not start: %.*s\n", int(error.size()), error.data());
    return kCouldNotStart;
}

// Another launcher holds the lock: say so, in a dialog when there is a display.
int already_running(int& argc, char**& argv) {
    std::string caption(kAlreadyRunningCaption);
    std::string text(kAlreadyRunningText);
    // Without a display the notice goes to standard error, and the status is still 0.
    if (!gtk_init_check(&argc, &argv)) {
        std::fprintf(stderr, "%s\n%s\n", caption.c_str(), text.c_str());
        return 0;
    }
    GtkWidget* dialog =
        gtk_message_dialog_new(nullptr, GtkDialogFlags(0), GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s", text.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), caption.c_str());
    gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    return 0;
}

GdkPixbuf* decode_png(std::span<const std::uint8_t> png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return nullptr;
    GdkPixbuf* pixbuf = nullptr;
    bool written = gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr);
    // A pixbuf is taken only when both writing and closing succeed; it belongs to the loader, so
    // it is referenced before the loader is released.
    if (gdk_pixbuf_loader_close(loader, nullptr) && written) pixbuf = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pixbuf) g_object_ref(pixbuf);
    g_object_unref(loader);
    return pixbuf;
}

// The program's icon as every window's default; none when it cannot be read.
void set_default_icon() {
    auto images = icon_images(embedded_icon());
    if (!images) return;
    GList* list = nullptr;
    for (const IconImage& image : *images) {
        GdkPixbuf* pixbuf = decode_png(image.png);
        // One image that cannot be decoded drops the whole list, so no partial set of icons is
        // used.
        if (!pixbuf) {
            g_list_free_full(list, g_object_unref);
            return;
        }
        list = g_list_append(list, pixbuf);
    }
    gtk_window_set_default_icon_list(list);
    g_list_free_full(list, g_object_unref);
}

}  // namespace

int launcher_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    LaunchOptions options = scan_arguments(args);
    auto program = running_program();
    std::filesystem::path folder = launcher_folder(program);
    // The lock's descriptor stays open, close-on-exec, until the process ends.
    Lock lock = take_lock(folder, options.after_update ? kLockRetriesAfterUpdate : 0, kLockPause);
    if (lock.state == LockState::Refused) return already_running(argc, argv);
    // No process runs the programs an update moved aside any more.
    delete_update_leftovers(folder);

    // The policy and bridge are prepared before GTK starts, so their faults are reported without a
    // display.
    auto policy = page_content_policy(embedded_page());
    if (!policy) return could_not_start(policy.error().message);
    auto bridge = decompress(embedded_bridge());
    if (!bridge) return could_not_start(bridge.error().message);
    if (!gtk_init_check(&argc, &argv)) return could_not_start("cannot open the display");
    set_default_icon();

    // Worker threads hold the host until the process ends: it is never freed.
    auto* host = new GtkHost(join_path(folder, "webview-data"), std::move(*policy), std::move(*bridge));
    host->updated_from = options.updated_from;
    host->program = program;
    // A failed setup ends the process with 101 before the loop runs.
    if (auto started = setup_launcher(*host, options); !started) return could_not_start(started.error().message);
    return host->run();
}

}  // namespace vantorel::launcher::shell
