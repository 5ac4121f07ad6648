// The page's elements as main.js knows them, and what it does at start.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pageFile, pageTest, readySettings } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
const it = (name, options, body) => pageTest(test, () => browser, name, options, body);

const IDS = [
  'tab-setup', 'setup-alert', 'update', 'update-text', 'update-retry', 'update-delete', 'update-page', 'update-close',
  'play', 'setup', 'logs', 'play-title', 'setup-title', 'logs-title', 'notice',
  'builds', 'layers', 'exefs-note', 'dump-note', 'hooks-note', 'hud-label',
  'ready', 'ready-lamp', 'ready-text', 'to-setup', 'state', 'go',
  'setup-all', 'setup-all-note', 'problems', 'problems-list', 'usual', 'usual-note', 'winget-note',
  'lamp-folders', 'lamp-needs', 'lamp-recompile', 'lamp-build', 'lamp-shaders', 'lamp-mods',
  'lamp-rust', 'rust-state', 'install-rust', 'lamp-cpp', 'cpp-state', 'install-cpp',
  'lamp-runtime', 'runtime-state', 'install-runtime', 'lamp-tools', 'tools-state', 'build-tools',
  'output', 'check-update', 'update-state', 'last', 'messages', 'folder',
];

const KEYS = [
  'repo', 'data', 'build', 'exefs', 'save', 'save_mode', 'cache', 'language', 'fullscreen', 'joycon', 'joycon_mouse',
  'sdl', 'hooks', 'debug_menu', 'layer', 'practice', 'boost', 'hud_speed', 'hud_fps', 'hud_markers', 'record',
  'console', 'no_update_check', 'vulkan', 'probes',
];

const OPTIONS = {
  save_mode: [['', 'the save folder itself'], ['copy', 'a fresh copy at each start'], ['new', 'a new save at each start']],
  language: [
    ['zh-CN', 'Chinese (Simplified)'], ['zh-TW', 'Chinese (Traditional)'], ['nl', 'Dutch'], ['en-GB', 'English (UK)'],
    ['', 'English (US)'], ['fr-CA', 'French (Canada)'], ['fr', 'French (France)'], ['de', 'German'], ['it', 'Italian'],
    ['ja', 'Japanese'], ['ko', 'Korean'], ['pt-BR', 'Portuguese (Brazil)'], ['es-419', 'Spanish (Latin America)'],
    ['es', 'Spanish (Spain)'],
  ],
  boost: [['', 'as in the game'], ['perfect', 'perfect release'], ['infinite', 'infinite']],
};

