// The real Kalvora app in the real engine, driven by WebKitWebDriver on a private X server with
// private folders: consent, the three tabs with the sample batteries, settings, languages,
// dark mode and the smallest window. Every test also fails on a raw translation key on screen
// or on any page error, those of the first load included (page_error_probe.cpp records them).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <httplib.h>

#include "private_display.hpp"
#include "tests/fakes/sni_watcher/fake_watcher.hpp"
#include "tests/support/tls_server.hpp"
#include "webdriver.hpp"

namespace {

namespace fs = std::filesystem;
using kvtest::Json;

Json read_json(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return Json::parse(text.str(), nullptr, false);
}

Json table(const std::string& code) { return read_json(fs::path(KV_SOURCE_DIR) / "ui" / "i18n" / (code + ".json")); }

std::string text_of(const Json& table, const std::string& key) {
  const auto& v = table.at(key);
  return v.is_string() ? v.get<std::string>() : v.at("other").get<std::string>();
}

std::vector<fs::path> files_named(const fs::path& root, const std::string& name) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == name) out.push_back(it->path());
  }
  return out;
}

bool machine_has_battery() {
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/sys/class/power_supply", ec)) {
    std::ifstream type(e.path() / "type");
    std::string t;
    std::getline(type, t);
    if (t == "Battery") return true;
  }
  return false;
}

fs::path artifacts_dir() {
  fs::path dir = fs::path(KV_BINARY_DIR) / "artifacts" / "e2e_app";
  fs::create_directories(dir);
  return dir;
}

// Visible texts that carry English words: every text node the user can see (and the shown value
// of each list) with a run of four unaccented Latin letters that is not one of the names that
// stay as they are (arguments[0]). In the pseudo-locale every translated text is accented.
constexpr const char* kVisibleEnglish = R"JS(
  const kept = new Set(arguments[0]);
  const out = new Set();
  const judge = (text) => {
    for (const word of text.match(/[A-Za-z]{4,}/g) || []) if (!kept.has(word)) out.add(text.trim());
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    const el = n.parentElement;
    if (!n.textContent.trim() || !el || el.closest('option, script, style')) continue;
    const style = getComputedStyle(el);
    if (!el.getClientRects().length || style.visibility === 'hidden') continue;
    judge(n.textContent);
  }
  for (const s of document.querySelectorAll('select')) if (s.selectedOptions[0]) judge(s.selectedOptions[0].text);
  return [...out];
)JS";

// Keys look like "app.now.title": a prefix, then at least two dotted parts.
constexpr const char* kRawKeys = R"JS(
  const re = /\b(?:shell|app)\.[a-z][A-Za-z0-9]*(?:\.[A-Za-z0-9]+)+/;
  const texts = [document.body.innerText, document.title];
  for (const el of document.querySelectorAll('*'))
    for (const a of ['aria-label', 'title', 'placeholder']) { const v = el.getAttribute(a); if (v) texts.push(v); }
  return texts.filter((t) => re.test(t)).map((t) => t.match(re)[0]);
)JS";

struct Launch {
  std::string binary = KALVORA_BINARY;   // Kalvora-test for a run against the loopback services
  std::string fake_battery = "default";  // value of TOLVIK_FAKE_BATTERY, empty for the real battery
  std::string language = "en";           // the system's language
  std::vector<std::pair<std::string, std::string>> env;
  bool autohide = false;  // true: a focus loss after consent hides the window, as for a user

  Launch battery(std::string v) const {
    Launch l = *this;
    l.fake_battery = std::move(v);
    return l;
  }
  Launch test_build() const {
    Launch l = *this;
    l.binary = KALVORA_TEST_BINARY;
    return l;
  }
  Launch system_language(std::string v) const {
    Launch l = *this;
    l.language = std::move(v);
    return l;
  }
  Launch autohiding() const {
    Launch l = *this;
    l.autohide = true;
    return l;
  }
  Launch with(std::string k, std::string v) const {
    Launch l = *this;
    l.env.emplace_back(std::move(k), std::move(v));
    return l;
  }
};

class KalvoraApp : public ::testing::Test {
 protected:
  void TearDown() override {
    session_.reset();
    display_.reset();
    std::error_code ec;
    if (!dir_.empty()) fs::remove_all(dir_, ec);
  }

  void launch(const Launch& how) {
    dir_ = kvtest::make_temp_dir("kv-app-e2e");
    ASSERT_FALSE(dir_.empty());
    auto display = kvtest::PrivateDisplay::start();
    ASSERT_TRUE(display) << display.error();
    display_ = std::move(*display);
    ::setenv("DISPLAY", display_->name().c_str(), 1);
    start_app(how);
  }

