// The page's update flows: the check at start and on "Check now", the banner
// and its buttons, the install on the user's word, the events of the update,
// the rebuild after the restart and the deletion of the previous sources.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { launchBrowser, pageTest, readySettings, screenshotDir } from './harness.mjs';

let browser;
before(async () => { browser = await launchBrowser(); });
after(async () => { await browser?.close(); });
const it = (name, options, body) => pageTest(test, () => browser, name, options, body);

const PAGE = 'https://github.com/ada/vantorel/releases/tag/v1.2.0';
const RELEASE = {
  tag: 'v1.2.0', page: PAGE,
  programs: { url: 'https://x/p.zip', size: 1, sha256: 'a'.repeat(64) },
  source: { url: 'https://x/s.zip', size: 2, sha256: 'b'.repeat(64) },
};
const FROM = '/home/ada/vantorel-1.1.0';

// The banner as the user sees it: its text and its visible buttons.
async function shown(ui) {
  return ui.page.evaluate(() => ({
    text: document.getElementById('update').hidden ? null : document.getElementById('update-text').textContent,
    buttons: [...document.querySelectorAll('#update button')].filter((b) => !b.hidden).map((b) => b.id),
  }));
}

async function bannerIs(ui, text) {
  await ui.until(async () => (await shown(ui)).text === text, `the banner "${text}"`);
  return (await shown(ui)).buttons;
}

function newer({ blocker = null, ...rest } = {}) {
  return { ...rest, handlers: { check_update: () => ({ version: '1.1.0', release: RELEASE, blocker }), ...rest.handlers } };
}

it('a newer release without blocker is offered and nothing more is invoked until Install', newer({ handlers: { apply_update: () => null, open_release: () => null } }), async (ui) => {
  assert.deepEqual(await bannerIs(ui, 'Vantorel v1.2.0 is out.'), ['update-install', 'update-page', 'update-close']);
  assert.equal(await ui.text('#update-state'), 'Vantorel v1.2.0 is out (this copy is 1.1.0).');
  await ui.page.screenshot({ path: join(screenshotDir(), 'update-offered.png') });
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.deepEqual(ui.calls('apply_update'), []);
  assert.deepEqual(ui.calls('open_release'), []);

  await ui.page.click('#update-page');
  await ui.until(() => ui.calls('open_release').length === 1, 'open_release');
  assert.deepEqual(ui.calls('open_release')[0].args, { url: PAGE });

  await ui.page.click('#update-install');
  assert.deepEqual(await bannerIs(ui, 'Updating to Vantorel v1.2.0: the launcher restarts in the new version once it is installed.'), ['update-page']);
  assert.deepEqual(ui.calls('apply_update')[0].args, { settings: readySettings() });
  assert.equal(await ui.page.isDisabled('#go'), true);

  await ui.emit('update', 'Downloading Vantorel v1.2.0 (3 MB)…');
  assert.deepEqual(await bannerIs(ui, 'Downloading Vantorel v1.2.0 (3 MB)…'), ['update-page']);
  await ui.emit('update-failed', 'the new launcher stopped at its start (exit code: 1): the update is undone');
  assert.deepEqual(await bannerIs(ui, 'The update failed: the new launcher stopped at its start (exit code: 1): the update is undone. Vantorel works as before.'),
    ['update-retry', 'update-page', 'update-close']);
  assert.equal(await ui.page.isDisabled('#go'), false);
  await ui.page.click('#update-retry');
  await ui.until(() => ui.calls('apply_update').length === 2, 'the second apply_update');
});

it('a blocker is shown with What\'s new and Close, and no Install', newer({ blocker: 'your repository is a Git clone: update it with git pull, then get the new programs from the release\'s page' }), async (ui) => {
  assert.deepEqual(await bannerIs(ui, 'Vantorel v1.2.0 is out: your repository is a Git clone: update it with git pull, then get the new programs from the release\'s page.'),
    ['update-page', 'update-close']);
  await ui.page.click('#update-close');
  assert.equal((await shown(ui)).text, null);
  assert.deepEqual(ui.calls('apply_update'), []);
});

it('a refused install frees the buttons and offers Try again', newer({ handlers: { apply_update: () => { throw 'a game or a setup step is running'; } } }), async (ui) => {
  await bannerIs(ui, 'Vantorel v1.2.0 is out.');
  await ui.page.click('#update-install');
  assert.deepEqual(await bannerIs(ui, 'The update to Vantorel v1.2.0 did not start: a game or a setup step is running'),
    ['update-retry', 'update-page', 'update-close']);
  assert.equal(await ui.page.isDisabled('#check-update'), false);
});

