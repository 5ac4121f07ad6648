// The page at three window widths: screenshots of every tab, at its top and
// its end (kept in the build folder to look at), nothing wider than a narrow window, and the
// keyboard reaching every control with the amber focus ring.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, pageTest, readyCheck, readySettings, screenshotDir } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
const it = (name, options, body) => pageTest(test, () => browser, name, options, body);

const WIDTHS = [960, 700, 500];
const TABS = ['play', 'setup', 'logs'];
const LONG = '/home/ada/games/switch2/dumps/dodi-vor-1.1.0-with-the-update-applied-and-a-very-long-folder-name/exefs';

// A launcher half set up: an old build replaced, Rust too old, the C++ tools
// missing, another dump than the practice files', and a last session.
function halfSetUp(width) {
  return {
    viewport: { width, height: 820 },
    settings: { ...readySettings(), build: '/home/ada/old/vantorel', exefs: LONG, language: 'pt', vulkan: true },
    handlers: {
      list_builds: () => ['/home/ada/vantorel/generated/game/target/release/vantorel', '/home/ada/vantorel-data/bin/2026-03-01/vantorel'],
      list_layers: () => [['/home/ada/vantorel-data/practice/layer', 'QUIT GAME and the mission timer'], ['/home/ada/vantorel-data/practice/layer-demo', "The eShop demo's lines"]],
      list_needs: () => ({ winget: true, rust: '1.96.1', rust_ok: false, cpp: false, runtime: true }),
      check: () => ({ ...readyCheck(), dump_known: false, recompiled: false, built: false, shaders: false, mods: false }),
      last_session: () => ({
        session: 'play-12', ended: true, code: 72, outcome: 'the emulation stopped the game: see the messages', seconds: 1385,
        summary: 'mission 4: 2:13.250', messages: `svc: unhandled call 0x7f at 0x7100a1b2c4\nthe emulation stopped the game (${LONG})\n`, folder: '/home/ada/vantorel-data/logs',
      }),
    },
  };
}

async function showTab(ui, name) {
  await ui.page.click(`[data-tab="${name}"]`);
  if (name === 'logs') await ui.waitPage(() => document.getElementById('last').children.length > 0);
}

for (const width of WIDTHS) {
  it(`every tab at ${width} px: screenshots, and nothing overflows sideways`, halfSetUp(width), async (ui) => {
    await ui.started();
    await ui.waitPage(() => document.getElementById('lamp-rust').className !== 'lamp');
    for (let i = 1; i <= 3; i++) await ui.emit('line', `recompile: batch ${i} of 3, ${LONG}/main`);
    await ui.emit('done', 0);
    await ui.waitPage(() => document.getElementById('output').textContent.includes('ended'));
    await ui.emit('notice', 'Build not found (/home/ada/old/vantorel): using /home/ada/vantorel/generated/game/target/release/vantorel.');
    for (const name of TABS) {
      await showTab(ui, name);
      // What the window shows at the top and at the end of the tab.
      await ui.page.evaluate(() => window.scrollTo(0, 0));
      await ui.page.screenshot({ path: join(screenshotDir(), `${name}-${width}.png`) });
      await ui.page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
      await ui.page.screenshot({ path: join(screenshotDir(), `${name}-${width}-end.png`) });
      const sizes = await ui.page.evaluate(() => ({ scroll: document.documentElement.scrollWidth, inner: window.innerWidth }));
      assert.ok(sizes.scroll <= sizes.inner, `${name} at ${width} px is ${sizes.scroll} px wide`);
    }
  });
}

// The controls the keyboard should reach, in document order, and where Tab
// goes from the top.
async function tabWalk(ui) {
  const expected = await ui.page.evaluate(() => {
    const controls = [...document.querySelectorAll('button, input, select, textarea, a[href], [tabindex]')]
      .filter((e) => !e.disabled && e.checkVisibility({ visibilityProperty: true }));
    controls.forEach((e, i) => { e.walkIndex = i; });
    return controls.length;
  });
  const reached = [];
  // A click on the brand puts the start of the walk at the top of the page.
  await ui.page.evaluate(() => document.activeElement?.blur());
  await ui.page.mouse.click(2, 2);
  for (let i = 0; i < expected; i++) {
    await ui.page.keyboard.press('Tab');
    reached.push(await ui.page.evaluate(() => {
      const e = document.activeElement;
      const style = getComputedStyle(e);
      return {
        index: e.walkIndex ?? -1,
        what: `${e.tagName.toLowerCase()}${e.id ? '#' + e.id : ''}${e.dataset.key ? '[' + e.dataset.key + ']' : ''}${e.dataset.tab ? '[' + e.dataset.tab + ']' : ''}`,
        tab: e.hasAttribute('data-tab'),
        outline: [style.outlineStyle, style.outlineWidth, style.outlineColor],
        offset: parseFloat(style.outlineOffset),
      };
    }));
  }
  return { expected, reached };
}

for (const width of WIDTHS) {
  for (const name of ['play', 'setup']) {
    it(`Tab reaches every control of ${name} in order at ${width} px, with the amber ring`, halfSetUp(width), async (ui) => {
      await ui.started();
      await ui.waitPage(() => document.getElementById('lamp-rust').className !== 'lamp');
      await showTab(ui, name);
      const { expected, reached } = await tabWalk(ui);
      assert.ok(expected > 10, `${expected} controls`);
      assert.deepEqual(reached.map((r) => r.index), [...Array(expected).keys()], reached.map((r) => r.what).join(' '));
      for (const r of reached) {
        assert.deepEqual(r.outline, ['solid', '2px', 'rgb(255, 181, 71)'], r.what);
        if (r.tab && width <= 760) assert.ok(r.offset <= -2, `${r.what}: the ring is inside the tab (${r.offset})`);
        else assert.equal(r.offset, 2, r.what);
      }
      // Hidden controls stay out of the walk; disabled ones too.
      const walked = await ui.page.evaluate(() => ['install-cpp', 'install-rust', 'to-setup', 'boost-select']
        .map((id) => id === 'boost-select' ? document.querySelector('[data-key="boost"]') : document.getElementById(id))
        .filter((e) => e.walkIndex !== undefined).map((e) => e.id || e.dataset.key));
      assert.deepEqual(walked, name === 'setup' ? ['install-cpp'] : []);
    });
  }
}
