// Fields saved as they change, the build and mod lists, and the usual folders.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, pageTest, readySettings } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
const it = (name, options, body) => pageTest(test, () => browser, name, options, body);

const saved = (ui, key) => ui.calls('set_settings').map((call) => call.args.settings[key]);

it('each keystroke saves the trimmed value while the field keeps what was typed', {}, async (ui) => {
  await ui.started();
  await ui.page.type('[data-key="save"]', ' /s ');
  await ui.until(() => ui.calls('set_settings').length >= 4, 'four saves');
  assert.deepEqual(saved(ui, 'save'), ['', '/', '/s', '/s']);
  assert.equal(await ui.page.inputValue('[data-key="save"]'), ' /s ');
  // The whole record goes with every save.
  assert.equal(Object.keys(ui.calls('set_settings')[0].args.settings).length, 25);
});

const QUOTED = [
  { typed: '"/home/ada/dump/exefs"', field: '/home/ada/dump/exefs', setting: '/home/ada/dump/exefs' },
  { typed: '  " /my dump/exefs "\t', field: ' /my dump/exefs ', setting: '/my dump/exefs' },
  { typed: '"/a" "/b"', field: '"/a" "/b"', setting: '"/a" "/b"' },
  { typed: '/a "b"', field: '/a "b"', setting: '/a "b"' },
];
for (const row of QUOTED) {
  it(`a pasted value ${JSON.stringify(row.typed)} shows as ${JSON.stringify(row.field)}`, {}, async (ui) => {
    await ui.started();
    await ui.page.fill('[data-key="exefs"]', row.typed);
    await ui.until(() => saved(ui, 'exefs').length === 1, 'the save');
    assert.equal(await ui.page.inputValue('[data-key="exefs"]'), row.field);
    assert.deepEqual(saved(ui, 'exefs'), [row.setting]);
  });
}

it('the update box shows the opposite of no_update_check and saves it inverted', {}, async (ui) => {
  await ui.started();
  await ui.page.click('[data-tab="setup"]');
  const box = '[data-key="no_update_check"]';
  assert.equal(await ui.page.isChecked(box), true);
  await ui.page.click(box);
  await ui.until(() => ui.calls('set_settings').length === 1, 'the save');
  assert.deepEqual(saved(ui, 'no_update_check'), [true]);
  assert.equal(await ui.page.isChecked(box), false);
});

it('a set no_update_check leaves the update box off, other switches follow their setting', () => ({
  settings: { ...readySettings(), no_update_check: true, fullscreen: true },
}), async (ui) => {
  await ui.started();
  assert.equal(await ui.page.isChecked('[data-key="no_update_check"]'), false);
  assert.equal(await ui.page.isChecked('[data-key="fullscreen"]'), true);
  assert.equal(await ui.page.isChecked('[data-key="joycon"]'), false);
});

it('a refused save says so, and the next good save clears the notice', () => {
  let refuse = true;
  return {
    handlers: { set_settings: () => { if (refuse) { refuse = false; throw '/opt/vantorel/launcher.json: Read-only file system (os error 30)'; } } },
  };
}, async (ui) => {
  await ui.started();
  await ui.page.click('[data-key="fullscreen"]');
  await ui.waitPage(() => !document.getElementById('notice').hidden);
  assert.equal(await ui.text('#notice'), 'The settings could not be saved: /opt/vantorel/launcher.json: Read-only file system (os error 30)');
  await ui.page.click('[data-key="fullscreen"]');
  await ui.waitPage(() => document.getElementById('notice').hidden);
  assert.deepEqual(saved(ui, 'fullscreen'), [true, false]);
});

it('practice fields are disabled while no practice file is set', {}, async (ui) => {
  await ui.started();
  const disabled = () => ui.page.evaluate(() => [...document.querySelectorAll('.needs-practice')].map((e) => e.disabled));
  assert.deepEqual(await disabled(), [true, true, true, true]);
  await ui.page.fill('[data-key="practice"]', '/home/ada/vantorel/templates/practice.txt');
  assert.deepEqual(await disabled(), [false, false, false, false]);
  await ui.page.fill('[data-key="practice"]', '   ');
  assert.deepEqual(await disabled(), [true, true, true, true]);
  assert.equal(await ui.page.isDisabled('[data-key="fullscreen"]'), false);
});

it('the hooks note follows the hooks setting, the usual note the data folder', {}, async (ui) => {
  await ui.started();
  assert.equal(await ui.page.isVisible('#hooks-note'), false);
  await ui.page.fill('[data-key="hooks"]', '/home/ada/hooks.txt');
  assert.equal(await ui.page.isVisible('#hooks-note'), true);
  await ui.page.click('[data-tab="setup"]');
  assert.equal(await ui.text('#usual-note'),
    'Sets the empty Save folder to /home/ada/vantorel-data/save and the empty Shader cache folder to /home/ada/vantorel-data/pipeline-cache, and makes the folders not there yet.');
  await ui.page.fill('[data-key="data"]', '');
  assert.equal(await ui.text('#usual-note'),
    'Sets the empty Save and Shader cache folders inside the data folder, and makes the folders not there yet.');
});

it('a new repository refreshes both lists, then the checks', {}, async (ui) => {
  await ui.started();
  await ui.page.click('[data-tab="setup"]');
  ui.world.calls.length = 0;
  await ui.page.fill('[data-key="repo"]', '/srv/vantorel');
  await ui.until(() => ui.calls('check').length === 1, 'the check');
  const order = ui.world.calls.map((call) => call.command);
  assert.deepEqual(order.slice(0, 1), ['set_settings']);
  assert.deepEqual(order.slice(1, 3).sort(), ['list_builds', 'list_layers']);
  assert.equal(order[3], 'check');
  assert.equal(ui.calls('check')[0].args.settings.repo, '/srv/vantorel');
});

