'use strict';
// The host console: what the host told this page, a way to call any command
// with JSON arguments, and the events as they arrive.
// INTERFACE_COMMANDS comes from interface.js, made from the interface
// manifest when the program is built.

const MAX_EVENTS = 500;
const MAX_PAYLOAD_TEXT = 4000;

const $ = (id) => document.getElementById(id);

// --- Argument templates -----------------------------------------------------
// An argument is [kind, example] or fields({...}) for an object, whose shape is
// shown nested. KEYS holds what a key means in most commands; COMMAND_KEYS the
// commands where the same key means something else.

const fields = (members) => ({ members });

const MODES_JSON = JSON.stringify([{
  name: 'Martin M1', vis: 44, width: 320, height: 256, linesPerScan: 1, colour: 'rgb',
  layouts: [[['sync', 4.862], ['tone', 0.572, 1500], ['pixels', 146.432, 'G'],
    ['tone', 0.572, 1500], ['pixels', 146.432, 'B'], ['tone', 0.572, 1500],
    ['pixels', 146.432, 'R'], ['tone', 0.572, 1500]]],
}]);
const TINY_PNG =
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP438AAAAQBAYDFKhhdAAAAAElFTkSuQmCC';
// A KISS data frame holding the AX.25 UI frame N0CALL>APRS:>console test
const KISS_FRAME = 'wACCoKSmQEBgnGCGgpiYYQPwPmNvbnNvbGUgdGVzdMA=';

const KEYS = {
  name: ['string', 'notes.db'],
  sql: ['string', 'select ? as answer'],
  params: ['array of JSON values', [42]],
  key: ['string', 'callsign'],
  value: ['string', 'N0CALL'],
  title: ['string', 'Corvane'],
  body: ['string', 'Hello from the console'],
  data: ['base64 string', 'aGVsbG8K'],
  enabled: ['boolean', false],
  host: ['string', 'example.org'],
  port: ['u16', 80],
  timeoutMs: ['u64', 5000],
  id: ['u32', 1],
  network: ['boolean: listen on every interface, not just this machine', false],
  baudRate: ['u32', 9600],
  dtr: ['boolean', false],
  rts: ['boolean', false],
  characteristic: ['string (UUID)', '6e400002-b5a3-f393-e0a9-e50e24dcca9e'],
  withResponse: ['boolean', true],
  seconds: ['u32', 10],
  path: ['string: sstv:// URI of a received, kept or picked picture', ''],
  album: ['string', 'Corvane'],
  names: ['array of strings', []],
  keep: ['array of strings', []],
  now: ['number (ms since 1970)', 0],
  uri: ['string (sstv URI)', ''],
  png: ['base64 string (PNG)', TINY_PNG],
  baseUrl: ['string (URL)', 'https://example.org/'],
  by: ['string', 'operator'],
  sourcePath: ['string (file path)', ''],
  fileName: ['string', 'region.pmtiles'],
  url: ['string (URL)', 'https://example.org/region.pmtiles'],
  expectedBytes: ['u64', 0],
  filters: ['array of {name, extensions} or null', [{ name: 'Pictures', extensions: ['png'] }]],
  args: ['any JSON value', null],
};

const INPUT = {
  inputId: ['string ("" = default input)', ''],
  inputName: ['string', ''],
};
const OUTPUT = {
  outputId: ['string ("" = default output)', ''],
  outputName: ['string', ''],
};
const SSTV_SEND = fields({
  picture: ['string: sstv:// URI that sstv_keep_picture or sstv_take_photo answered (keep or pick a picture first)', ''],
  modesJson: ['string: JSON text of the mode tables', MODES_JSON],
  mode: ['string', 'Martin M1'],
  cwId: ['string or null', null],
  cwWpm: ['number', 20],
  cwPitchHz: ['number', 800],
  cwHold: ['boolean', false],
  cwHoldLevel: ['number', 0],
  channel: ['u32 modem id or null', null],
  ...OUTPUT,
});
const CW_SEND = fields({
  text: ['string', 'CQ CQ DE N0CALL'],
  wpm: ['number (5..60)', 20],
  spacingWpm: ['number', 0],
  pitchHz: ['number', 700],
  hold: ['boolean', false],
  holdLevel: ['number', 0],
  channel: ['u32 modem id or null', null],
  ...OUTPUT,
});
const BLE_ID = ['string (device address)', 'AA:BB:CC:DD:EE:FF'];
const REGION_ID = ['string', 'region'];
const BOOL_OPTIONAL = ['boolean, optional', true];