  // Starts the app (again) in the same folders and on the same display.
  void start_app(const Launch& how) {
    kvtest::SessionOptions options;
    options.binary = how.binary;
    options.env = kvtest::private_environment(dir_);
    const std::string posix = how.language == "de" ? "de_DE.UTF-8" : "en_US.UTF-8";
    options.env.insert(options.env.end(), {
                                              {"DISPLAY", display_->name()},
                                              {"GDK_BACKEND", "x11"},
                                              {"LANGUAGE", how.language},
                                              {"LANG", posix},
                                              {"LC_ALL", ""},
                                              {"LC_MESSAGES", ""},
                                              {"TOLVIK_UPDATE_OFF", "1"},
                                              {"TOLVIK_FAKE_BATTERY", how.fake_battery},
                                              {"GTK_MODULES", KV_PAGE_ERROR_PROBE},
                                          });
    if (!how.autohide) options.env.emplace_back("TOLVIK_NO_AUTOHIDE", "1");
    options.env.insert(options.env.end(), how.env.begin(), how.env.end());
    auto session = kvtest::WebDriverSession::start(options);
    ASSERT_TRUE(session) << session.error();
    session_ = std::move(*session);
    ASSERT_TRUE(session_->switch_to_window_where("return location.href.startsWith('kalvora://localhost/')"));
    page_loaded();
  }

  // After every load: the first screen, and the error recorder in place since the document began.
  void page_loaded() {
    ASSERT_TRUE(wait("return !!document.querySelector('main.consent, header.header, .empty')", 15000))
        << "no first screen";
    ASSERT_EQ(run("return window.__kvProbe ? window.__kvProbe.since : null;"), "loading")
        << "the page error recorder was not loaded";
  }

  bool wait(const std::string& script, int timeout_ms = 10000) { return session_->wait_for(script, timeout_ms); }

  Json run(const std::string& script, const Json& args = Json::array()) {
    auto v = session_->execute(script, args);
    EXPECT_TRUE(v) << script << ": " << (session_->last_error() ? session_->last_error()->message : "");
    return v ? *v : Json();
  }

  std::string text(const std::string& selector) {
    Json v = run("const e = document.querySelector(arguments[0]); return e ? e.textContent : null;", {selector});
    return v.is_string() ? v.get<std::string>() : std::string("<none: ") + selector + ">";
  }

  void click(const std::string& selector) {
    ASSERT_EQ(run("const e = document.querySelector(arguments[0]); if (!e) return false; e.click(); return true;",
                  {selector}),
              true)
        << selector;
  }

  // For a click that ends the app: the script returns before the click runs.
  void click_later(const std::string& selector) {
    ASSERT_EQ(run("const e = document.querySelector(arguments[0]); if (!e) return false;"
                  " setTimeout(() => e.click(), 50); return true;",
                  {selector}),
              true)
        << selector;
  }

  bool exists(const std::string& selector) {
    return run("return !!document.querySelector(arguments[0]);", {selector}) == true;
  }

  void agree() {
    ASSERT_TRUE(wait("return !!document.querySelector('main.consent .btn.primary')")) << "no consent screen";
    click(".consent-foot .btn.primary");
    ASSERT_TRUE(wait("return !!document.querySelector('header.header .tab')")) << "no tabs after Agree";
  }

  void select_tab(const std::string& id) {
    click(".tab[data-tab=\"" + id + "\"]");
    ASSERT_TRUE(wait("return document.querySelector('.tab[aria-selected=\"true\"]').dataset.tab === '" + id + "'"));
  }

  // The language list reloads the page on a change.
  void choose_language(const std::string& code) {
    ASSERT_TRUE(wait("return !!document.querySelector('select.select')"));
    run("window.__beforeReload = true;"
        "const s = document.querySelector('select.select'); s.value = arguments[0];"
        "s.dispatchEvent(new Event('change')); return true;",
        {code});
    ASSERT_TRUE(
        wait("return !window.__beforeReload && document.readyState === 'complete' && "
             "!!document.querySelector('.tab')",
             15000))
        << "no reload into " << code;
    page_loaded();
  }

  void expect_clean(const std::string& where) {
    Json keys = run(kRawKeys);
    EXPECT_EQ(keys, Json::array()) << "raw translation keys on " << where;
    Json errors = run("return window.__kvErrors;");
    EXPECT_EQ(errors, Json::array()) << "page errors on " << where;
    // One digit system per screen: the Arabic texts write Latin digits, so must the figures.
    Json mixed =
        run("const t = document.body.innerText;"
            " return /[0-9]/.test(t) && /[\\u0660-\\u0669\\u06F0-\\u06F9]/.test(t);");
    EXPECT_EQ(mixed, false) << "two digit systems on " << where;
  }

  void visit_all_tabs() {
    for (const char* tab : {"battery", "history", "settings"}) {
      select_tab(tab);
      ASSERT_TRUE(wait("return !document.querySelector('[aria-busy=\"true\"]')")) << tab << " still loading";
      expect_clean(tab);
    }
  }

  // Nothing scrolls sideways: neither the document nor any scrolling box inside it (the main
  // area, the consent text, a dialog).
  void expect_no_sideways_scroll(const std::string& where) {
    Json wide =
        run("const out = [];"
            "for (const el of [document.documentElement, ...document.querySelectorAll('*')]) {"
            "  const s = getComputedStyle(el);"
            "  const scrolls = el === document.documentElement || /(auto|scroll)/.test(s.overflowX);"
            "  if (scrolls && el.scrollWidth > el.clientWidth + 1) out.push(el.className || el.tagName);"
            "} return out;");
    EXPECT_EQ(wide, Json::array()) << "sideways scrolling on " << where;
  }

