// The page shell's flow on the real page: boot, fatal and consent screens, tabs, the Settings
// tab, the language change and the web analytics start.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertClean, FakeNative, pageSuite, readTable, shellInfo, waitFor } from "./harness.mjs";

const en = readTable("en");

const suite = pageSuite();

const selectedTab = (page) => page.getAttribute('.tab[aria-selected="true"]', "data-tab");

test("a failing info shows the fatal screen in English and still calls ready", async () => {
  const native = new FakeNative({
    info: () => {
      throw new Error("bridge down");
    },
  });
  const s = await suite.open({ native });
  await s.page.waitForSelector(".empty .empty-title");
  assert.equal(await s.page.textContent(".empty-title"), en["shell.fatal.title"]);
  assert.equal(await s.page.textContent(".empty p"), en["shell.fatal.body"].replace("{error}", "bridge down"));
  await waitFor(() => native.called("ready").length === 1, "ready");
  await assertClean(assert, s);
  await s.close();
});

test("consent screen: text, focus, links, a failed then a successful Agree", async () => {
  const native = new FakeNative();
  native.info = shellInfo({ consent: null });
  let fail = true;
  native.handlers.accept_consent = () => {
    if (fail) throw new Error("disk full");
    native.info = shellInfo();
    return native.info;
  };
  native.handlers.open_url = () => null;
  const s = await suite.open({ native });
  const { page } = s;
  await page.waitForSelector("main.consent");
  await waitFor(() => native.called("ready").length === 1, "ready");
  assert.equal(native.tracked("consent_shown").length, 1);
  assert.deepEqual(native.tracked("consent_shown")[0].args.props, {});
  assert.equal(await page.evaluate(() => document.activeElement.textContent), en["shell.consent.agree"]);
  assert.equal(await page.getAttribute(".consent-text", "role"), "document");
  assert.equal(await page.getAttribute(".consent-text", "tabindex"), "0");
  assert.equal(await page.locator(".consent-text p").count(), 6);
  assert.deepEqual(await page.locator(".consent-foot button").allTextContents(), [
    en["shell.consent.agree"],
    en["shell.consent.decline"],
  ]);

  await page.click(`.consent-text button.link >> text=${en["shell.consent.terms"]}`);
  await waitFor(() => native.called("open_url").length === 1, "open_url");
  assert.deepEqual(native.called("open_url")[0].args, { url: "https://kalvora.example/terms/" });

  await page.click(".consent-foot .btn.primary");
  await page.waitForSelector(".toast");
  assert.equal(await page.textContent(".toast span"), en["shell.consent.saveFailed"].replace("{error}", "disk full"));
  assert.equal(await page.locator("main.consent").count(), 1);
  assert.equal(await page.isEnabled(".consent-foot .btn.primary"), true);

  fail = false;
  await page.click(".consent-foot .btn.primary");
  await page.waitForSelector("header.header");
  const args = native.called("accept_consent")[1].args;
  assert.equal(args.autostart, true);
  assert.equal(args.locale, "en");
  const lines = args.consentText.split("\n");
  assert.equal(lines.length, 8);
  assert.equal(lines[0], en["shell.consent.title"]);
  assert.equal(lines[1], en["shell.consent.p1"].replaceAll("{app}", "Kalvora"));
  assert.ok(lines[6].includes(en["shell.consent.terms"]) && lines[6].includes(en["shell.consent.privacy"]));
  assert.equal(lines[7], `[${en["shell.consent.agree"]}] [${en["shell.consent.decline"]}]`);
  for (const line of lines) assert.doesNotMatch(line, /\s{2}|[{}]|^\s|\s$/);
  await assertClean(assert, s);
  await s.close();
});

test("Decline asks the native side to end the app and stores nothing; a failed Decline explains itself", async () => {
  const native = new FakeNative({ decline: () => null });
  native.info = shellInfo({ consent: null });
  const s = await suite.open({ native });
  await s.page.click(`.consent-foot button >> text=${en["shell.consent.decline"]}`);
  await waitFor(() => native.called("decline").length === 1, "decline");
  assert.equal(native.called("accept_consent").length + native.called("set_setting").length, 0);
  assert.equal(await s.page.locator(".toast").count(), 0);

  native.handlers.decline = () => {
    throw new Error("exit refused");
  };
  await s.page.click(`.consent-foot button >> text=${en["shell.consent.decline"]}`);
  await s.page.waitForSelector(".toast");
  assert.equal(await s.page.textContent(".toast span"), "exit refused");
  assert.equal(await s.page.locator("main.consent").count(), 1);
  await s.close();
});

