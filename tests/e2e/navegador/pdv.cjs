// Drives Debian's Chromium through the demo page with playwright-core: an approved sale answered through its
// menus, reloads at a menu, during processing and at a PIX QR code (each resumed and shown to its result),
// and a sale cancelled with the page's Cancel button. Prints what the page showed as JSON lines; where the
// Python side (navegador_test.py) holds the sales API, it waits for "go" on standard input.
"use strict";
const fs = require("fs");
const os = require("os");
const path = require("path");
const readline = require("readline");

const args = JSON.parse(process.argv[2]);
const { chromium } = require(path.join(args.modules, "playwright-core"));
const GUARD = 30000;

const emit = (event, data = {}) => process.stdout.write(JSON.stringify({ event, ...data }) + "\n");
const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
async function waitFor(command) {
  const { value } = await lines.next();
  if ((value || "").trim() !== command) throw new Error(`expected ${command}, got ${value}`);
}

async function result(page) {
  await page.waitForSelector("#result[data-status]");
  const text = async (selector) => ((await page.$(selector)) ? page.textContent(selector) : null);
  return {
    status: await page.getAttribute("#result", "data-status"),
    heading: await text("#result-status"),
    message: await text("#result-message"),
    labels: await page.$$eval("#result-data dt", (ds) => ds.map((d) => d.textContent)),
    method: await text("#result-data .field-operation"),
    amount: await text("#result-data .field-amount"),
    date: await text("#result-data .field-date"),
    nsu: await text("#result-data .field-nsu"),
    payment: await text("#result-data .field-payment"),
    receipts: await page.$$eval("#receipts .receipt", (rs) => rs.map((r) => r.textContent)),
    promptLeft: await page.textContent("#prompt"),
    runningHidden: await page.isHidden("#running"),
    notice: await page.textContent("#notice"),
    cancelNsu: await page.inputValue("#cancel-nsu"),
    cancelAmount: await page.inputValue("#cancel-amount"),
  };
}

async function running(page) {
  return {
    kind: await page.textContent("#running-kind"),
    amount: await page.textContent("#running-amount"),
    state: await page.textContent("#running-state"),
  };
}

async function choose(page, option) {
  const button = `#prompt[data-kind="menu"] button.option[data-option="${option}"]`;
  await page.waitForSelector(button);
  const seen = {
    title: await page.textContent("#prompt h3"),
    options: await page.$$eval("#prompt button.option", (bs) => bs.map((b) => b.textContent)),
    cancelEnabled: await page.isEnabled("#cancel"),
  };
  await page.click(button);
  return seen;
}

async function startSale(page, amount, operation) {
  await page.waitForSelector("#start-sale:enabled");
  await page.fill("#amount", amount);
  await page.selectOption("#operation", operation);
  await page.click("#start-sale");
}

async function reload(page) {
  await page.reload();
  await page.waitForSelector("#running:not([hidden])");
  return running(page);
}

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
  const errors = [];
  try {
    const page = context.pages()[0] || (await context.newPage());
    page.setDefaultTimeout(GUARD);
    page.on("pageerror", (e) => errors.push(String(e)));
    await page.goto(args.page + "?service=" + encodeURIComponent(args.service));
    await page.fill("#token", args.token);
    await page.click("#connect");
    await page.waitForSelector("#connection-state.on");

    // An approved sale through the menus of operation 0; the result in labelled Brazilian values.
    await page.fill("#payer", "Maria");
    await startSale(page, "45,90", "0");
    await page.waitForSelector("#running:not([hidden])");
    const during = await running(page);
    const menus = [];
    for (const choice of ["2:Credito", "1:Magnetico/Chip", "1:A Vista"]) menus.push(await choose(page, choice));
    const approved = await result(page);
    await page.screenshot({ path: args.screenshot, fullPage: true });
    const info = {};
    await page.click("#pinpad");
    await page.waitForFunction(() => document.querySelector("#info").textContent !== "");
    info.pinpad = await page.textContent("#info");
    await page.click("#version");
    await page.waitForFunction(() => document.querySelector("#info").textContent.startsWith("Solvero"));
    info.version = await page.textContent("#info");
    emit("approved", { during, menus, approved, info });

    // A reload at a menu: the page connects again by itself and shows the same menu and then the result.
    await startSale(page, "33,00", "0");
    await choose(page, "2:Credito");
    await page.waitForSelector('#prompt[data-kind="menu"] button.option[data-option="1:Magnetico/Chip"]');
    const atMenu = await reload(page);
    await choose(page, "1:Magnetico/Chip");
    await choose(page, "1:A Vista");
    emit("reload_at_menu", { running: atMenu, result: await result(page) });

    // A reload while the payment is processed (the sales API is held until the page is back).
    emit("hold_api");
    await waitFor("go");
    await startSale(page, "44,00", "2");
    await waitFor("reload");  // the sales API has the payment
    const processing = await reload(page);
    emit("resumed");
    await waitFor("go");
    emit("reload_processing", { running: processing, result: await result(page) });

    // A reload at the PIX QR code: the QR code and the amount come back, then the paid result.
    emit("hold_api");
    await waitFor("go");
    await startSale(page, "45,90", "122");
    await page.waitForSelector("#pix:not([hidden]) #qrcode svg");
    await waitFor("reload");  // the PIX is paid and waits at the sales API, the QR code still on show
    const pix = await reload(page);
    await page.waitForSelector("#pix:not([hidden]) #qrcode svg");
    pix.pixText = await page.textContent("#pix p");
    emit("resumed");
    await waitFor("go");
    emit("reload_at_qrcode", { running: pix, result: await result(page) });

    // A sale the page cancels while the authorizer is being waited for (",52").
    await startSale(page, "20,52", "2");
    const cancelBeforeStart = await page.isEnabled("#cancel");
    await page.waitForSelector("#cancel:enabled");
    await page.click("#cancel");
    // The library reports the cancellation as an error to acknowledge.
    await page.waitForSelector('#prompt[data-kind="confirmation error"] button.option');
    const acknowledged = await page.textContent("#prompt h3");
    await page.click("#prompt button.option");
    const canceled = await result(page);
    canceled.cancelAfter = await page.isEnabled("#cancel");
    emit("canceled", { cancelBeforeStart, acknowledged, result: canceled });
  } finally {
    await context.close();
    fs.rmSync(profile, { recursive: true, force: true });
  }
  emit("end", { errors });
}

run().then(() => process.exit(0), (e) => {
  process.stderr.write(String(e && e.stack || e) + "\n");
  process.exit(1);
});
