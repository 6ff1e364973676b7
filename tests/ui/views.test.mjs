// The battery app's views on the real page with a fake native side: Battery, History and the
// notification setting.
import assert from "node:assert/strict";
import { test } from "node:test";
import { assertClean, FakeNative, pageSuite, readTable, waitFor } from "./harness.mjs";

const en = readTable("en");
const fill = (key, params) => en[key].replace(/\{(\w+)\}/g, (m, n) => (n in params ? params[n] : m));

const suite = pageSuite();

let clock = 1767225600;
function snapshot(over = {}) {
  return {
    sample: false,
    hasBattery: true,
    acOnline: true,
    percent: 80,
    state: "charging",
    timeLeftSecs: null,
    chargeRateMw: 23400,
    dischargeRateMw: null,
    voltageMv: 12910,
    designMwh: 52400,
    fullMwh: 48200,
    relativeUnits: false,
    health: 91.98473282442748,
    cycles: 187,
    chemistry: "lithiumIon",
    manufacturer: "Sample Co",
    model: "SB-52A",
    packs: [{ name: "Sample Co SB-52A", designMwh: 52400, fullMwh: 48200, cycles: 187 }],
    updatedAt: clock++,
    ...over,
  };
}

// Daily readings from a local start date, one per day.
function readings(count, { start = [2026, 0, 1], full = (i) => 48200 - i * 10, design = 52400 } = {}) {
  const out = [];
  for (let i = 0; i < count; i++) {
    const d = new Date(start[0], start[1], start[2] + i);
    const date = `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, "0")}-${String(d.getDate()).padStart(2, "0")}`;
    out.push({ date, fullMwh: full(i), designMwh: design, cycles: null });
  }
  return out;
}

async function batteryPage(first, options = {}) {
  const native = options.native || new FakeNative();
  native.handlers.get_state = () => first;
  const s = await suite.open({ native, ...options });
  await s.page.waitForSelector(".tab");
  return s;
}

const show = async (s, snap) => {
  await s.emit("battery://state", snap);
};

test("a get_state reply that comes after a newer reading by event leaves the newer reading", async () => {
  const native = new FakeNative();
  const older = snapshot({ health: 59.5 });
  const newer = snapshot({ health: 91.9 });
  let release = null;
  native.handlers.get_state = () => new Promise((resolve) => (release = () => resolve(older)));
  const s = await suite.open({ native });
  const { page } = s;
  await page.waitForSelector(".tab");
  await waitFor(() => release, "the page asking for the state");
  await waitFor(() => page.evaluate(() => window.__kvListeners("battery://state") > 0), "the state listener");
  await show(s, newer);
  await page.waitForFunction(() => document.querySelector(".hero-figure")?.textContent === "92%");
  release();
  // A later call's answer comes after the late reply's.
  await page.evaluate(() => window.__KV__.invoke("refresh"));
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  assert.equal(await page.textContent(".hero-figure"), "92%");
  assert.equal(await page.getAttribute(".hero .grade", "class"), "grade good");
  await s.close();
});

test("hero: figure, grade, caption and notes by health", async () => {
  const s = await batteryPage(snapshot());
  const { page } = s;
  await page.waitForSelector(".hero-figure");
  const cases = [
    // [snapshot changes, figure, grade, notes shown, worn notice]
    [{ health: 103.2 }, "100%", "good", [fill("app.hero.over", { reported: "103%", shown: "100%" })], false],
    [{ health: 100.4 }, "100%", "good", [], false],
    [{ health: 79.6 }, "80%", "good", [], false],
    [{ health: 59.5 }, "60%", "fair", [en["app.fair.note"]], false],
    [{ health: 54.007633587786266 }, "54%", "worn", [], true],
  ];
  for (const [over, figure, grade, notes, worn] of cases) {
    await show(s, snapshot(over));
    await page.waitForFunction((f) => document.querySelector(".hero-figure")?.textContent === f, figure);
    assert.equal(await page.getAttribute(".hero .grade", "class"), `grade ${grade}`, JSON.stringify(over));
    assert.equal(await page.textContent(".hero .grade"), en["app.grade." + grade]);
    assert.deepEqual(await page.locator(".hero .hero-note").allTextContents(), notes, JSON.stringify(over));
    assert.equal(await page.locator('.notice[role="note"]').count(), worn ? 1 : 0);
  }
  assert.equal(await page.textContent(".hero-caption"), fill("app.hero.captionWh", { full: "48.2", design: "52.4" }));
  await show(s, snapshot({ relativeUnits: true }));
  await page.waitForFunction((c) => document.querySelector(".hero-caption").textContent === c, en["app.hero.caption"]);

  for (const [percent, figure] of [
    [42, "42%"],
    [null, "–"],
  ]) {
    await show(s, snapshot({ health: null, designMwh: null, percent }));
    await page.waitForFunction((f) => document.querySelector(".hero-figure").textContent === f, figure);
    assert.equal(await page.textContent(".hero-caption"), en["app.hero.noCapacity"]);
    assert.equal(await page.locator(".hero .grade").count(), 0);
  }
  await assertClean(assert, s);
  await s.close();
});