  void screenshot(const std::string& name) {
    expect_no_sideways_scroll(name);
    auto path = artifacts_dir() / (name + ".png");
    auto taken = display_->screenshot(path.string());
    EXPECT_TRUE(taken) << taken.error();
  }

  std::string dir_;
  std::unique_ptr<kvtest::PrivateDisplay> display_;
  std::unique_ptr<kvtest::WebDriverSession> session_;
};

#define LAUNCH(...)                               \
  do {                                            \
    launch(__VA_ARGS__);                          \
    if (HasFatalFailure() || IsSkipped()) return; \
  } while (0)

TEST_F(KalvoraApp, FirstStartShowsTheConsentScreenInTheSystemLanguage) {
  LAUNCH(Launch{}.system_language("de"));
  const Json de = table("de");
  EXPECT_EQ(text("main.consent h1"), text_of(de, "shell.consent.title"));
  EXPECT_EQ(run("return document.documentElement.lang;"), "de");
  EXPECT_EQ(text(".consent-foot .btn.primary"), text_of(de, "shell.consent.agree"));
  EXPECT_EQ(run("return document.activeElement.classList.contains('primary');"), true);
  EXPECT_EQ(run("return document.querySelectorAll('.consent-text p').length;"), 6);
  expect_clean("the consent screen");
}

TEST_F(KalvoraApp, DeclineEndsTheAppAndStoresNothing) {
  LAUNCH(Launch{});
  click_later(".consent-foot .btn:not(.primary)");
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = session_->window_handles().empty();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(ended) << "the app is still running";
  EXPECT_TRUE(files_named(dir_, "consent.json").empty());
  EXPECT_TRUE(files_named(dir_, "consent.bak.json").empty());
  for (const auto& settings : files_named(dir_, "settings.json")) {
    Json s = read_json(settings);
    if (!s.is_object()) continue;
    for (auto it = s.begin(); it != s.end(); ++it) EXPECT_NE(it.key().rfind("shell.consent", 0), 0u) << it.key();
  }
}

TEST_F(KalvoraApp, AgreeStoresTheConsentAndShowsTheTabs) {
  LAUNCH(Launch{});
  const Json en = table("en");
  agree();
  EXPECT_EQ(run("return [...document.querySelectorAll('.tab')].map((t) => t.dataset.tab);"),
            Json::array({"battery", "history", "settings"}));
  EXPECT_EQ(text(".header-title"), "Kalvora");
  auto stored = files_named(dir_, "consent.json");
  ASSERT_EQ(stored.size(), 1u);
  Json consent = read_json(stored[0]);
  EXPECT_EQ(consent["version"], 2);
  EXPECT_EQ(consent["locale"], "en");
  std::string words = consent.value("text", "");
  EXPECT_EQ(words.substr(0, words.find('\n')), text_of(en, "shell.consent.title"));
  EXPECT_NE(words.find("[" + text_of(en, "shell.consent.agree") + "] [" + text_of(en, "shell.consent.decline") + "]"),
            std::string::npos);
  visit_all_tabs();
}

struct BatteryCase {
  const char* fake;
  const char* figure;
  const char* grade;  // nullptr: no grade badge
  bool over_note;
  bool worn_notice;
  bool no_battery;
};

class BatteryViews : public KalvoraApp, public ::testing::WithParamInterface<BatteryCase> {};

TEST_P(BatteryViews, ShowTheSampleOrRealBattery) {
  const BatteryCase c = GetParam();
  if (c.no_battery && machine_has_battery()) GTEST_SKIP() << "this machine has a real battery";
  LAUNCH(Launch{}.battery(c.fake));
  agree();
  if (c.no_battery) {
    ASSERT_TRUE(wait("return !!document.querySelector('.view .empty .btn')")) << "no no-battery box";
    EXPECT_EQ(text(".view .empty-title"), text_of(table("en"), "app.noBattery.title"));
    EXPECT_FALSE(exists(".sample-note"));
  } else {
    ASSERT_TRUE(wait("return !!document.querySelector('.hero-figure')")) << "no reading";
    EXPECT_EQ(text(".hero-figure"), c.figure);
    EXPECT_EQ(run("const g = document.querySelector('.hero .grade'); return g ? g.className : null;"),
              std::string("grade ") + c.grade);
    EXPECT_EQ(exists(".hero .hero-note") && text(".hero .hero-note").find("103") == std::string::npos &&
                  text(".hero .hero-note").find("102") != std::string::npos,
              c.over_note);
    EXPECT_EQ(exists(".notice[role=\"note\"]"), c.worn_notice);
    EXPECT_NE(text(".sample-note").find("TOLVIK_FAKE_BATTERY"), std::string::npos);
  }
  expect_clean(std::string("the Battery tab with ") + (c.fake[0] ? c.fake : "the real battery"));
}

