// The window layer on GTK 3 and WebKitGTK 4.1.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "log_line.h"
#include "webview_shell.h"

namespace quorlant::desktop {

namespace {

// Runs `fn` on the main loop's thread (at once when called there).
void RunOnMain(std::function<void()> fn) {
  // The function is moved to the heap so it outlives this call. GLib runs it at once when this
  // thread can own the default context, and otherwise queues it for the main loop. G_SOURCE_REMOVE
  // makes it run once, and the destroy notify then deletes it.
  auto* heap = new std::function<void()>(std::move(fn));
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

// What the thread-safe window handle reaches; touched on the main thread only.
struct ViewSlot {
  // Both pointers are set by BuildWindow and reset to null by the window's destroy handler, so
  // queued calls that find null do nothing.
  WebKitWebView* view = nullptr;
  GtkWindow* window = nullptr;
};

// Every request is posted to the main thread and reaches the webview only through the shared
// ViewSlot. A handle kept after the window is destroyed, or after the shell is gone, therefore
// stays usable and becomes a no-op.
class GtkMainWindow : public MainWindow {
 public:
  explicit GtkMainWindow(std::shared_ptr<ViewSlot> slot) : slot_(std::move(slot)) {}

  // The script runs without a callback, so its result and any error are dropped.
  void EvaluateScript(std::string script) override {
    RunOnMain([slot = slot_, script = std::move(script)] {
      if (slot->view == nullptr) return;
      webkit_web_view_evaluate_javascript(slot->view, script.c_str(),
                                          static_cast<gssize>(script.size()), nullptr, nullptr,
                                          nullptr, nullptr, nullptr);
    });
  }

  // The address is checked on the caller's thread, so a malformed one is reported at once. The
  // load itself happens later on the main thread, and success here does not mean the page loaded.
  util::Error Navigate(std::string url) override {
    GError* error = nullptr;
    if (!g_uri_is_valid(url.c_str(), G_URI_FLAGS_NONE, &error)) {
      util::Error err = util::Error::New(error != nullptr ? error->message : "invalid address");
      g_clear_error(&error);
      return err;
    }
    RunOnMain([slot = slot_, url = std::move(url)] {
      if (slot->view != nullptr) webkit_web_view_load_uri(slot->view, url.c_str());
    });
    return {};
  }

 private:
  std::shared_ptr<ViewSlot> slot_;
};

class GtkWebviewShell : public WebviewShell {
 public:
  // The slot is created before the main window, which shares it. main_window() can be handed out
  // before Run has built anything.
  explicit GtkWebviewShell(Options options)
      : options_(std::move(options)),
        slot_(std::make_shared<ViewSlot>()),
        main_window_(std::make_shared<GtkMainWindow>(slot_)) {}

  ~GtkWebviewShell() override {
    if (window_ != nullptr) gtk_widget_destroy(GTK_WIDGET(window_));
  }

  // The order is: build the window, start the first page, show it, pump pending events, run setup,
  // install signal handlers, then run the loop. The handlers and the loop are skipped when setup
  // fails, so a setup error leaves the window to the destructor.
  util::Error Run(const std::function<util::Error()>& setup) override {
    BuildWindow();
    webkit_web_view_load_uri(slot_->view, options_.first_page.c_str());
    gtk_widget_show_all(GTK_WIDGET(window_));
    // Let the window appear before the setup blocks the loop.
    while (gtk_events_pending()) gtk_main_iteration();

    if (util::Error err = setup()) return err;

    // Each signal is routed to RequestExit, the same path as closing the window.
    g_unix_signal_add(SIGTERM, &GtkWebviewShell::OnSignal, this);
    g_unix_signal_add(SIGINT, &GtkWebviewShell::OnSignal, this);
    // gtk_main returns only after RequestExit has called gtk_main_quit, so on_exit always runs
    // after on_exit_requested.
    gtk_main();
    if (options_.on_exit) options_.on_exit();
    return {};
  }

  std::shared_ptr<MainWindow> main_window() override { return main_window_; }

  void ShowMessage(std::string title, std::string text, bool with_cancel,
                   std::function<void(bool ok)> done) override {
    // The lambda captures the raw shell pointer, so the shell must still exist when the queued
    // call and the dialog's answer run.
    RunOnMain([this, title = std::move(title), text = std::move(text), with_cancel,
               done = std::move(done)]() mutable {
      // A null parent leaves the dialog unattached. The "%s" format shows the text literally, even
      // when it contains percent signs.
      GtkWidget* dialog = gtk_message_dialog_new(
          nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO,
          with_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s", text.c_str());
      gtk_window_set_title(GTK_WINDOW(dialog), title.c_str());
      // The context is deleted by the closure's destroy notify when the handler goes away with the
      // dialog, not in the response handler.
      auto* context = new DialogContext{this, std::move(done)};
      g_signal_connect_data(
          dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer data) {
            auto* ctx = static_cast<DialogContext*>(data);
            // The dialog is destroyed first, then focus is requested back for the main window,
            // then the caller is answered. Any button other than OK, or closing the dialog, gives
            // false.
            gtk_widget_destroy(GTK_WIDGET(d));
            ctx->shell->RestoreFocus();
            if (ctx->done) ctx->done(response == GTK_RESPONSE_OK);
            ctx->done = nullptr;  // answered once, however the dialog closes
          }),
          context, [](gpointer data, GClosure*) { delete static_cast<DialogContext*>(data); },
          GConnectFlags(0));
      gtk_widget_show(dialog);
    });
  }

  void RequestQuit() override {
    RunOnMain([this] { RequestExit(); });
  }

  // A detached thread does the waiting so the caller and the main loop are never blocked. It
  // captures the slot, not the shell, so it stays valid if the shell is destroyed within the 100
  // ms.
  void RestoreFocus() override {
    std::thread([slot = slot_] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      RunOnMain([slot] {
        if (slot->window != nullptr) gtk_window_present(slot->window);
      });
    }).detach();
  }

