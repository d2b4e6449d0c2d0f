/*
 * Builds the scripts injected into app pages: the IPC shim with its token and long-string
 * threshold filled in, and a script that pins alert and confirm. The shim posts each call to the
 * corvane message handler as JSON text, headed by the token and command, with the head cached for
 * up to 256 string commands. A non-string command is turned to text and never cached. Answers come
 * back as plain text or as an envelope list, and event batches reach the listeners of their own
 * name first, then those of "*", with each listener's error only logged.
 */
#include "window/scripts.hpp"

#include <string>

#include "window/bridge_protocol.hpp"

namespace corvane {

namespace {

// window.__corvaneInvoke(name, args) answers a promise: the command's value, or
// a rejection with its message text. window.__corvaneListen(name, handler)
// ("*" for every event) gives back a function that stops listening. The host
// delivers events in batches through __corvaneEvents.
constexpr std::string_view kShim = R"JS((function () {
  // Everything a call needs is taken now, before any page script runs, and
  // kept in this closure: the token never enters an object a page script can
  // reach (a message with parts is a fresh list handed straight to the
  // handler), and no function
  // the page can replace later (JSON.stringify, toJSON, String, postMessage,
  // Promise.prototype.then) is looked up at call time with it in reach.
  const token = "@TOKEN@";
  const handler = window.webkit.messageHandlers.corvane;
  const post = handler.postMessage.bind(handler);
  const stringify = JSON.stringify;
  const parse = JSON.parse;
  const text = String;
  const apply = Reflect.apply;
  const then = Promise.prototype.then;
  const reject = Promise.reject.bind(Promise);
  const wellFormed = String.prototype.isWellFormed;
  const slice = String.prototype.slice;
  const head = '{"token":"' + token + '","cmd":';
  const marker = '@' + token + ':';
  const listeners = new Map();
  // Whether `args` may hold a long string: it is one, or one of its values is
  // one or is an object. Arguments without one are written without a replacer,
  // which the JSON writer runs far faster.
  function mayHoldLong(args) {
    if (typeof args === 'string') return args.length >= @LONG@;
    if (typeof args !== 'object' || args === null) return false;
    for (const key in args) {
      const value = args[key];
      if (typeof value === 'string' ? value.length >= @LONG@
                                    : typeof value === 'object' && value !== null) {
        return true;
      }
    }
    return false;
  }
  // Long strings go beside the text, as they are, so that no JSON writer or
  // reader goes through them; the text holds a marker in the place of each.
  function asideInto(parts) {
    return (key, value) => {
      if (typeof value !== 'string' || value.length < @LONG@ || wellFormed === undefined ||
          !apply(wellFormed, value, [])) {
        return value;
      }
      parts[parts.length] = value;
      return marker + (parts.length - 1);
    };
  }
  // Each command's message head, made once: a call then builds no text of
  // its own but its arguments. The object has no prototype and never leaves
  // this closure, so no page script can see or change what it holds.
  const heads = Object.create(null);
  let headCount = 0;
  function headOf(cmd) {
    if (typeof cmd === 'string') {
      const known = heads[cmd];
      if (known !== undefined) return known;
    }
    const made = head + stringify(text(cmd)) + ',"args":';
    if (typeof cmd === 'string' && headCount < 256) {
      heads[cmd] = made;
      ++headCount;
    }
    return made;
  }
  function invoke(cmd, args) {
    let message;
    let parts = null;
    try {
      const value = args === undefined ? {} : args;
      let body;
      if (mayHoldLong(value)) {
        parts = [];
        body = stringify(value, asideInto(parts));
      } else {
        body = stringify(value);
      }
      const start = headOf(cmd);
      // Arguments with no JSON form (a function) leave the member out.
      message = body === undefined ? apply(slice, start, [0, start.length - 8]) + '}'
                                   : start + body + '}';
    } catch (e) {
      return reject(text(e));
    }
    const sent = parts === null || parts.length === 0 ? message : [message, parts];
    return apply(then, post(sent), toAnswer);
  }
  // A plain answer comes as its value's text alone; a failure, or an answer
  // with long strings beside its text, as a list: the envelope text
  // ({"ok":..,"at":[..]} or {"err":..}), then the long strings, each to be put
  // where "at" says.
  function answerOf(reply) {
    if (typeof reply === 'string') return parse(reply);
    const answer = parse(reply[0]);
    if ('err' in answer) throw answer.err;
    let value = answer.ok;
    const at = answer.at;
    if (at === undefined) return value;
    for (let i = 0; i < at.length; ++i) {
      const path = at[i];
      if (path.length === 0) {
        value = reply[i + 1];
        continue;
      }
      let node = value;
      for (let k = 0; k < path.length - 1; ++k) node = node[path[k]];
      node[path[path.length - 1]] = reply[i + 1];
    }
    return value;
  }
  const toAnswer = [answerOf];
  function listen(name, handler) {
    const key = String(name);
    if (!listeners.has(key)) listeners.set(key, new Set());
    listeners.get(key).add(handler);
    return () => listeners.get(key).delete(handler);
  }
  function deliver(batch) {
    for (const [name, payload] of batch) {
      for (const key of [name, '*']) {
        for (const handler of listeners.get(key) || []) {
          try {
            handler(payload, name);
          } catch (e) {
            console.error(e);
          }
        }
      }
    }
  }
  for (const [name, value] of [['__corvaneInvoke', invoke], ['__corvaneListen', listen],
                               ['__corvaneEvents', deliver]]) {
    Object.defineProperty(window, name, { value, writable: false, configurable: false });
  }
})();
)JS";

}  // namespace