test("Settings links and buttons reach their commands; a failed Quit explains itself", async () => {
  const native = new FakeNative({
    open_url: () => null,
    uninstall: () => null,
    quit: () => {
      throw new Error("still saving");
    },
  });
  const s = await suite.open({ native, hash: "settings" });
  const { page } = s;
  await page.waitForSelector(".group >> nth=3");
  const sharing = page.locator(".group >> nth=2");
  assert.ok((await sharing.textContent()).includes(en["shell.settings.agreedOn"].replace("{date}", "Jan 1, 2026")));

  for (const [label, url] of [
    [en["shell.settings.terms"], "https://kalvora.example/terms/"],
    [en["shell.settings.privacy"], "https://kalvora.example/privacy/"],
  ]) {
    const before = native.called("open_url").length;
    await page.click(`.view button.link >> text=${label}`);
    await waitFor(() => native.called("open_url").length === before + 1, `open_url for ${label}`);
    assert.deepEqual(native.called("open_url")[before].args, { url });
  }

  await page.click(".btn.danger-ghost");
  await page.click(`.dialog button >> text=${en["shell.stop.uninstall"].replace("{app}", "Kalvora")}`);
  await waitFor(() => native.called("uninstall").length === 1, "uninstall");
  assert.deepEqual(native.tracked("stop_sharing_dialog")[0].args.props, { action: "uninstall" });

  await page.click(`.view .btn >> text=${en["shell.settings.quitButton"].replace("{app}", "Kalvora")}`);
  await waitFor(() => native.called("quit").length === 1, "quit");
  await page.waitForSelector(".toast");
  assert.equal(await page.textContent(".toast span"), "still saving");
  await s.close();
});

test("start hash: settings opens Settings and leaves no hash; an unknown one opens the first tab", async () => {
  for (const [hash, expected] of [
    ["settings", "settings"],
    ["history", "history"],
    ["nonsense", "battery"],
  ]) {
    const native = new FakeNative();
    const s = await suite.open({ native, hash });
    await s.page.waitForSelector(".tab");
    assert.equal(await selectedTab(s.page), expected, hash);
    assert.ok(!s.page.url().includes("#"), `no hash left for ${hash}`);
    assert.equal(native.tracked("consent_shown").length, 0);
    await s.close();
  }
});

test("tabs: order, tab_viewed only on a change, and revoked consent brings the consent screen back", async () => {
  const native = new FakeNative();
  const s = await suite.open({ native });
  const { page } = s;
  await page.waitForSelector(".tab");
  assert.equal(await page.textContent(".header-title"), "Kalvora");
  assert.deepEqual(await page.locator(".tab").evaluateAll((b) => b.map((x) => x.dataset.tab)), ["battery", "history", "settings"]);
  assert.deepEqual(await page.locator(".tab").allTextContents(), [en["app.tabs.battery"], en["app.tabs.history"], en["shell.tabs.settings"]]);
  await page.click('.tab[data-tab="battery"]');
  await page.click('.tab[data-tab="history"]');
  await waitFor(() => native.tracked("tab_viewed").length === 1, "tab_viewed");
  assert.deepEqual(native.tracked("tab_viewed")[0].args.props, { tab: "history" });
  assert.equal(await selectedTab(page), "history");

  const infoCalls = native.called("info").length;
  native.info = shellInfo({ consent: null });
  await s.emit("tolvik://consent", false);
  await page.waitForSelector("main.consent");
  assert.ok(native.called("info").length > infoCalls, "info asked again");

  // Consent given in another window only refreshes info; this screen stays until Agree.
  native.info = shellInfo();
  await s.emit("tolvik://consent", true);
  await waitFor(() => native.called("info").length > infoCalls + 1, "info after consent true");
  assert.equal(await page.locator("main.consent").count(), 1);
  await assertClean(assert, s);
  await s.close();
});

