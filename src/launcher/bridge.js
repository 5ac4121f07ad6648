// The launcher's bridge, run before the page's own scripts in the main frame.
// window.__launcher.invoke(command, args) posts the call to the launcher and
// gives a promise of the answer (rejected with the launcher's error text);
// window.__launcher.listen(event, handler) calls handler with the payload of
// every later event of that name. The launcher delivers events through
// window.__launcher_event, which the page cannot replace.
(() => {
  const handlers = new Map();
  const channel = window.webkit.messageHandlers.launcher;

  function invoke(cmd, args = {}) {
    return channel.postMessage(JSON.stringify({ cmd, args })).then(
      (answer) => JSON.parse(answer),
      (error) => { throw error instanceof Error ? error.message : String(error); },
    );
  }

  function listen(event, handler) {
    if (!handlers.has(event)) handlers.set(event, []);
    handlers.get(event).push(handler);
    return Promise.resolve();
  }

  function deliver(event, payload) {
    for (const handler of handlers.get(event) || []) {
      try {
        handler(payload);
      } catch (error) {
        console.error(error);
      }
    }
  }

  Object.defineProperty(window, '__launcher', {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false,
  });
  Object.defineProperty(window, '__launcher_event', {
    value: deliver, writable: false, configurable: false, enumerable: false,
  });
})();
