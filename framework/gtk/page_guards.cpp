#include "framework/gtk/page_guards.hpp"

#include <cstdio>
#include <string>

#include "framework/dispatcher.hpp"
#include "framework/gtk/gtk_app.hpp"
#include "framework/navigation.hpp"

namespace fw::gtk {
namespace {

gboolean on_navigation(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION)
    return FALSE;
  auto* window = static_cast<GtkAppWindow*>(data);
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const char* raw = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  std::string uri = raw ? raw : "";
  bool link_click = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                    webkit_navigation_action_is_user_gesture(action);
  NavigationVerdict verdict = decide_navigation(window->home_origin, uri, link_click);
  // The app opens no second window of its own: a link meant for one goes where any link goes.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && verdict == NavigationVerdict::Allow &&
      !window->home_origin.empty())
    verdict = NavigationVerdict::Refuse;
  if (verdict == NavigationVerdict::Allow) return FALSE;
  webkit_policy_decision_ignore(decision);
  if (verdict == NavigationVerdict::OpenInBrowser) {
    if (auto opened = window->app().open_url(uri); !opened)
      std::fprintf(stderr, "link not opened: %s\n", opened.error().c_str());
  }
  return TRUE;
}

// Frames of the app's own pages load only the app's own assets.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  auto* window = static_cast<GtkAppWindow*>(data);
  const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  if (subframe_load_allowed(window->page_origin, uri ? uri : "")) return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

bool is_editing_action(WebKitContextMenuAction action) {
  switch (action) {
    case WEBKIT_CONTEXT_MENU_ACTION_CUT:
    case WEBKIT_CONTEXT_MENU_ACTION_COPY:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
    case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
    case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
    case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL: return true;
    default: return false;
  }
}

// The browser's menu (Back, Reload, Inspect, Open link...) would take the page out of the app's
// hands; a text field keeps its editing entries, a selection its Copy.
gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult* hit, gpointer) {
  if (!webkit_hit_test_result_context_is_editable(hit) && !webkit_hit_test_result_context_is_selection(hit))
    return TRUE;
  GList* items = g_list_copy(webkit_context_menu_get_items(menu));
  for (GList* l = items; l; l = l->next) {
    auto* item = WEBKIT_CONTEXT_MENU_ITEM(l->data);
    if (!is_editing_action(webkit_context_menu_item_get_stock_action(item))) webkit_context_menu_remove(menu, item);
  }
  g_list_free(items);
  return webkit_context_menu_get_n_items(menu) == 0 ? TRUE : FALSE;
}

}  // namespace

void guard_view(GtkAppWindow& window, WebKitWebView* view) {
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_navigation), &window);
  g_signal_connect(view, "context-menu", G_CALLBACK(on_context_menu), &window);
  // A link or file dropped from another program would load in the view.
  gtk_drag_dest_unset(GTK_WIDGET(view));
}

}  // namespace fw::gtk
