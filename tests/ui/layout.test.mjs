// Style-sheet behaviour that the pages rely on: light and dark tokens, reduced motion, script
// faces, right-to-left, and the small window sizes.
import assert from "node:assert/strict";
import { test } from "node:test";
import { FakeNative, pageSuite, shellInfo } from "./harness.mjs";

const suite = pageSuite();

const token = (page, name) => page.evaluate((n) => getComputedStyle(document.documentElement).getPropertyValue(n).trim(), name);

test("light and dark tokens follow the system's colour scheme", async () => {
  for (const [scheme, bg, accent] of [
    ["light", "#F5F4F0", "#0B6E55"],
    ["dark", "#1B1A18", "#3FCBA0"],
  ]) {
    const s = await suite.open({ colorScheme: scheme });
    await s.page.waitForSelector(".tab");
    assert.equal(await token(s.page, "--bg"), bg);
    assert.equal(await token(s.page, "--accent"), accent);
    const body = await s.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
    assert.equal(body, scheme === "light" ? "rgb(245, 244, 240)" : "rgb(27, 26, 24)");
    await s.close();
  }
});

test("reduced motion removes the toast slide, dialog fade and switch movement, not the spinner", async () => {
  for (const [motion, expected] of [
    ["no-preference", "0.2s"],
    ["reduce", "0s"],
  ]) {
    const s = await suite.open({ reducedMotion: motion, hash: "settings" });
    const { page } = s;
    await page.waitForSelector(".switch");
    const r = await page.evaluate(async () => {
      const S = await import("/shared/shell.js");
      S.toast("hello");
      S.choiceDialog({ title: "t", body: "b", actions: [{ label: "ok", value: 1 }] });
      const b = S.h("button", { class: "btn", "aria-busy": "true" }, "x");
      document.body.append(b);
      return {
        toast: getComputedStyle(document.querySelector(".toast")).animationDuration,
        scrim: getComputedStyle(document.querySelector(".scrim")).animationDuration,
        knob: getComputedStyle(document.querySelector(".switch"), "::before").transitionDuration.split(",")[0].trim(),
        spinner: getComputedStyle(b, "::before").animationDuration,
      };
    });
    assert.deepEqual(r, { toast: expected, scrim: expected, knob: expected, spinner: "0.7s" }, motion);
    await s.close();
  }
});

test("script faces and line heights follow the page's language", async () => {
  for (const [locale, faces, lineHeight] of [
    ["ja", 'system-ui, "Noto Sans CJK JP", sans-serif', null],
    ["th", 'system-ui, "Noto Sans Thai", sans-serif', "1.4"],
    ["ar", '"Noto Sans Arabic", system-ui, sans-serif', "1.4"],
    ["de", "system-ui, sans-serif", null],
  ]) {
    const native = new FakeNative();
    native.info = shellInfo({ locale });
    const s = await suite.open({ native });
    await s.page.waitForSelector(".tab");
    const r = await s.page.evaluate(() => {
      const tab = getComputedStyle(document.querySelector(".tab"));
      return {
        font: getComputedStyle(document.body).fontFamily,
        tabLine: (parseFloat(tab.lineHeight) / parseFloat(tab.fontSize)).toFixed(1),
      };
    });
    assert.equal(r.font, faces, locale);
    if (lineHeight) assert.equal(r.tabLine, lineHeight);
    await s.close();
  }
});

test("Arabic mirrors the page and the switch knob moves to the left", async () => {
  const native = new FakeNative({ get_setting: () => false, set_setting: () => null });
  native.info = shellInfo({ locale: "ar", rtl: true });
  const s = await suite.open({ native, hash: "settings", reducedMotion: "reduce" });
  const { page } = s;
  await page.waitForSelector(".group >> nth=3");
  assert.equal(await page.getAttribute("html", "dir"), "rtl");
  assert.equal(await page.getAttribute("html", "lang"), "ar");
  const knobX = () =>
    page.evaluate(() => {
      const sw = document.querySelector(".group .switch");
      const before = getComputedStyle(sw, "::before");
      return new DOMMatrix(before.transform === "none" ? undefined : before.transform).m41;
    });
  const sw = page.locator(".group >> nth=0 >> .switch");
  assert.equal(await sw.getAttribute("aria-checked"), "false");
  assert.equal(await knobX(), 0);
  await sw.click();
  await page.waitForFunction(() => document.querySelector(".group .switch").getAttribute("aria-checked") === "true");
  assert.equal(await knobX(), -20);
  // The tab strip runs from the right.
  const [first, last] = await page.locator(".tab").evaluateAll((t) => [t[0].getBoundingClientRect().x, t[t.length - 1].getBoundingClientRect().x]);
  assert.ok(first > last, "first tab right of the last");
  await s.close();
});

test("at the minimum size the consent choice stays visible while the text scrolls", async () => {
  for (const viewport of [
    { width: 360, height: 480 },
    { width: 400, height: 600 },
  ]) {
    const native = new FakeNative();
    native.info = shellInfo({ consent: null });
    const s = await suite.open({ native, viewport });
    const { page } = s;
    await page.waitForSelector("main.consent");
    const r = await page.evaluate(() => {
      const text = document.querySelector(".consent-text");
      const buttons = [...document.querySelectorAll(".consent-foot .btn")].map((b) => b.getBoundingClientRect());
      return {
        scrolls: text.scrollHeight > text.clientHeight,
        bottom: Math.max(...buttons.map((b) => b.bottom)),
        widths: buttons.map((b) => Math.round(b.width)),
        pageScroll: document.documentElement.scrollHeight <= innerHeight && document.documentElement.scrollWidth <= innerWidth,
      };
    });
    assert.ok(r.scrolls, "consent text scrolls by itself");
    assert.ok(r.bottom <= viewport.height, `buttons inside the window (${r.bottom})`);
    assert.equal(r.widths[0], r.widths[1], "equal button widths");
    assert.ok(r.pageScroll, "the page itself does not scroll");
    await s.close();
  }
});

