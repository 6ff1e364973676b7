// Kalvora's views: Battery, History and the notification setting.
import {
  boot,
  busy,
  errText,
  fmtDate,
  fmtDuration,
  fmtNumber,
  getSetting,
  h,
  hasKey,
  invoke,
  listen,
  row,
  setSetting,
  t,
  tNodes,
  toast,
  toggle,
} from "./shared/shell.js";

const SAMPLE_VARIABLE = "TOLVIK_FAKE_BATTERY";
const REFRESH_WAIT_MS = 4000;

// ---------------------------------------------------------------------------------------------
// Units and formats (W, V and Wh are not Intl units: the translation places the unit)

const present = (v) => v !== null && v !== undefined;
const nonZero = (v) => present(v) && v !== 0;

const oneDecimal = (n) => fmtNumber(n, { minimumFractionDigits: 1, maximumFractionDigits: 1 });
const wh = (mwh) => oneDecimal(mwh / 1000);
const whText = (mwh) => t("app.unit.wh", { value: wh(mwh) });
const watts = (mw) => t("app.unit.watts", { value: oneDecimal(mw / 1000) });
const volts = (mv) => t("app.unit.volts", { value: oneDecimal(mv / 1000) });
const pct = (v) => fmtNumber(Math.round(v) / 100, { style: "percent", minimumFractionDigits: 0, maximumFractionDigits: 0 });
const ofDesign = (full, design) => t("app.capacity.ofDesign", { full: wh(full), design: wh(design) });

// A stored day is a local calendar day; reading it as UTC would shift it west of Greenwich.
function parseDay(text) {
  const m = /^(\d{4})-(\d{1,2})-(\d{1,2})$/.exec(String(text).trim());
  return m ? new Date(Number(m[1]), Number(m[2]) - 1, Number(m[3])) : null;
}

const dayLabel = (d) => fmtDate(d, { day: "numeric", month: "short" });
const monthLabel = (d) => fmtDate(d, { month: "short", year: "numeric" });
const longDate = (d) => fmtDate(d, { day: "numeric", month: "short", year: "numeric" });

function dateText(day, format) {
  const d = parseDay(day);
  return d ? format(d) : String(day);
}

const chemistryText = (code) => (hasKey("app.chemistry." + code) ? t("app.chemistry." + code) : code);

function grade(health) {
  const r = Math.round(Math.min(health, 100));
  return r >= 80 ? "good" : r >= 60 ? "fair" : "worn";
}

function stateText(s) {
  switch (s.state) {
    case "charging":
      return nonZero(s.chargeRateMw) ? t("app.state.chargingAt", { power: watts(s.chargeRateMw) }) : t("app.state.charging");
    case "full":
      return t("app.state.full");
    case "pluggedIn":
      return t("app.state.pluggedIn");
    case "onBattery":
      return nonZero(s.timeLeftSecs)
        ? t("app.state.onBatteryLeft", {
            duration: fmtDuration(Math.max(60, Math.round(s.timeLeftSecs / 60) * 60)),
          })
        : t("app.state.onBattery");
    default:
      return t("app.state.unknown");
  }
}

// ---------------------------------------------------------------------------------------------
// Building blocks

function group(title, content, { pad = false } = {}) {
  return h(
    "section",
    { class: "group" },
    h("h2", { class: "group-title" }, title),
    h("div", { class: pad ? "card pad" : "card" }, content),
  );
}

function emptyState(title, body, compact = false) {
  return h(
    "div",
    { class: compact ? "empty compact" : "empty" },
    h("div", { class: "empty-title" }, title),
    h("p", null, body),
  );
}

const value = (text, extra = "") => h("span", { class: extra ? `value ${extra}` : "value" }, text);

function sampleNote() {
  return h("p", { class: "meta sample-note" }, t("app.sample.note", { variable: SAMPLE_VARIABLE }));
}