test("Settings: group order, switches, autostart event and hint", async () => {
  const native = new FakeNative({
    get_setting: ({ key }) => (key === "notifyAt80" ? true : null),
    set_autostart: ({ enabled }) => !enabled, // the system refuses: reply is the opposite
  });
  native.info = shellInfo({ autostartState: "disabledInWindows", autostart: false });
  const s = await suite.open({ native, hash: "settings" });
  const { page } = s;
  await page.waitForFunction(() => document.querySelectorAll(".view .group").length === 4);
  assert.deepEqual(await page.locator(".view .group-title").allTextContents(), [
    en["app.settings.notifications"],
    en["shell.settings.general"],
    en["shell.settings.sharing"],
    en["shell.settings.about"],
  ]);
  const notify = page.locator(".group >> nth=0 >> .switch");
  assert.equal(await notify.getAttribute("aria-checked"), "true");
  await notify.click();
  await waitFor(() => native.called("set_setting").length === 1, "set_setting");
  assert.deepEqual(native.called("set_setting")[0].args, { key: "notifyAt80", value: false });
  assert.equal(await notify.getAttribute("aria-checked"), "false");

  const general = page.locator(".group >> nth=1");
  assert.ok((await general.textContent()).includes(en["shell.settings.autostart.disabledInWindows"]));
  const auto = general.locator(".switch");
  assert.equal(await auto.getAttribute("aria-checked"), "false");
  await auto.click();
  await waitFor(() => native.called("set_autostart").length === 1, "set_autostart");
  assert.deepEqual(native.called("set_autostart")[0].args, { enabled: true });
  await page.waitForFunction(() => document.querySelectorAll(".switch")[1].getAttribute("aria-checked") === "false");

  const about = page.locator(".group >> nth=3");
  assert.ok((await about.textContent()).includes("Kalvora 0.3.5"));

  // The autostart event is kept, though the shown switch is only redrawn with Settings.
  await s.emit("tolvik://autostart", true);
  assert.equal(await auto.getAttribute("aria-checked"), "false");
  await page.click('.tab[data-tab="battery"]');
  await page.click('.tab[data-tab="settings"]');
  await page.waitForSelector(".group >> nth=1");
  assert.equal(await page.locator(".group >> nth=1 >> .switch").getAttribute("aria-checked"), "true");
  await assertClean(assert, s);
  await s.close();
});

test("sharing status follows the table, is polled every 5 s while shown, and shows outside text as text", async () => {
  const native = new FakeNative();
  const s = await suite.open({ native, hash: "settings", clock: true });
  const { page } = s;
  await page.waitForSelector("#sharing-status");
  const sdk = (over) => ({ integrated: true, state: "off", detail: null, owner: null, deviceId: null, nativeVersion: null, running: false, ...over });
  const cases = [
    [{ integrated: false, state: "sharing" }, en["shell.sharing.notIntegrated"]],
    [{ state: "sharing" }, en["shell.sharing.sharing"].replace("{app}", "Kalvora")],
    [{ state: "starting" }, en["shell.sharing.starting"]],
    [{ state: "waiting" }, en["shell.sharing.waiting"]],
    [{ state: "delegated", owner: "Ovalio" }, en["shell.sharing.delegated"].replace("{owner}", "Ovalio")],
    [{ state: "delegated", owner: "" }, en["shell.sharing.delegated"].replace("{owner}", en["shell.sharing.anotherApp"])],
    [{ state: "delegated", owner: '<img src=x onerror="window.pwned=1">' }, en["shell.sharing.delegated"].replace("{owner}", '<img src=x onerror="window.pwned=1">')],
    [{ state: "error", detail: "Couldn't start sharing yet (timeout)." }, "Couldn't start sharing yet (timeout)."],
    [{ state: "error", detail: "" }, en["shell.sharing.error"]],
    [{ state: "off" }, en["shell.sharing.off"]],
    [{ state: "brand-new-state" }, en["shell.sharing.starting"]],
  ];
  for (const [over, expected] of cases) {
    native.info = shellInfo({ sdk: sdk(over) });
    const before = native.called("info").length;
    await page.clock.runFor(5000);
    await waitFor(() => native.called("info").length > before, "poll");
    await page.waitForFunction((e) => document.getElementById("sharing-status").textContent === e, expected);
  }
  assert.equal(await page.locator("#sharing-status img").count(), 0);
  assert.equal(await page.evaluate(() => window.pwned), undefined);

  await page.click('.tab[data-tab="battery"]');
  const calls = native.called("info").length;
  await page.clock.runFor(20000);
  assert.equal(native.called("info").length, calls, "no poll after leaving Settings");
  await s.close();
});

