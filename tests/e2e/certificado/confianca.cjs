// Debian's Chromium (playwright-core) with a home folder of the test's own, whose NSS database
// is the only place that may make it trust the service: no certificate flag, no ignored errors.
// Reads {modules, home, checks: [{kind: "page"|"websocket", url}]} and prints one JSON line:
// each check's outcome (the page's status and text, or the navigation's error; the WebSocket's
// first answer).
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");

const args = JSON.parse(process.argv[2]);
const { chromium } = require(path.join(args.modules, "playwright-core"));
const GUARD = 30000;

async function page(p, url) {
  try {
    const response = await p.goto(url);
    return { status: response.status(), text: await p.textContent("body") };
  } catch (e) {
    const error = /net::ERR_[A-Z_]+/.exec(String(e));
    return { error: error ? error[0] : String(e) };
  }
}

// A WebSocket opened by a page of the service's own origin; its first message back.
async function websocket(p, url) {
  return p.evaluate(
    ({ url, guard }) =>
      new Promise((resolve) => {
        const ws = new WebSocket(url);
        const timer = setTimeout(() => resolve({ opened: false, error: "timeout" }), guard);
        ws.onopen = () => ws.send(JSON.stringify({ route: "/version", type: "version", category: "service_exe" }));
        ws.onmessage = (e) => {
          clearTimeout(timer);
          resolve({ opened: true, message: e.data });
          ws.close();
        };
        ws.onerror = () => {
          clearTimeout(timer);
          resolve({ opened: false, error: "error" });
        };
      }),
    { url, guard: GUARD },
  );
}

async function run() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "confianca-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    // Chromium reads the user's NSS database from $HOME/.pki/nssdb.
    env: { ...process.env, HOME: args.home },
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync",
           // Names only: example.com reaches the test's own server on loopback.
           "--host-resolver-rules=MAP example.com 127.0.0.1"],
  });
  const results = [];
  try {
    // A tab of its own for each check: an error page left by one does not disturb the next.
    let p = null;
    for (const check of args.checks) {
      if (check.kind === "page" || !p) {
        p = await context.newPage();
        p.setDefaultTimeout(GUARD);
      }
      results.push(check.kind === "page" ? await page(p, check.url) : await websocket(p, check.url));
    }
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(results) + "\n");
}

run().then(() => process.exit(0), (e) => {
  process.stderr.write(String((e && e.stack) || e) + "\n");
  process.exit(1);
});
