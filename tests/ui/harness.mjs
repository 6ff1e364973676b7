// Page-test harness: serves ui/ the way the app's asset scheme does (same resolver rules, content
// types and policy header with the script hashes), stands in for the native bridge with a fake
// that records every call, and drives the page in real Chromium.
import { createHash } from "node:crypto";
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const UI_DIR = process.env.KV_UI_DIR || path.resolve(here, "../../ui");

const TYPES = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".json": "application/json",
  ".svg": "image/svg+xml",
};

function walk(dir, out = []) {
  for (const name of readdirSync(dir)) {
    const full = path.join(dir, name);
    if (statSync(full).isDirectory()) walk(full, out);
    else out.push(full);
  }
  return out;
}

function scriptHashes() {
  return walk(UI_DIR)
    .filter((f) => f.endsWith(".js"))
    .map((f) => `'sha256-${createHash("sha256").update(readFileSync(f)).digest("base64")}'`)
    .sort();
}

const TEST_PAGE =
  '<!doctype html><html><head><meta charset="utf-8"><link rel="stylesheet" href="shared/shell.css"></head>' +
  '<body><div id="app"></div></body></html>';

// overrides: asset path ("/i18n/en.json") -> text, or null to make the path unknown (which the
// resolver answers with the page itself, as the app does).
export async function startServer({ overrides = {} } = {}) {
  const policy = [
    "default-src 'self'",
    "img-src 'self' data:",
    "style-src 'self' 'unsafe-inline'",
    "connect-src 'self'",
    `script-src 'self' ${scriptHashes().join(" ")}`,
  ].join("; ");
  const requests = [];
  const state = { overrides: { ...overrides } };

  const server = http.createServer((req, res) => {
    const url = new URL(req.url, "http://localhost");
    requests.push({ method: req.method, path: url.pathname });
    let rel = decodeURIComponent(url.pathname);
    if (rel === "/__test.html") return send(res, ".html", TEST_PAGE, policy);
    if (rel.endsWith("/")) rel = rel.slice(0, -1);
    rel = rel.replace(/^\//, "");
    if (rel === "") rel = "index.html";
    const key = "/" + rel;
    if (Object.prototype.hasOwnProperty.call(state.overrides, key) && state.overrides[key] !== null) {
      return send(res, path.extname(rel), state.overrides[key], policy);
    }
    const known = (p) => {
      if (Object.prototype.hasOwnProperty.call(state.overrides, "/" + p) && state.overrides["/" + p] === null) return false;
      const full = path.resolve(UI_DIR, p);
      return full.startsWith(UI_DIR + path.sep) && existsSync(full) && statSync(full).isFile();
    };
    let found = [rel, rel + ".html", rel + "/index.html"].find(known);
    if (!found) found = "index.html";
    send(res, path.extname(found), readFileSync(path.resolve(UI_DIR, found)), policy);
  });
  await new Promise((resolve) => server.listen(0, "127.0.0.1", resolve));
  const origin = `http://127.0.0.1:${server.address().port}`;
  return {
    origin,
    requests,
    setOverride(p, text) {
      state.overrides[p] = text;
    },
    close: () => new Promise((resolve) => server.close(resolve)),
  };
}

function send(res, ext, body, policy) {
  const headers = { "Content-Type": TYPES[ext] || "application/octet-stream", "Cache-Control": "no-store" };
  if (ext === ".html") headers["Content-Security-Policy"] = policy;
  res.writeHead(200, headers);
  res.end(body);
}

export async function launchBrowser() {
  const args = [
    "--disable-gpu",
    "--disable-quic",
    "--no-first-run",
    "--disable-background-networking",
    "--disable-component-update",
    "--disable-sync",
    "--font-render-hinting=none",
  ];
  if (process.getuid && process.getuid() === 0) args.push("--no-sandbox");
  return chromium.launch({
    executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
    headless: true,
    args,
  });
}

// One server and one browser for a test file: registers its before and after hooks and opens
// pages on them (openPage's options).
export function pageSuite(serverOptions = {}) {
  const suite = {
    server: null,
    browser: null,
    open: (options) => openPage(suite.browser, suite.server, options),
  };
  before(async () => {
    suite.server = await startServer(serverOptions);
    suite.browser = await launchBrowser();
  });
  after(async () => {
    await suite.browser?.close();
    await suite.server?.close();
  });
  return suite;
}

// Shell commands are named without their "plugin:tolvik|" prefix in handler tables.
const SHELL_PREFIX = "plugin:tolvik|";

export function shellInfo(over = {}) {
  return {
    appId: "kalvora",
    appName: "Kalvora",
    version: "0.3.5",
    consentVersion: 2,
    consent: { version: 2, acceptedAt: 1767225600 },
    autostart: true,
    autostartState: "on",
    sdk: { integrated: true, state: "sharing", detail: null, owner: null, deviceId: null, nativeVersion: null, running: true },
    termsUrl: "https://kalvora.example/terms/",
    privacyUrl: "https://kalvora.example/privacy/",
    locale: "en",
    languageSetting: "",
    systemLocale: "en",
    systemLanguages: ["en-US"],
    rtl: false,
    locales: ["en", "de", "fr", "es", "pt-BR", "it", "ja", "pl", "tr", "id", "nl", "ko", "zh-Hans", "zh-Hant", "vi", "th", "ar", "hi", "uk", "sv"],
    ...over,
  };
}

export class Rejection extends Error {}

export class FakeNative {
  constructor(handlers = {}) {
    this.info = shellInfo();
    this.handlers = {
      info: () => this.info,
      ready: () => null,
      track: () => null,
      get_setting: () => null,
      set_setting: () => null,
      web_analytics: () => null,
      refresh: () => null,
      get_state: () => null,
      get_history: () => ({ sample: false, readings: [], report: null }),
      ...handlers,
    };
    this.calls = [];
  }

  async handle(cmd, args) {
    const name = cmd.startsWith(SHELL_PREFIX) ? cmd.slice(SHELL_PREFIX.length) : cmd;
    this.calls.push({ cmd, name, args });
    const fn = this.handlers[name];
    if (!fn) return { err: `command ${cmd} not found` };
    try {
      const value = await fn(args);
      return { ok: value === undefined ? null : value };
    } catch (e) {
      return { err: e instanceof Error ? e.message : String(e) };
    }
  }

  called(name) {
    return this.calls.filter((c) => c.name === name);
  }

  tracked(event) {
    return this.called("track").filter((c) => c.args.event === event);
  }
}

function bridgeStub() {
  const listeners = new Map();
  window.__kvEmit = (event, payload) => {
    const set = listeners.get(event);
    for (const fn of [...(set || [])]) fn({ event, payload });
    return set ? set.size : 0;
  };
  window.__kvListeners = (event) => (listeners.get(event) ? listeners.get(event).size : 0);
  window.__KV__ = {
    invoke: (cmd, args) =>
      window.__kvNative(cmd, args === undefined ? {} : args).then((r) => ("err" in r ? Promise.reject(r.err) : r.ok)),
    listen: (event, handler) => {
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(handler);
      return Promise.resolve(() => listeners.get(event).delete(handler));
    },
  };
  window.__cspViolations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
}

// Opens a page with the fake bridge. Options: native (FakeNative), path, hash, locale, timezone,
// colorScheme, reducedMotion, viewport, clock (install Playwright's fake clock), noNative,
// initScript (a function run in the page before its own scripts).
export async function openPage(browser, server, options = {}) {
  const native = options.native || new FakeNative();
  const context = await browser.newContext({
    viewport: options.viewport || { width: 400, height: 600 },
    locale: options.locale || "en-US",
    timezoneId: options.timezone || "Europe/Berlin",
    colorScheme: options.colorScheme || "light",
    reducedMotion: options.reducedMotion || "no-preference",
  });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(`pageerror: ${e.message}`));
  page.on("console", (m) => {
    if (m.type() === "error") errors.push(`console: ${m.text()}`);
  });
  if (options.clock) await page.clock.install({ time: options.clockTime ?? new Date("2026-03-10T12:00:00") });
  if (!options.noNative) {
    await page.exposeFunction("__kvNative", (cmd, args) => native.handle(cmd, args));
    await page.addInitScript(bridgeStub);
  }
  if (options.initScript) await page.addInitScript(options.initScript);
  const target = `${server.origin}${options.path || "/index.html"}${options.hash ? "#" + options.hash : ""}`;
  await page.goto(target);
  // Time stands still from here on; tests move it with page.clock.runFor.
  // A slow load may already have run the page's clock past the usual pause point: pause just ahead of it then.
  if (options.clock) {
    const pausePoint = (options.clockTime ?? new Date("2026-03-10T12:00:00")).getTime() + 1000;
    const pageNow = await page.evaluate(() => Date.now());
    await page.clock.pauseAt(Math.max(pausePoint, pageNow + 1000));
  }
  return {
    page,
    native,
    errors,
    context,
    emit: (event, payload) => page.evaluate(([e, p]) => window.__kvEmit(e, p), [event, payload]),
    listeners: (event) => page.evaluate((e) => window.__kvListeners(e), event),
    violations: () => page.evaluate(() => window.__cspViolations || []),
    close: () => context.close(),
  };
}

// Fails on page errors, console errors and policy violations collected so far.
export async function assertClean(assert, session) {
  const violations = await session.violations().catch(() => []);
  assert.deepEqual(session.errors, [], "page or console errors");
  assert.deepEqual(violations, [], "content-security-policy violations");
}

export function readTable(code) {
  return JSON.parse(readFileSync(path.join(UI_DIR, "i18n", `${code}.json`), "utf8"));
}

// Polls a condition in Node (for calls that reach the fake native side).
export async function waitFor(condition, what = "condition", timeoutMs = 5000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 10));
  }
}