const COMMAND_KEYS = {
  db_execute: {
    sql: ['string', 'create table if not exists notes (id integer primary key, text text)'],
    params: ['array of JSON values', []],
  },
  notify: { data: ['string, optional', 'console'] },
  tcp_listen: { port: ['u16 (0 = any free port)', 0] },
  api_fetch: {
    request: fields({
      method: ['string', 'GET'],
      url: ['string (URL)', 'https://example.org/'],
      headers: ['array of [name, value] (required, may be empty)', [['accept', 'text/html']]],
      body: ['base64 string or null', null],
    }),
  },
  serial_open: { port: ['string (device path)', '/dev/ttyUSB0'] },
  serial_set_signals: { dtr: BOOL_OPTIONAL, rts: BOOL_OPTIONAL },
  ble_connect: { id: BLE_ID, name: ['string, optional', 'TNC'] },
  ble_link: { id: BLE_ID },
  ble_disconnect: { id: BLE_ID },
  ble_subscribe: { id: BLE_ID, characteristic: ['string (UUID)', '6e400003-b5a3-f393-e0a9-e50e24dcca9e'] },
  ble_write: { id: BLE_ID },
  os_invoke: {
    name: ['"garmin_list", "garmin_open" or "garmin_close"', 'garmin_list'],
    args: ['null, {port} for garmin_open, {id} for garmin_close', null],
  },
  modem_start: {
    options: fields({
      ...INPUT,
      ...OUTPUT,
      maximumEffort: ['boolean', false],
      modemMode: ['"vhf1200" or "hf300"', 'vhf1200'],
      fx25CheckBytes: ['number 0..255 (0 = plain AX.25)', 0],
      ptt: ['{port, vendorId, productId, line: "rts" or "dtr"} or null (null = VOX)', null],
      cm108: ['{path, vendorId, productId, name, pin} or null', null],
      txAmplitude: ['number 0..1', 0.6],
    }),
  },
  modem_write: { data: ['base64 string (one KISS frame)', KISS_FRAME] },
  sstv_start: {
    options: fields({
      modesJson: ['string: JSON text of the mode tables', MODES_JSON],
      lockedMode: ['string ("" = any mode)', ''],
      record: ['boolean', false],
      ...INPUT,
      viaChannel: ['boolean', false],
    }),
  },
  sstv_set_locked_mode: { name: ['string ("" = any mode)', ''] },
  sstv_set_speaker: {
    options: fields({
      listen: ['boolean', false],
      send: ['boolean', false],
      volume: ['number 0..1', 0.5],
      avoid: ['array of {id, name}', []],
      ...OUTPUT,
    }),
  },
  sstv_save_to_photos: { name: ['string', 'picture'] },
  sstv_save_recording: { name: ['string', 'recording'] },
  sstv_take_photo: { path: ['string: path of a PNG file to send; answers its sstv:// URI', ''] },
  sstv_send_seconds: { options: SSTV_SEND },
  sstv_send: { options: SSTV_SEND },
  sstv_export_sound: { options: SSTV_SEND, name: ['string (file name without extension)', 'picture'] },
  cw_start: {
    options: fields({
      minHz: ['number', 300],
      maxHz: ['number', 2500],
      ...INPUT,
      viaChannel: ['boolean', false],
    }),
  },
  cw_send_seconds: { options: CW_SEND },
  cw_send: { options: CW_SEND },
  region_delete: { id: REGION_ID },
  region_path: { id: REGION_ID },
  region_cancel: { id: REGION_ID },
  region_download: { id: REGION_ID },
  dialog_open: { title: ['string, optional', 'Pick a picture'] },
  opener_open: { url: ['string (https, http or mailto URL)', 'https://example.org/'] },
};

// The page may also call these two, handled by the window beside the manifest's commands.
const COMMANDS = new Map([
  ...INTERFACE_COMMANDS,
  ['dialog_open', ['title', 'filters']],
  ['opener_open', ['url']],
]);

