// Drives Debian's Chromium through the demo page with playwright-core: an approved sale answered through
// its menus by clicking, and a sale cancelled with the page's Cancel button. Prints what the page showed as
// JSON; the Python side (navegador_test.py) checks it against the sales API and the service.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");

const args = JSON.parse(process.argv[2]);
const { chromium } = require(path.join(args.modules, "playwright-core"));
const GUARD = 30000;

async function run() {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "pos-demo-chromium-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium",
    headless: true,
    // The service's certificate is signed by the test's own CA.
    ignoreHTTPSErrors: true,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
    viewport: { width: 1280, height: 900 },
  });
  const seen = { errors: [] };
  try {
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(GUARD);
    page.on("pageerror", (e) => seen.errors.push(String(e)));
    await page.goto(args.page + "?service=" + encodeURIComponent(args.service));
    await page.click("#connect");
    await page.waitForSelector("#connection-state.on");
    await page.fill("#token", args.token);
    await page.click("#start-session");
    await page.waitForFunction(() => document.querySelector("#session-info").textContent.startsWith("sessão "));
    seen.session = await page.textContent("#session-info");

    // An approved sale through the menus of operation 0.
    await page.fill("#amount", "12,50");
    await page.selectOption("#operation", "0");
    await page.fill("#payer", "Maria");
    await page.click("#start-sale");
    seen.menus = [];
    for (const choice of ["2:Credito", "1:Magnetico/Chip", "1:A Vista"]) {
      await page.waitForSelector(`#prompt[data-kind="menu"] button.option:text-is("${choice}")`);
      seen.menus.push({
        title: await page.textContent("#prompt h3"),
        options: await page.$$eval("#prompt button.option", (bs) => bs.map((b) => b.textContent)),
        cancelEnabled: await page.isEnabled("#cancel"),
      });
      await page.click(`#prompt button.option:text-is("${choice}")`);
    }
    await page.waitForSelector("#result[data-status]");
    seen.approved = {
      status: await page.getAttribute("#result", "data-status"),
      heading: await page.textContent("#result-status"),
      message: await page.textContent("#result-message"),
      paymentId: await page.textContent("#result-data .field-payment_id"),
      nsu: await page.textContent("#result-data .field-nsu_code"),
      operation: await page.textContent("#result-data .field-operation"),
      receipts: await page.$$eval("#receipts .receipt", (rs) => rs.map((r) => r.textContent)),
      promptLeft: await page.textContent("#prompt"),
    };
    await page.screenshot({ path: args.screenshot, fullPage: true });

    // A sale the page cancels while the authorizer is being waited for (",52").
    await page.fill("#amount", "20,52");
    await page.selectOption("#operation", "2");
    seen.cancelBeforeStart = await page.isEnabled("#cancel");
    await page.click("#start-sale");
    await page.waitForSelector("#cancel:enabled");
    await page.click("#cancel");
    // The library reports the cancellation as an error to acknowledge.
    await page.waitForSelector('#prompt[data-kind="confirmation error"] button.option');
    seen.acknowledged = await page.textContent("#prompt h3");
    await page.click("#prompt button.option");
    await page.waitForSelector("#result[data-status]");
    seen.canceled = {
      status: await page.getAttribute("#result", "data-status"),
      heading: await page.textContent("#result-status"),
      message: await page.textContent("#result-message"),
      cancelAfter: await page.isEnabled("#cancel"),
    };
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  process.stdout.write(JSON.stringify(seen));
}

run().catch((e) => {
  process.stderr.write(String(e && e.stack || e) + "\n");
  process.exit(1);
});