function skeleton() {
  return h(
    "div",
    { class: "view-inner skeleton", "aria-busy": "true", "aria-label": t("app.loading.aria") },
    h("div", { class: "sk-hero" }, h("div", { class: "sk sk-figure" }), h("div", { class: "sk sk-line" })),
    h(
      "div",
      { class: "card" },
      [0, 1, 2, 3].map(() => h("div", { class: "row" }, h("div", { class: "sk sk-label" }), h("div", { class: "sk sk-value" }))),
    ),
  );
}

// Waits for the reading that a refresh asks for; falls back to the latest one after 4 s.
async function refreshAndWait() {
  let done = false;
  let unlisten = null;
  let timer = null;
  let resolveWait;
  const wait = new Promise((resolve) => {
    resolveWait = resolve;
  });
  const finish = (snapshot) => {
    if (done) return;
    done = true;
    clearTimeout(timer);
    if (unlisten) unlisten();
    resolveWait(snapshot ?? null);
  };
  try {
    const off = await listen("battery://state", (e) => finish(e && e.payload));
    if (done) off();
    else unlisten = off;
  } catch {
    // the timer still answers
  }
  invoke("refresh").catch(() => {});
  timer = setTimeout(() => {
    invoke("get_state").then(finish, () => finish(null));
  }, REFRESH_WAIT_MS);
  return wait;
}

function noBattery(withButton) {
  const box = h(
    "div",
    { class: "empty" },
    h("div", { class: "empty-title" }, t("app.noBattery.title")),
    h("p", null, t("app.noBattery.cause")),
    h("p", null, t("app.noBattery.hint")),
  );
  if (withButton) {
    const button = h("button", { type: "button", class: "btn" }, t("app.noBattery.checkAgain"));
    button.addEventListener("click", async () => {
      const snapshot = await busy(button, refreshAndWait);
      if (!snapshot || !snapshot.hasBattery) toast(t("app.noBattery.stillNone"));
    });
    box.appendChild(button);
  }
  return box;
}

// ---------------------------------------------------------------------------------------------
// Battery tab

function hero(s) {
  const section = h("section", { class: "hero" });
  let g = null;
  if (present(s.health)) {
    g = grade(s.health);
    section.append(
      h(
        "div",
        { class: "hero-line" },
        h("span", { class: "hero-figure" }, pct(Math.min(s.health, 100))),
        h("span", { class: `grade ${g}` }, t("app.grade." + g)),
      ),
      h(
        "p",
        { class: "hero-caption" },
        s.relativeUnits || !present(s.designMwh) || !present(s.fullMwh)
          ? t("app.hero.caption")
          : t("app.hero.captionWh", { full: wh(s.fullMwh), design: wh(s.designMwh) }),
      ),
    );
    if (s.health > 100.5) {
      section.append(h("p", { class: "meta hero-note" }, t("app.hero.over", { reported: pct(s.health), shown: pct(100) })));
    }
    if (g === "fair") section.append(h("p", { class: "meta hero-note" }, t("app.fair.note")));
  } else {
    section.append(
      h("div", { class: "hero-line" }, h("span", { class: "hero-figure" }, present(s.percent) ? pct(s.percent) : "–")),
      h("p", { class: "hero-caption" }, t("app.hero.noCapacity")),
    );
  }
  return { section, grade: g };
}

function rightNow(s, packs) {
  const charging = s.state === "charging";
  const rows = [
    row(
      t("app.now.charge"),
      h(
        "span",
        { class: charging ? "value live" : "value" },
        h("span", { class: "dot", "aria-hidden": "true" }),
        present(s.percent) ? pct(s.percent) : "–",
      ),
      stateText(s),
    ),
  ];
  if (s.state === "onBattery" && nonZero(s.dischargeRateMw)) rows.push(row(t("app.now.using"), value(watts(s.dischargeRateMw))));
  if (nonZero(s.voltageMv)) rows.push(row(t("app.now.voltage"), value(volts(s.voltageMv))));
  rows.push(
    row(t("app.now.cycles"), present(s.cycles) ? value(fmtNumber(s.cycles)) : value(t("app.notReported"), "muted")),
  );
  if (present(s.chemistry) && s.chemistry !== "") rows.push(row(t("app.now.chemistry"), value(chemistryText(s.chemistry))));
  const identity = [s.manufacturer, s.model].filter((x) => present(x) && x !== "").join(" · ");
  if (identity && packs.length <= 1) rows.push(row(t("app.now.battery"), value(identity, "selectable")));
  return group(t("app.now.title"), rows);
}

