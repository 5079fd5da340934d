// The shell document: holds the one WebSocket of the session, shows each
// native window as a frame where native code places it, message boxes and
// the splash, and hands each frame's requests to that frame's shim.
'use strict';

(function () {
  const frames = new Map(); // frame id -> {spec, iframe, backdrop, shim, pending: [requests before the shim]}
  const boxes = new Map(); // box id -> element
  let socket = null;
  // The notice shown once the socket has closed, in the UI language (each
  // frame's opening brings it); English until the first one.
  let goneText =
    'The tool no longer answers this page. If it is still running, open the address it printed last; ' +
    'if it was started again, it offers to resume an interrupted restore or download.';

  // Keys and gestures a browser acts on but a page must not: reload, find,
  // print, save, source, open, history, bookmarks, zoom and the context
  // menu. Editing keys (Ctrl+A/C/V/X/Z) stay.
  const blockedCtrlKeys = new Set(['r', 'f', 'p', 's', 'u', 'o', 'g', 'j', 'h', 'd', 'l']);
  const zoomKeys = new Set(['+', '-', '=', '_', '0']);
  function guard(win) {
    win.addEventListener(
      'keydown',
      (e) => {
        const key = (e.key || '').toLowerCase();
        const blocked =
          e.key === 'F5' ||
          e.key === 'BrowserRefresh' ||
          ((e.ctrlKey || e.metaKey) && (blockedCtrlKeys.has(key) || zoomKeys.has(e.key) || key === 'f5'));
        if (blocked) e.preventDefault();
      },
      true,
    );
    win.addEventListener(
      'wheel',
      (e) => {
        if (e.ctrlKey) e.preventDefault();
      },
      { capture: true, passive: false },
    );
    win.addEventListener('contextmenu', (e) => e.preventDefault(), true);
    win.document.addEventListener('securitypolicyviolation', (e) => {
      send({ t: 'csp', directive: e.violatedDirective, source: String(e.sourceFile || e.blockedURI || '') });
    });
  }

  function send(message) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(message));
  }

  function place(element, rect) {
    element.style.left = rect[0] + 'px';
    element.style.top = rect[1] + 'px';
    element.style.width = rect[2] + 'px';
    element.style.height = rect[3] + 'px';
  }

  function nextLayer() {
    let top = 0;
    for (const f of frames.values()) top = Math.max(top, Number(f.iframe.style.zIndex || 0));
    return top + 2;
  }

  function openFrame(spec) {
    closeFrame(spec.frame);
    const container = document.getElementById('dxq_windows');
    const entry = { spec: spec, iframe: document.createElement('iframe'), backdrop: null, shim: null, pending: [] };
    const layer = nextLayer();
    if (spec.popup) {
      entry.backdrop = document.createElement('div');
      entry.backdrop.className = 'dxq-backdrop';
      entry.backdrop.style.zIndex = String(layer - 1);
      entry.backdrop.hidden = !spec.visible;
      container.appendChild(entry.backdrop);
    }
    entry.iframe.className = 'dxq-window';
    entry.iframe.dataset.frame = String(spec.frame);
    entry.iframe.id = 'dxq_frame_' + spec.frame;
    entry.iframe.style.zIndex = String(layer);
    entry.iframe.hidden = !spec.visible;
    place(entry.iframe, spec.rect);
    frames.set(spec.frame, entry);
    entry.iframe.src = spec.url;
    container.appendChild(entry.iframe);
    if (spec.caption) document.title = spec.caption;
    if (spec.gone) goneText = spec.gone;
  }

  // The tool is gone (ended, crashed, or this page was taken over): the
  // windows stay as they were, under a notice that says so, and nothing on
  // them answers any more.
  function showGone() {
    const notice = document.getElementById('dxq_gone');
    document.getElementById('dxq_gone_text').textContent = goneText;
    notice.hidden = false;
  }

  function closeFrame(id) {
    const entry = frames.get(id);
    if (!entry) return;
    frames.delete(id);
    entry.iframe.remove();
    if (entry.backdrop) entry.backdrop.remove();
    for (const request of entry.pending) send({ t: 'res', id: request.id, ok: false });
  }

  function perform(entry, request) {
    Promise.resolve()
      .then(() => entry.shim.perform(request))
      .then(
        (value) => send({ t: 'res', id: request.id, ok: true, value: value === undefined ? null : value }),
        () => send({ t: 'res', id: request.id, ok: false }),
      );
  }

  function showBox(message) {
    const backdrop = document.createElement('div');
    backdrop.className = 'dxq-box-backdrop';
    const box = document.createElement('div');
    box.className = 'dxq-box ' + message.icon;
    box.setAttribute('role', 'alertdialog');
    const caption = document.createElement('div');
    caption.className = 'dxq-box-caption';
    caption.textContent = message.caption;
    const text = document.createElement('div');
    text.className = 'dxq-box-text';
    text.textContent = message.text;
    const buttons = document.createElement('div');
    buttons.className = 'dxq-box-buttons';
    // The buttons' labels come with the box, in the UI language.
    const labels = message.labels || {};
    const choices = {
      ok: [[labels.ok || 'OK', 1]],
      okcancel: [
        [labels.ok || 'OK', 1],
        [labels.cancel || 'Cancel', 2],
      ],
      yesno: [
        [labels.yes || 'Yes', 6],
        [labels.no || 'No', 7],
      ],
    };
    for (const [label, result] of choices[message.buttons] || choices.ok) {
      const button = document.createElement('button');
      button.type = 'button';
      button.textContent = label;
      button.dataset.result = String(result);
      button.addEventListener('click', () => {
        backdrop.remove();
        boxes.delete(message.id);
        send({ t: 'boxed', id: message.id, result: result });
      });
      buttons.appendChild(button);
    }
    box.append(caption, text, buttons);
    backdrop.appendChild(box);
    backdrop.style.zIndex = String(100000 + message.id);
    document.getElementById('dxq_boxes').appendChild(backdrop);
    boxes.set(message.id, backdrop);
    buttons.firstChild.focus();
  }

  function receive(message) {
    switch (message.t) {
      case 'open':
        openFrame(message);
        break;
      case 'close':
        closeFrame(message.frame);
        break;
      case 'move': {
        const e = frames.get(message.frame);
        if (e) {
          e.spec.rect = message.rect;
          place(e.iframe, message.rect);
        }
        break;
      }
      case 'visible': {
        const e = frames.get(message.frame);
        if (e) {
          e.iframe.hidden = !message.visible;
          if (e.backdrop) e.backdrop.hidden = !message.visible;
        }
        break;
      }
      case 'req': {
        const e = frames.get(message.frame);
        if (!e) send({ t: 'res', id: message.id, ok: false });
        else if (!e.shim) e.pending.push(message);
        else perform(e, message);
        break;
      }
      case 'ret': {
        const e = frames.get(message.frame);
        if (e && e.shim) e.shim.answer(message);
        break;
      }
      case 'box':
        if (!boxes.has(message.id)) showBox(message);
        break;
      case 'release_capture': {
        const e = frames.get(message.frame);
        if (e && e.shim) e.shim.releaseCapture();
        break;
      }
      case 'splash':
        showSplash(message);
        break;
    }
  }

  // The splash's bitmap is one of the pages' image resources; without one
  // (or when it does not load) the card shows the tool's name.
  function showSplash(message) {
    const splash = document.getElementById('dxq_splash');
    const image = document.getElementById('dxq_splash_bitmap');
    const name = document.getElementById('dxq_splash_name');
    if (!image.dataset.watched) {
      image.dataset.watched = 'yes';
      image.addEventListener('error', () => {
        image.hidden = true;
        name.hidden = false;
      });
    }
    if (message.visible && message.bitmap) {
      const source = '/res/' + Number(message.bitmap);
      if (image.getAttribute('src') !== source) image.setAttribute('src', source);
      image.hidden = false;
      name.hidden = true;
    } else {
      image.hidden = true;
      name.hidden = false;
    }
    splash.hidden = !message.visible;
  }

  function connect() {
    socket = new WebSocket('ws://' + location.host + '/ws');
    socket.addEventListener('open', () => send({ t: 'hello' }));
    socket.addEventListener('close', showGone);
    socket.addEventListener('message', (e) => {
      let message;
      try {
        message = JSON.parse(e.data);
      } catch (error) {
        return;
      }
      receive(message);
    });
  }

  // What a frame's shim reaches through window.parent.
  window.dxqShell = {
    guard: guard,
    // The shim of the frame whose window is win: its spec (dispatch and
    // event maps) and the way back to native code.
    attach: function (win, shim) {
      for (const entry of frames.values()) {
        if (entry.iframe.contentWindow === win) {
          entry.shim = shim;
          return { spec: entry.spec, send: send };
        }
      }
      return null;
    },
    ready: function (win) {
      for (const entry of frames.values()) {
        if (entry.iframe.contentWindow === win) {
          send({ t: 'loaded', frame: entry.spec.frame });
          const pending = entry.pending;
          entry.pending = [];
          for (const request of pending) perform(entry, request);
        }
      }
    },
  };

  guard(window);
  connect();
})();