it('Check now while a step runs asks to come back once it ends, and Install stays disabled', newer({ settings: { ...readySettings(), no_update_check: true } }), async (ui) => {
  await ui.until(async () => await ui.text('#update-state') === 'This is Vantorel 1.1.0.', 'the version note');
  assert.deepEqual(ui.calls('check_update'), []);
  await ui.page.click('[data-tab="setup"]');
  await ui.page.click('[data-step="recompile"]');
  await ui.until(() => ui.calls('run_step').length === 1, 'the step');
  // "Check now" is disabled while busy: the check comes from an earlier click.
  await ui.page.evaluate(() => { document.getElementById('check-update').disabled = false; document.getElementById('check-update').click(); });
  assert.deepEqual(await bannerIs(ui, 'Vantorel v1.2.0 is out: once this step ends, press Check now in Setup to install it.'),
    ['update-page', 'update-close']);
  assert.equal(await ui.page.isDisabled('#check-update'), true);
  await ui.emit('done', 0);
  await ui.page.click('#check-update');
  assert.deepEqual(await bannerIs(ui, 'Vantorel v1.2.0 is out.'), ['update-install', 'update-page', 'update-close']);
  assert.deepEqual(ui.calls('apply_update'), []);
});

it('a failed check says why in the note; a later window does not look', () => ({
  handlers: { check_update: () => { throw 'no release is published at https://github.com/ada/vantorel yet, or the repository is private'; } },
}), async (ui) => {
  await ui.until(async () => (await ui.text('#update-state')).startsWith('Could not'), 'the note');
  assert.equal(await ui.text('#update-state'), 'Could not look for a new version: no release is published at https://github.com/ada/vantorel yet, or the repository is private');
  assert.equal((await shown(ui)).text, null);
});

it('a window after a game does not look for updates', { globals: { __FIRST_WINDOW__: false, __AFTER_GAME__: true } }, async (ui) => {
  await ui.until(async () => await ui.text('#update-state') === 'This is Vantorel 1.1.0.', 'the version note');
  assert.deepEqual(ui.calls('check_update'), []);
});

// After the restart: the rebuild, then the deletion.
function updated({ handlers = {} } = {}) {
  return {
    globals: { __UPDATED_FROM__: FROM },
    handlers: { list_builds: () => ['/home/ada/vantorel-1.2.0/generated/game/target/release/vantorel'], ...handlers },
  };
}

it('after an update the game is recompiled, then built, the build saved and the deletion offered', updated({
  handlers: { delete_previous: (args, w) => { if (w.refuse) throw `${FROM} holds your save folder (${FROM}/save): move it out first`; return null; } },
}), async (ui) => {
  assert.deepEqual(await bannerIs(ui, 'Updated to Vantorel 1.1.0. Building the game for it: Recompile, then Build.'), []);
  assert.equal(await ui.page.isVisible('#setup'), true);
  assert.deepEqual(ui.calls('check_update'), []);
  await ui.until(() => ui.calls('run_step').length === 1, 'recompile');
  assert.equal(ui.calls('run_step')[0].args.kind, 'recompile');
  await ui.emit('done', 0);
  await ui.until(() => ui.calls('run_step').length === 2, 'build');
  assert.equal(ui.calls('run_step')[1].args.kind, 'build');
  const saves = ui.calls('set_settings').length;
  await ui.emit('done', 0);
  assert.deepEqual(await bannerIs(ui, `Vantorel 1.1.0 is ready to play. The previous sources are still in ${FROM}: delete them here, or later in the file explorer.`),
    ['update-delete', 'update-close']);
  const saved = ui.calls('set_settings').slice(saves);
  assert.equal(saved[0].args.settings.build, '/home/ada/vantorel-1.2.0/generated/game/target/release/vantorel');

  ui.world.refuse = true;
  await ui.page.click('#update-delete');
  assert.deepEqual(await bannerIs(ui, `The previous sources are still there: ${FROM} holds your save folder (${FROM}/save): move it out first`),
    ['update-delete', 'update-close']);
  assert.equal(await ui.page.isDisabled('#update-delete'), false);
  ui.world.refuse = false;
  await ui.page.click('#update-delete');
  assert.deepEqual(await bannerIs(ui, `The previous sources are deleted (${FROM}).`), ['update-close']);
  assert.equal(ui.calls('delete_previous').length, 2);
  assert.deepEqual(ui.calls('delete_previous')[0].args, {});
});

it('a failed recompile after an update ends with the game not built and no deletion offered', updated(), async (ui) => {
  await ui.until(() => ui.calls('run_step').length === 1, 'recompile');
  await ui.emit('done', 2);
  assert.deepEqual(await bannerIs(ui, 'Vantorel 1.1.0 is installed, but its game is not built yet: see the messages in Setup, then Recompile and Build.'),
    ['update-close']);
  assert.equal(ui.calls('run_step').length, 1);
});

it('a recompile that does not start after an update ends the same way', updated({ handlers: { run_step: () => { throw 'a game or a setup step is running'; } } }), async (ui) => {
  assert.deepEqual(await bannerIs(ui, 'Vantorel 1.1.0 is installed, but its game is not built yet: see the messages in Setup, then Recompile and Build.'),
    ['update-close']);
});