function packsGroup(s, packs) {
  return group(
    t("app.packs.title", { count: packs.length }),
    packs.map((p, i) => {
      const label = p.name || t("app.packs.unnamed", { n: i + 1 });
      const both = nonZero(p.fullMwh) && nonZero(p.designMwh);
      let shown;
      if (both) {
        const health = (p.fullMwh / p.designMwh) * 100;
        const g = grade(health);
        shown = h(
          "span",
          { class: "value" },
          pct(Math.min(health, 100)),
          h("span", { class: `grade small ${g}` }, t("app.grade." + g)),
        );
      } else {
        shown = value(t("app.notReported"), "muted");
      }
      const hint = [
        both && !s.relativeUnits ? ofDesign(p.fullMwh, p.designMwh) : null,
        present(p.cycles) ? t("app.packs.cycles", { count: p.cycles }) : null,
      ]
        .filter(Boolean)
        .join(" · ");
      return row(label, shown, hint || undefined);
    }),
  );
}

function tips() {
  return group(
    t("app.tips.title"),
    h(
      "ul",
      { class: "tips" },
      ["range", "cool", "maker"].map((item) =>
        h("li", null, tNodes("app.tips." + item, { lead: h("strong", null, t("app.tips." + item + ".lead")) })),
      ),
    ),
    { pad: true },
  );
}

function batteryContent(s) {
  const packs = Array.isArray(s.packs) ? s.packs : [];
  const items = [];
  if (s.sample) items.push(sampleNote());
  const top = hero(s);
  items.push(top.section);
  if (top.grade === "worn") {
    items.push(
      h(
        "div",
        { class: "notice", role: "note" },
        h("div", { class: "notice-title" }, h("strong", null, t("app.worn.title"))),
        h("p", { class: "muted" }, t("app.worn.body")),
      ),
    );
  }
  items.push(rightNow(s, packs));
  if (packs.length >= 2) items.push(packsGroup(s, packs));
  items.push(tips());
  items.push(h("p", { class: "meta muted" }, t("app.battery.footer")));
  return items;
}

function sameAttributes(a, b) {
  if (a.attributes.length !== b.attributes.length) return false;
  for (const { name, value } of a.attributes) if (b.getAttribute(name) !== value) return false;
  return true;
}

// Brings the children of parent to the freshly built nodes, touching only what differs: a
// reading that changes nothing on screen costs no layout, one new figure re-lays out one line.
function patchChildren(parent, nodes) {
  const old = Array.from(parent.childNodes);
  nodes.forEach((node, i) => {
    const have = old[i];
    if (!have) parent.appendChild(node);
    else if (!have.isEqualNode(node)) patchNode(have, node);
  });
  for (const extra of old.slice(nodes.length)) extra.remove();
}

function patchNode(have, node) {
  if (have.nodeType === Node.TEXT_NODE && node.nodeType === Node.TEXT_NODE) {
    have.nodeValue = node.nodeValue;
  } else if (have.nodeType === Node.ELEMENT_NODE && have.nodeName === node.nodeName && sameAttributes(have, node)) {
    patchChildren(have, Array.from(node.childNodes));
  } else {
    have.replaceWith(node);
  }
}

