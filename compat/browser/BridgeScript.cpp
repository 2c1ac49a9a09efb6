/*
 * Builds the JavaScript through which a web page calls host functions, and the expressions with
 * which the host answers. In the page, the script defines a global function for each given name; a
 * call gets a number, its first argument is kept as the callback under that number, and name,
 * number and remaining arguments go to the host as JSON. A reply expression passes that number to
 * the script's receiver, which removes the callback and runs it. The script also reports cursor
 * changes and follows the focus of the host's view.
 */
#include "browser/BridgeScript.h"

#include "browser/Json.h"

namespace compat::browser {

namespace {

// Placeholders: @BINDING@, @RECEIVER@, @FOCUS@, @ORIGIN@, @URL@, @NAMES@ (JavaScript literals).
// The built-ins are taken before any page script runs, so that the page
// replacing them later cannot change what crosses the bridge.
constexpr const char kTemplate[] = R"JS((function () {
  'use strict';
  var g = globalThis;
  var send = g[@BINDING@];
  try { delete g[@BINDING@]; } catch (e) {}
  if (typeof send !== 'function') return;
  if (g.top !== g.window) return;
  if (g.location.origin !== @ORIGIN@) return;
  var address = g.location.href, hash = address.indexOf('#');
  if (hash >= 0) address = address.slice(0, hash);
  if (@URL@ !== '' && address !== @URL@) return;

  var stringify = JSON.stringify, parse = JSON.parse, isArray = Array.isArray, ownKeys = Object.keys;
  var create = Object.create, defineProperty = Object.defineProperty, DateType = Date;
  var MapType = Map, mapGet = Map.prototype.get, mapHas = Map.prototype.has;
  var mapSet = Map.prototype.set, mapDelete = Map.prototype.delete;
  var apply = Function.prototype.apply, later = g.setTimeout;
  function call(f, self, args) { return apply.call(f, self, args); }
  var channel = new MessageChannel(), nextTask = channel.port2.postMessage;

  function plain(v) {
    var t = typeof v;
    return t === 'string' || t === 'number' || t === 'boolean';
  }
  // One level only: arrays and objects keep their plain values; a gap in an
  // array reads as null and trailing gaps go; everything else is null.
  function convert(v) {
    if (plain(v)) return v;
    if (v === null || v === undefined || typeof v === 'symbol' || typeof v === 'bigint') return null;
    if (v instanceof DateType) return null;
    if (isArray(v)) {
      var list = [], length = 0;
      for (var i = 0; i < v.length; i++) {
        var item = v[i];
        if (plain(item)) { list[i] = item; length = i + 1; } else { list[i] = null; }
      }
      list.length = length;
      return list;
    }
    var keys;
    try { keys = ownKeys(v); } catch (e) { return null; }
    var dict = create(null);
    for (var k = 0; k < keys.length; k++) {
      var value;
      try { value = v[keys[k]]; } catch (e) { continue; }
      if (plain(value)) dict[keys[k]] = value;
    }
    return dict;
  }

  // The calls a reply's callback makes ride back on that reply's evaluation
  // (the batch, JSON text of their list). The host reads an evaluation's
  // value only after what the page sent during it, so calls made later in
  // the same task (promise jobs) are held until the next task, or until the
  // next reply begins, which is a task of its own: the host gets every call
  // in the order made.
  var batch = null, batchBytes = 0;
  var holding = false, held = [], flushPosted = false;
  var maxBatchBytes = 1 << 20;
  function release() {
    holding = false;
    var list = held;
    held = [];
    for (var i = 0; i < list.length; i++) send(list[i]);
  }
  channel.port1.onmessage = function () {
    flushPosted = false;
    if (holding && batch === null) release();
  };
  function dispatch(payload) {
    // Once one call of a batch had to wait, the later ones wait behind it.
    if (batch !== null && !holding && batchBytes + payload.length <= maxBatchBytes) {
      batch += (batchBytes === 0 ? '' : ',') + payload;
      batchBytes += payload.length + 1;
    } else if (batch !== null || holding) {
      holding = true;
      held[held.length] = payload;
      if (!flushPosted) {
        flushPosted = true;
        call(nextTask, channel.port2, [0]);
      }
    } else {
      send(payload);
    }
  }

  var pending = new MapType();
  var next = 0;
  function define(name) {
    g[name] = function () {
      var number = next++;
      if (arguments.length > 0) call(mapSet, pending, [number, arguments[0]]);
      var args = [];
      for (var i = 1; i < arguments.length; i++) args[i - 1] = convert(arguments[i]);
      dispatch(stringify([name, number, args]));
    };
  }
  var names = @NAMES@;
  for (var n = 0; n < names.length; n++) define(names[n]);

  defineProperty(g, @RECEIVER@, { value: function (number, json) {
    // Called from the page's own callback, the reply only runs its callback.
    var nested = batch !== null;
    if (!nested && holding) release();
    if (!call(mapHas, pending, [number])) return;
    var callback = call(mapGet, pending, [number]);
    call(mapDelete, pending, [number]);
    if (typeof callback !== 'function') return;
    var args = parse(json);
    if (!nested) {
      batch = '';
      batchBytes = 0;
    }
    try { call(callback, undefined, args); } catch (e) { later(function () { throw e; }, 0); }
    if (nested) return;
    var made = batch;
    batch = null;
    if (made === '') return;
    holding = true;
    return '[' + made + ']';
  } });