it('every element main.js addresses is there exactly once, with the fixed keys, kinds and options', {}, async (ui) => {
  // Ids named in main.js itself, beside the fixed list.
  const script = pageFile('main.js');
  const named = [...script.matchAll(/\$\('([^']+)'\)|(?:lamp|state|button): '([^']+)'|\['(lamp-[a-z-]+)'/g)]
    .map((m) => m[1] || m[2] || m[3]);
  const wanted = [...new Set([...IDS, ...named])];
  const counts = await ui.page.evaluate((ids) => ids.map((id) => document.querySelectorAll(`[id="${id}"]`).length), wanted);
  assert.deepEqual(Object.fromEntries(wanted.map((id, i) => [id, counts[i]])), Object.fromEntries(wanted.map((id) => [id, 1])));

  const dom = await ui.page.evaluate(() => {
    const ids = [...document.querySelectorAll('[id]')].map((e) => e.id);
    const options = (key) => [...document.querySelector(`[data-key="${key}"]`).options].map((o) => [o.value, o.text]);
    return {
      duplicateIds: ids.filter((id, i) => ids.indexOf(id) !== i),
      keys: [...document.querySelectorAll('[data-key]')].map((e) => e.dataset.key),
      steps: [...document.querySelectorAll('[data-step]')].map((e) => e.dataset.step),
      tabs: [...document.querySelectorAll('[data-tab]')].map((e) => e.dataset.tab),
      inverted: [...document.querySelectorAll('[data-invert]')].map((e) => e.dataset.key),
      practice: [...document.querySelectorAll('.needs-practice')].map((e) => e.dataset.key),
      options: { save_mode: options('save_mode'), language: options('language'), boost: options('boost') },
      alertIsSvg: document.getElementById('setup-alert') instanceof SVGElement,
      inlineStyles: document.querySelectorAll('[style], style').length,
      scripts: [...document.scripts].map((s) => [s.getAttribute('src'), s.textContent.trim()]),
      lastInBody: document.body.lastElementChild.tagName,
      title: document.title,
      lang: document.documentElement.lang,
    };
  });
  assert.deepEqual(dom.duplicateIds, []);
  assert.deepEqual([...dom.keys].sort(), [...KEYS].sort());
  assert.ok(!dom.keys.includes('hud'));
  assert.deepEqual([...dom.steps].sort(),
    ['build', 'install-cpp', 'install-runtime', 'install-rust', 'mods', 'recompile', 'shaders', 'tools']);
  assert.deepEqual(dom.tabs, ['play', 'setup', 'logs']);
  assert.deepEqual(dom.inverted, ['no_update_check']);
  assert.deepEqual(dom.practice, ['boost', 'hud_speed', 'hud_fps', 'hud_markers']);
  assert.deepEqual(dom.options, OPTIONS);
  assert.ok(dom.alertIsSvg);
  assert.equal(dom.inlineStyles, 0);
  assert.deepEqual(dom.scripts, [['main.js', '']]);
  assert.equal(dom.lastInBody, 'SCRIPT');
  assert.equal(dom.title, 'Vantorel launcher');
  assert.equal(dom.lang, 'en');
});

it('listens to the five events before it asks for the settings, then shows them', {}, async (ui) => {
  await ui.started();
  assert.deepEqual(ui.world.calls.slice(0, 6), [
    { listen: 'line' }, { listen: 'done' }, { listen: 'notice' }, { listen: 'update' }, { listen: 'update-failed' },
    { command: 'get_settings', args: {} },
  ]);
  assert.equal(await ui.page.inputValue('[data-key="exefs"]'), readySettings().exefs);
  await ui.until(async () => await ui.text('#update-state') === 'Vantorel 1.1.0 is the latest version.', 'the update check');
  assert.deepEqual(ui.calls('check_update')[0].args, { settings: readySettings() });
  assert.equal(await ui.page.isVisible('#play'), true);
  assert.equal(await ui.page.isVisible('#logs'), false);
  assert.equal(await ui.page.isVisible('#notice'), false);
});

const NOTICES = [
  { name: 'the settings problem wins over the start notice', problem: 'launcher.json is invalid', notice: 'The game did not start: x', shown: 'launcher.json is invalid' },
  { name: 'the start notice shows without a problem', problem: null, notice: 'The game did not start: no exefs', shown: 'The game did not start: no exefs' },
];
for (const row of NOTICES) {
  it(`notice at start: ${row.name}`, () => ({
    handlers: { get_settings: (args, world) => [world.settings, row.problem] },
    globals: { __NOTICE__: row.notice },
  }), async (ui) => {
    await ui.started();
    assert.equal(await ui.text('#notice'), row.shown);
    assert.equal(await ui.page.isVisible('#notice'), true);
  });
}

it('a language code the list does not name is added to the select and chosen', () => ({
  settings: { ...readySettings(), language: 'pt' },
}), async (ui) => {
  await ui.started();
  assert.equal(await ui.page.inputValue('[data-key="language"]'), 'pt');
  const last = await ui.page.evaluate(() => {
    const options = document.querySelector('[data-key="language"]').options;
    return [options.length, options[options.length - 1].value, options[options.length - 1].text];
  });
  assert.deepEqual(last, [15, 'pt', 'pt']);
});

it('a window made after a game opens Last session', { globals: { __AFTER_GAME__: true } }, async (ui) => {
  await ui.waitPage(() => document.getElementById('last').textContent !== '');
  assert.equal(await ui.page.isVisible('#logs'), true);
  assert.equal(await ui.page.isVisible('#play'), false);
  assert.deepEqual(await ui.page.evaluate(() => [...document.querySelectorAll('[data-tab]')].map((b) => b.classList.contains('on'))),
    [false, false, true]);
  assert.equal(ui.calls('last_session').length, 1);
});

it('a start that fails says so in the notice line', {
  handlers: { get_settings: () => { throw 'launcher.json: Is a directory (os error 21)'; } },
}, async (ui) => {
  await ui.waitPage(() => document.getElementById('notice').textContent !== '');
  assert.equal(await ui.text('#notice'), 'The launcher failed to start: launcher.json: Is a directory (os error 21)');
});

it('texts from the launcher are shown as text, never as markup', () => ({
  settings: { ...readySettings(), layer: '/data/<b id="injected">x</b>' },
  handlers: {
    list_layers: () => [['/data/practice/layer', '<img src=x id="injected2">Quit layer']],
    check: () => ({ ...readyCheckWith({ setup: ['Repository: <i id="injected3">x</i>'], folders: false }) }),
  },
}), async (ui) => {
  await ui.started();
  assert.equal(await ui.page.locator('#injected, #injected2, #injected3').count(), 0);
  assert.equal(await ui.text('#problems-list'), 'Repository: <i id="injected3">x</i>');
  assert.deepEqual(await ui.page.evaluate(() => [...document.getElementById('layers').options].map((o) => o.text)),
    ['None', '<img src=x id="injected2">Quit layer', '/data/<b id="injected">x</b>']);
});

function readyCheckWith(fields) {
  return {
    setup: [], folders: true, exefs: null, dump: null, dump_known: null,
    tools: true, recompiled: true, built: true, shaders: true, mods: true, ...fields,
  };
}