// Every locale's list, showing "System default (<the longest language name>)", shows its whole
// value and stays inside its row at the default window size.
test("the language list shows its whole value in every locale", async () => {
  const locales = shellInfo().locales;
  for (const locale of locales) {
    const native = new FakeNative();
    native.info = shellInfo({ locale, rtl: locale === "ar", systemLocale: "pt-BR", languageSetting: "" });
    const s = await suite.open({ native, hash: "settings", viewport: { width: 400, height: 600 } });
    await s.page.waitForSelector("select.select");
    const r = await s.page.evaluate(() => {
      const select = document.querySelector("select.select");
      const style = getComputedStyle(select);
      const probe = document.createElement("span");
      probe.textContent = select.selectedOptions[0].textContent;
      probe.style.font = style.font;
      probe.style.whiteSpace = "pre";
      document.body.append(probe);
      const text = probe.getBoundingClientRect().width;
      probe.remove();
      const box = select.getBoundingClientRect();
      const row = select.closest(".row").getBoundingClientRect();
      const room = select.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
      return { text, room, inside: box.left >= row.left - 0.5 && box.right <= row.right + 0.5 };
    });
    assert.ok(r.text <= r.room, `${locale}: the value needs ${r.text} px, the list gives ${r.room}`);
    assert.ok(r.inside, `${locale}: the list leaves its row`);
    await s.close();
  }
});

// A word longer than its box (the pseudo-locale's, an error detail) wraps inside the consent
// text and inside a row; nothing scrolls sideways.
test("long unbreakable words wrap inside the consent text and the rows", async () => {
  const word = "Ŝţáţúš".repeat(40);
  const native = new FakeNative();
  native.info = shellInfo({ consent: null });
  let s = await suite.open({ native, viewport: { width: 360, height: 480 } });
  await s.page.waitForSelector("main.consent");
  const consent = await s.page.evaluate((w) => {
    document.querySelector(".consent-text p").append(" " + w);
    const text = document.querySelector(".consent-text");
    return { text: text.scrollWidth <= text.clientWidth, page: document.documentElement.scrollWidth <= innerWidth };
  }, word);
  assert.deepEqual(consent, { text: true, page: true });
  await s.close();

  const sharing = new FakeNative();
  sharing.info = shellInfo({ sdk: { ...shellInfo().sdk, state: "error", detail: word } });
  s = await suite.open({ native: sharing, hash: "settings", viewport: { width: 360, height: 480 } });
  await s.page.waitForFunction((w) => document.body.textContent.includes(w), word);
  const rows = await s.page.evaluate(() => {
    const main = document.querySelector(".main");
    return {
      // Boxes, not scroll widths: a button's larger hit target may reach past its row.
      rows: [...document.querySelectorAll(".row")].every((r) => {
        const row = r.getBoundingClientRect();
        return [...r.querySelectorAll("*")].every((el) => {
          const b = el.getBoundingClientRect();
          return b.width === 0 || (b.left >= row.left - 0.5 && b.right <= row.right + 0.5);
        });
      }),
      main: main.scrollWidth <= main.clientWidth,
    };
  });
  assert.deepEqual(rows, { rows: true, main: true });
  await s.close();
});

test("long tab names move under the app name instead of squeezing it", async () => {
  for (const locale of ["de", "pl", "en"]) {
    const native = new FakeNative();
    native.info = shellInfo({ locale, appName: "Kalvora Battery Health Monitor" });
    const s = await suite.open({ native, viewport: { width: 360, height: 480 } });
    await s.page.waitForSelector(".tab");
    const r = await s.page.evaluate(() => {
      const header = document.querySelector(".header");
      const title = document.querySelector(".header-title");
      const tabs = document.querySelector(".tabs");
      return {
        headerFits: header.scrollWidth <= header.clientWidth,
        titleWhole: title.scrollWidth <= title.clientWidth,
        below: tabs.getBoundingClientRect().top >= title.getBoundingClientRect().bottom - 1,
      };
    });
    assert.ok(r.headerFits && r.titleWhole, `${locale}: ${JSON.stringify(r)}`);
    assert.ok(r.below, `${locale}: tabs wrapped under the title`);
    await s.close();
  }
});

test("only controls and selectable values take a text selection, the consent text included", async () => {
  const native = new FakeNative({ get_state: () => null });
  native.info = shellInfo({ consent: null });
  const s = await suite.open({ native });
  const { page } = s;
  await page.waitForSelector("main.consent");
  const selected = async (selector) => {
    await page.evaluate(() => getSelection().removeAllRanges());
    await page.click(selector, { clickCount: 3 });
    return page.evaluate(() => getSelection().toString().trim());
  };
  assert.equal(await selected(".consent-text p"), "");
  assert.equal(await selected(".consent-body h1"), "");
  await page.evaluate(() => {
    document.body.append(Object.assign(document.createElement("span"), { className: "selectable", textContent: "SB-52A" }));
  });
  assert.equal(await selected(".selectable"), "SB-52A");
  await s.close();
});
