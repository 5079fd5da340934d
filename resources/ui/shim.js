// The shim of a page document: the first script of every page. It gives the
// page window.external (the page's dispatch map, each method returning a
// promise), forwards the element events of the page's event map (only
// events that the page did not stop), and carries out native code's
// operations on the document.
'use strict';

(function () {
  const shell = window.parent && window.parent !== window ? window.parent.dxqShell : null;
  if (!shell) return; // a page opened on its own, outside the tool

  // The fixed inline handlers native code writes into inner HTML, by
  // attribute and exact text; each is called with the element as `this`,
  // the event and the element. Every other on... attribute is dropped and
  // logged. A kept one stays on its element as data-dxq-on<type> and is
  // reached through one listener per event type at the document, so that a
  // page's copies of such elements (cloneNode) keep their handlers too.
  const page = (name) =>
    function (e, node) {
      const fn = window[name];
      return typeof fn === 'function' ? fn.call(node, e, node) : undefined;
    };
  const knownHandlers = {
    onmousedown: {
      'dnd_dragObjectRegister(this, setVolumeDragShadow)': function (e) {
        return window.dnd_dragObjectRegister(this, window.setVolumeDragShadow, e);
      },
      'dnd_dragObjectRegister(this, setDiskDragShadow)': function (e) {
        return window.dnd_dragObjectRegister(this, window.setDiskDragShadow, e);
      },
      'existingVolumeCtxMenu(event)': page('existingVolumeCtxMenu'),
    },
    onclick: {
      'existingDiskCtxMenu(event)': page('existingDiskCtxMenu'),
      'existingVolumeCtxMenu(event)': page('existingVolumeCtxMenu'),
      'noShowDiskCtxMenu();': page('noShowDiskCtxMenu'),
    },
  };
  // Innermost element first, as the events bubble.
  for (const handlerName of Object.keys(knownHandlers)) {
    const attribute = 'data-dxq-' + handlerName;
    document.addEventListener(
      handlerName.slice(2),
      function (e) {
        const path = e.composedPath ? e.composedPath() : [];
        for (const node of path) {
          if (!(node instanceof Element) || !node.hasAttribute(attribute)) continue;
          const handler = knownHandlers[handlerName][node.getAttribute(attribute)];
          if (handler) handler.call(node, e, node);
        }
      },
      false,
    );
  }

  const pendingCalls = new Map(); // call id -> {resolve, reject}
  const nativeRequests = []; // native requests under way, innermost last
  let nextCall = 1;
  let link = null;

  // The pointers the page's elements hold, so that the title strip's drag
  // can take the mouse from the page.
  const captures = new Map(); // pointer id -> element
  document.addEventListener('gotpointercapture', (e) => captures.set(e.pointerId, e.target), true);
  document.addEventListener('lostpointercapture', (e) => captures.delete(e.pointerId), true);

  const shim = {
    perform: perform,
    releaseCapture: function () {
      for (const [pointer, holder] of Array.from(captures)) {
        try {
          holder.releasePointerCapture(pointer);
        } catch (error) {
          /* already gone */
        }
        captures.delete(pointer);
      }
    },
    answer: function (message) {
      const call = pendingCalls.get(message.id);
      if (!call) return;
      pendingCalls.delete(message.id);
      if (message.ok) call.resolve(message.value === undefined ? null : message.value);
      else call.reject(new Error('window.external call failed'));
    },
  };
  link = shell.attach(window, shim);
  if (!link) return;
  const spec = link.spec;
  shell.guard(window);

  function callNative(method, args) {
    const id = nextCall++;
    const within = nativeRequests.length ? nativeRequests[nativeRequests.length - 1] : 0;
    const plain = Array.prototype.map.call(args, (a) => (a === undefined ? null : a));
    return new Promise((resolve, reject) => {
      pendingCalls.set(id, { resolve: resolve, reject: reject });
      link.send({ t: 'call', frame: spec.frame, id: id, method: method, args: plain, within: within });
    });
  }

  const external = {};
  for (const method of spec.dispatch || []) {
    external[method] = function () {
      return callNative(method, arguments);
    };
  }
  Object.defineProperty(window, 'external', { value: Object.freeze(external), configurable: true });

  // Element events, delegated at the document in the bubble phase: an event
  // the page stopped on its way up never gets here.
  function forward(e) {
    const name = 'on' + e.type;
    const path = e.composedPath ? e.composedPath() : [];
    const entries = spec.events || [];
    for (const node of path) {
      if (!(node instanceof Element)) continue;
      entries.forEach((entry, index) => {
        if (entry.event !== name) return;
        const match = entry.byClass ? node.classList.contains(entry.name) : node.id === entry.name;
        if (match) link.send({ t: 'event', frame: spec.frame, entry: index, element: node.id || '' });
      });
    }
  }
  document.addEventListener('click', forward, false);
  document.addEventListener('change', forward, false);

  function log(text) {
    link.send({ t: 'log', frame: spec.frame, text: text });
  }

  // Inline handler and style attributes are renamed before the text is
  // parsed: the policy reports every one the parser meets, even in an inert
  // template. The renamed ones are then read back below. What this scan
  // misses still meets the policy, which refuses it.
  const rawText = new Set(['script', 'style', 'textarea', 'title', 'xmp', 'noscript']);
  function neutralise(html) {
    let out = '';
    let i = 0;
    const n = html.length;
    const at = (re) => {
      re.lastIndex = i;
      const m = re.exec(html);
      return m ? m[0] : '';
    };
    while (i < n) {
      const lt = html.indexOf('<', i);
      if (lt < 0) {
        out += html.slice(i);
        break;
      }
      out += html.slice(i, lt);
      i = lt;
      if (html.startsWith('<!--', i)) {
        const end = html.indexOf('-->', i + 4);
        const stop = end < 0 ? n : end + 3;
        out += html.slice(i, stop);
        i = stop;
        continue;
      }
      const tag = at(/<([a-zA-Z][^\s\/>]*)/y);
      if (!tag) {
        out += '<';
        i += 1;
        continue;
      }
      out += tag;
      i += tag.length;
      for (;;) {
        const space = at(/[\s\/]*/y);
        out += space;
        i += space.length;
        if (i >= n) break;
        if (html[i] === '>') {
          out += '>';
          i += 1;
          break;
        }
        let name = at(/[^\s\/>=][^\s\/>=]*/y) || html[i];
        i += name.length;
        const lower = name.toLowerCase();
        if (lower.startsWith('on') || lower === 'style') name = 'data-dxq-' + lower;
        out += name;
        const equals = at(/\s*=\s*/y);
        if (!equals) continue;
        out += equals;
        i += equals.length;
        if (html[i] === '"' || html[i] === "'") {
          const end = html.indexOf(html[i], i + 1);
          const stop = end < 0 ? n : end + 1;
          out += html.slice(i, stop);
          i = stop;
        } else {
          const value = at(/[^\s>]*/y);
          out += value;
          i += value.length;
        }
      }
      const tagName = tag.slice(1).toLowerCase();
      if (rawText.has(tagName)) {
        const close = html.toLowerCase().indexOf('</' + tagName, i);
        const stop = close < 0 ? n : close;
        out += html.slice(i, stop);
        i = stop;
      }
    }
    return out;
  }

  // Native HTML is parsed in an inert template, so nothing in it loads or
  // runs before the known handlers are bound and the rest is dropped;
  // style attributes go through the CSS object model.
  function setHtml(element, html) {
    const template = document.createElement('template');
    template.innerHTML = neutralise(html);
    const styles = [];
    const handlers = [];
    for (const script of template.content.querySelectorAll('script')) {
      log('dropped a script element');
      script.remove();
    }
    for (const node of template.content.querySelectorAll('*')) {
      for (const attribute of Array.from(node.attributes)) {
        const name = attribute.name.toLowerCase();
        if (name === 'data-dxq-style') {
          styles.push([node, attribute.value]);
          node.removeAttribute(attribute.name);
        } else if (name.startsWith('data-dxq-on') || name.startsWith('on')) {
          node.removeAttribute(attribute.name);
          const handlerName = name.replace(/^data-dxq-/, '');
          const text = attribute.value.trim();
          if ((knownHandlers[handlerName] || {})[text]) handlers.push([node, 'data-dxq-' + handlerName, text]);
          else
            log(
              'dropped the handler ' + handlerName + ' of <' + node.localName + (node.id ? ' id=' + node.id : '') + '>',
            );
        } else if (
          (name === 'href' || name === 'src' || name === 'action' || name === 'formaction') &&
          /^\s*javascript:/i.test(attribute.value)
        ) {
          node.removeAttribute(attribute.name);
          log('dropped a script address in ' + name);
        }
      }
    }
    for (const [node, css] of styles) node.style.cssText = css;
    for (const [node, name, text] of handlers) node.setAttribute(name, text);
    element.replaceChildren(template.content);
  }

  function element(id) {
    const found = document.getElementById(id);
    if (!found) throw new Error('no element ' + id);
    return found;
  }

  function fillSelect(request) {
    const select = element(request.element);
    if (request.clear) {
      for (let i = 9; i >= 0; --i) if (i < select.options.length) select.remove(i);
    }
    if (typeof request.text === 'string') {
      const option = new Option(request.text, String(request.index), false, false);
      select.add(option, request.index < select.options.length ? request.index : null);
      select.selectedIndex = 0;
    }
    return true;
  }

  function operate(request) {
    switch (request.op) {
      case 'exists':
        return document.getElementById(request.element) !== null;
      case 'get_value': {
        const e = element(request.element);
        return e.type === 'checkbox' || e.type === 'radio' ? e.checked : String(e.value === undefined ? '' : e.value);
      }
      case 'set_value': {
        const e = element(request.element);
        // Native code sends a box's state as a boolean or as the text it
        // reads back ("true"/"false"); Boolean("false") would tick it.
        if (e.type === 'checkbox' || e.type === 'radio') e.checked = request.value === true || request.value === 'true';
        else e.value = String(request.value);
        return true;
      }
      case 'get_text':
        return element(request.element).innerText;
      case 'set_text':
        element(request.element).innerText = String(request.value);
        return true;
      case 'get_html':
        return element(request.element).innerHTML;
      case 'set_html':
        setHtml(element(request.element), String(request.value));
        return true;
      case 'get_attr':
        return element(request.element).getAttribute(request.name);
      case 'set_attr': {
        if (/^on/i.test(request.name) || request.name.toLowerCase() === 'style') {
          throw new Error('attribute ' + request.name + ' is not set through set_attr');
        }
        element(request.element).setAttribute(request.name, String(request.value));
        return true;
      }
      case 'remove_attr':
        element(request.element).removeAttribute(request.name);
        return true;
      case 'has_attr':
        return element(request.element).hasAttribute(request.name);
      case 'add_class':
        element(request.element).classList.add(request.name);
        return true;
      case 'remove_class':
        element(request.element).classList.remove(request.name);
        return true;
      case 'has_class':
        return element(request.element).classList.contains(request.name);
      case 'set_style':
        element(request.element).style.setProperty(request.name, String(request.value));
        return true;
      case 'click':
        element(request.element).click();
        return true;
      case 'fill_select':
        return fillSelect(request);
      default:
        throw new Error('unknown operation ' + request.op);
    }
  }

  // A script call's promise (or value); the other operations answer at once.
  function perform(request) {
    nativeRequests.push(request.id);
    const done = () => {
      const at = nativeRequests.lastIndexOf(request.id);
      if (at >= 0) nativeRequests.splice(at, 1);
    };
    try {
      let result;
      if (request.op === 'call') {
        const fn = window[request.name];
        if (typeof fn !== 'function') throw new Error('no function ' + request.name);
        result = fn.apply(window, request.args || []);
      } else if (request.op === 'batch') {
        result = request.ops.map((op) => {
          try {
            return { ok: true, value: operate(op) };
          } catch (e) {
            return { ok: false };
          }
        });
      } else {
        result = operate(request);
      }
      return Promise.resolve(result).then(
        (value) => {
          done();
          return value;
        },
        (error) => {
          done();
          throw error;
        },
      );
    } catch (error) {
      done();
      return Promise.reject(error);
    }
  }

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', () => shell.ready(window));
  } else {
    shell.ready(window);
  }
})();
