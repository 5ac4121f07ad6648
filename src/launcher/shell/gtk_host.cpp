/*
 * Shows the launcher page in one WebKitGTK window and is the only route between that page and the
 * command dispatcher. The web context serves the embedded page through its own scheme, attaching
 * the content policy that answer_request gives; the view's handlers keep navigation on that scheme
 * and refuse new views and permission requests. Page messages on the "launcher" handler go to
 * dispatch_message, whose answers may arrive on any thread and are moved back to the window's
 * thread, where a generation count and the `exists_` flag drop answers meant for a window already
 * gone. emit, exit and post likewise hand their work to the GTK main loop.
 */
#include "launcher/shell/gtk_host.hpp"

#include <libsoup/soup.h>

#include "launcher/dispatch.hpp"
#include "launcher/page.hpp"
#include "launcher/paths.hpp"
#include "launcher/startup.hpp"

namespace vantorel::launcher::shell {
namespace {

constexpr int kWidth = 960;
constexpr int kHeight = 820;

using Task = std::function<void()>;

// Returning G_SOURCE_REMOVE runs each task once; free_task then deletes the heap std::function
// through the source's destroy notify.
gboolean run_task(gpointer data) {
    (*static_cast<Task*>(data))();
    return G_SOURCE_REMOVE;
}

void free_task(gpointer data) { delete static_cast<Task*>(data); }

// Later, from the window's thread's loop.
void later(Task task, int priority = G_PRIORITY_DEFAULT) {
    // The source owns the new Task and frees it after it runs.
    g_idle_add_full(priority, run_task, new Task(std::move(task)), free_task);
}

// At once when called on the window's thread, else from its loop.
void on_window_thread(Task task) {
    // A null context is the default main context, the one gtk_main runs.
    g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task, new Task(std::move(task)), free_task);
}

// A null URI, as from a view with nothing loaded, is never the page.
bool is_page_uri(const char* uri) { return uri && std::string_view(uri).starts_with(kPagePrefix); }

void add_script(WebKitUserContentManager* manager, const std::string& source) {
    // Injected into the top frame at document start, so each script exists before the page's own
    // scripts run.
    WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(manager, script);
    webkit_user_script_unref(script);
}

// Every refusal reaches the page as a not-found I/O error carrying the reason.
void refuse_request(WebKitURISchemeRequest* request, const char* why) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, why);
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
}

// Returning null from the "create" signal refuses every new window the page asks for.
WebKitWebView* refuse_view(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// Returning TRUE marks the request handled after denying it.
gboolean refuse_permission(WebKitWebView*, WebKitPermissionRequest* request, gpointer) {
    webkit_permission_request_deny(request);
    return TRUE;
}

}  // namespace

GtkHost::GtkHost(const std::filesystem::path& data_folder, std::string policy, std::string bridge)
    : policy_(std::move(policy)), bridge_(std::move(bridge)) {
    // Both WebKit data and cache go under the same folder.
    std::string data = data_folder.string();
    WebKitWebsiteDataManager* data_manager = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", data.c_str(), nullptr);
    context_ = webkit_web_context_new_with_website_data_manager(data_manager);
    g_object_unref(data_manager);
    // `this` is the user data with no destroy notify, so the host must outlive the context.
    webkit_web_context_register_uri_scheme(context_, std::string(kPageScheme).c_str(), on_request, this, nullptr);
}

void GtkHost::on_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    // The whole URI must start with the page prefix, not only use the scheme.
    if (!is_page_uri(webkit_uri_scheme_request_get_uri(request))) return refuse_request(request, "not a page file");
    auto answer = answer_request(embedded_page(), webkit_uri_scheme_request_get_path(request), host->policy_);
    if (!answer) return refuse_request(request, answer.error().message.c_str());
    // The response holds its own references to the stream and bytes, so all three are released
    // once the request is finished.
    GBytes* bytes = g_bytes_new(answer->body.data(), answer->body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, gint64(answer->body.size()));
    webkit_uri_scheme_response_set_content_type(response, answer->content_type.c_str());
    // The Content-Security-Policy header is added only when the answer carries a policy.
    if (answer->policy) {
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Security-Policy", answer->policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);
    }
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// True only while a view exists and shows a page URI.
bool GtkHost::page_is_ours() const { return view_ && is_page_uri(webkit_web_view_get_uri(view_)); }

gboolean GtkHost::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    // A message from any page other than ours is refused before it reaches the dispatcher.
    if (!host->page_is_ours()) {
        webkit_script_message_reply_return_error_message(reply, "not allowed");
        return TRUE;
    }
    char* text = jsc_value_to_string(value);
    std::string message = text ? text : "";
    g_free(text);
    // The reply and context are kept alive by these references until answer() releases them, since
    // the answer may come later.
    webkit_script_message_reply_ref(reply);
    JSCContext* context = JSC_CONTEXT(g_object_ref(jsc_value_get_context(value)));
    // Example: a message sent from window 1 carries generation 1; if that window is replaced by
    // window 2, the late answer finds generation 2 and is dropped.
    std::uint64_t generation = host->generation_;
    dispatch_message(*host, message, [host, reply, context, generation](Result<std::string> answer) {
        // The dispatcher's callback may run on a worker thread, so the reply is made on the
        // window's thread.
        on_window_thread([host, reply, context, generation, answer = std::move(answer)] {
            host->answer(reply, context, generation, answer);
        });
    });
    return TRUE;
}