function argumentOf(command, key) {
  return (COMMAND_KEYS[command] && COMMAND_KEYS[command][key]) || KEYS[key] || ['JSON value', null];
}

function exampleOf(arg) {
  if (!Array.isArray(arg)) {
    const out = {};
    for (const [key, member] of Object.entries(arg.members)) out[key] = exampleOf(member);
    return out;
  }
  return arg[1];
}

function shapeOf(arg) {
  if (!Array.isArray(arg)) {
    const inner = Object.entries(arg.members).map(([key, member]) => `${key}: ${shapeOf(member)}`);
    return `{${inner.join(', ')}}`;
  }
  return arg[0];
}

// JSON with one member per line, short values kept on one line.
function pretty(value, indent = '') {
  const inline = JSON.stringify(value, null, 1).replace(/\n\s*/g, ' ');
  if (value === null || typeof value !== 'object') return inline;
  if (indent !== '' && inline.length <= 60) return inline;
  const inner = `${indent}  `;
  const members = Array.isArray(value)
    ? value.map((v) => inner + pretty(v, inner))
    : Object.entries(value).map(([k, v]) => `${inner}${JSON.stringify(k)}: ${pretty(v, inner)}`);
  if (members.length === 0) return inline;
  const [open, close] = Array.isArray(value) ? ['[', ']'] : ['{', '}'];
  return `${open}\n${members.join(',\n')}\n${indent}${close}`;
}

function templateFor(command) {
  const out = {};
  for (const key of COMMANDS.get(command) || []) {
    out[key] = key === 'now' ? Date.now() : exampleOf(argumentOf(command, key));
  }
  return pretty(out);
}

function shapeFor(command) {
  const keys = COMMANDS.get(command);
  if (!keys) return '';
  if (keys.length === 0) return `${command} takes no arguments.`;
  return `${command} {${keys.map((key) => `${key}: ${shapeOf(argumentOf(command, key))}`).join('; ')}}`;
}

// --- Showing values -----------------------------------------------------------

const BASE64_KEYS = new Set(['data', 'body']);
const BASE64 = /^(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?$/;
const utf8 = new TextDecoder('utf-8', { fatal: true });

function show(value) {
  return typeof value === 'string' ? value : JSON.stringify(value, null, 2);
}

function shorten(text) {
  return text.length > MAX_PAYLOAD_TEXT
    ? `${text.slice(0, MAX_PAYLOAD_TEXT)}… (${text.length} characters)`
    : text;
}

// The base64 text as UTF-8 text, or null when it is not both.
function decodeBase64Text(text) {
  if (typeof text !== 'string' || text === '' || !BASE64.test(text)) return null;
  try {
    const binary = atob(text);
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
    return utf8.decode(bytes);
  } catch (e) {
    return null;
  }
}

// One line per base64 payload in the value that reads as text: "path: "text"".
function decodedLines(value, path = '') {
  const lines = [];
  if (value && typeof value === 'object') {
    for (const [key, member] of Object.entries(value)) {
      const at = path ? `${path}.${key}` : key;
      if (BASE64_KEYS.has(key) && typeof member === 'string') {
        const text = decodeBase64Text(member);
        if (text !== null) lines.push(`${at} as text: ${JSON.stringify(text)}`);
      } else {
        lines.push(...decodedLines(member, at));
      }
    }
  }
  return lines;
}

// The value and, beside it, its base64 payloads decoded as text.
function fillValue(element, value) {
  element.replaceChildren();
  const raw = document.createElement('pre');
  raw.textContent = shorten(show(value));
  element.append(raw);
  const lines = decodedLines(value);
  if (lines.length > 0) {
    const decoded = document.createElement('pre');
    decoded.className = 'decoded';
    decoded.textContent = shorten(lines.join('\n'));
    element.append(decoded);
  }
}

// --- Desktop info -------------------------------------------------------------

let storedPairs = null;  // the key-value pairs as last read, or null when unknown

function renderInfo() {
  const info = window.__CORVANE_DESKTOP__;
  if (!info) {
    $('info').textContent = 'This page was not given any desktop info.';
    return;
  }
  if (storedPairs === null && info.state) storedPairs = info.state;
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
    ['stored pairs', storedPairs === null ? null : Object.keys(storedPairs).length],
    ['fingerprint', info.fingerprint],
  ];
  const list = $('info');
  list.replaceChildren();
  for (const [key, value] of rows) {
    const dt = document.createElement('dt');
    dt.textContent = key;
    const dd = document.createElement('dd');
    dd.id = `info-${key.replace(/[^a-z]+/g, '-')}`;
    dd.textContent = value === null || value === undefined ? '—' : String(value);
    list.append(dt, dd);
  }
  const current = storedPairs === null ? info : { ...info, state: storedPairs };
  $('info-json').textContent = JSON.stringify(current, null, 2);
}

