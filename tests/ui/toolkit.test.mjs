// The page shell's toolkit in real Chromium: translations with plural rules, the DOM builder,
// controls, toasts, dialogs and formatting.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertClean, FakeNative, pageSuite } from "./harness.mjs";

const tables = {
  en: {
    "k.plain": "Hello",
    "k.param": "Agreed on {date}",
    "k.num": "{n} items",
    "k.enonly": "English only",
    "k.plural": { one: "{count} battery", other: "{count} batteries" },
    "k.node": "Click {link} now",
    "k.start": "{lead} rest",
    "k.empty": "fallback must not show",
    "shell.toggle.failed": 'Couldn\'t change "{label}". {error}',
    "shell.error.tryAgain": "Please try again.",
    "shell.dialog.cancel": "Cancel",
  },
  de: { "k.num": "{n} Stück", "k.empty": "" },
  pl: { "k.plural": { one: "{count} bateria", few: "{count} baterie", many: "{count} baterii", other: "{count} baterii*" } },
  ar: {
    "k.plural": { zero: "لا بطاريات", one: "بطارية واحدة", two: "بطاريتان", few: "few", many: "many", other: "other" },
    "k.lack": { zero: "zero form", other: "other form" },
  },
  ja: { "k.plural": { other: "{count} 個" } },
  "en-XA": { "k.num": "[{n} íţéɱš]", "k.plural": { one: "[one]", other: "[other]" } },
};

const overrides = Object.fromEntries(Object.entries(tables).map(([code, t]) => [`/i18n/${code}.json`, JSON.stringify(t)]));
overrides["/i18n/fr.json"] = null; // unknown path: the resolver answers with the page itself

const suite = pageSuite({ overrides });

async function shellPage(options = {}) {
  const session = await suite.open({ path: "/__test.html", ...options });
  await session.page.evaluate(async () => {
    window.S = await import("/shared/shell.js");
  });
  return session;
}

test("translation lookup, fallbacks, parameters and plural choice per locale", async () => {
  const s = await shellPage();
  const cases = [
    // [locale, key, params, expected]
    ["en", "missing.key", undefined, "missing.key"],
    ["en", "k.enonly", undefined, "English only"],
    ["en", "k.param", {}, "Agreed on {date}"],
    ["en", "k.param", undefined, "Agreed on {date}"],
    ["en", "k.param", { other: 1 }, "Agreed on {date}"],
    ["en", "k.num", { n: 1234567 }, "1,234,567 items"],
    ["en", "k.plural", { count: 1 }, "1 battery"],
    ["en", "k.plural", { count: 2 }, "2 batteries"],
    ["en", "k.plural", {}, "{count} batteries"],
    ["en", "k.plural", { count: "1" }, "1 battery"],
    ["de", "k.num", { n: 1234567 }, "1.234.567 Stück"],
    ["de", "k.enonly", undefined, "English only"],
    ["de", "k.empty", undefined, ""],
    ["de", "k.param", { date: "7. März" }, "Agreed on 7. März"],
    ["pl", "k.plural", { count: 1 }, "1 bateria"],
    ["pl", "k.plural", { count: 2 }, "2 baterie"],
    ["pl", "k.plural", { count: 5 }, "5 baterii"],
    ["pl", "k.plural", { count: 22 }, "22 baterie"],
    ["ar", "k.plural", { count: 0 }, "لا بطاريات"],
    ["ar", "k.plural", { count: 2 }, "بطاريتان"],
    ["ar", "k.lack", { count: 0 }, "zero form"],
    ["ar", "k.lack", { count: 1 }, "other form"],
    ["ja", "k.plural", { count: 1 }, "1 個"],
    ["en-XA", "k.num", { n: 1234 }, "[1,234 íţéɱš]"],
    ["en-XA", "k.plural", { count: 1 }, "[one]"],
    ["fr", "k.plain", undefined, "Hello"],
  ];
  const results = await s.page.evaluate(async (cases) => {
    const out = [];
    for (const [code, key, params, expected] of cases) {
      const used = await S.initI18n(code);
      out.push({ code, used, key, params, expected, got: S.t(key, params) });
    }
    return out;
  }, cases);
  for (const r of results) {
    assert.equal(r.used, r.code);
    assert.equal(r.got, r.expected, `${r.code} ${r.key} ${JSON.stringify(r.params)}`);
  }
  await assertClean(assert, s);
  await s.close();
});

