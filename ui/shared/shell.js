// The maker's page shell, the same for all of its desktop apps: the one road to the native
// side, translations, controls, locale-aware formatting, and the shared screens started by boot.

// ---------------------------------------------------------------------------------------------
// Bridge

function nativeBridge() {
  const kv = window.__KV__;
  if (!kv || typeof kv.invoke !== "function") throw new Error("native bridge unavailable");
  return kv;
}

export function invoke(cmd, args = {}) {
  try {
    return Promise.resolve(nativeBridge().invoke(cmd, args));
  } catch (e) {
    return Promise.reject(e);
  }
}

export function listen(event, handler) {
  try {
    return Promise.resolve(nativeBridge().listen(event, handler));
  } catch (e) {
    return Promise.reject(e);
  }
}

export const shellCall = (cmd, args = {}) => invoke("plugin:tolvik|" + cmd, args);

export async function getSetting(key, fallback) {
  const value = await shellCall("get_setting", { key });
  return value === null || value === undefined ? fallback : value;
}

export const setSetting = (key, value) => shellCall("set_setting", { key, value });

// Callers pass only flags, numbers and short fixed texts, never anything the user typed or stored.
export function track(event, props = {}) {
  shellCall("track", { event, props }).catch(() => {});
}

// ---------------------------------------------------------------------------------------------
// Languages and icons

export const LANGUAGES = Object.freeze({
  en: "English",
  de: "Deutsch",
  fr: "Français",
  es: "Español",
  "pt-BR": "Português (Brasil)",
  it: "Italiano",
  ja: "日本語",
  pl: "Polski",
  tr: "Türkçe",
  id: "Bahasa Indonesia",
  nl: "Nederlands",
  ko: "한국어",
  "zh-Hans": "简体中文",
  "zh-Hant": "繁體中文",
  vi: "Tiếng Việt",
  th: "ไทย",
  ar: "العربية",
  hi: "हिन्दी",
  uk: "Українська",
  sv: "Svenska",
  "en-XA": "Pseudo (en-XA)",
});

const RTL = new Set(["ar"]);

const outline20 = (body) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 20 20" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;
const outline16 = (body) =>
  `<svg xmlns="http://www.w3.org/2000/svg" viewBox="0 0 16 16" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">${body}</svg>`;

export const icons = Object.freeze({
  check: outline20('<path d="M4 10.5l4 4 8-9"/>'),
  shield: outline20('<path d="M10 2.5l6 2.5v4.5c0 4-2.6 6.9-6 8-3.4-1.1-6-4-6-8V5z"/>'),
  wave: outline20('<path d="M2 10c2-4 4-4 6 0s4 4 6 0 3-3 4-1"/>'),
  tray: outline20('<path d="M3 11l2-6h10l2 6v4H3z"/><path d="M3 11h4l1 2h4l1-2h4"/>'),
  off: outline20('<path d="M10 3v6"/><path d="M6 5.5a6 6 0 1 0 8 0"/>'),
  search: outline16('<circle cx="7" cy="7" r="4.5"/><path d="M10.5 10.5L14 14"/>'),
  x: outline16('<path d="M4 4l8 8M12 4l-8 8"/>'),
  pin: outline16('<path d="M8 14.5s4.5-4.2 4.5-7.5a4.5 4.5 0 0 0-9 0c0 3.3 4.5 7.5 4.5 7.5z"/><circle cx="8" cy="7" r="1.5"/>'),
  plus: outline16('<path d="M8 3v10M3 8h10"/>'),
  trash: outline16('<path d="M3 4.5h10M6.5 4.5V3h3v1.5M4.5 4.5l.7 8.5h5.6l.7-8.5"/>'),
});

// Icons are our own constant markup, the only thing that goes in as HTML.
export function svg(name) {
  return h("span", { class: "icon", html: icons[name] ?? "" });
}

// ---------------------------------------------------------------------------------------------
// Translations

let lang = "en";
export let locale = "en";
export let intlLocale = "en";
export let isRtl = false;

let localeTable = {};
let englishTable = {};
let languageListening = false;
const pluralRules = new Map();
const formatters = new Map();