 private:
  struct DialogContext {
    GtkWebviewShell* shell;
    std::function<void(bool)> done;
  };

  void BuildWindow() {
    // The window is created here, not in the constructor, so the shell can exist before Run.
    window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    const WindowConfig& w = options_.window;
    gtk_window_set_title(window_, w.title.c_str());
    gtk_window_set_default_size(window_, w.width, w.height);
    GdkGeometry hints{};
    hints.min_width = w.min_width;
    hints.min_height = w.min_height;
    // Only the minimum size is set from the geometry hints.
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window_, w.resizable);
    // Returning TRUE stops GTK from destroying the window on close. RequestExit hides it and ends
    // the loop instead.
    g_signal_connect(window_, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) {
                       static_cast<GtkWebviewShell*>(self)->RequestExit();
                       return TRUE;  // the window goes when the loop has ended
                     }),
                     this);

    WebKitWebContext* context = webkit_web_context_get_default();
    // Every request under options_.scheme on the default context is answered synchronously by
    // OnSchemeRequest.
    webkit_web_context_register_uri_scheme(context, options_.scheme.c_str(),
                                           &GtkWebviewShell::OnSchemeRequest, this, nullptr);
    WebKitWebView* view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(context));
    g_signal_connect(view, "decide-policy", G_CALLBACK(&GtkWebviewShell::OnDecidePolicy), this);

    // One group holds the accelerators of every menu, added to the window so the shortcuts work
    // anywhere in it.
    accel_ = gtk_accel_group_new();
    gtk_window_add_accel_group(window_, accel_);
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    gtk_box_pack_start(GTK_BOX(box), BuildMenuBar(), FALSE, FALSE, 0);
    gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window_), box);

    // The slot is filled only when the view exists. Requests queued before Run therefore find null
    // and are dropped.
    slot_->view = view;
    slot_->window = window_;
    g_signal_connect(window_, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer slot) {
                       static_cast<ViewSlot*>(slot)->view = nullptr;
                       static_cast<ViewSlot*>(slot)->window = nullptr;
                     }),
                     slot_.get());
  }

  // Builds one top-level item per Submenu, holding its entries in the order given.
  GtkWidget* BuildMenuBar() {
    GtkWidget* bar = gtk_menu_bar_new();
    for (const Submenu& sub : options_.menu) {
      GtkWidget* top = gtk_menu_item_new_with_label(sub.title.c_str());
      GtkWidget* menu = gtk_menu_new();
      gtk_menu_set_accel_group(GTK_MENU(menu), accel_);
      for (const MenuEntry& entry : sub.entries) {
        gtk_menu_shell_append(GTK_MENU_SHELL(menu), BuildMenuItem(entry));
      }
      gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
      gtk_menu_shell_append(GTK_MENU_SHELL(bar), top);
    }
    return bar;
  }

  struct StandardItem {
    const char* title;
    guint key;
    GdkModifierType mods;
  };

  // A key of 0 means no accelerator. Roles without a standard item, such as kOwn or kSeparator,
  // get an empty title.
  static StandardItem Standard(MenuRole role) {
    const auto ctrl = GDK_CONTROL_MASK;
    switch (role) {
      case MenuRole::kHide:
        return {"Hide", 0, GdkModifierType(0)};  // Ctrl+H stays the page's
      case MenuRole::kHideOthers:
        return {"Hide Others", 0, GdkModifierType(0)};
      case MenuRole::kQuit:
        return {"Quit", GDK_KEY_q, ctrl};
      case MenuRole::kUndo:
        return {"Undo", GDK_KEY_z, ctrl};
      case MenuRole::kRedo:
        return {"Redo", GDK_KEY_z, GdkModifierType(ctrl | GDK_SHIFT_MASK)};
      case MenuRole::kCut:
        return {"Cut", GDK_KEY_x, ctrl};
      case MenuRole::kCopy:
        return {"Copy", GDK_KEY_c, ctrl};
      case MenuRole::kPaste:
        return {"Paste", GDK_KEY_v, ctrl};
      case MenuRole::kSelectAll:
        return {"Select All", GDK_KEY_a, ctrl};
      default:
        return {"", 0, GdkModifierType(0)};
    }
  }

  // Only the editing roles map to a WebKit command. The null result for the rest makes OnMenuItem
  // do nothing for them.
  static const char* EditingCommand(MenuRole role) {
    switch (role) {
      case MenuRole::kUndo:
        return WEBKIT_EDITING_COMMAND_UNDO;
      case MenuRole::kRedo:
        return WEBKIT_EDITING_COMMAND_REDO;
      case MenuRole::kCut:
        return WEBKIT_EDITING_COMMAND_CUT;
      case MenuRole::kCopy:
        return WEBKIT_EDITING_COMMAND_COPY;
      case MenuRole::kPaste:
        return WEBKIT_EDITING_COMMAND_PASTE;
      case MenuRole::kSelectAll:
        return WEBKIT_EDITING_COMMAND_SELECT_ALL;
      default:
        return nullptr;
    }
  }

  // Holds a copy of the entry, so the activate handler does not depend on options_.menu staying
  // unchanged. It is freed by the closure's destroy notify.
  struct ItemContext {
    GtkWebviewShell* shell;
    MenuEntry entry;
  };

  // Separators get no handler. Own entries take their text, and standard roles take the title and
  // shortcut from Standard.
  GtkWidget* BuildMenuItem(const MenuEntry& entry) {
    if (entry.role == MenuRole::kSeparator) return gtk_separator_menu_item_new();
    GtkWidget* item;
    if (entry.role == MenuRole::kOwn) {
      item = gtk_menu_item_new_with_label(entry.text.c_str());
    } else {
      StandardItem std_item = Standard(entry.role);
      item = gtk_menu_item_new_with_label(std_item.title);
      if (std_item.key != 0) {
        gtk_widget_add_accelerator(item, "activate", accel_, std_item.key, std_item.mods,
                                   GTK_ACCEL_VISIBLE);
      }
      // A single-window application has no other windows of its own to hide.
      if (entry.role == MenuRole::kHideOthers) gtk_widget_set_sensitive(item, FALSE);
    }
    g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
          auto* ctx = static_cast<ItemContext*>(data);
          ctx->shell->OnMenuItem(ctx->entry);
        }),
        new ItemContext{this, entry},
        [](gpointer data, GClosure*) { delete static_cast<ItemContext*>(data); }, GConnectFlags(0));
    return item;
  }

  // kHideOthers is created insensitive and never activates. Roles such as Undo or Copy fall to the
  // default branch and act on the webview.
  void OnMenuItem(const MenuEntry& entry) {
    switch (entry.role) {
      case MenuRole::kOwn:
        if (options_.on_menu) options_.on_menu(entry.id);
        break;
      case MenuRole::kHide:
        gtk_window_iconify(window_);
        break;
      case MenuRole::kQuit:
        RequestExit();
        break;
      default:
        if (const char* command = EditingCommand(entry.role); command && slot_->view) {
          webkit_web_view_execute_editing_command(slot_->view, command);
        }
        break;
    }
  }

  // Closing the window, Quit, RequestQuit and both signals all end here. exiting_ makes every call
  // after the first return at once, so on_exit_requested runs once.
  void RequestExit() {
    if (exiting_) return;
    exiting_ = true;
    // Hidden first: stopping the backend may take a few seconds.
    gtk_widget_hide(GTK_WIDGET(window_));
    while (gtk_events_pending()) gtk_main_iteration();
    if (options_.on_exit_requested) options_.on_exit_requested();
    gtk_main_quit();
  }

  // G_SOURCE_CONTINUE keeps the handler installed. A repeated signal reaches RequestExit again and
  // is ignored there.
  static gboolean OnSignal(gpointer self) {
    static_cast<GtkWebviewShell*>(self)->RequestExit();
    return G_SOURCE_CONTINUE;
  }

  static void OnSchemeRequest(WebKitURISchemeRequest* request, gpointer self_ptr) {
    auto* self = static_cast<GtkWebviewShell*>(self_ptr);
    const char* path = webkit_uri_scheme_request_get_path(request);
    // A request without a path is served as the empty path.
    PageResponse page = self->options_.serve_page(path != nullptr ? path : "");
    if (page.content_type.empty()) {
      GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
      webkit_uri_scheme_request_finish_error(request, error);
      g_error_free(error);
      return;
    }
    gsize size = page.body.size();
    GInputStream* stream =
        g_memory_input_stream_new_from_data(g_memdup2(page.body.data(), size), size, g_free);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, page.content_type.c_str());
    // The Content-Security-Policy header is always attached, with whatever policy serve_page
    // returned.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy",
                                page.content_security_policy.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    // These unrefs drop only the references this function created.
    g_object_unref(response);
    g_object_unref(stream);
  }

  // Returning FALSE leaves the decision to WebKit, and TRUE means this handler has decided. No
  // hook counts as allowing everything.
  static gboolean OnDecidePolicy(WebKitWebView* view, WebKitPolicyDecision* decision,
                                 WebKitPolicyDecisionType type, gpointer self_ptr) {
    auto* self = static_cast<GtkWebviewShell*>(self_ptr);
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      return FALSE;  // responses: WebKit's own handling
    }
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
        WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    std::string url = uri != nullptr ? uri : "";
    bool allowed = self->options_.navigation_hook ? self->options_.navigation_hook(url) : true;
    // A request for a new window, such as a link with a blank target, is always refused as a
    // window. When the hook allows it, the address loads in the existing view. For example, an
    // allowed link to a page under the scheme replaces the current page.
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      // One window only: an allowed address opens in it instead.
      webkit_policy_decision_ignore(decision);
      if (allowed) webkit_web_view_load_uri(view, url.c_str());
      return TRUE;
    }
    if (allowed) {
      webkit_policy_decision_use(decision);
    } else {
      webkit_policy_decision_ignore(decision);
    }
    return TRUE;
  }

  // options_ is owned by the shell. Menu, signal, scheme and policy handlers reach it through the
  // raw `this` they were registered with.
  Options options_;
  std::shared_ptr<ViewSlot> slot_;
  std::shared_ptr<GtkMainWindow> main_window_;
  GtkWindow* window_ = nullptr;
  GtkAccelGroup* accel_ = nullptr;
  // Set once by RequestExit and never reset.
  bool exiting_ = false;
};

}  // namespace

// Fails when gtk_init_check cannot open a display. GTK may remove its own options from argc and
// argv.
util::Result<std::unique_ptr<WebviewShell>> WebviewShell::Create(int* argc, char*** argv,
                                                                 Options options) {
  if (!gtk_init_check(argc, argv)) return util::Error::New("cannot open a display");
  return std::unique_ptr<WebviewShell>(new GtkWebviewShell(std::move(options)));
}

}  // namespace quorlant::desktop
