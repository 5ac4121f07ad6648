// The Setup tab: needs, checks and lamps, single steps and "Set up everything".
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pageTest, readyCheck, readyNeeds, readySettings } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
const it = (name, options, body) => pageTest(test, () => browser, name, options, body);

const lamps = (ui) => ui.page.evaluate(() => Object.fromEntries([...document.querySelectorAll('.lamp')].map((e) => [e.id, e.className])));
const steps = (ui) => ui.calls('run_step').map((call) => call.args.kind);
const setupAllNote = (ui) => ui.text('#setup-all-note');

const NOTHING_DONE = { ...readyCheck(), tools: false, recompiled: false, built: false, shaders: false, mods: false };

// A launcher whose check answers `world.check` and whose needs are
// `world.needs`: a test changes them while the page runs.
function world({ check = {}, needs = readyNeeds(), settings = readySettings(), runStep } = {}) {
  return {
    settings,
    world: { check: { ...NOTHING_DONE, ...check }, needs },
    handlers: {
      list_needs: (args, w) => w.needs,
      check: (args, w) => w.check,
      ...(runStep ? { run_step: runStep } : {}),
    },
  };
}

async function openSetup(ui) {
  await ui.started();
  await ui.page.click('[data-tab="setup"]');
  await ui.waitPage(() => document.getElementById('lamp-rust').className !== 'lamp');
}

const NEED_ROWS = [
  {
    name: 'everything installed, tools built',
    needs: readyNeeds(), state: { tools: true },
    texts: ['Rust 1.97.0 is installed.', 'The C++ build tools are installed.', 'The C++ runtime library is installed.'],
    buttons: [false, false, false], note: false, lamps: ['lamp on', 'lamp on', 'lamp on', 'lamp on'],
  },
  {
    name: 'everything installed, tools not built',
    needs: readyNeeds(), state: {},
    texts: ['Rust 1.97.0 is installed.', 'The C++ build tools are installed.', 'The C++ runtime library is installed.'],
    buttons: [false, false, false], note: false, lamps: ['lamp on', 'lamp on', 'lamp on', 'lamp'],
  },
  {
    name: 'Rust too old, the C++ parts missing',
    needs: { winget: true, rust: '1.96.1', rust_ok: false, cpp: false, runtime: false }, state: { tools: true },
    texts: ['Rust 1.96.1 is too old: run rustup update, then come back.', 'The C++ build tools are not installed.', 'The C++ runtime library is not installed.'],
    buttons: [false, true, true], note: false, lamps: ['lamp bad', 'lamp bad', 'lamp bad', 'lamp bad'],
  },
  {
    name: 'no Rust and no way to install',
    needs: { winget: false, rust: null, rust_ok: false, cpp: true, runtime: true }, state: { tools: true },
    texts: ['Rust is not installed (if rustup is, run rustup default stable).', 'The C++ build tools are installed.', 'The C++ runtime library is installed.'],
    buttons: [false, false, false], note: true, lamps: ['lamp bad', 'lamp on', 'lamp on', 'lamp bad'],
  },
  {
    name: 'no Rust, installable',
    needs: { winget: true, rust: null, rust_ok: false, cpp: true, runtime: true }, state: { tools: true },
    texts: ['Rust is not installed (if rustup is, run rustup default stable).', 'The C++ build tools are installed.', 'The C++ runtime library is installed.'],
    buttons: [true, false, false], note: false, lamps: ['lamp bad', 'lamp on', 'lamp on', 'lamp bad'],
  },
];
for (const row of NEED_ROWS) {
  it(`step 2 with ${row.name}`, () => world({ needs: row.needs, check: row.state }), async (ui) => {
    await openSetup(ui);
    const shown = await ui.page.evaluate(() => ({
      texts: ['rust-state', 'cpp-state', 'runtime-state'].map((id) => document.getElementById(id).textContent),
      buttons: ['install-rust', 'install-cpp', 'install-runtime'].map((id) => !document.getElementById(id).hidden),
      note: !document.getElementById('winget-note').hidden,
      lamps: ['lamp-rust', 'lamp-cpp', 'lamp-runtime', 'lamp-needs'].map((id) => document.getElementById(id).className),
    }));
    assert.deepEqual(shown, { texts: row.texts, buttons: row.buttons, note: row.note, lamps: row.lamps });
  });
}