function setLanguage(code) {
  lang = code;
  locale = code;
  let tag = code === "en-XA" ? "en" : code;
  // The Arabic texts write their figures in Latin digits; formatted numbers follow them, so a
  // screen never mixes two digit systems.
  if (tag === "ar") tag = "ar-u-nu-latn";
  try {
    Intl.getCanonicalLocales(tag);
  } catch {
    tag = "en";
  }
  intlLocale = tag;
  isRtl = RTL.has(code);
}

async function loadTable(code) {
  try {
    const response = await fetch(`i18n/${code}.json`);
    if (!response.ok) return {};
    const data = await response.json();
    return data && typeof data === "object" && !Array.isArray(data) ? data : {};
  } catch {
    return {};
  }
}

// The English table is the fallback of every language: boot asks for it at once, beside `info`.
let englishLoad = null;
const loadEnglish = () => (englishLoad ??= loadTable("en"));

export async function initI18n(code) {
  if (code === undefined || code === null) {
    try {
      code = (await shellCall("info")).locale;
    } catch {
      code = "en";
    }
  }
  setLanguage(typeof code === "string" && code ? code : "en");
  const [english, local] = await Promise.all([
    loadEnglish(),
    lang === "en" ? Promise.resolve({}) : loadTable(lang),
  ]);
  englishTable = english;
  localeTable = local;
  document.documentElement.lang = lang;
  document.documentElement.dir = isRtl ? "rtl" : "ltr";
  if (!languageListening) {
    languageListening = true;
    // Every open window follows a language change made in any of them.
    listen("tolvik://language", (e) => {
      if (e && e.payload !== lang) location.reload();
    }).catch(() => {});
  }
  return lang;
}

const own = (table, key) => Object.prototype.hasOwnProperty.call(table, key);

export function hasKey(key) {
  return own(localeTable, key) || own(englishTable, key);
}

function lookup(key) {
  if (own(localeTable, key)) return { found: true, value: localeTable[key] };
  if (own(englishTable, key)) return { found: true, value: englishTable[key] };
  return { found: false };
}

function pluralRule() {
  let rule = pluralRules.get(intlLocale);
  if (!rule) {
    rule = new Intl.PluralRules(intlLocale);
    pluralRules.set(intlLocale, rule);
  }
  return rule;
}

function resolveText(key, params) {
  const { found, value } = lookup(key);
  if (!found) return key;
  if (typeof value === "string") return value;
  if (value && typeof value === "object" && !Array.isArray(value)) {
    const count = params && params.count !== undefined ? Number(params.count) : 0;
    const category = pluralRule().select(count);
    if (typeof value[category] === "string") return value[category];
    return typeof value.other === "string" ? value.other : "";
  }
  return value === null || value === undefined ? "" : String(value);
}

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;
const hasParam = (params, name) => own(params, name) && params[name] !== undefined;

export function t(key, params) {
  const text = resolveText(key, params);
  if (!params) return text;
  return text.replace(PLACEHOLDER, (whole, name) => {
    if (!hasParam(params, name)) return whole;
    const v = params[name];
    return typeof v === "number" ? fmtNumber(v) : String(v);
  });
}