INSTANTIATE_TEST_SUITE_P(Samples, BatteryViews,
                         ::testing::Values(BatteryCase{"default", "92%", "good", false, false, false},
                                           BatteryCase{"worn", "54%", "worn", false, true, false},
                                           BatteryCase{"over", "100%", "good", true, false, false},
                                           BatteryCase{"", "", nullptr, false, false, true}),
                         [](const auto& info) { return std::string(info.param.fake[0] ? info.param.fake : "none"); });

TEST_F(KalvoraApp, HistoryShowsBarsAndASampleReport) {
  LAUNCH(Launch{});
  agree();
  // The sample history is built from the latest reading: without one it is empty.
  ASSERT_TRUE(wait("return !!document.querySelector('.hero-figure')")) << "no reading";
  // The sample history spans 301 days up to today, so 10 or 11 calendar months: one bar for each.
  // Its dates follow the native side's clock, which may pass midnight around the page's own call,
  // so the months are counted before and after it.
  const std::string months_script =
      "const done = arguments[arguments.length - 1];"
      "window.__KV__.invoke('get_history', {}).then((h) => done(new Set(h.readings.map((r) => r.date.slice(0, "
      "7))).size),"
      " (e) => done(-1));";
  auto months_before = session_->execute_async(months_script);
  select_tab("history");
  ASSERT_TRUE(wait("return document.querySelectorAll('.bars .bar-row').length > 0")) << "no history bars";
  EXPECT_EQ(run("return document.querySelectorAll('.bars').length;"), 1);
  Json bars = run("return document.querySelectorAll('.bars .bar-row').length;");
  auto months_after = session_->execute_async(months_script);
  ASSERT_TRUE(months_before && months_after);
  EXPECT_GE(months_after->get<int>(), 10);
  EXPECT_TRUE(bars == std::min(months_before->get<int>(), 12) || bars == std::min(months_after->get<int>(), 12))
      << bars << " bars for " << *months_before << " or " << *months_after << " months";
  click(".view > .group:last-child .btn");
  ASSERT_TRUE(wait("return document.querySelectorAll('.bars').length === 2", 20000)) << "no report";
  EXPECT_GT(run("return document.querySelectorAll('.bars')[1].querySelectorAll('.bar-row').length;").get<int>(), 0);
  EXPECT_EQ(text(".toast span"), text_of(table("en"), "app.report.updated"));
  expect_clean("the History tab");
}

TEST_F(KalvoraApp, SettingsSwitchesAndLanguageStayOnSettings) {
  LAUNCH(Launch{});
  agree();
  select_tab("settings");
  ASSERT_TRUE(wait("return document.querySelectorAll('.view .group').length === 4"));

  // The 80 % notification, stored by the native side.
  click(".view .group:first-child .switch");
  bool stored = false;
  for (int i = 0; i < 100 && !stored; ++i) {
    for (const auto& f : files_named(dir_, "settings.json")) stored = stored || read_json(f).value("notifyAt80", false);
    if (!stored) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_TRUE(stored) << "notifyAt80 not saved";

  // Autostart: the switch flips at once; the native side answers after its file writes (each
  // flushed to disk, which takes seconds on a busy machine) with the autostart event.
  const std::string autostart = ".view .group:nth-child(2) .switch";
  EXPECT_EQ(run("return document.querySelector(arguments[0]).getAttribute('aria-checked');", {autostart}), "true");
  ASSERT_TRUE(
      session_->execute_async("const done = arguments[arguments.length - 1];"
                              "window.__KV__.listen('tolvik://autostart', (e) => { window.__autostartEvent = "
                              "e.payload; }).then(() => done(true));"));
  click(autostart);
  EXPECT_TRUE(wait("return window.__autostartEvent === false", 30000)) << "no autostart answer";
  auto info = session_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__KV__.invoke('plugin:tolvik|info', {}).then(done, (e) => done({error: String(e)}));");
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)["autostart"], false) << info->dump();
  EXPECT_EQ((*info)["autostartState"], "off") << info->dump();
  EXPECT_EQ(run("return document.querySelector(arguments[0]).getAttribute('aria-checked');", {autostart}), "false");

  choose_language("ar");
  EXPECT_EQ(run("return document.documentElement.dir;"), "rtl");
  EXPECT_EQ(run("return document.documentElement.lang;"), "ar");
  EXPECT_EQ(run("return document.querySelector('.tab[aria-selected=\"true\"]').dataset.tab;"), "settings");
  EXPECT_EQ(run("return location.hash;"), "");
  // Mirrored: the app name sits right of the tabs.
  EXPECT_EQ(run("return document.querySelector('.header-title').getBoundingClientRect().left >"
                " document.querySelector('.tabs').getBoundingClientRect().left;"),
            true);
  expect_clean("Settings in Arabic");
  visit_all_tabs();
}

