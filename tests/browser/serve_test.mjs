// End to end in a real browser: `plover-sim serve` runs the hand-held, headless Chromium shows its
// page, and the test uses the page as a person would (mouse, keys, file picker), checking what
// the device does through the server's own API and what the page shows through the canvas.
//
// node serve_test.mjs --sim PATH [--cpu mips|native] [--demo DEMO.HEX] [--expect TEXT] [--out DIR]
// Environment: PLOVER_CHROMIUM, the browser to drive (default: chromium on PATH).
import { spawn } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { chromium } from "playwright-core";

const args = {};
for (let i = 2; i < process.argv.length; i += 2) args[process.argv[i].replace(/^--/, "")] = process.argv[i + 1];
if (!args.sim) throw new Error("--sim PATH (of plover-sim) is required");
const out = args.out || fs.mkdtempSync(path.join(os.tmpdir(), "plover-browser-out-"));
fs.mkdirSync(out, { recursive: true });
const started = Date.now();
const log = (msg) => console.log(`[${((Date.now() - started) / 1000).toFixed(1)} s] ${msg}`);

// A HEX file as the bootloader wants one: the App ID in the configuration-word record, then at
// the application entry a loop that clears the watchdog for ever, leaving "Starting" on the
// screen.
function fixtureHex() {
  const rec = (addr, type, data) => {
    const b = [data.length, (addr >> 8) & 255, addr & 255, type, ...data];
    const sum = (256 - (b.reduce((a, x) => a + x, 0) & 255)) & 255;
    return ":" + [...b, sum].map((x) => x.toString(16).toUpperCase().padStart(2, "0")).join("") + "\r\n";
  };
  const words = [
    0x3c08bf80,  // lui  t0, 0xBF80
    0x34090001,  // ori  t1, zero, 1
    0xad090008,  // sw   t1, 8(t0)     WDTCONSET = 1
    0x1000fffe,  // b    the sw
    0x00000000,  // nop
  ];
  const code = words.flatMap((w) => [w & 255, (w >>> 8) & 255, (w >>> 16) & 255, w >>> 24]);
  return rec(0, 4, [0x1f, 0xc0]) + rec(0x0bf0, 0, [0x48, 0x42, 0xff, 0xff]) + rec(0, 4, [0x1d, 0x00]) +
    rec(0x9000, 0, code) + rec(0, 1, []);
}

let server, context, serverTmp, profile;
let failed = false;