export function tNodes(key, params = {}) {
  const text = resolveText(key, params);
  const out = [];
  let last = 0;
  for (const m of text.matchAll(PLACEHOLDER)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    const name = m[1];
    if (!hasParam(params, name)) out.push(m[0]);
    else {
      const v = params[name];
      if (v instanceof Node) out.push(v);
      else if (typeof v === "number") out.push(fmtNumber(v));
      else out.push(String(v));
    }
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
  return out.filter((piece) => piece !== "");
}

// ---------------------------------------------------------------------------------------------
// DOM builder and controls

function appendChildren(el, children) {
  for (const child of children) {
    if (Array.isArray(child)) appendChildren(el, child);
    else if (child === null || child === undefined || child === false) continue;
    else if (child instanceof Node) el.appendChild(child);
    else el.appendChild(document.createTextNode(String(child)));
  }
}

export function h(tag, props, ...children) {
  const el = document.createElement(tag);
  for (const [name, value] of Object.entries(props || {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith("on") && typeof value === "function") el.addEventListener(name.slice(2), value);
    else if (name === "class") el.className = value;
    else if (name === "html") el.innerHTML = value;
    else if (name === "value") el.value = value;
    else if (name === "checked") el.checked = Boolean(value);
    else el.setAttribute(name, value === true ? "" : String(value));
  }
  appendChildren(el, children);
  return el;
}

export function toggle({ checked, label, onChange, disabled } = {}) {
  const button = h("button", {
    type: "button",
    class: "switch",
    role: "switch",
    "aria-checked": checked ? "true" : "false",
    "aria-label": label,
    disabled: Boolean(disabled),
  });
  button.addEventListener("click", async () => {
    const before = button.getAttribute("aria-checked") === "true";
    const wanted = !before;
    button.setAttribute("aria-checked", String(wanted));
    try {
      const reply = onChange ? await onChange(wanted) : undefined;
      if (typeof reply === "boolean") button.setAttribute("aria-checked", String(reply));
    } catch (e) {
      button.setAttribute("aria-checked", String(before));
      toast(t("shell.toggle.failed", { label, error: errText(e) }));
    }
  });
  return button;
}

export function segmented({ options = [], value, onChange, label } = {}) {
  const group = h("div", { class: "segmented", role: "group", "aria-label": label });
  const draw = (current) => {
    group.replaceChildren(
      ...options.map((option) =>
        h(
          "button",
          {
            type: "button",
            "aria-pressed": option.value === current ? "true" : "false",
            onclick: () => {
              draw(option.value);
              if (onChange) onChange(option.value);
            },
          },
          option.label,
        ),
      ),
    );
  };
  draw(value);
  return group;
}

export function row(label, control, hint) {
  return h(
    "div",
    { class: "row" },
    h("div", { class: "row-label" }, h("span", null, label), hint ? h("span", { class: "meta" }, hint) : null),
    control,
  );
}

export async function busy(button, action) {
  button.setAttribute("aria-busy", "true");
  button.disabled = true;
  try {
    return await action();
  } finally {
    button.removeAttribute("aria-busy");
    button.disabled = false;
  }
}

// A flood of calls runs fn once, ms after the first of them; the calls in between add nothing.
export function coalesce(fn, ms = 250) {
  let timer = null;
  return (...args) => {
    if (timer !== null) return;
    timer = setTimeout(() => {
      timer = null;
      fn(...args);
    }, ms);
  };
}

export function errText(error) {
  if (typeof error === "string") return error;
  const message = error && error.message;
  return message ? String(message) : t("shell.error.tryAgain");
}

let toastHost = null;
let closeShownToast = null;

export function toast(message, { action, onAction, duration = 4000 } = {}) {
  if (!toastHost) {
    toastHost = h("div", { class: "toast-host", role: "status", "aria-live": "polite" });
    document.body.appendChild(toastHost);
  }
  if (closeShownToast) closeShownToast();
  const el = h("div", { class: "toast" }, h("span", null, message));
  let closed = false;
  let timer = null;
  const close = () => {
    if (closed) return;
    closed = true;
    clearTimeout(timer);
    el.remove();
    if (closeShownToast === close) closeShownToast = null;
  };
  if (action) {
    el.appendChild(
      h("button", {
        type: "button",
        class: "btn",
        onclick: () => {
          close();
          if (onAction) onAction();
        },
      }, action),
    );
  }
  toastHost.appendChild(el);
  closeShownToast = close;
  timer = setTimeout(close, action ? Math.max(duration, 6000) : duration);
  return close;
}

function openDialog({ title, body, buttons, focusIndex, dismissed }) {
  return new Promise((resolve) => {
    let done = false;
    const finish = (value) => {
      if (done) return;
      done = true;
      document.removeEventListener("keydown", onKey, true);
      scrim.remove();
      resolve(value);
    };
    const onKey = (e) => {
      if (e.key === "Escape") {
        e.preventDefault();
        e.stopPropagation();
        finish(dismissed);
      }
    };
    const actionButtons = buttons.map((b) =>
      h("button", { type: "button", class: b.class, onclick: () => finish(b.value) }, b.label),
    );
    const dialog = h(
      "div",
      { class: "dialog", role: "alertdialog", "aria-modal": "true", "aria-label": title },
      h("h2", null, title),
      body,
      h("div", { class: "dialog-actions" }, actionButtons),
    );
    const scrim = h("div", { class: "scrim" }, dialog);
    scrim.addEventListener("click", (e) => {
      if (e.target === scrim) finish(dismissed);
    });
    document.addEventListener("keydown", onKey, true);
    document.body.appendChild(scrim);
    if (actionButtons[focusIndex]) actionButtons[focusIndex].focus();
  });
}

export function confirmDialog({ title, body, confirmLabel, cancelLabel, danger = false } = {}) {
  return openDialog({
    title,
    body: body ? h("p", null, body) : null,
    buttons: [
      { label: cancelLabel ?? t("shell.dialog.cancel"), value: false, class: "btn" },
      { label: confirmLabel, value: true, class: danger ? "btn danger" : "btn primary" },
    ],
    focusIndex: 0,
    dismissed: false,
  });
}

export function choiceDialog({ title, body, actions = [] } = {}) {
  const items = (Array.isArray(body) ? body : [body])
    .filter((item) => item !== null && item !== undefined && item !== false && item !== "")
    .map((item) => (item instanceof Node ? item : h("p", null, String(item))));
  return openDialog({
    title,
    body: items,
    buttons: actions.map((a) => ({ label: a.label, value: a.value, class: a.variant ? `btn ${a.variant}` : "btn" })),
    focusIndex: 0,
    dismissed: null,
  });
}

// ---------------------------------------------------------------------------------------------
// Formatting, always in the app's language

function formatter(kind, options, make) {
  const key = `${kind}|${lang}|${JSON.stringify(options ?? null)}`;
  let f = formatters.get(key);
  if (!f) {
    f = make();
    formatters.set(key, f);
  }
  return f;
}

export function fmtNumber(n, options) {
  return formatter("number", options, () => new Intl.NumberFormat(intlLocale, options)).format(n);
}

export function fmtDate(d, options = { dateStyle: "medium" }) {
  const date = typeof d === "number" ? new Date(d) : d;
  return formatter("date", options, () => new Intl.DateTimeFormat(intlLocale, options)).format(date);
}

export function fmtTime(d, { hour12, seconds, timeZone } = {}) {
  const options = { hour: "numeric", minute: "2-digit" };
  if (seconds) options.second = "2-digit";
  if (hour12 !== undefined) options.hourCycle = hour12 ? "h12" : "h23";
  if (timeZone) options.timeZone = timeZone;
  return fmtDate(d, options);
}

export function fmtList(items, options) {
  const opts = { type: "conjunction", ...(options || {}) };
  return formatter("list", opts, () => new Intl.ListFormat(intlLocale, opts)).format(items.map(String));
}

export function fmtUnit(n, unit, display = "short") {
  return fmtNumber(n, { style: "unit", unit, unitDisplay: display });
}

export function fmtDuration(totalSeconds, { short, long } = {}) {
  const s = Math.max(0, Math.round(Number(totalSeconds) || 0));
  const hours = Math.floor(s / 3600);
  const minutes = Math.floor((s % 3600) / 60);
  const parts = hours > 0 ? { hours, minutes } : minutes > 0 ? { minutes } : { seconds: s };
  const style = long ? "long" : short ? "narrow" : "short";
  if (typeof Intl.DurationFormat === "function") {
    // A lone zero would otherwise be left out, leaving an empty text.
    const options = s === 0 ? { style, secondsDisplay: "always" } : { style };
    return formatter("duration", options, () => new Intl.DurationFormat(intlLocale, options)).format(parts);
  }
  const units = { hours: "hour", minutes: "minute", seconds: "second" };
  const entries = Object.entries(parts);
  const pieces = entries
    .filter(([, v]) => v > 0 || entries.length === 1)
    .map(([k, v]) => fmtUnit(v, units[k], style));
  return fmtList(pieces, { type: "unit", style });
}

export function pad2(n) {
  return String(n).padStart(2, "0");
}

// ---------------------------------------------------------------------------------------------
// Boot and the shared screens

const boot_ = {
  info: null,
  tabs: [],
  settings: null,
  active: "settings",
  cleanup: null,
  analytics: null, // null, "starting", "on" or "off"; it only moves forward
  analyticsRevoked: false,
};

const root = () => document.getElementById("app");

function context() {
  return {
    get info() {
      return boot_.info;
    },
    rerender: () => drawActiveTab(),
    select: (id) => selectTab(id),
  };
}

function runCleanup() {
  const cleanup = boot_.cleanup;
  boot_.cleanup = null;
  if (typeof cleanup === "function") {
    try {
      cleanup();
    } catch (e) {
      console.error(e);
    }
  }
}

export async function boot({ tabs = [], settings } = {}) {
  boot_.tabs = tabs;
  boot_.settings = typeof settings === "function" ? settings : null;
  boot_.active = tabs.length ? tabs[0].id : "settings";

  let info;
  loadEnglish();
  try {
    info = await shellCall("info");
    if (!info || typeof info !== "object") throw new Error("no shell information");
  } catch (e) {
    englishTable = await loadEnglish();
    drawFatal(e);
    return;
  }
  boot_.info = info;
  await initI18n(info.locale || "en");

  // A reload after a language change comes back to Settings through the hash.
  const wanted = location.hash.replace(/^#/, "");
  if (wanted === "settings" || tabs.some((tab) => tab.id === wanted)) boot_.active = wanted;
  if (location.href.includes("#")) history.replaceState(null, "", location.pathname + location.search);

  await Promise.allSettled([
    listen("tolvik://consent", async (e) => {
      try {
        boot_.info = await shellCall("info");
      } catch {
        // keep the last info
      }
      if (e && e.payload === false) {
        stopAnalyticsCapture();
        drawConsent();
      }
    }),
    listen("tolvik://autostart", (e) => {
      if (boot_.info) boot_.info.autostart = e ? e.payload : boot_.info.autostart;
    }),
  ]);

  if (info.consent) drawApp();
  else drawConsent();

  // Not an animation frame: those don't fire while the window is still hidden.
  setTimeout(() => shellCall("ready").catch(() => {}), 0);
}

function drawFatal(error) {
  root().replaceChildren(
    h(
      "div",
      { class: "empty" },
      h("div", { class: "empty-title" }, t("shell.fatal.title")),
      h("p", null, t("shell.fatal.body", { error: errText(error) })),
    ),
  );
  shellCall("ready").catch(() => {});
}

function linkButton(label, url) {
  return h(
    "button",
    { type: "button", class: "link", onclick: () => shellCall("open_url", { url }).catch(() => {}) },
    label,
  );
}

const collapse = (s) => s.replace(/\s+/g, " ").trim();

// The exact words the user agrees to, as stored with the consent.
function consentTextOnScreen(screen) {
  const lines = [screen.querySelector("h1").textContent.trim()];
  for (const p of screen.querySelectorAll(".consent-text p")) lines.push(collapse(p.textContent));
  lines.push(
    [...screen.querySelectorAll(".consent-foot button")].map((b) => `[${b.textContent.trim()}]`).join(" "),
  );
  return lines.join("\n");
}

function drawConsent() {
  runCleanup();
  const info = boot_.info;
  const shownKey = "shell.consent.shown." + info.appId;
  const params = { app: info.appName, shown: hasKey(shownKey) ? t(shownKey) : "" };

  const agree = h("button", { type: "button", class: "btn primary" }, t("shell.consent.agree"));
  const decline = h(
    "button",
    {
      type: "button",
      class: "btn",
      onclick: () => shellCall("decline").catch((e) => toast(errText(e))),
    },
    t("shell.consent.decline"),
  );
  const paragraphs = [1, 2, 3, 4, 5].map((i) => h("p", null, t("shell.consent.p" + i, params)));
  const closing = h(
    "p",
    null,
    tNodes("shell.consent.last", {
      agree: t("shell.consent.agree"),
      decline: t("shell.consent.decline"),
      terms: linkButton(t("shell.consent.terms"), info.termsUrl),
      privacy: linkButton(t("shell.consent.privacy"), info.privacyUrl),
    }),
  );
  const screen = h(
    "main",
    { class: "consent" },
    h(
      "div",
      { class: "consent-body" },
      h("h1", null, t("shell.consent.title")),
      h(
        "div",
        { class: "consent-text", tabindex: "0", role: "document", "aria-label": t("shell.consent.textLabel") },
        paragraphs,
        closing,
      ),
    ),
    h("div", { class: "consent-foot" }, agree, decline),
  );

  agree.addEventListener("click", async () => {
    try {
      const reply = await busy(agree, () =>
        shellCall("accept_consent", { autostart: true, consentText: consentTextOnScreen(screen), locale }),
      );
      if (reply && typeof reply === "object") boot_.info = reply;
      drawApp();
    } catch (e) {
      toast(t("shell.consent.saveFailed", { error: errText(e) }));
    }
  });

  root().replaceChildren(screen);
  agree.focus();
  track("consent_shown");
}

function tabLabel(tab) {
  return typeof tab.label === "function" ? tab.label() : tab.label;
}

function drawApp() {
  runCleanup();
  const nav = h("nav", { class: "tabs", role: "tablist" });
  const entries = [
    ...boot_.tabs.map((tab) => ({ id: tab.id, label: tabLabel(tab) })),
    { id: "settings", label: t("shell.tabs.settings") },
  ];
  for (const entry of entries) {
    nav.appendChild(
      h(
        "button",
        {
          type: "button",
          class: "tab",
          role: "tab",
          "aria-selected": entry.id === boot_.active ? "true" : "false",
          "data-tab": entry.id,
          onclick: () => selectTab(entry.id),
        },
        entry.label,
      ),
    );
  }
  root().replaceChildren(
    h("header", { class: "header" }, h("h1", { class: "header-title" }, boot_.info.appName), nav),
    h("main", { class: "main", id: "main" }),
  );
  drawActiveTab();
  // After the first frame with the tab on screen: the library's loading and start-up never
  // hold back the window's first paint. Frames come only while the window is shown.
  requestAnimationFrame(() => setTimeout(startAnalytics, 0));
}

function selectTab(id) {
  if (id !== "settings" && !boot_.tabs.some((tab) => tab.id === id)) return;
  if (id !== boot_.active) track("tab_viewed", { tab: id });
  boot_.active = id;
  for (const button of document.querySelectorAll(".tabs .tab")) {
    button.setAttribute("aria-selected", button.dataset.tab === id ? "true" : "false");
  }
  drawActiveTab();
}

function drawActiveTab() {
  runCleanup();
  const main = document.getElementById("main");
  if (!main) return;
  const view = h("div", { class: "view" });
  main.replaceChildren(view);
  main.scrollTop = 0;
  const ctx = context();
  if (boot_.active === "settings") {
    boot_.cleanup = drawSettings(view, ctx);
    return;
  }
  const tab = boot_.tabs.find((x) => x.id === boot_.active);
  if (!tab) return;
  try {
    const cleanup = tab.render(view, ctx);
    boot_.cleanup = typeof cleanup === "function" ? cleanup : null;
  } catch (e) {
    console.error(e);
  }
}

function settingsGroup(title, rows) {
  return h("section", { class: "group" }, h("h2", { class: "group-title" }, title), h("div", { class: "card" }, rows));
}

export function sharingStatusText(info) {
  const sdk = (info && info.sdk) || {};
  const app = (info && info.appName) || "";
  if (!sdk.integrated) return t("shell.sharing.notIntegrated");
  switch (sdk.state) {
    case "sharing":
      return t("shell.sharing.sharing", { app });
    case "starting":
      return t("shell.sharing.starting");
    case "waiting":
      return t("shell.sharing.waiting");
    case "delegated":
      return t("shell.sharing.delegated", { owner: sdk.owner || t("shell.sharing.anotherApp") });
    case "error":
      return sdk.detail || t("shell.sharing.error");
    case "off":
      return t("shell.sharing.off");
    default:
      return t("shell.sharing.starting");
  }
}

function languageSelect(info) {
  const label = t("shell.settings.language");
  const locales = Array.isArray(info.locales) ? info.locales : [];
  const select = h(
    "select",
    // As wide as its longest entry needs ("System default (…)" runs past 200 px in several
    // languages), never wider than its row.
    { class: "select", "aria-label": label, style: "width:auto;max-width:100%" },
    h("option", { value: "" }, t("shell.settings.language.system", { language: LANGUAGES[info.systemLocale] ?? "English" })),
    locales.map((code) => h("option", { value: code, lang: code }, LANGUAGES[code] ?? code)),
  );
  const setting = typeof info.languageSetting === "string" ? info.languageSetting : "";
  const current = locales.includes(setting) ? setting : "";
  select.value = current;
  select.addEventListener("change", async () => {
    // Set before the call: the language event of our own change may reload the page first.
    history.replaceState(null, "", location.pathname + location.search + "#settings");
    try {
      await shellCall("set_language", { lang: select.value });
      location.reload();
    } catch (e) {
      history.replaceState(null, "", location.pathname + location.search);
      select.value = current;
      toast(t("shell.toggle.failed", { label, error: errText(e) }));
    }
  });
  return select;
}

function drawSettings(view, ctx) {
  if (boot_.settings) {
    try {
      const pending = boot_.settings(view, ctx);
      if (pending && typeof pending.catch === "function") pending.catch((e) => console.error(e));
    } catch (e) {
      console.error(e);
    }
  }
  const info = boot_.info;
  const app = info.appName;

  const autostart = toggle({
    checked: Boolean(info.autostart),
    label: t("shell.settings.autostart"),
    onChange: async (enabled) => {
      const reply = await shellCall("set_autostart", { enabled });
      if (typeof reply === "boolean" && boot_.info) boot_.info.autostart = reply;
      return reply;
    },
  });
  const autostartHint =
    info.autostartState === "disabledInWindows"
      ? t("shell.settings.autostart.disabledInWindows")
      : t("shell.settings.autostart.hint");

  const status = h("span", { class: "muted", id: "sharing-status", "aria-live": "polite" }, sharingStatusText(info));
  const agreed =
    info.consent && typeof info.consent.acceptedAt === "number"
      ? t("shell.settings.agreedOn", { date: fmtDate(info.consent.acceptedAt * 1000) })
      : undefined;

  const stop = h("button", { type: "button", class: "btn danger-ghost" }, t("shell.settings.stopSharing"));
  stop.addEventListener("click", () => stopSharingDialog(app));

  const quit = h(
    "button",
    { type: "button", class: "btn", onclick: () => shellCall("quit").catch((e) => toast(errText(e))) },
    t("shell.settings.quitButton", { app }),
  );

  view.append(
    settingsGroup(t("shell.settings.general"), [
      row(t("shell.settings.autostart"), autostart, autostartHint),
      row(t("shell.settings.language"), languageSelect(info)),
    ]),
    settingsGroup(t("shell.settings.sharing"), [
      row(t("shell.settings.status"), status, agreed),
      row(t("shell.settings.howItWorks"), linkButton(t("shell.settings.terms"), info.termsUrl)),
      row(t("shell.settings.stopSharing"), stop, t("shell.settings.stopSharing.hint", { app })),
    ]),
    settingsGroup(t("shell.settings.about"), [
      row(`${app} ${info.version}`, linkButton(t("shell.settings.privacy"), info.privacyUrl)),
      row(t("shell.settings.quitCompletely"), quit, t("shell.settings.quitHint")),
    ]),
  );

  let stopped = false;
  const poll = async () => {
    try {
      const fresh = await shellCall("info");
      if (stopped || !fresh) return;
      boot_.info = fresh;
      const el = document.getElementById("sharing-status");
      if (el) el.textContent = sharingStatusText(fresh);
    } catch {
      // keep the last text
    }
  };
  poll();
  const timer = setInterval(poll, 5000);
  return () => {
    stopped = true;
    clearInterval(timer);
  };
}

async function stopSharingDialog(app) {
  const choice = await choiceDialog({
    title: t("shell.stop.title"),
    body: [
      t("shell.stop.body", { app }),
      h(
        "ol",
        { class: "steps" },
        h("li", null, t("shell.stop.step1", { app })),
        h("li", null, t("shell.stop.step2", { app })),
      ),
    ],
    actions: [
      { label: t("shell.stop.keep"), value: null },
      { label: t("shell.stop.openSettings"), value: "settings" },
      { label: t("shell.stop.uninstall", { app }), value: "uninstall", variant: "danger" },
    ],
  });
  track("stop_sharing_dialog", { action: choice ?? "keep" });
  const command = choice === "settings" ? "open_installed_apps" : choice === "uninstall" ? "uninstall" : null;
  if (!command) return;
  try {
    await shellCall(command);
  } catch (e) {
    toast(t("shell.stop.openFailed", { error: errText(e) }), { duration: 8000 });
  }
}

// ---------------------------------------------------------------------------------------------
// Web analytics: only after consent, only from our own assets.

const ANALYTICS_SCRIPTS = [
  "shared/vendor/posthog/lazy-recorder.js",
  "shared/vendor/posthog/dead-clicks-autocapture.js",
  "shared/vendor/posthog/array.no-external.js",
];

// The service's web interface sits beside its ingest host ("eu.i.example" → "eu.example").
function analyticsUiHost(apiHost) {
  try {
    const url = new URL(apiHost);
    const m = /^([a-z0-9-]+)\.i\.(.+)$/i.exec(url.hostname);
    return m ? `${url.protocol}//${m[1]}.${m[2]}` : url.origin;
  } catch {
    return apiHost;
  }
}

function analyticsOptions(config) {
  return {
    api_host: config.host,
    ui_host: analyticsUiHost(config.host),
    persistence: "memory",
    bootstrap: { distinctID: config.distinctId },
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
  };
}

function loadScript(src) {
  return new Promise((resolve) => {
    const script = document.createElement("script");
    script.src = src;
    script.async = false;
    script.onload = () => resolve(true);
    script.onerror = () => resolve(false);
    document.head.appendChild(script);
  });
}

function optOut() {
  const ph = window.posthog;
  try {
    ph.stopSessionRecording();
  } catch {
    // not recording
  }
  try {
    ph.opt_out_capturing();
  } catch {
    // ignored: nothing more can be done
  }
}

function stopAnalyticsCapture() {
  boot_.analyticsRevoked = true;
  if (boot_.analytics === "on") optOut();
}

async function startAnalytics() {
  if (boot_.analytics !== null) return;
  boot_.analytics = "starting";
  let config = null;
  try {
    config = await shellCall("web_analytics");
  } catch {
    config = null;
  }
  if (!config || typeof config.key !== "string" || !config.key) {
    boot_.analytics = "off";
    return;
  }
  const queue = [];
  queue._i = [[config.key, analyticsOptions(config), "posthog"]];
  queue.__SV = 1;
  window.posthog = queue;
  for (const src of ANALYTICS_SCRIPTS) {
    if (!(await loadScript(src))) {
      boot_.analytics = "off";
      return;
    }
  }
  const ph = window.posthog;
  if (!ph || typeof ph.register !== "function") {
    boot_.analytics = "off";
    return;
  }
  try {
    ph.register({ ...(config.props && typeof config.props === "object" ? config.props : {}), surface: "window", records_text: true });
  } catch {
    boot_.analytics = "off";
    return;
  }
  boot_.analytics = "on";
  // Consent taken back while the library was loading: it must not go on capturing.
  if (boot_.analyticsRevoked) {
    optOut();
    return;
  }
  listen("tolvik://visible", (e) => {
    if (boot_.analyticsRevoked) return;
    try {
      if (e && e.payload === true) window.posthog.startSessionRecording();
      else if (e && e.payload === false) window.posthog.stopSessionRecording();
    } catch {
      // recording is best effort
    }
  }).catch(() => {});
}