export function batteryView(view) {
  let left = false;
  let drawn = false;
  let showingNoBattery = false;
  let newest = -Infinity;
  let lastShown = null;
  let unlisten = null;
  view.replaceChildren(skeleton());

  const render = (s) => {
    if (left || !s || typeof s !== "object") return;
    // A slow get_state reply must not replace a newer reading that came by event.
    const at = typeof s.updatedAt === "number" ? s.updatedAt : newest;
    if (at < newest) return;
    newest = at;
    drawn = true;
    // The same reading again (only its time moved): nothing on screen would change.
    const { updatedAt: _, ...shown } = s;
    const key = JSON.stringify(shown);
    if (key === lastShown) return;
    lastShown = key;
    if (!s.hasBattery) {
      if (showingNoBattery) return; // keeps a running Check again untouched
      showingNoBattery = true;
      view.replaceChildren(...(s.sample ? [sampleNote()] : []), noBattery(true));
      return;
    }
    showingNoBattery = false;
    patchChildren(view, batteryContent(s));
  };

  listen("battery://state", (e) => render(e && e.payload)).then(
    (off) => {
      if (left) off();
      else unlisten = off;
    },
    () => {},
  );
  invoke("get_state").then(render, (e) => {
    if (left || drawn) return;
    view.replaceChildren(
      emptyState(t("app.battery.readFailed.title"), t("app.battery.readFailed.body", { error: errText(e) })),
    );
  });

  return () => {
    left = true;
    if (unlisten) unlisten();
  };
}

// ---------------------------------------------------------------------------------------------
// History tab

function barRow(label, full, design, title) {
  const raw = design > 0 ? (full / design) * 100 : 0;
  const ratio = Math.max(0, Math.min(100, raw));
  const fill = h("span");
  fill.style.width = `${ratio}%`;
  const bar = h(
    "div",
    {
      class: `bar ${grade(raw)}`,
      role: "img",
      "aria-label": t("app.history.barAria", { label, capacity: ofDesign(full, design), percent: pct(ratio) }),
    },
    fill,
  );
  return h(
    "div",
    { class: "bar-row", title },
    h("span", { class: "bar-label" }, label),
    bar,
    h("span", { class: "bar-value" }, whText(full)),
  );
}

// Up to 14 readings: one bar per day; more: the last reading of each month, at most 12.
function condense(readings) {
  if (readings.length <= 14) {
    return readings
      .slice()
      .reverse()
      .map((r) => ({ reading: r, label: dateText(r.date, dayLabel) }));
  }
  const byMonth = new Map();
  for (const r of readings) byMonth.set(String(r.date).slice(0, 7), r);
  return [...byMonth.values()]
    .reverse()
    .slice(0, 12)
    .map((r) => ({ reading: r, label: dateText(r.date, monthLabel) }));
}

function trendText(readings) {
  const first = readings[0];
  const last = readings[readings.length - 1];
  const diff = last.fullMwh - first.fullMwh;
  const since = dateText(first.date, longDate);
  if (Math.abs(diff) < 100) return t("app.history.trend.same", { date: since });
  const rel = first.fullMwh > 0 ? (Math.abs(diff) / first.fullMwh) * 100 : 100;
  const key = "app.history.trend." + (diff < 0 ? "down" : "up") + (rel < 1 ? "Under" : "");
  return t(key, { amount: wh(Math.abs(diff)), percent: pct(rel < 1 ? 1 : rel), date: since });
}

function ownHistory(list) {
  const readings = (Array.isArray(list) ? list : []).filter(
    (r) => r && typeof r.fullMwh === "number" && typeof r.designMwh === "number",
  );
  const title = h("h2", { class: "group-title" }, t("app.history.title"));
  if (readings.length < 2) {
    return h(
      "section",
      { class: "group" },
      title,
      h("div", { class: "card" }, emptyState(t("app.history.empty.title"), t("app.history.empty.body"), true)),
    );
  }
  const rows = condense(readings).map(({ reading, label }) =>
    barRow(label, reading.fullMwh, reading.designMwh, dateText(reading.date, longDate)),
  );
  const last = readings[readings.length - 1];
  return h(
    "section",
    { class: "group" },
    title,
    h("p", { class: "trend" }, trendText(readings)),
    h("div", { class: "card pad" }, h("div", { class: "bars" }, rows)),
    h(
      "p",
      { class: "meta muted" },
      t(readings.length > 14 ? "app.history.barsNote.monthly" : "app.history.barsNote.daily", { design: wh(last.designMwh) }),
    ),
  );
}