test("language list: system default first, a change lands back on Settings in the new language", async () => {
  const native = new FakeNative();
  native.info = shellInfo({ systemLocale: "de", languageSetting: "fr" });
  let session;
  native.handlers.set_language = async ({ lang }) => {
    if (lang === "xx") throw new Error("unsupported language");
    native.info = shellInfo({ locale: lang || "de", languageSetting: lang });
    // The native side tells every page before it replies.
    await session.emit("tolvik://language", lang || "de");
    return native.info;
  };
  session = await suite.open({ native, hash: "settings" });
  const { page } = session;
  await page.waitForSelector("select.select");
  const options = await page.locator("select.select option").evaluateAll((os) => os.map((o) => [o.value, o.textContent, o.getAttribute("lang")]));
  assert.equal(options.length, 21);
  assert.deepEqual(options[0], ["", en["shell.settings.language.system"].replace("{language}", "Deutsch"), null]);
  assert.deepEqual(options[1], ["en", "English", "en"]);
  assert.deepEqual(options[2], ["de", "Deutsch", "de"]);
  assert.equal(await page.inputValue("select.select"), "fr");

  await Promise.all([page.waitForEvent("load"), page.selectOption("select.select", "de")]);
  await page.waitForSelector(".tab");
  assert.deepEqual(native.called("set_language")[0].args, { lang: "de" });
  assert.equal(await selectedTab(page), "settings");
  assert.equal(await page.getAttribute("html", "lang"), "de");
  assert.ok(!page.url().includes("#"));

  await Promise.all([page.waitForEvent("load"), page.selectOption("select.select", "")]);
  await page.waitForSelector(".tab");
  assert.deepEqual(native.called("set_language")[1].args, { lang: "" });
  await session.close();
});

test("a refused language change keeps the language, shows why and does not reload", async () => {
  const native = new FakeNative({
    set_language: () => {
      throw new Error("unsupported language");
    },
  });
  const s = await suite.open({ native, hash: "settings" });
  const { page } = s;
  await page.waitForSelector("select.select");
  await page.evaluate(() => (window.__marker = 1));
  await page.selectOption("select.select", "pl");
  await page.waitForSelector(".toast");
  assert.equal(
    await page.textContent(".toast span"),
    en["shell.toggle.failed"].replace("{label}", en["shell.settings.language"]).replace("{error}", "unsupported language"),
  );
  assert.equal(await page.inputValue("select.select"), "");
  assert.equal(await page.evaluate(() => window.__marker), 1);
  assert.ok(!page.url().includes("#"));
  await s.close();
});

test("stop sharing dialog: keep by Escape, open Installed apps, a failure in a toast", async () => {
  const native = new FakeNative({
    open_installed_apps: () => {
      throw new Error("no handler for ms-settings");
    },
  });
  const s = await suite.open({ native, hash: "settings", clock: true });
  const { page } = s;
  await page.waitForSelector(".btn.danger-ghost");
  await page.click(".btn.danger-ghost");
  await page.waitForSelector(".dialog");
  assert.equal(await page.textContent(".dialog h2"), en["shell.stop.title"]);
  assert.equal(await page.locator(".dialog ol.steps li").count(), 2);
  assert.equal(await page.evaluate(() => document.activeElement.textContent), en["shell.stop.keep"]);
  await page.keyboard.press("Escape");
  await waitFor(() => native.tracked("stop_sharing_dialog").length === 1, "track keep");
  assert.deepEqual(native.tracked("stop_sharing_dialog")[0].args.props, { action: "keep" });

  await page.click(".btn.danger-ghost");
  await page.click(`.dialog button >> text=${en["shell.stop.openSettings"]}`);
  await waitFor(() => native.called("open_installed_apps").length === 1, "open_installed_apps");
  assert.deepEqual(native.tracked("stop_sharing_dialog")[1].args.props, { action: "settings" });
  await page.waitForSelector(".toast");
  assert.equal(await page.textContent(".toast span"), en["shell.stop.openFailed"].replace("{error}", "no handler for ms-settings"));
  await page.clock.runFor(7999);
  assert.equal(await page.locator(".toast").count(), 1);
  await page.clock.runFor(1);
  assert.equal(await page.locator(".toast").count(), 0);
  await s.close();
});

test("web analytics: nothing without a configuration", async () => {
  const native = new FakeNative();
  const s = await suite.open({ native });
  await s.page.waitForSelector(".tab");
  await waitFor(() => native.called("web_analytics").length === 1, "web_analytics");
  await s.page.waitForTimeout(100);
  assert.equal(await s.page.locator("script[src*=posthog]").count(), 0);
  assert.equal(await s.page.evaluate(() => typeof window.posthog), "undefined");
  await s.close();
});