test("right now card: state texts, power, voltage, cycles, chemistry and identity", async () => {
  const s = await batteryPage(snapshot());
  const { page } = s;
  await page.waitForSelector(".hero-figure");
  const rowText = (label) =>
    page.evaluate((label) => {
      const r = [...document.querySelectorAll(".row")].find((x) => x.querySelector(".row-label span").textContent === label);
      return r ? { value: r.lastElementChild.textContent, hint: r.querySelector(".row-label .meta")?.textContent ?? null, live: r.lastElementChild.classList.contains("live") } : null;
    }, label);
  const cases = [
    [{ state: "charging", chargeRateMw: 23400 }, fill("app.state.chargingAt", { power: "23.4\u00a0W" }), true],
    [{ state: "charging", chargeRateMw: 0 }, en["app.state.charging"], true],
    [{ state: "onBattery", timeLeftSecs: 20, dischargeRateMw: 9800 }, fill("app.state.onBatteryLeft", { duration: "1 min" }), false],
    [{ state: "onBattery", timeLeftSecs: 5430, dischargeRateMw: 9800 }, fill("app.state.onBatteryLeft", { duration: "1 hr, 31 min" }), false],
    [{ state: "onBattery", timeLeftSecs: null }, en["app.state.onBattery"], false],
    [{ state: "full" }, en["app.state.full"], false],
    [{ state: "pluggedIn" }, en["app.state.pluggedIn"], false],
    [{ state: "unknown" }, en["app.state.unknown"], false],
  ];
  for (const [over, hint, live] of cases) {
    const snap = snapshot({ chargeRateMw: null, ...over });
    await show(s, snap);
    await page.waitForFunction(
      (h) => [...document.querySelectorAll(".row .meta")].some((m) => m.textContent === h),
      hint,
    );
    const charge = await rowText(en["app.now.charge"]);
    assert.deepEqual(charge, { value: "80%", hint, live }, JSON.stringify(over));
    const using = await rowText(en["app.now.using"]);
    assert.deepEqual(using && using.value, over.state === "onBattery" && over.dischargeRateMw ? "9.8\u00a0W" : null);
  }
  assert.equal((await rowText(en["app.now.voltage"])).value, "12.9\u00a0V");
  assert.equal((await rowText(en["app.now.chemistry"])).value, en["app.chemistry.lithiumIon"]);
  assert.equal((await rowText(en["app.now.battery"])).value, "Sample Co · SB-52A");

  await show(s, snapshot({ voltageMv: 0, cycles: null, chemistry: "zincAir", manufacturer: null }));
  await page.waitForFunction(() => !document.body.textContent.includes("12.9\u00a0V"));
  assert.equal(await rowText(en["app.now.voltage"]), null);
  assert.equal((await rowText(en["app.now.cycles"])).value, en["app.notReported"]);
  assert.equal((await rowText(en["app.now.chemistry"])).value, "zincAir");
  assert.equal((await rowText(en["app.now.battery"])).value, "SB-52A");
  await s.close();
});