it('a build that is gone is replaced by the first found one, saved and named', () => ({
  settings: { ...readySettings(), build: '/old/vantorel' },
  handlers: { list_builds: () => ['/data/bin/b1/vantorel', '/data/bin/b2/vantorel'] },
}), async (ui) => {
  await ui.started();
  assert.equal(await ui.text('#notice'), 'Build not found (/old/vantorel): using /data/bin/b1/vantorel.');
  assert.deepEqual(saved(ui, 'build'), ['/data/bin/b1/vantorel']);
  assert.equal(await ui.page.inputValue('#builds'), '/data/bin/b1/vantorel');
  assert.deepEqual(await ui.page.evaluate(() => [...document.getElementById('builds').options].map((o) => [o.value, o.text])),
    [['/data/bin/b1/vantorel', '/data/bin/b1/vantorel'], ['/data/bin/b2/vantorel', '/data/bin/b2/vantorel']]);
  // The check that follows already sees the new build.
  assert.equal(ui.calls('check')[0].args.settings.build, '/data/bin/b1/vantorel');
});

it('an empty build setting takes the first found build silently', () => ({
  settings: { ...readySettings(), build: '' },
  handlers: { list_builds: () => ['/data/bin/b1/vantorel'] },
}), async (ui) => {
  await ui.started();
  assert.deepEqual(saved(ui, 'build'), ['/data/bin/b1/vantorel']);
  assert.equal(await ui.page.isVisible('#notice'), false);
});

it('right after an update a missing build is kept at start', () => ({
  settings: { ...readySettings(), build: '/old/vantorel' },
  handlers: { list_builds: () => ['/data/bin/b1/vantorel'] },
  globals: { __UPDATED_FROM__: '/home/ada/vantorel-1.0.0' },
}), async (ui) => {
  await ui.started();
  assert.deepEqual(saved(ui, 'build'), []);
  assert.equal(ui.calls('check')[0].args.settings.build, '/old/vantorel');
  assert.equal(await ui.page.isVisible('#notice'), false);
});

const BUILD_LISTS = [
  { name: 'nothing found and nothing set', build: '', found: [], options: [['', 'No build yet: finish the Setup tab']], value: '' },
  { name: 'nothing found, a build set', build: '/mine/vantorel', found: [], options: [['/mine/vantorel', '/mine/vantorel']], value: '/mine/vantorel' },
];
for (const row of BUILD_LISTS) {
  it(`the build list with ${row.name}`, () => ({
    settings: { ...readySettings(), build: row.build },
    handlers: { list_builds: () => row.found },
  }), async (ui) => {
    await ui.started();
    assert.deepEqual(await ui.page.evaluate(() => [...document.getElementById('builds').options].map((o) => [o.value, o.text])), row.options);
    assert.equal(await ui.page.inputValue('#builds'), row.value);
    assert.deepEqual(saved(ui, 'build'), []);
  });
}

it('a chosen mod that is gone stays offered by its path; the description names the others', () => ({
  settings: { ...readySettings(), layer: '/data/practice/layer-old' },
  handlers: { list_layers: () => [['/data/practice/layer', 'QUIT GAME and the mission timer'], ['/data/practice/layer-demo', "The eShop demo's lines"]] },
}), async (ui) => {
  await ui.started();
  assert.deepEqual(await ui.page.evaluate(() => [...document.getElementById('layers').options].map((o) => [o.value, o.text])), [
    ['', 'None'],
    ['/data/practice/layer', 'QUIT GAME and the mission timer'],
    ['/data/practice/layer-demo', "The eShop demo's lines"],
    ['/data/practice/layer-old', '/data/practice/layer-old'],
  ]);
  assert.equal(await ui.page.inputValue('#layers'), '/data/practice/layer-old');
  await ui.page.selectOption('#layers', '');
  await ui.until(() => saved(ui, 'layer').length === 1, 'the save');
  assert.deepEqual(saved(ui, 'layer'), ['']);
});

it('the usual folders go inside the data folder and are made', () => ({
  settings: { ...readySettings(), data: '/home/ada/data//', cache: '/fast/cache' },
}), async (ui) => {
  await ui.started();
  await ui.page.click('[data-tab="setup"]');
  ui.world.calls.length = 0;
  await ui.page.click('#usual');
  await ui.until(() => ui.calls('check').length === 1, 'the check');
  assert.deepEqual(saved(ui, 'save'), ['/home/ada/data/save']);
  assert.deepEqual(saved(ui, 'cache'), ['/fast/cache']);
  assert.equal(ui.calls('make_folders').length, 1);
  assert.equal(await ui.page.inputValue('[data-key="save"]'), '/home/ada/data/save');
  assert.deepEqual(ui.world.calls.map((c) => c.command).slice(0, 2), ['set_settings', 'make_folders']);
});

it('the usual folders need the repository and the data folder', () => ({
  settings: { ...readySettings(), repo: '' },
}), async (ui) => {
  await ui.started();
  await ui.page.click('[data-tab="setup"]');
  await ui.page.click('#usual');
  await ui.waitPage(() => !document.getElementById('notice').hidden);
  assert.equal(await ui.text('#notice'), 'Set the repository and the data folder first.');
  assert.equal(ui.calls('set_settings').length, 0);
  assert.equal(ui.calls('make_folders').length, 0);
});