function drawReport(section, report, failure, isLeft) {
  const parts = [h("h2", { class: "group-title" }, t("app.report.title"))];
  if (failure !== null) {
    parts.push(
      h(
        "div",
        { class: "notice", role: "alert" },
        h("div", { class: "notice-title" }, h("strong", null, t("app.report.failed.title"))),
        h("p", { class: "muted" }, t("app.report.failed.body", { error: errText(failure) })),
      ),
    );
  }
  const points = report && Array.isArray(report.points) ? report.points : [];
  if (report && points.length) {
    const rows = points
      .slice(-12)
      .reverse()
      .map((p) => {
        const label = dateText(p.date, monthLabel);
        return barRow(label, p.fullMwh, p.designMwh, label);
      });
    parts.push(h("div", { class: "card pad" }, h("div", { class: "bars" }, rows)));
    parts.push(h("p", { class: "meta muted" }, t("app.report.source", { date: longDate(new Date(report.createdAt * 1000)) })));
  } else if (report) {
    parts.push(h("p", { class: "muted" }, t("app.report.noHistory")));
  } else {
    parts.push(h("p", { class: "muted" }, t("app.report.intro")));
  }
  const button = h(
    "button",
    { type: "button", class: report ? "btn" : "btn primary" },
    t(report ? "app.report.readAgain" : "app.report.read"),
  );
  button.addEventListener("click", async () => {
    try {
      const fresh = await busy(button, () => invoke("run_report"));
      if (isLeft()) return;
      drawReport(section, fresh, null, isLeft);
      toast(t("app.report.updated"));
    } catch (e) {
      if (isLeft()) return;
      drawReport(section, report, e, isLeft);
    }
  });
  parts.push(h("div", { class: "report-actions" }, button));
  section.replaceChildren(...parts);
}

export function historyView(view) {
  let left = false;
  view.replaceChildren(skeleton());
  Promise.all([invoke("get_state"), invoke("get_history")]).then(
    ([snapshot, history]) => {
      if (left) return;
      if (snapshot && snapshot.hasBattery === false) {
        view.replaceChildren(...(snapshot.sample ? [sampleNote()] : []), noBattery(false));
        return;
      }
      const items = [];
      if (history && history.sample) items.push(sampleNote());
      items.push(ownHistory(history && history.readings));
      const report = h("section", { class: "group" });
      drawReport(report, (history && history.report) || null, null, () => left);
      items.push(report);
      view.replaceChildren(...items);
    },
    (e) => {
      if (left) return;
      view.replaceChildren(
        emptyState(t("app.history.loadFailed.title"), t("app.history.loadFailed.body", { error: errText(e) })),
      );
    },
  );
  return () => {
    left = true;
  };
}

// ---------------------------------------------------------------------------------------------
// Settings: the notification group, put above the shell's own groups

export async function settingsView(view) {
  let on = false;
  try {
    on = (await getSetting("notifyAt80", false)) === true;
  } catch {
    on = false;
  }
  const label = t("app.settings.notify80");
  const sw = toggle({ checked: on, label, onChange: (v) => setSetting("notifyAt80", v) });
  view.prepend(group(t("app.settings.notifications"), [row(label, sw, t("app.settings.notify80.hint"))]));
}

// ---------------------------------------------------------------------------------------------

// A shown window should not wait for the battery thread's next slow poll. Showing brings both
// focus and visibility; one refresh per show is enough, and focus coming back to a window that
// never went away asks for none.
let wakeOwed = true;
const wake = () => {
  if (!wakeOwed) return;
  wakeOwed = false;
  invoke("refresh").catch(() => {});
};
const owe = () => {
  wakeOwed = true;
};
window.addEventListener("focus", wake);
document.addEventListener("visibilitychange", () => {
  if (document.visibilityState === "visible") wake();
  else owe();
});
listen("tolvik://visible", (e) => {
  if (e && e.payload === false) owe();
}).catch(() => {});

boot({
  tabs: [
    {
      id: "battery",
      get label() {
        return t("app.tabs.battery");
      },
      render: batteryView,
    },
    {
      id: "history",
      get label() {
        return t("app.tabs.history");
      },
      render: historyView,
    },
  ],
  settings: settingsView,
});
