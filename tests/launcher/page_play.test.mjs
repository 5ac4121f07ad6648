// Play (with the shaders step before it), the Last session tab, and the
// refreshes when the window gets the focus back.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pageTest, readyCheck, readyNeeds, readySettings } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
const it = (name, options, body) => pageTest(test, () => browser, name, options, body);

const commands = (ui) => ui.world.calls.map((call) => call.command).filter(Boolean);
const shaderSettings = { ...readySettings(), vulkan: true, cache: '/home/ada/cache' };

it('Play makes the shaders first, then plays after their end whatever the code', { settings: shaderSettings }, async (ui) => {
  await ui.started();
  ui.world.calls.length = 0;
  await ui.page.click('#go');
  await ui.until(() => ui.calls('run_step').length === 1, 'the shaders step');
  assert.deepEqual(ui.calls('run_step')[0].args, { settings: shaderSettings, kind: 'shaders' });
  assert.equal(await ui.text('#state'), 'Making the shaders first (see Setup)…');
  assert.equal(await ui.page.isDisabled('#go'), true);
  assert.equal(ui.calls('play').length, 0);
  await ui.emit('line', 'precompile: no Vulkan device can run the game');
  await ui.emit('done', 3);
  await ui.until(() => ui.calls('play').length === 1, 'play');
  assert.deepEqual(ui.calls('play')[0].args, { settings: shaderSettings });
  await ui.until(() => ui.calls('check').length === 1, 'the check');
  assert.equal(await ui.text('#state'), '');
  assert.equal(await ui.page.isDisabled('#go'), false);
});

it('Play starts the game at once when the shaders step is refused', {
  settings: shaderSettings,
  handlers: { run_step: () => { throw 'A game, a setup step or an update is already running'; } },
}, async (ui) => {
  await ui.started();
  await ui.page.click('#go');
  await ui.until(() => ui.calls('play').length === 1, 'play');
  assert.deepEqual(commands(ui).slice(-2), ['run_step', 'play']);
  assert.equal(await ui.text('#output'), 'A game, a setup step or an update is already running');
  // A later step's end does not start the game again.
  await ui.emit('done', 0);
  await ui.until(() => ui.calls('list_layers').length === 2, 'the refreshes');
  assert.equal(ui.calls('play').length, 1);
});

const AT_ONCE = [
  { name: 'without the precompiled shaders', settings: { ...shaderSettings, vulkan: false }, check: readyCheck() },
  { name: 'without a shader cache folder', settings: { ...shaderSettings, cache: '' }, check: readyCheck() },
  { name: 'before the game is built', settings: shaderSettings, check: { ...readyCheck(), built: false } },
];
for (const row of AT_ONCE) {
  it(`Play starts the game at once ${row.name}`, { settings: row.settings, handlers: { check: () => row.check } }, async (ui) => {
    await ui.started();
    await ui.page.click('#go');
    await ui.until(() => ui.calls('play').length === 1, 'play');
    assert.equal(ui.calls('run_step').length, 0);
  });
}

it('a refused game shows its error in the launch strip', {
  handlers: { play: () => { throw 'the exefs folder is not a full path: dump/exefs'; } },
}, async (ui) => {
  await ui.started();
  await ui.page.click('#go');
  await ui.waitPage(() => document.getElementById('state').textContent !== '');
  assert.equal(await ui.text('#state'), 'the exefs folder is not a full path: dump/exefs');
  assert.equal(await ui.page.isDisabled('#go'), false);
});