async function main() {
  // --- the server, with a temporary directory of its own to check that it cleans up ---
  serverTmp = fs.mkdtempSync(path.join(os.tmpdir(), "plover-browser-tmp-"));
  const serveArgs = ["serve", "--port", "0"];
  if (args.cpu) serveArgs.push("--cpu", args.cpu);
  server = spawn(args.sim, serveArgs, { env: { ...process.env, TMPDIR: serverTmp }, stdio: ["ignore", "pipe", "inherit"] });
  const serverExit = new Promise((resolve) => server.on("exit", (code, signal) => resolve({ code, signal })));
  const base = await new Promise((resolve, reject) => {
    let text = "";
    server.stdout.on("data", (d) => {
      text += d;
      const m = text.match(/http:\/\/127\.0\.0\.1:(\d+)\//);
      if (m) resolve(`http://127.0.0.1:${m[1]}`);
    });
    server.on("exit", (code) => reject(new Error(`plover-sim serve ended (${code}) before it listened`)));
    setTimeout(() => reject(new Error("plover-sim serve did not listen within 10 s")), 10000);
  });
  log(`server at ${base}`);
  const state = async () => (await fetch(base + "/api/state")).json();
  const onScreen = (s, text) => s.lines.some((l) => l.includes(text));
  async function waitFor(what, test, ms = 15000) {
    const end = Date.now() + ms;
    let s;
    while (Date.now() < end) {
      s = await state();
      if (test(s)) return s;
      await new Promise((r) => setTimeout(r, 20));
    }
    throw new Error(`timed out waiting for ${what}; screen: ${JSON.stringify(s && s.lines)}` +
      (s ? ` at ${s.seconds} s of device time, speed ${s.speed}, error "${s.error}"` : ""));
  }
  const waitText = (text, ms) => waitFor(`"${text}" on the screen`, (s) => onScreen(s, text), ms);

  // --- the browser ---
  const isRoot = typeof process.getuid === "function" && process.getuid() === 0;
  profile = fs.mkdtempSync(path.join(os.tmpdir(), "plover-chromium-"));
  context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.PLOVER_CHROMIUM || "chromium",
    headless: true,
    chromiumSandbox: !isRoot,  // --no-sandbox only as root, where Chromium refuses the sandbox
    args: ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync"],
    viewport: { width: 1200, height: 800 },
  });
  const page = context.pages()[0] || (await context.newPage());
  const outside = [];
  page.on("request", (r) => { if (!r.url().startsWith(base)) outside.push(r.url()); });
  page.on("pageerror", (e) => { failed = true; console.error("page error:", e.message); });
  await page.goto(base + "/");
  await page.waitForFunction(() => window.ploverFrames > 0, null, { timeout: 10000 });
  const rendering = await page.$eval("#screen", (c) => [getComputedStyle(c).imageRendering, c.width, c.height,
    c.getBoundingClientRect().width]);
  check(rendering[0] === "pixelated" && rendering[1] === 128 && rendering[2] === 128 && rendering[3] >= 384,
    `screen canvas 128x128 drawn pixelated at ${rendering[3]} px: ${rendering}`);

  // The page's screen is the device's screen: the canvas holds the picture of /api/screen.raw.
  async function canvasMatchesDevice() {
    return page.evaluate(async () => {
      for (let attempt = 0; attempt < 20; attempt++) {
        const r = await fetch("/api/screen.raw");
        const frame = r.headers.get("X-Frame");
        const px = new Uint16Array(await r.arrayBuffer());
        await new Promise((res) => setTimeout(res, 150));  // the page polls every 30 ms
        const d = document.getElementById("screen").getContext("2d").getImageData(0, 0, 128, 128).data;
        let same = 0;
        for (let i = 0; i < px.length; i++) {
          const v = px[i];
          if (d[4 * i] >> 3 === v >> 11 && d[4 * i + 1] >> 2 === ((v >> 5) & 63) && d[4 * i + 2] >> 3 === (v & 31)) same++;
        }
        const now = (await fetch("/api/screen.raw?frame=" + frame)).status;
        if (now === 204) return same === px.length;  // the picture held still while we compared
      }
      return false;
    });
  }

  // --- the LED flashes (one tick in a hundred) and the page shows it ---
  await page.waitForFunction(() => document.getElementById("led").classList.contains("lit"), null,
    { polling: 10, timeout: 5000 });
  log("LED flash seen on the page");

  // --- power button held for a second by key P: the device powers down ---
  await page.keyboard.down("p");
  await waitFor("the power button down", (s) => s.buttons.power);
  await page.waitForTimeout(1300);
  await page.keyboard.up("p");
  await waitText("Awaiting Powerdown");
  log("power-down screen after P held");
  // After the 200 ms wait and the 200 ms pulse train, button 5 resets the device.
  await page.waitForTimeout(600);
  await page.locator('button.hw[data-button="5"]').click({ delay: 80 });
  await waitFor("the device running again", (s) => !onScreen(s, "Awaiting Powerdown") && s.powered);

  // --- the power switch: off and on again ---
  await page.click("#power-switch");
  await waitFor("the power off", (s) => !s.powered);
  await page.waitForFunction(() => document.getElementById("power-switch").textContent === "Switch on");
  await page.click("#power-switch");
  await waitFor("the power on", (s) => s.powered);

  // --- button 1 held (key 1) through a reset (the page's Reset, by mouse): the title screen ---
  await page.keyboard.down("1");
  await waitFor("button 1 down", (t) => t.buttons["1"]);
  await page.click("#reset");
  // The whole title screen: its last text is the EXIT caption.
  let s = await waitFor("the title screen", (t) => onScreen(t, "Tavik's Quillmate") && onScreen(t, "EXIT"));
  await page.keyboard.up("1");
  await waitFor("button 1 up", (t) => !t.buttons["1"]);
  check(onScreen(s, "INSERT CARD") && onScreen(s, "App ID = 4842"), "the title screen: " + JSON.stringify(s.lines));
  check(await canvasMatchesDevice(), "the canvas shows the title screen as the device has it");
  await page.locator("#screen").screenshot({ path: path.join(out, "title.png") });
  const shot = fs.readFileSync(path.join(out, "title.png"));
  check(shot.readUInt32BE(16) === 512 && shot.readUInt32BE(20) === 512, "canvas screenshot 512x512");
  log("title screen");

  // --- a key held: button 2 on the title screen ---
  await page.keyboard.down("2");
  await waitFor("button 2 down", (t) => t.buttons["2"]);
  await page.keyboard.up("2");
  await waitText("Not an easter egg");

  // --- a card from a HEX file chosen with the file picker ---
  let demo = args.demo && fs.existsSync(args.demo) ? args.demo : null;
  if (!demo) {
    demo = path.join(out, "DEMO.HEX");
    fs.writeFileSync(demo, fixtureHex());
    log("no DEMO.HEX built: a stand-in application file is used");
  }
  await page.setInputFiles("#hex-files", demo);
  await page.waitForFunction(() => /Card in: DEMO\.HEX/.test(document.getElementById("card-msg").textContent), null,
    { timeout: 20000 });
  s = await waitText("DEMO      ");
  check(onScreen(s, ".HEX file"), "the file list: " + JSON.stringify(s.lines));
  await page.locator("#screen").screenshot({ path: path.join(out, "list.png") });
  log("file list");

  // --- LOAD (button 4) and PROGRAM (button 1) by mouse, at five times real time ---
  await page.selectOption("#pace", "5");
  await waitFor("the pace of 5x", (t) => t.target_speed === 5);
  await page.locator('button.hw[data-button="4"]').click({ delay: 80 });
  s = await waitText("App code ID OK");
  await page.locator("#screen").screenshot({ path: path.join(out, "confirm.png") });
  log("load check");
  await page.locator('button.hw[data-button="1"]').click({ delay: 80 });  // pressed and held 80 ms
  if (args.expect) {
    s = await waitText(args.expect, 30000);
    log(`the application's screen: ${JSON.stringify(s.lines)}`);
  } else {
    s = await waitText("Starting", 30000);
    log("programmed; \"Starting\"");
  }
  s = await waitFor("the application started", (t) => t.app_starts >= 1);
  if (args.expect) {
    // The demo counts ticks on its screen; buttons 1 and 5 together (keys) end it, and its
    // parting screen holds still until the watchdog resets the device.
    await page.locator("#screen").screenshot({ path: path.join(out, "demo.png") });
    await page.selectOption("#pace", "1");
    await page.keyboard.down("1");
    await page.keyboard.down("5");
    s = await waitText("Back to the", 10000);
    await page.keyboard.up("1");
    await page.keyboard.up("5");
    log("the demo returned to the bootloader");
  }
  check(await canvasMatchesDevice(), "the canvas shows the screen after programming");
  log("canvas checked");
  await page.locator("#screen").screenshot({ path: path.join(out, "app.png") });
  await page.screenshot({ path: path.join(out, "page.png") });

  // --- the card comes out ---
  await page.click("#card-remove");
  await waitFor("an empty slot", (t) => !t.card.inserted);
  check(outside.length === 0, "the page asked for nothing outside the server: " + outside.join(" "));

  await context.close();
  context = null;
  log("stopping the server");
  server.kill("SIGTERM");
  const exit = await serverExit;
  log("server stopped");
  check(exit.code === 0, `plover-sim serve stopped cleanly on SIGTERM: ${JSON.stringify(exit)}`);
  const left = fs.readdirSync(serverTmp);
  check(left.length === 0, "the server removed its temporary files: " + left.join(" "));
  log(`screenshots in ${out}`);
}

function check(ok, what) {
  if (ok) return;
  failed = true;
  console.error("FAILED: " + what);
}

try {
  await main();
} catch (e) {
  failed = true;
  console.error("FAILED: " + (e && e.stack ? e.stack : e));
} finally {
  if (context) await context.close().catch(() => {});
  if (server && server.exitCode === null) server.kill("SIGKILL");
  if (serverTmp) fs.rmSync(serverTmp, { recursive: true, force: true });
  if (profile) fs.rmSync(profile, { recursive: true, force: true });
}
console.log(failed ? "0 passed, 1 failed" : "1 passed, 0 failed");
process.exit(failed ? 1 : 0);
