// The launcher page: mirrors the settings in the fields and saves each change,
// fills the build and mod lists, shows what Setup still lacks, runs the setup
// steps one at a time or all in order, starts the game and shows how the last
// session ended. It reaches the launcher only through window.__launcher:
// invoke(command, args) gives a promise of the answer (rejected with the
// launcher's error text), listen(event, handler) calls handler with each
// event's payload.
'use strict';

let settings = {};
let fields = [];
let needs = null;
let tools = false;
let checked = null;
let running = false;
let all = null;
let ended = '';
let playAfter = false;
// The rebuild after an update: the kinds still to run, or null.
let rebuild = null;
// The newer release of the last update check, or null.
let release = null;
// The previous sources folder after an update, else undefined.
const from = window.__UPDATED_FROM__;

const BANNER_BUTTONS = ['update-retry', 'update-install', 'update-delete', 'update-page', 'update-close'];

// What "Set up everything" says it is doing, by step kind.
const DOING = {
  'install-rust': 'installing Rust',
  'install-cpp': 'installing the C++ build tools',
  'install-runtime': 'installing the C++ runtime library',
  'tools': "building Vantorel's tools",
  'recompile': 'recompiling the game',
  'build': 'building the game',
  'shaders': 'making the shaders',
  'mods': 'building the mods',
};

// The three needs of step 2, in the order "Set up everything" installs them.
const NEEDS = [
  {
    lamp: 'lamp-rust', state: 'rust-state', button: 'install-rust', kind: 'install-rust',
    name: 'Rust', ok: (n) => n.rust_ok,
    text: (n) => n.rust_ok ? `Rust ${n.rust} is installed.`
      : n.rust !== null ? `Rust ${n.rust} is too old: run rustup update, then come back.`
        : 'Rust is not installed (if rustup is, run rustup default stable).',
    offer: (n) => !n.rust_ok && n.rust === null && n.winget,
  },
  {
    lamp: 'lamp-cpp', state: 'cpp-state', button: 'install-cpp', kind: 'install-cpp',
    name: 'The C++ build tools', ok: (n) => n.cpp,
    text: (n) => n.cpp ? 'The C++ build tools are installed.' : 'The C++ build tools are not installed.',
    offer: (n) => !n.cpp && n.winget,
  },
  {
    lamp: 'lamp-runtime', state: 'runtime-state', button: 'install-runtime', kind: 'install-runtime',
    name: 'The C++ runtime library', ok: (n) => n.runtime,
    text: (n) => n.runtime ? 'The C++ runtime library is installed.' : 'The C++ runtime library is not installed.',
    offer: (n) => !n.runtime && n.winget,
  },
];

// The step lamps drawn from a check: 'on', 'bad' or '' (dim).
const STEP_LAMPS = [
  ['lamp-folders', (c) => c.folders ? 'on' : 'bad'],
  ['lamp-recompile', (c) => c.recompiled ? 'on' : c.folders && !c.tools ? 'bad' : ''],
  ['lamp-build', (c) => c.built ? 'on' : ''],
  ['lamp-shaders', (c) => c.shaders ? 'on' : ''],
  ['lamp-mods', (c) => c.mods ? 'on' : ''],
  ['lamp-tools', (c) => c.tools ? 'on' : c.folders ? 'bad' : ''],
];

const SECTIONS = ['play', 'setup', 'logs'];
const QUOTED = /^\s*"([^"]*)"\s*$/;

const $ = (id) => document.getElementById(id);

function invoke(command, args) {
  return window.__launcher.invoke(command, args || {});
}

function listen(event, handler) {
  return window.__launcher.listen(event, handler);
}

