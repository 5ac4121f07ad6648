// Checks what a page of the launcher can and cannot do, then saves the findings
// as the text of the settings field `hooks` through set_settings: once at once,
// and again after trying to navigate away, with `stayed` set to the address the
// page still has. With the language setting "step-probe" it runs the setup step
// install-cpp instead and saves the events it receives.
const launcher = window.__launcher;

function optional(value) {
  return value === undefined ? null : value;
}

async function probe() {
  const [settings, problem] = await launcher.invoke('get_settings');
  const report = {
    settings_read: settings.no_update_check === true && problem === null,
    version: optional(window.__VERSION__),
    first: optional(window.__FIRST_WINDOW__),
    updated_from: optional(window.__UPDATED_FROM__),
    notice: optional(window.__NOTICE__),
    after_game: optional(window.__AFTER_GAME__),
    inline_ran: window.__inline === true,
    bridge_keys: Object.keys(launcher).sort().join(','),
    bridge_frozen: Object.isFrozen(launcher),
  };
  report.unknown = await launcher.invoke('nope').then(() => 'resolved', (error) => error);
  report.argument_error = await launcher.invoke('run_step', { settings }).then(() => 'resolved', (error) => error);
  report.listen = await launcher.listen('line', () => {}).then(() => true, () => false);
  window.__launcher = null;
  window.__launcher_event = null;
  report.bridge_kept = window.__launcher === launcher && typeof window.__launcher_event === 'function';
  report.opened = window.open('vantorel://launcher/index.html') !== null || window.open('https://example.invalid/') !== null;
  report.address = location.href;
  settings.hooks = JSON.stringify(report);
  await launcher.invoke('set_settings', { settings });

  location.href = 'https://example.invalid/';
  setTimeout(async () => {
    report.stayed = location.href;
    settings.hooks = JSON.stringify(report);
    await launcher.invoke('set_settings', { settings });
  }, 1500);
}

async function stepProbe(settings) {
  const report = { lines: [] };
  const save = () => {
    settings.hooks = JSON.stringify(report);
    return launcher.invoke('set_settings', { settings });
  };
  await launcher.listen('line', (text) => { report.lines.push(text); save(); });
  await launcher.listen('notice', (text) => { report.notice = text; save(); });
  await launcher.listen('done', (code) => { report.done = code; save(); });
  report.started = await launcher.invoke('run_step', { settings, kind: 'install-cpp' }).then(() => true, (error) => error);
  await save();
}

window.addEventListener('load', async () => {
  const [settings] = await launcher.invoke('get_settings');
  const run = settings.language === 'step-probe' ? stepProbe(settings) : probe();
  run.catch((error) => console.log(`probe failed: ${error}`));
});