void GtkHost::answer(WebKitScriptMessageReply* reply, JSCContext* context, std::uint64_t generation,
                     const Result<std::string>& answer) {
    // A page that is gone gets no answer.
    if (generation == generation_ && exists_.load()) {
        if (answer) {
            JSCValue* value = jsc_value_new_string(context, answer->c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
        } else {
            webkit_script_message_reply_return_error_message(reply, answer.error().message.c_str());
        }
    }
    // The references are released whether or not the answer was delivered.
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
}

gboolean GtkHost::on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    // Returning FALSE leaves responses to WebKit's default handling.
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        // Only navigation to a page URI is allowed; every other decision is ignored.
        if (is_page_uri(webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)))) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
    }
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

gboolean GtkHost::on_delete(GtkWidget*, GdkEvent*, gpointer self) {
    // FALSE lets GTK go on and destroy the window; TRUE keeps it open.
    return close_allowed(*static_cast<GtkHost*>(self)) ? FALSE : TRUE;
}

void GtkHost::on_destroy(GtkWidget* widget, gpointer self) {
    auto* host = static_cast<GtkHost*>(self);
    // A window that destroy_window removed is no longer the host's.
    if (widget != host->window_) return;
    host->window_ = nullptr;
    host->view_ = nullptr;
    host->exists_.store(false);
    // The process ends with code 0 only when end_when_window_gone says so.
    if (end_when_window_gone(*host)) host->exit(0);
}

Result<void> GtkHost::create_window(const std::string& script) {
    // One window at a time: a second creation fails until the first is gone.
    if (window_) return fail("the window exists already");
    WebKitUserContentManager* manager = webkit_user_content_manager_new();
    // The bridge is added before the command's script, so it is injected first.
    add_script(manager, bridge_);
    add_script(manager, script);
    g_signal_connect(manager, "script-message-with-reply-received::launcher", G_CALLBACK(on_message), this);
    // Without the handler the page could not send messages, so the manager is dropped and creation
    // fails.
    if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, "launcher", nullptr)) {
        g_object_unref(manager);
        return fail("the page's message handler cannot be registered");
    }
    WebKitSettings* settings = webkit_settings_new();
    // Developer tools are off, while the page's console messages go to standard output.
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager", manager,
                                         "settings", settings, nullptr));
    g_object_unref(settings);
    // The view keeps its own references to the settings and manager.
    g_object_unref(manager);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_policy), this);
    g_signal_connect(view_, "create", G_CALLBACK(refuse_view), this);
    g_signal_connect(view_, "permission-request", G_CALLBACK(refuse_permission), this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window_), std::string(kWindowTitle).c_str());
    gtk_window_set_role(GTK_WINDOW(window_), "main");
    gtk_window_set_default_size(GTK_WINDOW(window_), kWidth, kHeight);
    gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
    g_signal_connect(window_, "delete-event", G_CALLBACK(on_delete), this);
    g_signal_connect(window_, "destroy", G_CALLBACK(on_destroy), this);
    // The generation changes before the new page loads, so answers for the old window are told
    // apart.
    ++generation_;
    exists_.store(true);
    webkit_web_view_load_uri(view_, std::string(kPageUri).c_str());
    gtk_widget_show_all(window_);
    return {};
}

void GtkHost::destroy_window() {
    if (!window_) return;
    GtkWidget* window = window_;
    window_ = nullptr;
    view_ = nullptr;
    exists_.store(false);
    // Hidden at once, while the destruction itself waits for the loop.
    gtk_widget_hide(window);
    // Never inside a signal of the view: the command that asked still answers its page.
    later([window] { gtk_widget_destroy(window); });
}

void GtkHost::emit(std::string_view event, const JsonValue& payload) {
    // script_json turns both the event name and the payload into script text.
    std::string script =
        "window.__launcher_event(" + script_json(JsonValue(event)) + ", " + script_json(payload) + ");";
    on_window_thread([this, script = std::move(script)] {
        // Checked on the window's thread, because the window may be gone or the view may have left
        // the page between emit and this run.
        if (!exists_.load() || !page_is_ours()) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

void GtkHost::exit(int code) {
    exit_code_.store(code);
    // High priority so that quitting comes before pending default-priority tasks; run() then
    // returns the stored code.
    later([] { gtk_main_quit(); }, G_PRIORITY_HIGH);
}

void GtkHost::post(std::function<void()> task) { later(std::move(task)); }

int GtkHost::run() {
    gtk_main();
    return exit_code_.load();
}

}  // namespace vantorel::launcher::shell