// The pairs at page load go stale once the page changes them: read them again.
async function refreshStoredPairs() {
  try {
    storedPairs = await window.__corvaneInvoke('kv_all', {});
  } catch (e) {
    storedPairs = null;
  }
  renderInfo();
}

// --- Commands -----------------------------------------------------------------

let shownTemplate = '{}';

function offerTemplate(force) {
  const name = $('command').value.trim();
  $('shape').textContent = COMMANDS.has(name) ? shapeFor(name) : '';
  if (!COMMANDS.has(name)) return;
  const args = $('args');
  const current = args.value.trim();
  // Only replace what the user has not written themselves.
  if (force || current === '' || current === '{}' || current === shownTemplate.trim()) {
    shownTemplate = templateFor(name);
    args.value = shownTemplate;
  }
}

// What to do next, for failures whose message names no remedy.
const NEXT_STEPS = [
  [/no picture to send/,
    'Keep a picture with sstv_keep_picture {png} or pick a PNG file with sstv_take_photo {path}, '
    + 'then pass the sstv:// URI it answers as options.picture.'],
];

function setAnswer(kind, value) {
  const answer = $('answer');
  answer.className = kind;
  fillValue(answer, value);
  const next = kind === 'bad' && typeof value === 'string'
    && NEXT_STEPS.find(([pattern]) => pattern.test(value));
  if (next) {
    const help = document.createElement('p');
    help.className = 'hint next';
    help.textContent = next[1];
    answer.append(help);
  }
}

function setStatus(text) {
  $('status').textContent = text;
}

let runs = 0;  // calls started, so that only the latest one's answer shows

async function runCommand(event) {
  event.preventDefault();
  const name = $('command').value.trim();
  let args;
  try {
    args = JSON.parse($('args').value.trim() || '{}');
  } catch (e) {
    runs += 1;
    setAnswer('bad', `The arguments are not JSON: ${e.message}`);
    setStatus(`${name}: not run, the arguments are not JSON`);
    return;
  }
  if (typeof window.__corvaneInvoke !== 'function') {
    runs += 1;
    setAnswer('bad', 'This page has no connection to the host.');
    setStatus(`${name}: not run, no connection to the host`);
    return;
  }
  const started = performance.now();
  const run = ++runs;
  setStatus(`running ${name}…`);
  let answered = false;
  let value;
  try {
    value = await window.__corvaneInvoke(name, args);
    answered = true;
  } catch (e) {
    value = e;
  }
  // The answer and status of a later call are not overwritten by an earlier one.
  if (run === runs) {
    setAnswer(answered ? 'ok' : 'bad', value === undefined ? 'undefined' : value);
    const took = (performance.now() - started).toFixed(1);
    setStatus(`${name}: ${answered ? 'answered' : 'failed'} in ${took} ms`);
  }
  if (answered && name === 'kv_all') {
    storedPairs = value;
    renderInfo();
  } else if (answered && (name === 'kv_set' || name === 'kv_delete')) {
    await refreshStoredPairs();
  }
}

// --- Events -------------------------------------------------------------------
// Newest first. A run of progress events ("...-progress") is one line that
// updates in place, counting its events, until its operation reports something
// else (sstv-send-progress until sstv-send-finished). A filter shows one name.

let eventsSeen = 0;
let linesDropped = 0;  // lines the list let go of, the oldest first
const progressLines = new Map();  // progress key -> its line
const namesSeen = new Set();