// Example: invoke("ping", {a: 1}) posts {"token":…,"cmd":"ping","args":{"a":1}}. When the
// arguments have no JSON form, the last 8 characters of the head, ,"args":, are cut and only
// {"token":…,"cmd":"ping"} is posted.
std::string ipc_shim_script(std::string_view token) {
    // In the page, a reply string is parsed whole. For a list, the first text is the envelope:
    // "err" rejects the promise, and each path in "at" puts the next string into the value, where
    // an empty path replaces the whole value.
    std::string script(kShim);
    // Only the first @TOKEN@ is replaced; the shim names it once, in `const token`, and `head` and
    // `marker` are built from that constant. The token is written in as given, inside a
    // double-quoted literal.
    script.replace(script.find("@TOKEN@"), 7, token);
    // Every @LONG@ becomes kLongString, the length from which a well-formed string goes beside the
    // text as a marker plus its index into `parts`. The search restarts from the front each time
    // and ends because the digits hold no @.
    for (size_t at = script.find("@LONG@"); at != std::string::npos; at = script.find("@LONG@"))
        script.replace(at, 6, std::to_string(kLongString));
    return script;
}

// Built once on first use and returned by reference. A name whose value is not a function is left
// as it is, and the new properties stay configurable, so Object.defineProperty can still replace
// them.
const std::string& own_dialogs_script() {
    static const std::string script =
        "// Keeps the webview's own `alert` and `confirm` against a script that\n"
        "// replaces them. `dialogs` says which script, and why it matters.\n"
        "//\n"
        "// Each becomes a property that reads as the webview's function and takes no\n"
        "// new value, so a later `window.confirm = ...` changes nothing, and does not\n"
        "// throw either: a script in strict mode goes on to its end.\n"
        "for (const name of ['alert', 'confirm']) {\n"
        "  const own = window[name];\n"
        "  if (typeof own !== 'function') continue;\n"
        "  Object.defineProperty(window, name, {\n"
        "    configurable: true,\n"
        "    enumerable: true,\n"
        "    get() {\n"
        "      return own;\n"
        "    },\n"
        "    set() {},\n"
        "  });\n"
        "}\n";
    return script;
}

}  // namespace corvane
