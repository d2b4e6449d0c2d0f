'use strict';
// The host console: what the host told this page, a way to call any command
// with JSON arguments, and the events as they arrive.

const MAX_EVENTS = 500;
const MAX_PAYLOAD_TEXT = 4000;

const $ = (id) => document.getElementById(id);

function show(value) {
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

function shorten(text) {
  return text.length > MAX_PAYLOAD_TEXT
    ? `${text.slice(0, MAX_PAYLOAD_TEXT)}… (${text.length} characters)`
    : text;
}

function renderInfo() {
  const info = window.__CORVANE_DESKTOP__;
  if (!info) {
    $('info').textContent = 'This page was not given any desktop info.';
    return;
  }
  $('version').textContent = info.version || '';
  const rows = [
    ['os', info.os],
    ['version', info.version],
    ['key store', info.keyStore],
    ['launched at login', info.launchedAtLogin],
    ['bundle', info.bundle && (info.bundle.builtIn ? 'built-in' : info.bundle.id)],
    ['bundle id', info.bundle && info.bundle.id],
    ['bundle built', info.bundle && info.bundle.built],
    ['sstv / speaker / cw', [info.sstv, info.sstvSpeaker, info.cw].join(' / ')],
    ['stored pairs', info.state ? Object.keys(info.state).length : 0],
    ['fingerprint', info.fingerprint],
  ];
  const list = $('info');
  list.replaceChildren();
  for (const [key, value] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = key;
    const dd = document.createElement('dd');
    dd.textContent = value === null || value === undefined ? '—' : String(value);
    list.append(dt, dd);
  }
  $('info-json').textContent = JSON.stringify(info, null, 2);
}

function setAnswer(kind, text) {
  const answer = $('answer');
  answer.className = kind;
  answer.textContent = shorten(text);
}

async function runCommand(event) {
  event.preventDefault();
  const name = $('command').value.trim();
  let args;
  try {
    args = JSON.parse($('args').value.trim() || '{}');
  } catch (e) {
    setAnswer('bad', `The arguments are not JSON: ${e.message}`);
    return;
  }
  if (typeof window.__corvaneInvoke !== 'function') {
    setAnswer('bad', 'This page has no connection to the host.');
    return;
  }
  const started = performance.now();
  $('status').textContent = `running ${name}…`;
  try {
    const value = await window.__corvaneInvoke(name, args);
    setAnswer('ok', value === undefined ? 'undefined' : show(value));
  } catch (e) {
    setAnswer('bad', show(e));
  } finally {
    $('status').textContent = `${name}: ${(performance.now() - started).toFixed(1)} ms`;
  }
}

function addEvent(payload, name) {
  const item = document.createElement('li');
  const title = document.createElement('span');
  title.className = 'name';
  title.textContent = name;
  const time = document.createElement('time');
  time.textContent = new Date().toLocaleTimeString();
  const body = document.createElement('pre');
  body.textContent = shorten(show(payload));
  item.append(title, time, body);
  const list = $('events');
  list.prepend(item);
  while (list.children.length > MAX_EVENTS) list.lastElementChild.remove();
  const count = $('event-count');
  count.textContent = String(Number(count.textContent) + 1);
}

const KNOWN_COMMANDS = [
  'kv_all', 'kv_set', 'kv_delete', 'db_open', 'db_execute', 'db_query', 'db_close',
  'tcp_connect', 'tcp_write', 'tcp_close', 'tcp_listen', 'tcp_unlisten', 'tcp_local_addresses',
  'api_fetch', 'serial_list', 'serial_open', 'serial_write', 'serial_set_signals', 'serial_close',
  'modem_devices', 'update_journal_take',
];

function start() {
  renderInfo();
  const list = $('commands');
  for (const name of KNOWN_COMMANDS) {
    const option = document.createElement('option');
    option.value = name;
    list.append(option);
  }
  $('command-form').addEventListener('submit', runCommand);
  $('clear-events').addEventListener('click', () => {
    $('events').replaceChildren();
    $('event-count').textContent = '0';
  });
  if (typeof window.__corvaneListen === 'function') window.__corvaneListen('*', addEvent);
}

start();