function errorText(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

function notice(text) {
  const line = $('notice');
  line.textContent = text || '';
  line.hidden = !text;
}

function noticeError(error) {
  notice(errorText(error));
}

function lamp(id, state) {
  $(id).className = state ? `lamp ${state}` : 'lamp';
}

// Replaces a select's options with [value, text] pairs and selects `value`.
function fill(select, options, value) {
  select.replaceChildren(...options.map(([optionValue, text]) => new Option(text, optionValue)));
  select.value = value;
}

function trimSlashes(path) {
  return path.replace(/\/+$/, '');
}

// Start

async function main() {
  try {
    await listen('line', onLine);
    await listen('done', onDone);
    await listen('notice', (text) => notice(text));
    await listen('update', onUpdate);
    await listen('update-failed', onUpdateFailed);

    const [loaded, problem] = await invoke('get_settings');
    settings = loaded;
    notice(problem ?? window.__NOTICE__ ?? '');

    const language = document.querySelector('[data-key="language"]');
    if (settings.language && ![...language.options].some((o) => o.value === settings.language)) {
      language.add(new Option(settings.language, settings.language));
    }

    fields = [...document.querySelectorAll('[data-key]')];
    show();
    attach();

    await Promise.all([refreshBuilds(!window.__UPDATED_FROM__), refreshLayers()]);
    await refreshChecks();
    refreshNeeds().catch(noticeError);
    window.addEventListener('focus', onFocus);
    if (window.__AFTER_GAME__ === true) tab('logs');
    updateStart();
  } catch (error) {
    notice('The launcher failed to start: ' + errorText(error));
  }
}

function attach() {
  for (const field of fields) {
    const text = field.tagName === 'INPUT' && field.type === 'text';
    field.addEventListener(text ? 'input' : 'change', () => changed(field));
  }
  for (const button of document.querySelectorAll('[data-tab]')) {
    button.addEventListener('click', () => tab(button.dataset.tab));
  }
  for (const button of document.querySelectorAll('button[data-step]')) {
    button.addEventListener('click', () => runStep(button.dataset.step));
  }
  $('to-setup').addEventListener('click', () => tab('setup'));
  $('usual').addEventListener('click', usual);
  $('folder').addEventListener('click', () => invoke('open_logs', { settings }).catch(noticeError));
  $('go').addEventListener('click', playPressed);
  $('setup-all').addEventListener('click', setupAll);
  $('check-update').addEventListener('click', checkUpdate);
  $('update-install').addEventListener('click', applyUpdate);
  $('update-retry').addEventListener('click', applyUpdate);
  $('update-page').addEventListener('click', whatsNew);
  $('update-delete').addEventListener('click', deletePrevious);
  $('update-close').addEventListener('click', () => banner(''));
}

function onFocus() {
  refreshBuilds(rebuild === null).then(refreshChecks).catch(noticeError);
  refreshLayers().catch(noticeError);
  if (needs === null || !NEEDS.every((need) => need.ok(needs))) refreshNeeds().catch(noticeError);
}

// Fields

function show() {
  for (const field of fields) {
    const value = settings[field.dataset.key];
    if (field.type === 'checkbox') {
      field.checked = 'invert' in field.dataset ? value !== true : value === true;
    } else {
      field.value = value ?? '';
    }
  }
  follow();
}

function follow() {
  for (const field of document.querySelectorAll('.needs-practice')) field.disabled = !settings.practice;
  $('hooks-note').hidden = !settings.hooks;
  const data = trimSlashes(settings.data || '');
  $('usual-note').textContent = settings.data
    ? `Sets the empty Save folder to ${data}/save and the empty Shader cache folder to ${data}/pipeline-cache, and makes the folders not there yet.`
    : 'Sets the empty Save and Shader cache folders inside the data folder, and makes the folders not there yet.';
}

async function changed(field) {
  const key = field.dataset.key;
  if (field.type === 'checkbox') {
    settings[key] = 'invert' in field.dataset ? !field.checked : field.checked;
  } else {
    const quoted = QUOTED.exec(field.value);
    if (quoted) field.value = quoted[1];
    settings[key] = field.value.trim();
  }
  follow();
  if (await save()) notice('');
  try {
    const lists = key === 'repo' || key === 'data';
    if (lists) await Promise.all([refreshBuilds(), refreshLayers()]);
    if (lists || key === 'exefs' || key === 'build' || key === 'probes') await refreshChecks();
  } catch (error) {
    noticeError(error);
  }
}

async function save() {
  try {
    await invoke('set_settings', { settings });
    return true;
  } catch (error) {
    notice('The settings could not be saved: ' + errorText(error));
    return false;
  }
}

// Lists

async function refreshBuilds(replace = true) {
  const found = await invoke('list_builds', { settings });
  if (replace && found.length > 0 && !found.includes(settings.build)) {
    const old = settings.build;
    settings.build = found[0];
    if (old) notice(`Build not found (${old}): using ${found[0]}.`);
    await save();
  }
  const offered = found.length > 0 ? found : settings.build ? [settings.build] : [];
  const options = offered.map((path) => [path, path]);
  fill($('builds'), options.length > 0 ? options : [['', 'No build yet: finish the Setup tab']], settings.build);
}

async function refreshLayers() {
  const layers = (await invoke('list_layers', { settings })).map(([path, about]) => [path, about]);
  if (settings.layer && !layers.some(([path]) => path === settings.layer)) {
    layers.push([settings.layer, settings.layer]);
  }
  fill($('layers'), [['', 'None'], ...layers], settings.layer || '');
}

// Needs and checks

async function refreshNeeds() {
  needs = await invoke('list_needs');
  showNeeds();
}

function showNeeds() {
  if (needs === null) return;
  for (const need of NEEDS) {
    const ok = need.ok(needs);
    lamp(need.lamp, ok ? 'on' : 'bad');
    $(need.state).textContent = need.text(needs);
    $(need.button).hidden = !need.offer(needs);
  }
  const allOk = NEEDS.every((need) => need.ok(needs));
  $('winget-note').hidden = needs.winget || allOk;
  lamp('lamp-needs', allOk ? (tools ? 'on' : '') : 'bad');
}

async function refreshChecks() {
  checked = await invoke('check', { settings });
  const c = checked;
  showSetupAll();

  const unfinished = c.setup.length > 0;
  $('tab-setup').classList.toggle('alert', unfinished);
  $('setup-alert').toggleAttribute('hidden', !unfinished);
  $('problems').hidden = !unfinished;
  $('problems-list').replaceChildren(...c.setup.map((problem) => {
    const item = document.createElement('li');
    item.textContent = problem;
    return item;
  }));

  for (const [id, state] of STEP_LAMPS) lamp(id, state(c));

  $('tools-state').textContent = c.tools ? "Vantorel's tools are built."
    : c.folders ? "Vantorel's tools are not built yet."
      : "Vantorel's tools: set the folders first (step 1).";
  $('build-tools').hidden = !c.folders;
  tools = c.tools;
  showNeeds();

  $('exefs-note').textContent = c.exefs ?? '';
  $('exefs-note').hidden = c.exefs == null;

  const dump = $('dump-note');
  const known = c.dump != null && c.dump_known != null;
  dump.hidden = !known;
  dump.className = known ? (c.dump_known ? 'note good' : 'note bad') : 'note';
  dump.textContent = !known ? ''
    : c.dump_known ? 'Recognised: the update the practice files and the debug menu are made for.'
      : `Not the update the practice files are made for (build ${c.dump.slice(0, 8)}…): leave the practice file and the debug menu off, as on this build they would write to the wrong places in the game's memory.`;

  const ready = !unfinished && c.exefs == null;
  $('ready-text').textContent = unfinished ? `Setup is not finished (${c.setup[0]}).`
    : c.exefs != null ? `${c.exefs}.` : 'Ready.';
  lamp('ready-lamp', ready ? 'on' : 'bad');
  $('to-setup').hidden = !unfinished;
}

// Running a step

function busy(on) {
  running = on;
  for (const button of document.querySelectorAll('button[data-step]')) button.disabled = on;
  for (const id of ['go', 'check-update', 'update-retry', 'update-install']) $(id).disabled = on;
  showSetupAll();
}

async function runStep(kind) {
  const output = $('output');
  output.textContent = '';
  busy(true);
  try {
    await invoke('run_step', { settings, kind });
    return true;
  } catch (error) {
    output.textContent = errorText(error);
    busy(false);
    return false;
  }
}

function appendOutput(text) {
  const output = $('output');
  output.append(text);
  output.scrollTop = output.scrollHeight;
}

function onLine(text) {
  appendOutput(`${text}\n`);
}

function onDone(code) {
  appendOutput(`\nended with exit code ${code}\n`);
  busy(false);
  notice('');
  if (playAfter) {
    playAfter = false;
    refreshChecks().catch(noticeError);
    play();
  } else if (all !== null) {
    setupNext(code);
  } else {
    refreshNeeds().catch(noticeError);
    if (rebuild !== null) {
      rebuildNext(code);
    } else {
      refreshBuilds().then(refreshChecks).catch(noticeError);
      refreshLayers().catch(noticeError);
    }
  }
}

// Set up everything

function setupAllReason() {
  if (checked === null) return null;
  if (!checked.folders) return 'Set the repository and the data folder first (step 1).';
  if (checked.exefs != null) return `${checked.exefs}. Set it in Play first.`;
  return null;
}

function showSetupAll() {
  const reason = setupAllReason();
  $('setup-all').disabled = running || checked === null || reason !== null;
  if (all === null) $('setup-all-note').textContent = reason ?? ended;
}

async function setupAll() {
  busy(true);
  try {
    await invoke('make_folders', { settings });
  } catch (error) {
    noticeError(error);
  }
  all = [];
  await setupNext(0);
}

// The next kind to run ({kind}), a reason to stop ({stop}), or nothing left ({}).
function nextStep() {
  if (!needs.rust_ok && needs.rust !== null) {
    return { stop: `Rust ${needs.rust} is too old: run rustup update, then press again.` };
  }
  for (const need of NEEDS) {
    if (need.ok(needs)) continue;
    return needs.winget ? { kind: need.kind }
      : { stop: `${need.name} is missing, and the launcher cannot install it here (see step 2).` };
  }
  if (!checked.tools) return { kind: 'tools' };
  if (!checked.recompiled) return { kind: 'recompile' };
  if (!checked.built) return { kind: 'build' };
  if (settings.vulkan && settings.cache && !checked.shaders) return { kind: 'shaders' };
  if (checked.dump_known === true && !checked.mods) return { kind: 'mods' };
  return {};
}

async function setupNext(code) {
  busy(true);
  if (code !== 0) return setupEnd(`Stopped while ${DOING[all[all.length - 1]]}: see its messages below.`);
  try {
    await Promise.all([refreshNeeds(), refreshBuilds().then(refreshChecks), refreshLayers()]);
  } catch (error) {
    return setupEnd('Stopped: ' + errorText(error));
  }
  const next = nextStep();
  if (next.stop) return setupEnd('Stopped: ' + next.stop);
  if (!next.kind) return setupEnd('Done: everything is set up. Go to Play.');
  if (all.includes(next.kind)) {
    return setupEnd(`Stopped: after ${DOING[next.kind]}, that step is still not done (see its messages below).`);
  }
  all.push(next.kind);
  $('setup-all-note').textContent = `Now ${DOING[next.kind]}…`;
  if (!await runStep(next.kind)) setupEnd(`Stopped: ${DOING[next.kind]} did not start (see below).`);
}

function setupEnd(text) {
  all = null;
  ended = text;
  busy(false);
}

// Play

async function playPressed() {
  if (settings.vulkan && settings.cache && checked !== null && checked.built) {
    $('state').textContent = 'Making the shaders first (see Setup)…';
    playAfter = true;
    if (!await runStep('shaders')) {
      playAfter = false;
      await play();
    }
  } else {
    await play();
  }
}

async function play() {
  const state = $('state');
  state.textContent = '';
  try {
    await invoke('play', { settings });
  } catch (error) {
    state.textContent = errorText(error);
  }
}

// Tabs and the last session

function tab(name) {
  for (const section of SECTIONS) $(section).hidden = section !== name;
  for (const button of document.querySelectorAll('[data-tab]')) {
    button.classList.toggle('on', button.dataset.tab === name);
  }
  if (name === 'logs') lastSession().catch(noticeError);
}

async function lastSession() {
  const last = await invoke('last_session', { settings });
  const entries = [];
  if (last === null) {
    entries.push(['Session', 'none yet']);
  } else {
    entries.push(['Session', last.session]);
    if (last.ended) {
      entries.push(['Ended', `${last.outcome} (exit code ${last.code})`]);
      entries.push(['Lasted', `${Math.floor(last.seconds / 60)} min ${last.seconds % 60} s`]);
    } else {
      entries.push(['Ended', last.outcome]);
    }
    entries.push(['Summary', last.summary || 'none']);
    entries.push(['Logs', last.folder]);
  }
  $('last').replaceChildren(...entries.flatMap(([term, description]) => {
    const dt = document.createElement('dt');
    const dd = document.createElement('dd');
    dt.textContent = term;
    dd.textContent = description;
    return [dt, dd];
  }));
  $('messages').textContent = last === null ? ''
    : last.messages || 'No message kept (the game ran in a console, or said nothing).';
}

// Usual folders

async function usual() {
  if (!settings.data || !settings.repo) {
    notice('Set the repository and the data folder first.');
    return;
  }
  const data = trimSlashes(settings.data);
  if (!settings.save) settings.save = `${data}/save`;
  if (!settings.cache) settings.cache = `${data}/pipeline-cache`;
  show();
  if (!await save()) return;
  try {
    await invoke('make_folders', { settings });
  } catch (error) {
    noticeError(error);
  }
  await Promise.all([refreshBuilds(), refreshLayers(), refreshChecks()]).catch(noticeError);
}

// Updates

function updateStart() {
  if (from) {
    banner(`Updated to Vantorel ${window.__VERSION__}. Building the game for it: Recompile, then Build.`, []);
    tab('setup');
    rebuild = ['recompile', 'build'];
    rebuildNext(0);
  } else if (window.__FIRST_WINDOW__ === true && !settings.no_update_check) {
    checkUpdate();
  } else {
    $('update-state').textContent = `This is Vantorel ${window.__VERSION__}.`;
  }
}

// Shows the banner with its text and exactly the named buttons; no text hides it.
function banner(text, buttons = ['update-close']) {
  $('update-text').textContent = text;
  for (const id of BANNER_BUTTONS) $(id).hidden = !buttons.includes(id);
  $('update').hidden = !text;
}

// Looks for a newer release and offers it; installing waits for the Install button.
async function checkUpdate() {
  const state = $('update-state');
  state.textContent = 'Looking for a new version…';
  $('check-update').disabled = true;
  try {
    const answer = await invoke('check_update', { settings });
    release = answer.release;
    if (release === null) {
      state.textContent = `Vantorel ${answer.version} is the latest version.`;
    } else {
      state.textContent = `Vantorel ${release.tag} is out (this copy is ${answer.version}).`;
      if (answer.blocker !== null) {
        banner(`Vantorel ${release.tag} is out: ${answer.blocker}.`, ['update-page', 'update-close']);
      } else if (running) {
        waitForStep();
      } else {
        banner(`Vantorel ${release.tag} is out.`, ['update-install', 'update-page', 'update-close']);
      }
    }
  } catch (error) {
    state.textContent = 'Could not look for a new version: ' + errorText(error);
  }
  $('check-update').disabled = running;
}

function waitForStep() {
  banner(`Vantorel ${release.tag} is out: once this step ends, press Check now in Setup to install it.`,
    ['update-page', 'update-close']);
}

async function applyUpdate() {
  if (release === null) return;
  if (running) return waitForStep();
  banner(`Updating to Vantorel ${release.tag}: the launcher restarts in the new version once it is installed.`,
    ['update-page']);
  busy(true);
  try {
    await invoke('apply_update', { settings });
  } catch (error) {
    busy(false);
    banner(`The update to Vantorel ${release.tag} did not start: ${errorText(error)}`,
      ['update-retry', 'update-page', 'update-close']);
  }
}

function whatsNew() {
  if (release === null) return;
  invoke('open_release', { url: release.page }).catch(noticeError);
}

function onUpdate(text) {
  banner(text, ['update-page']);
}

function onUpdateFailed(text) {
  busy(false);
  banner(`The update failed: ${text}. Vantorel works as before.`, ['update-retry', 'update-page', 'update-close']);
}

// The rebuild after an update: runs its steps one by one as each ends well.
async function rebuildNext(code) {
  if (code === 0 && rebuild.length > 0) {
    if (!await runStep(rebuild.shift())) rebuildNext(-1);
    return;
  }
  rebuild = null;
  const built = code === 0;
  try {
    if (built) {
      const found = await invoke('list_builds', { settings });
      if (found.length > 0) {
        settings.build = found[0];
        await save();
      }
    }
    await refreshBuilds();
    await refreshChecks();
  } catch (error) {
    noticeError(error);
  }
  if (built) {
    const kept = from
      ? ` The previous sources are still in ${from}: delete them here, or later in the file explorer.` : '';
    banner(`Vantorel ${window.__VERSION__} is ready to play.${kept}`, ['update-delete', 'update-close']);
  } else {
    banner(`Vantorel ${window.__VERSION__} is installed, but its game is not built yet: see the messages in Setup, then Recompile and Build.`);
  }
}

async function deletePrevious() {
  const button = $('update-delete');
  button.disabled = true;
  try {
    await invoke('delete_previous');
    banner(`The previous sources are deleted (${from}).`);
  } catch (error) {
    banner(`The previous sources are still there: ${errorText(error)}`, ['update-delete', 'update-close']);
  }
  button.disabled = false;
}

main();