test("web analytics: local scripts in order, the configured options, recording follows visibility, revoked consent opts out", async () => {
  const native = new FakeNative();
  native.handlers.web_analytics = () => ({
    key: "phc_test",
    host: suite.server.origin,
    distinctId: "install-123",
    props: { app_version: "0.3.5", ui_language: "en" },
  });
  // Keeps a copy of the queue the page hands to the library, before the loader consumes it.
  const initScript = () => {
    let value;
    Object.defineProperty(window, "posthog", {
      configurable: true,
      get: () => value,
      set: (v) => {
        if (!window.__queued && Array.isArray(v)) window.__queued = JSON.parse(JSON.stringify({ length: v.length, i: v._i, sv: v.__SV }));
        value = v;
      },
    });
  };
  const s = await suite.open({ native, initScript });
  const { page } = s;
  const remote = [];
  page.on("request", (r) => {
    if (!r.url().startsWith(suite.server.origin) && !r.url().startsWith("data:")) remote.push(r.url());
  });
  await page.waitForFunction(() => window.posthog && typeof window.posthog.register === "function" && window.posthog.__loaded);
  assert.deepEqual(await page.locator("head script").evaluateAll((ss) => ss.map((x) => new URL(x.src).pathname)), [
    "/shared/vendor/posthog/lazy-recorder.js",
    "/shared/vendor/posthog/dead-clicks-autocapture.js",
    "/shared/vendor/posthog/array.no-external.js",
  ]);
  const config = await page.evaluate(() => {
    const c = window.posthog.config;
    return {
      api_host: c.api_host,
      persistence: c.persistence,
      person_profiles: c.person_profiles,
      autocapture: c.autocapture,
      mask_all_text: c.mask_all_text,
      capture_performance: c.capture_performance,
      save_referrer: c.save_referrer,
      session_recording: c.session_recording,
      distinct: window.posthog.get_distinct_id(),
      surface: window.posthog.get_property("surface"),
      records_text: window.posthog.get_property("records_text"),
      version: window.posthog.get_property("app_version"),
    };
  });
  assert.deepEqual(await page.evaluate(() => window.__queued), {
    length: 0,
    sv: 1,
    i: [
      [
        "phc_test",
        {
          api_host: suite.server.origin,
          ui_host: suite.server.origin,
          persistence: "memory",
          bootstrap: { distinctID: "install-123" },
          person_profiles: "always",
          capture_pageview: true,
          capture_pageleave: true,
          autocapture: true,
          capture_dead_clicks: true,
          capture_heatmaps: true,
          rageclick: true,
          capture_performance: false,
          capture_exceptions: false,
          mask_all_text: false,
          mask_all_element_attributes: false,
          session_recording: { maskAllInputs: false, maskInputOptions: { password: true }, recordCrossOriginIframes: false },
          enable_recording_console_log: false,
          disable_surveys: true,
          disable_web_experiments: true,
          disable_product_tours: true,
          disable_conversations: true,
          advanced_disable_feature_flags: true,
          advanced_disable_toolbar_metrics: true,
          save_referrer: false,
        },
        "posthog",
      ],
    ],
  });
  assert.equal(config.api_host, suite.server.origin);
  assert.equal(config.persistence, "memory");
  assert.equal(config.person_profiles, "always");
  assert.equal(config.autocapture, true);
  assert.equal(config.mask_all_text, false);
  assert.equal(config.capture_performance, false);
  assert.equal(config.save_referrer, false);
  assert.equal(config.session_recording.maskInputOptions.password, true);
  assert.equal(config.distinct, "install-123");
  assert.equal(config.surface, "window");
  assert.equal(config.records_text, true);
  assert.equal(config.version, "0.3.5");
  assert.equal(await page.evaluate(() => document.cookie), "");
  assert.equal(await page.evaluate(() => localStorage.length + sessionStorage.length), 0);

  await page.evaluate(() => {
    window.rec = [];
    window.posthog.startSessionRecording = () => window.rec.push("start");
    window.posthog.stopSessionRecording = () => window.rec.push("stop");
  });
  // The battery page's own (a hidden window owes a refresh) and the recording's.
  await waitFor(async () => (await s.listeners("tolvik://visible")) === 2, "visible listener");
  await s.emit("tolvik://visible", true);
  await s.emit("tolvik://visible", false);
  assert.deepEqual(await page.evaluate(() => window.rec), ["start", "stop"]);

  native.info = shellInfo({ consent: null });
  await s.emit("tolvik://consent", false);
  await page.waitForSelector("main.consent");
  assert.equal(await page.evaluate(() => window.posthog.has_opted_out_capturing()), true);
  await s.emit("tolvik://visible", true);
  assert.deepEqual(await page.evaluate(() => window.rec), ["start", "stop", "stop"]);

  // Agreeing again in this page does not start the library a second time.
  native.handlers.accept_consent = () => (native.info = shellInfo());
  await page.click(".consent-foot .btn.primary");
  await page.waitForSelector(".tab");
  assert.equal(native.called("web_analytics").length, 1);
  assert.equal(await page.locator("head script").count(), 3);
  assert.deepEqual(remote, []);
  await s.close();
});