const SESSIONS = [
  {
    name: 'no session yet', last: null,
    entries: [['Session', 'none yet']], messages: '',
  },
  {
    name: 'a session that ended normally',
    last: { session: 'play-7', ended: true, code: 0, outcome: 'normally', seconds: 75, summary: 'level 3 in 61.250 s', messages: 'joycon: left connected\n', folder: '/home/ada/data/logs' },
    entries: [['Session', 'play-7'], ['Ended', 'normally (exit code 0)'], ['Lasted', '1 min 15 s'], ['Summary', 'level 3 in 61.250 s'], ['Logs', '/home/ada/data/logs']],
    messages: 'joycon: left connected\n',
  },
  {
    name: 'a session whose end was not recorded',
    last: { session: 'play-8', ended: false, code: -2147483648, outcome: 'not recorded (the launcher stopped first)', seconds: 0, summary: '', messages: '', folder: '/home/ada/data/logs' },
    entries: [['Session', 'play-8'], ['Ended', 'not recorded (the launcher stopped first)'], ['Summary', 'none'], ['Logs', '/home/ada/data/logs']],
    messages: 'No message kept (the game ran in a console, or said nothing).',
  },
  {
    name: 'a session that lasted under a minute and ended badly',
    last: { session: 'play-9', ended: true, code: 71, outcome: 'a fault in the recompiled game', seconds: 59, summary: '', messages: 'fault at 0x7100001234', folder: 'logs' },
    entries: [['Session', 'play-9'], ['Ended', 'a fault in the recompiled game (exit code 71)'], ['Lasted', '0 min 59 s'], ['Summary', 'none'], ['Logs', 'logs']],
    messages: 'fault at 0x7100001234',
  },
];
for (const row of SESSIONS) {
  it(`Last session shows ${row.name}`, { handlers: { last_session: () => row.last } }, async (ui) => {
    await ui.started();
    await ui.page.click('[data-tab="logs"]');
    await ui.waitPage(() => document.getElementById('last').children.length > 0);
    const shown = await ui.page.evaluate(() => {
      const items = [...document.getElementById('last').children];
      const pairs = [];
      for (let i = 0; i < items.length; i += 2) pairs.push([`${items[i].tagName}:${items[i].textContent}`, `${items[i + 1].tagName}:${items[i + 1].textContent}`]);
      return { pairs, messages: document.getElementById('messages').textContent };
    });
    assert.deepEqual(shown, {
      pairs: row.entries.map(([term, description]) => [`DT:${term}`, `DD:${description}`]),
      messages: row.messages,
    });
    assert.deepEqual(ui.calls('last_session')[0].args, { settings: readySettings() });
  });
}

it('the tabs show one section at a time, and the logs folder error goes to the notice line', {
  handlers: { open_logs: () => { throw '/home/ada/data/logs does not exist yet: play a game first'; } },
}, async (ui) => {
  await ui.started();
  const visible = () => ui.page.evaluate(() => ['play', 'setup', 'logs'].map((id) => !document.getElementById(id).hidden));
  await ui.page.click('[data-tab="setup"]');
  assert.deepEqual(await visible(), [false, true, false]);
  await ui.page.click('[data-tab="logs"]');
  assert.deepEqual(await visible(), [false, false, true]);
  await ui.page.click('#folder');
  await ui.waitPage(() => !document.getElementById('notice').hidden);
  assert.equal(await ui.text('#notice'), '/home/ada/data/logs does not exist yet: play a game first');
  await ui.page.click('[data-tab="play"]');
  assert.deepEqual(await visible(), [true, false, false]);
});

const FOCUS = [
  { name: 'all needs met', needs: readyNeeds(), asksNeeds: false },
  { name: 'the runtime missing', needs: { ...readyNeeds(), runtime: false }, asksNeeds: true },
];
for (const row of FOCUS) {
  it(`the focus refreshes the lists and checks, and the needs only when one is missing: ${row.name}`, {
    handlers: { list_needs: () => row.needs },
  }, async (ui) => {
    await ui.started();
    await ui.until(() => ui.calls('list_needs').length === 1, 'the needs');
    await ui.waitPage(() => document.getElementById('lamp-runtime').className !== 'lamp');
    ui.world.calls.length = 0;
    await ui.page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await ui.until(() => ui.calls('check').length === 1 && ui.calls('list_layers').length === 1, 'the refreshes');
    await new Promise((resolve) => setTimeout(resolve, 100));
    assert.equal(ui.calls('list_needs').length, row.asksNeeds ? 1 : 0);
    const order = commands(ui);
    assert.ok(order.indexOf('list_builds') < order.indexOf('check'));
  });
}
