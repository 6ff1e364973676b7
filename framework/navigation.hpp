// What a web view does with a navigation of its main frame. No GTK here, so a fake of the app
// gets the same rule.
#pragma once

#include <string_view>

namespace fw {

enum class NavigationVerdict {
  Allow,
  Refuse,
  OpenInBrowser,  // refused here; the link goes to the desktop's browser through the opener
};

// home_origin: the origin a window was built to show (the asset origin for windows of the app's
// pages; empty for the blank windows an automation driver asks for, which it may send anywhere).
// A window of the app's pages never leaves its origin: not by a script, a redirect, a dropped
// link or a form; about:blank and about:srcdoc pass (frames of the app's pages use them, and a
// main frame that commits one is sent home). An https link the user clicks opens in the browser
// instead.
NavigationVerdict decide_navigation(std::string_view home_origin, std::string_view target_uri, bool link_click);

}  // namespace fw