  // The cursor the page shows under the mouse, sent when it changes.
  var cursor = '';
  function cursorAt(el) {
    if (!el || el.nodeType !== 1) return 'default';
    var c = g.getComputedStyle(el).cursor || 'auto';
    var comma = c.lastIndexOf(',');
    if (comma >= 0) c = c.slice(comma + 1).trim();
    if (c !== 'auto') return c;
    if (el.isContentEditable) return 'text';
    var tag = el.tagName;
    if (tag === 'TEXTAREA') return 'text';
    if (tag === 'INPUT') {
      var type = (el.type || 'text').toLowerCase();
      if (['text', 'search', 'email', 'password', 'url', 'tel', 'number'].indexOf(type) >= 0) return 'text';
    }
    if (el.closest && el.closest('a[href]')) return 'pointer';
    return 'default';
  }
  g.addEventListener('mousemove', function (event) {
    var now = cursorAt(event.target);
    if (now === cursor) return;
    cursor = now;
    send(stringify({ cursor: now }));
  }, { capture: true, passive: true });

  // The view's focus, as the host gives it. A headless page always counts as
  // focused, so while the view is not, the element that has the focus gives
  // it up (no caret blinks, no frame is drawn for it) and gets it back when
  // the view is focused again.
  var viewFocused = false, parked = null;
  function park(el) {
    if (!el || el === g.document.body || el === g.document.documentElement) return;
    parked = el;
    try { el.blur(); } catch (e) {}
  }
  function regain() {
    viewFocused = true;
    var el = parked, now = g.document.activeElement;
    parked = null;
    if (el && el.isConnected && (!now || now === g.document.body)) {
      try { el.focus({ preventScroll: true }); } catch (e) {}
    }
  }
  g.addEventListener('focusin', function (event) {
    if (!viewFocused) park(event.target);
  }, true);
  // Presses and keys come only through a view that has the keyboard, and
  // they take another way through the browser than the host's word of the
  // focus, which may come after them: they count as that word.
  function byInput(event) {
    if (event.isTrusted && !viewFocused) regain();
  }
  g.addEventListener('pointerdown', byInput, true);
  g.addEventListener('mousedown', byInput, true);
  g.addEventListener('keydown', byInput, true);
  defineProperty(g, @FOCUS@, { value: function (focused) {
    if (focused === viewFocused) return;
    if (!focused) {
      viewFocused = false;
      park(g.document.activeElement);
      return;
    }
    regain();
  } });
})();
)JS";

// Replaces each occurrence, which the template needs: the binding name and the page URL both
// appear in it twice. The text to find must not be empty, since an empty one would match again at
// each step and the loop would not end.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with) {
  // The search goes on behind the inserted text, so a value that contains its own placeholder is
  // not expanded again. A value of 10 characters put in at position 5 lets the search resume at
  // 15.
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
}

}  // namespace

// The binding must exist in the page before this script runs: the script takes it, deletes it from
// the global object, and stops if it is not a function. It also stops in a frame that is not the
// top one and on a page whose origin or URL does not match. In these cases it defines no
// functions, no receiver and no focus handler, so a reply expression has nothing to call there.
std::string BuildBridgeScript(const BridgeScriptParams& params) {
  // Written as an array literal: the functions a and b become ["a","b"]. With no functions it is
  // [], and the script still sets up the receiver, the cursor reports and the focus handling.
  std::string names = "[";
  for (size_t i = 0; i < params.functions.size(); ++i) {
    if (i) names += ",";
    // Each name goes in as a quoted literal, because the script uses it as a property key and not
    // as an identifier.
    AppendJsString(params.functions[i], '"', names);
  }
  names += "]";
  std::string script = kTemplate;
  // The passes run one after another over the whole text, including what earlier ones put in. A
  // value must therefore not contain a placeholder that is replaced after it; the function names
  // go in last and are not scanned again.
  ReplaceAll(script, "@BINDING@", QuoteJsString(params.bindingName));
  // Replies reach the page only under this name, so BuildReplyExpression has to be given the same
  // one.
  ReplaceAll(script, "@RECEIVER@", QuoteJsString(params.receiverName));
  // The host calls the function of this name with true or false. The script starts out as not
  // focused, and until it is told otherwise, or a genuine press or key arrives, it takes the focus
  // away from any element that gains it and remembers that element for later.
  ReplaceAll(script, "@FOCUS@", QuoteJsString(params.focusName));
  // Compared as a whole with the page's own origin, so it must be scheme, host and any non-default
  // port, with no path and no slash at the end.
  ReplaceAll(script, "@ORIGIN@", QuoteJsString(params.pageOrigin));
  // An empty URL admits every page of the origin. Otherwise it must equal the page's address with
  // the fragment cut off, so a value that has a fragment itself would not match.
  ReplaceAll(script, "@URL@", QuoteJsString(params.pageUrl));
  ReplaceAll(script, "@NAMES@", names);
  return script;
}

// Receiver r, number 3 and reply [1] give globalThis["r"](3,'[1]'). The number is the one the page
// sent with its call. An unknown number, or a second reply to the same call, does nothing, because
// the callback leaves the table before it runs.
std::string BuildReplyExpression(const std::string& receiverName, int localNumber, const std::string& replyJson) {
  std::string out = "globalThis[";
  AppendJsString(receiverName, '"', out);
  out += "](";
  // Written as a bare number: the script keys its table by number, and a quoted "3" would not find
  // the entry for 3.
  out += std::to_string(localNumber);
  out += ",";
  // The JSON travels as a string that the receiver parses, and it must be a list, since its items
  // become the callback's arguments. Single quotes outside leave the double quotes of the JSON as
  // they are.
  AppendJsString(replyJson, '\'', out);
  out += ")";
  // The value of the evaluation matters to the host: it is the JSON list of calls the callback
  // made, such as [["f",4,[]]], or undefined if there were none. These calls are not sent through
  // the binding as well. Once a call would take the list past 1 MiB, it and the later ones are
  // held back and go through the binding instead.
  return out;
}

}  // namespace compat::browser
