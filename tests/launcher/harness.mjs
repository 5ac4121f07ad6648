// Runs the launcher page in headless Chromium behind a stub launcher.
//
// A static server on 127.0.0.1 serves src/launcher/ui with the launcher's
// content policy. Each page gets the launcher's globals and a stub
// window.__launcher before its own script: invoke records every call, in
// order with the listen calls, and answers from the test's handlers, which run
// here in node; window.__emit(event, payload) calls the page's listeners.
import { createHash } from 'node:crypto';
import { mkdirSync, readFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import assert from 'node:assert/strict';

export const sourceDir = process.env.VANTOREL_SOURCE_DIR;
export const binaryDir = process.env.VANTOREL_BINARY_DIR;
if (!sourceDir || !binaryDir) throw new Error('VANTOREL_SOURCE_DIR and VANTOREL_BINARY_DIR must be set');

const uiDir = join(sourceDir, 'src', 'launcher', 'ui');
const require = createRequire(join(sourceDir, 'target', 'npm', 'package.json'));
const { chromium } = require('playwright-core');

const CHROMIUM = '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync',
];

const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css' };

export function pageFile(name) {
  return readFileSync(join(uiDir, name), 'utf8');
}

// The policy the launcher serves index.html with: its own origin, no
// connections, and main.js by its digest.
export function contentPolicy() {
  const digest = createHash('sha256').update(readFileSync(join(uiDir, 'main.js'))).digest('base64');
  return `default-src 'self'; connect-src 'none'; script-src 'self' 'sha256-${digest}'`;
}

