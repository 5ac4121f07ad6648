// The launcher's window shell on GTK 3 and WebKitGTK: one window at a time whose
// web view shows the embedded page through the "vantorel" scheme.
#pragma once

#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <string>

#include "launcher/host.hpp"

namespace vantorel::launcher::shell {

class GtkHost final : public Host {
public:
    // Makes the web context (its data under `data_folder`) and registers the
    // scheme; GTK must be initialised. `policy` goes with every HTML answer.
    GtkHost(const std::filesystem::path& data_folder, std::string policy, std::string bridge);

    void emit(std::string_view event, const JsonValue& payload) override;
    void exit(int code) override;
    void post(std::function<void()> task) override;
    bool window_exists() const override { return exists_.load(); }
    Result<void> create_window(const std::string& script) override;
    void destroy_window() override;

    // Runs the event loop until an exit; gives the exit code.
    int run();

private:
    static void on_request(WebKitURISchemeRequest* request, gpointer self);
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self);
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer);
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self);
    static void on_destroy(GtkWidget* widget, gpointer self);

    bool page_is_ours() const;
    void answer(WebKitScriptMessageReply* reply, JSCContext* context, std::uint64_t generation,
                const Result<std::string>& answer);

    WebKitWebContext* context_ = nullptr;
    std::string policy_;
    std::string bridge_;
    // Window's thread only.
    GtkWidget* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    // Counts the windows made, so that an answer finds out whether its page is gone.
    std::uint64_t generation_ = 0;
    std::atomic<bool> exists_{false};
    std::atomic<int> exit_code_{0};
};

}  // namespace vantorel::launcher::shell