test("language attributes, direction, Intl locale and hasKey follow the loaded locale", async () => {
  const s = await shellPage();
  const states = await s.page.evaluate(async () => {
    const out = {};
    for (const code of ["ar", "de", "en-XA", ""]) {
      await S.initI18n(code);
      out[code || "(empty)"] = {
        lang: document.documentElement.lang,
        dir: document.documentElement.dir,
        locale: S.locale,
        intl: S.intlLocale,
        rtl: S.isRtl,
        hasLocal: S.hasKey("k.num"),
        hasNone: S.hasKey("nope"),
      };
    }
    return out;
  });
  // Arabic formats with the Latin digits its texts are written in.
  assert.deepEqual(states.ar, { lang: "ar", dir: "rtl", locale: "ar", intl: "ar-u-nu-latn", rtl: true, hasLocal: true, hasNone: false });
  assert.deepEqual(states.de, { lang: "de", dir: "ltr", locale: "de", intl: "de", rtl: false, hasLocal: true, hasNone: false });
  assert.equal(states["en-XA"].intl, "en");
  assert.equal(states["(empty)"].locale, "en");
  await s.close();
});

test("a language event with another language reloads the page, the same language does not", async () => {
  const s = await shellPage();
  await s.page.evaluate(() => S.initI18n("de"));
  await s.page.evaluate(() => {
    window.__marker = 1;
  });
  await s.emit("tolvik://language", "de");
  assert.equal(await s.page.evaluate(() => window.__marker), 1);
  await Promise.all([s.page.waitForEvent("load"), s.emit("tolvik://language", "fr")]);
  assert.equal(await s.page.evaluate(() => window.__marker), undefined);
  await s.close();
});

test("tNodes splits at placeholders and keeps nodes in place", async () => {
  const s = await shellPage();
  const shapes = await s.page.evaluate(async () => {
    await S.initI18n("en");
    const describe = (list) => list.map((x) => (x instanceof Node ? `<${x.tagName.toLowerCase()}>` : x));
    return {
      middle: describe(S.tNodes("k.node", { link: document.createElement("a") })),
      start: describe(S.tNodes("k.start", { lead: document.createElement("b") })),
      absent: describe(S.tNodes("k.node", {})),
      number: describe(S.tNodes("k.num", { n: 1500 })),
    };
  });
  assert.deepEqual(shapes.middle, ["Click ", "<a>", " now"]);
  assert.deepEqual(shapes.start, ["<b>", " rest"]);
  assert.deepEqual(shapes.absent, ["Click ", "{link}", " now"]);
  assert.deepEqual(shapes.number, ["1,500", " items"]);
  await s.close();
});

test("h sets props by kind, skips empty ones and flattens children", async () => {
  const s = await shellPage();
  const r = await s.page.evaluate(() => {
    const off = S.h("option", { selected: false, lang: undefined, title: null });
    const on = S.h("option", { selected: true });
    let clicks = 0;
    const input = S.h("input", { type: "checkbox", checked: "yes", value: "v", class: "a b", onclick: () => clicks++ });
    // `checked` is the live property: 0 leaves the box clear, and no attribute is written.
    const clear = S.h("input", { type: "checkbox", checked: 0 });
    const ticked = S.h("input", { type: "checkbox", checked: "yes" });
    const live = { clear: clear.checked, ticked: ticked.checked, attribute: ticked.hasAttribute("checked") };
    input.click();
    const nested = S.h("div", null, ["a", [null, ["b", false, 3]], undefined], S.h("i"));
    const text = S.h("p", null, "<b>not markup</b>");
    return {
      offAttrs: off.getAttributeNames(),
      onSelected: on.getAttribute("selected"),
      live,
      value: input.value,
      className: input.className,
      clicks,
      nested: nested.innerHTML,
      text: text.innerHTML,
    };
  });
  assert.deepEqual(r.offAttrs, []);
  assert.equal(r.onSelected, "");
  assert.deepEqual(r.live, { clear: false, ticked: true, attribute: false });
  assert.equal(r.value, "v");
  assert.equal(r.className, "a b");
  assert.equal(r.clicks, 1);
  assert.equal(r.nested, "ab3<i></i>");
  assert.equal(r.text, "&lt;b&gt;not markup&lt;/b&gt;");
  await s.close();
});