it('an unfinished setup flags the Setup tab, lists the problems and holds Play back', () => world({
  settings: { ...readySettings(), repo: '' },
  check: { setup: ['Repository: not set', 'No game build yet: recompile the game, then build it'], folders: false, exefs: null },
}), async (ui) => {
  await ui.started();
  const shown = await ui.page.evaluate(() => ({
    alertTab: document.getElementById('tab-setup').classList.contains('alert'),
    alertIcon: document.getElementById('setup-alert').hasAttribute('hidden'),
    problems: [...document.querySelectorAll('#problems-list li')].map((e) => e.textContent),
    ready: document.getElementById('ready-text').textContent,
    toSetup: !document.getElementById('to-setup').hidden,
  }));
  assert.deepEqual(shown, {
    alertTab: true, alertIcon: false,
    problems: ['Repository: not set', 'No game build yet: recompile the game, then build it'],
    ready: 'Setup is not finished (Repository: not set).', toSetup: true,
  });
  assert.equal(await ui.page.isVisible('#setup-alert'), true);
  await ui.page.click('#to-setup');
  assert.equal(await ui.page.isVisible('#problems'), true);
  assert.equal(await setupAllNote(ui), 'Set the repository and the data folder first (step 1).');
  assert.equal(await ui.page.isDisabled('#setup-all'), true);
  const l = await lamps(ui);
  assert.deepEqual([l['lamp-folders'], l['lamp-tools'], l['lamp-recompile'], l['ready-lamp']], ['lamp bad', 'lamp', 'lamp', 'lamp bad']);
  assert.equal(await ui.text('#tools-state'), "Vantorel's tools: set the folders first (step 1).");
  assert.equal(await ui.page.isVisible('#build-tools'), false);
});

const CHECK_ROWS = [
  {
    name: 'all done and a known dump',
    state: { ...readyCheck() },
    ready: 'Ready.', readyLamp: 'lamp on', toolsText: "Vantorel's tools are built.",
    lamps: { 'lamp-folders': 'lamp on', 'lamp-tools': 'lamp on', 'lamp-recompile': 'lamp on', 'lamp-build': 'lamp on', 'lamp-shaders': 'lamp on', 'lamp-mods': 'lamp on', 'lamp-needs': 'lamp on' },
    dump: ['note good', 'Recognised: the update the practice files and the debug menu are made for.'], exefsNote: null, setupAll: '',
  },
  {
    name: 'folders set, nothing built, another dump',
    state: { dump_known: false },
    ready: 'Ready.', readyLamp: 'lamp on', toolsText: "Vantorel's tools are not built yet.",
    lamps: { 'lamp-folders': 'lamp on', 'lamp-tools': 'lamp bad', 'lamp-recompile': 'lamp bad', 'lamp-build': 'lamp', 'lamp-shaders': 'lamp', 'lamp-mods': 'lamp', 'lamp-needs': 'lamp' },
    dump: ['note bad', "Not the update the practice files are made for (build 01234567…): leave the practice file and the debug menu off, as on this build they would write to the wrong places in the game's memory."],
    exefsNote: null, setupAll: '',
  },
  {
    name: 'an exefs folder without romfs',
    state: { ...readyCheck(), exefs: "Your game's exefs folder: no romfs folder next to it", dump: null, dump_known: null },
    ready: "Your game's exefs folder: no romfs folder next to it.", readyLamp: 'lamp bad', toolsText: "Vantorel's tools are built.",
    lamps: { 'lamp-folders': 'lamp on', 'lamp-tools': 'lamp on' },
    dump: ['note', ''], exefsNote: "Your game's exefs folder: no romfs folder next to it",
    setupAll: "Your game's exefs folder: no romfs folder next to it. Set it in Play first.",
  },
  {
    name: 'tools built but not recompiled, a dump without practice file',
    state: { tools: true, dump_known: null },
    ready: 'Ready.', readyLamp: 'lamp on', toolsText: "Vantorel's tools are built.",
    lamps: { 'lamp-tools': 'lamp on', 'lamp-recompile': 'lamp', 'lamp-needs': 'lamp on' },
    dump: ['note', ''], exefsNote: null, setupAll: '',
  },
];
for (const row of CHECK_ROWS) {
  it(`lamps and notes with ${row.name}`, () => world({ check: row.state }), async (ui) => {
    await openSetup(ui);
    const l = await lamps(ui);
    for (const [id, cls] of Object.entries(row.lamps)) assert.equal(l[id], cls, id);
    assert.equal(l['ready-lamp'], row.readyLamp);
    assert.equal(await ui.text('#ready-text'), row.ready);
    assert.equal(await ui.text('#tools-state'), row.toolsText);
    assert.equal(await ui.page.isVisible('#build-tools'), true);
    const dump = await ui.page.evaluate(() => {
      const note = document.getElementById('dump-note');
      return [note.className, note.textContent, note.hidden];
    });
    assert.deepEqual(dump, [...row.dump, row.dump[1] === '']);
    assert.deepEqual(await ui.page.evaluate(() => [document.getElementById('exefs-note').hidden, document.getElementById('exefs-note').textContent]),
      [row.exefsNote === null, row.exefsNote ?? '']);
    assert.equal(await setupAllNote(ui), row.setupAll);
    assert.equal(await ui.page.isDisabled('#setup-all'), row.setupAll !== '');
    assert.equal(await ui.page.isVisible('#setup-alert'), false);
  });
}