test("two packs: one row each, a pack without design capacity is not reported, no identity row", async () => {
  const snap = snapshot({
    designMwh: 47200,
    fullMwh: 41700,
    health: 88.34745762711864,
    cycles: 455,
    packs: [
      { name: "Sample Co SB-52A", designMwh: 23200, fullMwh: 21800, cycles: 240 },
      { name: null, designMwh: null, fullMwh: 19900, cycles: 1 },
    ],
  });
  const s = await batteryPage(snap);
  const { page } = s;
  await page.waitForSelector(".hero-figure");
  const titles = await page.locator(".group-title").allTextContents();
  assert.ok(titles.includes("2 batteries"), titles.join("|"));
  const packRows = await page.evaluate(() => {
    const g = [...document.querySelectorAll(".group")].find((x) => x.querySelector(".group-title").textContent === "2 batteries");
    return [...g.querySelectorAll(".row")].map((r) => ({
      label: r.querySelector(".row-label span").textContent,
      value: r.lastElementChild.textContent,
      hint: r.querySelector(".row-label .meta")?.textContent ?? null,
      grade: r.querySelector(".grade")?.className ?? null,
    }));
  });
  assert.deepEqual(packRows, [
    { label: "Sample Co SB-52A", value: `94%${en["app.grade.good"]}`, hint: `${fill("app.capacity.ofDesign", { full: "21.8", design: "23.2" })} · 240 cycles`, grade: "grade small good" },
    { label: fill("app.packs.unnamed", { n: "2" }), value: en["app.notReported"], hint: "1 cycle", grade: null },
  ]);
  const labels = await page.locator(".row-label > span:first-child").allTextContents();
  assert.ok(!labels.includes(en["app.now.battery"]), "identity row left out with two packs");
  await s.close();
});

test("tips, footer and the sample note", async () => {
  const s = await batteryPage(snapshot({ sample: true }));
  const { page } = s;
  await page.waitForSelector(".hero-figure");
  assert.equal(await page.evaluate(() => document.querySelector(".view").firstElementChild.className), "meta sample-note");
  assert.ok((await page.textContent(".sample-note")).includes("TOLVIK_FAKE_BATTERY"));
  assert.equal(await page.locator(".tips li").count(), 3);
  assert.equal(await page.textContent(".tips li:first-child strong"), en["app.tips.range.lead"]);
  assert.ok((await page.textContent(".tips li:first-child")).endsWith("Sitting at 100% or running flat wears a battery faster."));
  assert.ok((await page.textContent(".view")).includes(en["app.battery.footer"]));
  await s.close();
});

test("no battery: the box stays for later empty readings; Check again waits for a reading or 4 s", async () => {
  const native = new FakeNative();
  let state = snapshot({ hasBattery: false, percent: null, health: null, packs: [] });
  native.handlers.get_state = () => state;
  const s = await suite.open({ native, clock: true });
  const { page } = s;
  await page.waitForSelector(".empty .btn");
  assert.equal(await page.textContent(".empty-title"), en["app.noBattery.title"]);
  await page.evaluate(() => (document.querySelector(".empty").dataset.mark = "1"));
  await show(s, snapshot({ hasBattery: false }));
  assert.equal(await page.getAttribute(".empty", "data-mark"), "1");

  // No event comes: after 4 s the latest reading is asked for.
  const asked = native.called("get_state").length;
  await page.click(".empty .btn");
  await waitFor(() => native.called("refresh").length >= 1, "refresh");
  assert.equal(await page.getAttribute(".empty .btn", "aria-busy"), "true");
  await page.clock.runFor(3999);
  assert.equal(native.called("get_state").length, asked);
  await page.clock.runFor(1);
  await page.waitForSelector(".toast");
  assert.equal(await page.textContent(".toast span"), en["app.noBattery.stillNone"]);
  assert.equal(await page.getAttribute(".empty .btn", "aria-busy"), null);

  // A reading arrives by event: it ends the wait and the full view replaces the box.
  await page.clock.runFor(5000);
  await page.click(".empty .btn");
  await waitFor(async () => (await s.listeners("battery://state")) === 2, "second listener");
  await show(s, snapshot());
  await page.waitForSelector(".hero-figure");
  assert.equal(await page.locator(".toast").count(), 0);
  assert.equal(await s.listeners("battery://state"), 1);
  await s.close();
});

test("a failed first read explains itself; a later reading replaces the message", async () => {
  const native = new FakeNative({
    get_state: () => {
      throw new Error("WMI unavailable");
    },
  });
  const s = await suite.open({ native });
  const { page } = s;
  await page.waitForSelector(".empty-title");
  assert.equal(await page.textContent(".empty-title"), en["app.battery.readFailed.title"]);
  assert.equal(await page.textContent(".empty p"), fill("app.battery.readFailed.body", { error: "WMI unavailable" }));
  await show(s, snapshot());
  await page.waitForSelector(".hero-figure");
  await s.close();
});