test("errText and coalesce", async () => {
  const s = await shellPage({ clock: true });
  await s.page.evaluate(() => S.initI18n("en"));
  const texts = await s.page.evaluate(() => [
    S.errText("plain text"),
    S.errText(new Error("boom")),
    S.errText({}),
    S.errText(null),
  ]);
  assert.deepEqual(texts, ["plain text", "boom", "Please try again.", "Please try again."]);

  await s.page.evaluate(() => {
    window.runs = [];
    window.c = S.coalesce((x) => window.runs.push(x), 250);
    for (let i = 0; i < 5; i++) window.c(i);
  });
  await s.page.clock.runFor(249);
  assert.deepEqual(await s.page.evaluate(() => window.runs), []);
  await s.page.clock.runFor(1);
  // Calls while the timer runs add nothing: one run, with the call that started it.
  assert.deepEqual(await s.page.evaluate(() => window.runs), [0]);
  await s.page.evaluate(() => window.c("again"));
  await s.page.clock.runFor(250);
  assert.deepEqual(await s.page.evaluate(() => window.runs), [0, "again"]);
  await s.close();
});

test("toasts: one at a time, actions stay at least 6 s, default 4 s", async () => {
  const s = await shellPage({ clock: true });
  const count = () => s.page.locator(".toast").count();
  await s.page.evaluate(() => {
    window.acted = 0;
    S.toast("first", { action: "Undo", onAction: () => window.acted++, duration: 4000 });
  });
  assert.equal(await s.page.getAttribute(".toast-host", "role"), "status");
  await s.page.clock.runFor(5999);
  assert.equal(await count(), 1);
  await s.page.clock.runFor(1);
  assert.equal(await count(), 0);

  await s.page.evaluate(() => {
    S.toast("one");
    S.toast("two", { action: "Undo", onAction: () => window.acted++ });
  });
  assert.deepEqual(await s.page.locator(".toast span").allTextContents(), ["two"]);
  await s.page.click(".toast .btn");
  assert.equal(await count(), 0);
  assert.equal(await s.page.evaluate(() => window.acted), 1);

  await s.page.evaluate(() => S.toast("plain"));
  await s.page.clock.runFor(3999);
  assert.equal(await count(), 1);
  await s.page.clock.runFor(1);
  assert.equal(await count(), 0);
  await s.close();
});

test("toggle takes a boolean reply, keeps the flip otherwise, and reverts on failure", async () => {
  const s = await shellPage();
  await s.page.evaluate(() => S.initI18n("en"));
  const cases = [
    // [initial, reply kind, expected state after a click, toast text]
    [false, "false", "false", null],
    [false, "true", "true", null],
    [false, "null", "true", null],
    [true, "throw", "true", 'Couldn\'t change "Wi-Fi". boom'],
  ];
  for (const [initial, reply, expected, toastText] of cases) {
    await s.page.evaluate(
      ([initial, reply]) => {
        document.body.replaceChildren();
        window.asked = [];
        const sw = S.toggle({
          checked: initial,
          label: "Wi-Fi",
          onChange: async (v) => {
            window.asked.push(v);
            if (reply === "throw") throw new Error("boom");
            return reply === "null" ? null : reply === "true";
          },
        });
        document.body.append(sw);
      },
      [initial, reply],
    );
    await s.page.click(".switch");
    await s.page.waitForFunction((e) => document.querySelector(".switch").getAttribute("aria-checked") === e, expected);
    assert.deepEqual(await s.page.evaluate(() => window.asked), [!initial]);
    assert.equal(await s.page.getAttribute(".switch", "role"), "switch");
    assert.equal(await s.page.getAttribute(".switch", "aria-label"), "Wi-Fi");
    if (toastText) assert.equal(await s.page.textContent(".toast span"), toastText);
  }
  await s.close();
});