// Real pointer clicks on the real window after consent: the page's own select list opens a popup
// with a grab, which is no focus loss of the app; a click into another program's window is one.
TEST_F(KalvoraApp, OwnPopupsKeepTheWindowShownAndAnotherProgramHidesIt) {
  LAUNCH(Launch{}.autohiding());
  agree();
  select_tab("settings");
  ASSERT_TRUE(wait("return !!document.querySelector('select.select')"));
  const unsigned long app = display_->app_window();
  ASSERT_TRUE(app);
  // A panel of the tray: the window manager is offered everything but maximise.
  EXPECT_EQ(display_->motif_functions(app), 1L | 16L);

  Json at =
      run("const r = document.querySelector('select.select').getBoundingClientRect();"
          " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];");
  auto [x0, y0] = display_->window_origin();
  const int windows_before = display_->shown_window_count();
  auto clicked = display_->click_at(x0 + at[0].get<int>(), y0 + at[1].get<int>());
  ASSERT_TRUE(clicked) << clicked.error();
  bool popup = false;
  for (int i = 0; i < 100 && !popup && display_->is_shown(app); ++i) {
    popup = display_->shown_window_count() > windows_before;
    if (!popup) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(display_->is_shown(app)) << "the window hid when its own list opened";
  ASSERT_TRUE(popup) << "the language list did not open";
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(display_->is_shown(app)) << "the window hid when its own list opened";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  auto pressed = display_->press_key("Escape");
  ASSERT_TRUE(pressed) << pressed.error();
  for (int i = 0; i < 100 && display_->shown_window_count() > windows_before; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(display_->is_shown(app)) << "the window hid when its own list closed";

  auto other = kvtest::OtherProgramWindow::open(display_->name(), 10, 10, 200, 120);
  ASSERT_TRUE(other);
  clicked = display_->click_at(100, 60);
  ASSERT_TRUE(clicked) << clicked.error();
  bool hidden = false;
  for (int i = 0; i < 250 && !hidden; ++i) {
    hidden = !display_->is_shown(app);
    if (!hidden) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(other->has_focus());
  EXPECT_TRUE(hidden) << "a click into another program left the window shown";
}

// A page of another origin, on loopback.
struct ForeignSite {
  httplib::Server server;
  std::thread serving;
  int port = 0;
  ForeignSite() {
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content("<!doctype html><title>remote</title><a href='/x'>x</a>", "text/html");
    });
    port = server.bind_to_any_port("127.0.0.1");
    serving = std::thread([this] { server.listen_after_bind(); });
  }
  ~ForeignSite() {
    server.stop();
    serving.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/"; }
};

// Window "main" shows only the app: a page script cannot send it elsewhere, and a foreign page
// (forced into a blank window of the driver) gets no answer from any command, the app's own
// included, even when it posts to the channel itself and claims the app's origin.
TEST_F(KalvoraApp, MainStaysOnTheAppAndForeignPagesGetNoAnswer) {
  LAUNCH(Launch{});
  agree();
  ForeignSite foreign;
  ASSERT_GT(foreign.port, 0);
  run("location.href = arguments[0]; return true;", {foreign.url()});
  run("window.open(arguments[0]); return true;", {foreign.url()});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(run("return location.href;"), "kalvora://localhost/index.html");
  auto state = session_->execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.__KV__.invoke('get_state', {}).then(() => done(true), () => done(false));");
  EXPECT_EQ(state, Json(true));

  auto blank = session_->new_window();
  ASSERT_TRUE(blank);
  ASSERT_TRUE(session_->switch_to_window(*blank));
  ASSERT_TRUE(session_->navigate(foreign.url()))
      << (session_->last_error() ? session_->last_error()->message : "") << " " << *blank;
  ASSERT_TRUE(wait("return document.title === 'remote'"));
  EXPECT_EQ(run("return typeof window.__KV__;"), "undefined");
  for (const char* cmd : {"get_state", "get_history", "refresh", "run_report", "plugin:tolvik|info",
                          "plugin:tolvik|open_url", "plugin:event|listen"}) {
    Json message = {{"cmd", cmd}, {"args", {{"event", "battery://state"}}}, {"origin", "kalvora://localhost"}};
    auto answer = session_->execute_async(
        "const done = arguments[arguments.length - 1];"
        "window.webkit.messageHandlers.kv.postMessage(arguments[0])"
        "  .then((r) => done(JSON.parse(r)), (e) => done({error: String(e)}));",
        Json::array({message.dump()}));
    ASSERT_TRUE(answer) << cmd;
    EXPECT_EQ(*answer, (Json{{"ok", false}, {"error", std::string("Command ") + cmd + " not allowed by ACL"}})) << cmd;
  }
}

// A link dragged from another program and dropped on the window leaves it on the app's page.
TEST_F(KalvoraApp, ADroppedLinkLeavesMainOnTheApp) {
  LAUNCH(Launch{});
  agree();
  ASSERT_TRUE(display_->wait_for_window(10000));
  ForeignSite foreign;
  ASSERT_GT(foreign.port, 0);
  auto [x0, y0] = display_->window_origin();
  auto outcome = kvtest::drop_link(display_->name(), display_->app_window(), x0 + 150, y0 + 250, foreign.url());
  EXPECT_FALSE(outcome.accepted) << "the window took the drop";
  EXPECT_FALSE(outcome.data_asked) << "the window asked for the dropped link";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(run("return location.href;"), "kalvora://localhost/index.html");
  EXPECT_TRUE(exists("header.header .tab"));
}

// A right click anywhere on the page opens no browser menu (Back, Reload...).
TEST_F(KalvoraApp, RightClickOpensNoBrowserMenu) {
  LAUNCH(Launch{});
  agree();
  ASSERT_TRUE(display_->wait_for_window(10000));
  ASSERT_TRUE(wait("return !!document.querySelector('.hero-figure')"));
  auto [x0, y0] = display_->window_origin();
  const int windows_before = display_->shown_window_count();
  for (const char* selector : {".hero-figure", "header.header"}) {
    Json at =
        run("const r = document.querySelector(arguments[0]).getBoundingClientRect();"
            " return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];",
            {selector});
    auto clicked = display_->click_at(x0 + at[0].get<int>(), y0 + at[1].get<int>(), 3);
    ASSERT_TRUE(clicked) << clicked.error();
    for (int i = 0; i < 25; ++i) {
      ASSERT_EQ(display_->shown_window_count(), windows_before) << "a menu opened on " << selector;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  EXPECT_EQ(run("return location.href;"), "kalvora://localhost/index.html");
}

// The tray icon of a consented start shows the charge, whichever comes first: the first reading
// or the icon's add on a slow tray host. Several starts, each on the same private bus and host.
TEST_F(KalvoraApp, TrayTooltipShowsTheChargeInEveryConsentedStart) {
  GTestDBus* bus = g_test_dbus_new(G_TEST_DBUS_NONE);
  g_test_dbus_up(bus);
  struct Down {
    GTestDBus* bus;
    ~Down() {
      g_test_dbus_down(bus);
      g_object_unref(bus);
    }
  } down{bus};
  const std::string address = g_test_dbus_get_bus_address(bus);
  kv_test::FakeWatcher watcher;
  ASSERT_TRUE(watcher.own());
  // A host that takes its time with the add: the first reading comes while the icon waits.
  watcher.set_register_delay(std::chrono::milliseconds(1000));
  const Launch how = Launch{}.with("DBUS_SESSION_BUS_ADDRESS", address);
  LAUNCH(how);
  agree();
  for (int start = 0; start < 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    if (start > 0) {
      session_.reset();
      // The next copy would hand over to this one while it is still ending.
      ASSERT_TRUE(watcher.wait_for_items(0, std::chrono::seconds(20))) << "the app did not end";
      start_app(how);
      if (HasFatalFailure()) return;
      ASSERT_TRUE(exists("header.header")) << "not a consented start";
    }
    ASSERT_TRUE(watcher.wait_for_items(1, std::chrono::seconds(15))) << "no tray icon";
    const std::string service = watcher.items().at(0);
    std::optional<std::string> tip;
    EXPECT_TRUE(kv_test::FakeWatcher::eventually(
        [&] {
          tip = watcher.tooltip_title(service);
          return tip && tip->rfind("Battery ", 0) == 0;
        },
        std::chrono::seconds(10)))
        << "the tooltip stays " << tip.value_or("<none>");
  }
}

TEST_F(KalvoraApp, GermanUsesGermanNumbers) {
  LAUNCH(Launch{}.system_language("de"));
  agree();
  ASSERT_TRUE(wait("return !!document.querySelector('.hero-figure')"));
  EXPECT_EQ(text(".hero-figure"), "92\u00a0%");
  EXPECT_NE(text(".hero-caption").find("48,2"), std::string::npos) << text(".hero-caption");
  visit_all_tabs();
}

TEST_F(KalvoraApp, PseudoLocaleShowsPseudoTextWithoutRawKeys) {
  LAUNCH(Launch{}.with("TOLVIK_PSEUDO_LOCALE", "1"));
  agree();
  select_tab("settings");
  choose_language("en-XA");
  Json labels = run("return [...document.querySelectorAll('.tab')].map((t) => t.textContent);");
  ASSERT_EQ(labels.size(), 3u);
  for (const auto& l : labels) {
    std::string s = l.get<std::string>();
    EXPECT_TRUE(s.size() > 2 && s.front() == '[' && s.back() == ']') << s;
  }
  // Names that no table translates: the product, the sample battery, the environment variable
  // of the sample note and the language names of the list.
  const Json kept = {"Kalvora",   "TOLVIK",    "FAKE",       "BATTERY", "Sample",   "Deutsch", "English",
                     "Bahasa",    "Indonesia", "Nederlands", "Polski",  "Italiano", "Español", "Français",
                     "Português", "Brasil",    "Svenska",    "Türkçe",  "Tiếng",    "Pseudo"};
  for (const char* tab : {"battery", "history", "settings"}) {
    select_tab(tab);
    ASSERT_TRUE(wait("return !document.querySelector('[aria-busy=\"true\"]')")) << tab << " still loading";
    EXPECT_EQ(run(kVisibleEnglish, Json::array({kept})), Json::array()) << "English on the " << tab << " tab";
    expect_clean(tab);
  }
  // The dialog of Stop sharing, then the toast of a failed Open software manager.
  click(".view .btn.danger-ghost");
  ASSERT_TRUE(wait("return !!document.querySelector('.dialog')"));
  EXPECT_EQ(run(kVisibleEnglish, Json::array({kept})), Json::array()) << "English in the Stop sharing dialog";
  for (const char* manager : {"/usr/bin/gnome-software", "/usr/bin/plasma-discover"})
    if (fs::exists(manager)) return;  // the button would open it
  click(".dialog-actions .btn:nth-child(2)");
  ASSERT_TRUE(wait("return !!document.querySelector('.toast')"));
  EXPECT_EQ(run(kVisibleEnglish, Json::array({kept})), Json::array()) << "English in the toast";
}

TEST_F(KalvoraApp, DarkModeAndTheSmallestWindow) {
  LAUNCH(Launch{}.with("GTK_THEME", "Adwaita:dark").with("WEBKIT_DISABLE_COMPOSITING_MODE", "1"));
  ASSERT_TRUE(display_->wait_for_window(10000));
  EXPECT_EQ(run("return matchMedia('(prefers-color-scheme: dark)').matches;"), true);
  EXPECT_EQ(run("return getComputedStyle(document.documentElement).getPropertyValue('--bg').trim();"), "#1B1A18");

  ASSERT_TRUE(display_->resize_window(360, 480, 5000)) << "window stays " << display_->window_size().first;
  ASSERT_TRUE(wait("return innerWidth === 360 && innerHeight === 480"));
  EXPECT_EQ(run("const b = document.querySelector('.consent-foot').getBoundingClientRect();"
                " return b.bottom <= innerHeight && b.top > 0;"),
            true)
      << "consent buttons out of view";
  screenshot("consent-dark-360x480");
  agree();
  ASSERT_TRUE(wait("return !!document.querySelector('.hero-figure')"));
  EXPECT_EQ(run("return document.documentElement.scrollWidth <= innerWidth;"), true);
  screenshot("battery-dark-360x480");
  select_tab("settings");
  ASSERT_TRUE(wait("return document.querySelectorAll('.view .group').length === 4"));
  screenshot("settings-dark-360x480");

  ASSERT_TRUE(display_->resize_window(400, 600, 5000));
  select_tab("history");
  ASSERT_TRUE(wait("return !!document.querySelector('.bars')"));
  screenshot("history-dark-400x600");
  expect_clean("dark mode");
}

// The loopback fake of the analytics service on the test build's ingest port: what the shell
// records while the user goes through the consent screen, Settings and Quit.
class AnalyticsService {
 public:
  AnalyticsService() {
    server_.server().Post("/batch/", [](const httplib::Request&, httplib::Response& res) { res.status = 200; });
    started_ = server_.start(47801);
  }
  bool started() const { return started_; }
  std::vector<Json> events() const {
    std::vector<Json> out;
    for (const auto& r : server_.requests()) {
      Json body = Json::parse(r.body, nullptr, false);
      if (body.is_object() && body["batch"].is_array())
        for (const auto& e : body["batch"]) out.push_back(e);
    }
    return out;
  }
  std::optional<Json> named(const std::string& name) const {
    for (const auto& e : events())
      if (e["event"] == name) return e;
    return std::nullopt;
  }
  bool eventually_has(const std::string& name, int timeout_ms = 15000) const {
    for (int waited = 0; waited < timeout_ms; waited += 50) {
      if (named(name)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return named(name).has_value();
  }

 private:
  kvtest::TlsServer server_;
  bool started_ = false;
};

TEST_F(KalvoraApp, ConsentSettingsAndQuitReachTheAnalyticsService) {
  AnalyticsService service;
  ASSERT_TRUE(service.started());
  LAUNCH(Launch{}.test_build());
  // The page reports the consent screen; the event wakes the sender at once.
  ASSERT_TRUE(service.eventually_has("consent_shown"));
  agree();
  ASSERT_TRUE(service.eventually_has("consent_accepted"));
  Json accepted = service.named("consent_accepted")->at("properties");
  EXPECT_TRUE(accepted["seconds_on_screen"].is_number_unsigned()) << accepted.dump();
  EXPECT_EQ(accepted["$set"]["consented"], true);
  EXPECT_EQ(accepted["app_id"], "kalvora");

  select_tab("settings");
  choose_language("de");
  std::string quit_label = text_of(table("de"), "shell.settings.quitButton");
  quit_label.replace(quit_label.find("{app}"), 5, "Kalvora");
  ASSERT_EQ(run("const b = [...document.querySelectorAll('.view button')].find((e) => e.textContent.trim() === "
                "arguments[0]);"
                " if (!b) return false; setTimeout(() => b.click(), 50); return true;",
                {quit_label}),
            true);
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = session_->window_handles().empty();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended) << "the app is still running";
  ASSERT_TRUE(service.eventually_has("app_exited", 5000));

  auto opened = service.named("window_opened");
  ASSERT_TRUE(opened);
  EXPECT_EQ((*opened)["properties"]["source"], "launch");
  auto language = service.named("language_changed");
  ASSERT_TRUE(language);
  EXPECT_EQ(language->at("properties")["from"], "en");
  EXPECT_EQ(language->at("properties")["to"], "de");
  auto quit = service.named("app_quit");
  ASSERT_TRUE(quit);
  EXPECT_EQ(quit->at("properties")["source"], "settings");
  EXPECT_EQ(quit->at("properties")["ui_language"], "de");
  // Oldest first: the quit is recorded before the exit.
  std::vector<std::string> order;
  for (const auto& e : service.events()) order.push_back(e["event"]);
  auto at = [&](const char* name) { return std::find(order.begin(), order.end(), name) - order.begin(); };
  EXPECT_LT(at("consent_shown"), at("consent_accepted"));
  EXPECT_LT(at("language_changed"), at("app_quit"));
  EXPECT_LT(at("app_quit"), at("app_exited"));
}

TEST_F(KalvoraApp, DeclineReachesTheAnalyticsServiceBeforeTheAppEnds) {
  AnalyticsService service;
  ASSERT_TRUE(service.started());
  LAUNCH(Launch{}.test_build());
  ASSERT_TRUE(service.eventually_has("consent_shown"));
  click_later(".consent-foot .btn:not(.primary)");
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    ended = session_->window_handles().empty();
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(ended) << "the app is still running";
  ASSERT_TRUE(service.eventually_has("consent_declined", 5000));
  auto declined = service.named("consent_declined");
  EXPECT_TRUE(declined->at("properties")["seconds_on_screen"].is_number_unsigned());
  EXPECT_TRUE(files_named(dir_, "consent.json").empty());
}

// Each script of the page's languages is drawn with a real face of this machine, not with
// empty boxes: the page's own text in the page's own font list for that language differs, pixel
// for pixel, from the same text with every letter replaced by a code point no font has (which is
// all boxes, as a missing face would be), and from no text at all.
TEST_F(KalvoraApp, EveryScriptIsDrawnWithARealFace) {
  LAUNCH(Launch{});
  ASSERT_TRUE(display_->wait_for_window(10000));
  // A box above the page at its top left corner, in the page's --font, black on white.
  const char* kProbe = R"JS(
    let p = document.getElementById("font-probe");
    if (!p) {
      p = document.createElement("div");
      p.id = "font-probe";
      p.style.cssText = "position:fixed;left:0;top:0;width:360px;height:48px;z-index:2147483647;" +
        "background:#fff;color:#000;font:400 28px/48px var(--font);white-space:nowrap;overflow:hidden";
      document.body.appendChild(p);
    }
    document.documentElement.lang = arguments[0];
    document.documentElement.dir = arguments[0] === "ar" ? "rtl" : "ltr";
    p.textContent = arguments[1];
    const r = p.getBoundingClientRect();
    return [Math.round(r.left * devicePixelRatio), Math.round(r.top * devicePixelRatio),
            Math.round(r.width * devicePixelRatio), Math.round(r.height * devicePixelRatio)];
  )JS";
  // The probe's pixels once they show the new text: the picture reaches the screen some frames
  // after the change, so the crop is taken again until it differs from the last one (or 3 s
  // passed, when the two are alike, which the checks below then report).
  std::string last;
  auto draw = [&](const std::string& lang, const std::string& text) {
    Json rect = run(kProbe, {lang, text});
    if (!rect.is_array() || rect.size() != 4) return std::string();
    const int x = rect[0], y = rect[1], w = rect[2], h = rect[3];
    std::string crop;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    do {
      int width = 0, height = 0;
      std::string raw = display_->settled_pixels(&width, &height);
      const std::size_t stride = static_cast<std::size_t>(width) * 3 + 1;
      crop.clear();
      for (int row = y; row < y + h && row < height && !raw.empty(); ++row)
        crop += raw.substr(row * stride + 1 + static_cast<std::size_t>(x) * 3, static_cast<std::size_t>(w) * 3);
    } while (crop == last && std::chrono::steady_clock::now() < until);
    last = crop;
    return crop;
  };
  // Every code point but a blank becomes U+0378, which no font has.
  auto boxes = [](const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
      unsigned char c = static_cast<unsigned char>(text[i]);
      std::size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
      out += c == ' ' ? std::string(" ") : std::string("\xCD\xB8");
      i += len;
    }
    return out;
  };
  for (const char* lang : {"en", "uk", "vi", "ar", "hi", "th", "ja", "ko", "zh-Hans", "zh-Hant"}) {
    SCOPED_TRACE(lang);
    Json table = read_json(fs::path(KV_SOURCE_DIR) / "ui" / "i18n" / (std::string(lang) + ".json"));
    ASSERT_TRUE(table.is_object() && table.contains("app.now.title"));
    const std::string sample =
        table["app.tabs.battery"].get<std::string>() + " " + table["app.now.title"].get<std::string>();
    const std::string drawn = draw(lang, sample);
    ASSERT_FALSE(drawn.empty());
    screenshot(std::string("script-") + lang);
    EXPECT_TRUE(drawn != draw(lang, boxes(sample))) << "drawn as empty boxes: " << sample;
    EXPECT_TRUE(drawn != draw(lang, "")) << "nothing drawn: " << sample;
  }
}

}  // namespace