it('a step started by its button streams its lines, then frees the buttons and refreshes everything', () => world({ check: { tools: true } }), async (ui) => {
  await openSetup(ui);
  await ui.emit('notice', 'A setup step or an update is running: close the window once it ends.');
  await ui.page.click('[data-step="recompile"]');
  await ui.until(() => steps(ui).length === 1, 'the step');
  assert.deepEqual(ui.calls('run_step')[0].args, { settings: readySettings(), kind: 'recompile' });
  const disabled = () => ui.page.evaluate(() => [...document.querySelectorAll('[data-step], #go, #check-update, #update-retry, #setup-all')].map((b) => b.disabled));
  assert.ok((await disabled()).every(Boolean));
  await ui.emit('line', 'recompile: 120 functions');
  await ui.emit('line', '');
  await ui.emit('line', 'recompile: <done>');
  ui.world.calls.length = 0;
  await ui.emit('done', 0);
  await ui.until(() => ui.calls('check').length === 1 && ui.calls('list_layers').length === 1 && ui.calls('list_needs').length === 1, 'the refreshes');
  assert.equal(await ui.text('#output'), 'recompile: 120 functions\n\nrecompile: <done>\n\nended with exit code 0\n');
  assert.ok(!(await disabled()).some(Boolean));
  assert.equal(await ui.page.isVisible('#notice'), false);
  const order = ui.world.calls.map((c) => c.command);
  assert.ok(order.indexOf('list_builds') < order.indexOf('check'));
});

it('a refused step shows its error alone and frees the buttons', () => world({
  runStep: () => { throw 'the exefs folder is not set'; },
}), async (ui) => {
  await openSetup(ui);
  await ui.emit('line', 'old output');
  await ui.page.click('[data-step="mods"]');
  await ui.waitPage(() => document.getElementById('output').textContent === 'the exefs folder is not set');
  assert.equal(await ui.page.isDisabled('[data-step="mods"]'), false);
  assert.equal(await ui.page.isDisabled('#go'), false);
});

const DOING = {
  tools: "building Vantorel's tools", recompile: 'recompiling the game', build: 'building the game',
  shaders: 'making the shaders', mods: 'building the mods',
};
const DONE_FIELD = { tools: 'tools', recompile: 'recompiled', build: 'built', shaders: 'shaders', mods: 'mods' };