test("busy marks the button while the action runs and passes failures on", async () => {
  const s = await shellPage();
  const r = await s.page.evaluate(async () => {
    const b = S.h("button");
    let release;
    const running = S.busy(b, () => new Promise((_, reject) => (release = reject)));
    const during = [b.getAttribute("aria-busy"), b.disabled];
    release(new Error("nope"));
    let error = null;
    try {
      await running;
    } catch (e) {
      error = e.message;
    }
    const ok = await S.busy(b, async () => 42);
    return { during, after: [b.getAttribute("aria-busy"), b.disabled], error, ok };
  });
  assert.deepEqual(r.during, ["true", true]);
  assert.deepEqual(r.after, [null, false]);
  assert.equal(r.error, "nope");
  assert.equal(r.ok, 42);
  await s.close();
});

test("dialogs resolve by button, Escape and scrim, with safe initial focus", async () => {
  const s = await shellPage();
  await s.page.evaluate(() => S.initI18n("en"));
  const openConfirm = (danger) =>
    s.page.evaluate((danger) => {
      window.result = undefined;
      S.confirmDialog({ title: "Delete?", body: "It goes.", confirmLabel: "Delete", danger }).then((v) => (window.result = v));
    }, danger);
  const result = () => s.page.waitForFunction(() => window.result !== undefined).then(() => s.page.evaluate(() => window.result));

  await openConfirm(true);
  assert.equal(await s.page.getAttribute(".dialog", "role"), "alertdialog");
  assert.equal(await s.page.getAttribute(".dialog", "aria-modal"), "true");
  assert.equal(await s.page.getAttribute(".dialog", "aria-label"), "Delete?");
  assert.deepEqual(await s.page.locator(".dialog-actions button").allTextContents(), ["Cancel", "Delete"]);
  assert.equal(await s.page.getAttribute(".dialog-actions button >> nth=1", "class"), "btn danger");
  assert.equal(await s.page.evaluate(() => document.activeElement.textContent), "Cancel");
  await s.page.keyboard.press("Escape");
  assert.equal(await result(), false);
  assert.equal(await s.page.locator(".scrim").count(), 0);

  await openConfirm(false);
  assert.equal(await s.page.getAttribute(".dialog-actions button >> nth=1", "class"), "btn primary");
  await s.page.click(".dialog-actions button >> nth=1");
  assert.equal(await result(), true);

  await openConfirm(false);
  await s.page.mouse.click(5, 5); // on the scrim, outside the dialog
  assert.equal(await result(), false);

  await s.page.evaluate(() => {
    window.result = undefined;
    const ol = S.h("ol", { class: "steps" }, S.h("li", null, "one"));
    S.choiceDialog({
      title: "Stop?",
      body: ["Intro", "", null, ol],
      actions: [
        { label: "Keep", value: null },
        { label: "Settings", value: "settings" },
        { label: "Remove", value: "uninstall", variant: "danger" },
      ],
    }).then((v) => (window.result = v));
  });
  assert.equal(await s.page.locator(".dialog p").count(), 1);
  assert.equal(await s.page.locator(".dialog ol.steps").count(), 1);
  assert.deepEqual(
    await s.page.locator(".dialog-actions button").evaluateAll((bs) => bs.map((b) => b.className)),
    ["btn", "btn", "btn danger"],
  );
  assert.equal(await s.page.evaluate(() => document.activeElement.textContent), "Keep");
  await s.page.click("text=Settings");
  assert.equal(await result(), "settings");

  await s.page.evaluate(() => {
    window.result = undefined;
    S.choiceDialog({ title: "x", body: "y", actions: [{ label: "A", value: "a" }] }).then((v) => (window.result = v));
  });
  await s.page.keyboard.press("Escape");
  assert.equal(await result(), null);
  await assertClean(assert, s);
  await s.close();
});

