'use strict';
// What every page and dialog shares, loaded after the shim: the test for
// the tool's browser host, events hooked on elements, the Enter and Escape
// keys of a form, and the notification line of the footer.

(function () {
  // True inside the tool's browser host: the shim gave the page its
  // window.external. A page opened on its own shows its default texts.
  window.useRC = function () {
    const external = window.external;
    return typeof external === 'object' && external !== null && Object.keys(external).length > 0;
  };

  // A listener on an element (or the element of that id); false when there
  // is no such element.
  window.hookEvent = function (target, type, handler) {
    const element = typeof target === 'string' ? document.getElementById(target) : target;
    if (!element || typeof element.addEventListener !== 'function' || typeof handler !== 'function') return false;
    element.addEventListener(String(type).replace(/^on/, ''), handler);
    return true;
  };

  // Enter clicks the form's submit control and Escape its abort control.
  // The keys are armed 500 ms after the call, so that the key that opened
  // the form does not act on it as well. A key in a text area, or in a
  // select box's list, stays the control's own.
  window.registerFormCtlKeys = function (form, submit, abort) {
    const element = typeof form === 'string' ? document.getElementById(form) : form;
    if (!element) return false;
    let armed = false;
    setTimeout(() => {
      armed = true;
    }, 500);
    const click = (id) => {
      const control = id ? document.getElementById(id) : null;
      if (control && !control.disabled && !control.hidden) control.click();
    };
    element.addEventListener('keydown', (e) => {
      if (!armed || e.isComposing) return;
      const tag = e.target && e.target.localName;
      if (tag === 'textarea') return;
      if (e.key === 'Enter') {
        e.preventDefault();
        click(submit);
      } else if (e.key === 'Escape') {
        e.preventDefault();
        click(abort);
      }
    });
    // A form never submits itself: that would load another document.
    element.addEventListener('submit', (e) => e.preventDefault());
    return true;
  };

  // Texts for the notification line come from native code as character
  // references (its string tables) or as plain text (a service's message).
  // Either way the line shows text: the references are decoded, markup is
  // never parsed.
  function decoded(text) {
    return String(text === undefined || text === null ? '' : text).replace(
      /&#(x[0-9a-fA-F]+|[0-9]+);/g,
      (all, code) => {
        const value = code[0] === 'x' ? parseInt(code.slice(1), 16) : parseInt(code, 10);
        if (!Number.isFinite(value) || value < 1 || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) {
          return '\ufffd';
        }
        return String.fromCodePoint(value);
      },
    );
  }

  // The area shows the latest notice and, before it, a condition of the
  // tool that native code sets while it holds and clears ('') when it ends
  // (a lost connection). Neither replaces the other: a notice that comes
  // while the condition holds stays readable, and the condition leaves with
  // its cause, not with the notices. With no condition the area holds the
  // notice's bare text.
  let fadeTimer = null;
  let notice = '';
  let condition = '';
  const area = () => document.getElementById('global_notification_area');

  function render() {
    const line = area();
    if (!line) return false;
    if (!condition) {
      line.textContent = notice;
      return true;
    }
    const part = (className, text) => {
      const span = document.createElement('span');
      span.className = className;
      span.textContent = text;
      return span;
    };
    const parts = [part('notification_condition', condition)];
    if (notice) parts.push(document.createTextNode(' '), part('notification_notice', notice));
    line.replaceChildren(...parts);
    return true;
  }

  // Shows the text until another replaces it.
  window.setNotificationArea = function (text) {
    if (!area()) return false;
    if (fadeTimer !== null) {
      clearTimeout(fadeTimer);
      fadeTimer = null;
    }
    notice = decoded(text);
    return render();
  };

  // Shows the text and clears it 5 seconds later, unless another text
  // replaced it meanwhile.
  window.setNotificationAreaFade = function (text) {
    if (!window.setNotificationArea(text)) return false;
    const shown = notice;
    const timer = setTimeout(() => {
      if (fadeTimer !== timer) return;
      fadeTimer = null;
      if (notice === shown) {
        notice = '';
        render();
      }
    }, 5000);
    fadeTimer = timer;
    return true;
  };

  // Shows the condition beside the notices until it is cleared with ''.
  window.setNotificationCondition = function (text) {
    if (!area()) return false;
    condition = decoded(text);
    return render();
  };
})();