test("leaving the Battery tab unsubscribes; each show asks for one fresh reading", async () => {
  const s = await batteryPage(snapshot());
  const { page } = s;
  await page.waitForSelector(".hero-figure");
  assert.equal(await s.listeners("battery://state"), 1);
  await page.click('.tab[data-tab="history"]');
  await waitFor(async () => (await s.listeners("battery://state")) === 0, "unsubscribed");
  const before = s.native.called("refresh").length;
  const focus = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const visible = () => page.evaluate(() => document.dispatchEvent(new Event("visibilitychange")));
  // Showing brings focus and visibility together: one refresh.
  await focus();
  await visible();
  await waitFor(() => s.native.called("refresh").length === before + 1, "refresh on show");
  await focus();
  // Hidden to the tray, then shown again.
  await s.emit("tolvik://visible", false);
  await visible();
  await focus();
  await waitFor(() => s.native.called("refresh").length === before + 2, "refresh on the next show");
  await new Promise((r) => setTimeout(r, 100));
  assert.equal(s.native.called("refresh").length, before + 2);
  await s.close();
});

test("a reading updates only what changed on screen", async () => {
  const s = await batteryPage(snapshot());
  const { page } = s;
  await page.waitForSelector(".hero-figure");
  // Properties (not attributes) mark the nodes, so the marks themselves change nothing.
  await page.evaluate(() => {
    document.querySelector(".hero").__kept = true;
    for (const el of document.querySelectorAll(".value")) el.__kept = true;
    window.__changes = [];
    new MutationObserver((list) => window.__changes.push(...list.map((m) => m.type))).observe(
      document.querySelector(".view"),
      { subtree: true, childList: true, characterData: true, attributes: true },
    );
  });
  const kept = () =>
    page.evaluate(() => ({
      hero: document.querySelector(".hero").__kept === true,
      values: [...document.querySelectorAll(".value")].every((el) => el.__kept === true),
      changes: window.__changes.splice(0),
    }));
  await show(s, snapshot());
  await new Promise((r) => setTimeout(r, 100));
  assert.deepEqual(await kept(), { hero: true, values: true, changes: [] }, "an unchanged reading touches nothing");

  await show(s, snapshot({ voltageMv: 12500 }));
  await page.waitForFunction(() => [...document.querySelectorAll(".value")].some((el) => el.textContent === "12.5\u00a0V"));
  assert.deepEqual(await kept(), { hero: true, values: true, changes: ["characterData"] }, "one figure changed");

  // A row that appears is added; the rows around it stay.
  await show(s, snapshot({ chemistry: "" }));
  await page.waitForFunction(() => ![...document.querySelectorAll(".value")].some((el) => el.textContent.includes("ithium")));
  const gone = await kept();
  assert.ok(gone.hero && gone.changes.length > 0, JSON.stringify(gone));
  await assertClean(assert, s);
  await s.close();
});

async function historyPage(history, options = {}) {
  const native = options.native || new FakeNative();
  native.handlers.get_state = () => options.state ?? snapshot();
  native.handlers.get_history = () => history;
  const s = await suite.open({ native, hash: "history", ...options });
  await s.page.waitForSelector(".tab");
  return s;
}

const barRows = (page, nth = 0) =>
  page.locator(".bars").nth(nth).locator(".bar-row").evaluateAll((rows) =>
    rows.map((r) => ({
      label: r.querySelector(".bar-label").textContent,
      title: r.title,
      width: r.querySelector(".bar > span").style.width,
      grade: r.querySelector(".bar").className,
      aria: r.querySelector(".bar").getAttribute("aria-label"),
      value: r.querySelector(".bar-value").textContent,
    })),
  );

test("history: fourteen readings give daily bars newest first, read as local days", async () => {
  // West of Greenwich a UTC reading of "2026-01-01" would be New Year's Eve.
  const list = readings(14);
  const s = await historyPage({ sample: false, readings: list, report: null }, { timezone: "America/Los_Angeles" });
  const { page } = s;
  await page.waitForSelector(".bars");
  const rows = await barRows(page);
  assert.equal(rows.length, 14);
  assert.equal(rows[0].label, "Jan 14");
  assert.equal(rows[13].label, "Jan 1");
  assert.equal(rows[13].title, "Jan 1, 2026");
  assert.equal(rows[13].value, fill("app.unit.wh", { value: "48.2" }));
  assert.equal(rows[13].aria, fill("app.history.barAria", { label: "Jan 1", capacity: fill("app.capacity.ofDesign", { full: "48.2", design: "52.4" }), percent: "92%" }));
  assert.ok((await page.textContent(".view")).includes(fill("app.history.barsNote.daily", { design: "52.4" })));
  await assertClean(assert, s);
  await s.close();
});