test("formatting follows the app's language", async () => {
  const s = await shellPage();
  const r = await s.page.evaluate(async () => {
    await S.initI18n("en");
    const d = new Date(2026, 2, 7, 14, 5, 9);
    const en = {
      number: S.fmtNumber(1234.5),
      date: S.fmtDate(d),
      dateMs: S.fmtDate(d.getTime()),
      time24: S.fmtTime(d, { hour12: false }),
      time12s: S.fmtTime(d, { hour12: true, seconds: true }),
      list: S.fmtList(["a", "b", "c"]),
      unit: S.fmtUnit(5, "minute"),
      pad: [S.pad2(5), S.pad2(12)],
      durations: [59, 3600, 3900, 5460, -5, 0].map((x) => S.fmtDuration(x)),
      long: S.fmtDuration(3900, { long: true }),
      narrow: S.fmtDuration(3900, { short: true }),
    };
    await S.initI18n("de");
    const de = { number: S.fmtNumber(1234.5), percent: S.fmtNumber(0.8, { style: "percent" }), duration: S.fmtDuration(3900) };
    await S.initI18n("en");
    const saved = Intl.DurationFormat;
    delete Intl.DurationFormat;
    const fallback = [3900, 3600, 59, 0].map((x) => S.fmtDuration(x));
    Intl.DurationFormat = saved;
    return { en, de, fallback, hasDurationFormat: typeof saved === "function" };
  });
  assert.equal(r.en.number, "1,234.5");
  assert.equal(r.en.date, "Mar 7, 2026");
  assert.equal(r.en.dateMs, "Mar 7, 2026");
  assert.equal(r.en.time24, "14:05");
  assert.match(r.en.time12s, /^2:05:09\sPM$/);
  assert.equal(r.en.list, "a, b, and c");
  assert.equal(r.en.unit, "5 min");
  assert.deepEqual(r.en.pad, ["05", "12"]);
  assert.ok(r.hasDurationFormat, "this engine has Intl.DurationFormat");
  assert.deepEqual(r.en.durations, ["59 sec", "1 hr", "1 hr, 5 min", "1 hr, 31 min", "0 sec", "0 sec"]);
  assert.equal(r.en.long, "1 hour, 5 minutes");
  assert.equal(r.en.narrow, "1h 5m");
  assert.equal(r.de.number, "1.234,5");
  assert.equal(r.de.percent, "80\u00a0%");
  assert.equal(r.de.duration, "1 Std., 5 Min.");
  assert.deepEqual(r.fallback, ["1 hr, 5 min", "1 hr", "59 sec", "0 sec"]);
  await s.close();
});

test("initI18n without a code takes the shell's locale, or English when info fails", async () => {
  for (const [info, expected] of [
    [() => ({ locale: "de" }), "de"],
    [() => {
      throw new Error("down");
    }, "en"],
  ]) {
    const native = new FakeNative({ info });
    const s = await shellPage({ native });
    assert.equal(await s.page.evaluate(() => S.initI18n()), expected);
    assert.equal(await s.page.getAttribute("html", "lang"), expected);
    await s.close();
  }
});

test("segmented redraws with the new value before it reports the change", async () => {
  const s = await shellPage();
  const seen = await s.page.evaluate(() => {
    const seen = [];
    const group = S.segmented({
      label: "Units",
      value: "wh",
      options: [
        { value: "wh", label: "Wh" },
        { value: "pct", label: "%" },
      ],
      onChange: (v) => seen.push([v, [...group.querySelectorAll("button")].map((b) => b.getAttribute("aria-pressed"))]),
    });
    document.body.append(group);
    group.querySelectorAll("button")[1].click();
    return { seen, role: group.getAttribute("role"), label: group.getAttribute("aria-label") };
  });
  assert.deepEqual(seen, { seen: [["pct", ["false", "true"]]], role: "group", label: "Units" });
  await s.close();
});