it('Set up everything makes the folders, then runs each missing step in order until all is done', () => world({
  settings: { ...readySettings(), vulkan: true, cache: '/home/ada/cache' }, check: { dump_known: true },
}), async (ui) => {
  await openSetup(ui);
  ui.world.calls.length = 0;
  await ui.page.click('#setup-all');
  const kinds = ['tools', 'recompile', 'build', 'shaders', 'mods'];
  for (const [i, kind] of kinds.entries()) {
    await ui.until(() => steps(ui).length === i + 1, `step ${kind}`);
    assert.equal(steps(ui)[i], kind);
    assert.equal(await setupAllNote(ui), `Now ${DOING[kind]}…`);
    assert.equal(await ui.page.isDisabled('#setup-all'), true);
    ui.world.check = { ...ui.world.check, [DONE_FIELD[kind]]: true };
    await ui.emit('done', 0);
  }
  await ui.waitPage(() => document.getElementById('setup-all-note').textContent.startsWith('Done'));
  assert.equal(await setupAllNote(ui), 'Done: everything is set up. Go to Play.');
  assert.equal(ui.world.calls[0].command, 'make_folders');
  assert.deepEqual(steps(ui), kinds);
  assert.equal(await ui.page.isDisabled('#setup-all'), false);
});

it('Set up everything leaves out the shaders without a cache and the mods for another dump', () => world({
  settings: { ...readySettings(), vulkan: true }, check: { tools: true, recompiled: true, dump_known: false },
}), async (ui) => {
  await openSetup(ui);
  await ui.page.click('#setup-all');
  await ui.until(() => steps(ui).length === 1, 'the build step');
  ui.world.check = { ...ui.world.check, built: true };
  await ui.emit('done', 0);
  await ui.waitPage(() => document.getElementById('setup-all-note').textContent.startsWith('Done'));
  assert.deepEqual(steps(ui), ['build']);
});

const STOPS = [
  {
    name: 'Rust too old',
    needs: { winget: true, rust: '1.96.1', rust_ok: false, cpp: true, runtime: true },
    ends: [], text: 'Stopped: Rust 1.96.1 is too old: run rustup update, then press again.',
  },
  {
    name: 'a missing need that cannot be installed here',
    needs: { winget: false, rust: '1.97.0', rust_ok: true, cpp: false, runtime: false },
    ends: [], text: 'Stopped: The C++ build tools is missing, and the launcher cannot install it here (see step 2).',
  },
  {
    name: 'a missing need installed, then the next one refused',
    needs: { winget: true, rust: '1.97.0', rust_ok: true, cpp: true, runtime: false },
    runStep: ({ kind }) => { if (kind === 'tools') throw "cargo: No such file or directory (os error 2)"; },
    ends: [['install-runtime', 0, { runtime: true }]],
    text: "Stopped: building Vantorel's tools did not start (see below).", output: 'cargo: No such file or directory (os error 2)',
  },
  {
    name: 'a step that ends with a non-zero code',
    state: { tools: true, recompiled: true },
    ends: [['build', 101, {}]], text: 'Stopped while building the game: see its messages below.',
  },
  {
    name: 'a step that ends well but is still not done',
    state: { tools: true },
    ends: [['recompile', 0, {}]], text: 'Stopped: after recompiling the game, that step is still not done (see its messages below).',
  },
];
for (const row of STOPS) {
  it(`Set up everything stops: ${row.name}`, () => world({ needs: row.needs, check: row.state, runStep: row.runStep }), async (ui) => {
    await openSetup(ui);
    await ui.page.click('#setup-all');
    for (const [i, [kind, code, marks]] of row.ends.entries()) {
      await ui.until(() => steps(ui).length === i + 1, `step ${kind}`);
      assert.equal(steps(ui)[i], kind);
      if ('runtime' in marks) ui.world.needs = { ...ui.world.needs, ...marks };
      else ui.world.check = { ...ui.world.check, ...marks };
      await ui.emit('done', code);
    }
    await ui.waitPage(() => document.getElementById('setup-all-note').textContent.startsWith('Stopped'));
    assert.equal(await setupAllNote(ui), row.text);
    if (row.output) assert.equal(await ui.text('#output'), row.output);
    assert.equal(await ui.page.isDisabled('#setup-all'), false);
    assert.equal(await ui.page.isDisabled('#go'), false);
    assert.deepEqual(steps(ui), row.ends.map(([kind]) => kind).concat(row.output ? ['tools'] : []));
  });
}