function startServer() {
  const files = new Map(['index.html', 'main.js', 'style.css'].map((name) => [`/${name}`, readFileSync(join(uiDir, name))]));
  const policy = contentPolicy();
  const server = createServer((request, response) => {
    const path = new URL(request.url, 'http://x').pathname;
    // Like the launcher: a path no page file has gets index.html.
    const key = files.has(path) ? path : '/index.html';
    const type = TYPES[key.slice(key.lastIndexOf('.'))];
    const headers = { 'Content-Type': `${type}; charset=utf-8`, 'Cache-Control': 'no-store' };
    if (type === 'text/html') headers['Content-Security-Policy'] = policy;
    response.writeHead(200, headers);
    response.end(files.get(key));
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

// Answers of a launcher with everything set up, unless a test says otherwise.
export function readySettings() {
  return {
    repo: '/home/ada/vantorel', data: '/home/ada/vantorel-data', build: '/home/ada/vantorel/generated/game/target/release/vantorel',
    exefs: '/home/ada/dump/exefs', save: '', save_mode: '', cache: '', language: '', fullscreen: false, joycon: false,
    joycon_mouse: false, sdl: '', hooks: '', debug_menu: false, layer: '', practice: '', boost: '', hud_speed: false,
    hud_fps: false, hud_markers: false, record: false, console: false, no_update_check: false, vulkan: false, probes: '',
  };
}

export function readyCheck() {
  return {
    setup: [], folders: true, exefs: null, dump: '0123456789abcdef0123456789abcdef01234567', dump_known: true,
    tools: true, recompiled: true, built: true, shaders: true, mods: true,
  };
}

export function readyNeeds() {
  return { winget: true, rust: '1.97.0', rust_ok: true, cpp: true, runtime: true };
}

function defaultHandlers(world) {
  return {
    get_settings: () => [world.settings, null],
    set_settings: () => null,
    list_builds: () => [world.settings.build].filter(Boolean),
    list_layers: () => [],
    list_needs: () => readyNeeds(),
    check: () => readyCheck(),
    make_folders: () => null,
    last_session: () => null,
    open_logs: () => null,
    play: () => null,
    run_step: () => null,
    check_update: () => ({ version: '1.1.0', release: null, blocker: null }),
  };
}

// One browser per test file; Playwright gives it a new, empty profile.
export async function launchBrowser() {
  const server = await startServer();
  const chrome = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  const { port } = server.address();
  return {
    url: `http://127.0.0.1:${port}/index.html`,
    chrome,
    async close() {
      await chrome.close();
      await new Promise((resolve) => server.close(resolve));
    },
  };
}

const STUB = ({ globals }) => {
  Object.assign(window, globals);
  window.__violations = [];
  document.addEventListener('securitypolicyviolation', (event) => {
    window.__violations.push(`${event.violatedDirective} ${event.blockedURI}`);
  });
  const listeners = new Map();
  window.__launcher = {
    async invoke(command, args) {
      const answer = await window.__stubInvoke(command, args === undefined ? null : args);
      if ('error' in answer) throw answer.error;
      return answer.value;
    },
    async listen(event, handler) {
      await window.__stubListen(event);
      if (!listeners.has(event)) listeners.set(event, []);
      listeners.get(event).push(handler);
    },
  };
  window.__emit = (event, payload) => {
    for (const handler of listeners.get(event) || []) handler(payload);
  };
};

// Opens the page in a new tab. `settings` and `handlers` describe the stub
// launcher: a handler takes the command's arguments and the test's world
// (`world` with `settings` and the `calls` so far) and returns the answer, or
// throws a string, which the page's promise is rejected with.
export async function openPage(browser, { settings = readySettings(), handlers = {}, globals = {}, viewport, world: state = {} } = {}) {
  const world = { ...state, settings, calls: [] };
  const answers = { ...defaultHandlers(world), ...handlers };
  const context = await browser.chrome.newContext({ viewport: viewport || { width: 960, height: 820 } });
  const page = await context.newPage();
  page.setDefaultTimeout(5000);
  const problems = [];
  page.on('console', (message) => { if (message.type() === 'error') problems.push(`console: ${message.text()}`); });
  page.on('pageerror', (error) => problems.push(`page error: ${error.message}`));
  await page.exposeFunction('__stubInvoke', async (command, args) => {
    world.calls.push({ command, args });
    const handler = answers[command];
    if (!handler) return { error: `${command}: no such command in this test` };
    try {
      const value = await handler(args, world);
      return { value: value === undefined ? null : value };
    } catch (error) {
      return { error: typeof error === 'string' ? error : String(error) };
    }
  });
  await page.exposeFunction('__stubListen', (event) => { world.calls.push({ listen: event }); });
  await page.addInitScript(STUB, { globals: { __VERSION__: '1.1.0', __FIRST_WINDOW__: true, ...globals } });
  await page.goto(browser.url);

  const ui = {
    page,
    world,
    calls: (command) => world.calls.filter((call) => call.command === command),
    text: (selector) => page.locator(selector).textContent(),
    emit: (event, payload) => page.evaluate(([e, p]) => window.__emit(e, p), [event, payload]),
    // Waits until the page's state `test` (run in the page) is true.
    waitPage: (test, arg) => page.waitForFunction(test, arg, { timeout: 5000 }),
    // Waits until `test` (run here) is true.
    async until(test, what = 'condition') {
      const end = Date.now() + 5000;
      while (!(await test())) {
        if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
        await new Promise((resolve) => setTimeout(resolve, 20));
      }
    },
    // The page has started: the checks answered and the version note is written
    // (or, after an update, the banner shown).
    started: () => page.waitForFunction(() => document.getElementById('update-state').textContent !== ''
      || document.getElementById('notice').textContent !== '' || !document.getElementById('update').hidden,
    null, { timeout: 5000 }),
    async close() {
      const violations = await page.evaluate(() => window.__violations);
      await context.close();
      assert.deepEqual([...violations, ...problems], [], 'no policy violation or error in the page');
    },
  };
  return ui;
}

// Registers a test that opens the page, runs `body` and checks that the page
// broke no policy and logged no error.
export function pageTest(test, browser, name, options, body) {
  test(name, async () => {
    const ui = await openPage(browser(), typeof options === 'function' ? options() : options);
    let failed = true;
    try {
      await body(ui);
      failed = false;
    } finally {
      if (failed) await ui.page.context().close().catch(() => {});
    }
    await ui.close();
  });
}

export function screenshotDir() {
  const dir = join(binaryDir, 'tests', 'launcher', 'screenshots');
  mkdirSync(dir, { recursive: true });
  return dir;
}