test("history: more than fourteen readings give the last reading of each month, at most twelve", async () => {
  const cases = [
    // [readings, expected labels, first value]
    [readings(15, { start: [2026, 0, 20] }), ["Feb 2026", "Jan 2026"], "48.1"],
    [readings(400, { start: [2025, 0, 1], full: (i) => 50000 - i }), null, null],
  ];
  for (const [list, labels, firstValue] of cases) {
    const s = await historyPage({ sample: false, readings: list, report: null });
    const { page } = s;
    await page.waitForSelector(".bars");
    const rows = await barRows(page);
    if (labels) {
      assert.deepEqual(rows.map((r) => r.label), labels);
      assert.equal(rows[0].value, fill("app.unit.wh", { value: firstValue }));
      assert.equal(rows[0].title, "Feb 3, 2026");
    } else {
      assert.equal(rows.length, 12);
      assert.equal(rows[0].label, "Feb 2026");
      assert.equal(rows[0].title, "Feb 4, 2026"); // the last reading of that month
    }
    assert.ok((await page.textContent(".view")).includes(fill("app.history.barsNote.monthly", { design: "52.4" })));
    await s.close();
  }
});

test("history: trend texts, clamped bars and too few readings", async () => {
  const trend = (first, last) => [
    { date: "2026-01-01", fullMwh: first, designMwh: 52400, cycles: null },
    { date: "2026-02-01", fullMwh: last, designMwh: 52400, cycles: null },
  ];
  const cases = [
    [trend(50000, 49901), fill("app.history.trend.same", { date: "Jan 1, 2026" })],
    [trend(50000, 49750), fill("app.history.trend.downUnder", { amount: "0.3", percent: "1%", date: "Jan 1, 2026" })],
    [trend(50000, 47500), fill("app.history.trend.down", { amount: "2.5", percent: "5%", date: "Jan 1, 2026" })],
    [trend(50000, 50300), fill("app.history.trend.upUnder", { amount: "0.3", percent: "1%", date: "Jan 1, 2026" })],
    [trend(50000, 56000), fill("app.history.trend.up", { amount: "6.0", percent: "12%", date: "Jan 1, 2026" })],
  ];
  for (const [list, text] of cases) {
    const s = await historyPage({ sample: false, readings: list, report: null });
    await s.page.waitForSelector(".trend");
    assert.equal(await s.page.textContent(".trend"), text);
    if (list[1].fullMwh === 56000) {
      const rows = await barRows(s.page);
      assert.equal(rows[0].width, "100%");
      assert.equal(rows[0].grade, "bar good");
    }
    await s.close();
  }
  const s = await historyPage({ sample: true, readings: readings(1), report: null });
  await s.page.waitForSelector(".empty.compact");
  assert.equal(await s.page.textContent(".empty.compact .empty-title"), en["app.history.empty.title"]);
  assert.equal(await s.page.evaluate(() => document.querySelector(".view").firstElementChild.className), "meta sample-note");
  await s.close();
});

test("history without a battery, and a failed load", async () => {
  let s = await historyPage({ sample: false, readings: readings(3), report: null }, { state: snapshot({ hasBattery: false, sample: true }) });
  await s.page.waitForSelector(".empty-title");
  assert.equal(await s.page.textContent(".empty-title"), en["app.noBattery.title"]);
  assert.equal(await s.page.locator(".empty .btn").count(), 0);
  assert.equal(await s.page.locator(".sample-note").count(), 1);
  await s.close();

  const native = new FakeNative();
  native.handlers.get_history = () => {
    throw new Error("disk on fire");
  };
  s = await suite.open({ native, hash: "history" });
  await s.page.waitForSelector(".empty-title");
  assert.equal(await s.page.textContent(".empty-title"), en["app.history.loadFailed.title"]);
  assert.equal(await s.page.textContent(".empty p"), fill("app.history.loadFailed.body", { error: "disk on fire" }));
  await s.close();
});