function showEventCount() {
  const list = $('events');
  const filter = $('event-filter').value;
  let text = String(eventsSeen);
  if (filter !== '') {
    text += ` (${list.querySelectorAll(`li[data-name="${CSS.escape(filter)}"]`).length} shown)`;
  } else if (linesDropped > 0) {
    text += ` (last ${list.children.length} lines shown)`;
  }
  $('event-count').textContent = text;
}

// Events that repeat a result as it grows fold the same way, one line per run:
// "cw-heard" repeats the text of its over so far, until the over's final one.
const GROWING = new Map([
  ['cw-heard', { run: (p) => p.over, last: (p) => p.final === true }],
]);

function fieldOf(payload, field) {
  return payload && typeof payload === 'object' && field in payload ? payload[field] : '';
}

function progressKey(name, payload) {
  const growing = GROWING.get(name);
  if (growing) return `${name}\u0000${payload && typeof payload === 'object' ? growing.run(payload) : ''}`;
  if (!name.endsWith('-progress')) return null;
  return `${name}\u0000${fieldOf(payload, 'id')}`;
}

// A non-progress event of "sstv-send-..." ends the progress runs of "sstv-send-progress".
function endProgressRuns(name) {
  for (const key of progressLines.keys()) {
    const keyName = key.slice(0, key.indexOf('\u0000'));
    if (!keyName.endsWith('-progress')) continue;
    const family = keyName.slice(0, -'progress'.length);
    if (name.startsWith(family)) progressLines.delete(key);
  }
}

// The last report of a growing result ends its run.
function endGrowingRun(name, payload, key) {
  const growing = GROWING.get(name);
  if (growing && payload && typeof payload === 'object' && growing.last(payload)) {
    progressLines.delete(key);
  }
}

function offerFilterName(name) {
  if (namesSeen.has(name)) return;
  namesSeen.add(name);
  const select = $('event-filter');
  const option = document.createElement('option');
  option.value = name;
  option.textContent = name;
  const after = [...select.options].slice(1).find((o) => o.value > name);
  select.insertBefore(option, after || null);
}

function fillEvent(item, payload, folded) {
  item.querySelector('time').textContent = new Date().toLocaleTimeString();
  const count = item.querySelector('.folded');
  count.textContent = folded > 1 ? `×${folded}` : '';
  fillValue(item.querySelector('div'), payload);
}

function addEvent(payload, name) {
  eventsSeen += 1;
  offerFilterName(name);
  const key = progressKey(name, payload);
  if (key === null) endProgressRuns(name);
  const line = key === null ? undefined : progressLines.get(key);
  if (line && line.isConnected) {
    line.folded += 1;
    fillEvent(line, payload, line.folded);
    endGrowingRun(name, payload, key);
    showEventCount();
    return;
  }
  const item = document.createElement('li');
  item.dataset.name = name;
  const title = document.createElement('span');
  title.className = 'name';
  title.textContent = name;
  const folded = document.createElement('span');
  folded.className = 'folded';
  item.append(title, folded, document.createElement('time'), document.createElement('div'));
  item.folded = 1;
  fillEvent(item, payload, 1);
  const filter = $('event-filter').value;
  item.hidden = filter !== '' && filter !== name;
  if (key !== null) progressLines.set(key, item);
  endGrowingRun(name, payload, key);
  const list = $('events');
  list.prepend(item);
  while (list.children.length > MAX_EVENTS) {
    list.lastElementChild.remove();
    linesDropped += 1;
  }
  showEventCount();
}

function applyEventFilter() {
  const filter = $('event-filter').value;
  for (const item of $('events').children) item.hidden = filter !== '' && item.dataset.name !== filter;
  showEventCount();
}

function start() {
  renderInfo();
  const list = $('commands');
  for (const name of COMMANDS.keys()) {
    const option = document.createElement('option');
    option.value = name;
    list.append(option);
  }
  $('command').addEventListener('input', () => offerTemplate(false));
  $('template').addEventListener('click', () => offerTemplate(true));
  $('command-form').addEventListener('submit', runCommand);
  $('event-filter').addEventListener('change', applyEventFilter);
  $('clear-events').addEventListener('click', () => {
    $('events').replaceChildren();
    progressLines.clear();
    eventsSeen = 0;
    linesDropped = 0;
    showEventCount();
  });
  if (typeof window.__corvaneListen === 'function') window.__corvaneListen('*', addEvent);
}

start();