test("history replies that arrive after the tab was left are dropped", async () => {
  const native = new FakeNative();
  let release;
  native.handlers.get_history = () => new Promise((resolve) => (release = () => resolve({ sample: false, readings: readings(3), report: null })));
  const s = await suite.open({ native, hash: "history" });
  const { page } = s;
  await waitFor(() => release, "history asked");
  await page.click('.tab[data-tab="settings"]');
  release();
  await page.waitForTimeout(100);
  assert.equal(await page.locator(".bars").count(), 0);
  assert.equal(await page.locator(".view .group-title").first().textContent(), en["app.settings.notifications"]);
  await s.close();
});

test("report group: intro, a run, a failure that keeps the report, and the newest twelve points", async () => {
  const native = new FakeNative();
  const points = [];
  for (let m = 0; m < 24; m++) {
    const y = 2024 + Math.floor(m / 12);
    points.push({ date: `${y}-${String((m % 12) + 1).padStart(2, "0")}-01`, fullMwh: 50000 - m * 100, designMwh: 52400 });
  }
  const report = { createdAt: 1767225600, batteries: 1, designMwh: 52400, fullMwh: 47700, cycles: null, points };
  const replies = [() => report, () => { throw new Error("powercfg failed (exit 1)."); }, () => ({ ...report, points: [] })];
  native.handlers.run_report = () => replies.shift()();
  const s = await historyPage({ sample: false, readings: [], report: null }, { native, clock: true });
  const { page } = s;
  const group = page.locator(".view > .group").nth(1);
  await group.locator(".btn").waitFor();
  assert.equal(await group.locator(".group-title").textContent(), en["app.report.title"]);
  assert.ok((await group.textContent()).includes(en["app.report.intro"]));
  assert.equal(await group.locator(".btn").getAttribute("class"), "btn primary");
  assert.equal(await group.locator(".btn").textContent(), en["app.report.read"]);

  await group.locator(".btn").click();
  await page.waitForSelector(".toast");
  assert.equal(await page.textContent(".toast span"), en["app.report.updated"]);
  const rows = await barRows(page);
  assert.equal(rows.length, 12);
  assert.equal(rows[0].label, "Dec 2025");
  assert.equal(rows[11].label, "Jan 2025");
  assert.equal(rows[0].title, "Dec 2025");
  assert.ok((await group.textContent()).includes(fill("app.report.source", { date: "Jan 1, 2026" })));
  assert.equal(await group.locator(".btn").textContent(), en["app.report.readAgain"]);
  assert.equal(await group.locator(".btn").getAttribute("class"), "btn");

  await group.locator(".btn").click();
  await page.waitForSelector('.notice[role="alert"]');
  assert.equal(await group.locator(".notice strong").textContent(), en["app.report.failed.title"]);
  assert.equal(await group.locator(".notice p").textContent(), fill("app.report.failed.body", { error: "powercfg failed (exit 1)." }));
  assert.equal((await barRows(page)).length, 12, "previous report kept");

  await group.locator(".btn").click();
  await page.waitForFunction((t) => document.body.textContent.includes(t), en["app.report.noHistory"]);
  assert.equal(await page.locator('.notice[role="alert"]').count(), 0);
  assert.equal(native.called("run_report").length, 3);
  await s.close();
});

test("notification setting: read with default off, written as a boolean", async () => {
  const native = new FakeNative({ get_setting: () => null });
  const s = await suite.open({ native, hash: "settings" });
  const { page } = s;
  const sw = page.locator(".group >> nth=0 >> .switch");
  await sw.waitFor();
  assert.equal(await page.locator(".group >> nth=0 >> .group-title").textContent(), en["app.settings.notifications"]);
  assert.deepEqual(native.called("get_setting")[0].args, { key: "notifyAt80" });
  assert.equal(await sw.getAttribute("aria-checked"), "false");
  assert.equal(await sw.getAttribute("aria-label"), en["app.settings.notify80"]);
  await sw.click();
  await waitFor(() => native.called("set_setting").length === 1, "set_setting");
  assert.deepEqual(native.called("set_setting")[0].args, { key: "notifyAt80", value: true });
  assert.equal(await sw.getAttribute("aria-checked"), "true");
  await s.close();
});
